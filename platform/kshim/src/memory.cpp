// Memory: kmalloc and its accounting, copies to and from user space with
// their injected faults, the chip's contiguous memory (fmem) and the page
// tables of the shim's one user process.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "../host/kshim/kshim.h"
#include "../include/asm/arch/fmem.h"
#include "../include/asm/pgtable.h"
#include "../include/asm/uaccess.h"
#include "../include/linux/sched.h"
#include "../include/linux/slab.h"
#include "kshim_internal.h"

namespace
{

/* Guards everything below. */
std::mutex mem_lock;

// Injected-failure counters: while one is positive, each call it governs fails and decrements it,
// so the value set is how many consecutive calls fail.
int kmalloc_failures;
int copy_failures;
int copy_to_failures;
// Live `kmalloc` pointers mapped to the size requested (0 for zero-byte requests).
// `kshim_kmalloc_outstanding` sums these sizes.
std::map<void *, size_t> kmalloc_blocks;

int fmem_failures;
size_t fmem_last_size;
unsigned long fmem_last_prot;
std::map<void *, size_t> fmem_blocks;
// The next fake physical address to hand out. It only grows: neither `fmem_free` nor
// `memory_reset` rewinds it.
u32 fmem_next_phys = 0x20000000;

/* First-level table of the one process and its second-level tables. */
std::vector<pgd_t> user_pgd(4096);
// Second-level tables keyed by first-level index. `user_pgd` stores each vector's data pointer, so
// a table must never be resized once assigned.
std::map<unsigned long, std::vector<pte_t>> user_ptes;
// Points at `user_pgd`'s storage, which stays valid because `user_pgd` is filled in place and
// never resized.
mm_struct user_mm{user_pgd.data()};
task_struct user_task{&user_mm, 1};

/* A copy between user and kernel space: the bytes not copied, all of them
 * while the injected failures (counted in failures) last. */
unsigned long user_copy(void *to, const void *from, unsigned long n, int &failures)
{
    {
        // The lock covers only the counter check, so the copy itself runs unlocked. A failure
        // reports all n bytes as not copied, the kernel convention for these calls.
        std::lock_guard<std::mutex> g(mem_lock);
        if (failures > 0) {
            failures--;
            return n;
        }
    }
    memcpy(to, from, n);
    return 0;
}

} // namespace

namespace kshim
{

void memory_reset()
{
    std::lock_guard<std::mutex> g(mem_lock);
    // Clears the injected failures, the last fmem request and the page tables. Live `kmalloc` and
    // fmem blocks and `fmem_next_phys` are kept.
    kmalloc_failures = 0;
    copy_failures = 0;
    copy_to_failures = 0;
    fmem_failures = 0;
    fmem_last_size = 0;
    fmem_last_prot = 0;
    std::fill(user_pgd.begin(), user_pgd.end(), 0);
    user_ptes.clear();
}

} // namespace kshim

extern "C" {

void *kmalloc(size_t size, gfp_t)
{
    {
        std::lock_guard<std::mutex> g(mem_lock);
        // An injected failure returns null before anything is allocated or recorded.
        if (kmalloc_failures > 0) {
            kmalloc_failures--;
            return nullptr;
        }
    }
    // A zero-byte request still gets a distinct non-null pointer from `malloc(1)`, while the size
    // recorded stays 0.
    void *p = malloc(size ? size : 1);
    if (p) {
        std::lock_guard<std::mutex> g(mem_lock);
        kmalloc_blocks[p] = size;
    }
    return p;
}

void *kzalloc(size_t size, gfp_t flags)
{
    void *p = kmalloc(size, flags);
    // Only the `size` bytes requested are zeroed.
    if (p)
        memset(p, 0, size);
    return p;
}

void kfree(const void *p)
{
    if (!p)
        return;
    {
        std::lock_guard<std::mutex> g(mem_lock);
        // Erasing a pointer that is not tracked does nothing; the pointer is still passed to
        // `free`.
        kmalloc_blocks.erase(const_cast<void *>(p));
    }
    free(const_cast<void *>(p));
}

unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
    return user_copy(to, from, n, copy_failures);
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
    return user_copy(to, from, n, copy_to_failures);
}

