/* Counting semaphores. The shim sleeps on one condition of its own. */
#ifndef KSHIM_ASM_SEMAPHORE_H
#define KSHIM_ASM_SEMAPHORE_H

/* count is how many further down calls can take the semaphore without sleeping: 1 makes it a
   mutex, 0 starts it held. */
struct semaphore {
    int count;
};

#define __SEMAPHORE_INITIALIZER(name, n)                                                           \
    {                                                                                              \
        .count = (n)                                                                               \
    }
#define DECLARE_MUTEX(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)
/* Starting at 0 means the first down waits until some other path calls up. */
#define DECLARE_MUTEX_LOCKED(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 0)

#ifdef __cplusplus
extern "C" {
#endif

void sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem); /* 0 when taken */
int down_trylock(struct semaphore *sem);       /* 0 when taken, 1 when busy */
void up(struct semaphore *sem);

#ifdef __cplusplus
}
#endif

/* These are sema_init with 1 and with 0, the same starting counts as the two DECLARE forms above. */
#define init_MUTEX(sem) sema_init(sem, 1)
#define init_MUTEX_LOCKED(sem) sema_init(sem, 0)

#endif
