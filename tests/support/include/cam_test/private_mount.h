// Whether a test may put a small file system of its own in a mount
// namespace of its own: the full-disk tests need both (root, or
// CAP_SYS_ADMIN), and without them skip with the reason instead of failing
// after their time-out.
#pragma once

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cam_test
{

/* Why a tmpfs cannot be mounted over dir (an existing directory) in a
 * private mount namespace, "" when it can. Tried in a child, whose
 * namespace and mount end with it: nothing changes here. The child only
 * makes system calls (the test may have threads) and writes back the step
 * that failed and its errno. */
inline std::string private_tmpfs_refused(const std::string &dir)
{
    static const char *const steps[] = {"no private mount namespace",
                                        "mounts cannot be made private",
                                        "cannot mount a small tmpfs"};
    const char *at = dir.c_str();
    int p[2];
    if (pipe(p) != 0)
        return std::string("pipe: ") + strerror(errno);
    const pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return std::string("fork: ") + strerror(errno);
    }
    if (pid == 0) {
        close(p[0]);
        int failed[2] = {-1, 0}; /* step, errno */
        if (unshare(CLONE_NEWNS) != 0)
            failed[0] = 0;
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            failed[0] = 1;
        else if (mount("tmpfs", at, "tmpfs", 0, "size=16k") != 0)
            failed[0] = 2;
        failed[1] = errno;
        _exit(write(p[1], failed, sizeof failed) == (ssize_t)sizeof failed ? 0 : 1);
    }
    close(p[1]);
    int failed[2] = {-1, 0};
    const ssize_t n = read(p[0], failed, sizeof failed);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != (ssize_t)sizeof failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the trial child did not answer";
    if (failed[0] < 0)
        return "";
    return std::string(steps[failed[0]]) + ": " + strerror(failed[1]);
}

} // namespace cam_test