pgprot_t pgprot_kernel = L_PTE_PRESENT | 0x5F;

void *fmem_alloc(size_t size, dma_addr_t *phys, pgprot_t prot)
{
    std::lock_guard<std::mutex> g(mem_lock);
    // The size and protection are recorded before the failure check, so a test can inspect what an
    // injected-failed call asked for.
    fmem_last_size = size;
    fmem_last_prot = prot;
    if (fmem_failures > 0) {
        fmem_failures--;
        return nullptr;
    }
    // `aligned_alloc` needs a size that is a multiple of the alignment, so the size is rounded up
    // to whole 4096-byte pages: 5000 becomes 8192.
    void *p = aligned_alloc(4096, (size + 4095) / 4096 * 4096);
    if (!p)
        return nullptr;
    fmem_blocks[p] = size;
    *phys = fmem_next_phys;
    // Addresses advance by the size rounded up to 64 KiB. A first call of 5000 bytes gets
    // 0x20000000, and the next gets 0x20010000. A zero-size call does not advance the address.
    fmem_next_phys += (u32)((size + 0xFFFF) & ~0xFFFFu);
    return p;
}

void fmem_free(size_t, void *virt, dma_addr_t)
{
    std::lock_guard<std::mutex> g(mem_lock);
    // Only blocks handed out by `fmem_alloc` are freed; other pointers are ignored. The size and
    // physical-address arguments play no part.
    if (fmem_blocks.erase(virt))
        free(virt);
}

struct task_struct *kshim_current(void)
{
    // There is only one task, so every caller shares the same `mm` and page tables.
    return &user_task;
}

void kshim_kmalloc_fail(int n)
{
    std::lock_guard<std::mutex> g(mem_lock);
    // Replaces any count still pending rather than adding to it.
    kmalloc_failures = n;
}

void kshim_copy_from_user_fail(int n)
{
    std::lock_guard<std::mutex> g(mem_lock);
    copy_failures = n;
}

void kshim_copy_to_user_fail(int n)
{
    std::lock_guard<std::mutex> g(mem_lock);
    copy_to_failures = n;
}

void kshim_fmem_fail(int n)
{
    std::lock_guard<std::mutex> g(mem_lock);
    fmem_failures = n;
}

size_t kshim_fmem_last_size(void)
{
    std::lock_guard<std::mutex> g(mem_lock);
    return fmem_last_size;
}

unsigned long kshim_fmem_last_prot(void)
{
    std::lock_guard<std::mutex> g(mem_lock);
    return fmem_last_prot;
}

size_t kshim_fmem_outstanding(void)
{
    std::lock_guard<std::mutex> g(mem_lock);
    size_t n = 0;
    // Sums the requested sizes, not the page-rounded ones.
    for (auto &b : fmem_blocks)
        n += b.second;
    return n;
}

size_t kshim_kmalloc_outstanding(void)
{
    std::lock_guard<std::mutex> g(mem_lock);
    size_t n = 0;
    for (auto &b : kmalloc_blocks)
        n += b.second;
    return n;
}

void kshim_map_user_page(unsigned long va, unsigned long pa)
{
    std::lock_guard<std::mutex> g(mem_lock);
    // The first-level index comes from the top bits, masked to `user_pgd`'s 4096 entries.
    unsigned long dir = (va >> PGDIR_SHIFT) & 4095;
    std::vector<pte_t> &table = user_ptes[dir];
    // The second-level table is created zeroed on the first page mapped under this index.
    if (table.empty())
        table.assign(PTRS_PER_PTE, 0);
    // The entry holds `pa`'s page frame plus the present bit. Mapping the same `va` again
    // overwrites it.
    table[(va >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)] = (pa & PAGE_MASK) | L_PTE_PRESENT;
    // Records the table's address in the first-level slot, which stays stable because the vector
    // was sized once by `assign`.
    user_pgd[dir] = (pgd_t)table.data();
}

} // extern "C"
