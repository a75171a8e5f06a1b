// "SENSOR:INIT:SET" against a recording fake sensor: the ordered operations,
// the keys written and the duskwatch command lines for the configurations
// that matter.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cam_test/root.h>
#include <nvram/nvram.h>
#include <regvisor/regvisor.h>

namespace
{

// Every call the fake sensor receives, in call order, as "name=value" for a set, "name?" for a get
// and "mask(...)" for the seven-argument set; run_case clears it just before each SENSOR:INIT:SET
// so only that case's calls are compared.
std::vector<std::string> ops;
// run_case never resets this map, so a test's values stay in force for all its cases and for any
// test that runs after it in the same process.
std::map<std::string, int> get_values; /* what each fake get reports */
// When false, f_read fails, which lets a case imitate a sensor that never answers on the bus; the
// readiness test sets it false for one case and back to true afterwards.
bool bus_answers = true;

// The position of each name is the template argument of rec_set and rec_get, and this order is
// also the order of rows in the table given to the initialisation.
const char *const names[] = {"frequency",    "video",         "hdr",           "saturation",
                             "brightness",   "hue",           "contrast",      "sharpness",
                             "ae",           "exposure",      "night",         "awb",
                             "antiblooming", "mirror",        "flip",          "ir",
                             "position",     "outdoor",       "xoffset",       "yoffset",
                             "preset",       "exposure_time", "mask",          "anr_str",
                             "anr_pwr",      "acc",           "acc_pwr",       "acc_speed",
                             "acc_bk",       "ai_cntval",     "initial_value", "ai"};
// The element count of names, 32 here, which sizes the index sequence expanded in all_rows.
constexpr int NAMES = sizeof names / sizeof names[0];

// Each instantiation is a separate plain function that knows its own name through N, so a bare
// function pointer in a SensorOp row is enough to record which operation was set; it always
// reports success.
template <int N> int rec_set(int v)
{
    ops.push_back(std::string(names[N]) + "=" + std::to_string(v));
    return 0;
}
// Records the query first, so a failed get still shows up as "name?". A name missing from
// get_values returns -1 and leaves *v as it was.
template <int N> int rec_get(int *v)
{
    ops.push_back(std::string(names[N]) + "?");
    auto it = get_values.find(names[N]);
    if (it == get_values.end())
        return -1;
    *v = it->second;
    return 0;
}
// The seven values are recorded in argument order; for the mask row run_case cuts the name off at
// "(", so these entries are watched as "mask".
int rec_set7(int a, int b, int c, int d, int e, int f, int g)
{
    std::ostringstream s;
    s << "mask(" << a << "," << b << "," << c << "," << d << "," << e << "," << f << "," << g
      << ")";
    ops.push_back(s.str());
    return 0;
}

// Expands the index pack 0..NAMES-1 into one row per name, each pairing names[I] with rec_set<I>
// and rec_get<I>, with the last three fields left null.
template <int... I> std::vector<SensorOp> all_rows(std::integer_sequence<int, I...>)
{
    return {SensorOp{names[I], rec_set<I>, rec_get<I>, nullptr, nullptr, nullptr}...};
}

/* A table with every operation the initialisation names, less the ones a
 * case leaves out; "mask" has only a set7, "video" only a get. */
std::vector<SensorOp> table(const std::set<std::string> &without)
{
    std::vector<SensorOp> rows;
    // r is a copy of each generated row, so the changes below affect only the rows handed back.
    for (SensorOp r : all_rows(std::make_integer_sequence<int, NAMES>())) {
        if (without.count(r.name))
            continue;
        // The mask row loses its set and get and gains rec_set7, so a privacy window can only be
        // reached through the seven-argument call.
        if (!strcmp(r.name, "mask")) {
            r.set = nullptr;
            r.get = nullptr;
            r.set7 = rec_set7;
        }
        // The video row keeps only its get, so a case can see "video?" but never "video=".
        if (!strcmp(r.name, "video"))
            r.set = nullptr;
        rows.push_back(r);
    }
    // The descriptor receives rows.data() without a length, so a value-initialised row after the
    // last real one marks where the table ends.
    rows.push_back(SensorOp{});
    return rows;
}

// Reports success for the descriptor's callbacks that take no arguments.
int f_nop()
{
    return 0;
}
// With bus_answers set, every read returns 0 and reports 0x21; otherwise both the result and the
// value are -1.
int f_read(int, int *v)
{
    *v = bus_answers ? 0x21 : -1;
    return bus_answers ? 0 : -1;
}
// Accepts every write without recording it; only the operation table is observed.
int f_write(int, int)
{
    return 0;
}

struct Case {
    const char *what;
    // Key and value pairs stored with nvram_set_no_modify_flag inside the case's temporary root
    // before the initialisation runs.
    std::vector<std::pair<const char *, const char *>> config;
    std::set<std::string> without;  /* operations the fake lacks */
    std::vector<std::string> watch; /* operations whose calls are compared */
    // The recorded calls after filtering by watch, compared as an ordered vector, so both order
    // and repeats matter.
    std::vector<std::string> want;
    std::vector<std::string> duskwatch;                      /* stub.log lines, in any order */
    // Each key is read with nvram_safe_get after the run and must equal its value exactly.
    std::vector<std::pair<const char *, const char *>> keys; /* values afterwards */
};

class SensorInit : public ::testing::Test
{
  protected:
    void TearDown() override { nvram_close(); }

