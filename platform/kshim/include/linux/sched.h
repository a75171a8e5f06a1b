/* The sleeping primitives the modules use. */
#ifndef KSHIM_LINUX_SCHED_H
#define KSHIM_LINUX_SCHED_H

#include "jiffies.h"

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2

#ifdef __cplusplus
extern "C" {
#endif

void set_current_state(int state);
/* Sleeps timeout ticks; returns the ticks left when woken early (never here). */
signed long schedule_timeout(signed long timeout);

#ifdef __cplusplus
}
#endif

#endif
