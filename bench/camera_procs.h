// What the benches read of the running camera (a process found by its
// command line, the streams of spook.conf) and how they print their figures.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

#include <cam_test/camera_env.h>
#include <cam_test/root.h>
#include <cam_test/util.h>

namespace bench_camera
{

/* The process whose command line holds all of words, -1 when none. */
inline pid_t find_process(const std::vector<std::string> &words)
{
    DIR *d = opendir("/proc");
    pid_t found = -1;
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        pid_t pid = (pid_t)atol(e->d_name);
        if (pid <= 0)
            continue;
        std::string cmd = cam_test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        bool all = !cmd.empty();
        for (const std::string &w : words)
            all = all && cmd.find(w) != std::string::npos;
        if (all) {
            found = pid;
            break;
        }
    }
    if (d)
        closedir(d);
    return found;
}

/* The first alias of each handler in spook.conf, as run-camera prints them. */
inline std::vector<std::string> profile_paths(const cam_test::TempRoot &root)
{
    std::vector<std::string> out;
    std::istringstream in(cam_test::read_file(root.path("/tmp/spook.conf")));
    bool first = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("RTSP-Handler", 0) == 0)
            first = true;
        size_t at = line.find("Alias \"");
        if (first && at != std::string::npos) {
            out.push_back(line.substr(at + 7, line.find('"', at + 7) - at - 7));
            first = false;
        }
    }
    return out;
}

/* The camera of scripts/run-camera in root, on free ports, for seconds at
 * most, stopped with *cam; true once run-camera's own client has played (up
 * is not playing). A failure is printed under the bench's name. */
struct CameraPorts {
    int rtsp = cam_test::free_port(), http = cam_test::free_port(), web = cam_test::free_port();
};
inline bool start_bench_camera(const char *bench, const cam_test::TempRoot &root,
                               const std::vector<std::string> &env, const CameraPorts &ports,
                               cam_test::Child *cam, int seconds = 150)
{
    if (!cam_test::start_camera(
            root, env,
            {"--seconds", std::to_string(seconds), "--port", std::to_string(ports.rtsp),
             "--http-port", std::to_string(ports.http), "--web-port", std::to_string(ports.web)},
            cam, {}, 60000) ||
        cam_test::read_file(root.path("/log/run-camera.out")).find("checked ") ==
            std::string::npos) {
        fprintf(stderr, "%s: the camera did not play:\n%s\n", bench,
                cam_test::read_file(root.path("/log/run-camera.out")).c_str());
        return false;
    }
    return true;
}

/* Frames the H.264 encoder simulator has made so far. */
inline long encoded(const cam_test::TempRoot &root)
{
    std::istringstream in(cam_test::read_file(root.path("/sim/f264enc.log")));
    long n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.rfind("frame ", 0) == 0 && line.find("failed") == std::string::npos &&
             line.find("dropped") == std::string::npos;
    return n;
}

/* The bench's figures, each beside its bound; missed counts the misses. */
struct Verdict {
    int missed = 0;
    void line(bool ok, const char *fmt, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list ap;
        va_start(ap, fmt);
        printf("  %s ", ok ? "ok  " : "MISS");
        vprintf(fmt, ap);
        printf("\n");
        va_end(ap);
        missed += !ok;
    }
};

} // namespace bench_camera
