/* Fixed-width and system types. Modules (built with __KERNEL__) get the
 * kernel's own definitions; the user-space side of the shim includes these
 * headers too and takes the C library's. */
#ifndef KSHIM_LINUX_TYPES_H
#define KSHIM_LINUX_TYPES_H

#include "compiler.h"

#ifdef __KERNEL__
typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ssize_t;
typedef long off_t;
typedef long long loff_t;
typedef unsigned int mode_t;
typedef int pid_t;
#else
#include <sys/types.h>
#endif

typedef unsigned char u8;
typedef signed char s8;
typedef unsigned short u16;
typedef signed short s16;
typedef unsigned int u32;
typedef signed int s32;
typedef unsigned long long u64;
typedef signed long long s64;

typedef u8 __u8;
typedef s8 __s8;
typedef u16 __u16;
typedef s16 __s16;
typedef u32 __u32;
typedef s32 __s32;

typedef unsigned int gfp_t;

#endif
