/* The platform's service for physically contiguous memory. */
#ifndef KSHIM_ASM_ARCH_FMEM_H
#define KSHIM_ASM_ARCH_FMEM_H

#include "../../linux/types.h"
#include "../pgtable.h"

typedef u32 dma_addr_t;

#ifdef __cplusplus
extern "C" {
#endif

/* size bytes mapped with prot; stores the physical address, returns the
 * kernel virtual one (NULL when there is no memory). */
void *fmem_alloc(size_t size, dma_addr_t *phys, pgprot_t prot);
void fmem_free(size_t size, void *virt, dma_addr_t phys);

#ifdef __cplusplus
}
#endif

#endif
