// Command runner and spawner. run_shell is for the system's own constant
// command lines; spawn takes an argv so outside input never reaches a shell.
#include <cam/base.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

// The environment handed to every child started by posix_spawn, so commands run with this
// process's variables.
extern char **environ;

namespace
{

/* Programs that change the machine itself. Under test they must be stubs on
 * PATH inside a private root; on a development host they never run for real. */
const char *const host_commands[] = {"reboot", "halt",     "poweroff", "killall", "mount",
                                     "umount", "ifconfig", "route",    "mdev",    nullptr};

// True when the command's base name is one of host_commands; a path is cut at its last '/', so
// "/sbin/reboot" matches as "reboot".
bool is_host_command(std::string_view word)
{
    size_t slash = word.rfind('/');
    if (slash != std::string_view::npos)
        word = word.substr(slash + 1);
    for (const char *const *c = host_commands; *c; c++)
        if (word == *c)
            return true;
    return false;
}

// Skips leading blanks and stops at a blank, ';', '&' or '|': "  killall spook; ls" yields
// "killall".
std::string_view first_word(const char *text)
{
    while (*text == ' ' || *text == '\t')
        text++;
    const char *end = text;
    while (*end && *end != ' ' && *end != '\t' && *end != ';' && *end != '&' && *end != '|')
        end++;
    return std::string_view(text, (size_t)(end - text));
}

// Turns a wait() status into one number: the exit code, or 128 plus the signal (SIGKILL, 9, gives
// 137), or -1 for any other state.
int decode_status(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

} // namespace

// A camera build always allows host commands; elsewhere only when $CAM_ROOT is set and not empty.
extern "C" int cam_host_commands_allowed(void)
{
#ifdef CAM_ON_CAMERA
    return 1;
#else
    const char *root = getenv("CAM_ROOT");
    return root && *root;
#endif
}

// Unlike spawn, this returns the raw wait() status, not decode_status's number, so callers read it
// with WIFEXITED/WEXITSTATUS.
extern "C" int run_shell(const char *text)
{
    if (!text)
        return -1;
    if (is_host_command(first_word(text)) && !cam_host_commands_allowed()) {
        cam_syslog(LOG_ERR, "run: refused \"%s\" outside a private root", text);
        return -1;
    }
    cam_syslog(LOG_DEBUG, "run: %s", text);
    pid_t pid;
    const char *argv[] = {"/bin/sh", "-c", text, nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return -1;
    int st = 0;
    // Retries a wait cut short by a signal, so the child is always reaped unless waitpid fails for
    // another reason.
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return st;
}

extern "C" int run_shell_while(const char *text, int (*keep_waiting)(void))
{
    if (!text)
        return -1;
    if (is_host_command(first_word(text)) && !cam_host_commands_allowed()) {
        cam_syslog(LOG_ERR, "run: refused \"%s\" outside a private root", text);
        return -1;
    }
    cam_syslog(LOG_DEBUG, "run: %s", text);
    /* A group of its own, so that giving up ends whatever the line started. */
    posix_spawnattr_t attr;
    // Process group 0 makes the shell the leader of a new group whose id is its pid, so kill(-pid)
    // below reaches the shell and every process it started.
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid;
    const char *argv[] = {"/bin/sh", "-c", text, nullptr};
    int err = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char **>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0)
        return -1;
    int st = 0;
    for (;;) {
        // WNOHANG returns 0 while the shell still runs, so keep_waiting is asked about every 10
        // ms.
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return st;
        if (r < 0 && errno != EINTR)
            return -1;
        // A null keep_waiting never gives up, which makes this a plain blocking run.
        if (keep_waiting && !keep_waiting())
            break;
        struct timespec ts = {0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    cam_syslog(LOG_DEBUG, "run: gave up waiting for \"%s\"", text);
    kill(-pid, SIGTERM);
    // Twenty rounds of 10 ms give the group about 200 ms to end on SIGTERM.
    for (int i = 0; i < 20; i++) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            kill(-pid, SIGKILL); /* what the line left behind in its group */
            return -1;
        }
        struct timespec ts = {0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    kill(-pid, SIGKILL);
    // Blocks until the killed shell is reaped so no zombie is left behind.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

// Letters, digits and "/._-+,:=@%" pass through unchanged; anything else, or an empty word, is
// quoted. "a b" becomes 'a b', and it's becomes 'it'\''s'.
std::string shell_quote(std::string_view word)
{
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               strchr("/._-+,:=@%", c) != nullptr;
    };
    // An empty word must become '' or it would vanish from the line.
    bool quote = word.empty();
    // NUL is tested apart because strchr finds the string's own terminator, so plain('\0') would
    // be true.
    for (char c : word)
        if (c == '\0' || !plain(c))
            quote = true;
    if (!quote)
        return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string cam_path_quoted(std::string_view path)
{
    return shell_quote(cam_path(path));
}

SpawnResult spawn(const std::vector<std::string> &argv, const SpawnOptions &opts)
{
    SpawnResult r;
    // The default result, with status -1 and pid -1, means nothing was started.
    if (argv.empty())
        return r;
    if (is_host_command(argv[0]) && !cam_host_commands_allowed()) {
        cam_syslog(LOG_ERR, "spawn: refused %s outside a private root", argv[0].c_str());
        return r;
    }
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // A background child is never read from, so its outputs are not piped.
    bool capture = opts.capture && !opts.background;
    // The stdin pipe is always made; a child given no data sees end of file at once. O_CLOEXEC
    // keeps these ends out of other programs, and dup2 in the child clears it on 0, 1 and 2.
    if (pipe2(in, O_CLOEXEC) < 0)
        return r;
    if (capture && (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0)
                close(fd);
        return r;
    }
    std::vector<char *> args;
    // The pointers borrow argv's strings, which outlive the exec.
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                close(fd);
        return r;
    }
    if (pid == 0) {
        // Both child and parent set the group, so it exists before either side relies on
        // kill(-pid).
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        // exec keeps the signal mask and ignored signals, so both are reset to let the program
        // behave normally.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        dup2(in[0], 0);
        if (capture) {
            dup2(out[1], 1);
            dup2(err[1], 2);
        }
        // putenv runs after fork, so the extra entries change only the child's environment.
        for (auto &e : opts.env)
            putenv(const_cast<char *>(e.c_str()));
        execvp(args[0], args.data());
        // 127 is what decode_status reports when the program could not be executed.
        _exit(127);
    }
    setpgid(pid, pid);
    r.pid = pid;
    close(in[0]);
    if (capture) {
        close(out[1]);
        close(err[1]);
    }
    // The caller owns a background child: it is not waited for here, and status 0 only means it
    // started.
    if (opts.background) {
        close(in[1]);
        r.status = 0;
        return r;
    }

    /* Feed stdin and drain both outputs together so no pipe fills up. */
    size_t fed = 0;
    int in_fd = in[1];
    if (opts.stdin_data.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // Non-blocking writes let the loop keep draining the outputs while the child is slow to
        // read its input.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int out_fd = capture ? out[0] : -1, err_fd = capture ? err[0] : -1;
    int64_t deadline = 0;
    if (opts.timeout_ms >= 0) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // The deadline is in monotonic milliseconds: a timeout of 1500 at 10000 gives 11500.
        deadline = (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000 + opts.timeout_ms;
    }
    int st = 0;
    bool reaped = false;
    for (;;) {
        struct pollfd p[3];
        int n = 0;
        if (in_fd >= 0)
            p[n++] = {in_fd, POLLOUT, 0};
        if (out_fd >= 0)
            p[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0)
            p[n++] = {err_fd, POLLIN, 0};
        // With no descriptor left to watch, the child is polled for exit and the loop sleeps
        // instead of calling poll.
        if (n == 0) {
            /* Outputs closed; the child may still run (or was never captured). */
            if (waitpid(pid, &st, WNOHANG) == pid) {
                reaped = true;
                break;
            }
        }
        int wait_ms = 50;
        if (opts.timeout_ms >= 0) {
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            int64_t now = (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
            if (now >= deadline) {
                r.timed_out = true;
                kill(-pid, SIGKILL);
                break;
            }
            // Shortens the last wait so the deadline is kept: at 11480 the wait is 20 ms, not 50.
            if (deadline - now < wait_ms)
                wait_ms = (int)(deadline - now);
        }
        if (n == 0) {
            struct timespec ts = {0, (long)wait_ms * 1000000L};
            nanosleep(&ts, nullptr);
            continue;
        }
        if (poll(p, (nfds_t)n, wait_ms) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; i++) {
            if (!p[i].revents)
                continue;
            if (p[i].fd == in_fd) {
                ssize_t w =
                    write(in_fd, opts.stdin_data.data() + fed, opts.stdin_data.size() - fed);
                if (w > 0)
                    fed += (size_t)w;
                // A write error other than EAGAIN or EINTR counts all input as fed, so stdin is
                // closed and the loop carries on.
                if (w < 0 && errno != EAGAIN && errno != EINTR)
                    fed = opts.stdin_data.size();
                if (fed >= opts.stdin_data.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[4096];
            // A read of 0, or an error other than EINTR or EAGAIN, closes that output and stops
            // watching it.
            ssize_t got = read(p[i].fd, buf, sizeof buf);
            if (got > 0) {
                (p[i].fd == out_fd ? r.out : r.err).append(buf, (size_t)got);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (p[i].fd == out_fd) {
                    close(out_fd);
                    out_fd = -1;
                } else {
                    close(err_fd);
                    err_fd = -1;
                }
            }
        }
    }
    for (int fd : {in_fd, out_fd, err_fd})
        if (fd >= 0)
            close(fd);
    // After a time-out or a poll error the child is still unreaped, so this blocks until it ends.
    if (!reaped) {
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
    r.status = decode_status(st);
    return r;
}
