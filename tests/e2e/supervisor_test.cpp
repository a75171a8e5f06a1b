// scripts/run-camera standing in for the camera's process supervisor: a media
// daemon that ends is started again, later each time it keeps ending, and a
// streaming server that dies is replaced, after which the stream plays again
// within seconds (the media daemon's link reconnects on its own; it does not
// wait for its 30 s restart rule). A web server that dies answers again
// within seconds, and a streaming server that stops answering is replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <cam_test/camera_env.h>
#include <cam_test/ipc_keys.h>
#include <cam_test/root.h>
#include <cam_test/rtsp_flood.h>
#include <cam_test/skip.h>
#include <cam_test/util.h>

namespace
{

using Clock = std::chrono::steady_clock;

class Supervised : public testing::Test
{
  protected:
    void SetUp() override
    {
        env_ = cam_test::camera_env(root_);
        port_ = cam_test::free_port();
        http_port_ = cam_test::free_port();
        web_port_ = cam_test::free_port();
    }
    void TearDown() override { cam_test::stop_camera(&camera_); }

    void start()
    {
        ASSERT_TRUE(cam_test::start_camera(root_, env_,
                                           {"--seconds", "900", "--port", std::to_string(port_),
                                            "--http-port", std::to_string(http_port_), "--web-port",
                                            std::to_string(web_port_)},
                                           &camera_, {}, 60000))
            << file("/log/run-camera.out");
    }

    bool plays()
    {
        SpawnOptions o;
        o.timeout_ms = 10000;
        SpawnResult r =
            spawn({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "3000000",
                   "-select_streams", "v:0", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                   "rtsp://127.0.0.1:" + std::to_string(port_) + "/h264/media.amp"},
                  o);
        return r.status == 0 && r.out.find("h264") != std::string::npos;
    }

    /* The web server answers config.cgi (a login is asked for: it answers). */
    bool web_answers()
    {
        cam::UniqueFd fd(cam_test::connect_loopback(web_port_));
        return fd && cam_test::send_all(fd.get(), "GET /config.cgi HTTP/1.0\r\n\r\n") &&
               cam_test::read_head(fd.get()).rfind("HTTP/1.1 ", 0) == 0;
    }

    /* "codec,width,height" of a path's video, or what went wrong. */
    std::string probe(const std::string &path)
    {
        SpawnOptions o;
        o.timeout_ms = 10000;
        SpawnResult r =
            spawn({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "3000000",
                   "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height",
                   "-of", "csv=p=0", "rtsp://127.0.0.1:" + std::to_string(port_) + path},
                  o);
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ','))
            out.pop_back();
        return r.status == 0 ? out : "failed: " + r.err;
    }

    /* run-camera run to its end for root (its output in root's
     * /log/run-camera.out), with env and args: its exit code, or -1 when it
     * did not end within the bound. */
    static int run_to_end(const cam_test::TempRoot &root, const std::vector<std::string> &env,
                          const std::vector<std::string> &args)
    {
        cam_test::Child other;
        if (!cam_test::run_camera(root, env, args, &other))
            return -1;
        int code = other.wait_exit(90000);
        other.stop();
        return code;
    }

    /* The ports of a camera of its own, beside the one under test. */
    static std::vector<std::string> other_ports(int seconds)
    {
        return {"--seconds",   std::to_string(seconds),
                "--port",      std::to_string(cam_test::free_port()),
                "--http-port", std::to_string(cam_test::free_port()),
                "--web-port",  std::to_string(cam_test::free_port())};
    }

    std::string file(const std::string &p) const { return cam_test::read_file(root_.path(p)); }

    /* The camera mark ("CAM_CAMERA_RUN=...") in pid's environment, or "". */
    static std::string mark_of(pid_t pid)
    {
        std::istringstream entries(
            cam_test::read_file("/proc/" + std::to_string(pid) + "/environ"));
        for (std::string entry; std::getline(entries, entry, '\0');)
            if (entry.rfind("CAM_CAMERA_RUN=", 0) == 0)
                return entry;
        return "";
    }
    std::string supervisor() const { return file("/log/supervisor.log"); }

    /* The pid of the media daemon run-camera started last. */
    pid_t avpump_pid() const
    {
        std::string log = supervisor();
        std::regex re("started avpump \\(pid (\\d+)\\)");
        pid_t pid = -1;
        for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
            pid = std::stoi((*it)[1]);
        return pid;
    }

    cam_test::TempRoot root_;
    std::vector<std::string> env_;
    int port_ = 0, http_port_ = 0, web_port_ = 0;
    cam_test::Child camera_;
};

