// The running camera as a user meets it: scripts/run-camera in a private
// root, then ffprobe (the oracle) plays its streams over every transport; a
// client that leaves stops the encoding, and a new RTSP port set in the store
// is served after "reConfig".
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cam/base.h"
#include "cam_test/root.h"

namespace
{

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (struct sockaddr *)&sa, sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, (struct sockaddr *)&sa, &len);
    close(fd);
    return ntohs(sa.sin_port);
}

bool wait_until(const std::function<bool()> &cond, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return cond();
}

class Camera : public testing::Test
{
  protected:
    void SetUp() override
    {
        /* System V keys of this camera apart from any other on the machine */
        env_ = {"CAM_ROOT=" + root_.dir(), "CAM_BUILD_DIR=" + std::string(CAM_BINARY_DIR),
                "CAM_SYSLOG_FILE=" + root_.path("/log/syslog"),
                "CAM_IPC_KEY_BASE=" + std::to_string(0x100000 + (getpid() % 4000) * 0x10000),
                "PATH=" + std::string(CAM_BIN_DIR) + ":" + getenv("PATH")};
        port_ = free_port();
        http_port_ = free_port();
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM); /* run-camera leads its own process group */
            int st;
            waitpid(pid_, &st, 0);
        }
    }

    SpawnResult run(const std::vector<std::string> &argv)
    {
        SpawnOptions o;
        o.env = env_;
        o.timeout_ms = 30000;
        return spawn(argv, o);
    }

    void start()
    {
        SpawnOptions o;
        o.env = env_;
        o.background = true;
        SpawnResult r = spawn({std::string(CAM_SOURCE_DIR) + "/scripts/run-camera", "--no-build",
                               "--seconds", "170", "--port", std::to_string(port_), "--http-port",
                               std::to_string(http_port_), root_.dir()},
                              o);
        pid_ = r.pid;
        ASSERT_GT(pid_, 0);
    }

    std::string probe(const std::string &path, const std::string &transport, int port = 0)
    {
        std::string url = "rtsp://127.0.0.1:" + std::to_string(port ? port : port_) + path;
        SpawnOptions o;
        o.timeout_ms = 20000;
        SpawnResult r = spawn({"ffprobe", "-v", "error", "-rtsp_transport", transport, "-timeout",
                               "5000000", "-select_streams", "v:0", "-show_entries",
                               "stream=codec_name,width,height", "-of", "csv=p=0", url},
                              o);
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ','))
            out.pop_back();
        return r.status == 0 ? out : "failed: " + r.err;
    }

    std::string syslog() const { return cam_test::read_file(root_.path("/log/syslog")); }

    cam_test::TempRoot root_;
    std::vector<std::string> env_;
    int port_ = 0, http_port_ = 0;
    pid_t pid_ = -1;
};

TEST_F(Camera, ServesItsProfilesAndFollowsTheStore)
{
    /* the factory store, with an H.264 QVGA profile beside the VGA one */
    ASSERT_EQ(run({"nvram", "set", "Image.I0.Appearance3.Enabled", "yes"}).status, 0);
    start();

    ASSERT_TRUE(
        wait_until([&] { return probe("/h264/media.amp", "tcp") == "h264,640,480"; }, 30000))
        << probe("/h264/media.amp", "tcp") << "\n"
        << syslog();
    EXPECT_EQ(probe("/h264/media.amp", "udp"), "h264,640,480");
    EXPECT_EQ(probe("/h264/media.amp?resolution=qvga", "udp"), "h264,320,240");
    EXPECT_EQ(probe("/h264/media.amp?resolution=qvga", "tcp"), "h264,320,240");
    EXPECT_EQ(probe("/h264/media.amp", "http", http_port_), "h264,640,480");

    /* the clients are gone: the server says so and the daemon stops encoding */
    EXPECT_TRUE(wait_until(
        [&] {
            std::string log = syslog();
            size_t on = log.rfind("profile[0] running 1");
            size_t off = log.rfind("profile[0] running 0");
            return on != std::string::npos && off != std::string::npos && off > on;
        },
        10000))
        << syslog();

    /* a new RTSP port: the daemon rewrites the configuration and restarts the server */
    int moved = free_port();
    ASSERT_EQ(run({"nvram", "set", "Network.RTSP.Port", std::to_string(moved)}).status, 0);
    ASSERT_EQ(run({"nvram", "pipe", "/tmp/stream", "reConfig"}).status, 0);
    EXPECT_TRUE(
        wait_until([&] { return probe("/h264/media.amp", "tcp", moved) == "h264,640,480"; }, 30000))
        << probe("/h264/media.amp", "tcp", moved) << "\n"
        << cam_test::read_file(root_.path("/tmp/spook.conf")).substr(0, 200);
}

} // namespace
