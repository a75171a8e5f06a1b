// mcpcore on the kernel shim: the power, reset and firmware start of the
// codec block against a register model, the bitstream buffer, the accounted
// allocators, the user address translation and the bounded waits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <cam_test/root.h>
#include <kshim/kshim.h>

#include "intercpu_code.h"

namespace
{

// Addresses as the shim traces them: the program window, the codec CPU control register (register
// base + 0x7C), the reset control register (base + 0x40C), and the power register whose bit 8
// gates the block.
constexpr unsigned long PROGRAM = 0xF9700000, CPU = 0xF972007C, RESET = 0xF972040C,
                        PMU = 0xF9810038;

/* The codec block: the reset reports busy for `reset_busy` reads, the CPU
 * reports its program loaded after `start_reads` reads (never when < 0). */
struct Block {
    // Number of reset-register reads that still show bit 27 busy after RESET_BUSY is written; 3
    // gives four reads in all.
    long reset_busy = 3;
    // Number of CPU-control reads after the load-done write before bit 23 appears; a negative
    // value keeps it from ever appearing, so reload_rom's bounded wait runs out.
    long start_reads = 2;
};
// Kept global because the read hook is a plain function with no test object.
Block block;

// The hook hands back the stored value, except for the two registers the load polls. It compares
// the shim's read counters, which keep counting across loads, with the thresholds in block.
unsigned int model(unsigned long addr, unsigned int stored, void *)
{
    if (addr == RESET && (stored & 0x8000000))
        return (long)kshim_mmio_reads(RESET) > block.reset_busy ? stored & ~0x8000000u : stored;
    if (addr == CPU && stored == 0xC0000)
        return block.start_reads >= 0 && (long)kshim_mmio_reads(CPU) > block.start_reads
                   ? stored | 0x800000u
                   : stored;
    return stored;
}

class Mcpcore : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        kshim_reset();
        block = Block{};
        // kshim_reset drops the hook, which is why a test that resets mid-way installs it again.
        kshim_mmio_set_read_hook(model, nullptr);
    }
    void TearDown() override
    {
        if (mod) {
            EXPECT_EQ(kshim_rmmod(mod), 0);
        }
        kshim_reset();
    }
    template <typename T> T sym(const char *name)
    {
        void *p = kshim_module_symbol(mod, name);
        // EXPECT, not ASSERT: a missing name is recorded as a failure and the null pointer is
        // still returned cast.
        EXPECT_NE(p, nullptr) << name;
        return (T)p;
    }
    cam_test::TempRoot root;
    kshim_module *mod = nullptr;
};

TEST_F(Mcpcore, LoadPowersResetsAndStartsTheCodecCpu)
{
    ASSERT_EQ(kshim_insmod(KMOD_PATH, "", &mod), 0);
    std::string trace = kshim_mmio_trace();
    /* Power bit 8 cleared first (read, modify, write), then the register
     * windows zeroed. */
    EXPECT_EQ(kshim_mmio_reads(PMU), 1u);
    // The model's power register reads 0, so clearing bit 8 writes 0, and that read-modify-write
    // is the first traced write.
    EXPECT_EQ(trace.substr(0, 22), "w32 f9810038 00000000\n");
    EXPECT_NE(trace.find("w32 f9720000 00000000\n"), std::string::npos);
    EXPECT_NE(trace.find("w32 f9720084 00000000\n"), std::string::npos);
    // The first window is zeroed up to offset 0x084 only; 0x088 lies past its end.
    EXPECT_EQ(trace.find("w32 f9720088"), std::string::npos) << "136 bytes from 0x000";
    EXPECT_NE(trace.find("w32 f9720420 00000000\n"), std::string::npos);
    EXPECT_NE(trace.find("w32 f972040c 08000000\nw32 f972007c 00020000\ncopy f9700000 24516\n"
                         "w32 f972007c 000c0000\nw32 f972007c 00040000\n"),
              std::string::npos)
        << trace;
    EXPECT_EQ(kshim_mmio_reads(RESET), 4u) << "three busy reads, then done";
    size_t len = 0;
    const unsigned char *code = kshim_iomem_block(PROGRAM, &len);
    ASSERT_NE(code, nullptr);
    ASSERT_EQ(len, sizeof InterCPUcode);
    EXPECT_EQ(memcmp(code, InterCPUcode, len), 0);

    // 720 × 576 = 414,720 pixels; × 1.5 = 622,080; rounded up to whole 64 KiB units that is 10
    // units, or 655,360.
    EXPECT_EQ(kshim_fmem_last_size(), 655360u);
    EXPECT_EQ(kshim_fmem_last_prot(), 0x5Fu);
    EXPECT_EQ(*sym<unsigned int *>("mcp100_bs_length"), 655360u);
    EXPECT_NE(*sym<unsigned long *>("mcp100_bs_virt"), 0u);
    EXPECT_EQ(*sym<unsigned int *>("mcp100_bs_type"), 0u);
    // Reads the semaphore's first int as its count, as set by sema_init(&fmutex, 1).
    EXPECT_EQ(sym<int *>("fmutex")[0], 1) << "the semaphore's count";
    EXPECT_STREQ(kshim_log(), "ROZU driver(DORV600) default resolution 720 x 576\n");
    for (const char *name :
         {"last_type", "mcp100_bs_phy", "fkmalloc", "fkfree", "fconsistent_alloc",
          "fconsistent_free", "user_va_to_pa", "check_continued", "reload_rom"})
        EXPECT_NE(kshim_module_symbol(mod, name), nullptr) << name;
    EXPECT_EQ(kshim_module_symbol(mod, "count_kmalloc_size"), nullptr) << "not exported";

    kshim_mmio_clear();
    ASSERT_EQ(kshim_rmmod(mod), 0);
    mod = nullptr;
    // Unload writes only the CPU stop and the gate; setting bit 8 on a register holding 0 gives
    // 0x100.
    EXPECT_STREQ(kshim_mmio_trace(), "w32 f972007c 00020000\nw32 f9810038 00000100\n");
    EXPECT_EQ(kshim_fmem_outstanding(), 0u);
}

