// Start-up steps of the daemon that talk to the capture driver and the
// sensor daemon: the noise filter, the capture mode and the sensor check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <avparam/dbcache.h>
#include <avpump/ctrl.h>
#include <avpump/daemon.h>
#include <cam_test/root.h>
#include <cam_test/util.h>
#include <nvram/nvram.h>

namespace
{

using cam_test::count_of;

// Fixture that gives each test its own temporary root: every path is built with root_.path, so the
// daemon's writes, its syslog and the stub command log can all be read back from inside that root.
class StartupTest : public testing::Test
{
  protected:
    // Closing nvram and flushing every cached parameter before daemon_state_clear keeps values set
    // by an earlier test from being seen. The two fcap device directories must exist before
    // denoise_apply can write its files.
    void SetUp() override
    {
        // The last argument 1 overwrites any earlier value, so syslog() always reads this test's
        // log.
        setenv("CAM_SYSLOG_FILE", root_.path("/syslog.txt").c_str(), 1);
        nvram_close();
        db_flush("*");
        daemon_state_clear();
        for (const char *d : {"/proc/fcap/fcap_dev0", "/proc/fcap/fcap_dev1"})
            std::filesystem::create_directories(root_.path(d));
    }
    // Mirrors SetUp, so the next test starts with an empty parameter cache and closed nvram.
    void TearDown() override
    {
        db_flush("*");
        nvram_close();
        unsetenv("CAM_SYSLOG_FILE");
    }
    std::string file(const char *p) { return cam_test::read_file(root_.path(p)); }
    std::string syslog() { return cam_test::read_file(root_.path("/syslog.txt")); }
    // Commands run through the stubs are logged here; later tests count the regvisor and spook
    // lines in it.
    std::string stub_log() { return cam_test::read_file(root_.path("/stub.log")); }