TEST_F(Supervised, AMediaDaemonThatEndsIsStartedAgainLaterEachTime)
{
    start();
    for (int round = 1; round <= 3; round++) {
        pid_t pid = avpump_pid();
        ASSERT_GT(pid, 0) << supervisor();
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_TRUE(cam_test::wait_until([&] { return avpump_pid() != pid && avpump_pid() > 0; },
                                         20000, 100))
            << supervisor();
    }
    std::string log = supervisor();
    size_t a = log.find("ended with status 137; starting it again in 1 s");
    size_t b = log.find("ended with status 137; starting it again in 2 s");
    size_t c = log.find("ended with status 137; starting it again in 4 s");
    ASSERT_NE(a, std::string::npos) << log;
    ASSERT_NE(b, std::string::npos) << log;
    ASSERT_NE(c, std::string::npos) << log;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_TRUE(cam_test::wait_until([&] { return plays(); }, 30000, 500)) << log;
}

TEST_F(Supervised, AfterTheStreamingServerDiesTheStreamPlaysAgainWithinSeconds)
{
    start();
    ASSERT_TRUE(cam_test::wait_until([&] { return plays(); }, 30000, 500));
    pid_t spook = std::stoi("0" + file("/var/run/spook.pid"));
    ASSERT_GT(spook, 0);
    auto t0 = Clock::now();
    ASSERT_EQ(kill(spook, SIGKILL), 0);
    /* Well inside the media daemon's 30 s without a server. */
    EXPECT_TRUE(cam_test::wait_until([&] { return plays(); }, 20000, 250));
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_LT(took, 15.0);
    EXPECT_NE(supervisor().find("the streaming server is not running"), std::string::npos);
    EXPECT_EQ(file("/log/syslog").find("spook restart"), std::string::npos)
        << "the daemon waited for its own restart rule";
}

TEST_F(Supervised, AWebServerThatDiesAnswersAgainWithinSeconds)
{
    start();
    ASSERT_TRUE(cam_test::wait_until([&] { return web_answers(); }, 10000, 200));
    pid_t web = std::stoi("0" + file("/var/run/camweb.pid"));
    ASSERT_GT(web, 0);
    auto t0 = Clock::now();
    ASSERT_EQ(kill(web, SIGKILL), 0);
    ASSERT_TRUE(cam_test::wait_until([&] { return !web_answers(); }, 5000, 50));
    EXPECT_TRUE(cam_test::wait_until([&] { return web_answers(); }, 15000, 200)) << supervisor();
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_LT(took, 10.0) << supervisor();
    EXPECT_NE(supervisor().find("the web server (pid " + std::to_string(web) + ") ended"),
              std::string::npos)
        << supervisor();
}

/* A server that hangs (stopped here) keeps its pid: only a probe of its
 * port finds it out, and it is replaced. */
TEST_F(Supervised, AStreamingServerThatStopsAnsweringIsReplaced)
{
    start();
    ASSERT_TRUE(cam_test::wait_until([&] { return plays(); }, 30000, 500));
    pid_t spook = std::stoi("0" + file("/var/run/spook.pid"));
    ASSERT_GT(spook, 0);
    ASSERT_EQ(kill(spook, SIGSTOP), 0);
    EXPECT_TRUE(cam_test::wait_until([&] { return plays(); }, 60000, 1000)) << supervisor();
    EXPECT_NE(supervisor().find("has not answered for 3 probes"), std::string::npos)
        << supervisor();
    EXPECT_NE(std::stoi("0" + file("/var/run/spook.pid")), spook);
    kill(spook, SIGCONT); /* gone already; a server left stopped would outlive the test */
}

