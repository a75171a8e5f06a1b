/* The Linux watchdog interface. */
#ifndef KSHIM_LINUX_WATCHDOG_H
#define KSHIM_LINUX_WATCHDOG_H

#include "types.h"

struct watchdog_info {
    __u32 options;
    __u32 firmware_version;
    __u8 identity[32];
};

#define WDIOC_GETSUPPORT 0x80285700u /* _IOR('W', 0, struct watchdog_info) */
#define WDIOC_GETSTATUS 0x80045701u  /* _IOR('W', 1, int) */
#define WDIOC_KEEPALIVE 0x80045705u  /* _IOR('W', 5, int) */

#endif
