// The kernel shim itself: loading with parameters, the /proc read and write
// conventions, the virtual clock and trace, I2C to the simulated bus, its
// services used from several threads at once, and the layout of the capture
// driver's descriptor bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include <cam_test/root.h>
#include <devsim/devsim.h>
#include <devsim/devsim_i2c.h>
#include <kshim/kshim.h>

/* Kernel services the test calls directly (their headers are the modules'). */
extern "C" void *kmalloc(size_t size, gfp_t flags);
extern "C" void kfree(const void *p);
extern "C" int printk(const char *fmt, ...);

namespace
{

// kshim_reset runs before and after each test. TearDown unloads a module still held in mod, so a
// test that unloads by hand sets mod to null to avoid a second rmmod.
class Kshim : public ::testing::Test
{
  protected:
    void SetUp() override { kshim_reset(); }
    void TearDown() override
    {
        if (mod) {
            EXPECT_EQ(kshim_rmmod(mod), 0);
        }
        kshim_reset();
    }
    int load(const char *args = "") { return kshim_insmod(KMOD_PATH, args, &mod); }
    cam_test::TempRoot root;
    kshim_module *mod = nullptr;
};

TEST_F(Kshim, ParametersAreAppliedByTypeAndBadOnesRefuseTheLoad)
{
    ASSERT_EQ(load("count=5 level=0x10 port=0x60 name=cam"), 0);
    char buf[32];
    EXPECT_STREQ(kshim_param_value(mod, "count", buf, sizeof buf), "5");
    // Hex input is accepted; values read back in decimal (0x10 gives 16, 0x60 gives 96).
    EXPECT_STREQ(kshim_param_value(mod, "level", buf, sizeof buf), "16");
    EXPECT_STREQ(kshim_param_value(mod, "port", buf, sizeof buf), "96");
    EXPECT_STREQ(kshim_param_value(mod, "name", buf, sizeof buf), "cam");
    EXPECT_STREQ(kshim_param_text(mod, "count"), "How many");
    EXPECT_EQ(kshim_param_perm(mod, "port"), 0444);
    EXPECT_STREQ(kshim_modinfo_get(mod, "description"), "kernel shim self-test");
    EXPECT_STREQ(kshim_modinfo_get(mod, "version"), "1.0");
    // printk's KERN_INFO prefix shows in the log as <6>.
    EXPECT_NE(std::string(kshim_log()).find("<6>testmod: count=5 port=0x60\n"), std::string::npos);
    ASSERT_EQ(kshim_rmmod(mod), 0);
    mod = nullptr;

    kshim_module *m = nullptr;
    // An unknown name, a non-number, an empty value, a missing '=', a negative value for a uint
    // and trailing characters are each refused with -EINVAL, and no handle is returned.
    for (const char *bad : {"nosuch=1", "count=x", "level=", "count", "level=-1", "count=5x"}) {
        EXPECT_EQ(kshim_insmod(KMOD_PATH, bad, &m), -EINVAL) << bad;
        EXPECT_EQ(m, nullptr);
    }
    /* A value that does not fit the parameter's type refuses the load, as
     * the kernel's readers do, where narrowing it could make it valid. */
    for (const char *wide : {"count=2147483648", "count=-2147483649", "level=4294967297",
                             "port=65536", "port=0x10060"}) {
        // Each value is out of range for its type. Example: port=0x10060 cut to 16 bits would
        // become a valid 0x60, but the load is refused with -ERANGE instead.
        EXPECT_EQ(kshim_insmod(KMOD_PATH, wide, &m), -ERANGE) << wide;
        EXPECT_EQ(m, nullptr);
    }
    // The largest value of each type still loads.
    ASSERT_EQ(load("count=2147483647 level=4294967295 port=65535"), 0);
    EXPECT_STREQ(kshim_param_value(mod, "count", buf, sizeof buf), "2147483647");
    EXPECT_STREQ(kshim_param_value(mod, "level", buf, sizeof buf), "4294967295");
    ASSERT_EQ(kshim_rmmod(mod), 0);
    mod = nullptr;
    // -1 parses as an int, but testmod_init refuses it before making anything, so no directory is
    // left behind.
    EXPECT_EQ(kshim_insmod(KMOD_PATH, "count=-1", &m), -EINVAL) << "the init routine refuses it";
    EXPECT_FALSE(kshim_proc_exists("/proc/kshim_test"));
    EXPECT_EQ(kshim_insmod("/nonexistent.so", "", &m), -ENOEXEC);
}

TEST_F(Kshim, EveryLoadStartsFromTheModulesInitialData)
{
    // Both loads show loads=1, so the module's static data starts afresh each time. Each unload
    // also removes the files and the directory.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(load(), 0);
        EXPECT_EQ(kshim_proc_text("/proc/kshim_test/small"), "loads=1 level=7 name=none\n");
        ASSERT_EQ(kshim_rmmod(mod), 0);
        mod = nullptr;
        EXPECT_FALSE(kshim_proc_exists("/proc/kshim_test/small"));
        EXPECT_FALSE(kshim_proc_exists("/proc/kshim_test"));
    }
}