/* The System V objects of the camera's key block, as "kind key". */
std::vector<std::string> ipc_objects_of_block(long base)
{
    std::vector<std::string> found;
    for (const char *kind : {"shm", "sem", "msg"}) {
        std::istringstream table(cam_test::read_file(std::string("/proc/sysvipc/") + kind));
        std::string line;
        std::getline(table, line); /* the heading */
        long key;
        while (table >> key) {
            if (key >= base && key < base + 0x10000)
                found.push_back(std::string(kind) + " " + std::to_string(key - base));
            std::getline(table, line);
        }
    }
    return found;
}

/* The daemons keep their System V objects across restarts; the camera's
 * stop removes every one of its key block, so that runs do not pile up. */
TEST_F(Supervised, AStoppedCameraLeavesNoSystemVObjectsBehind)
{
    const long base = std::stol(cam_test::ipc_key_base());
    start();
    ASSERT_TRUE(cam_test::wait_until([&] { return plays(); }, 30000, 500));
    EXPECT_FALSE(ipc_objects_of_block(base).empty()) << "the running camera has its areas";
    cam_test::stop_camera(&camera_);
    EXPECT_EQ(ipc_objects_of_block(base), std::vector<std::string>{});
}

/* A new codec restarts the media daemon, which ends the streaming server;
 * whichever starts the server next starts it with the profiles as they are
 * now, so the new codec plays as soon as the server is back. */
TEST_F(Supervised, EachProfilesNewCodecPlaysOnceTheServerIsBack)
{
    start();
    ASSERT_TRUE(cam_test::wait_until([&] { return plays(); }, 30000, 500));
    struct Change {
        const char *key, *format, *path, *probed;
    } changes[] = {
        {"Image.I0.Appearance2.Format", "h264", "/h264/media.amp?resolution=qvga", "h264,320,240"},
        {"Image.I0.Appearance1.Format", "mpeg4", "/mpeg4/media.amp?resolution=vga",
         "mpeg4,640,480"},
        {"Image.I0.Appearance2.Format", "mjpeg", "/mjpg/video.mjpg?resolution=qvga",
         "mjpeg,320,240"},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.key);
        std::string old_server = file("/var/run/spook.pid");
        pid_t old_daemon = avpump_pid();
        SpawnOptions o;
        o.env = env_;
        ASSERT_EQ(spawn({"nvram", "set", c.key, c.format}, o).status, 0);
        ASSERT_EQ(spawn({"nvram", "pipe", "/tmp/stream", "reConfig"}, o).status, 0);
        /* The daemon restarts (the supervisor backs off as it keeps
         * ending) and the server comes back. */
        ASSERT_TRUE(cam_test::wait_until(
            [&] {
                std::string now = file("/var/run/spook.pid");
                return !now.empty() && now != old_server && avpump_pid() != old_daemon;
            },
            120000, 100))
            << supervisor();
        auto back = Clock::now();
        std::string got;
        /* The new daemon first initialises the sensor and its encoders:
         * seconds on a loaded machine under the sanitizers (the bound only
         * guards against a hang). */
        while (Clock::now() - back < std::chrono::seconds(90) &&
               (got = probe(c.path)) != c.probed) {
        }
        EXPECT_EQ(got, c.probed) << file("/tmp/spook.conf");
        printf("%s %s: played %.1f s after the server and daemon were back\n", c.key, c.format,
               std::chrono::duration<double>(Clock::now() - back).count());
    }
    /* Each restart was asked for: none is a failure to back off from. */
    std::string log = supervisor();
    EXPECT_EQ(log.find("ended with status 0; starting it again in"), std::string::npos) << log;
    EXPECT_EQ(log.find("(next back-off 2 s)"), std::string::npos) << log;
}

/* Two cameras in one root would share its pid files, pipes and areas: the
 * second is refused at once, and the first plays on after it has gone. */
