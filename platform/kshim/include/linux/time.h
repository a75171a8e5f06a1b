#ifndef KSHIM_LINUX_TIME_H
#define KSHIM_LINUX_TIME_H

#ifdef __KERNEL__
struct timeval {
    long tv_sec;
    long tv_usec;
};
#else
#include <sys/time.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Time of day; in the shim a test sets it. */
void do_gettimeofday(struct timeval *tv);

#ifdef __cplusplus
}
#endif

#endif
