/* MCP100 codec common module: powers the chip's video codec block, resets
 * it, loads and starts the program of its internal CPU and allocates the
 * shared bitstream buffer; the codec drivers link against its exports
 * (accounted memory, user address translation, the firmware reload, a
 * shared semaphore and the bitstream buffer). */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/delay.h>
#include <linux/sched.h>
#include <asm/semaphore.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/arch/fmem.h>

#include "intercpu_code.h"
#include "mcp100_sizes.h"

#define MCP100_PROGRAM IO_ADDRESS(0xF9700000)
#define MCP100_REGS 0xF9720000
#define MCP100_CPU_CONTROL IO_ADDRESS(MCP100_REGS + 0x7C)
#define MCP100_RESET_CONTROL IO_ADDRESS(MCP100_REGS + 0x40C)
#define PMU_CODEC_POWER IO_ADDRESS(0xF9810038)
#define PMU_CODEC_GATE 0x100 /* bit 8: set keeps the codec block off */

#define CPU_STOP 0x20000
#define CPU_LOAD_DONE 0xC0000
#define CPU_RUN 0x40000
#define CPU_STARTED 0x800000 /* bit 23 */
#define RESET_BUSY 0x8000000 /* bit 27 */
/* Polls of a register before the module gives up on it. */
#define MCP100_POLLS 1048576

#define BLOCK_HEADER MCP100_BLOCK_HEADER
#define CONSISTENT_UNIT MCP100_CONSISTENT_UNIT
#define BITSTREAM_UNIT MCP100_BITSTREAM_UNIT
#define BITSTREAM_PROT 0x5F

static unsigned int mcp100_max_width = 720;
static unsigned int mcp100_max_height = 576;
module_param(mcp100_max_width, uint, 0644);
MODULE_PARM_DESC(mcp100_max_width, "Max Width");
module_param(mcp100_max_height, uint, 0644);
MODULE_PARM_DESC(mcp100_max_height, "Max Height");

struct semaphore fmutex;
unsigned int last_type;
unsigned long mcp100_bs_virt; /* a 32-bit word on the camera */
unsigned int mcp100_bs_phy;
unsigned int mcp100_bs_length;
unsigned int mcp100_bs_type;

/* Bytes held through fkmalloc and fconsistent_alloc, headers included. */
static unsigned int count_kmalloc_size;
static unsigned int count_high_size;

/* ---- accounted memory ---- */

void *fkmalloc(size_t size, u8 alignment, u8 reserved_size)
{
    size_t total = size + alignment + reserved_size + BLOCK_HEADER;
    u8 *block = NULL;

    /* A total that wraps would be a small block for a huge request. */
    if (!MCP100_KMALLOC_TOO_BIG(size, alignment, reserved_size))
        block = kmalloc(total, GFP_KERNEL);

    if (!block) {
        printk("Fail to fkmalloc for addr 0x%x size 0x%x count=0x%x\n", 0,
               (unsigned int)(size + alignment + reserved_size), count_kmalloc_size);
        return NULL;
    }
    *(u32 *)block = total;
    count_kmalloc_size += total;
    return block + BLOCK_HEADER;
}

void fkfree(void *ptr)
{
    u8 *block = (u8 *)ptr - BLOCK_HEADER;

    count_kmalloc_size -= *(u32 *)block;
    kfree(block);
}

void *fconsistent_alloc(u32 size, u32 align_size, u32 reserved_size, dma_addr_t *phys)
{
    u32 amount = (size + BLOCK_HEADER + CONSISTENT_UNIT - 1) & ~(CONSISTENT_UNIT - 1);
    pgprot_t prot = pgprot_kernel & ~(L_PTE_CACHEABLE | L_PTE_BUFFERABLE);
    u8 *block = NULL;

    /* Rounding that wraps would be a small block for a huge request. */
    if (!MCP100_CONSISTENT_TOO_BIG(size))
        block = fmem_alloc(amount, phys, prot);

    if (!block) {
        printk("Fail to consistent alloc pa 0x%x size 0x%x count=0x%x\n", *phys, amount,
               count_high_size);
        return NULL;
    }
    count_high_size += amount;
    *(u32 *)block = amount;
    *phys += BLOCK_HEADER;
    return block + BLOCK_HEADER;
}

void fconsistent_free(void *virt, dma_addr_t phys)
{
    u8 *block;

    if (!virt || !phys)
        return;
    block = (u8 *)virt - BLOCK_HEADER;
    count_high_size -= *(u32 *)block;
    fmem_free(*(u32 *)block, block, phys - BLOCK_HEADER);
}

/* ---- user addresses ---- */

/* The physical address a user address of the calling process maps to; 0
 * when it has no mapping. */
unsigned int user_va_to_pa(unsigned int addr)
{
    pgd_t *pgd = pgd_offset(current->mm, addr);
    pmd_t *pmd;
    pte_t *pte;
    unsigned int pa = 0;

    if (pgd_none(*pgd))
        return 0;
    pmd = pmd_offset(pgd, addr);
    pte = pte_offset_map(pmd, addr);
    if (pte_present(*pte))
        pa = (pte_val(*pte) & PAGE_MASK) | (addr & ~PAGE_MASK);
    pte_unmap(pte);
    return pa;
}