TEST_F(Supervised, ASecondCameraInTheSameRootIsRefusedAndTheFirstPlaysOn)
{
    start();
    ASSERT_TRUE(cam_test::wait_until([&] { return plays(); }, 30000, 500));
    cam_test::TempRoot log_root; /* the second's output, apart from the first's */
    cam_test::Child second;
    std::vector<std::string> argv = {std::string(CAM_SOURCE_DIR) + "/scripts/run-camera",
                                     "--no-build"};
    for (const std::string &a : other_ports(5))
        argv.push_back(a);
    argv.push_back(root_.dir());
    ASSERT_EQ(second.start(argv, log_root.path("/second.out"), env_), 0);
    EXPECT_EQ(second.wait_exit(60000), 1);
    std::string said = cam_test::read_file(log_root.path("/second.out"));
    EXPECT_NE(said.find("another camera runs in " + root_.dir()), std::string::npos) << said;
    EXPECT_EQ(said.find("checked "), std::string::npos) << said;
    EXPECT_TRUE(plays()) << supervisor();
}

/* Three blocks of keys of the test's own, side by side, from the top of the
 * key space (away from the runners' ranges and the cameras' drawn blocks):
 * the first key of the first, or -1. The claims last as long as the test
 * process. */
long three_blocks_of_our_own()
{
    const long block = 0x10000;
    for (long first = 0x7f000000; first + 3 * block <= 0x7fff0000; first += 3 * block) {
        std::vector<int> fds;
        for (long b = first; b < first + 3 * block; b += block) {
            int fd = cam_test::ports_detail::claim("ipc-" + std::to_string(b));
            if (fd < 0 || !cam_test::ipc_detail::block_empty(b)) {
                if (fd >= 0)
                    close(fd);
                break;
            }
            fds.push_back(fd);
        }
        if (fds.size() == 3)
            return first;
        for (int fd : fds)
            close(fd);
    }
    return -1;
}

/* A refusal names the programs that hold what was refused, and only them:
 * here a root held by a flock command and the sleep it runs, never the
 * refused camera's own subshells (which inherit its descriptors). */
TEST_F(Supervised, ARefusalNamesOnlyTheHolders)
{
    std::filesystem::create_directories(root_.path("/var/run"));
    cam_test::Child holder({"flock", root_.path("/var/run/run-camera.lock"), "sleep", "600"});
    /* flock has the lock once it has started its command */
    const std::string pid = std::to_string(holder.pid());
    ASSERT_TRUE(cam_test::wait_until(
        [&] { return !cam_test::read_file("/proc/" + pid + "/task/" + pid + "/children").empty(); },
        30000));
    cam_test::TempRoot log_root;
    std::vector<std::string> argv = {std::string(CAM_SOURCE_DIR) + "/scripts/run-camera",
                                     "--no-build"};
    for (const std::string &a : other_ports(3))
        argv.push_back(a);
    argv.push_back(root_.dir());
    cam_test::Child refused;
    ASSERT_EQ(refused.start(argv, log_root.path("/refused.out"), env_), 0);
    EXPECT_EQ(refused.wait_exit(60000), 1);
    const std::string said = cam_test::read_file(log_root.path("/refused.out"));
    std::smatch programs;
    ASSERT_TRUE(std::regex_search(said, programs, std::regex("its programs: (.*)\\); stop it")))
        << said;
    std::vector<std::string> names;
    const std::string list = programs[1];
    const std::regex entry("\\d+ \\(([^)]*)\\)");
    for (std::sregex_iterator it(list.begin(), list.end(), entry), end; it != end; ++it)
        names.push_back((*it)[1]);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"flock", "sleep"})) << said;
}

/* A camera's keys are a block of 0x10000 from its base. One whose block
 * would overlap another camera's is refused, so that its stop cannot remove
 * the other's areas, and the other plays on; one whose block only touches
 * another's runs beside it; a base that would reach into the default keys
 * (below 0x10000: a camera run without a block) is refused. Bases in the
 * middle of aligned blocks, as a person may choose them. */