TEST_F(Mcpcore, NoWidthNoBufferAndTheBufferFollowsTheLargestFrame)
{
    // A width of 0 makes the frame 0 and the length 0, so nothing is allocated. The resolution
    // line and its newline are skipped too.
    ASSERT_EQ(kshim_insmod(KMOD_PATH, "mcp100_max_width=0", &mod), 0);
    EXPECT_STREQ(kshim_log(), "ROZU driver(DORV600)");
    EXPECT_EQ(*sym<unsigned int *>("mcp100_bs_length"), 0u);
    EXPECT_EQ(kshim_fmem_outstanding(), 0u);
    ASSERT_EQ(kshim_rmmod(mod), 0);
    ASSERT_EQ(kshim_insmod(KMOD_PATH, "mcp100_max_width=1280 mcp100_max_height=720", &mod), 0);
    // 1280 × 720 = 921,600, and × 1.5 = 1,382,400, which needs 22 units.
    EXPECT_EQ(*sym<unsigned int *>("mcp100_bs_length"), 1441792u) << "1,382,400 in 64 KiB units";
}

TEST_F(Mcpcore, AFirmwareThatNeverStartsFailsTheLoadAndPowersDown)
{
    block.start_reads = -1;
    // reload_rom times out after MCP100_POLLS reads, and init_rozu then stops the CPU and gates
    // the power before any buffer is taken.
    EXPECT_EQ(kshim_insmod(KMOD_PATH, "", &mod), -ETIMEDOUT);
    EXPECT_EQ(kshim_mmio_reads(CPU), 1048576u) << "a bounded wait";
    EXPECT_EQ(kshim_mmio_get(CPU), 0x20000u) << "the CPU stopped again";
    EXPECT_EQ(kshim_mmio_get(PMU), 0x100u) << "bit 8 set again";
    EXPECT_EQ(kshim_fmem_outstanding(), 0u);

    /* A reset that never reports done is waited for, boundedly, and ignored. */
    block = Block{};
    // This lies beyond the poll bound. The load still succeeds because rozu100_resetrun ignores
    // the wait's result. The reset read counter carries over, so only the difference is compared.
    block.reset_busy = 1 << 30;
    unsigned long reset_reads = kshim_mmio_reads(RESET);
    ASSERT_EQ(kshim_insmod(KMOD_PATH, "", &mod), 0);
    EXPECT_EQ(kshim_mmio_reads(RESET) - reset_reads, 1048576u);

    /* No memory for the bitstream buffer. */
    ASSERT_EQ(kshim_rmmod(mod), 0);
    mod = nullptr;
    block = Block{};
    // Fails the one fmem_alloc the load makes, the bitstream buffer, which takes the stop_cpu
    // path.
    kshim_fmem_fail(1);
    EXPECT_EQ(kshim_insmod(KMOD_PATH, "", &mod), -ENOMEM);
    EXPECT_EQ(kshim_mmio_get(PMU), 0x100u);
}

