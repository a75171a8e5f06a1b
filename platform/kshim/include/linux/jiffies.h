#ifndef KSHIM_LINUX_JIFFIES_H
#define KSHIM_LINUX_JIFFIES_H

#include "param.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Ticks since start of the virtual clock (HZ a second). */
extern volatile unsigned long jiffies;

#ifdef __cplusplus
}
#endif

#endif