TEST_F(Supervised, KeyBlocksThatOverlapAreRefusedAndOnesThatTouchAreNot)
{
    const long first = three_blocks_of_our_own();
    ASSERT_GT(first, 0);
    const long base = first + 0x8000;
    for (std::string &e : env_)
        if (e.rfind("CAM_IPC_KEY_BASE=", 0) == 0)
            e = "CAM_IPC_KEY_BASE=" + std::to_string(base);
    start();
    ASSERT_TRUE(cam_test::wait_until([&] { return plays(); }, 30000, 500));
    struct Case {
        long base;
        int code;
        const char *said;
    } cases[] = {
        {base + 0x10000 - 1, 1, "another camera holds the keys from "},
        {base - 0x10000 + 1, 1, "another camera holds the keys from "},
        {0x8000, 1, "would overlap the default keys"},
        {base + 0x10000, 0, "checked "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.base);
        cam_test::TempRoot other;
        std::vector<std::string> env = cam_test::camera_env(other);
        for (std::string &e : env)
            if (e.rfind("CAM_IPC_KEY_BASE=", 0) == 0)
                e = "CAM_IPC_KEY_BASE=" + std::to_string(c.base);
        EXPECT_EQ(run_to_end(other, env, other_ports(3)), c.code);
        std::string said = cam_test::read_file(other.path("/log/run-camera.out"));
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        if (c.code != 0) {
            EXPECT_NE(said.find("cannot use CAM_IPC_KEY_BASE=" + std::to_string(c.base)),
                      std::string::npos)
                << said;
        }
        EXPECT_FALSE(ipc_objects_of_block(base).empty());
    }
    EXPECT_TRUE(plays()) << supervisor();
}

/* As a container's first process (PID 1 of its namespace) the camera runs
 * and ends as anywhere else: the sensor daemon, which does not go to the
 * background under PID 1, does not hold up its start. */