    // Runs one case from start to finish: a fresh temporary root as working directory, the
    // configuration, a table without the excluded rows, one SENSOR:INIT:SET, and then checks of
    // the calls, the keys, the duskwatch log and the absence of X. Afterwards it restores the
    // directory and closes nvram.
    void run_case(const Case &c)
    {
        SCOPED_TRACE(c.what);
        cam_test::TempRoot root;
        /* Shell lines run in this process's working directory: for the
         * case it is the root, where an injected "touch X" would land. */
        const std::filesystem::path cwd = std::filesystem::current_path();
        std::filesystem::current_path(root.dir());
        for (auto &kv : c.config)
            nvram_set_no_modify_flag(kv.first, kv.second);
        // rows must live until after the exec, because fake holds only a pointer into its storage.
        std::vector<SensorOp> rows = table(c.without);
        SensorDesc fake = {"fake", nullptr, f_nop, f_read, f_write, f_nop, rows.data(), nullptr};
        ops.clear();
        // Captures stdout so the command's printing stays out of the test output while it runs.
        testing::internal::CaptureStdout();
        regvisor_exec_line(&fake, "SENSOR:INIT:SET");
        std::string out = testing::internal::GetCapturedStdout();

        std::vector<std::string> seen;
        for (auto &o : ops) {
            // The operation name is everything before the first "=", "?" or "(": "xoffset?" gives
            // "xoffset" and "mask(1,0,0,0,0,0,0)" gives "mask".
            std::string name = o.substr(0, o.find_first_of("=?("));
            // An empty watch keeps every call. A watch such as {"x"} matches no name, so seen
            // stays empty and the case checks only the duskwatch lines and keys.
            if (c.watch.empty() || std::find(c.watch.begin(), c.watch.end(), name) != c.watch.end())
                seen.push_back(o);
        }
        EXPECT_EQ(seen, c.want);
        for (auto &kv : c.keys)
            EXPECT_EQ(std::string(nvram_safe_get("%s", kv.first)), kv.second) << kv.first;

        /* Every duskwatch runs in the background: wait for the lines. */
        std::multiset<std::string> want(c.duskwatch.begin(), c.duskwatch.end()), got;
        // Polls stub.log every 10 ms for up to 3 seconds, stopping as soon as it holds at least as
        // many lines as expected; the content is compared later.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        do {
            got.clear();
            std::istringstream log(cam_test::read_file(root.path("/stub.log")));
            for (std::string line; std::getline(log, line);)
                got.insert(line);
            if (got.size() >= want.size())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < end);
        // With nothing expected, the loop stops on its first pass because 0 >= 0, so a short extra
        // wait gives an unwanted duskwatch time to write before the final read.
        if (want.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Reads once more so that a line written after the loop ended, such as an extra one, is
        // part of the comparison.
        got.clear();
        std::istringstream log(cam_test::read_file(root.path("/stub.log")));
        for (std::string line; std::getline(log, line);)
            got.insert(line);
        EXPECT_EQ(got, want);
        EXPECT_FALSE(std::filesystem::exists(root.path("/X")))
            << "no configuration text reached a shell";
        // Returns to the previous working directory while root is still in scope; root is
        // destroyed only at the end of the function.
        std::filesystem::current_path(cwd);
        nvram_close();
    }
};

} // namespace

