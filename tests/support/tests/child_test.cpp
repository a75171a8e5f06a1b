// cam_test::Child once its program has ended and been reaped.
#include "cam_test/child.h"
#include "cam_test/root.h"
#include "cam_test/util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>

namespace
{

using cam_test::Child;

/* Running, not a zombie waiting for whoever adopted it. */
bool running(pid_t pid)
{
    std::string stat = cam_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

TEST(Child, ReapedByItsOwnWaitKeepsTheExitCode)
{
    Child c({"sh", "-c", "exit 3"});
    EXPECT_EQ(c.wait_exit(10000), 3);
    EXPECT_FALSE(c.alive());
    EXPECT_EQ(c.stop(), 3);
    EXPECT_EQ(c.exit_code(), 3);
}

/* A program that ended without being reaped still owns its group: what it
 * left running there is ended by stop(). */
TEST(Child, AnEndedProgramsGroupIsStillStopped)
{
    cam_test::TempRoot root;
    const std::string pidfile = root.path("/tmp/left.pid");
    Child c({"sh", "-c", "sleep 30 & echo $! > " + pidfile + "; exit 0"});
    ASSERT_TRUE(cam_test::wait_until([&] { return !cam_test::read_file(pidfile).empty(); }, 10000));
    pid_t left = std::stoi(cam_test::read_file(pidfile));
    siginfo_t si{};
    ASSERT_EQ(waitid(P_PID, c.pid(), &si, WEXITED | WNOWAIT), 0); /* ended, not reaped */

    EXPECT_EQ(c.stop(), 0);
    EXPECT_TRUE(cam_test::wait_until([&] { return !running(left); }, 5000))
        << "what the program left running outlived stop()";
    kill(left, SIGKILL);
}

/* Once its program is reaped, its pid (and so its group id) is free for
 * another process. A process left in the old group stands for that one
 * here: stop() must not signal it. */
TEST(Child, ReapedElsewhereIsNeitherAliveNorSignalled)
{
    cam_test::TempRoot root;
    const std::string pidfile = root.path("/tmp/left.pid");
    Child c({"sh", "-c", "sleep 30 & echo $! > " + pidfile + "; exit 0"});
    int status = -1;
    ASSERT_EQ(waitpid(c.pid(), &status, 0), c.pid());
    pid_t left = std::stoi(cam_test::read_file(pidfile));

    EXPECT_EQ(c.stop(), -1);
    EXPECT_FALSE(cam_test::wait_until([&] { return !running(left); }, 300))
        << "stop() signalled a process it no longer owns";
    EXPECT_FALSE(c.alive());
    kill(left, SIGKILL);
}

} // namespace
