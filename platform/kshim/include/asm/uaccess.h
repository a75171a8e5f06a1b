/* Copies between the caller's memory and the module's. Both return the
 * number of bytes that could not be copied (0 on success). */
#ifndef KSHIM_ASM_UACCESS_H
#define KSHIM_ASM_UACCESS_H

#include "../linux/compiler.h"

#ifdef __cplusplus
extern "C" {
#endif

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);

#ifdef __cplusplus
}
#endif

/* One value between the caller's memory and a variable: 0 or -EFAULT. */
#define get_user(x, ptr) (copy_from_user(&(x), (ptr), sizeof(*(ptr))) ? -14 : 0)
#define put_user(x, ptr)                                                                           \
    ({                                                                                             \
        __typeof__(*(ptr)) __pu_val = (x);                                                         \
        copy_to_user((ptr), &__pu_val, sizeof(*(ptr))) ? -14 : 0;                                  \
    })

#endif
