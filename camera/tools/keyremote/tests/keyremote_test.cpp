// keyremote on a pseudo-terminal: arrow keys and digits become the camera-
// control messages of the key table, the speed keys clamp, 'q' ends with
// status 1, and the terminal is given back as it was found.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <cam_test/root.h>
#include <cam_test/util.h>

namespace
{

struct Session {
    int status = -1;
    std::string out;
    bool canonical_after = false, echo_after = false;
};

class Keyremote : public ::testing::Test
{
  protected:
    /* Types keys into keyremote on a fresh pty; signal, when given, is sent
     * instead of waiting for the program to end by itself. */
    Session run(const std::string &keys, int signal = 0)
    {
        Session r;
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            setenv("CAM_ROOT", root.dir().c_str(), 1);
            std::string bin = std::string(CAM_BIN_DIR) + "/keyremote";
            execl(bin.c_str(), bin.c_str(), (char *)nullptr);
            _exit(127);
        }
        EXPECT_GT(pid, 0);
        /* Keys are sent once the program has made the terminal raw. */
        EXPECT_TRUE(cam_test::wait_until(
            [&] {
                struct termios t;
                return tcgetattr(master, &t) == 0 && !(t.c_lflag & ICANON);
            },
            10000));
        EXPECT_EQ(write(master, keys.data(), keys.size()), (ssize_t)keys.size());
        if (signal) {
            cam_test::wait_until([&] { return log().size() > 0; }, 5000);
            kill(pid, signal);
        }
        int status = 0;
        bool ended =
            cam_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0)
            r.out.append(buf, (size_t)n);
        struct termios t;
        if (tcgetattr(master, &t) == 0) {
            r.canonical_after = t.c_lflag & ICANON;
            r.echo_after = t.c_lflag & ECHO;
        }
        close(master);
        return r;
    }
    std::string log() { return cam_test::read_file(root.path("/sim/libccm.log")); }
    cam_test::TempRoot root;
};

TEST_F(Keyremote, KeysBecomeCameraMessagesAndQuitRestoresTheTerminal)
{
    Session r = run("\x1b[A8\x1b[D0-+x5q");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(log(), "CameraSendMsg 47 0 50 0 0 0 0\n"   /* up arrow */
                     "CameraSendMsg 47 0 50 0 0 0 0\n"   /* 8 */
                     "CameraSendMsg 50 50 0 0 0 0 0\n"   /* left arrow */
                     "CameraSendMsg 71 0 0 0 0 0 0\n"    /* stop */
                     "CameraSendMsg 13 50 0 0 0 0 0\n"); /* home, after -5 +5 */
    EXPECT_NE(r.out.find("65 CAMERA_MOTION_UP"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("56 CAMERA_MOTION_UP"), std::string::npos);
    EXPECT_NE(r.out.find("68 CAMERA_MOTION_LEFT"), std::string::npos);
    EXPECT_NE(r.out.find("speed : 45"), std::string::npos);
    EXPECT_NE(r.out.find("Camera_RemoteCtrl_Init: open pipe for write fail!"), std::string::npos)
        << "nobody reads the camera pipe";
    EXPECT_TRUE(r.canonical_after);
    EXPECT_TRUE(r.echo_after);
}

TEST_F(Keyremote, SpeedStaysWithinOneAndAHundred)
{
    Session r = run(std::string(12, '+') + "C" + std::string(30, '-') + "9q");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(log(), "CameraSendMsg 49 100 100 0 0 0 0\nCameraSendMsg 52 1 1 0 0 0 0\n");
    EXPECT_NE(r.out.find("speed : 100"), std::string::npos);
    EXPECT_NE(r.out.find("speed : 1\r\n"), std::string::npos);
}

TEST_F(Keyremote, ASignalStillGivesTheTerminalBack)
{
    Session r = run("2", SIGTERM);
    EXPECT_EQ(log(), "CameraSendMsg 48 0 50 0 0 0 0\n");
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_TRUE(r.canonical_after);
    EXPECT_TRUE(r.echo_after);
}

} // namespace