TEST_F(SensorInit, FactoryConfigurationRunsEveryStepInOrder)
{
    // Only the offsets answer, so every other get fails. Traced with the config below: xoffset
    // reports 5 and XOffset is 2, giving "xoffset=7"; yoffset reports 7 and YOffset is -1, giving
    // "yoffset=6". The reported 5 and 7 are what end up in XPos and YPos.
    get_values = {{"xoffset", 5}, {"yoffset", 7}};
    // The exposure row is removed, so that step records nothing; the other values are what an
    // otherwise empty configuration writes, in the order the initialisation takes them.
    run_case({"factory",
              {{"ImageSource.I0.Video.XOffset", "2"}, {"ImageSource.I0.Video.YOffset", "-1"}},
              {"exposure"},
              {},
              {"frequency=60",   "hdr=0",        "saturation=50", "brightness=50",   "hue=50",
               "contrast=50",    "sharpness=50", "ae=1",          "night=0",         "awb=1",
               "antiblooming=0", "mirror=0",     "flip=0",        "position=0",      "outdoor=0",
               "xoffset?",       "xoffset=7",    "yoffset?",      "yoffset=6",       "preset=50",
               "anr_str=0",      "anr_pwr=0",    "acc=0",         "initial_value=1", "ai=0"},
              {},
              {{"ImageSource.I0.Video.XPos", "5"},
               {"ImageSource.I0.Video.YPos", "7"},
               {SENSOR_READY_KEY, "OK"}}});
}

TEST_F(SensorInit, RotationPicksMirrorAndFlip)
{
    // The stored enable and disable values are the numbers written to mirror and flip, so "flip=2"
    // means the flip-disable value was chosen.
    const std::vector<std::pair<const char *, const char *>> words = {
        {"Properties.ImageSource.MirrorEnable", "1"},
        {"Properties.ImageSource.MirrorDisable", "0"},
        {"Properties.ImageSource.FlipEnable", "3"},
        {"Properties.ImageSource.FlipDisable", "2"}};
    // Rotation 0 uses both disable values, 90 mirrors, 180 mirrors and flips, and 270 only flips.
    // An angle outside these four, such as 45, makes neither call.
    struct {
        const char *rotation;
        std::vector<std::string> want;
    } rows[] = {
        {"0", {"mirror=0", "flip=2"}},
        {"90", {"mirror=1", "flip=2"}},
        {"180", {"mirror=1", "flip=3"}},
        {"270", {"mirror=0", "flip=3"}},
        {"45", {}},
    };
    for (auto &r : rows) {
        // A fresh copy per row, so each case has exactly one Rotation key added to the four value
        // words.
        auto config = words;
        config.push_back({"Image.I0.Appearance.Rotation", r.rotation});
        run_case({r.rotation, config, {}, {"mirror", "flip"}, r.want, {}, {}});
    }
}

