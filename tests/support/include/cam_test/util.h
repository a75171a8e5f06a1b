// Small helpers the tests of several components share.
#pragma once

#include <gtest/gtest.h>

#include "ports.h"
#include "root.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <sstream>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cam_test
{

/* Polls pred every poll_ms until it holds or timeout_ms have passed; the
 * last look comes after the deadline, so a slow machine still gets one. */
template <typename Pred> bool wait_until(Pred pred, int timeout_ms = 5000, int poll_ms = 5)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return pred();
}

/* How many times what occurs in text (overlapping occurrences count). */
inline int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

/* A listening socket on a port of the loopback the kernel picks (a server
 * that holds it from the start needs no claim), its number in *port; -1
 * when none can be had. rcvbuf: the receive buffer its connections get
 * (0: the system's), which must be set before listen() to shape their
 * window. */
inline int listen_loopback(int *port, int backlog = 8, int rcvbuf = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 ||
        (rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) < 0) ||
        bind(fd, (struct sockaddr *)&sa, sizeof sa) < 0 || listen(fd, backlog) < 0 ||
        getsockname(fd, (struct sockaddr *)&sa, &len) < 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

/* A figure of /proc/PID/status ("VmRSS:" in kB, "Threads:"), -1 when
 * the process or the field is absent. */
inline long proc_status(pid_t pid, const std::string &field)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) != 0)
            continue;
        std::istringstream figure(line.substr(field.size()));
        long n;
        return figure >> n ? n : -1;
    }
    return -1;
}

/* How many descriptors a process has open, -1 when it cannot be read. */
inline int open_descriptors(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

/* The lines of text, without their line ends. */
inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

/* What f printed on standard output. */
inline std::string printed(const std::function<void()> &f)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

#if defined(CAM_STUBS_DIR) && defined(CAM_BIN_DIR) && defined(CAM_SOURCE_DIR)
/* What ctest's environment gives a test, set up by the test itself so that
 * its binary run directly behaves the same: the stub programs, then this
 * build's programs, first on PATH, and the factory settings file. */
inline void use_test_environment()
{
    const std::string stubs = CAM_STUBS_DIR;
    const char *path = getenv("PATH");
    std::string old = path ? path : "/usr/bin:/bin";
    if (old.rfind(stubs + ":", 0) != 0)
        setenv("PATH", (stubs + ":" + CAM_BIN_DIR + ":" + old).c_str(), 1);
    setenv("CAM_NVRAM_DEFAULT", CAM_SOURCE_DIR "/etc/nvram.default", 0);
}
#endif

} // namespace cam_test