TEST_F(Mcpcore, AllocatorsAccountTheirBlocks)
{
    ASSERT_EQ(kshim_insmod(KMOD_PATH, "", &mod), 0);
    auto fkmalloc = sym<void *(*)(size_t, uint8_t, uint8_t)>("fkmalloc");
    auto fkfree = sym<void (*)(void *)>("fkfree");
    size_t before = kshim_kmalloc_outstanding();
    void *p = fkmalloc(100, 16, 0);
    ASSERT_NE(p, nullptr);
    // 100 + 16 alignment + 0 reserved + 16 header = 132.
    EXPECT_EQ(kshim_kmalloc_outstanding() - before, 132u);
    // Fills size plus alignment, all of which lies inside the block behind the header.
    memset(p, 0xA5, 100 + 16);
    fkfree(p);
    EXPECT_EQ(kshim_kmalloc_outstanding(), before);
    // held stays allocated, so the count is 10 + 16 = 26 (0x1a). The failed request logs 1 + 2 + 3
    // = 0x6.
    void *held = fkmalloc(10, 0, 0);
    kshim_kmalloc_fail(1);
    EXPECT_EQ(fkmalloc(1, 2, 3), nullptr);
    EXPECT_NE(std::string(kshim_log()).find("Fail to fkmalloc for addr 0x0 size 0x6 count=0x1a\n"),
              std::string::npos)
        << kshim_log();
    fkfree(held);

    auto falloc = sym<void *(*)(uint32_t, uint32_t, uint32_t, uint32_t *)>("fconsistent_alloc");
    auto ffree = sym<void (*)(void *, uint32_t)>("fconsistent_free");
    size_t fbefore = kshim_fmem_outstanding();
    uint32_t pa = 0;
    // 65,520 + 16 = 65,536 fits one unit; 65,521 + 16 needs two, 131,072.
    void *a = falloc(65520, 0, 0, &pa);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(kshim_fmem_last_size(), 65536u);
    EXPECT_EQ(kshim_fmem_last_prot() & 0xC, 0u) << "uncached and unbuffered";
    // The returned physical address is fmem's address plus the 16-byte header.
    EXPECT_EQ(pa % 65536, 16u) << "16 bytes behind what fmem_alloc returned";
    uint32_t pb = 0;
    void *b = falloc(65521, 0, 0, &pb);
    EXPECT_EQ(kshim_fmem_last_size(), 131072u);
    EXPECT_EQ(kshim_fmem_outstanding() - fbefore, 65536u + 131072u);
    ffree(a, pa);
    ffree(b, pb);
    // fconsistent_free returns at once on a null virtual address, so pb is not freed twice.
    ffree(nullptr, pb);
    EXPECT_EQ(kshim_fmem_outstanding(), fbefore);
}

