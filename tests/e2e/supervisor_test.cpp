// scripts/run-camera standing in for the camera's process supervisor: a media
// daemon that ends is started again, later each time it keeps ending, and a
// streaming server that dies is replaced, after which the stream plays again
// within seconds (the media daemon's link reconnects on its own; it does not
// wait for its 30 s restart rule). A web server that dies answers again
// within seconds, and a streaming server that stops answering is replaced.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <cam_test/camera_env.h>
#include <cam_test/ipc_keys.h>
#include <cam_test/root.h>
#include <cam_test/rtsp_flood.h>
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
                                           {"--seconds", "170", "--port", std::to_string(port_),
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

    std::string file(const std::string &p) const { return cam_test::read_file(root_.path(p)); }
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
            40000, 100))
            << supervisor();
        auto back = Clock::now();
        std::string got;
        /* The new daemon first initialises the sensor and its encoders:
         * seconds on a loaded machine under the sanitizers. */
        while (Clock::now() - back < std::chrono::seconds(15) &&
               (got = probe(c.path)) != c.probed) {
        }
        EXPECT_EQ(got, c.probed) << file("/tmp/spook.conf");
        printf("%s %s: played %.1f s after the server and daemon were back\n", c.key, c.format,
               std::chrono::duration<double>(Clock::now() - back).count());
    }
}

} // namespace
