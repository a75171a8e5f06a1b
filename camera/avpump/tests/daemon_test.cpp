// The daemon as a program, in a private root with stub programs: start-up
// order, the sensor-ready check, the capture driver's lines, stopping on
// signals and the restarting ends. Run under `unshare --ipc` where available,
// and with keys of the test's own either way.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <avparam/dbcache.h>
#include <cam_test/child.h>
#include <cam_test/ipc_keys.h>
#include <cam_test/root.h>
#include <cam_test/util.h>
#include <nvram/nvram.h>

namespace
{

using cam_test::count_of;

using Clock = std::chrono::steady_clock;

bool unshare_works()
{
    static const bool works = system("unshare --ipc true >/dev/null 2>&1") == 0;
    return works;
}

/* One syslog line of the daemon: its time in ms and its text. */
struct LogLine {
    long long ms;
    std::string text;
};

std::vector<LogLine> log_lines(const std::string &log)
{
    std::vector<LogLine> lines;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos)
            end = log.size();
        std::string l = log.substr(pos, end - pos);
        pos = end + 1;
        long sec = 0, msec = 0;
        size_t colon = l.find(": ");
        if (sscanf(l.c_str(), "%ld.%ld", &sec, &msec) == 2 && colon != std::string::npos)
            lines.push_back({sec * 1000LL + msec, l.substr(colon + 2)});
    }
    return lines;
}

long index_of(const std::vector<LogLine> &lines, const std::string &text)
{
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].text == text)
            return (long)i;
    return -1;
}

class DaemonTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        setenv("CAM_SYSLOG_FILE", root_.path("/syslog.txt").c_str(), 1);
        nvram_close();
        db_flush("*");
    }
    void TearDown() override
    {
        daemon_.stop(0); /* whatever is left of it, at once */
        nvram_close();
        unsetenv("CAM_SYSLOG_FILE");
    }

    void set(const char *key, const char *value) { ASSERT_EQ(nvram_set(key, value), 0) << key; }

    void launch(const std::string &program, const std::vector<std::string> &env = {})
    {
        nvram_close(); /* everything set is in the store the daemon opens */
        std::vector<std::string> argv;
        if (unshare_works())
            argv = {"unshare", "--ipc"};
        argv.push_back(std::string(CAM_BIN_DIR) + "/" + program);
        /* Keys of this test's own also where the daemon shares the
         * machine's namespace: never another camera's, nor the defaults. */
        std::vector<std::string> with_keys = {"CAM_IPC_KEY_BASE=" + cam_test::ipc_key_base()};
        with_keys.insert(with_keys.end(), env.begin(), env.end());
        ASSERT_EQ(daemon_.start(argv, root_.path("/out.txt"), with_keys), 0);
        started_ = Clock::now();
    }

    /* The daemon itself is sent its signals, not its group: ending what it
     * started is its own job. Never kill(-1, ...) when it did not start. */
    void signal_daemon(int sig)
    {
        if (daemon_.pid() > 0)
            kill(daemon_.pid(), sig);
    }

    /* Waits up to ms for the daemon to end; its wait status, or -1. */
    int wait_exit(int ms) { return daemon_.wait_end(ms) ? daemon_.status() : -1; }

    /* Bounds only against a hang: a sanitized daemon on two loaded cores
     * takes seconds to start. */
    bool wait_for_stub(const std::string &line, int ms = 60000)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (stub_log().find(line) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    /* Waits until the daemon catches sig (SigCgt in /proc/PID/status);
     * bounded, like the other waits, only against a hang. */
    bool wait_for_handler(int sig, int ms = 60000)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        std::string status = "/proc/" + std::to_string(daemon_.pid()) + "/status";
        while (Clock::now() < end) {
            std::string text = cam_test::read_file(status);
            size_t p = text.find("SigCgt:");
            if (p != std::string::npos) {
                unsigned long long mask = strtoull(text.c_str() + p + 7, nullptr, 16);
                if (mask & (1ULL << (sig - 1)))
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    std::string stub_log() { return cam_test::read_file(root_.path("/stub.log")); }
    std::string syslog() { return cam_test::read_file(root_.path("/syslog.txt")); }
    std::string output() { return cam_test::read_file(root_.path("/out.txt")); }

    int open_fifo(const char *path)
    {
        std::string p = root_.path(path);
        mkfifo(p.c_str(), 0666);
        return open(p.c_str(), O_RDONLY | O_NONBLOCK);
    }
    static std::string drain(int fd)
    {
        std::string s;
        char buf[256];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            s.append(buf, (size_t)n);
        close(fd);
        return s;
    }

    cam_test::TempRoot root_;
    cam_test::Child daemon_;
    Clock::time_point started_;
};

TEST_F(DaemonTest, StartsTheWorkersInOrderInitialisesTheSensorOnceAndStopsOnSigterm)
{
    set("Properties.ImageSource.Sensor", "mt9d111");
    set("ImageSource.I0.Sensor.De-Noise", "CenterWeight_3");
    for (const char *d : {"/proc/fcap/fcap_dev0", "/proc/fcap/fcap_dev1", "/proc/fcap/mt9d111"})
        std::filesystem::create_directories(root_.path(d));

    launch("avpump");
    ASSERT_TRUE(wait_for_stub("regvisor initialize")) << output() << syslog();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto stop_at = Clock::now();
    signal_daemon(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    signal_daemon(SIGTERM);
    int st = wait_exit(60000);
    auto took = Clock::now() - stop_at;
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    /* Prompt: no worker's wait is sat out. The bound leaves room for a
     * loaded two-core machine, where the sanitized daemon's own end (its
     * leak check among them) took 1.7 s. */
    EXPECT_LT(took, std::chrono::milliseconds(5000));

    /* the capture driver's lines */
    EXPECT_EQ(cam_test::read_file(root_.path("/proc/fcap/fcap_dev0/denoise")), "1 0x100\n");
    EXPECT_EQ(cam_test::read_file(root_.path("/proc/fcap/fcap_dev1/denoise")), "1 0x100\n");
    EXPECT_EQ(cam_test::read_file(root_.path("/proc/fcap/mt9d111/mode")), "0\n");
    std::string out = output();
    EXPECT_NE(out.find("echo 0 > " + root_.path("/proc/fcap/mt9d111/mode")), std::string::npos)
        << out;

    /* workers started in order, about 100 ms apart; the sensor initialised
     * once, after all of them */
    std::vector<LogLine> lines = log_lines(syslog());
    const char *names[] = {"vinput0", "vinput1", "vinput2", "Aud", "Ctrl"};
    long prev = -1;
    for (const char *n : names) {
        long i = index_of(lines, std::string("thread start ") + n);
        ASSERT_GT(i, prev) << n << "\n" << syslog();
        if (prev >= 0) {
            long long gap = lines[i].ms - lines[prev].ms;
            EXPECT_GE(gap, 80) << n;
            EXPECT_LT(gap, 1000) << n; /* a busy machine delays a start, never by seconds */
        }
        prev = i;
    }
    EXPECT_GT(index_of(lines, "run: regvisor initialize"), prev);
    EXPECT_EQ(count_of(stub_log(), "regvisor initialize"), 1);
    EXPECT_EQ(stub_log().find("regvisor -g"), std::string::npos); /* no /tmp/i2c_msg: no check */

    /* the stop: logged once for two signals, every worker ended */
    std::string log = syslog();
    EXPECT_EQ(count_of(log, "avpump get signal 1 ..."), 1);
    for (const char *n : names)
        EXPECT_NE(log.find(std::string("[") + n + "] stop"), std::string::npos) << n;
    EXPECT_NE(out.find("end\n"), std::string::npos);
    EXPECT_EQ(stub_log().find("killall"), std::string::npos);
}

TEST_F(DaemonTest, SigtermDuringStartUpEndsTheDaemonPromptly)
{
    set("Properties.ImageSource.Sensor", "mt9v136");
    launch("avpump");
    /* "Start" is the daemon's own first step: loading its libraries before
     * that can take longer than 50 ms on a busy machine. */
    ASSERT_TRUE(wait_for_handler(SIGTERM));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto stop_at = Clock::now();
    signal_daemon(SIGTERM);
    int st = wait_exit(60000);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    /* as above: room for a loaded machine, none for a wait sat out */
    EXPECT_LT(Clock::now() - stop_at, std::chrono::milliseconds(5000));
}

TEST_F(DaemonTest, SigtermWhileTheSensorIsInitialisedEndsTheDaemonPromptly)
{
    set("Properties.ImageSource.Sensor", "mt9v136");
    cam_test::write_file(root_.path("/regvisor.wait"), "20");
    launch("avpump");
    ASSERT_TRUE(wait_for_stub("regvisor initialize")) << syslog();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto stop_at = Clock::now();
    signal_daemon(SIGTERM);
    int st = wait_exit(15000);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    /* Well short of regvisor's 20 s: the daemon did not sit the wait out
     * (the bound leaves room for a loaded machine). */
    EXPECT_LT(Clock::now() - stop_at, std::chrono::milliseconds(8000));
    /* regvisor's wait is not left behind, and the workers never ran */
    pid_t stub = atoi(cam_test::read_file(root_.path("/regvisor.wait.pid")).c_str());
    ASSERT_GT(stub, 0);
    EXPECT_TRUE(cam_test::wait_until([&] { return kill(stub, 0) != 0; }, 2000));
    for (const char *n : {"vinput0", "Aud", "Ctrl"})
        EXPECT_NE(syslog().find(std::string("[") + n + "] stop"), std::string::npos) << n;
}

TEST_F(DaemonTest, SensorAnsweringErrorEndsTheDaemonBeforeAnyWorker)
{
    set("Properties.ImageSource.Sensor", "mt9v136");
    ASSERT_GE(open_fifo("/tmp/i2c_msg"), 0);
    cam_test::write_file(root_.path("/regvisor.reply"), "error\n");
    launch("avpump");
    /* it ends by itself; a loaded six-core machine took over 15 s */
    int st = wait_exit(60000);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_NE(syslog().find("sensor not ready"), std::string::npos);
    EXPECT_EQ(syslog().find("thread start"), std::string::npos);
    EXPECT_EQ(stub_log(), "regvisor -g 0x00\n");
}

TEST_F(DaemonTest, RegisterReadBackLetsTheStartGoOn)
{
    set("Properties.ImageSource.Sensor", "mt9v136");
    ASSERT_GE(open_fifo("/tmp/i2c_msg"), 0);
    cam_test::write_file(root_.path("/regvisor.reply"), "0x00 = 0x1234\n");
    launch("avpump");
    ASSERT_TRUE(wait_for_stub("regvisor initialize")) << syslog();
    EXPECT_EQ(syslog().find("sensor not ready"), std::string::npos);
    signal_daemon(SIGTERM);
    int st = wait_exit(60000);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

/* A change made while the daemon starts (held here in its sensor check, as
 * a sensor's start may take seconds) is not lost: its word waits in the
 * command FIFO and the control thread takes it. */
TEST_F(DaemonTest, AReConfigWrittenDuringTheStartIsTaken)
{
    set("Properties.ImageSource.Sensor", "mt9v136");
    ASSERT_GE(open_fifo("/tmp/i2c_msg"), 0);
    cam_test::write_file(root_.path("/regvisor.reply"), "0x00 = 0x1234\n");
    cam_test::write_file(root_.path("/regvisor.hold"), "");
    launch("avpump");
    ASSERT_TRUE(wait_for_stub("regvisor -g 0x00")) << syslog();
    std::string stream = root_.path("/tmp/stream");
    int fd = open(stream.c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << "no reader on /tmp/stream while the daemon starts: " << strerror(errno);
    if (fd >= 0) {
        EXPECT_EQ(write(fd, "reConfig", 8), 8);
        close(fd);
    }
    std::filesystem::remove(root_.path("/regvisor.hold"));
    EXPECT_TRUE(
        cam_test::wait_until([&] { return count_of(syslog(), "avpump reconfig") >= 1; }, 60000))
        << syslog();
    signal_daemon(SIGTERM);
    int st = wait_exit(60000);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(DaemonTest, RestartAnnouncesItselfAfterEveryWorkerHasEnded)
{
    set("Properties.ImageSource.Sensor", "mt9v136");
    int message = open_fifo("/tmp/message");
    int event = open_fifo("/tmp/event");
    ASSERT_GE(message, 0);
    ASSERT_GE(event, 0);
    launch("avpump_restart_helper");
    int st = wait_exit(60000);
    ASSERT_TRUE(WIFEXITED(st)) << st << output();
    EXPECT_EQ(WEXITSTATUS(st), 0);

    EXPECT_EQ(drain(message), "INFO:Streaming server restart !");
    EXPECT_EQ(drain(event), "streamReset");
    std::string stubs = stub_log();
    EXPECT_EQ(count_of(stubs, "killall spook"), 1);
    EXPECT_LT(stubs.find("regvisor initialize"), stubs.find("killall spook"));
    /* The next server reads the profiles as they are now. */
    EXPECT_LT(stubs.find("castcfg"), stubs.find("killall spook")) << stubs;

    std::vector<LogLine> lines = log_lines(syslog());
    long killall = index_of(lines, "run: killall spook");
    ASSERT_GE(killall, 0);
    EXPECT_NE(syslog().find("avpump_restart_helper restart"), std::string::npos);
    for (const char *n : {"vinput0", "vinput1", "vinput2", "Aud", "Ctrl"}) {
        long i = index_of(lines, std::string("[") + n + "] stop");
        EXPECT_GE(i, 0) << n;
        EXPECT_LT(i, killall) << n;
    }
}

TEST_F(DaemonTest, FaultAfterARestartRequestStillAnnouncesTheRestart)
{
    set("Properties.ImageSource.Sensor", "mt9v136");
    int message = open_fifo("/tmp/message");
    int event = open_fifo("/tmp/event");
    launch("avpump_restart_helper", {"AVPUMP_HELPER_MODE=segv"});
    int st = wait_exit(60000);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(drain(message), "INFO:Streaming server restart !");
    EXPECT_EQ(drain(event), "streamReset");
    EXPECT_EQ(count_of(stub_log(), "killall spook"), 1);
    EXPECT_LT(stub_log().find("castcfg"), stub_log().find("killall spook")) << stub_log();
}

/* A camera in a private root whose PATH does not lead to the root's own
 * killall: the restart for a new RTSP port must not end a streaming server
 * that is not its own. The decoy stands for another camera's server (a
 * process named spook outside this root). The killall first on PATH is a
 * recording fake outside the root and the stubs, so that however the guard
 * fares, the machine's own killall never runs here; it must not have run. */
TEST_F(DaemonTest, ARestartUnderAPlainPathEndsNoOtherCamerasServer)
{
    /* made with mkdtemp, not a TempRoot: CAM_ROOT stays this test's root */
    char tmpl[] = "/tmp/camhost.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string host = tmpl;
    struct Remove {
        std::string dir;
        ~Remove() { std::filesystem::remove_all(dir); }
    } remove_host{host};
    const std::string fake = host + "/bin", marker = host + "/killall-ran";
    std::filesystem::create_directories(fake);
    cam_test::write_file(fake + "/killall",
                         "#!/bin/sh\nprintf 'killall %s\\n' \"$*\" >> '" + marker + "'\n");
    ASSERT_EQ(chmod((fake + "/killall").c_str(), 0755), 0);
    /* not on PATH: the restart starts the next server by that name */
    ASSERT_EQ(symlink("/bin/sleep", (host + "/spook").c_str()), 0);
    cam_test::Child decoy({host + "/spook", "600"});
    auto comm = [](pid_t pid) {
        return cam_test::read_file("/proc/" + std::to_string(pid) + "/comm");
    };
    ASSERT_TRUE(cam_test::wait_until([&] { return comm(decoy.pid()) == "spook\n"; }));

    /* the fake first, then the stubs (castcfg, regvisor, spook) and the build */
    const std::string path = fake + ":" + CAM_STUBS_DIR + ":" + CAM_BIN_DIR + ":/usr/bin:/bin";
    const std::vector<std::string> env = {"PATH=" + path};
    int port = cam_test::free_port();
    ASSERT_GT(port, 0);
    set("Properties.ImageSource.Sensor", "mt9v136");
    set("Network.RTSP.Port", std::to_string(port).c_str());
    const std::string conf = root_.path("/tmp/spook.conf");
    cam_test::write_file(conf, "Port " + std::to_string(port) +
                                   ";\nInput External { Format \"h264\"; CallNumber 100; "
                                   "Output p0; }\nRTSP-Handler Live { Path \"/media.amp\"; "
                                   "Track \"p0\"; }\n");
    /* this camera's own server, by the name the daemon ends it with */
    cam_test::Child server({std::string(CAM_BIN_DIR) + "/spook", "-f", "-c", conf},
                           root_.path("/spook.out"), env);
    ASSERT_TRUE(cam_test::wait_until(
        [&] { return std::filesystem::exists(root_.path("/var/run/spook.pid")); }, 10000))
        << cam_test::read_file(root_.path("/spook.out"));

    launch("avpump", env);
    ASSERT_TRUE(wait_for_stub("regvisor initialize")) << output() << syslog();
    /* A reConfig that changes nothing shows the command loop reads its
     * pipe (and holds the port as it was); then the port moves. */
    SpawnOptions nvram_opts;
    nvram_opts.env = env;
    nvram_opts.timeout_ms = 10000;
    auto reconfig_seen = [&](int n) {
        return cam_test::wait_until(
            [&] {
                if (count_of(syslog(), "avpump reconfig") >= n)
                    return true;
                spawn({"nvram", "pipe", "/tmp/stream", "reConfig"}, nvram_opts);
                return cam_test::wait_until(
                    [&] { return count_of(syslog(), "avpump reconfig") >= n; }, 1000);
            },
            15000);
    };
    ASSERT_TRUE(reconfig_seen(1)) << syslog();
    set("Network.RTSP.Port", std::to_string(cam_test::free_port()).c_str());
    nvram_close();
    ASSERT_TRUE(reconfig_seen(2)) << syslog();
    /* the restart goes on to start the next server (the stub) */
    ASSERT_TRUE(wait_for_stub("spook -f -c")) << stub_log() << syslog();

    EXPECT_FALSE(std::filesystem::exists(marker))
        << "the killall outside the root ran: " << cam_test::read_file(marker);
    EXPECT_EQ(count_of(syslog(),
                       "run: refused \"killall spook\": killall resolves to " + fake + "/killall"),
              1)
        << syslog();
    EXPECT_TRUE(decoy.alive());
    EXPECT_EQ(comm(decoy.pid()), "spook\n");
    EXPECT_TRUE(server.alive()) << "this camera's server ended by a killall";
}

} // namespace
