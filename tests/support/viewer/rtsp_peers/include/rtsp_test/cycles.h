// Play/Stop or open/close cycles that must leave nothing behind: the
// process's descriptors and threads are counted before and after.
#pragma once

#include <cam_test/util.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <string>
#include <unistd.h>

namespace rtsp_test
{

/* Entries of a directory, not counting the dot files; -1 when it cannot be read. */
inline int count_entries(const char *dir)
{
    int n = 0;
    DIR *d = opendir(dir);
    if (!d)
        return -1;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

/* The process's descriptors and what they point at, a line each. */
inline std::string fd_list()
{
    std::string out;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = d ? readdir(d) : nullptr) {
        char target[256] = "";
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && e->d_name[0] != '.')
            out += std::string(e->d_name) + " " + std::string(target, (size_t)n) + "\n";
    }
    if (d)
        closedir(d);
    return out;
}

/* Runs cycle three times to settle, then VIDORA_CYCLES times (100 unless
 * set), and expects the process to hold no more descriptors and threads than
 * it did after the first three. A cycle's fatal failure ends the run. */
inline void expect_cycles_leave_nothing(const std::function<void()> &cycle)
{
    for (int i = 0; i < 3; i++)
        cycle();
    int fds = count_entries("/proc/self/fd"), threads = count_entries("/proc/self/task");
    int cycles = getenv("VIDORA_CYCLES") ? atoi(getenv("VIDORA_CYCLES")) : 100;
    for (int i = 0; i < cycles; i++) {
        cycle();
        if (::testing::Test::HasFatalFailure())
            return;
    }
    /* Idle pool threads of GLib leave in their own time. */
    EXPECT_TRUE(cam_test::wait_until(
        [&] {
            return count_entries("/proc/self/fd") <= fds &&
                   count_entries("/proc/self/task") <= threads;
        },
        30000, 100))
        << "fds " << fds << " -> " << count_entries("/proc/self/fd") << ", threads " << threads
        << " -> " << count_entries("/proc/self/task") << "\n"
        << fd_list();
}

} // namespace rtsp_test
