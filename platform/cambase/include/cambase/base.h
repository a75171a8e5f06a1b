// Platform base: the seams through which every camera program reaches the
// machine it runs on. On the camera they are thin; on a development machine
// they let a test run the whole system inside one private directory.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unistd.h>
#include <vector>
extern "C" {
#endif

/* ---- root prefix --------------------------------------------------------
 * Every fixed path of the system (/tmp/..., /proc/..., /dev/..., /etc/...,
 * /var/...) is resolved here: with $CAM_ROOT set the path is placed under it.
 * Writes the result into out (NUL-terminated) and returns out, or NULL when
 * it does not fit. */
char *cam_path_buf(const char *path, char *out, size_t cap);

/* ---- commands ------------------------------------------------------------
 * run_shell: for the system's own constant command lines only ("killall
 * spook"). Logs the text and runs it through /bin/sh -c. Returns the wait()
 * status, or -1 when it could not be run or was refused by the host guard. */
int run_shell(const char *text);

/* run_shell for a command the caller may have to give up waiting for:
 * keep_waiting is asked every 10 ms while the command runs; when it returns 0
 * the command's whole process group is ended (SIGTERM, then SIGKILL after
 * 200 ms) and -1 is returned. Otherwise the wait() status, as run_shell. */
int run_shell_while(const char *text, int (*keep_waiting)(void));

/* Non-zero when a command that would affect the host (reboot, killall, mount,
 * ifconfig, ...) may run at all: inside a private root, or in a camera build.
 * Inside a private root each such command must also pass
 * cam_host_command_path, which run_shell, run_shell_while and spawn ask. */
int cam_host_commands_allowed(void);

/* Whether the host command name (a name looked up on PATH, or a path) may run
 * here, and the file to run for it. In a camera build always, the file being
 * name itself. Elsewhere only inside a private root, and only when name
 * resolves, by its real path, to a file in the root's own bin/ or in the
 * development build's stub programs (so a link that leads out is refused).
 * 0 with the file in path (cap bytes), or -1 after one log line that names
 * the command and where it resolved. */
int cam_host_command_path(const char *name, char *path, size_t cap);

/* ---- files and text ------------------------------------------------------
 * Replaces the file at path (under the root prefix) with len bytes of data,
 * never following a link. 0, or -1. */
int cam_write_file(const char *path, const void *data, size_t len);
/* Copies src into dst of cap bytes, always NUL-terminated, never past cap.
 * Returns the length copied. */
size_t str_copy_to(char *dst, size_t cap, const char *src);
/* Reads all of text as one integer within [lo, hi]: an optional '-', then
 * digits in base (16 also takes a leading "0x"; base 0 reads "0x..." as hex
 * and anything else as decimal; CAM_BASE_PREFIXED reads a C literal, "0x..."
 * hex, "0..." octal, else decimal), nothing before or after. 0 with *out
 * set, or -1 with *out untouched. Every number read from outside
 * (arguments, pipes, files, requests) goes through this one reader. */
int cam_parse_int(const char *text, long long lo, long long hi, int base, long long *out);
/* No base of its own: the text's C prefix decides it, as for numbers
 * written in C, where "010" is eight and "0x10" sixteen. For settings and
 * tool arguments that have always been read that way. */
#define CAM_BASE_PREFIXED (-8)

/* ---- start of a daemon -----------------------------------------------------
 * Opens /dev/null onto whichever of descriptors 0, 1 and 2 is closed, so that
 * nothing the daemon opens later is taken for its input or output. */
void std_fds_open(void);
/* SIGTERM and SIGINT run handler, without SA_RESTART: a wait the program
 * blocks in ends early on a stop instead of sitting out its time. */
void cam_on_stop_signals(void (*handler)(int));

/* ---- time ------------------------------------------------------------------
 * $CAM_TIME_SCALE (default 1) compresses the daemons' long waits: with 0.01 a
 * 60 s wait takes 0.6 s and cam_now_ms() advances 100 times faster. */
double cam_time_scale(void);
/* The real monotonic clock, never scaled: for time-outs on devices and
 * peers, pacing and measuring. Inline, so that a plug-in that links nothing
 * of ours can use it. */
static inline int64_t cam_mono_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}
static inline int64_t cam_mono_ms(void)
{
    return cam_mono_ns() / 1000000;
}
int64_t cam_now_ms(void);      /* monotonic, scaled */
void cam_sleep_ms(int64_t ms); /* sleeps ms scaled */

/* ---- System V IPC ----------------------------------------------------------
 * Keys are offset by $CAM_IPC_KEY_BASE (default 0, the camera's own keys). */
