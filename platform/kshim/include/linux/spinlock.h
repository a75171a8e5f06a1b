/*
 * Spinlocks for the modules, with the kernel's macro forms mapped onto a few shim calls.
 */
#ifndef KSHIM_LINUX_SPINLOCK_H
#define KSHIM_LINUX_SPINLOCK_H

typedef struct {
    volatile int lock;
} spinlock_t;

#define SPIN_LOCK_UNLOCKED                                                                         \
    {                                                                                              \
        .lock = 0                                                                                  \
    }
#define DEFINE_SPINLOCK(x) spinlock_t x = SPIN_LOCK_UNLOCKED

#ifdef __cplusplus
extern "C" {
#endif

void spin_lock_init(spinlock_t *lock);
void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);
unsigned long kshim_spin_lock_irqsave(spinlock_t *lock);
void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);

#ifdef __cplusplus
}
#endif

/* This assigns flags from the shim call, so flags must be an lvalue that goes back unchanged to
   spin_unlock_irqrestore. */
#define spin_lock_irqsave(lock, flags) ((flags) = kshim_spin_lock_irqsave(lock))
/* The _irq forms are plain spin_lock and spin_unlock here, so they turn no interrupts off. */
#define spin_lock_irq(lock) spin_lock(lock)
#define spin_unlock_irq(lock) spin_unlock(lock)

#endif
