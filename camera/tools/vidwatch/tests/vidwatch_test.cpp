// vidwatch's passes against a scripted world, and the program itself with
// the real sensor daemon on a simulated tw9910 and the web server's
// stand-in, which takes an update only from one of the store's accounts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <cam_test/child.h>
#include <cam_test/root.h>
#include <cam_test/util.h>
#include <devsim/devsim_i2c.h>
#include <nvram/nvram.h>
#include <vidwatch/vidwatch.h>
#include <watch/watch_fixture.h>

/* The stubs on PATH and the factory settings, also when the binary runs
 * without ctest's environment. */
[[maybe_unused]] static const int test_environment = (cam_test::use_test_environment(), 0);

namespace
{

using V = std::vector<std::string>;

/* Answers questions from a script; records everything else. */
struct Script {
    // The front answer goes to each video question and is popped only while more remain, so the
    // last one repeats on every later pass.
    std::deque<std::string> video; /* answers to "SENSOR:video:GET", repeated at the end */
    std::string frequency = "frequency 0x3c";
    bool upgrading = false;
    V events;

    // The lambdas capture nothing, so they convert to the plain function pointers that VidOps
    // holds; ctx points at this Script, which must outlive every call made through the returned
    // ops.
    VidOps ops()
    {
        VidOps o = {};
        o.ctx = this;
        o.query = [](void *p, const char *line, char *reply, size_t cap) {
            auto *s = (Script *)p;
            s->events.push_back(std::string("ask ") + line);
            std::string a = s->frequency;
            // Any question whose line contains "video" gets the scripted video answer; every other
            // question gets frequency.
            if (strstr(line, "video")) {
                a = s->video.front();
                if (s->video.size() > 1)
                    s->video.pop_front();
            }
            snprintf(reply, cap, "%s", a.c_str());
        };
        o.publish = [](void *p, const char *st) {
            ((Script *)p)->events.push_back(std::string("status ") + st);
        };
        o.update = [](void *p, const char *t) {
            ((Script *)p)->events.push_back(std::string("update ") + t);
        };
        o.reset = [](void *p) { ((Script *)p)->events.push_back("reset"); };
        o.upgrading = [](void *p) { return (int)((Script *)p)->upgrading; };
        o.log = [](void *p, const char *l) {
            ((Script *)p)->events.push_back(std::string("log ") + l);
        };
        return o;
    }
    int count(const std::string &e) const
    {
        int n = 0;
        for (auto &x : events)
            n += x == e;
        return n;
    }
};

} // namespace

// Pass one publishes 0x01 because last_status starts empty, and updates ntsc because type starts
// empty. Pass two changes neither. Pass three finds 0x32, which maps to pal. Pass four repeats
// that quietly, and pass five's "0" maps to no standard.
TEST(VidwatchPass, Tw9910StandardAndStatus)
{
    Script s;
    s.video = {"video 0x01"};
    VidOps ops = s.ops();
    VidWatch w;
    vidwatch_init(&w);
    testing::internal::CaptureStdout();
    vidwatch_tw9910_pass(&w, &ops);
    vidwatch_tw9910_pass(&w, &ops);
    s.frequency = "frequency 0x32";
    vidwatch_tw9910_pass(&w, &ops);
    vidwatch_tw9910_pass(&w, &ops);
    s.frequency = "0"; /* no answer: nothing changes */
    vidwatch_tw9910_pass(&w, &ops);
    testing::internal::GetCapturedStdout();
    // A pass whose status and standard are unchanged leaves only its two questions in the record.
    const V ask = {"ask SENSOR:video:GET", "ask SENSOR:frequency:get"};
    V want = {"ask SENSOR:video:GET", "log [vidwatch] video_status 0x01", "status 0x01",
              "ask SENSOR:frequency:get", "update ntsc"};
    want.insert(want.end(), ask.begin(), ask.end());
    want.insert(want.end(), ask.begin(), ask.end());
    want.push_back("update pal");
    for (int i = 0; i < 2; i++)
        want.insert(want.end(), ask.begin(), ask.end());
    EXPECT_EQ(s.events, want);
    // Each tw9910 pass sets the period back to VW_PERIOD_S, and no reset happened here.
    EXPECT_EQ(w.period, VW_PERIOD_S);
}