TEST_F(SensorInit, ExposureWordsAndFrequency)
{
    // Shared by every case in the array. In the CCD case the fake reports video 1 and frequency
    // 50, and the initialisation only queries both and stores DetectedType "pal".
    get_values = {{"frequency", 50}, {"video", 1}};
    // The cases show the rules. "MANUAL" matches in any case and adds exposure_time from
    // ExposureTime. "outdoor" forces frequency 0. A MaxExposure replaces the night call entirely.
    // An unknown white-balance word makes no awb call. WDR's hdr=1 comes before awb.
    const Case cases[] = {
        {"hold",
         {{"ImageSource.I0.Sensor.Exposure", "hold"}},
         {},
         {"ae", "exposure_time"},
         {"ae=0"},
         {},
         {}},
        {"manual",
         {{"ImageSource.I0.Sensor.Exposure", "MANUAL"},
          {"Properties.DynamicParam.ExposureTime", "7"}},
         {},
         {"ae", "exposure_time"},
         {"ae=2", "exposure_time=7"},
         {},
         {}},
        {"outdoor sets frequency 0",
         {{"ImageSource.I0.Sensor.Exposure", "outdoor"}},
         {},
         {"frequency", "ae"},
         {"frequency=0", "ae=1"},
         {},
         {}},
        {"automatic mains frequency",
         {{"Properties.ImageSource.AutoPowerFrequence", "yes"},
          {"ImageSource.I0.Video.DetectedMethod", "auto"}},
         {},
         {"frequency"},
         {"frequency=1"},
         {},
         {}},
        {"pal",
         {{"ImageSource.I0.Video.DetectedType", "pal"}},
         {},
         {"frequency"},
         {"frequency=50"},
         {},
         {}},
        {"max exposure replaces night",
         {{"ImageSource.I0.Sensor.MaxExposure", "12"}, {"ImageSource.I0.Sensor.NightVision", "on"}},
         {},
         {"exposure", "night"},
         {"exposure=12"},
         {},
         {}},
        {"night vision",
         {{"ImageSource.I0.Sensor.NightVision", "on"}},
         {"exposure"},
         {"exposure", "night"},
         {"night=1"},
         {},
         {}},
        {"ccd video 1 at 50 Hz while ntsc",
         {{"Properties.ImageSource.SensorType", "CCD"}},
         {},
         {"frequency", "video"},
         {"video?", "frequency?"},
         {},
         {{"ImageSource.I0.Video.DetectedType", "pal"}}},
        {"white balance and wide dynamic range",
         {{"ImageSource.I0.Sensor.WhiteBalance", "a-light"}, {"ImageSource.I0.Sensor.WDR", "yes"}},
         {},
         {"awb", "hdr"},
         {"hdr=1", "awb=2"},
         {},
         {}},
        {"unknown white balance word",
         {{"ImageSource.I0.Sensor.WhiteBalance", "sunny"}},
         {},
         {"awb"},
         {},
         {},
         {}},
    };
    for (auto &c : cases)
        run_case(c);

    /* A sensor with only a frequency get (no set) stores what it reports. */
    static int (*const get50)(int *) = [](int *v) {
        *v = 50;
        return 0;
    };
    // A separate root that is not made the working directory; this run only checks the key, not
    // the log or X.
    cam_test::TempRoot root;
    // A frequency row with a get and no set, followed by the empty end row; a reported 50 must be
    // stored as DetectedType "pal".
    SensorOp rows[] = {{"frequency", nullptr, get50, nullptr, nullptr, nullptr}, {}};
    SensorDesc fake = {"fake", nullptr, f_nop, f_read, f_write, f_nop, rows, nullptr};
    testing::internal::CaptureStdout();
    regvisor_exec_line(&fake, "SENSOR:INIT:SET");
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(nvram_safe_get("ImageSource.I0.Video.DetectedType"), "pal");
}

TEST_F(SensorInit, InfraRedAndCutFilterModes)
{
    // Infra-red mode with the cut filter "yes", or the ICR set to "night", sets ir to 1 once, even
    // when the filter is "auto". With the filter "no" and the ICR "day", ir is set to 0 twice,
    // once by each device.
    const Case cases[] = {
        {"infra-red with the filter in",
         {{"Properties.IR.Mode", "Infra-Red"}, {"ImageSource.I0.DayNight.IrCutFilter", "yes"}},
         {},
         {"ir"},
         {"ir=1"},
         {},
         {}},
        {"icr night",
         {{"Properties.ImageSource.ICR", "yes"}, {"ImageSource.I0.DayNight.ICR", "night"}},
         {},
         {"ir"},
         {"ir=1"},
         {},
         {}},
        {"infra-red with the filter in auto, the icr by hand",
         {{"Properties.IR.Mode", "Infra-Red"},
          {"ImageSource.I0.DayNight.IrCutFilter", "auto"},
          {"Properties.ImageSource.ICR", "yes"},
          {"ImageSource.I0.DayNight.ICR", "night"}},
         {},
         {"ir"},
         {"ir=1"},
         {},
         {}},
        {"both",
         {{"Properties.IR.Mode", "Infra-Red"},
          {"ImageSource.I0.DayNight.IrCutFilter", "no"},
          {"Properties.ImageSource.ICR", "yes"},
          {"ImageSource.I0.DayNight.ICR", "day"}},
         {},
         {"ir"},
         {"ir=0", "ir=0"},
         {},
         {}},
    };
    for (auto &c : cases)
        run_case(c);
}

