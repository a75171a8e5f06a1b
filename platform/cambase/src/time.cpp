// Scaled time for the daemons' long waits ($CAM_TIME_SCALE).
#include <cambase/base.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

extern "C" double cam_time_scale(void)
{
    // Read once per process, on the first call. A missing variable, unparseable text (strtod gives
    // 0) or a value outside (0, 1000] gives 1.0.
    static const double scale = [] {
        const char *s = getenv("CAM_TIME_SCALE");
        double v = s ? strtod(s, nullptr) : 1.0;
        return (v > 0.0 && v <= 1000.0) ? v : 1.0;
    }();
    return scale;
}

extern "C" int64_t cam_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    double ms = (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
    // Dividing by the scale makes scaled time run faster: with 0.01, 50 real ms read as 5000.
    return (int64_t)(ms / cam_time_scale());
}

extern "C" void cam_sleep_ms(int64_t ms)
{
    if (ms <= 0)
        return;
    // Multiplying shrinks the real wait: 5000 ms at scale 0.01 sleeps 50 real ms.
    double real = (double)ms * cam_time_scale();
    struct timespec ts;
    ts.tv_sec = (time_t)(real / 1000.0);
    ts.tv_nsec = (long)((real - (double)ts.tv_sec * 1000.0) * 1e6);
    // A signal interrupts nanosleep, which stores the remaining time back in ts, so the loop
    // sleeps on until the full wait has passed.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}