// Only reaching VW_NO_VIDEO_PASSES zeroes the counter, and a pass with video does not. In the
// alternating row, passes 1, 3, 5, 7, 9 and 11 lack video, so the eleventh pass is the sixth
// without video and resets once; twelve passes reach six twice.
TEST(VidwatchPass, SixPassesWithoutVideoGiveOneReset)
{
    struct {
        const char *what;
        std::deque<std::string> video;
        int passes;
        bool upgrading;
        int resets;
    } rows[] = {
        {"no video at all", {"video 0x00"}, 6, false, 1},
        {"five are not enough", {"video 0x00"}, 5, false, 0},
        {"video between does not clear the count",
         {"video 0x00", "video 0x01", "video 0x00", "video 0x01", "video 0x00", "video 0x01",
          "video 0x00", "video 0x01", "video 0x00", "video 0x01", "video 0x00"},
         11,
         false,
         1},
        {"twelve give two", {"video 0x00"}, 12, false, 2},
        {"not during an upgrade", {"video 0x00"}, 6, true, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        Script s;
        s.video = r.video;
        // During an upgrade the sixth pass still zeroes the count, but it logs the upgrade instead
        // of resetting.
        s.upgrading = r.upgrading;
        VidOps ops = s.ops();
        VidWatch w;
        vidwatch_init(&w);
        testing::internal::CaptureStdout();
        for (int i = 0; i < r.passes; i++)
            vidwatch_tw9910_pass(&w, &ops);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.count("reset"), r.resets);
        EXPECT_EQ(s.count("log [vidwatch] Firmware upgrade"), r.upgrading ? 1 : 0);
        // The period holds VW_PERIOD_S + 10 = 15 only when the last pass was the resetting one,
        // since the next pass sets it back.
        if (r.resets && s.events.back() == "reset") {
            EXPECT_EQ(w.period, VW_PERIOD_S + 10) << "the decoder settles first";
        }
    }
}

TEST(VidwatchPass, Mt9m112FollowsTheFrequencyOnlyInAuto)
{
    cam_test::TempRoot root;
    nvram_set_no_modify_flag("ImageSource.I0.Video.DetectedMethod", "manual");
    nvram_set_no_modify_flag("ImageSource.I0.Video.DetectedType", "ntsc");
    Script s;
    s.frequency = "frequency 0x32";
    VidOps ops = s.ops();
    VidWatch w;
    vidwatch_init(&w);
    // With method manual the pass returns before any question and before touching the period,
    // which keeps init's VW_PERIOD_S.
    vidwatch_mt9m112_pass(&w, &ops);
    EXPECT_EQ(s.events, V{}) << "no question";
    EXPECT_EQ(w.period, VW_PERIOD_S);

    // The method is compared without case, so "Auto" counts. The stored ntsc differs from the pal
    // that 0x32 gives, so one update follows and the period becomes VW_MT9M112_PERIOD_S.
    nvram_set_no_modify_flag("ImageSource.I0.Video.DetectedMethod", "Auto");
    vidwatch_mt9m112_pass(&w, &ops);
    EXPECT_EQ(s.events, (V{"ask SENSOR:frequency:get", "update pal"}));
    EXPECT_EQ(w.period, VW_MT9M112_PERIOD_S);
    nvram_close();
}