TEST_F(SensorInit, LightDevicesAndIrisStartDuskwatch)
{
    // The duskwatch lines carry the configured thresholds, such as 300 for ImgCtrl, or the
    // defaults 40, 20 and 10. IR.IR without Infra-Red mode starts WHITELED, and with it starts
    // IRLED. A threshold holding "80;touch X;" or an effect time of 86401 makes that device start
    // no duskwatch, and X must not appear.
    const Case cases[] = {
        /* The night mode is the light daemon's in auto: a restart at night
           must not put the sensor in day mode until the new one decides. */
        {"icr auto",
         {{"Properties.ImageSource.ICR", "yes"}},
         {},
         {"ir"},
         {},
         {"duskwatch --auto --threshold-day 40 --threshold-night 20 --effecttime 10 ICR"},
         {}},
        {"colour control and white light",
         {{"Properties.ImageSource.ImgCtrl", "yes"},
          {"ImageSource.I0.DayNight.ImgCtrlColorThreshold", "300"},
          {"Properties.IR.IR", "yes"}},
         {},
         {"x"},
         {},
         {"duskwatch --auto --threshold-day 300 --threshold-night 20 --effecttime 10 ImgCtrl",
          "duskwatch --auto --threshold-day 40 --threshold-night 20 --effecttime 10 WHITELED"},
         {}},
        {"infra-red leds",
         {{"Properties.IR.IR", "yes"}, {"Properties.IR.Mode", "Infra-Red"}},
         {},
         {"x"},
         {},
         {"duskwatch --auto --threshold-day 40 --threshold-night 20 --effecttime 10 IRLED"},
         {}},
        {"a threshold carrying shell text starts nothing for its device",
         {{"Properties.ImageSource.ICR", "yes"},
          {"ImageSource.I0.DayNight.IcrOnThreshold", "80;touch X;"},
          {"Properties.ImageSource.ImgCtrl", "yes"},
          {"ImageSource.I0.DayNight.ImgCtrlEffectTime", "86401"}},
         {},
         {"x"},
         {},
         {},
         {}},
        {"dc iris on",
         {{"Properties.ImageSource.IrisControl", "yes"},
          {"ImageSource.I0.IrisControl.Enabled", "yes"}},
         {},
         {"ai"},
         {"ai=0"},
         {"duskwatch autoiris"},
         {}},
        {"dc iris calibration",
         {{"Properties.ImageSource.IrisControl", "yes"}},
         {},
         {"ai"},
         {"ai=0"},
         {"duskwatch autoiris -c"},
         {}},
        {"pwm iris is not ours",
         {{"Properties.ImageSource.IrisControl", "yes"},
          {"Properties.ImageSource.IrisControlMethod", "PWM"}},
         {},
         {"ai"},
         {"ai=0"},
         {},
         {}},
        {"camera module iris on stays on",
         {{"Properties.ImageSource.IrisControl", "yes"},
          {"ImageSource.I0.IrisControl.Enabled", "yes"},
          {"Properties.ImageSource.Sensor", "sony_its"}},
         {},
         {"ai"},
         {"ai=1"},
         {},
         {}},
        {"camera module iris off",
         {{"Properties.ImageSource.IrisControl", "yes"},
          {"Properties.ImageSource.Sensor", "SONY_ITS"}},
         {},
         {"ai"},
         {"ai=0", "ai=0"},
         {},
         {}},
    };
    for (auto &c : cases)
        run_case(c);
}

TEST_F(SensorInit, PrivacyMasksFollowTheRotation)
{
    // At rotation 180 each edge becomes 10000 minus the opposite edge: left 10000-3000 = 7000,
    // right 10000-1000 = 9000, top 10000-2000 = 8000, bottom 10000-0 = 10000. The unnamed second
    // window is written as disabled, with zeros.
    run_case({"two windows at 180 degrees",
              {{"Properties.DynamicParam.MaxPrivacyMask", "2"},
               {"Image.I0.Appearance.Rotation", "180"},
               {"PrivacyMask.M0.Name", "door"},
               {"PrivacyMask.M0.Left", "1000"},
               {"PrivacyMask.M0.Right", "3000"},
               {"PrivacyMask.M0.Top", "0"},
               {"PrivacyMask.M0.Bottom", "2000"},
               {"PrivacyMask.M0.Level", "3"}},
              {},
              {"mask"},
              {"mask(0,1,7000,9000,8000,10000,3)", "mask(1,0,0,0,0,0,0)"},
              {},
              {}});
    // With no MaxPrivacyMask stored, no mask call is made at all.
    run_case({"no windows", {}, {}, {"mask"}, {}, {}, {}});
    // Without rotation the horizontal edges pass unchanged, -5 and 20000, while the vertical ones
    // are clamped to 0..10000. A missing Level gives 0.
    run_case({"vertical values are clamped",
              {{"Properties.DynamicParam.MaxPrivacyMask", "1"},
               {"PrivacyMask.M0.Name", "x"},
               {"PrivacyMask.M0.Left", "-5"},
               {"PrivacyMask.M0.Right", "20000"},
               {"PrivacyMask.M0.Top", "-5"},
               {"PrivacyMask.M0.Bottom", "20000"}},
              {},
              {"mask"},
              {"mask(0,1,-5,20000,0,10000,0)"},
              {},
              {}});
}

