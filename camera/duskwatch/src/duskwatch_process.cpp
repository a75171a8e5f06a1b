// duskwatch's command line, its one-process-per-target pid files, the
// running flag and its signals.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cambase/base.h>
#include <camutil/camutil.h>
#include <duskwatch/duskwatch.h>

namespace
{

// Parses duskwatch's options into DuskwatchArgs and keeps one process per light target through a
// locked pid file per target. It also holds the running and signalled flags that the signal
// handler sets and loops poll. check_old_process must run first: it kills an earlier duskwatch
// named in the target's file, after confirming that pid's /proc cmdline, and writes the current
// pid. For AdjustIris it also kills the AutoIris process. duskwatch_remove_pid_file later deletes
// the file only while it still holds this pid, and duskwatch_sleep_ms waits in short slices so a
// stop signal ends waits promptly.
std::atomic<int> running{1};
// Set only by on_signal, so main can tell a signal from duskwatch_stop, which clears running
// alone.
std::atomic<int> signalled{0};

struct TargetInfo {
    const char *word; /* compared without case */
    const char *pid_file;
};

/* In LightTarget order. */
const TargetInfo targets[LT_COUNT] = {
    {"ICR", "/tmp/duskwatch_icr.pid"},           {"IMGCTRL", "/tmp/duskwatch_imgctrl.pid"},
    {"WHITELED", "/tmp/duskwatch_whiteled.pid"}, {"IRLED", "/tmp/duskwatch_irled.pid"},
    {"AutoIris", "/tmp/duskwatch_autoiris.pid"}, {"AdjustIris", "/tmp/duskwatch_adjustiris.pid"},
};

// Each long name returns the same letter as its short option in "ah:l:t:oc", so one switch handles
// both forms; -h is the day threshold, not help.
const struct option long_options[] = {
    {"auto", no_argument, nullptr, 'a'},
    {"on", no_argument, nullptr, 'o'},
    {"off", no_argument, nullptr, 'c'},
    {"threshold-day", required_argument, nullptr, 'h'},
    {"threshold-night", required_argument, nullptr, 'l'},
    {"effecttime", required_argument, nullptr, 't'},
    {nullptr, 0, nullptr, 0},
};

/* A whole decimal number within lo..hi; anything else refuses the line. */
bool number_arg(const char *text, long lo, long hi, int *out)
{
    // out is written only on success; for example "90000" for -t exceeds 86400 and is refused.
    long long v;
    if (cam_parse_int(text, lo, hi, 10, &v) < 0)
        return false;
    *out = (int)v;
    return true;
}

void on_signal(int)
{
    static const char msg[] = "Terminating...\n";
    // Uses write rather than stdio because it runs inside a signal handler; sizeof msg - 1 leaves
    // out the NUL.
    ssize_t r = write(STDOUT_FILENO, msg, sizeof msg - 1);
    (void)r;
    // Stored before running is cleared, so a loop that sees running drop because of a signal also
    // sees signalled set.
    signalled.store(1);
    running.store(0);
}

/* The process id a pid file holds, 0 when none. */
int read_pid(int fd)
{
    char buf[32] = {};
    // pread at offset 0 reads at most 31 bytes and leaves the file offset alone; the zeroed buffer
    // keeps the text terminated.
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return 0;
    // A trailing line end is trimmed first; "1234\n" gives 1234, while empty, non-numeric or
    // out-of-range text such as "0" gives 0.
    return (int)cam_parse_int(cam_trim_line_end({buf, (size_t)n}), 1, INT32_MAX).value_or(0);
}

/* Opens (creating) a pid file without following a link, locked, so two
 * processes starting at once for one target take turns. */
int open_pid_file(const char *path)
{
    std::string p = cam_path(path);
    // O_NOFOLLOW refuses a symbolic link at the path.
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    fchmod(fd, 0644); /* whatever the umask */
    // Blocks until any other holder closes its descriptor, retrying when a signal interrupts; the
    // lock lasts until fd is closed.
    while (flock(fd, LOCK_EX) < 0 && errno == EINTR) {
    }
    return fd;
}

/* Kills the duskwatch that a pid file names; returns its id or 0. */
int kill_named(int fd)
{
    int pid = read_pid(fd);
    // An empty file or one already naming this process kills nothing.
    if (pid <= 0 || pid == (int)getpid())
        return 0;
    // A recorded pid now used by some other program is never killed.
    if (!duskwatch_is_duskwatch(pid)) {
        printf("duskwatch : pid %d is not a duskwatch, left alone\n", pid);
        return 0;
    }
    printf("duskwatch : kill oldPid %d\n", pid);
    // SIGKILL gives the old process no chance to remove its pid file; the caller rewrites or
    // unlinks the file instead.
    kill(pid, SIGKILL);
    return pid;
}

} // namespace