    cam_test::TempRoot root_;
};

// Value matching ignores case (Standard and CENTERWEIGHT_5 are accepted), but only the listed
// names count: centerweight_4 and the empty value write nothing. Both devices get the same line,
// e.g. CenterWeight_3 gives "1 0x100" in fcap_dev0 and fcap_dev1.
TEST_F(StartupTest, NoiseFilterLinesFollowTheDeNoiseValue)
{
    struct Case {
        const char *value;
        const char *written; /* nullptr: no line runs */
    } cases[] = {
        {"none", "0\n"},
        {"Standard", "1 0x000\n"},
        {"CenterWeight_3", "1 0x100\n"},
        {"CENTERWEIGHT_5", "1 0x200\n"},
        {"centerweight_4", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        // The files are removed before each case, so a case that writes nothing cannot pass on the
        // previous case's output.
        std::filesystem::remove(root_.path("/proc/fcap/fcap_dev0/denoise"));
        std::filesystem::remove(root_.path("/proc/fcap/fcap_dev1/denoise"));
        nvram_set("ImageSource.I0.Sensor.De-Noise", c.value);
        // The cache is flushed after nvram_set so that denoise_apply reads the new value.
        db_flush("*");
        denoise_apply();
        if (c.written) {
            EXPECT_EQ(file("/proc/fcap/fcap_dev0/denoise"), c.written) << c.value;
            EXPECT_EQ(file("/proc/fcap/fcap_dev1/denoise"), c.written) << c.value;
        } else {
            EXPECT_FALSE(std::filesystem::exists(root_.path("/proc/fcap/fcap_dev0/denoise")))
                << c.value;
        }
    }
    // Each shell line is logged as "run: ..."; exactly one such line means only the CenterWeight_3
    // case wrote 0x100 to fcap_dev1.
    std::string exact = "run: echo \"1 0x100\" > " + root_.path("/proc/fcap/fcap_dev1/denoise");
    EXPECT_EQ(count_of(syslog(), exact), 1);
}

// The mode follows megapixel, except for sony_its, where it is inverted. ov9710 and tw9910 get no
// mode file. Names match regardless of case, as MT9M112 shows.
TEST_F(StartupTest, CaptureModeIsWrittenOnlyForSensorsThatHaveOne)
{
    struct Case {
        const char *sensor;
        int megapixel;
        const char *mode; /* nullptr: nothing written */
    } cases[] = {
        {"mt9d111", 0, "0\n"},  {"MT9M112", 1, "1\n"},  {"mt9d131", 1, "1\n"},
        {"mt9m111", 0, "0\n"},  {"sony_its", 1, "0\n"}, /* 1280 x 960 */
        {"sony_its", 0, "1\n"},                         /* 1280 x 720 */
        {"ov9710", 1, nullptr}, {"tw9910", 0, nullptr},
    };
    for (const Case &c : cases) {
        std::string dir = root_.path(std::string("/proc/fcap/") + c.sensor);
        // remove_all clears a mode file left by an earlier case with the same sensor name, such as
        // the two sony_its rows.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        SensorParam s{};
        strcpy(s.name, c.sensor);
        s.megapixel = c.megapixel;
        sensor_mode_write(&s);
        std::string mode = dir + "/mode";
        if (c.mode)
            EXPECT_EQ(cam_test::read_file(mode), c.mode) << c.sensor << " " << c.megapixel;
        else
            EXPECT_FALSE(std::filesystem::exists(mode)) << c.sensor;
    }
}

// Checks that the noise filter, the capture mode and the spook start each land under a root whose
// path holds a blank and a ';'.
TEST_F(StartupTest, PathsInShellLinesStayInsideARootWithABlankAndASemicolon)
{
    /* With a root like this, an unquoted path writes outside it and runs
     * the text after the ';' as a command. */
    std::string weird = root_.path("/cam root;touch INJECTED;x");
    for (const char *d : {"/tmp", "/var", "/etc", "/proc/fcap/fcap_dev0", "/proc/fcap/fcap_dev1",
                          "/proc/fcap/mt9d111"})
        std::filesystem::create_directories(weird + d);
    nvram_close();
    db_flush("*");
    setenv("CAM_ROOT", weird.c_str(), 1);
    setenv("CAM_TIME_SCALE", "0.01", 1);
    nvram_set("ImageSource.I0.Sensor.De-Noise", "standard");
    db_flush("*");

    denoise_apply();
    SensorParam s{};
    strcpy(s.name, "mt9d111");
    s.megapixel = 1;
    sensor_mode_write(&s);
    streaming_server_restart();

    EXPECT_EQ(cam_test::read_file(weird + "/proc/fcap/fcap_dev0/denoise"), "1 0x000\n");
    EXPECT_EQ(cam_test::read_file(weird + "/proc/fcap/fcap_dev1/denoise"), "1 0x000\n");
    EXPECT_EQ(cam_test::read_file(weird + "/proc/fcap/mt9d111/mode"), "1\n");
    std::string spook_line = "spook -f -c " + weird + "/tmp/spook.conf\n";
    // The spook line is polled with wait_until rather than read once, because the server is
    // started as a separate command.
    EXPECT_TRUE(cam_test::wait_until([&] {
        return cam_test::read_file(weird + "/stub.log").find(spook_line) != std::string::npos;
    })) << cam_test::read_file(weird + "/stub.log");
    // A path split at the blank would have created /cam inside the fixture root.
    EXPECT_FALSE(std::filesystem::exists(root_.path("/cam")));
    EXPECT_FALSE(std::filesystem::exists("INJECTED"));
    // Removed in any case, so a failing run leaves no file behind for later runs.
    std::filesystem::remove("INJECTED");

    nvram_close();
    db_flush("*");
    unsetenv("CAM_TIME_SCALE");
    // Points CAM_ROOT back at the fixture root, so TearDown and later tests do not use the odd
    // root.
    setenv("CAM_ROOT", root_.dir().c_str(), 1);
}

// Without the /tmp/i2c_msg pipe the check reports ready (0) and runs no command at all.
TEST_F(StartupTest, MissingSensorPipeSkipsTheCheck)
{
    EXPECT_EQ(sensor_ready_check(), 0);
    EXPECT_EQ(stub_log(), "");
}

// The stub's answer comes from /regvisor.reply. Only a whole "error" line, in any case and with or
// without CR, returns 1. "errors" and a missing answer both count as ready.
TEST_F(StartupTest, SensorCheckReadsTheAnswerOfTheSensorDaemon)
{
    std::string fifo = root_.path("/tmp/i2c_msg");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    struct Case {
        const char *reply; /* nullptr: no answer */
        int not_ready;
    } cases[] = {
        {"error\n", 1}, {"ERROR\r\n", 1}, {"0x00 = 0x1234\n", 0}, {"errors\n", 0}, {nullptr, 0},
    };
    for (const Case &c : cases) {
        std::filesystem::remove(root_.path("/regvisor.reply"));
        if (c.reply)
            cam_test::write_file(root_.path("/regvisor.reply"), c.reply);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(sensor_ready_check(), c.not_ready) << (c.reply ? c.reply : "(none)");
        auto took = std::chrono::steady_clock::now() - t0;
        if (!c.reply) { /* 200 ms, then at most 1 s of waiting: not a wait for ever,
                         * with room for a loaded machine */
            EXPECT_LT(took, std::chrono::milliseconds(5000));
        }
    }
    // One regvisor call per case, the no-answer case included.
    EXPECT_EQ(count_of(stub_log(), "regvisor -g 0x00"), 5);
    // Only the two "error" replies log "sensor not ready".
    EXPECT_EQ(count_of(syslog(), "sensor not ready"), 2);
}

TEST_F(StartupTest, StaleTextInTheSensorPipeIsNotTakenForTheAnswer)
{
    std::string fifo = root_.path("/tmp/i2c_msg");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    // Opening the FIFO read-write and non-blocking does not wait for a reader. Keeping the
    // descriptor open until after the check keeps the stale text buffered in the pipe.
    int keep = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(keep, 0);
    ASSERT_EQ(write(keep, "error\n", 6), 6); /* left over from an earlier client */
    cam_test::write_file(root_.path("/regvisor.reply"), "0x00 = 0x0001\n");
    EXPECT_EQ(sensor_ready_check(), 0);
    close(keep);
}

// mt9v136 yields three video records, listed in input order. After threads_stop, thread_list is
// empty.
TEST_F(StartupTest, ThreeInputSensorGetsThreeVideoRecordsInInputOrder)
{
    nvram_set("Properties.ImageSource.Sensor", "mt9v136");
    VAConfig cfg{};
    pthread_mutex_init(&cfg.mutex, nullptr);
    ASSERT_EQ(video_threads_create(&cfg, nullptr), 0);
    std::string names;
    for (ThreadContext *tc = thread_list; tc; tc = tc->next)
        names += std::string(tc->name) + " ";
    EXPECT_EQ(names, "vinput0 vinput1 vinput2 ");
    threads_stop();
    EXPECT_EQ(thread_list, nullptr);
}

// Constructor that fails only for vinput1.
int refuse(ThreadContext *tc, VAConfig *)
{
    return strcmp(tc->name, "vinput1") == 0 ? -1 : 0;
}

// video_threads_create still returns 0 when one record is refused: that record is dropped, the
// others are kept, and the audio record is appended after them.
TEST_F(StartupTest, RecordRefusedByItsConstructorIsNotKept)
{
    nvram_set("Properties.ImageSource.Sensor", "mt9v136");
    VAConfig cfg{};
    pthread_mutex_init(&cfg.mutex, nullptr);
    ASSERT_EQ(video_threads_create(&cfg, refuse), 0);
    ASSERT_EQ(audio_thread_create(&cfg, nullptr), 0);
    std::string names;
    for (ThreadContext *tc = thread_list; tc; tc = tc->next)
        names += std::string(tc->name) + " ";
    EXPECT_EQ(names, "vinput0 vinput2 Aud ");
    threads_stop();
}

} // namespace