TEST_F(Supervised, AsTheFirstProcessOfItsNamespaceTheCameraRunsAndEnds)
{
    if (system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
        CAM_SKIP_WITHOUT_NAMESPACE() << "no PID namespace here";
    /* Keys drawn from the root's path: the test's own block is claimed by
     * a process the namespace does not show, which the camera would take
     * for another test's. */
    std::vector<std::string> env;
    for (const std::string &e : env_)
        if (e.rfind("CAM_IPC_KEY_BASE=", 0) != 0)
            env.push_back(e);
    env.push_back("CAM_IPC_KEY_BASE="); /* not the runner's either */
    cam_test::Child pid1;
    ASSERT_TRUE(cam_test::run_camera(root_, env, other_ports(3), &pid1,
                                     {"unshare", "--pid", "--fork", "--mount-proc"}));
    EXPECT_EQ(pid1.wait_exit(180000), 0) << file("/log/run-camera.out");
    std::string said = file("/log/run-camera.out");
    EXPECT_NE(said.find("checked "), std::string::npos) << said;
    EXPECT_NE(said.find("camera stopped"), std::string::npos) << said;
}

/* A streaming server that never listens is given up on 30 s after its
 * first start by the clock, however long each look at it takes (here a server
 * whose environment is long enough to make each look take a large part of
 * a second), and the message names what is wrong: the server does not
 * listen, the ports are free. */
TEST_F(Supervised, AServerThatNeverListensIsGivenUpOnAfterThirtySeconds)
{
    std::filesystem::create_directories(root_.path("/bin"));
    cam_test::write_file(
        root_.path("/bin/spook"),
        "#!/usr/bin/python3\n"
        "import os, sys, time\n"
        "if 'FAKE_SPOOK_LONG' not in os.environ:\n"
        "    env = {'FAKE_SPOOK_FILL%05d' % i: 'x' for i in range(20000)}\n"
        "    env.update(os.environ)\n"
        "    env['FAKE_SPOOK_LONG'] = '1'\n"
        "    os.execve(sys.argv[0], sys.argv, env)\n"
        "root = os.environ['CAM_ROOT']\n"
        "open(root + '/var/run/spook.pid', 'w').write(str(os.getpid()))\n"
        "if not os.path.exists(root + '/log/spook.started'):\n"
        "    open(root + '/log/spook.started', 'w').write(repr(time.monotonic()))\n"
        "time.sleep(600)\n");
    chmod(root_.path("/bin/spook").c_str(), 0755);
    const std::vector<std::string> args = other_ports(3);
    cam_test::Child camera;
    ASSERT_TRUE(cam_test::run_camera(root_, env_, args, &camera));
    /* When it gives up: its message about the RTSP port. */
    ASSERT_TRUE(cam_test::wait_until(
        [&] { return file("/log/run-camera.out").find("listen") != std::string::npos; }, 180000,
        100))
        << file("/log/run-camera.out");
    const double gave_up = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    EXPECT_EQ(camera.wait_exit(90000), 1);
    std::string said = file("/log/run-camera.out");
    const double started = std::atof(file("/log/spook.started").c_str());
    ASSERT_GT(started, 0) << said;
    /* Its looks, a tenth of a second apart plus their own time, would take
     * minutes if counted instead. */
    EXPECT_LT(gave_up - started, 40.0) << said;
    EXPECT_GE(gave_up - started, 30.0) << said;
    /* The media daemon may be restarting the server as the camera gives
     * up: either way the message says the server is at fault. */
    EXPECT_TRUE(said.find(") does not listen on port " + args[3] + " (the RTSP port)") !=
                    std::string::npos ||
                said.find("is not running, so nothing listens on port " + args[3] +
                          " (the RTSP port)") != std::string::npos)
        << said;
    EXPECT_EQ(said.find("not served"), std::string::npos) << said;
}

/* A port that another program holds is named, and the camera does not
 * start: it would play, and then watch, the other program. Options out of
 * range are refused, and the usage names every option. */
TEST_F(Supervised, PortsInUseAndBadOptionsAreRefusedByName)
{
    const std::string script = std::string(CAM_SOURCE_DIR) + "/scripts/run-camera";
    for (const char *option : {"--port", "--http-port", "--web-port"}) {
        SCOPED_TRACE(option);
        std::vector<std::string> args = other_ports(5);
        int held = cam_test::free_port();
        for (size_t i = 0; i + 1 < args.size(); i++)
            if (args[i] == option)
                args[i + 1] = std::to_string(held);
        /* Not an RTSP server: it takes connections and never answers. */
        cam::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = htons((uint16_t)held);
        ASSERT_EQ(bind(listener.get(), (struct sockaddr *)&sa, sizeof sa), 0);
        ASSERT_EQ(listen(listener.get(), 8), 0);
        cam_test::TempRoot root;
        EXPECT_EQ(run_to_end(root, cam_test::camera_env(root), args), 1);
        std::string said = cam_test::read_file(root.path("/log/run-camera.out"));
        EXPECT_NE(said.find("port " + std::to_string(held) + " ("), std::string::npos) << said;
        EXPECT_NE(said.find(std::string("choose another with ") + option), std::string::npos)
            << said;
        EXPECT_EQ(said.find("checked "), std::string::npos) << said;
    }

    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> said;
    } cases[] = {
        {{"--port", "70000"}, 2, {"not a port (1-65535): 70000"}},
        {{"--web-port", "0"}, 2, {"not a port (1-65535): 0"}},
        {{"--http-port", "80a"}, 2, {"not a port number: 80a"}},
        {{"--help"},
         0,
         {"--seconds N", "--port P", "--http-port P", "--web-port P", "--record", "--no-build",
          "--help"}},
    };
    cam_test::TempRoot root; /* where a camera would run had it not refused */
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv = {script, "--no-build", "--seconds", "1"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(root.dir());
        SpawnOptions o;
        o.timeout_ms = 30000;
        SpawnResult r = spawn(argv, o);
        EXPECT_EQ(r.status, c.code) << r.out << r.err;
        for (const std::string &text : c.said)
            EXPECT_NE((r.out + r.err).find(text), std::string::npos) << r.out << r.err;
    }
}

/* After a port change the supervisor probes the port the server now
 * serves: the healthy server on the new port is left alone. */