TEST_F(Kshim, ProcReadsFollowTheKernelConventionsAtEveryOffset)
{
    ASSERT_EQ(load(), 0);
    std::string expect;
    // Built the same way as big_read: 130 lines of 25 bytes, 3250 bytes in all.
    for (int i = 0; i < 130; i++) {
        char line[64];
        snprintf(line, sizeof line, "line %03d of the big file\n", i);
        expect += line;
    }
    ASSERT_GT(expect.size(), 3072u) << "longer than one read block";
    EXPECT_EQ(kshim_proc_text("/proc/kshim_test/big"), expect);
    char buf[16];
    // big hands its data back from *start, so offset 26 must give the text from byte 26.
    EXPECT_EQ(kshim_proc_read("/proc/kshim_test/big", buf, 10, 26), 10);
    EXPECT_EQ(std::string(buf, 10), expect.substr(26, 10));
    EXPECT_EQ(kshim_proc_read("/proc/kshim_test/big", buf, 10, (off_t)expect.size()), 0);
    // small ignores off, so the shim itself skips 6 bytes of its whole text: "loads=" leaves "1
    // le".
    EXPECT_EQ(kshim_proc_read("/proc/kshim_test/small", buf, 4, 6), 4);
    EXPECT_EQ(std::string(buf, 4), "1 le");
    EXPECT_EQ(kshim_proc_read("/proc/kshim_test/small", buf, 4, 500), 0);
    EXPECT_EQ(kshim_proc_read("/proc/kshim_test", buf, 4, 0), -EISDIR);
    EXPECT_EQ(kshim_proc_read("/proc/kshim_test/none", buf, 4, 0), -ENOENT);
}

TEST_F(Kshim, WritesReachTheHandlerAndFailedCopiesAreReported)
{
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(kshim_proc_put("/proc/kshim_test/cmd", "lock"), 4);
    EXPECT_EQ(kshim_proc_put("/proc/kshim_test/cmd", "bogus"), -EINVAL);
    // The armed failure turns the next copy into -EFAULT; the write after it goes through again.
    kshim_copy_from_user_fail(1);
    EXPECT_EQ(kshim_proc_put("/proc/kshim_test/cmd", "lock"), -EFAULT);
    EXPECT_EQ(kshim_proc_put("/proc/kshim_test/cmd", "lock"), 4);
    // small has no write_proc, so the write fails with -EIO.
    EXPECT_EQ(kshim_proc_put("/proc/kshim_test/small", "x"), -EIO) << "no write handler";
}

