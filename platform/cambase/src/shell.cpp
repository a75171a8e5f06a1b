// Command runner and spawner. run_shell is for the system's own constant
// command lines; spawn takes an argv so outside input never reaches a shell.
#include <cambase/base.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <syslog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

/* Programs that change the machine itself. Under test they must be stubs on
 * PATH inside a private root; on a development host they never run for real. */
const char *const host_commands[] = {"reboot", "halt",     "poweroff", "killall", "mount",
                                     "umount", "ifconfig", "route",    "mdev",    nullptr};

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

/* Whether c ends one command of a line and starts the next (";", "&&",
 * "||", a pipe, a command put in the background, a group or subshell). */
bool starts_a_command(char c)
{
    return c == ';' || c == '&' || c == '|' || c == '\n' || c == '(' || c == ')' || c == '{' ||
           c == '}' || c == '`';
}

/* Where the word that starts at text ends: at a blank or the end of its
 * command. */
const char *first_word_end(const char *text)
{
    while (*text && *text != ' ' && *text != '\t' && !starts_a_command(*text))
        text++;
    return text;
}

std::string_view first_word(const char *text)
{
    while (*text == ' ' || *text == '\t')
        text++;
    return std::string_view(text, (size_t)(first_word_end(text) - text));
}

#ifndef CAM_ON_CAMERA
/* The file that sh or execvp would run for word with this PATH: a word with
 * a slash names its file; otherwise the first executable regular file in
 * PATH's folders (an empty entry is the current folder; no PATH is the
 * shell's own default). Empty when there is none. */
std::string find_command(std::string_view word, const char *path)
{
    if (word.empty())
        return {};
    if (word.find('/') != std::string_view::npos)
        return std::string(word);
    std::string_view dirs =
        path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    for (;;) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string file = (dir.empty() ? std::string(".") : std::string(dir)) + "/";
        file += word;
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            return file;
        if (colon == std::string_view::npos)
            return {};
        dirs.remove_prefix(colon + 1);
    }
}

/* True when the real path real_file lies inside folder dir (itself taken by
 * its real path). */
bool inside_folder(const std::string &real_file, const char *dir)
{
    char real_dir[PATH_MAX];
    if (!dir || !*dir || !realpath(dir, real_dir))
        return false;
    std::string prefix = real_dir;
    if (prefix.back() != '/')
        prefix += '/';
    return real_file.compare(0, prefix.size(), prefix) == 0;
}
#endif

/* Whether the host command word may run, looked up with this PATH: 0 with
 * *run the file to run (empty in a camera build, where the word runs as
 * it is), or -1 with *why what refused it.
 *
 * Off the camera a private root alone is not enough: a daemon run by hand
 * with CAM_ROOT set and a plain PATH would find the machine's own killall
 * and end every camera's server. So the word must resolve, by its real
 * path (a link that leads out is refused), to a file in the root's bin/ or
 * in the stub programs' folder of the source tree this library was built
 * from. That folder is compiled in (CAM_HOST_STUBS_DIR, set by
 * platform/cambase's CMake for builds that are not the camera's), not read
 * from the environment, so nothing outside the build can name a folder of
 * its choosing. */
int host_command_check(std::string_view word, const char *path, std::string *run, std::string *why)
{
#ifdef CAM_ON_CAMERA
    (void)word;
    (void)path;
    (void)why;
    run->clear();
    return 0;
#else
    if (!cam_host_commands_allowed()) {
        *why = "outside a private root";
        return -1;
    }
    std::string found = find_command(word, path);
    char real[PATH_MAX];
    if (found.empty() || !realpath(found.c_str(), real)) {
        *why = std::string(word) + " is not found on PATH";
        return -1;
    }
    std::string root_bin = cam_path("/bin");
#ifdef CAM_HOST_STUBS_DIR
    const char *stubs = CAM_HOST_STUBS_DIR;
#else
    const char *stubs = nullptr;
#endif
    if (inside_folder(real, root_bin.c_str()) || inside_folder(real, stubs)) {
        *run = found;
        return 0;
    }
    *why = std::string(word) + " resolves to " + real + ", outside " + root_bin;
    return -1;
#endif
}

int decode_status(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

} // namespace

extern "C" int cam_host_commands_allowed(void)
{
#ifdef CAM_ON_CAMERA
    return 1;
#else
    const char *root = getenv("CAM_ROOT");
    return root && *root;
#endif
}

