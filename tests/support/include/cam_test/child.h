// A program a test runs beside itself (a daemon, a peer, a stand-in): started
// in a process group of its own with its output in a file, waited for with a
// bound, and stopped with its whole group when the test is done with it.
// Programs a test just runs to completion go through spawn() instead.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cam_test
{

class Child
{
  public:
    Child() = default;
    /* Starts at once; see start(). */
    explicit Child(const std::vector<std::string> &argv, const std::string &out = "/dev/null",
                   const std::vector<std::string> &env = {})
    {
        start(argv, out, env);
    }
    ~Child() { stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    /* Runs argv (looked up on PATH when argv[0] has no '/') with stdout and
     * stderr appended to out ("": the test's own, where a sanitizer's report
     * of the program is seen), stdin from /dev/null, env ("NAME=value") added
     * to its environment, and the signal dispositions a program started from
     * a shell has. 0, or -1 when no process could be made. */
    int start(const std::vector<std::string> &argv, const std::string &out = "/dev/null",
              const std::vector<std::string> &env = {})
    {
        stop();
        status_ = -1;
        /* Everything the child needs is made before fork(): the test may run
         * threads, and a child of a threaded process must not allocate
         * (another thread may have held the allocator's lock). */
        std::vector<char *> a;
        for (const std::string &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        std::vector<std::string> added = env;
        std::vector<char *> e;
        for (std::string &s : added)
            e.push_back(s.data());
        for (char **p = environ; *p; p++) {
            const char *eq = strchr(*p, '=');
            size_t name = eq ? (size_t)(eq - *p) + 1 : strlen(*p);
            bool replaced = false;
            for (const std::string &s : added)
                replaced = replaced || s.compare(0, name, *p, name) == 0;
            if (!replaced)
                e.push_back(*p);
        }
        e.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);
            int in = open("/dev/null", O_RDONLY);
            if (in > 0) {
                dup2(in, 0);
                close(in);
            }
            int fd = out.empty() ? -1 : open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                if (fd > 2)
                    close(fd);
            }
            environ = e.data(); /* so that its PATH also finds argv[0] */
            execvp(a[0], a.data());
            _exit(127);
        }
        if (pid_ > 0)
            setpgid(pid_, pid_); /* no race with a stop() right after */
        return pid_ > 0 ? 0 : -1;
    }

    pid_t pid() const { return pid_; }
    /* Whether it still runs. Once it has ended, by whatever wait, the pid
     * is forgotten: it may already name another process. */
    bool alive()
    {
        if (pid_ <= 0)
            return false;
        int status;
        pid_t got;
        while ((got = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (got == 0)
            return true;
        if (got == pid_)
            status_ = status;
        /* else reaped by a wait outside this object: its status is lost */
        pid_ = -1;
        return false;
    }
    /* Waits up to ms for the end; true when it has ended. */
    bool wait_end(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (!alive())
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    /* Waits up to ms for the end; its exit code as exit_code(), or -1 when
     * it did not end in time (it is stopped when the object goes). */
    int wait_exit(int ms = 120000) { return wait_end(ms) ? exit_code() : -1; }
    /* The raw wait status of the ended program, -1 before its end. */
    int status() const { return status_; }
    /* Its exit code, 128 + the signal that ended it, or -1 while it runs. */
    int exit_code() const
    {
        if (status_ < 0)
            return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

    /* SIGTERM to the group; SIGKILL to the group when it has not ended within
     * grace_ms. The exit code as exit_code(), -1 when it had to be killed or
     * was never started. A program that has ended but is not yet reaped still
     * holds its pid, and so its group id: the group is signalled all the
     * same, for what it left running. One already reaped is not signalled:
     * its exit code is returned (-1 when a wait outside this object took it). */
    int stop(int grace_ms = 5000)
    {
        if (pid_ <= 0)
            return exit_code();
        siginfo_t si{};
        int r;
        while ((r = waitid(P_PID, pid_, &si, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
        }
        if (r < 0) { /* reaped by a wait outside this object */
            pid_ = -1;
            return exit_code();
        }
        kill(-pid_, SIGTERM);
        if (wait_end(grace_ms))
            return exit_code();
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

} // namespace cam_test