TEST_F(Kshim, WaitsAdvanceTheVirtualClockAndAreTracedWithTransfers)
{
    ASSERT_EQ(i2c_sim_init(0, 0x90, "word16"), 0);
    ASSERT_EQ(load(), 0);
    unsigned long long t0 = kshim_now_us();
    for (const char *c : {"write 0101", "write 0202", "mdelay 500", "write 0303", "tick 1",
                          "write 0404", "tick 1", "udelay 3", "tick 2"})
        ASSERT_GE(kshim_proc_put("/proc/kshim_test/cmd", c), 0) << c;
    // Transfers and ticks between two waits form one segment. Two writes then mdelay give "x2
    // 500ms". Write, tick 1, write, tick 1 merge into "x2/t2", then udelay 3 gives "3us", and
    // kshim_trace flushes the open "t2".
    EXPECT_STREQ(kshim_trace(), "x2 500ms x2/t2 3us t2");
    // The four ticks count as 4000 us, so one tick is 1 ms on this clock.
    EXPECT_EQ(kshim_now_us() - t0, 500000u + 4000u + 3u);
    EXPECT_EQ(kshim_i2c_calls(), 4u);
    // run_command passes bus argument 60, recorded as bit 60.
    EXPECT_EQ(kshim_i2c_bus_args(), 1ull << 60);
    std::string log = cam_test::read_file(root.path("/sim/i2c-0.log"));
    // Two 19-character lines. The log shows the address as 0x90, while the message carries 0x48.
    EXPECT_EQ(log.substr(0, 38), "write 0x90 [01 01]\nwrite 0x90 [02 02]\n");
    kshim_trace_clear();
    EXPECT_STREQ(kshim_trace(), "");
}

TEST_F(Kshim, TransfersFailLikeTheBusAndAHandlerCanTakeThemOver)
{
    ASSERT_EQ(load(), 0);
    /* No device at 0x90: the bus does not acknowledge. */
    EXPECT_EQ(kshim_proc_put("/proc/kshim_test/cmd", "write 0102"), -ENXIO);
    static int seen;
    seen = 0;
    kshim_i2c_set_handler(
        [](i2c_msg *msgs, int num, int bus_arg, void *) {
            seen = msgs[0].addr << 16 | msgs[0].buf[0] << 8 | msgs[0].buf[1];
            // The handler replaces the bus for every later transfer and accepts only bus argument
            // 60.
            return bus_arg == 60 ? num : -EIO;
        },
        nullptr);
    EXPECT_EQ(kshim_proc_put("/proc/kshim_test/cmd", "write 0a0b"), 10);
    // 0x48 is the module's port 0x90 shifted right once; 0a0b are the two data bytes, high byte
    // first.
    EXPECT_EQ(seen, 0x48 << 16 | 0x0a0b);
}

TEST_F(Kshim, ProcFilesAnswerThroughDevsimUnderTheirPaths)
{
    /* The capture driver's directory is where the modules put theirs. */
    proc_dir_entry *dir = fcap_create_proc_entry("cam0", S_IFDIR | 0555, nullptr);
    ASSERT_NE(dir, nullptr);
    proc_dir_entry *f = fcap_create_proc_entry("mode", 0555, dir);
    ASSERT_NE(f, nullptr);
    static std::string written;
    f->read_proc = [](char *page, char **, off_t off, int, int *eof, void *) {
        *eof = 1;
        return off ? 0 : sprintf(page, "hello\n");
    };
    f->write_proc = [](file *, const char *buf, unsigned long n, void *) {
        written.assign(buf, n);
        return (int)n;
    };
    int fd = dev_open("/proc/fcap/cam0/mode", O_RDWR);
    ASSERT_GE(fd, 0);
    char buf[32];
    EXPECT_EQ(dev_read(fd, buf, sizeof buf), 6);
    EXPECT_EQ(dev_read(fd, buf, sizeof buf), 0) << "the open file keeps its offset";
    EXPECT_EQ(dev_write(fd, "1\n", 2), 2);
    EXPECT_EQ(written, "1\n");
    dev_close(fd);
    EXPECT_LT(dev_open("/proc/fcap/cam0/none", O_RDONLY), 0);
    // The file is removed before its directory; the top directory takes a null parent.
    fcap_remove_proc_entry(dir, f);
    fcap_remove_proc_entry(nullptr, dir);
    EXPECT_FALSE(kshim_proc_exists("/proc/fcap/cam0"));
    EXPECT_STREQ(kshim_log(), "");
}

