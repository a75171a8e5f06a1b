// Shared pieces of the tests that run duskwatch as a program in a private
// root: a reader held on a FIFO, the root's view of /proc, and a sweep that
// ends every process started inside the root.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <cam_test/root.h>
#include <cam_test/util.h>

namespace dw_test
{

/* A reader held on a FIFO of the root for the test's life, drained on demand. */
class FifoReader
{
  public:
    explicit FifoReader(const std::string &path)
    {
        mkfifo(path.c_str(), 0777);
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    }
    ~FifoReader() { close(fd_); }
    FifoReader(const FifoReader &) = delete;
    FifoReader &operator=(const FifoReader &) = delete;
    /* Everything that arrived so far, added to what was taken before. */
    const std::string &seen()
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0)
            seen_.append(buf, (size_t)n);
        return seen_;
    }
    bool wait_for(const std::string &text, int ms = 15000)
    {
        return cam_test::wait_until([&] { return seen().find(text) != std::string::npos; }, ms, 20);
    }
    void clear()
    {
        seen();
        seen_.clear();
    }

  private:
    int fd_ = -1;
    std::string seen_;
};

/* The root's /proc shows the camera's own processes only: "duskwatch" on
 * the test's PATH is a wrapper that links its own /proc entry into the root
 * and then becomes the real program (same process id), so one duskwatch
 * finds its predecessor while processes outside the root stay invisible. */
inline std::string install_duskwatch_wrapper(const cam_test::TempRoot &root)
{
    std::string bin = root.path("/bin");
    std::filesystem::create_directories(bin);
    std::string wrapper = bin + "/duskwatch";
    cam_test::write_file(wrapper, "#!/bin/sh\n"
                                  "ln -s /proc/$$ \"$CAM_ROOT/proc/$$\" 2>/dev/null\n"
                                  "exec \"" CAM_BIN_DIR "/duskwatch\" \"$@\"\n");
    chmod(wrapper.c_str(), 0755);
    return bin;
}

/* Makes a process of the test visible in the root's /proc. */
inline void show_in_root(const cam_test::TempRoot &root, pid_t pid)
{
    std::string link = root.path("/proc/" + std::to_string(pid));
    std::filesystem::create_directories(root.path("/proc"));
    symlink(("/proc/" + std::to_string(pid)).c_str(), link.c_str());
}

/* Processes whose environment holds CAM_ROOT=<root> (this one excluded),
 * with their command lines (arguments joined by blanks). */
inline std::vector<std::pair<pid_t, std::string>> root_processes(const cam_test::TempRoot &root)
{
    std::vector<std::pair<pid_t, std::string>> out;
    const std::string mark = "CAM_ROOT=" + root.dir();
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (struct dirent *e = readdir(d)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == getpid())
            continue;
        std::string base = std::string("/proc/") + e->d_name;
        std::string env = cam_test::read_file(base + "/environ");
        size_t at = env.find(mark);
        if (at == std::string::npos || (at != 0 && env[at - 1] != '\0') ||
            (at + mark.size() < env.size() && env[at + mark.size()] != '\0'))
            continue;
        std::string cmd = cam_test::read_file(base + "/cmdline");
        std::string stat = cam_test::read_file(base + "/stat");
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z')
            continue; /* a zombie is gone already */
        for (char &c : cmd)
            if (c == '\0')
                c = ' ';
        while (!cmd.empty() && cmd.back() == ' ')
            cmd.pop_back();
        out.emplace_back((pid_t)pid, cmd);
    }
    closedir(d);
    return out;
}

/* Ends every process of the root and reaps what this process inherited. */
inline void kill_root_processes(const cam_test::TempRoot &root)
{
    for (int round = 0; round < 50; round++) {
        auto procs = root_processes(root);
        for (auto &p : procs)
            kill(p.first, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (procs.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

/* "regvisor -D" in the root, its output (and that of the duskwatch
 * processes it starts) appended to the root's regvisor.out; true once it
 * holds its lock and its sensor pipe exists. */
inline bool start_regvisor_daemon(const cam_test::TempRoot &root, const char *time_scale)
{
    SpawnOptions o;
    o.capture = false;
    o.timeout_ms = 15000; /* bounds for a loaded machine */
    o.env = {std::string("CAM_TIME_SCALE=") + time_scale};
    SpawnResult r = spawn({"/bin/sh", "-c", "exec \"$0\" -D x >>\"$CAM_ROOT/regvisor.out\" 2>&1",
                           CAM_BIN_DIR "/regvisor"},
                          o);
    return r.status == 0 &&
           cam_test::wait_until(
               [&] { return !cam_test::read_file(root.path("/tmp/regvisor.lock")).empty(); }, 15000,
               10) &&
           cam_test::wait_until(
               [&] { return access(root.path("/tmp/sensor_pipe").c_str(), F_OK) == 0; }, 15000, 10);
}

} // namespace dw_test
