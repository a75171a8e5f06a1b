// Time: a virtual clock that delays and sleeps advance instead of waiting,
// jiffies that follow it, the time of day a test sets, and the trace of
// waits and I2C transfers in order.
#include "../host/kshim/kshim.h"
#include "../include/linux/delay.h"
#include "../include/linux/jiffies.h"
#include "../include/linux/sched.h"
#include "../include/linux/time.h"
#include "kshim_internal.h"

namespace
{

/* Guards everything below. */
std::mutex clock_lock;

/* Clock in nanoseconds; jiffies follow it. */
unsigned long long clock_ns;
long time_of_day;

/* Trace: finished text plus the open segment's counters. */
std::string trace_done;
unsigned long seg_xfers, seg_ticks;

void advance(unsigned long long ns)
{
    clock_ns += ns;
    jiffies = (unsigned long)(clock_ns / (1000000000ull / HZ));
}

void flush_segment()
{
    if (!seg_xfers && !seg_ticks)
        return;
    if (!trace_done.empty())
        trace_done += ' ';
    if (seg_xfers)
        trace_done += "x" + std::to_string(seg_xfers);
    if (seg_xfers && seg_ticks)
        trace_done += '/';
    if (seg_ticks)
        trace_done += "t" + std::to_string(seg_ticks);
    seg_xfers = seg_ticks = 0;
}

/* A wait of ns, traced as what. */
void wait(unsigned long long ns, const std::string &what)
{
    std::lock_guard<std::mutex> g(clock_lock);
    advance(ns);
    flush_segment();
    if (!trace_done.empty())
        trace_done += ' ';
    trace_done += what;
}

} // namespace

namespace kshim
{

void trace_xfer()
{
    std::lock_guard<std::mutex> g(clock_lock);
    seg_xfers++;
}

void time_reset()
{
    std::lock_guard<std::mutex> g(clock_lock);
    trace_done.clear();
    seg_xfers = seg_ticks = 0;
    time_of_day = 0;
}

} // namespace kshim

extern "C" {

volatile unsigned long jiffies;

void do_gettimeofday(struct timeval *tv)
{
    std::lock_guard<std::mutex> g(clock_lock);
    tv->tv_sec = time_of_day;
    tv->tv_usec = 0;
}

void mdelay(unsigned long msecs)
{
    wait(msecs * 1000000ull, std::to_string(msecs) + "ms");
}

void udelay(unsigned long usecs)
{
    wait(usecs * 1000ull, std::to_string(usecs) + "us");
}

void ndelay(unsigned long nsecs)
{
    wait(nsecs, std::to_string(nsecs) + "ns");
}

void msleep(unsigned int msecs)
{
    wait(msecs * 1000000ull, "sleep" + std::to_string(msecs) + "ms");
}

void set_current_state(int) {}

signed long schedule_timeout(signed long timeout)
{
    std::lock_guard<std::mutex> g(clock_lock);
    if (timeout > 0) {
        advance((unsigned long long)timeout * (1000000000ull / HZ));
        seg_ticks += (unsigned long)timeout;
    }
    return 0;
}

unsigned long long kshim_now_us(void)
{
    std::lock_guard<std::mutex> g(clock_lock);
    return clock_ns / 1000;
}

const char *kshim_trace(void)
{
    std::lock_guard<std::mutex> g(clock_lock);
    flush_segment();
    return trace_done.c_str();
}

void kshim_trace_clear(void)
{
    std::lock_guard<std::mutex> g(clock_lock);
    trace_done.clear();
    seg_xfers = seg_ticks = 0;
}

void kshim_set_time_of_day(long sec)
{
    std::lock_guard<std::mutex> g(clock_lock);
    time_of_day = sec;
}

} // extern "C"