extern "C" const char *light_target_name(int target)
{
    return target >= 0 && target < LT_COUNT ? targets[target].word : "?";
}

extern "C" const char *duskwatch_pid_file(int target)
{
    // nullptr for an unknown target, which duskwatch_remove_pid_file checks.
    return target >= 0 && target < LT_COUNT ? targets[target].pid_file : nullptr;
}

extern "C" int duskwatch_parse_args(int argc, char **argv, DuskwatchArgs *out)
{
    *out = DuskwatchArgs{};
    out->target = -1;
    out->day = DW_DAY_DEFAULT;
    out->night = DW_NIGHT_DEFAULT;
    out->effect = DW_EFFECT_DEFAULT;
    // An unknown option or missing argument reaches default with error left empty, so main prints
    // only the usage.
    opterr = 0;
    optind = 0; /* 0: a full re-initialisation of GNU getopt (tests parse often) */
    int c;
    while ((c = getopt_long(argc, argv, "ah:l:t:oc", long_options, nullptr)) != -1) {
        switch (c) {
        case 'a':
            // When several of -a, -o and -c are given, the last one wins.
            out->mode = LM_AUTO;
            break;
        case 'o':
            out->mode = LM_ON;
            break;
        case 'c':
            out->mode = LM_OFF;
            break;
        case 'h':
        case 'l':
        case 't': {
            // For example "-t 90000" fails with "not a number from 0 to 86400"; day and night are
            // bounded by DW_LUM_MAX.
            int *field = c == 'h' ? &out->day : c == 'l' ? &out->night : &out->effect;
            long hi = c == 't' ? 86400 : DW_LUM_MAX;
            if (!number_arg(optarg, 0, hi, field)) {
                snprintf(out->error, sizeof out->error, "not a number from 0 to %ld: \"%.40s\"", hi,
                         optarg);
                return -1;
            }
            break;
        }
        default:
            return -1;
        }
    }
    if (optind >= argc)
        return -1;
    // Only the first non-option word is matched, case-insensitively; further words are ignored.
    for (int t = 0; t < LT_COUNT; t++)
        if (!strcasecmp(argv[optind], targets[t].word))
            out->target = t;
    if (out->target < 0)
        return -1;
    // AutoIris defaults to on; the four targets up to IRLED need an explicit mode, AdjustIris
    // needs none.
    if (out->target == LT_AUTOIRIS && out->mode == LM_NONE)
        out->mode = LM_ON;
    if (out->target <= LT_IRLED && out->mode == LM_NONE)
        return -1;
    return 0;
}

extern "C" void duskwatch_usage(FILE *out, const char *argv0)
{
    const char *name = strrchr(argv0, '/') ? strrchr(argv0, '/') + 1 : argv0;
    fprintf(out, "Usage : %s [options] ICR|IRLED|WHITELED|IMGCTRL\n", name);
    fputs("Turn on/off or auto control ICR/IRLED/WHITELED/IMGCTRL/AutoIris/AdjustIris\n", out);
    fputs("Optional:\n", out);
    fputs(" -a, --auto\t   : auto mode\n", out);
    fputs(" -o, --on\t     : turn on\n", out);
    fputs(" -c, --off\t    : turn off\n", out);
    fputs(" -h, --threshold-day   : The threshold to turn to day mode 0-10000\n", out);
    fputs(" -l, --threshold-night  : The threshold to turn to night mode 0-10000\n", out);
    fputs(" -t, --effecttime     : The time period of reach threshold value\n", out);
    fputs("\nExample:\n", out);
    fprintf(out, "%s --auto --threshold-day 80 --threshold-night 40 --effecttime 5 ICR\n", name);
    fprintf(out, "%s -a -h 80 -l 40 -t 5 ICR\n", name);
    fputs("\n", out);
}