/* The services keep their own locks: threads that write the module's command
 * file (transfers and waits), read its files, add and remove entries beside
 * them, allocate and log at the same time lose no transfer, wait, entry or
 * block, and read every file whole. */
TEST_F(Kshim, ServicesUsedFromSeveralThreadsAtOnceLoseNothing)
{
    ASSERT_EQ(load(), 0);
    // A handler that accepts everything, so every write command returns its length.
    kshim_i2c_set_handler([](i2c_msg *, int num, int, void *) { return num; }, nullptr);
    const std::string big = kshim_proc_text("/proc/kshim_test/big");
    ASSERT_EQ(big.size(), 130u * 25u);
    // Outstanding allocations before the threads start, so leaks can be seen afterwards.
    const size_t held = kshim_kmalloc_outstanding();
    const unsigned long long t0 = kshim_now_us();
    constexpr int ROUNDS = 200;
    std::atomic<int> failures{0};
    auto fail_unless = [&failures](bool ok) {
        if (!ok)
            failures++;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; i++) {
                // 10 and 8 are the lengths of the command texts, which cmd_write returns on
                // success.
                fail_unless(kshim_proc_put("/proc/kshim_test/cmd", "write 0102") == 10);
                fail_unless(kshim_proc_put("/proc/kshim_test/cmd", "mdelay 1") == 8);
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < ROUNDS; i++)
            fail_unless(kshim_proc_text("/proc/kshim_test/big") == big);
    });
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; i++) {
                // The thread and round in the name make each entry unique, so no two threads ever
                // touch the same entry.
                std::string name = "extra" + std::to_string(t) + "_" + std::to_string(i);
                fail_unless(create_proc_entry(name.c_str(), 0444, nullptr) != nullptr);
                fail_unless(kshim_proc_exists(("/proc/" + name).c_str()) == 1);
                remove_proc_entry(name.c_str(), nullptr);
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < ROUNDS; i++) {
            void *p = kmalloc(64, 0xd0u /* GFP_KERNEL */);
            fail_unless(p != nullptr);
            printk("round %d\n", i);
            kfree(p);
        }
    });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // Two threads with 200 writes each.
    EXPECT_EQ(kshim_i2c_calls(), 2u * ROUNDS);
    // 400 calls of mdelay 1 and no ticks: 400000 us.
    EXPECT_EQ(kshim_now_us() - t0, 2u * ROUNDS * 1000u);
    EXPECT_EQ(kshim_kmalloc_outstanding(), held);
    EXPECT_FALSE(kshim_proc_exists("/proc/extra0_0"));
    EXPECT_NE(std::string(kshim_log()).find("round 199\n"), std::string::npos);
}

TEST(KshimLayout, DescriptorFlagBitsSitWhereTheCaptureDriverReadsThem)
{
    struct vcap_input_desc d;
    memset(&d, 0, sizeof d);
    d.port = 3;
    d.analog = 1;
    d.interface = 5;
    d.swap_cbcr = 1;
    d.vs_polarity = 1;
    d.hs_polarity = 1;
    d.sync_flag = 1;
    d.field_flag = 1;
    d.enable = 1;
    // Each field is set to a nonzero value. The expected bytes fix where every bit lands, so a
    // reordered bitfield changes them.
    const unsigned char *b = (const unsigned char *)&d;
    EXPECT_EQ(b[0], 0x03 | 0x04 | 0x50 | 0x80);
    EXPECT_EQ(b[1], 0x01 | 0x02 | 0x20 | 0x40);
    EXPECT_EQ(b[2], 0x02);
    // The same offsets layout_m32.c checks for the 32-bit build also hold on the host.
    EXPECT_EQ(offsetof(vcap_input_desc, sensor_id), 4u);
    EXPECT_EQ(offsetof(vcap_input_desc, norm), 16u);
}

} // namespace
