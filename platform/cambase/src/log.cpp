// One logging seam: syslog on the camera, a plain file under test.
#include <cambase/base.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <syslog.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{
// Guards the identity, options and syslog_open below, and keeps file appends from interleaving.
std::mutex log_lock;
// openlog keeps the pointer it is given, so the identity lives in this static buffer, cut to 31
// characters.
char log_ident[32] = "cam";
int log_option = LOG_PID;
int log_facility = LOG_DAEMON;
bool syslog_open = false;
} // namespace

extern "C" void cam_openlog_with(const char *ident, int option, int facility)
{
    std::lock_guard<std::mutex> g(log_lock);
    snprintf(log_ident, sizeof log_ident, "%s", ident ? ident : "cam");
    log_option = option;
    log_facility = facility;
    // While CAM_SYSLOG_FILE is set, even empty, syslog is not opened here. cam_syslog opens it on
    // first use once it falls back.
    if (!getenv("CAM_SYSLOG_FILE")) {
        openlog(log_ident, log_option, log_facility);
        syslog_open = true;
    }
}

extern "C" void cam_openlog(const char *ident)
{
    cam_openlog_with(ident, LOG_PID, LOG_DAEMON);
}

extern "C" void cam_syslog(int level, const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);

    // The variable is read on every call, so logging follows its current value; an empty value
    // falls back to syslog.
    const char *file = getenv("CAM_SYSLOG_FILE");
    std::lock_guard<std::mutex> g(log_lock);
    if (file && *file) {
        FILE *f = fopen(file, "a");
        if (!f)
            return;
        // Indexed by priority 0 to 7; the mask keeps any level in range.
        static const char *names[] = {"emerg",   "alert",  "crit", "err",
                                      "warning", "notice", "info", "debug"};
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        size_t n = strlen(text);
        // Trailing newlines are cut so each record stays on one line.
        while (n && text[n - 1] == '\n')
            text[--n] = '\0';
        // For example, tv 12.345678 s, identity cam, pid 42 and info give "12.345 cam[42] info:
        // text".
        fprintf(f, "%ld.%03ld %s[%d] %s: %s\n", (long)tv.tv_sec, (long)tv.tv_usec / 1000, log_ident,
                (int)getpid(), names[LOG_PRI(level) & 7], text);
        fclose(f);
        /* syslog's own copy, as LOG_PERROR writes it */
        if (log_option & LOG_PERROR) {
            if (log_option & LOG_PID)
                fprintf(stderr, "%s[%d]: %s\n", log_ident, (int)getpid(), text);
            else
                fprintf(stderr, "%s: %s\n", log_ident, text);
        }
        return;
    }
    if (!syslog_open) {
        openlog(log_ident, log_option, log_facility);
        syslog_open = true;
    }
    syslog(level, "%s", text);
}
