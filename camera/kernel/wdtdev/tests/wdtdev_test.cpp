// wdtdev on the kernel shim: arming on open, restarts on write, the
// keep-alive count at the peripheral clock (held to the 32-bit register
// instead of wrapping), the identity and status requests, and the watchdog
// left running by close and unload.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include <cam_test/root.h>
#include <kshim/kshim.h>

#include "../../../../platform/kshim/include/linux/watchdog.h"

namespace
{

// Checks the FTWDT101 watchdog misc device on the kernel shim, calling its file operations
// directly on a blank inode and file. It covers registration as minor 130 without hardware access,
// arming on each open, and restarts on write. It also covers the keep-alive request, which loads
// seconds counted at half the AHB clock, and the identity, status and unknown requests. LOAD and
// RESTART are the register addresses whose values and MMIO trace lines the tests check.
constexpr unsigned long LOAD = 0xF9850004, RESTART = 0xF9850008;

class Wdtdev : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        kshim_reset();
        ASSERT_EQ(kshim_insmod(KMOD_PATH, "", &mod), 0);
        // 130 is the watchdog misc minor.
        dev = kshim_misc_find(130);
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override
    {
        if (mod) {
            EXPECT_EQ(kshim_rmmod(mod), 0);
        }
        kshim_reset();
    }
    int ioctl(unsigned cmd, void *arg)
    {
        return dev->fops->ioctl(&node, &fh, cmd, (unsigned long)arg);
    }
    int keepalive(int seconds)
    {
        // Clearing the MMIO trace first leaves only the writes of this one request.
        kshim_mmio_clear();
        return ioctl(WDIOC_KEEPALIVE, &seconds);
    }
    cam_test::TempRoot root;
    kshim_module *mod = nullptr;
    miscdevice *dev = nullptr;
    struct inode node {
    };
    struct file fh {
    };
};

TEST_F(Wdtdev, LoadRegistersTheDeviceWithoutTouchingTheHardware)
{
    EXPECT_STREQ(dev->name, "FTWDT101 watchdog");
    EXPECT_STREQ(kshim_log(), "FTWDT101 Watchdog Timer: timer margin 2000000 sec\n");
    EXPECT_STREQ(kshim_mmio_trace(), "");
    EXPECT_EQ(kshim_rmmod(mod), 0);
    mod = nullptr;
    EXPECT_EQ(kshim_misc_find(130), nullptr);

    kshim_misc_fail_register(-EBUSY);
    kshim_log_clear();
    EXPECT_EQ(kshim_insmod(KMOD_PATH, "", &mod), -EBUSY);
    // A failed misc registration returns its error without logging the banner.
    EXPECT_STREQ(kshim_log(), "");
}

TEST_F(Wdtdev, EveryOpenArmsWithTheDefaultMarginAndCloseLeavesItRunning)
{
    // The register writes one open makes; seeing the same sequence twice shows that a second open
    // re-arms rather than being refused.
    const char *arm = "w8 f985000c 00\nw32 f9850004 42400000\nw32 f9850008 00005ab9\n"
                      "w8 f985000c 02\nw8 f985000c 03\n";
    for (int opener = 0; opener < 2; opener++) {
        kshim_mmio_clear();
        EXPECT_EQ(dev->fops->open(&node, &fh), 0);
        EXPECT_STREQ(kshim_mmio_trace(), arm);
    }
    kshim_mmio_clear();
    EXPECT_EQ(dev->fops->release(&node, &fh), 0);
    EXPECT_EQ(kshim_rmmod(mod), 0);
    mod = nullptr;
    EXPECT_STREQ(kshim_mmio_trace(), "") << "neither close nor unload disarms it";
    EXPECT_NE(
        std::string(kshim_log()).find("ftwdt101dog_open\nftwdt101dog_open\nftwdt101dog_release\n"),
        std::string::npos);
}

TEST_F(Wdtdev, WritesRestartTheCountOnce)
{
    char ten[10] = {};
    // Ten bytes give a single restart, and the return is 1, not the length.
    EXPECT_EQ(dev->fops->write(&fh, ten, sizeof ten, &fh.f_pos), 1);
    EXPECT_STREQ(kshim_mmio_trace(), "w32 f9850008 00005ab9\n");
    kshim_mmio_clear();
    EXPECT_EQ(dev->fops->write(&fh, ten, 0, &fh.f_pos), 0);
    loff_t elsewhere = 0;
    // A position pointer other than the file's own is refused with -ESPIPE before any restart.
    EXPECT_EQ(dev->fops->write(&fh, ten, 1, &elsewhere), -ESPIPE);
    EXPECT_STREQ(kshim_mmio_trace(), "");
}

