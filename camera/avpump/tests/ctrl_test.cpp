// Control thread: the command words of /tmp/stream, cache flushes,
// generations, streaming-server restarts, pause/run and /tmp/fcap_numbers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <avparam/dbcache.h>
#include <avpump/ctrl.h>
#include <avpump/frame_queue.h>
#include <avpump/thread.h>
#include <cambase/base.h>
#include <cam_test/root.h>
#include <cam_test/util.h>
#include <nvram/nvram.h>

namespace
{

using cam_test::count_of;
using cam_test::printed;

using Clock = std::chrono::steady_clock;

/* The unknown words that the log reports, added up. */
int unknown_counted(const std::string &log)
{
    // Adds up the number at the start of every "N unknown word(s)" line. For example, "1 unknown
    // word..." and "2 unknown words..." give 3.
    int total = 0;
    std::regex re("(\\d+) unknown words? on /tmp/stream ignored");
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
        total += std::stoi((*it)[1]);
    return total;
}

template <typename P> bool wait_for(P pred, int ms = 3000)
{
    return cam_test::wait_until(pred, ms);
}

class CtrlTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The same scale makes the statistics file's two-second minimum about 20 ms, which the
        // statistics test relies on.
        setenv("CAM_TIME_SCALE", "0.01", 1); /* the restart's 2 s become 20 ms */
        setenv("CAM_SYSLOG_FILE", root_.path("/syslog.txt").c_str(), 1);
        nvram_close();
        db_flush("*");
        daemon_state_clear();
        // The log lines counted as "avpump reconfig" carry this name.
        strcpy(daemon_state.program_name, "avpump");
        // The mutex must exist before ctrl_thread_create takes the config.
        pthread_mutex_init(&config_.mutex, nullptr);
        ASSERT_EQ(ctrl_thread_create(&config_), 0);
    }
    void TearDown() override
    {
        // The threads are stopped before ctrl_final, so nothing still uses the control state it
        // tears down.
        threads_stop();
        ctrl_final(nullptr);
        daemon_state_clear();
        db_flush("*");
        nvram_close();
        unsetenv("CAM_SYSLOG_FILE");
    }

    /* The control thread's set-ups and its first pass, which opens the pipe. */
    void start()
    {
        ASSERT_EQ(ctrl_init(nullptr, "Ctrl"), 0);
        ASSERT_EQ(ctrl_init2(nullptr, "Ctrl"), 0);
        // The first read opens the FIFO. Without it, send's non-blocking write-open would fail for
        // lack of a reader.
        ctrl_read(nullptr);
        ASSERT_GE(ctrl_state.stream_fd, 0);
    }
    void send(const std::string &text)
    {
        // O_NONBLOCK makes the open fail at once, instead of hanging, if the control thread has no
        // reader open.
        int fd = open(root_.path("/tmp/stream").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
        close(fd);
    }
    /* One pass of the control thread's working steps; returns its flags. */
    int pass()
    {
        ctrl_read(nullptr);
        // Taken between ctrl_read and ctrl_act, so the value is exactly the bits this read
        // produced.
        int flags = ctrl_state.flags;
        ctrl_act(nullptr);
        ctrl_restart(nullptr);
        return flags;
    }
    int pass(const std::string &text)
    {
        send(text);
        return pass();
    }
    std::string stub_log() { return cam_test::read_file(root_.path("/stub.log")); }
    std::string syslog() { return cam_test::read_file(root_.path("/syslog.txt")); }
    std::string cached(const char *field, const char *group)
    {
        char buf[DB_BUF_SIZE];
        // db_get_field returns null for an unknown field; that case reads as "".
        buf_zero(buf, sizeof buf);
        const char *v = db_get_field(buf, field, group);
        return v ? v : "";
    }

    // root_ is declared before config_, so it is built before, and torn down after, the config.
    cam_test::TempRoot root_;
    VAConfig config_{};
};

