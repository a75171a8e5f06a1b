// The kernel log: everything printk'd, for the test to read.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "../host/kshim/kshim.h"
#include "kshim_internal.h"

namespace
{

std::mutex log_lock;
// Holds every line logged since the last reset or clear.
std::string klog; /* under log_lock */

} // namespace

namespace kshim
{

void log_append(std::string_view text)
{
    std::lock_guard<std::mutex> g(log_lock);
    // The text is appended as is, with no length limit.
    klog += text;
}

void log_reset()
{
    std::lock_guard<std::mutex> g(log_lock);
    klog.clear();
}

} // namespace kshim

extern "C" {

int printk(const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    // The line is cut at 1023 characters. `n` is the full formatted length, so it can exceed what
    // was logged.
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(log_lock);
    klog += line;
    // Any value of the variable, even empty, mirrors the line to stderr.
    if (getenv("KSHIM_VERBOSE"))
        fputs(line, stderr);
    return n;
}

const char *kshim_log(void)
{
    std::lock_guard<std::mutex> g(log_lock);
    // The lock is released on return, so the pointer is only good until the next append or clear.
    return klog.c_str();
}

void kshim_log_clear(void)
{
    kshim::log_reset();
}

} // extern "C"