TEST_F(Wdtdev, KeepAliveLoadsSecondsAtThePeripheralClockWithoutWrapping)
{
    // At AHB 200 MHz, 46 s would need 4,370,000,000 counts, past 0xFFFFFFFF = 4,294,967,295, so 45
    // s is the longest. 60 s needs 5,700,000,000, which would wrap to 1,405,032,704 but is held at
    // the maximum.
    struct {
        unsigned ahb;
        int seconds;
        unsigned load;
    } cases[] = {
        {100000000, 10, 47u * 1000000 * 10}, /* PCLK 50 MHz: 47,000,000 a second */
        {200000000, 1, 95000000u},           /* PCLK 100 MHz: 95,000,000 a second */
        {200000000, 45, 4275000000u},        /* the longest that fits */
        {200000000, 60, 0xFFFFFFFFu},        /* held, not wrapped to 1,405,032,704 */
        {200000000, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        kshim_set_ahb_clk(c.ahb);
        EXPECT_EQ(keepalive(c.seconds), 0);
        EXPECT_EQ(kshim_mmio_get(LOAD), c.load);
        EXPECT_EQ(kshim_mmio_get(RESTART), 0x5AB9u);
        char want[96];
        // Each keep-alive writes the load first and then the restart value.
        snprintf(want, sizeof want, "w32 f9850004 %08x\nw32 f9850008 00005ab9\n", c.load);
        EXPECT_STREQ(kshim_mmio_trace(), want);
    }
}

TEST_F(Wdtdev, NegativeKeepAliveIsRefusedAndTheCountKeepsRunning)
{
    ASSERT_EQ(keepalive(10), 0);
    unsigned before = kshim_mmio_get(LOAD);
    for (int seconds : {-1, -5, INT_MIN}) {
        SCOPED_TRACE(seconds);
        // Every negative count, INT_MIN included, is refused before any register is written.
        EXPECT_EQ(keepalive(seconds), -EINVAL);
        EXPECT_EQ(kshim_mmio_get(LOAD), before);
        EXPECT_STREQ(kshim_mmio_trace(), "") << "neither loaded nor restarted";
    }
}

TEST_F(Wdtdev, UnreadableKeepAliveKeepsTheCurrentCount)
{
    ASSERT_EQ(keepalive(10), 0);
    unsigned before = kshim_mmio_get(LOAD);
    kshim_copy_from_user_fail(1);
    // An unreadable count still returns 0 and restarts the watchdog with the count already loaded.
    EXPECT_EQ(keepalive(1), 0);
    EXPECT_EQ(kshim_mmio_get(LOAD), before);
    EXPECT_STREQ(kshim_mmio_trace(), "w32 f9850008 00005ab9\n") << "restarted, not loaded";
}

TEST_F(Wdtdev, KeepAliveLogsTheClockEveryFiveMinutesOfTheDay)
{
    kshim_set_ahb_clk(200000000);
    kshim_log_clear();
    kshim_set_time_of_day(1200);
    keepalive(30);
    // 1200 s is a multiple of 300 and logs, while 1201 is not and stays silent; the logged PCLK is
    // half the 200 MHz AHB clock.
    kshim_set_time_of_day(1201);
    keepalive(30);
    EXPECT_STREQ(kshim_log(), "time:1200 sec:30 PCLK:100000000\n");
}

TEST_F(Wdtdev, IdentityStatusAndUnknownRequests)
{
    watchdog_info info;
    // Filling with 0xAA first shows which fields the request writes.
    memset(&info, 0xAA, sizeof info);
    EXPECT_EQ(sizeof info, 40u);
    EXPECT_EQ(ioctl(WDIOC_GETSUPPORT, &info), 0);
    EXPECT_EQ(info.options, 0u);
    EXPECT_EQ(info.firmware_version, 0u);
    EXPECT_STREQ((const char *)info.identity, "FTWDT101 Watchdog");
    int status = 7;
    EXPECT_EQ(ioctl(WDIOC_GETSTATUS, &status), 0);
    EXPECT_EQ(status, 0);
    kshim_copy_to_user_fail(1);
    // A failed copy to user space turns either request into -EFAULT.
    EXPECT_EQ(ioctl(WDIOC_GETSTATUS, &status), -EFAULT);
    kshim_copy_to_user_fail(1);
    EXPECT_EQ(ioctl(WDIOC_GETSUPPORT, &info), -EFAULT);
    // An unknown request returns -ENOIOCTLCMD, and none of these requests touches the hardware.
    EXPECT_EQ(ioctl(0x80045702, &status), -515 /* ENOIOCTLCMD */);
    EXPECT_STREQ(kshim_mmio_trace(), "");
}

} // namespace
