/* The chip's GPIO driver module (fgpio), as its clients call it. */
#ifndef KSHIM_ASM_ARCH_FGPIO_H
#define KSHIM_ASM_ARCH_FGPIO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Enables (enable = the mask) or disables (0) the masked pins' interrupts. */
void set_int(int port, unsigned int mask, unsigned int enable);
/* Direction of the masked pins: 0 input. */
void set_data_direct(int port, unsigned int mask, unsigned int direction);
/* Trigger set-up: a record of ten 32-bit words whose meaning is fgpio's. */
void set_int_func(unsigned int *record);
/* Input levels of the port; the masked bits are valid. */
unsigned int read_data_input(int port, unsigned int mask);
/* Acknowledges the pending interrupts of the masked pins. */
void int_clear(int port, unsigned int mask);

#ifdef __cplusplus
}
#endif

#endif