key_t cam_ipc_key(key_t k);
/* Attach (creating when missing) a segment of exactly size bytes. A stale
 * segment of another size is removed and created again. *created (optional)
 * tells whether it is new. Returns the shmid or -1. */
int cam_shm_get(key_t key, size_t size, int mode, int *created);
/* Create or open a semaphore set of nsems; a new set starts at init. */
int cam_sem_get(key_t key, int nsems, int init);

/* ---- logging ---------------------------------------------------------------
 * Goes to syslog on the camera, or appended to $CAM_SYSLOG_FILE when set, so
 * tests read what a program logged. Levels are syslog's (LOG_ERR, LOG_DEBUG). */
void cam_openlog(const char *ident);
/* As cam_openlog, with syslog's options and facility (cam_openlog uses
 * LOG_PID and LOG_DAEMON). With LOG_PERROR every message is also copied to
 * standard error, when logging to $CAM_SYSLOG_FILE too. */
void cam_openlog_with(const char *ident, int option, int facility);
void cam_syslog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}

/* C++ conveniences over the same seams. */
std::string cam_path(std::string_view path);

/* One word for a shell line: returned as it is when it holds only characters
 * the shell takes literally (so the camera's own command texts stay exactly
 * as they are), else in single quotes with every ' written as '\''. Every
 * path that goes into a run_shell line goes through this. */
std::string shell_quote(std::string_view word);
/* shell_quote(cam_path(path)). */
std::string cam_path_quoted(std::string_view path);

/* cam_parse_int over a string_view: the number, or nothing. */
std::optional<long long> cam_parse_int(std::string_view text, long long lo, long long hi,
                                       int base = 10);

/* cam_parse_int into an integer of type T: within [lo, hi], by default T's
 * whole range. true with *out set, else false with *out untouched. */
template <typename T>
bool cam_parse_int_into(std::string_view text, T *out,
                        long long lo = static_cast<long long>(std::numeric_limits<T>::min()),
                        long long hi = static_cast<long long>(std::numeric_limits<T>::max()),
                        int base = 10)
{
    static_assert(std::is_integral_v<T> && (sizeof(T) < sizeof(long long) || std::is_signed_v<T>),
                  "T's range must fit in long long");
    const std::optional<long long> v = cam_parse_int(text, lo, hi, base);
    if (v)
        *out = static_cast<T>(*v);
    return v.has_value();
}

/* count decimal integers within [lo, hi] separated by sep, the whole text
 * ("640x480", "0,0,100,100"): true with out[0..count) set, else false with
 * out untouched. */
bool cam_parse_int_list(std::string_view text, char sep, long long lo, long long hi, long long *out,
                        int count);

/* The decimal number text begins with (blanks, an optional sign, digits),
 * held to [lo, hi]; what follows is left unread. For senders that have
 * always been read that way, where "12abc" is 12 and "0x10" is 0. *used
 * (optional) is set to the characters taken. Nothing when no digit comes. */
std::optional<long long> cam_parse_int_prefix(std::string_view text, long long lo, long long hi,
                                              size_t *used = nullptr);

/* The status of an HTTP status line, "HTTP/x.y NNN[ reason]": exactly
 * three digits, then a blank or the line's end; nothing for any other line. */
std::optional<int> cam_http_status(std::string_view line);

/* text without the line end and blanks it was read with (trailing spaces,
 * tabs, "\r" and "\n"): what echo leaves in a file, a reply's "\r\n". */
std::string_view cam_trim_line_end(std::string_view text);

namespace cam
{

/* Owns one descriptor: closes it when it goes out of scope or is reset; a
 * move hands it over and leaves -1 behind. For descriptors a function opens
 * and must close on every path. A record that C code also reads, or that is
 * copied about, keeps plain ints: C cannot hold this, and it cannot be copied. */
class UniqueFd
{
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    /* Gives the descriptor up without closing it. */
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

} // namespace cam

struct SpawnOptions {
    std::vector<std::string> env; /* extra "NAME=value" entries */
    std::string stdin_data;       /* written to the child's standard input */
    int timeout_ms = -1;          /* -1: wait without bound */
    bool capture = true;          /* collect stdout and stderr */
    bool background = false;      /* start and return at once; nothing collected */
};

struct SpawnResult {
    int status = -1; /* exit code (0..255), 128+signal when killed, -1 not started */
    bool timed_out = false;
    pid_t pid = -1; /* for background children */
    std::string out;
    std::string err;
};

/* Runs argv[0] (looked up on PATH) with the given arguments, no shell in
 * between: outside input is safe in argv. On a time-out the child's whole
 * process group is killed. */
SpawnResult spawn(const std::vector<std::string> &argv, const SpawnOptions &opts = {});
#endif
