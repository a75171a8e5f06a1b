// Synchronisation: semaphores (all sleep on one condition), spinlocks and
// memory barriers, with the test's hook at each write barrier.
#include <atomic>
#include <condition_variable>
#include <sched.h>

#include "../host/kshim/kshim.h"
#include "../include/asm/semaphore.h"
#include "../include/asm/system.h"
#include "../include/linux/spinlock.h"
#include "kshim_internal.h"

namespace
{

/* Guards every semaphore's count. */
std::mutex sem_lock;
// One condition for every semaphore. up wakes all waiters, and each waiter rechecks its own count.
std::condition_variable sem_wake;

/* Guards the barrier hook, which runs outside it. */
std::mutex wmb_lock;
// Test callback run after each smp_wmb, or null for none.
kshim_barrier_hook wmb_hook;
void *wmb_hook_ctx;

void spin_acquire(spinlock_t *l)
{
    // Test-and-set: the exchange returns 1 while another holder has the lock. The loop yields the
    // CPU instead of spinning hot.
    while (__atomic_exchange_n(&l->lock, 1, __ATOMIC_ACQUIRE))
        sched_yield();
}

} // namespace

namespace kshim
{

// Only the hook is cleared; semaphore counts and spinlock words keep their state.
void sync_reset()
{
    std::lock_guard<std::mutex> g(wmb_lock);
    wmb_hook = nullptr;
    wmb_hook_ctx = nullptr;
}

} // namespace kshim

extern "C" {

void smp_mb(void)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void smp_rmb(void)
{
    std::atomic_thread_fence(std::memory_order_acquire);
}

void smp_wmb(void)
{
    std::atomic_thread_fence(std::memory_order_release);
    // The hook is copied under wmb_lock and called after the lock is released. A hook may
    // therefore call kshim_on_wmb or smp_wmb itself without deadlocking.
    kshim_barrier_hook hook;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(wmb_lock);
        hook = wmb_hook;
        ctx = wmb_hook_ctx;
    }
    if (hook)
        hook(ctx);
}

void kshim_on_wmb(kshim_barrier_hook hook, void *ctx)
{
    std::lock_guard<std::mutex> g(wmb_lock);
    wmb_hook = hook;
    wmb_hook_ctx = ctx;
}

void sema_init(struct semaphore *sem, int val)
{
    std::lock_guard<std::mutex> g(sem_lock);
    sem->count = val;
}

void down(struct semaphore *sem)
{
    std::unique_lock<std::mutex> g(sem_lock);
    // The predicate also guards against spurious wakeups and against wakeups meant for other
    // semaphores.
    sem_wake.wait(g, [sem] { return sem->count > 0; });
    sem->count--;
}

int down_interruptible(struct semaphore *sem)
{
    // The wait is never interrupted, so the result is always 0.
    down(sem);
    return 0;
}

int down_trylock(struct semaphore *sem)
{
    std::lock_guard<std::mutex> g(sem_lock);
    // Returns 1 at once when the count is not positive, without waiting.
    if (sem->count <= 0)
        return 1;
    sem->count--;
    return 0;
}

void up(struct semaphore *sem)
{
    {
        std::lock_guard<std::mutex> g(sem_lock);
        sem->count++;
    }
    // The notify happens after the lock is released, and it uses notify_all because the waiters
    // may be on different semaphores.
    sem_wake.notify_all();
}

void spin_lock_init(spinlock_t *lock)
{
    __atomic_store_n(&lock->lock, 0, __ATOMIC_RELEASE);
}

void spin_lock(spinlock_t *lock)
{
    spin_acquire(lock);
}

void spin_unlock(spinlock_t *lock)
{
    __atomic_store_n(&lock->lock, 0, __ATOMIC_RELEASE);
}

// No interrupt state exists here. The returned flags are always 0, and spin_unlock_irqrestore
// ignores them.
unsigned long kshim_spin_lock_irqsave(spinlock_t *lock)
{
    spin_acquire(lock);
    return 0;
}

void spin_unlock_irqrestore(spinlock_t *lock, unsigned long)
{
    spin_unlock(lock);
}

} // extern "C"