TEST_F(CtrlTest, EachWordSetsItsBitAndUnknownWordsAreIgnored)
{
    // Matching ignores case ("HTTPJPEG", "bufferrecord") and accepts CR LF line ends. Words such
    // as more_lum act without setting a flag, so their case expects 0.
    start();
    struct Case {
        const char *text;
        int flags;
    } cases[] = {
        {"reconfig\r\nbogus\n", CMD_RECONFIG},
        {"reConfig_md\n", CMD_RECONFIG_MD},
        {"HTTPJPEG\n", CMD_HTTPJPEG},
        {"normalRecord\n", CMD_NORMAL_RECORD},
        {"bufferrecord\n", CMD_BUFFER_RECORD},
        {"pic_normalRecord\n", CMD_PIC_NORMAL_RECORD},
        {"pic_bufferRecord\n", CMD_PIC_BUFFER_RECORD},
        {"ROIReConfig\n", CMD_ROI_RECONFIG},
        {"pause\r\nrun\r\n", CMD_PAUSE | CMD_RUN},
        {"more_lum\nless_lum\nreconfig_prebuffer\n", 0},
        {"reConfigure\nrunning\n\n\n", 0},
    };
    // The "reConfigure" and "running" case gives two unknown words, and the log names the first of
    // them.
    for (const Case &c : cases)
        EXPECT_EQ(pass(c.text), c.flags) << c.text;
    pass(); /* the quiet pass that ends the last burst of unknown words */
    std::string log = syslog();
    EXPECT_NE(log.find("tok [reconfig]"), std::string::npos);
    EXPECT_NE(log.find("1 unknown word on /tmp/stream ignored, the first [bogus]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("2 unknown words on /tmp/stream ignored, the first [reConfigure]"),
              std::string::npos)
        << log;
    // Only the first case carries reconfig, so exactly one reconfig line is expected.
    EXPECT_EQ(count_of(log, "avpump reconfig"), 1);
}

TEST_F(CtrlTest, WordsInSeparateWritesWithoutLineEndsAreEachCarriedOut)
{
    start();
    struct Case {
        // After the writes come three quiet passes, so a word still held back as a possible prefix
        // is carried out before the check.
        std::vector<std::string> writes; /* one pass after each */
        int flags;                       /* every bit the passes saw */
    } cases[] = {
        {{"reConfig", "pause"}, CMD_RECONFIG | CMD_PAUSE},
        {{"reConfig", "pause\n"}, CMD_RECONFIG | CMD_PAUSE},
        {{"reConfig", "run"}, CMD_RECONFIG | CMD_RUN},
        {{"reConfig", "_md"}, CMD_RECONFIG_MD},
        {{"reConfig", "_m", "d\n"}, CMD_RECONFIG_MD},
        {{"ROIReConfig", "normalRecord"}, CMD_ROI_RECONFIG | CMD_NORMAL_RECORD},
        {{"httpjpeg", "httpjpeg"}, CMD_HTTPJPEG},
        {{"reConfig", "reConfig"}, CMD_RECONFIG},
    };
    for (const Case &c : cases) {
        int seen = 0;
        for (const std::string &w : c.writes)
            seen |= pass(w);
        for (int i = 0; i < 3; i++)
            seen |= pass();
        std::string all;
        for (const std::string &w : c.writes)
            all += "[" + w + "]";
        EXPECT_EQ(seen, c.flags) << all;
        pass("run\n"); /* resume whatever a pause stopped */
    }
    // Every fragment must have been joined into a known word, so no unknown word was logged.
    EXPECT_EQ(unknown_counted(syslog()), 0) << syslog();
}

TEST_F(CtrlTest, WordsThatMeetInThePipeBeforeARead)
{
    start();
    struct Case {
        std::vector<std::vector<std::string>> reads; /* the writes before each pass */
        int flags;
    } cases[] = {
        {{{"reConfigpause"}}, CMD_RECONFIG | CMD_PAUSE},
        {{{"reConfig", "pause"}}, CMD_RECONFIG | CMD_PAUSE},
        {{{"reConfigpa"}, {"use"}}, CMD_RECONFIG | CMD_PAUSE},
        {{{"reCon"}, {"figpause"}}, CMD_RECONFIG | CMD_PAUSE},
        {{{"pause", "reConfig"}, {"_md"}}, CMD_PAUSE | CMD_RECONFIG_MD},
        {{{"pic_normalRecordnormalRecord\n"}}, CMD_PIC_NORMAL_RECORD | CMD_NORMAL_RECORD},
        {{{"less_lum", "ROIReConfig", "run"}}, CMD_ROI_RECONFIG | CMD_RUN},
        {{{"more_lum", "httpjpeg"}}, CMD_HTTPJPEG},
    };
    for (const Case &c : cases) {
        std::string all;
        int seen = 0;
        for (const auto &writes : c.reads) {
            for (const std::string &w : writes) {
                send(w);
                all += "[" + w + "]";
            }
            seen |= pass();
        }
        for (int i = 0; i < 3; i++)
            seen |= pass();
        EXPECT_EQ(seen, c.flags) << all;
        pass("run\n");
    }
    // The less_lum case comes before the more_lum case, so the final value is 1.
    EXPECT_EQ(ctrl_more_lum.load(), 1);
    EXPECT_EQ(unknown_counted(syslog()), 0) << syslog();

    /* A run with anything else in it is not a command. */
    EXPECT_EQ(pass("reConfigbogus") | pass() | pass() | pass(), 0);
    EXPECT_EQ(unknown_counted(syslog()), 1) << syslog();
}

TEST_F(CtrlTest, AFloodOfUnknownWordsIsLoggedOncePerBurstWithItsCount)
{
    start();
    // Each burst is two writes of 1 + 400 words, so 802 unknown words are expected per burst, 2406
    // over all three bursts.
    for (int burst = 0; burst < 3; burst++) {
        std::string junk = std::string(100, 'y') + "\n"; /* shown cut short */
        for (int i = 0; i < 400; i++)
            junk += "junk" + std::to_string(i) + (i % 2 ? "\n" : "\r\n");
        send(junk);
        send(junk);
        pass();
        pass();
        pass(); /* quiet: the burst is over */
    }
    std::string log = syslog();
    // One summary line per burst, not one per word.
    EXPECT_EQ(count_of(log, "unknown word"), 3) << log.substr(0, 2000);
    EXPECT_EQ(unknown_counted(log), 3 * 802);
    // The first word, 100 y's, appears cut to 32 characters in each summary line.
    EXPECT_EQ(count_of(log, "the first [" + std::string(32, 'y') + "]"), 3);
    // The cut and the per-burst summary keep the whole log small.
    EXPECT_LT(log.size(), 2000u);
}

TEST_F(CtrlTest, WordsWithoutLineEndOrSplitBetweenWritesAreNotLost)
{
    start();
    pass("more_lum"); /* duskwatch writes it without a line end */
    EXPECT_EQ(ctrl_more_lum.load(), 1);
    // less_lum turns off what more_lum turned on.
    pass("less_lum");
    EXPECT_EQ(ctrl_more_lum.load(), 0);

    // A partial word sets nothing until its end arrives. "http" is held in the same way until
    // "jpeg\n" completes it.
    EXPECT_EQ(pass("norma"), 0);
    EXPECT_EQ(pass("lRecord\nhttp"), CMD_NORMAL_RECORD);
    EXPECT_EQ(pass("jpeg\n"), CMD_HTTPJPEG);

    /* "reConfig" could still become "reConfig_md": it waits for a quiet pass. */
    int seen = pass("reConfig");
    for (int i = 0; i < 3; i++)
        seen |= pass();
    EXPECT_EQ(seen, CMD_RECONFIG);
    // reConfig bumps every generation, md_gen among them, and it did so exactly once here.
    EXPECT_EQ(ctrl_state.md_gen.load(), 1);
}

// ROIReConfig alone must refresh only the ROI groups: the Layout field keeps its cached "mjpeg".
TEST_F(CtrlTest, RoiWordAloneFlushesOnlyTheRoiGroups)
{
    nvram_set("ROI.R0.Enabled", "no");
    nvram_set("ROI.R1.Enabled", "no");
    nvram_set("Layout.DefaultVideoFormat", "mjpeg");
    start();
    EXPECT_EQ(cached("Enabled", "ROI.R0"), "no");
    EXPECT_EQ(cached("Enabled", "ROI.R1"), "no");
    EXPECT_EQ(cached("DefaultVideoFormat", "Layout"), "mjpeg");
    nvram_set("ROI.R0.Enabled", "yes");
    nvram_set("ROI.R1.Enabled", "yes");
    nvram_set("Layout.DefaultVideoFormat", "h264");

    pass("ROIReConfig\n");
    EXPECT_EQ(cached("Enabled", "ROI.R0"), "yes");
    EXPECT_EQ(cached("Enabled", "ROI.R1"), "yes");
    EXPECT_EQ(cached("DefaultVideoFormat", "Layout"), "mjpeg");

    // With another word beside it, ROIReConfig no longer limits the flush, so Layout reloads as
    // "h264".
    pass("ROIReConfig\nrun\n");
    EXPECT_EQ(cached("DefaultVideoFormat", "Layout"), "h264");
}

TEST_F(CtrlTest, RecordWordsBumpTheirCountersBufferedOnesOnlyWithPrebuffer)
{
    start();
    // Without prebuffering, the buffered record words bump nothing.
    pass("bufferRecord\npic_bufferRecord\n");
    EXPECT_EQ(ctrl_state.buffer_rec.load(), 0);
    EXPECT_EQ(ctrl_state.pic_buffer_rec.load(), 0);

    // reconfig_prebuffer sets daemon_state.prebuffer to 1 once this file exists.
    cam_test::write_file(root_.path("/tmp/venc_info/prebuffer"), "");
    pass("reconfig_prebuffer\n");
    EXPECT_EQ(daemon_state.prebuffer.load(), 1);
    pass("bufferRecord\npic_bufferRecord\nnormalRecord\npic_normalRecord\nhttpjpeg\nreConfig_md\n");
    EXPECT_EQ(ctrl_state.buffer_rec.load(), 1);
    EXPECT_EQ(ctrl_state.pic_buffer_rec.load(), 1);
    EXPECT_EQ(ctrl_state.normal_rec.load(), 1);
    EXPECT_EQ(ctrl_state.pic_normal_rec.load(), 1);
    EXPECT_EQ(ctrl_state.httpjpeg_count.load(), 1);
    EXPECT_EQ(ctrl_state.md_gen.load(), 1);
    // reConfig_md bumps only md_gen, not the profile generation.
    EXPECT_EQ(ctrl_state.profile_gen.load(), 0);
}

TEST_F(CtrlTest, ReconfigReloadsTheConfigurationAndBumpsEveryGeneration)
{
    nvram_set("Properties.ImageSource.Sensor", "mt9v136");
    nvram_set("Recorder.BufferSize", "2048");
    start();
    // The sensor is not loaded at start; only the reconfig fills it in, with three inputs for
    // mt9v136.
    EXPECT_EQ(config_.sensor.input_count, 0);
    std::string out = printed([&] { pass("reConfig\n"); });
    EXPECT_EQ(config_.sensor.input_count, 3);
    EXPECT_STREQ(config_.sensor.name, "mt9v136");
    for (auto *g : {&ctrl_state.md_gen, &ctrl_state.std_gen, &ctrl_state.osd_gen,
                    &ctrl_state.profile_gen, &ctrl_state.audio_gen})
        EXPECT_EQ(g->load(), 1);
    // A BufferSize of 2048 means 2048 * 1024 = 2097152 bytes, as the printed line also shows.
    EXPECT_EQ(record_queue.limit, 2048u * 1024u);
    EXPECT_NE(out.find("reset max frame queue size 2097152"), std::string::npos);
}

TEST_F(CtrlTest, PortChangeRestartsTheStreamingServerOnce)
{
    start();
    EXPECT_EQ(pass("reConfig\n"), CMD_RECONFIG);
    // A reconfig that changes nothing runs no command.
    EXPECT_EQ(stub_log(), "");

    nvram_set("Network.RTSP.Port", "8555");
    pass("reConfig\n");
    std::string spook_line = "spook -f -c " + root_.path("/tmp/spook.conf");
    ASSERT_TRUE(wait_for([&] { return stub_log().find(spook_line) != std::string::npos; }));
    // The restart runs the three commands in this order: castcfg, then killall spook, then the new
    // spook.
    EXPECT_EQ(stub_log(), "castcfg \nkillall spook\n" + spook_line + "\n");
    EXPECT_EQ(ctrl_state.spook_gen.load(), 1);

    pass("reConfig\n");
    // Long enough for a scaled two-second restart, had one been started by the unchanged reconfig.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count_of(stub_log(), "killall spook"), 1);
    EXPECT_EQ(ctrl_state.spook_gen.load(), 1);
}

TEST_F(CtrlTest, TurningAProfileOnOrOffRestartsTheStreamingServer)
{
    start();
    pass("reConfig\n");
    EXPECT_EQ(ctrl_state.spook_gen.load(), 0);
    nvram_set("Image.I0.Appearance2.Enabled", "no");
    pass("reConfig\n");
    // Turning a profile off restarts the server once, a repeat with no change does not, and
    // turning it back on restarts it again.
    EXPECT_EQ(ctrl_state.spook_gen.load(), 1);
    pass("reConfig\n");
    EXPECT_EQ(ctrl_state.spook_gen.load(), 1);
    nvram_set("Image.I0.Appearance2.Enabled", "yes");
    pass("reConfig\n");
    EXPECT_EQ(ctrl_state.spook_gen.load(), 2);
}

TEST_F(CtrlTest, MulticastChangeRestartsTheStreamingServer)
{
    nvram_set("Network.RTP.R0.VideoAddress", "239.1.1.1");
    nvram_set("Network.RTP.R0.AudioAddress", "239.1.1.2");
    nvram_set("Network.RTP.R0.VideoPort", "5000");
    nvram_set("Network.RTP.R0.ProfileNumber", "1");
    start();
    std::string out = printed([&] { pass("reConfig\n"); });
    // Only entry 0 is configured, so only "check 0" is printed, and the first reconfig restarts
    // nothing.
    EXPECT_NE(out.find("check_multicast_update(): check 0"), std::string::npos);
    EXPECT_EQ(out.find("check 1\n"), std::string::npos);
    EXPECT_EQ(ctrl_state.spook_gen.load(), 0);

    nvram_set("Network.RTP.R0.VideoPort", "5002");
    pass("reConfig\n");
    EXPECT_EQ(ctrl_state.spook_gen.load(), 1);
    // After the restart, every request is marked as done.
    EXPECT_EQ(ctrl_state.restart_done.load(), ctrl_state.restart_req.load());
}

TEST_F(CtrlTest, RequestsFromOtherThreadsAreServedOnTheNextPass)
{
    start();
    // Two requests before one pass collapse into a single restart, yet both count as done.
    streaming_server_restart_request();
    streaming_server_restart_request();
    pass();
    EXPECT_EQ(ctrl_state.spook_gen.load(), 1);
    EXPECT_EQ(ctrl_state.restart_done.load(), 2);
    pass();
    EXPECT_EQ(ctrl_state.spook_gen.load(), 1);
}

TEST_F(CtrlTest, PausePausesVideoAndAudioButNotCtrlAndRunResumesAll)
{
    start();
    ThreadContext *v = thread_context_new("vinput0");
    ThreadContext *a = thread_context_new("Aud");
    std::string out = printed([&] { pass("pause\n"); });
    EXPECT_EQ(v->pause.load(), 1);
    EXPECT_EQ(a->pause.load(), 1);
    EXPECT_EQ(thread_list->pause.load(), 0); /* "Ctrl" */
    EXPECT_NE(out.find("pause thread vinput0"), std::string::npos);
    EXPECT_NE(out.find("pause thread Aud"), std::string::npos);
    EXPECT_EQ(out.find("pause thread Ctrl"), std::string::npos);
    // Ctrl's own flag is set by hand, to show that run clears every thread, Ctrl included.
    thread_list->pause = 1;
    pass("run\n");
    for (ThreadContext *tc = thread_list; tc; tc = tc->next)
        EXPECT_EQ(tc->pause.load(), 0) << tc->name;
}

// Capture count that fake_stats reports; the test changes it between calls.
struct FakeInput {
    int captures;
};

// Fills the statistics a video input would report. Each stream entry gives a profile number, a
// frame count and an fps value, printed as ProfileFrames3=100 and ProfileFps3=15.00.
int fake_stats(void *priv, ThreadStats *st)
{
    st->width = 320;
    st->height = 240;
    st->captures = static_cast<FakeInput *>(priv)->captures;
    st->capture_fps = 29.5f;
    st->last_capture_ms = cam_now_ms();
    st->stream_count = 2;
    st->stream[0] = {3, 100, 15.0f};
    st->stream[1] = {7, 50, 7.25f};
    return 0;
}

// priv points at a stack object, so tearing down the context must not free it.
void no_free(void *) {}

TEST_F(CtrlTest, StatisticsFileIsRewrittenAtMostEveryTwoSeconds)
{
    start();
    FakeInput input{42};
    ThreadContext *v = thread_context_new("vinput1");
    v->priv = &input;
    v->priv_free = no_free;
    v->stats = fake_stats;
    thread_context_new("Aud");
    // Printed as the "Grabbed Frames" line.
    ctrl_grabbed_frames = 7;

    const std::string path = root_.path("/tmp/fcap_numbers");
    auto first = Clock::now();
    ctrl_statistics(nullptr);
    std::string text = cam_test::read_file(path);
    // The first line carries the time, which changes, so only its prefix is compared.
    ASSERT_EQ(text.rfind("Time : ", 0), 0u) << text;
    std::string rest = text.substr(text.find('\n') + 1);
    EXPECT_EQ(rest, "Grabbed Frames         : 7\n"
                    "320x240 CaptureFrames : 42\n"
                    "320x240 CaptureFps    : 29.50\n"
                    "ProfileFrames3=100\n"
                    "ProfileFps3=15.00\n"
                    "ProfileFrames7=50\n"
                    "ProfileFps7=7.25\n");

    input.captures = 43;
    ctrl_statistics(nullptr); /* too soon, unless a busy machine held us for 2 scaled seconds */
    // Checked only while well under the scaled 20 ms interval; after that, a rewrite is allowed.
    if (Clock::now() - first < std::chrono::milliseconds(15)) {
        EXPECT_NE(cam_test::read_file(path).find("CaptureFrames : 42"), std::string::npos);
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(30)); /* 3 s at the test's scale */
    ctrl_statistics(nullptr);
    EXPECT_NE(cam_test::read_file(path).find("CaptureFrames : 43"), std::string::npos);

    input.captures = 44;
    // Once stop is set, the file is no longer rewritten, so it still shows 43 rather than 44.
    daemon_state.stop = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ctrl_statistics(nullptr);
    EXPECT_NE(cam_test::read_file(path).find("CaptureFrames : 43"), std::string::npos);
}

TEST_F(CtrlTest, ThousandWordsFromSeveralWritersAreAllSeen)
{
    threads_start();
    // The head of the thread list, Ctrl, must open its gate before the writers start.
    ASSERT_TRUE(wait_for([&] {
        gates_check();
        return thread_list->gate.load() == 1;
    }));
    /* The writers' blocking opens wait for the control thread to open the
     * pipe on its first pass. */

    constexpr int kWriters = 4, kWords = 250;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([&, w] {
            int fd = open(root_.path("/tmp/stream").c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            int i = 0;
            while (i < kWords) {
                /* bursts of 1 to 97 words, some with CR LF line ends; the
                 * first writer sends all its words (about 2.7 KB) in one
                 * write, more than one read of the pipe takes */
                int burst = w == 0 ? kWords : 1 + (i * 37 + w * 11) % 97;
                std::string text;
                for (int k = 0; k < burst && i < kWords; k++, i++)
                    text += "word_" + std::to_string(w) + "_" + std::to_string(i) +
                            (i % 3 ? "\n" : "\r\n");
                ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
                if (i % 5 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            close(fd);
        });
    }
    for (auto &t : writers)
        t.join();
    /* Unknown words are counted, not logged one by one: every one of them
     * is in the counts, and whole words were taken (each count's first word
     * is one the writers sent). */
    EXPECT_TRUE(wait_for([&] { return unknown_counted(syslog()) >= kWriters * kWords; }, 10000));
    std::string log = syslog();
    // All 1000 words were counted, none lost and none counted twice.
    EXPECT_EQ(unknown_counted(log), kWriters * kWords);
    std::regex first("the first \\[(word_\\d+_\\d+)\\]");
    for (std::sregex_iterator it(log.begin(), log.end(), first), end; it != end; ++it) {
        int w = -1, i = -1;
        ASSERT_EQ(sscanf((*it)[1].str().c_str(), "word_%d_%d", &w, &i), 2);
        // Each first word parses as a real writer and index, so no word was torn apart across
        // reads.
        EXPECT_TRUE(w >= 0 && w < kWriters && i >= 0 && i < kWords) << (*it)[1];
    }
}

} // namespace
