/* Character devices on the misc major. In the shim a registered device is
 * found by its minor (kshim_misc_find) and driven through its operations. */
#ifndef KSHIM_LINUX_MISCDEVICE_H
#define KSHIM_LINUX_MISCDEVICE_H

#include "fs.h"

#define WATCHDOG_MINOR 130

struct miscdevice {
    int minor;
    const char *name;
    struct file_operations *fops;
    struct miscdevice *next;
};

#ifdef __cplusplus
extern "C" {
#endif

int misc_register(struct miscdevice *misc);
int misc_deregister(struct miscdevice *misc);

#ifdef __cplusplus
}
#endif

#endif
