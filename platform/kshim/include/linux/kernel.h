/* printk, the formatting routines and the small helpers every module uses.
 * Only modules include this header (the C library declares the same
 * formatting routines for the user-space side). */
#ifndef KSHIM_LINUX_KERNEL_H
#define KSHIM_LINUX_KERNEL_H

#include "types.h"
#include "stddef.h"
#include "compiler.h"

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

#ifdef __cplusplus
extern "C" {
#endif

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int sscanf(const char *buf, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
/* The whole of s as one number that fits the type: an optional '+' (and '-'
 * for the signed ones), the digits of base (0: "0x" hex, "0" octal, else
 * decimal; 16 also takes a "0x"), at most one line feed after them. 0 with
 * *res set; -EINVAL for anything else, -ERANGE for a number that does not
 * fit, *res untouched. */
int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int kstrtoll(const char *s, unsigned int base, long long *res);
int kstrtoul(const char *s, unsigned int base, unsigned long *res);
int kstrtol(const char *s, unsigned int base, long *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtou16(const char *s, unsigned int base, unsigned short *res);
int kstrtos16(const char *s, unsigned int base, short *res);

#ifdef __cplusplus
}
#endif

#define ARRAY_SIZE(x) (sizeof(x) / sizeof((x)[0]))

#define min(x, y)                                                                                  \
    ({                                                                                             \
        __typeof__(x) _x = (x);                                                                    \
        __typeof__(y) _y = (y);                                                                    \
        (void)(&_x == &_y);                                                                        \
        _x < _y ? _x : _y;                                                                         \
    })
#define max(x, y)                                                                                  \
    ({                                                                                             \
        __typeof__(x) _x = (x);                                                                    \
        __typeof__(y) _y = (y);                                                                    \
        (void)(&_x == &_y);                                                                        \
        _x > _y ? _x : _y;                                                                         \
    })
#define min_t(type, x, y)                                                                          \
    ({                                                                                             \
        type __x = (x);                                                                            \
        type __y = (y);                                                                            \
        __x < __y ? __x : __y;                                                                     \
    })

#endif