// After ',', '(' and ')' become spaces, "gpio videoreset(12) dir out, val(off)" splits into gpio,
// videoreset, 12, dir, out, val, off, so the seventh word is off. Lines without "val" are skipped,
// and text with none gives an empty state.
TEST(VidwatchPass, TextsOfTheOutsideTools)
{
    char state[32];
    vidwatch_gpio_state("gpio videoreset(12) dir out, val(off)\n", state, sizeof state);
    EXPECT_STREQ(state, "off");
    vidwatch_gpio_state("pin list\ngpio videoreset(12) dir out, val(on)\n", state, sizeof state);
    EXPECT_STREQ(state, "on");
    vidwatch_gpio_state("nothing", state, sizeof state);
    EXPECT_STREQ(state, "");
    char first[64];
    vidwatch_first_entry("admin,guest", first, sizeof first);
    EXPECT_STREQ(first, "admin");
    vidwatch_first_entry(std::string(80, 'u').c_str(), first, sizeof first);
    EXPECT_EQ(strlen(first), 63u);
    EXPECT_STREQ(vidwatch_type_of("FREQUENCY 0x32"), "pal");
    EXPECT_EQ(vidwatch_type_of("frequency 0x33"), nullptr);
}

namespace
{

class VidwatchProgram : public ::testing::Test
{
  protected:
    // The simulated decoder's bus address and the status register the sensor daemon reads.
    static constexpr unsigned DECODER = 0x8A, STATUS = 0x01; /* bit 0: 50 Hz, bit 7: no video */
    // Descendants whose parents exit are reparented to the test process, so TearDown's waitpid
    // loop can reap them.
    static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    // Each test starts the web server on port 0 and stores the port it reports in
    // Network.HTTP.Port, where vidwatch looks for it. The first entries of the user and password
    // lists are the account vidwatch sends.
    void SetUp() override
    {
        setenv("CAM_SYSLOG_FILE", root.path("/syslog").c_str(), 1);
        set("Properties.ImageSource.Sensor", "tw9910");
        set("user.username", "admin,viewer");
        set("user.password", "s3cret pass,other");
        /* The media daemon's command pipe, read by the test. */
        ASSERT_EQ(mkfifo(root.path("/tmp/stream").c_str(), 0666), 0);
        // The read end opens non-blocking, so the open does not wait for a writer and commands()
        // never blocks on an empty pipe.
        stream.reset(open(root.path("/tmp/stream").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(stream);
        children.push_back(std::make_unique<cam_test::Child>());
        ASSERT_EQ(children.back()->start({CAM_BIN_DIR "/camweb", "--port", "0"}, ""), 0);
        std::string port;
        ASSERT_TRUE(cam_test::wait_until(
            [&] {
                return !(port = cam_test::read_file(root.path("/var/run/camweb.port"))).empty();
            },
            20000, 10));
        set("Network.HTTP.Port", std::to_string(atoi(port.c_str())).c_str());
    }
    // The sensor daemon is not among children, so its pid is taken from its lock file; the
    // subreaper setting lets the loop below reap whatever has exited.
    void TearDown() override
    {
        for (auto &c : children)
            c->stop(0);
        std::string lock = cam_test::read_file(root.path("/tmp/regvisor.lock"));
        if (atoi(lock.c_str()) > 0)
            kill(atoi(lock.c_str()), SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        stream.reset();
        unsetenv("CAM_SYSLOG_FILE");
        nvram_close();
    }
    void set(const char *k, const char *v)
    {
        nvram_set_no_modify_flag(k, v);
        nvram_close();
    }
    // Programs run with CAM_TIME_SCALE=0.2 in their environment and write their output to a file
    // in root named after them, which output() reads for vidwatch.
    void start(const char *program)
    {
        children.push_back(std::make_unique<cam_test::Child>());
        EXPECT_EQ(children.back()->start({std::string(CAM_BIN_DIR "/") + program},
                                         root.path(std::string("/") + program + ".out"),
                                         {"CAM_TIME_SCALE=0.2"}),
                  0);
    }
    /* The sensor daemon on a simulated tw9910 with this status register. */
    void start_sensor_daemon(unsigned status)
    {
        // The decoder is registered on simulated bus 0 with the given status. The sensor daemon
        // starts through a shell that appends its output to regvisor.out, and the test waits until
        // its pipe exists.
        ASSERT_EQ(i2c_sim_init(0, DECODER, "plain8"), 0);
        ASSERT_EQ(i2c_sim_set(0, DECODER, STATUS, status), 0);
        SpawnOptions o;
        o.capture = false;
        o.timeout_ms = 15000;
        ASSERT_EQ(spawn({"/bin/sh", "-c", "exec \"$0\" -D x >>\"$CAM_ROOT/regvisor.out\" 2>&1",
                         CAM_BIN_DIR "/regvisor"},
                        o)
                      .status,
                  0);
        ASSERT_TRUE(cam_test::wait_until(
            [&] { return access(root.path("/tmp/sensor_pipe").c_str(), F_OK) == 0; }, 15000, 10));
    }
    std::string output() { return cam_test::read_file(root.path("/vidwatch.out")); }
    /* The web server's lines of its config.cgi requests: "(user) -> status"
     * when one of the store's accounts asked, "-> 401" when not. */
    int updates(const char *how = "")
    {
        // Counts the syslog's config.cgi request lines; how narrows the match, so " (admin) ->
        // 200" counts only requests from that account that the server took.
        return cam_test::count_of(cam_test::read_file(root.path("/syslog")),
                                  std::string("camweb: GET /config.cgi") + how);
    }
    // Returns what has reached the media daemon's pipe since the last read, or an empty string
    // when nothing has.
    std::string commands()
    {
        char buf[256];
        ssize_t n = read(stream.get(), buf, sizeof buf);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
    std::string stored(const char *key)
    {
        nvram_close(); /* what the web server committed */
        const char *v = nvram_get(key);
        return v ? v : "(unset)";
    }

    cam_test::TempRoot root;
    cam::UniqueFd stream;
    std::vector<std::unique_ptr<cam_test::Child>> children;
};

} // namespace

// Status 0x00 means video at 60 Hz, so the first pass with video stores ntsc; switching to PAL
// must bring exactly one more request.
TEST_F(VidwatchProgram, ASwitchToPalMakesOneAuthenticatedUpdate)
{
    start_sensor_daemon(0x00); /* video, 60 Hz */
    start("vidwatch");

    /* The first pass with video stores the standard it finds. */
    const char *detected = "ImageSource.I0.Video.DetectedType";
    ASSERT_TRUE(cam_test::wait_until([&] { return updates() == 1; }, 60000, 20)) << output();
    EXPECT_EQ(updates(" (admin) -> 200"), 1);
    EXPECT_EQ(stored(detected), "ntsc");
    EXPECT_EQ(commands(), "reConfig");

    ASSERT_EQ(i2c_sim_set(0, DECODER, STATUS, 0x01), 0); /* PAL */
    ASSERT_TRUE(cam_test::wait_until([&] { return updates() == 2; }, 60000, 20)) << output();
    /* Three more passes: still one request for PAL. */
    ASSERT_TRUE(cam_test::wait_until(
        [&] {
            return cam_test::count_of(output(), "get_video_type: status = frequency 0x32") >= 4;
        },
        60000, 20))
        << output();
    // Each of those later passes finds pal already in w->type, so no request follows the one that
    // stored it.
    EXPECT_EQ(updates(), 2);
    EXPECT_EQ(updates(" (admin) -> 200"), 2) << "each one authenticated and taken";
    EXPECT_EQ(stored(detected), "pal");
    EXPECT_EQ(commands(), "reConfig") << "the media daemon is told once";
    // Count 0 means the first try's answer already carried OK.
    EXPECT_NE(output().find("update_videotype count = 0 result = OK\n"), std::string::npos);
    EXPECT_EQ(output().find("s3cret"), std::string::npos) << "the password is never printed";
    EXPECT_NE(output().find("[vidwatch] user = admin, pass = ********\n"), std::string::npos);
    nvram_close();
    EXPECT_STREQ(nvram_get("video_status"), "0x01");
}

/* Without a signal, or with a decoder that has stopped answering on the
 * bus: both are passes without video, and six of them reset the decoder. */
class VidwatchNoVideo : public VidwatchProgram, public ::testing::WithParamInterface<bool>
{
};

INSTANTIATE_TEST_SUITE_P(SignalLostOrDecoderSilent, VidwatchNoVideo, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Silent" : "NoSignal"; });

TEST_P(VidwatchNoVideo, SixPassesWithoutVideoPulseTheDecoderResetOnce)
{
    bool silent = GetParam();
    // When silent, the status register still says video, but the decoder is made absent on the
    // bus; the test expects the sensor daemon to report no video in both cases.
    start_sensor_daemon(silent ? 0x00 : 0x80);
    if (silent) {
        ASSERT_EQ(i2c_sim_absent(0, DECODER, 1), 0);
    }
    /* The gpio tool finds the reset line off; the pulse goes through
     * /bin/gpio. */
    cam_test::write_file(root.path("/gpio.reply"), "gpio videoreset(12) dir out, val(off)\n");
    std::filesystem::create_directories(root.path("/bin"));
    ASSERT_EQ(symlink(CAM_STUBS_DIR "/gpio", root.path("/bin/gpio").c_str()), 0);
    start("vidwatch");
    // Eight passes without video go past the sixth, which resets, but not the twelfth, so exactly
    // one pulse is expected.
    ASSERT_TRUE(cam_test::wait_until(
        [&] { return cam_test::count_of(output(), "detect no video => video 0x00\n") >= 8; }, 60000,
        20))
        << output();
    // The query runs "gpio" by name and the pulse runs root's /bin/gpio link; both reach the same
    // stub, so its log shows one query, then on, then off.
    EXPECT_EQ(cam_test::read_file(root.path("/stub.log")),
              "gpio videoreset -q\ngpio videoreset -d out -v on\ngpio videoreset -d out -v off\n");
    EXPECT_EQ(cam_test::count_of(output(), "[vidwatch] videoreset state = [off]\n"
                                           "[vidwatch] reset sensor by gpio from off to on\n"),
              1)
        << output();
    EXPECT_EQ(stored("video_status"), "0x00");
    // A pass without video never asks for the frequency, so the web server sees no request.
    EXPECT_EQ(updates(), 0) << "no standard without video";
}

TEST_F(VidwatchProgram, NoSensorPipeReaderDoesNotHoldItUp)
{
    /* A FIFO nobody reads, then a regular file where the pipe belongs:
     * vidwatch goes on asking and leaves the file as it is. */
    ASSERT_EQ(mkfifo(root.path("/tmp/sensor_pipe").c_str(), 0666), 0);
    start("vidwatch");
    // A FIFO without a reader makes every write open fail, so each question gives up and reports
    // "0".
    ASSERT_TRUE(cam_test::wait_until(
        [&] { return cam_test::count_of(output(), "get_video_status: status = 0\n") >= 2; }, 30000,
        20))
        << output();
    // With a regular file in the FIFO's place the open succeeds, but the fstat check refuses to
    // write into it, so the file stays empty.
    unlink(root.path("/tmp/sensor_pipe").c_str());
    cam_test::write_file(root.path("/tmp/sensor_pipe"), "");
    int seen = cam_test::count_of(output(), "get_video_status: status = 0\n");
    ASSERT_TRUE(cam_test::wait_until(
        [&] { return cam_test::count_of(output(), "get_video_status: status = 0\n") >= seen + 2; },
        30000, 20))
        << output();
    EXPECT_EQ(cam_test::read_file(root.path("/tmp/sensor_pipe")), "");
    unlink(root.path("/tmp/sensor_pipe").c_str());
    seen = cam_test::count_of(output(), "get_video_status: status = 0\n");
    ASSERT_TRUE(cam_test::wait_until(
        [&] { return cam_test::count_of(output(), "get_video_status: status = 0\n") >= seen + 1; },
        30000, 20));
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/sensor_pipe"))) << "never created";
    EXPECT_EQ(updates(), 0);
}

TEST_F(VidwatchProgram, OtherSensorsEndAtOnce)
{
    set("Properties.ImageSource.Sensor", "ov9710");
    SpawnResult r = spawn({CAM_BIN_DIR "/vidwatch"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[vidwatch] sensor_type ov9710\n");
}
