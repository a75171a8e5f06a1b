// The whole chain as a person meets it: the camera (scripts/run-camera: the
// media daemon's motion detection on a scene with a moving box, and the web
// server), and kinmap-host with its window on an X display charting one
// motion window. Leaves the pictures in the root (CAM_KEEP_ROOT keeps it).
#include <cambase/base.h>

#include <cam_test/camera_env.h>
#include <cam_test/child.h>
#include <cam_test/root.h>
#include <cam_test/util.h>
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Reads a motion-level stream of the web server until a record of window 0
// arrives or timeout_ms pass.
bool stream_has_records(int port, int timeout_ms)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool seen = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        // admin:admin, the factory account.
        std::string req = "GET /motion/kinmap.cgi?group=0 HTTP/1.1\r\nHost: cam\r\n"
                          "Authorization: Basic YWRtaW46YWRtaW4=\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!seen && std::chrono::steady_clock::now() < end) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 200) != 1)
                continue;
            char buf[512];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
            seen = got.find("group=0;") != std::string::npos;
        }
    }
    close(fd);
    return seen;
}

class Chain : public testing::Test
{
  protected:
    void SetUp() override { env_ = cam_test::camera_env(root_); }
    void TearDown() override
    {
        host_.stop();
        xvfb_.stop();
        cam_test::stop_camera(&camera_);
    }
    SpawnResult run(const std::vector<std::string> &argv)
    {
        SpawnOptions o;
        o.env = env_;
        o.timeout_ms = 30000;
        return spawn(argv, o);
    }

    cam_test::TempRoot root_;
    std::vector<std::string> env_;
    cam_test::Child camera_, xvfb_, host_;
};

} // namespace

TEST_F(Chain, TheHostChartsAMovingBox)
{
    // A missing piece of the chain is a failure: a skip here would pass a
    // break anywhere from the media daemon through the web server to the
    // worker.
    for (const char *p : {CAM_BIN_DIR "/avpump", CAM_BIN_DIR "/spookd", CAM_BIN_DIR "/castcfg"})
        ASSERT_EQ(access(p, X_OK), 0) << "the camera is not built here (" << p << ")";
    ASSERT_EQ(run({"sh", "-c", "command -v Xvfb && command -v xwd && command -v convert"}).status,
              0)
        << "no Xvfb, xwd or convert (scripts/bootstrap installs them)";

    // A motion window over the whole picture; the scene's box moves by default.
    for (auto [key, value] :
         std::vector<std::pair<const char *, const char *>>{{"Motion.M0.WindowType", "include"},
                                                            {"Motion.M0.Name", "Whole picture"},
                                                            {"Motion.M0.Left", "0"},
                                                            {"Motion.M0.Top", "0"},
                                                            {"Motion.M0.Right", "10000"},
                                                            {"Motion.M0.Bottom", "10000"},
                                                            {"Motion.M0.Sensitivity", "80"},
                                                            {"Motion.M0.ObjectSize", "15"}})
        ASSERT_EQ(run({"nvram", "set", key, value}).status, 0);

    int web_port = cam_test::free_port();
    ASSERT_TRUE(cam_test::run_camera(
        root_, env_,
        {"--seconds", "170", "--port", std::to_string(cam_test::free_port()), "--http-port",
         std::to_string(cam_test::free_port()), "--web-port", std::to_string(web_port)},
        &camera_));
    // The camera is up and analysing frames once records come out.
    bool flowing = false;
    for (int i = 0; i < 60 && !flowing; i++) {
        flowing = stream_has_records(web_port, 2000);
        if (!flowing)
            sleep(1);
    }
    ASSERT_TRUE(flowing) << "no motion records from the camera within a minute; see "
                         << root_.path("/log") << ":\n"
                         << cam_test::read_file(root_.path("/log/run-camera.out"));

    // An X display of our own.
    std::string dispfile = root_.path("/display");
    ASSERT_EQ(
        xvfb_.start({"sh", "-c", "exec Xvfb -displayfd 3 -screen 0 640x480x24 3>\"$0\"", dispfile},
                    "", env_),
        0);
    ASSERT_TRUE(
        cam_test::wait_until([&] { return !cam_test::read_file(dispfile).empty(); }, 20000, 20));
    std::string display = ":" + std::to_string(atoi(cam_test::read_file(dispfile).c_str()));
    env_.push_back("DISPLAY=" + display);

    // The host charts the window: levels arrive within 5 s of Connect.
    // LeakSanitizer's own thread-stopping tracer dies with SIGSEGV when this
    // windowed host exits (a sanitizer failure, not a leak report), so the
    // host runs without the leak check here; the headless Kinmap tests keep it.
    std::string out = root_.path("/log/kinmap-host.out");
    ASSERT_EQ(host_.start({"sh",
                           "-c",
                           "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" exec "
                           "\"$@\" > \"$0\" 2>&1",
                           out,
                           CAM_BIN_DIR "/kinmap-host",
                           "--window",
                           "--set",
                           "Host=127.0.0.1",
                           "--set",
                           "HttpPort=" + std::to_string(web_port),
                           "--set",
                           "Password=admin",
                           "--set",
                           "Group=0",
                           "-e",
                           "call Connect",
                           "-e",
                           "levels 10 5s",
                           "-e",
                           "caption",
                           "-e",
                           "png " + root_.path("/chart.png"),
                           "-e",
                           "pump 3s"},
                          "", env_),
              0);
    ASSERT_TRUE(cam_test::wait_until(
        [&] { return cam_test::read_file(out).find("png ") != std::string::npos; }, 30000, 50))
        << cam_test::read_file(out);
    // The real window, as the display shows it.
    SpawnResult shot = run({"sh", "-c", "xwd -root -silent -display \"$0\" | convert xwd:- \"$1\"",
                            display, root_.path("/screen.png")});
    EXPECT_EQ(shot.status, 0) << shot.err;
    const int host_exit = host_.wait_exit();
    std::string printed = cam_test::read_file(out);
    EXPECT_EQ(host_exit, 0) << printed;

    EXPECT_NE(printed.find("Connect() = 0"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("(timeout)"), std::string::npos) << printed;
    EXPECT_NE(printed.find("caption = Whole picture"), std::string::npos) << printed;
    // The window shows the chart: mostly white, not the black of an empty screen.
    SpawnResult mean =
        run({"convert", root_.path("/screen.png"), "-format", "%[fx:mean]", "info:"});
    EXPECT_GT(atof(mean.out.c_str()), 0.05) << mean.out << mean.err;
    printf("pictures: %s and %s\n", root_.path("/chart.png").c_str(),
           root_.path("/screen.png").c_str());
}
