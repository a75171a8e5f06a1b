/* The sleeping primitives the modules use. */
#ifndef KSHIM_LINUX_SCHED_H
#define KSHIM_LINUX_SCHED_H

#include "jiffies.h"

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2

struct mm_struct;
struct task_struct {
    struct mm_struct *mm;
    int pid;
};

#ifdef __cplusplus
extern "C" {
#endif

/* The process a module runs for (one in the shim). */
struct task_struct *kshim_current(void);
#ifdef __KERNEL__
#define current (kshim_current())
#endif

void set_current_state(int state);
/* Sleeps timeout ticks; returns the ticks left when woken early (never here). */
signed long schedule_timeout(signed long timeout);

#ifdef __cplusplus
}
#endif

#endif
