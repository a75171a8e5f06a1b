/* Compiler annotations of the kernel. */
#ifndef KSHIM_LINUX_COMPILER_H
#define KSHIM_LINUX_COMPILER_H

#define __user
#define __iomem
#define __force
/* These are branch hints only: the !! turns any value into 0 or 1 so it can match the expected
   constant. */
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#ifndef __attribute_used__
#define __attribute_used__ __attribute__((__used__))
#endif
#define __maybe_unused __attribute__((__unused__))

#endif