/* Stored numbers beyond int (or beyond any sensible range) act as the edge
 * of their range: an offset still moves the right way, a mirrored mask edge
 * keeps its side, and a huge window count does not hold the loop. */
TEST_F(SensorInit, HugeStoredNumbersActAsTheirRangesEdge)
{
    get_values = {{"xoffset", 5}, {"yoffset", 7}};
    // The offset is limited before it is added: 5 + 65535 = 65540 and 7 - 65535 = -65528. XPos and
    // YPos still take the values the sensor reported.
    run_case({"offsets beyond int",
              {{"ImageSource.I0.Video.XOffset", "2147483647"},
               {"ImageSource.I0.Video.YOffset", "-99999999999999999999"}},
              {},
              {"xoffset", "yoffset"},
              {"xoffset?", "xoffset=65540", "yoffset?", "yoffset=-65528"},
              {},
              {{"ImageSource.I0.Video.XPos", "5"}, {"ImageSource.I0.Video.YPos", "7"}}});
    // Traced: the horizontal edges act as ±1000000 before mirroring (10000-1000000 = -990000,
    // 10000+1000000 = 1010000). Top -2147483648 acts as 0 and "12abc" reads as 0, so both vertical
    // edges become 10000. Level 99999999999 becomes 2147483647. The huge window count still stops
    // after indices 0 to 15.
    run_case({"mirrored and flipped mask edges beyond int",
              {{"Properties.DynamicParam.MaxPrivacyMask", "2147483647"},
               {"Image.I0.Appearance.Rotation", "180"},
               {"Properties.ImageSource.MirrorEnable", "1"},
               {"Properties.ImageSource.FlipEnable", "1"},
               {"PrivacyMask.M0.Name", "x"},
               {"PrivacyMask.M0.Left", "-2147483648"},
               {"PrivacyMask.M0.Right", "2147483647"},
               {"PrivacyMask.M0.Top", "-2147483648"},
               {"PrivacyMask.M0.Bottom", "12abc"},
               {"PrivacyMask.M0.Level", "99999999999"}},
              {},
              {"mask"},
              [] {
                  std::vector<std::string> want = {
                      "mask(0,1,-990000,1010000,10000,10000,2147483647)"};
                  for (int i = 1; i < 16; i++)
                      want.push_back("mask(" + std::to_string(i) + ",0,0,0,0,0,0)");
                  return want;
              }(),
              {},
              {}});
}

TEST_F(SensorInit, ModuleSettingsAndReadiness)
{
    // ACC "yes" writes acc=1 followed by its strength, speed and backlight values in that order.
    // An IrisOffset property of "yes" sends the stored offset, 9, to ai_cntval.
    run_case({"acc and iris offset",
              {{"ImageSource.I0.Sensor.ACC", "yes"},
               {"ImageSource.I0.Sensor.ACC_Strength", "4"},
               {"ImageSource.I0.Sensor.ACC_Speed", "5"},
               {"ImageSource.I0.Sensor.ACC_BackLight", "6"},
               {"Properties.ImageSource.IrisOffset", "yes"},
               {"ImageSource.I0.Sensor.IrisOffset", "9"}},
              {},
              {"acc", "acc_pwr", "acc_speed", "acc_bk", "ai_cntval"},
              {"acc=1", "acc_pwr=4", "acc_speed=5", "acc_bk=6", "ai_cntval=9"},
              {},
              {}});
    // With every bus read failing, the run still reaches the last step, ai=0, and the ready key
    // ends as "Fail" rather than "OK".
    bus_answers = false;
    run_case({"a silent sensor fails after every step",
              {},
              {},
              {"ai"},
              {"ai=0"},
              {},
              {{SENSOR_READY_KEY, "Fail"}}});
    bus_answers = true;

    testing::internal::CaptureStdout();
    // Without a sensor descriptor the call only prints this message.
    sensor_initialize(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "sensor initialize fail: no sensor specified!\n");
}
