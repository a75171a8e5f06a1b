/* Busy delays. In the shim they advance the virtual clock and are traced. */
#ifndef KSHIM_LINUX_DELAY_H
#define KSHIM_LINUX_DELAY_H

#ifdef __cplusplus
extern "C" {
#endif

void mdelay(unsigned long msecs);
void udelay(unsigned long usecs);
void ndelay(unsigned long nsecs);
void msleep(unsigned int msecs);

#ifdef __cplusplus
}
#endif

#endif
