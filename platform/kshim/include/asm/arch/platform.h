/* Services of the chip platform. */
#ifndef KSHIM_ASM_ARCH_PLATFORM_H
#define KSHIM_ASM_ARCH_PLATFORM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Chip revision; the low 4 bits count the silicon revision. */
unsigned int ft_get_version(void);
/* AHB clock in Hz. */
unsigned int ft_get_ahb_clk(void);

#ifdef __cplusplus
}
#endif

#endif
