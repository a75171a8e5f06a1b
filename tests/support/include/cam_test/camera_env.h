// For the tests that run a whole camera with scripts/run-camera: the
// environment it runs in, and its end. CAM_BINARY_DIR and CAM_BIN_DIR are
// defined for every test target.
#pragma once

#include <cam_test/ipc_keys.h>
#include <cam_test/root.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cam_test
{

/* The environment of a camera whose root is root: the programs of this
 * build, its syslog in root's /log/syslog, keys of its own. */
inline std::vector<std::string> camera_env(const TempRoot &root)
{
    const char *path = getenv("PATH");
    return {"CAM_ROOT=" + root.dir(), "CAM_BUILD_DIR=" + std::string(CAM_BINARY_DIR),
            "CAM_SYSLOG_FILE=" + root.path("/log/syslog"), "CAM_IPC_KEY_BASE=" + ipc_key_base(),
            "PATH=" + std::string(CAM_BIN_DIR) + ":" + (path ? path : "")};
}

/* Ends a program that leads its own process group (run-camera does), with
 * the whole group, and reaps it. Nothing happens for pid <= 0. */
inline void stop_group(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(-pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
}

} // namespace cam_test
