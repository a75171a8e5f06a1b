// Device registers: writes remembered and traced, reads of the value last
// written (or of a test's model of the block), blocks copied to I/O memory.
#include <cstdio>
#include <map>
#include <vector>

#include "../host/kshim/kshim.h"
#include "../include/asm/io.h"
#include "kshim_internal.h"

namespace
{

/* Guards everything below; the read hook runs without it. */
std::mutex io_lock;

// Last value written per address; readl of an address never written inserts 0 through operator[].
std::map<unsigned long, unsigned int> mmio;
// Text of writes and block copies, one line each, read back by kshim_mmio_trace.
std::string mmio_log;
// When set, readl passes it the address and the stored value and returns its result instead.
kshim_mmio_hook mmio_hook;
void *mmio_hook_ctx;
// Per-address count of readl calls, readb included.
std::map<unsigned long, unsigned long> mmio_read_count;
// Bytes of each memcpy_toio, keyed by destination; a later copy to the same address replaces the
// block.
std::map<unsigned long, std::vector<unsigned char>> iomem_blocks;

void mmio_write(unsigned long addr, unsigned int v, int bits)
{
    std::lock_guard<std::mutex> g(io_lock);
    mmio[addr] = v;
    char line[64];
    // The digit count follows the width: writel(0x1234) to 0x90000010 logs "w32 90000010
    // 00001234", while writeb(0x5) logs two digits, "05".
    snprintf(line, sizeof line, "w%d %08lx %0*x\n", bits, addr, bits / 4, v);
    mmio_log += line;
}

} // namespace

namespace kshim
{

void io_reset()
{
    std::lock_guard<std::mutex> g(io_lock);
    mmio.clear();
    mmio_log.clear();
    mmio_hook = nullptr;
    mmio_hook_ctx = nullptr;
    mmio_read_count.clear();
    iomem_blocks.clear();
}

} // namespace kshim

extern "C" {

void writel(u32 value, volatile void *addr)
{
    mmio_write((unsigned long)addr, value, 32);
}

void writeb(u8 value, volatile void *addr)
{
    mmio_write((unsigned long)addr, value, 8);
}

u32 readl(const volatile void *addr)
{
    unsigned long a = (unsigned long)addr;
    unsigned int v;
    kshim_mmio_hook hook;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(io_lock);
        mmio_read_count[a]++;
        // operator[] records a 0 entry for an unwritten address, which kshim_mmio_get then
        // reports.
        v = mmio[a];
        hook = mmio_hook;
        ctx = mmio_hook_ctx;
    }
    // The hook runs after io_lock is released, so it may call writel or readl without deadlocking
    // on this non-recursive mutex.
    return hook ? hook(a, v, ctx) : v;
}

u8 readb(const volatile void *addr)
{
    // Goes through readl, so the read is counted and hooked under the full address; only the low
    // byte is kept.
    return (u8)readl(addr);
}

void memcpy_toio(volatile void *dst, const void *src, size_t count)
{
    std::lock_guard<std::mutex> g(io_lock);
    const unsigned char *b = (const unsigned char *)src;
    // The copy is kept apart from mmio, so readl does not see these bytes.
    iomem_blocks[(unsigned long)dst].assign(b, b + count);
    char line[64];
    snprintf(line, sizeof line, "copy %08lx %zu\n", (unsigned long)dst, count);
    mmio_log += line;
}

const char *kshim_mmio_trace(void)
{
    std::lock_guard<std::mutex> g(io_lock);
    return mmio_log.c_str();
}

void kshim_mmio_clear(void)
{
    std::lock_guard<std::mutex> g(io_lock);
    mmio_log.clear();
}

unsigned int kshim_mmio_get(unsigned long addr)
{
    std::lock_guard<std::mutex> g(io_lock);
    // Unlike readl, this neither counts a read, runs the hook nor inserts an entry.
    auto it = mmio.find(addr);
    return it == mmio.end() ? 0 : it->second;
}

void kshim_mmio_set_read_hook(kshim_mmio_hook hook, void *ctx)
{
    std::lock_guard<std::mutex> g(io_lock);
    mmio_hook = hook;
    mmio_hook_ctx = ctx;
}

unsigned long kshim_mmio_reads(unsigned long addr)
{
    std::lock_guard<std::mutex> g(io_lock);
    auto it = mmio_read_count.find(addr);
    return it == mmio_read_count.end() ? 0 : it->second;
}

const unsigned char *kshim_iomem_block(unsigned long addr, size_t *len)
{
    std::lock_guard<std::mutex> g(io_lock);
    auto it = iomem_blocks.find(addr);
    if (it == iomem_blocks.end())
        return nullptr;
    if (len)
        *len = it->second.size();
    // Points into the stored vector and stays valid until a later copy to addr or io_reset.
    return it->second.data();
}

} // extern "C"
