/* Interrupt lines. In the shim a test raises a line (kshim_raise_irq) and
 * the registered handler runs in the test's thread. */
#ifndef KSHIM_LINUX_INTERRUPT_H
#define KSHIM_LINUX_INTERRUPT_H

struct pt_regs;

typedef int irqreturn_t;
#define IRQ_NONE 0
#define IRQ_HANDLED 1

#define SA_INTERRUPT 0x20000000u /* fast interrupt: the handler runs with interrupts off */
#define SA_SHIRQ 0x04000000u

#ifdef __cplusplus
extern "C" {
#endif

int request_irq(unsigned int irq, irqreturn_t (*handler)(int, void *, struct pt_regs *),
                unsigned long flags, const char *name, void *dev_id);
void free_irq(unsigned int irq, void *dev_id);

#ifdef __cplusplus
}
#endif

#endif
