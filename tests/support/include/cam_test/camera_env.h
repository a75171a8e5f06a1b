// For the tests that run a whole camera with scripts/run-camera: the
// environment it runs in, and its end. CAM_BINARY_DIR and CAM_BIN_DIR are
// defined for every test target.
#pragma once

#include <cambase/base.h>
#include <cam_test/child.h>
#include <cam_test/ipc_keys.h>
#include <cam_test/root.h>
#include <cam_test/util.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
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

/* Starts scripts/run-camera for root with env in camera, its output in
 * root's /log/run-camera.out: args are its options (ports, --seconds),
 * prefix a command it runs through (ip netns exec NAME). run-camera leads
 * the process group of the camera's daemons: stop_camera() ends them all.
 * false when it could not be started. */
inline bool run_camera(const TempRoot &root, const std::vector<std::string> &env,
                       const std::vector<std::string> &args, Child *camera,
                       const std::vector<std::string> &prefix = {})
{
    std::error_code ec;
    std::filesystem::create_directories(root.path("/log"), ec);
    std::vector<std::string> argv = prefix;
    argv.push_back(std::string(CAM_SOURCE_DIR) + "/scripts/run-camera");
    argv.push_back("--no-build");
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(root.dir());
    return camera->start(argv, root.path("/log/run-camera.out"), env) == 0;
}

/* run_camera(), then true once it says the camera is up: its own client
 * has played the stream ("checked URL: ...") and the daemons are watched
 * ("watch with:"). false when it was not up within wait_ms, or came up
 * without its client having played. */
inline bool start_camera(const TempRoot &root, const std::vector<std::string> &env,
                         const std::vector<std::string> &args, Child *camera,
                         const std::vector<std::string> &prefix = {}, int wait_ms = 90000)
{
    if (!run_camera(root, env, args, camera, prefix))
        return false;
    const std::string out = root.path("/log/run-camera.out");
    std::string said;
    bool ended = false; /* run-camera gave up before it was up */
    bool up = wait_until(
        [&] {
            said = read_file(out);
            ended = !camera->alive();
            return said.find("watch with:") != std::string::npos || ended;
        },
        wait_ms, 200);
    if (ended) {
        said = read_file(out); /* its last words, now all written */
        up = said.find("watch with:") != std::string::npos;
    }
    if (up && (said.rfind("checked ", 0) == 0 || said.find("\nchecked ") != std::string::npos))
        return true;
    // The root goes with the test: what run-camera said is the only trace
    // of why the camera did not come up.
    if (up)
        std::fprintf(stderr, "run-camera's own client did not play the camera; its last words:\n");
    else if (ended)
        std::fprintf(stderr, "run-camera ended (exit %d) before it was up; its last words:\n",
                     camera->exit_code());
    else
        std::fprintf(stderr, "run-camera was not up within %d ms; its last words:\n", wait_ms);
    std::fprintf(stderr, "%s\n", said.substr(said.size() > 4000 ? said.size() - 4000 : 0).c_str());
    if (said.empty() && camera->pid() > 0) {
        // Nothing said at all: whether it is still the test's fork (stuck
        // before exec) or the script, and what it waits on.
        const std::string proc = "/proc/" + std::to_string(camera->pid());
        std::string cmd = read_file(proc + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        std::fprintf(stderr, "pid %d runs \"%s\", state %s, waits in %s\n", camera->pid(),
                     cmd.c_str(), read_file(proc + "/stat").c_str(),
                     read_file(proc + "/wchan").c_str());
    }
    return false;
}

/* Ends a camera run_camera() started: SIGTERM to its group, which is killed
 * when it has not ended within stop_ms. A camera that hangs on its way down
 * is a failure. Nothing happens when it was never started. */
inline void stop_camera(Child *camera, int stop_ms = 60000)
{
    if (camera->pid() > 0) {
        EXPECT_NE(camera->stop(stop_ms), -1)
            << "run-camera did not end within " << stop_ms << " ms of SIGTERM";
    }
}

} // namespace cam_test