extern "C" int duskwatch_is_duskwatch(pid_t pid)
{
    char rel[64];
    snprintf(rel, sizeof rel, "/proc/%d/cmdline", (int)pid);
    int fd = open(cam_path(rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    // cmdline separates arguments with NULs, so the compare sees only the program path;
    // "/usr/bin/duskwatch" matches, "duskwatch-x" does not.
    buf[n] = '\0'; /* the first word ends at its own NUL */
    const char *slash = strrchr(buf, '/');
    return !strcmp(slash ? slash + 1 : buf, "duskwatch");
}

extern "C" int check_old_process(int target)
{
    // The AutoIris file is opened without O_CREAT, so nothing happens when it is absent.
    if (target == LT_ADJUSTIRIS) {
        /* A calibration drives the iris itself: the automatic iris goes. */
        cam::UniqueFd fd(open(cam_path(duskwatch_pid_file(LT_AUTOIRIS)).c_str(),
                              O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (fd) {
            while (flock(fd.get(), LOCK_EX) < 0 && errno == EINTR) {
            }
            kill_named(fd.get());
            unlink(cam_path(duskwatch_pid_file(LT_AUTOIRIS)).c_str());
        }
    }
    int old;
    {
        // The lock is held through the kill and the rewrite, so a start racing for the same target
        // waits, then reads this pid and kills this process.
        cam::UniqueFd fd(open_pid_file(duskwatch_pid_file(target)));
        if (!fd)
            return 0; /* no pid file: nothing killed, nothing written */
        old = kill_named(fd.get());
        char text[24];
        int len = snprintf(text, sizeof text, "%d", (int)getpid());
        // Truncating first matters when the new pid is shorter: old "12345" overwritten with "987"
        // would otherwise read "98745".
        if (ftruncate(fd.get(), 0) < 0 || pwrite(fd.get(), text, (size_t)len, 0) != len)
            cam_syslog(LOG_ERR, "duskwatch: cannot write %s", duskwatch_pid_file(target));
    } /* closing the file releases the lock */
    printf("check_old_process %d %d\n", target, old);
    return old;
}

extern "C" void duskwatch_remove_pid_file(int target)
{
    const char *path = duskwatch_pid_file(target);
    if (!path)
        return;
    std::string p = cam_path(path);
    cam::UniqueFd fd(open(p.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return;
    while (flock(fd.get(), LOCK_EX) < 0 && errno == EINTR) {
    }
    /* A successor has written its own id: the file is its now. */
    if (read_pid(fd.get()) == (int)getpid())
        unlink(p.c_str());
}

extern "C" int duskwatch_running(void)
{
    return running.load();
}

extern "C" void duskwatch_stop(void)
{
    // Leaves signalled clear, so main still exits 0 after a normal stop.
    running.store(0);
}

extern "C" int duskwatch_signalled(void)
{
    return signalled.load();
}

extern "C" void duskwatch_install_signals(void)
{
    cam_on_stop_signals(on_signal);
    // SIGCHLD gets its default disposition whatever was inherited, so child exit statuses stay
    // collectable by waitpid.
    signal(SIGCHLD, SIG_DFL);
}

extern "C" void duskwatch_sleep_ms(long ms)
{
    /* Slices short enough that a signal ends the wait promptly. */
    int64_t end = cam_now_ms() + ms;
    // Ends at the deadline or as soon as running is cleared; ms of zero or less returns at once.
    while (running.load()) {
        int64_t left = end - cam_now_ms();
        if (left <= 0)
            break;
        // Each slice is at most 50 ms of cam_now_ms time, scaled to real microseconds: 200 ms left
        // at scale 0.1 sleeps 5000 µs. The 1 µs floor still sleeps when the scale is tiny.
        long real_us = (long)((double)(left < 50 ? left : 50) * cam_time_scale() * 1000.0);
        if (real_us < 1)
            real_us = 1;
        struct timespec ts = {real_us / 1000000, (real_us % 1000000) * 1000L};
        nanosleep(&ts, nullptr);
    }
}

extern "C" int duskwatch_sensor_send(const char *line)
{
    // Up to 40 attempts 5 ms apart, about 200 ms of waiting in all; running is not checked here.
    for (int tries = 0; tries < 40; tries++) {
        if (send_pipe_msg("/tmp/sensor_pipe", line) == 0)
            return 0;
        struct timespec ts = {0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return -1;
}