extern "C" int cam_host_command_path(const char *name, char *path, size_t cap)
{
    if (!name || !path || cap == 0)
        return -1;
    std::string run, why;
    if (host_command_check(name, getenv("PATH"), &run, &why) != 0) {
        cam_syslog(LOG_ERR, "host command: refused %s: %s", name, why.c_str());
        return -1;
    }
    if (run.empty())
        run = name;
    if (run.size() >= cap)
        return -1;
    memcpy(path, run.c_str(), run.size() + 1);
    return 0;
}

namespace
{

/* The line sh is to run, or nothing when the guard refuses it (logged). A
 * line may hold several commands ("castcfg; killall spook"): the first word
 * of each is looked at, not only the line's first. A host command runs as
 * the very file the guard let through, so sh cannot find another one on its
 * way. */
std::optional<std::string> shell_line(const char *text)
{
    std::string line;
    const char *p = text;
    while (*p) {
        if (starts_a_command(*p) || *p == ' ' || *p == '\t') {
            line += *p++;
            continue;
        }
        std::string_view word = first_word(p);
        const char *end = first_word_end(word.data());
        line.append(p, word.data());
        if (is_host_command(word)) {
            std::string run, why;
            if (host_command_check(word, getenv("PATH"), &run, &why) != 0) {
                cam_syslog(LOG_ERR, "run: refused \"%s\": %s", text, why.c_str());
                return std::nullopt;
            }
            line += run.empty() ? std::string(word) : shell_quote(run);
        } else {
            line.append(word.data(), end);
        }
        /* The rest of this command: its arguments. */
        p = end;
        while (*p && !starts_a_command(*p))
            line += *p++;
    }
    return line;
}

} // namespace

