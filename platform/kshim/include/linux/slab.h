/*
 * Kernel heap. kzalloc returns zeroed memory, and GFP_ATOMIC asks for an allocation that does not
 * sleep.
 */
#ifndef KSHIM_LINUX_SLAB_H
#define KSHIM_LINUX_SLAB_H

#include "types.h"

#define GFP_ATOMIC 0x20u
#define GFP_KERNEL 0xd0u

#ifdef __cplusplus
extern "C" {
#endif

void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void kfree(const void *p);

#ifdef __cplusplus
}
#endif

#endif
