// Day/night switching: the switch as a table of (time, luminance) rows, the
// lines each device is switched with, and the luminance pipe's samples.
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <cambase/base.h>
#include <cam_test/root.h>
#include <cam_test/util.h>
#include <camutil/camutil.h>
#include <duskwatch/duskwatch.h>

namespace
{

// Splits fractional seconds into a timeval, rounding the microseconds instead of truncating them:
// at(10.9) gives tv_sec 10 and tv_usec 900000, not 899999 from floating-point error.
struct timeval at(double seconds)
{
    struct timeval tv;
    tv.tv_sec = (time_t)seconds;
    tv.tv_usec = (suseconds_t)std::lround((seconds - (double)tv.tv_sec) * 1e6);
    return tv;
}

} // namespace

TEST(DayNightSwitch, TimeAndLuminanceTable)
{
    // The rows' reasons treat 80 as the day threshold, 40 as the night threshold and 5 as the
    // effect time in seconds; a luminance equal to either threshold counts as inside the band.
    const DayNightSettings s = {80, 40, 5};
    // Elapsed time is taken in whole seconds and must exceed the effect time: a candidate begun at
    // 10.9 s counts from 10, so 15.9 gives 15 - 10 = 5 and no switch, while 16.0 gives 6 and
    // switches.
    struct Row {
        double t;
        int lum;
        int action; /* DN_NONE, or the state switched to */
        const char *why;
    } rows[] = {
        {0.0, 60, DN_NONE, "inside the band: no candidate"},
        {10.9, 20, DN_NONE, "night candidate begins at 10.9 s"},
        {12.0, 39, DN_NONE, "still night, time runs from 10.9 s"},
        {15.9, 20, DN_NONE, "15 - 10 is not more than 5"},
        {16.0, 20, DN_NIGHT, "16 - 10 > 5: the first candidate is applied"},
        {17.0, 10, DN_NONE, "already night"},
        {30.0, 10, DN_NONE, "already night"},
        {31.0, 90, DN_NONE, "day candidate begins"},
        {33.0, 80, DN_NONE, "equal to the day threshold: not day, candidate cancelled"},
        {34.0, 81, DN_NONE, "day candidate begins again at 34 s"},
        {39.9, 95, DN_NONE, "39 - 34 is not more than 5"},
        {40.0, 40, DN_NONE, "equal to the night threshold: not night, cancelled"},
        {41.0, 95, DN_NONE, "a new day candidate at 41 s"},
        {46.5, 95, DN_NONE, "46 - 41 = 5"},
        {47.0, 95, DN_DAY, "47 - 41 > 5"},
        {50.0, 10, DN_NONE, "night candidate at 50 s"},
        {54.0, 60, DN_NONE, "a value inside the band resets the candidate"},
        {55.2, 10, DN_NONE, "the effect time starts again at 55 s"},
        {56.0, 10, DN_NONE, "without the reset this would have been the switch"},
        {60.9, 10, DN_NONE, "60 - 55 = 5"},
        {61.0, 10, DN_NIGHT, "61 - 55 > 5"},
    };
    // One zeroed switch is carried through every row, so each expectation depends on the rows
    // before it; reordering or dropping a row changes the later results.
    DayNightSwitch sw = {};
    for (const Row &r : rows) {
        struct timeval now = at(r.t);
        // The streamed message names the row's time and reason, so a failure points straight at
        // the broken case.
        EXPECT_EQ(daynight_update(&sw, &s, r.lum, &now), r.action) << r.t << " s: " << r.why;
    }
}

TEST(DayNightSwitch, ZeroEffectTimeSwitchesOnTheNextWholeSecond)
{
    const DayNightSettings s = {80, 40, 0};
    DayNightSwitch sw = {};
    // With an effect time of 0, 5.2 s and 5.9 s fall in the same whole second (5 - 5 = 0, not more
    // than 0); 6.0 s gives 1 > 0, and the day switch is applied.
    struct timeval t1 = at(5.2), t2 = at(5.9), t3 = at(6.0);
    EXPECT_EQ(daynight_update(&sw, &s, 100, &t1), DN_NONE);
    EXPECT_EQ(daynight_update(&sw, &s, 100, &t2), DN_NONE);
    EXPECT_EQ(daynight_update(&sw, &s, 100, &t3), DN_DAY);
}