TEST_F(Supervised, AfterAPortChangeTheServerOnTheNewPortIsLeftServing)
{
    start();
    ASSERT_TRUE(cam_test::wait_until([&] { return plays(); }, 30000, 500));
    const int new_port = cam_test::free_port();
    SpawnOptions o;
    o.env = env_;
    ASSERT_EQ(spawn({"nvram", "set", "Network.RTSP.Port", std::to_string(new_port)}, o).status, 0);
    ASSERT_EQ(spawn({"nvram", "pipe", "/tmp/stream", "reConfig"}, o).status, 0);
    port_ = new_port;
    ASSERT_TRUE(cam_test::wait_until([&] { return plays(); }, 60000, 500)) << supervisor();
    std::string server = file("/var/run/spook.pid");
    /* Three probes 5 s apart, missed, end a server: well past that. */
    std::this_thread::sleep_for(std::chrono::seconds(25));
    EXPECT_EQ(file("/var/run/spook.pid"), server) << supervisor();
    EXPECT_EQ(supervisor().find("has not answered"), std::string::npos) << supervisor();
    EXPECT_TRUE(plays()) << supervisor();
}

/* A camera killed outright leaves its pid files, and by the next start in
 * its root their pids may be another camera's programs: a server and a
 * duskwatch of someone else (copies of sleep by those names, which no mark
 * of this camera's carries) live on through this camera's start, restart
 * of its server, and stop. */
TEST_F(Supervised, PidFilesLeftBehindNeverEndAnotherCamerasPrograms)
{
    cam_test::TempRoot other;
    std::vector<std::unique_ptr<cam_test::Child>> decoys;
    for (const char *name : {"spook", "duskwatch"}) {
        const std::string exe = other.path(std::string("/") + name);
        std::filesystem::copy_file("/bin/sleep", exe);
        chmod(exe.c_str(), 0755);
        decoys.push_back(std::make_unique<cam_test::Child>(std::vector<std::string>{exe, "600"}));
        ASSERT_GT(decoys.back()->pid(), 0);
    }
    auto pid_file = [&](const std::string &p, pid_t pid) {
        std::filesystem::create_directories(std::filesystem::path(root_.path(p)).parent_path());
        cam_test::write_file(root_.path(p), std::to_string(pid) + "\n");
    };
    pid_file("/var/run/spook.pid", decoys[0]->pid());
    pid_file("/tmp/duskwatch_7.pid", decoys[1]->pid());
    start();
    ASSERT_TRUE(cam_test::wait_until([&] { return plays(); }, 30000, 500));
    /* The media daemon's own restart of the server ("killall spook", run
     * with the daemon's environment), with the stale file put back first. */
    const std::string mark = mark_of(avpump_pid());
    ASSERT_FALSE(mark.empty());
    pid_file("/var/run/spook.pid", decoys[0]->pid());
    SpawnOptions o;
    o.env = env_;
    o.env.push_back(mark);
    /* (through sh: the test's own guard of host commands looks for them in
     * the root this process last made) */
    ASSERT_EQ(spawn({"/bin/sh", root_.path("/bin/killall"), "spook"}, o).status, 0);
    pid_file("/tmp/duskwatch_7.pid", decoys[1]->pid());
    cam_test::stop_camera(&camera_);
    for (auto &d : decoys)
        EXPECT_TRUE(d->alive()) << "pid " << d->pid() << " was ended";
}

/* The stop ends every program of the camera, also a server that its pid
 * file does not name (one started a moment before the stop), and goes on
 * to remove the camera's areas once it has. */
TEST_F(Supervised, TheStopEndsAServerThatNoPidFileNames)
{
    const long base = std::stol(cam_test::ipc_key_base());
    start();
    ASSERT_TRUE(cam_test::wait_until([&] { return plays(); }, 30000, 500));
    pid_t spook = std::stoi("0" + file("/var/run/spook.pid"));
    ASSERT_GT(spook, 0);
    ASSERT_EQ(unlink(root_.path("/var/run/spook.pid").c_str()), 0);
    /* Only run-camera, not its group: as when it ends by itself. */
    ASSERT_EQ(kill(camera_.pid(), SIGTERM), 0);
    EXPECT_TRUE(camera_.wait_end(60000));
    EXPECT_TRUE(cam_test::wait_until([&] { return kill(spook, 0) != 0; }, 10000, 100))
        << "the server (pid " << spook << ") outlived the camera";
    kill(spook, SIGKILL); /* left over, it would outlive the test */
    EXPECT_EQ(ipc_objects_of_block(base), std::vector<std::string>{});
}

} // namespace
