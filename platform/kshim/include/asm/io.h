/* Register access through the platform's fixed kernel mappings. In the shim
 * the registers are a map of address to value that a test reads back. */
#ifndef KSHIM_ASM_IO_H
#define KSHIM_ASM_IO_H

#include "../linux/types.h"

#ifdef __cplusplus
extern "C" {
#endif

void writel(u32 value, volatile void __iomem *addr);
void writeb(u8 value, volatile void __iomem *addr);
u32 readl(const volatile void __iomem *addr);
u8 readb(const volatile void __iomem *addr);
void memcpy_toio(volatile void __iomem *dst, const void *src, size_t count);

#ifdef __cplusplus
}
#endif

/* The platform's I/O space is mapped at fixed kernel addresses. */
#define IO_ADDRESS(x) ((void __iomem *)(unsigned long)(x))

#endif