/* 1 when the user range is physically contiguous. Every page is looked at:
 * matching ends say nothing about the pages between them. */
int check_continued(unsigned int addr, unsigned int size)
{
    unsigned int start = user_va_to_pa(addr);
    unsigned int offset;

    if (!start || size < 4)
        return 0;
    for (offset = PAGE_SIZE - (addr & ~PAGE_MASK); offset < size; offset += PAGE_SIZE)
        if (user_va_to_pa(addr + offset) != start + offset)
            return 0;
    return user_va_to_pa(addr + size - 4) == start + size - 4;
}

/* ---- the codec block ---- */

/* Reads reg until (value & mask) == want; 0, or -ETIMEDOUT after the bound. */
static int mcp100_wait(volatile void __iomem *reg, u32 mask, u32 want)
{
    long polls;

    for (polls = 0; polls < MCP100_POLLS; polls++)
        if ((readl(reg) & mask) == want)
            return 0;
    return -ETIMEDOUT;
}

static void rozu100_resetrun(void)
{
    unsigned int off;

    for (off = 0x000; off < 0x088; off += 4)
        writel(0, IO_ADDRESS(MCP100_REGS + off));
    for (off = 0x400; off < 0x424; off += 4)
        writel(0, IO_ADDRESS(MCP100_REGS + off));
    writel(RESET_BUSY, MCP100_RESET_CONTROL);
    /* A reset that never reports done is not an error of the load. */
    mcp100_wait(MCP100_RESET_CONTROL, RESET_BUSY, 0);
}

/* Loads the codec CPU's program and starts it; -ETIMEDOUT when the CPU
 * never reports the program loaded. */
int reload_rom(void)
{
    last_type = 0;
    writel(CPU_STOP, MCP100_CPU_CONTROL);
    memcpy_toio(MCP100_PROGRAM, InterCPUcode, sizeof(InterCPUcode));
    writel(CPU_LOAD_DONE, MCP100_CPU_CONTROL);
    if (mcp100_wait(MCP100_CPU_CONTROL, CPU_STARTED, CPU_STARTED)) {
        printk(KERN_ERR "ROZU: codec CPU did not start\n");
        return -ETIMEDOUT;
    }
    writel(CPU_RUN, MCP100_CPU_CONTROL);
    return 0;
}

static void codec_power(int on)
{
    u32 v = readl(PMU_CODEC_POWER);

    writel(on ? v & ~PMU_CODEC_GATE : v | PMU_CODEC_GATE, PMU_CODEC_POWER);
}

static int __init init_rozu(void)
{
    u32 frame;
    dma_addr_t phys = 0;
    int ret;

    /* A largest frame whose buffer size wraps in 32 bits would load with a
     * buffer too small for it: refused before the block is touched. */
    if (MCP100_BITSTREAM_TOO_BIG(mcp100_max_width, mcp100_max_height)) {
        printk(KERN_ERR "ROZU: no bitstream buffer for %u x %u\n", mcp100_max_width,
               mcp100_max_height);
        return -EINVAL;
    }
    codec_power(1);
    udelay(2);
    sema_init(&fmutex, 1);
    rozu100_resetrun();
    ret = reload_rom();
    if (ret)
        goto stop_cpu;

    frame = MCP100_PIXELS(mcp100_max_width, mcp100_max_height);
    frame += frame / 2;
    mcp100_bs_length = (frame + BITSTREAM_UNIT - 1) & ~(BITSTREAM_UNIT - 1);
    if (mcp100_bs_length) {
        void *virt = fmem_alloc(mcp100_bs_length, &phys, BITSTREAM_PROT);

        if (!virt) {
            ret = -ENOMEM;
            goto stop_cpu;
        }
        mcp100_bs_virt = (unsigned long)virt;
        mcp100_bs_phy = phys;
    }
    printk("ROZU driver(DORV600)");
    if (mcp100_max_width && mcp100_max_height)
        printk(" default resolution %d x %d\n", mcp100_max_width, mcp100_max_height);
    return 0;

stop_cpu:
    writel(CPU_STOP, MCP100_CPU_CONTROL);
    codec_power(0);
    return ret;
}

static void __exit cleanup_rozu(void)
{
    writel(CPU_STOP, MCP100_CPU_CONTROL);
    if (mcp100_bs_virt)
        fmem_free(mcp100_bs_length, (void *)mcp100_bs_virt, mcp100_bs_phy);
    codec_power(0);
}

module_init(init_rozu);
module_exit(cleanup_rozu);
EXPORT_SYMBOL(fmutex);
EXPORT_SYMBOL(last_type);
EXPORT_SYMBOL(mcp100_bs_virt);
EXPORT_SYMBOL(mcp100_bs_phy);
EXPORT_SYMBOL(mcp100_bs_length);
EXPORT_SYMBOL(mcp100_bs_type);
EXPORT_SYMBOL(fkmalloc);
EXPORT_SYMBOL(fkfree);
EXPORT_SYMBOL(fconsistent_alloc);
EXPORT_SYMBOL(fconsistent_free);
EXPORT_SYMBOL(user_va_to_pa);
EXPORT_SYMBOL(check_continued);
EXPORT_SYMBOL(reload_rom);
MODULE_DESCRIPTION("MCP100 codec common");
MODULE_LICENSE("GPL");
