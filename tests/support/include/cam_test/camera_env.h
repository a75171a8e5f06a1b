// For the tests that run a whole camera with scripts/run-camera: the
// environment it runs in, and its end. CAM_BINARY_DIR and CAM_BIN_DIR are
// defined for every test target.
#pragma once

#include <cambase/base.h>
#include <cam_test/ipc_keys.h>
#include <cam_test/root.h>
#include <cam_test/util.h>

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

/* Starts scripts/run-camera for root in the background with env, its output
 * in root's /log/run-camera.out: args are its options (ports, --seconds),
 * prefix a command it runs through (ip netns exec NAME). *pid is set as soon
 * as it runs (stop it with stop_group()); true once it says the camera is up
 * (its own client has tried the stream and the daemons are watched), false
 * when that did not come within wait_ms. */
inline bool start_camera(const TempRoot &root, const std::vector<std::string> &env,
                         const std::vector<std::string> &args, pid_t *pid,
                         const std::vector<std::string> &prefix = {}, int wait_ms = 90000)
{
    SpawnOptions o;
    o.env = env;
    o.background = true;
    std::vector<std::string> argv = {"sh", "-c",
                                     "mkdir -p \"$0\" && exec \"$@\" > \"$0/run-camera.out\" 2>&1",
                                     root.path("/log")};
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(std::string(CAM_SOURCE_DIR) + "/scripts/run-camera");
    argv.push_back("--no-build");
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(root.dir());
    *pid = spawn(argv, o).pid;
    if (*pid <= 0)
        return false;
    return wait_until(
        [&] {
            return read_file(root.path("/log/run-camera.out")).find("watch with:") !=
                   std::string::npos;
        },
        wait_ms, 200);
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