TEST(DayNightSwitch, LinesOfEveryDevice)
{
    // For each target, on flag and denoise flag, lines holds the expected (path, text) writes in
    // order; denoise lines appear only when denoise is 1, and the iris targets expect no writes.
    struct Case {
        int target;
        int on;
        int denoise;
        std::vector<std::pair<std::string, std::string>> lines;
    } cases[] = {
        {LT_ICR,
         1,
         1,
         {{"/tmp/gpio_ctrl", "ICR Enabled"},
          {"/tmp/sensor_pipe", "SENSOR:ir:set:0"},
          {"/proc/fcap/fcap_dev0/denoise", "0"},
          {"/proc/fcap/fcap_dev1/denoise", "0"}}},
        {LT_ICR,
         0,
         1,
         {{"/tmp/gpio_ctrl", "ICR Disabled"},
          {"/tmp/sensor_pipe", "SENSOR:ir:set:1"},
          {"/proc/fcap/fcap_dev0/denoise", "1 0x000"},
          {"/proc/fcap/fcap_dev1/denoise", "1 0x000"}}},
        {LT_ICR,
         0,
         0,
         {{"/tmp/gpio_ctrl", "ICR Disabled"}, {"/tmp/sensor_pipe", "SENSOR:ir:set:1"}}},
        {LT_IMGCTRL, 0, 0, {{"/tmp/gpio_ctrl", "ImgCtrl Disabled"}}},
        {LT_IMGCTRL,
         1,
         1,
         {{"/tmp/gpio_ctrl", "ImgCtrl Enabled"},
          {"/proc/fcap/fcap_dev0/denoise", "0"},
          {"/proc/fcap/fcap_dev1/denoise", "0"}}},
        {LT_IRLED,
         1,
         0,
         {{"/tmp/gpio_ctrl", "IRLED Enabled"}, {"/tmp/sensor_pipe", "SENSOR:ir:set:1"}}},
        {LT_IRLED,
         0,
         1,
         {{"/tmp/gpio_ctrl", "IRLED Disabled"},
          {"/tmp/sensor_pipe", "SENSOR:ir:set:0"},
          {"/proc/fcap/fcap_dev0/denoise", "0"},
          {"/proc/fcap/fcap_dev1/denoise", "0"}}},
        {LT_WHITELED,
         1,
         1,
         {{"/tmp/gpio_ctrl", "IRLED Enabled"},
          {"/proc/fcap/fcap_dev0/denoise", "1 0x000"},
          {"/proc/fcap/fcap_dev1/denoise", "1 0x000"}}},
        {LT_WHITELED, 0, 0, {{"/tmp/gpio_ctrl", "IRLED Disabled"}}},
        {LT_AUTOIRIS, 1, 1, {}},
        {LT_ADJUSTIRIS, 0, 1, {}},
    };
    for (const Case &c : cases) {
        // out is sized to DW_MAX_OUTPUTS, and n is how many entries daynight_outputs filled; only
        // those are compared.
        LightOutput out[DW_MAX_OUTPUTS];
        int n = daynight_outputs(c.target, c.on, c.denoise, out);
        std::vector<std::pair<std::string, std::string>> got;
        // Copying the entries into pairs lets one EXPECT_EQ check both the order and the content
        // of every write.
        for (int i = 0; i < n; i++)
            got.emplace_back(out[i].path, out[i].text);
        EXPECT_EQ(got, c.lines) << light_target_name(c.target) << " on=" << c.on
                                << " denoise=" << c.denoise;
    }
    /* "On" is day for the filter and the colour mode, night for the LEDs. */
    EXPECT_EQ(daynight_on_for(LT_ICR, DN_DAY), 1);
    // Colour mode is off at night and the IR LED is on at night, matching the inverse on/off
    // senses that the cases table expects.
    EXPECT_EQ(daynight_on_for(LT_IMGCTRL, DN_NIGHT), 0);
    EXPECT_EQ(daynight_on_for(LT_IRLED, DN_NIGHT), 1);
    EXPECT_EQ(daynight_on_for(LT_WHITELED, DN_DAY), 0);
}