TEST_F(Mcpcore, SizesThatWouldWrapAreRefused)
{
    /* Sums and products that wrap would give a huge request a small block
     * (tests/sizes_m32.c checks the same with the camera's 32-bit size_t). */
    ASSERT_EQ(kshim_insmod(KMOD_PATH, "", &mod), 0);
    auto fkmalloc = sym<void *(*)(size_t, uint8_t, uint8_t)>("fkmalloc");
    size_t before = kshim_kmalloc_outstanding();
    // SIZE_MAX - 7 plus 16 wraps size_t itself. SIZE_MAX - 16 plus 16 is SIZE_MAX, which fits a
    // 64-bit size_t but not a 32-bit word. 0xFFFFFFF0 plus 16 is exactly 2^32. The size - 255
    // calls reach the same totals through alignment 255 and reserved 1.
    for (size_t size : {SIZE_MAX - 7, SIZE_MAX - 16, (size_t)0xFFFFFFF0u}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(fkmalloc(size, 0, 0), nullptr);
        EXPECT_EQ(fkmalloc(size - 255, 255, 1), nullptr);
    }
    EXPECT_EQ(kshim_kmalloc_outstanding(), before);
    EXPECT_NE(std::string(kshim_log()).find("Fail to fkmalloc"), std::string::npos);

    auto falloc = sym<void *(*)(uint32_t, uint32_t, uint32_t, uint32_t *)>("fconsistent_alloc");
    size_t fbefore = kshim_fmem_outstanding();
    // 0xFFFF0000 - 15 is the smallest size that wraps: plus 16 plus 0xFFFF is exactly 2^32, while
    // one less reaches 0xFFFFFFFF.
    for (uint32_t size : {0xFFFFFFF0u, 0xFFFF0000u - 15}) {
        uint32_t pa = 0;
        EXPECT_EQ(falloc(size, 0, 0, &pa), nullptr) << size;
    }
    EXPECT_EQ(kshim_fmem_outstanding(), fbefore);
    ASSERT_EQ(kshim_rmmod(mod), 0);
    mod = nullptr;

    /* A largest frame whose buffer size wraps: the load fails before the
     * block is touched. */
    kshim_reset();
    kshim_mmio_set_read_hook(model, nullptr);
    // 65536² = 2^32 and 4294967295 × 2 wrap the product. 2,863,311,532 fits alone, but adding its
    // half, 1,431,655,766, passes 2^32.
    for (const char *args : {"mcp100_max_width=65536 mcp100_max_height=65536",
                             "mcp100_max_width=4294967295 mcp100_max_height=2",
                             "mcp100_max_width=2863311532 mcp100_max_height=1"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(kshim_insmod(KMOD_PATH, args, &mod), -EINVAL);
        EXPECT_EQ(mod, nullptr);
        EXPECT_EQ(std::string(kshim_log()).find("default resolution"), std::string::npos);
        EXPECT_EQ(kshim_mmio_trace(), std::string()) << "the block untouched";
        EXPECT_EQ(kshim_fmem_outstanding(), 0u);
    }
    /* A large one that fits is sized exactly (and here finds no memory). */
    kshim_fmem_fail(1);
    EXPECT_EQ(kshim_insmod(KMOD_PATH, "mcp100_max_width=65536 mcp100_max_height=16384", &mod),
              -ENOMEM);
    // 65536 × 16384 = 2^30, and × 1.5 = 1,610,612,736, which is already whole units.
    EXPECT_EQ(kshim_fmem_last_size(), 1610612736u);
}

TEST_F(Mcpcore, UserAddressesTranslateThroughThePageTables)
{
    ASSERT_EQ(kshim_insmod(KMOD_PATH, "", &mod), 0);
    auto va_to_pa = sym<unsigned int (*)(unsigned int)>("user_va_to_pa");
    auto continued = sym<int (*)(unsigned int, unsigned int)>("check_continued");
    // Maps four user pages onto four consecutive physical pages.
    for (unsigned i = 0; i < 4; i++)
        kshim_map_user_page(0x40000000 + i * 4096, 0x30000000 + i * 4096);
    EXPECT_EQ(va_to_pa(0x40001234), 0x30001234u);
    EXPECT_EQ(va_to_pa(0x50000000), 0u) << "no first-level entry";
    EXPECT_EQ(va_to_pa(0x40004000), 0u) << "page not present";
    // Runs from 0x100 into page 0 to the end of page 3. The pages are checked at offsets 0xF00,
    // 0x1F00 and 0x2F00, then the last word at 0x40003FFC.
    EXPECT_EQ(continued(0x40000100, 4 * 4096 - 0x100), 1);
    EXPECT_EQ(continued(0x40000000, 5 * 4096), 0) << "runs into an unmapped page";
    /* The ends agree but the page between them lies elsewhere. */
    kshim_map_user_page(0x40001000, 0x38000000);
    // Pages 0 and 2 still match start + offset, and only the per-page walk catches page 1.
    EXPECT_EQ(continued(0x40000000, 3 * 4096), 0);
    // This range covers pages 2 and 3 and leaves out the moved page 1.
    EXPECT_EQ(continued(0x40002000, 2 * 4096), 1);
}

TEST_F(Mcpcore, ReloadRomLoadsTheProgramAgain)
{
    ASSERT_EQ(kshim_insmod(KMOD_PATH, "", &mod), 0);
    *sym<unsigned int *>("last_type") = 7;
    kshim_mmio_clear();
    EXPECT_EQ(sym<int (*)(void)>("reload_rom")(), 0);
    EXPECT_EQ(*sym<unsigned int *>("last_type"), 0u);
    // A reload writes no reset or power registers: only stop, copy, load-done and run.
    EXPECT_STREQ(kshim_mmio_trace(), "w32 f972007c 00020000\ncopy f9700000 24516\n"
                                     "w32 f972007c 000c0000\nw32 f972007c 00040000\n");
}

} // namespace