extern "C" int run_shell(const char *text)
{
    if (!text)
        return -1;
    std::optional<std::string> line = shell_line(text);
    if (!line)
        return -1;
    cam_syslog(LOG_DEBUG, "run: %s", text);
    pid_t pid;
    const char *argv[] = {"/bin/sh", "-c", line->c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return -1;
    int st = 0;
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
    std::optional<std::string> line = shell_line(text);
    if (!line)
        return -1;
    cam_syslog(LOG_DEBUG, "run: %s", text);
    /* A group of its own, so that giving up ends whatever the line started. */
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid;
    const char *argv[] = {"/bin/sh", "-c", line->c_str(), nullptr};
    int err = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char **>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0)
        return -1;
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return st;
        if (r < 0 && errno != EINTR)
            return -1;
        if (keep_waiting && !keep_waiting())
            break;
        struct timespec ts = {0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    cam_syslog(LOG_DEBUG, "run: gave up waiting for \"%s\"", text);
    kill(-pid, SIGTERM);
    for (int i = 0; i < 20; i++) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            kill(-pid, SIGKILL); /* what the line left behind in its group */
            return -1;
        }
        struct timespec ts = {0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    kill(-pid, SIGKILL);
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

std::string shell_quote(std::string_view word)
{
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               strchr("/._-+,:=@%", c) != nullptr;
    };
    bool quote = word.empty();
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

namespace
{

/* The child's pipes: standard input always, output and error when captured. */
struct SpawnPipes {
    cam::UniqueFd in_read, in_write;
    cam::UniqueFd out_read, out_write;
    cam::UniqueFd err_read, err_write;
};

bool make_pipe(cam::UniqueFd *read_end, cam::UniqueFd *write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        return false;
    read_end->reset(fds[0]);
    write_end->reset(fds[1]);
    return true;
}

bool spawn_pipes(bool capture, SpawnPipes *p)
{
    if (!make_pipe(&p->in_read, &p->in_write))
        return false;
    return !capture ||
           (make_pipe(&p->out_read, &p->out_write) && make_pipe(&p->err_read, &p->err_write));
}

/* In the forked child: a process group of its own (so a time-out ends all it
 * started), default signals, the pipes on 0-2 and the extra environment.
 * file: what to run when the host guard chose it, else null (args[0] on
 * PATH). */
[[noreturn]] void spawn_child(const char *file, char *const *args, const SpawnOptions &opts,
                              const SpawnPipes &p, bool capture)
{
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    dup2(p.in_read.get(), 0);
    if (capture) {
        dup2(p.out_write.get(), 1);
        dup2(p.err_write.get(), 2);
    }
    for (auto &e : opts.env)
        putenv(const_cast<char *>(e.c_str()));
    if (file)
        execv(file, args);
    else
        execvp(args[0], args);
    _exit(127);
}

/* Writes what is left of stdin_data; closes the pipe once all is written or
 * the child stopped reading. */
void feed_stdin(const SpawnOptions &opts, size_t *fed, cam::UniqueFd *in)
{
    ssize_t w = write(in->get(), opts.stdin_data.data() + *fed, opts.stdin_data.size() - *fed);
    if (w > 0)
        *fed += (size_t)w;
    if (w < 0 && errno != EAGAIN && errno != EINTR)
        *fed = opts.stdin_data.size();
    if (*fed >= opts.stdin_data.size())
        in->reset();
}

/* Appends what one output pipe has; closes it at its end. */
void drain_output(cam::UniqueFd *from, std::string *to)
{
    char buf[4096];
    ssize_t got = read(from->get(), buf, sizeof buf);
    if (got > 0)
        to->append(buf, (size_t)got);
    else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        from->reset();
}

/* Feeds stdin and drains both outputs together so no pipe fills up, until
 * the outputs have closed and the child has ended, or the time-out (the
 * child's group is then killed). True when the child was reaped, its wait
 * status in *st. */
bool spawn_pump(pid_t pid, const SpawnOptions &opts, SpawnPipes *p, SpawnResult *r, int *st)
{
    size_t fed = 0;
    if (opts.stdin_data.empty())
        p->in_write.reset();
    else
        fcntl(p->in_write.get(), F_SETFL, O_NONBLOCK);
    int64_t deadline = opts.timeout_ms >= 0 ? cam_mono_ms() + opts.timeout_ms : 0;
    for (;;) {
        struct pollfd fds[3];
        int n = 0;
        for (const cam::UniqueFd *fd : {&p->in_write, &p->out_read, &p->err_read})
            if (*fd)
                fds[n++] = {fd->get(), fd == &p->in_write ? (short)POLLOUT : (short)POLLIN, 0};
        /* Outputs closed; the child may still run (or was never captured). */
        if (n == 0 && waitpid(pid, st, WNOHANG) == pid)
            return true;
        int wait_ms = 50;
        if (opts.timeout_ms >= 0) {
            int64_t now = cam_mono_ms();
            if (now >= deadline) {
                r->timed_out = true;
                kill(-pid, SIGKILL);
                return false;
            }
            if (deadline - now < wait_ms)
                wait_ms = (int)(deadline - now);
        }
        if (n == 0) {
            struct timespec ts = {0, (long)wait_ms * 1000000L};
            nanosleep(&ts, nullptr);
            continue;
        }
        if (poll(fds, (nfds_t)n, wait_ms) < 0 && errno != EINTR)
            return false;
        for (int i = 0; i < n; i++) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == p->in_write.get())
                feed_stdin(opts, &fed, &p->in_write);
            else if (fds[i].fd == p->out_read.get())
                drain_output(&p->out_read, &r->out);
            else if (fds[i].fd == p->err_read.get())
                drain_output(&p->err_read, &r->err);
        }
    }
}

} // namespace

SpawnResult spawn(const std::vector<std::string> &argv, const SpawnOptions &opts)
{
    SpawnResult r;
    if (argv.empty())
        return r;
    /* A host command is looked up with the PATH the child will have, and
     * the child runs the file the guard let through. */
    std::string host_file;
    if (is_host_command(argv[0])) {
        const char *path = getenv("PATH");
        for (const std::string &e : opts.env)
            if (e.rfind("PATH=", 0) == 0)
                path = e.c_str() + 5;
        std::string why;
        if (host_command_check(argv[0], path, &host_file, &why) != 0) {
            cam_syslog(LOG_ERR, "spawn: refused %s: %s", argv[0].c_str(), why.c_str());
            return r;
        }
    }
    bool capture = opts.capture && !opts.background;
    SpawnPipes p;
    if (!spawn_pipes(capture, &p))
        return r;
    /* Built before the fork: the child only calls what is safe after it. */
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0)
        spawn_child(host_file.empty() ? nullptr : host_file.c_str(), args.data(), opts, p, capture);
    setpgid(pid, pid);
    r.pid = pid;
    p.in_read.reset();
    p.out_write.reset();
    p.err_write.reset();
    if (opts.background) {
        r.status = 0;
        return r;
    }
    int st = 0;
    bool reaped = spawn_pump(pid, opts, &p, &r, &st);
    /* Closed before the wait: a child still reading its input sees the end. */
    p.in_write.reset();
    p.out_read.reset();
    p.err_read.reset();
    if (!reaped) {
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
    r.status = decode_status(st);
    return r;
}
