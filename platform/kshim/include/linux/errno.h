/*
 * Positive error numbers with the kernel's values. Callers return them negated, as in kstrtoull's
 * -EINVAL, and get_user's -14 is -EFAULT.
 */
#ifndef KSHIM_LINUX_ERRNO_H
#define KSHIM_LINUX_ERRNO_H

#define EPERM 1
#define ENOENT 2
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define E2BIG 7
#define EAGAIN 11
#define ENOMEM 12
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define EINVAL 22
#define ENOSPC 28
#define ERANGE 34
#define ESPIPE 29
#define ENOIOCTLCMD 515
#define ENOTTY 25
#define ETIMEDOUT 110
#define EREMOTEIO 121

#endif