TEST(LuminancePipe, SamplesExitAndMalformedTexts)
{
    struct Case {
        std::string text;
        int kind;
        int value;
    } cases[] = {
        {"lum=20", LUM_SAMPLE, 20},
        {"LUM=0", LUM_SAMPLE, 0},
        {"lum=10000\n", LUM_SAMPLE, 10000},
        {"  lum=7 ", LUM_SAMPLE, 7},
        {"lum=1234lum=20", LUM_SAMPLE, 1234},
        {"lum=55exit", LUM_SAMPLE, 55},
        {"exit", LUM_EXIT, 0},
        {"EXIT\n", LUM_EXIT, 0},
        {"exitlum=3", LUM_EXIT, 0},
        {"", LUM_NONE, 0},
        {"\n\n", LUM_NONE, 0},
        {"lum=", LUM_MALFORMED, 0},
        {"lum=abc", LUM_MALFORMED, 0},
        {"lum=-5", LUM_MALFORMED, 0},
        {"lum=12abc", LUM_MALFORMED, 0},
        {"lum=1234567890", LUM_MALFORMED, 0},
        {"(128)", LUM_MALFORMED, 0},
        {std::string("lum=5\0", 6), LUM_MALFORMED, 0},
    };
    for (const Case &c : cases) {
        // v starts at -1 so that a stale value cannot pass the check; it is compared only when a
        // sample is expected.
        int v = -1;
        // The length is passed explicitly, so the "lum=5" followed by a NUL byte reaches the
        // parser whole and is rejected rather than cut short.
        EXPECT_EQ(lum_parse(c.text.data(), c.text.size(), &v), c.kind) << "\"" << c.text << "\"";
        if (c.kind == LUM_SAMPLE) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(LuminancePipe, MalformedTextsAreSkippedWithOneLineEach)
{
    // The temporary root redirects /tmp/icr_pipe and the other absolute paths below into a private
    // directory, which root.path() maps back to for stat.
    cam_test::TempRoot root;
    PipeReader r;
    pipe_reader_init(&r, "/tmp/icr_pipe");
    int v = -1;
    /* The first poll makes and opens the FIFO; nothing is there yet. */
    EXPECT_EQ(pipe_reader_poll(&r, 10, &v), LUM_NONE);
    struct stat st;
    ASSERT_EQ(stat(root.path("/tmp/icr_pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0777u);

    /* Written while nobody polls: held open, nothing is lost in between. */
    auto feed_and_poll = [&](const std::string &text) {
        // The lambda writes a text and then polls with a 1000 ms timeout, returning both the
        // result kind and everything printed during the poll.
        EXPECT_EQ(fifo_write_data("/tmp/icr_pipe", text.data(), text.size()), 0);
        int kind = LUM_NONE;
        std::string out = cam_test::printed([&] { kind = pipe_reader_poll(&r, 1000, &v); });
        return std::make_pair(kind, out);
    };
    for (const char *bad : {"lum=", "lum=abc"}) {
        auto [kind, out] = feed_and_poll(bad);
        EXPECT_EQ(kind, LUM_MALFORMED) << bad;
        // Each malformed sample must print exactly one line, naming the pipe it came from.
        EXPECT_EQ(cam_test::count_of(out, "\n"), 1) << out;
        EXPECT_NE(out.find("skipped a malformed sample on /tmp/icr_pipe"), std::string::npos);
    }

    /* A 5,000-byte line: one log line, then the rest of it is passed over. */
    std::string longline = "lum=" + std::string(4996, '7');
    std::string all_out;
    {
        auto [kind, out] = feed_and_poll(longline);
        EXPECT_EQ(kind, LUM_MALFORMED);
        all_out += out;
    }
    // Ten more 50 ms polls drain whatever is left of the long line; none may produce a sample, and
    // the combined output must still hold only the single log line.
    for (int i = 0; i < 10; i++) {
        int kind = LUM_NONE;
        all_out += cam_test::printed([&] { kind = pipe_reader_poll(&r, 50, &v); });
        EXPECT_NE(kind, LUM_SAMPLE);
    }
    EXPECT_EQ(cam_test::count_of(all_out, "\n"), 1) << all_out;

    /* And the daemon goes on with the next good sample. */
    auto [kind, out] = feed_and_poll("lum=33");
    // After the skipped text, a good sample parses to 33 with nothing printed, so the reader has
    // recovered its position on the stream.
    EXPECT_EQ(kind, LUM_SAMPLE);
    EXPECT_EQ(v, 33);
    EXPECT_EQ(out, "");
    pipe_reader_close(&r);
    // Closing must leave fd at -1, the same value the regular-file test checks after a refused
    // open.
    EXPECT_EQ(r.fd, -1);
}

TEST(LuminancePipe, ARegularFileInPlaceOfTheFifoIsNotRead)
{
    cam_test::TempRoot root;
    // A regular file stands where the FIFO is expected; the poll must refuse it, leave fd at -1
    // and print a "not a pipe" message instead of reading its "lum=5".
    cam_test::write_file(root.path("/tmp/led_pipe"), "lum=5");
    PipeReader r;
    pipe_reader_init(&r, "/tmp/led_pipe");
    int v = -1, kind = -1;
    std::string out = cam_test::printed([&] { kind = pipe_reader_poll(&r, 10, &v); });
    EXPECT_EQ(kind, LUM_NONE);
    EXPECT_EQ(r.fd, -1);
    EXPECT_NE(out.find("/tmp/led_pipe is not a pipe"), std::string::npos);
}
