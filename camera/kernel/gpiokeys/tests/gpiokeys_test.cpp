// gpiokeys on the kernel shim: the registered process receives the signal
// of the key its interrupt finds pressed, the debounce poll, /proc/gpio.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <cam_test/root.h>
#include <devsim/devsim.h>
#include <kshim/kshim.h>

/* The shim's kernel calls, for a test that plays another driver. */
struct pt_regs;
extern "C" int request_irq(unsigned int irq, int (*handler)(int, void *, struct pt_regs *),
                           unsigned long flags, const char *name, void *dev_id);
extern "C" void free_irq(unsigned int irq, void *dev_id);

namespace
{

constexpr unsigned IRQ = 13;
constexpr unsigned ALL_HIGH = 0xFFFFFFFF;

volatile sig_atomic_t got[64];
void note_signal(int sig)
{
    got[sig] = got[sig] + 1;
}

class Gpiokeys : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        kshim_reset();
        for (int sig : {10, 12, 30}) {
            got[sig] = 0;
            struct sigaction sa = {};
            sa.sa_handler = note_signal;
            sigaction(sig, &sa, &old[sig]);
        }
        ASSERT_EQ(kshim_insmod(KMOD_PATH, "", &mod), 0);
    }
    void TearDown() override
    {
        if (mod) {
            EXPECT_EQ(kshim_rmmod(mod), 0);
        }
        for (int sig : {10, 12, 30})
            sigaction(sig, &old[sig], nullptr);
        kshim_reset();
    }
    void register_self()
    {
        std::string pid = std::to_string(getpid()) + "\n";
        ASSERT_EQ(kshim_proc_put("/proc/gpio", pid), (ssize_t)pid.size());
    }
    /* Pins given low; everything else high. */
    static unsigned low(std::initializer_list<int> pins)
    {
        unsigned v = ALL_HIGH;
        for (int p : pins)
            v &= ~(1u << p);
        return v;
    }
    cam_test::TempRoot root;
    kshim_module *mod = nullptr;
    struct sigaction old[64];
};

TEST_F(Gpiokeys, LoadSetsUpThePinsAndAFastInterrupt)
{
    EXPECT_STREQ(kshim_gpio_trace(), "set_int 0 0x36 0x36\nset_data_direct 0 0x36 0\n"
                                     "set_int_func 0 0 0 0 0 0 54 0 0 54\n");
    EXPECT_EQ(kshim_irq_flags(IRQ), 0x20000000u);
    EXPECT_STREQ(kshim_irq_name(IRQ), "gpio");
    EXPECT_TRUE(kshim_proc_exists("/proc/gpio"));
    EXPECT_EQ(kshim_proc_text("/proc/gpio"), "0\n");
    kshim_gpio_clear();
    ASSERT_EQ(kshim_rmmod(mod), 0);
    mod = nullptr;
    EXPECT_STREQ(kshim_gpio_trace(), "set_int 0 0x36 0\n");
    EXPECT_EQ(kshim_irq_name(IRQ), nullptr);
    EXPECT_FALSE(kshim_proc_exists("/proc/gpio"));
}

TEST_F(Gpiokeys, EachKeySignalsTheRegisteredProcess)
{
    register_self();
    struct {
        std::initializer_list<int> pins;
        const char *text;
        int sig;
    } cases[] = {
        {{1}, "Play Next\n", 10},
        {{2}, "Play Switch\n", 30},
        {{4}, "Play Enter\n", 12},
        {{1, 4}, "Play Next\n", 10}, /* the first low pin decides */
        {{5}, "", 0},                /* pin 5 has no routine */
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        kshim_log_clear();
        kshim_gpio_clear();
        kshim_gpio_set_input(low(c.pins), 0, 0);
        int before = c.sig ? got[c.sig] : 0;
        EXPECT_EQ(kshim_raise_irq(IRQ), 1);
        EXPECT_STREQ(kshim_log(), c.text);
        if (c.sig) {
            EXPECT_EQ(got[c.sig], before + 1);
        }
        EXPECT_EQ(kshim_gpio_reads(), 1u);
        EXPECT_STREQ(kshim_gpio_trace(), "int_clear 0 0x36\nset_int 0 0x36 0x36\n");
    }
    EXPECT_EQ(got[10], 2);
    EXPECT_EQ(got[12], 1);
    EXPECT_EQ(got[30], 1);
}

TEST_F(Gpiokeys, PollWaitsForTheLevelToSettleAndGivesUpAfter50001Reads)
{
    register_self();
    kshim_gpio_set_input(ALL_HIGH, 300, low({2}));
    kshim_raise_irq(IRQ);
    EXPECT_EQ(kshim_gpio_reads(), 301u);
    EXPECT_EQ(got[30], 1);

    kshim_log_clear();
    kshim_gpio_set_input(ALL_HIGH, 0, 0);
    kshim_gpio_clear();
    kshim_raise_irq(IRQ);
    EXPECT_EQ(kshim_gpio_reads(), 50001u);
    EXPECT_STREQ(kshim_log(), "");
    EXPECT_STREQ(kshim_gpio_trace(), "int_clear 0 0x36\nset_int 0 0x36 0x36\n");
    EXPECT_EQ(got[10] + got[12], 0);
}

TEST_F(Gpiokeys, ProcGpioTakesTheLeadingDigitsAndIsClampedToItsRoom)
{
    EXPECT_EQ(kshim_proc_put("/proc/gpio", "123abc"), 6);
    EXPECT_EQ(kshim_proc_text("/proc/gpio"), "123\n");
    EXPECT_EQ(kshim_proc_put("/proc/gpio", "abc"), 3);
    EXPECT_EQ(kshim_proc_text("/proc/gpio"), "0\n");
    std::string big = "42" + std::string(10000, '7');
    EXPECT_EQ(kshim_proc_put("/proc/gpio", big), (ssize_t)big.size());
    EXPECT_EQ(kshim_proc_text("/proc/gpio"), "0\n") << "no process has such an id";
    EXPECT_EQ(kshim_proc_put("/proc/gpio", "2147483647"), 10);
    EXPECT_EQ(kshim_proc_text("/proc/gpio"), "2147483647\n");
    kshim_copy_from_user_fail(1);
    EXPECT_EQ(kshim_proc_put("/proc/gpio", "5"), 0);

    /* With no process registered a key sends nothing. */
    EXPECT_EQ(kshim_proc_put("/proc/gpio", "0"), 1);
    kshim_gpio_set_input(low({1}), 0, 0);
    kshim_raise_irq(IRQ);
    EXPECT_STREQ(kshim_kill_trace(), "");

    /* The file answers under its path. */
    int fd = dev_open("/proc/gpio", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dev_write(fd, "77\n", 3), 3);
    char buf[8] = {};
    EXPECT_EQ(dev_read(fd, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "77\n");
    dev_close(fd);
}

int other_handler(int, void *, struct pt_regs *)
{
    return 1;
}

/* A second instance of the module (a copy of its file, with globals of its
 * own) finds /proc/gpio and IRQ 13 taken by the first: it stays loaded
 * doing nothing, and its unload leaves the first one's set-up alone. */
TEST_F(Gpiokeys, AnInstanceWithoutItsProcEntryUnloadsWithoutTouchingTheOther)
{
    std::string copy = root.path("/gpiokeys_b.so");
    std::filesystem::copy_file(KMOD_PATH, copy);
    register_self();
    kshim_log_clear();
    kshim_gpio_clear();
    kshim_module *b = nullptr;
    ASSERT_EQ(kshim_insmod(copy.c_str(), "", &b), 0);
    EXPECT_STREQ(kshim_log(), "Fail to create proc entry: info!\n");
    EXPECT_STREQ(kshim_gpio_trace(), "") << "nothing set up";
    ASSERT_EQ(kshim_rmmod(b), 0);
    EXPECT_STREQ(kshim_gpio_trace(), "") << "the pins' interrupts stay on";
    EXPECT_STREQ(kshim_irq_name(IRQ), "gpio");
    EXPECT_EQ(kshim_proc_text("/proc/gpio"), std::to_string(getpid()) + "\n");
    /* The first instance still answers its keys. */
    kshim_gpio_set_input(low({1}), 0, 0);
    EXPECT_EQ(kshim_raise_irq(IRQ), 1);
    EXPECT_EQ(got[10], 1);
}

/* An interrupt line held by another driver: the load still succeeds, and
 * its unload frees nothing it did not get. */
TEST_F(Gpiokeys, LoadSurvivesAMissingInterruptAndUnloadLeavesTheLineToItsOwner)
{
    ASSERT_EQ(kshim_rmmod(mod), 0);
    mod = nullptr;
    ASSERT_EQ(request_irq(IRQ, other_handler, 0, "other", nullptr), 0);
    kshim_log_clear();
    ASSERT_EQ(kshim_insmod(KMOD_PATH, "", &mod), 0);
    EXPECT_STREQ(kshim_log(), "<4>DORV GPIO: Unable to allocate IRQ 13\n");
    EXPECT_TRUE(kshim_proc_exists("/proc/gpio"));
    kshim_gpio_clear();
    ASSERT_EQ(kshim_rmmod(mod), 0);
    mod = nullptr;
    EXPECT_STREQ(kshim_gpio_trace(), "set_int 0 0x36 0\n");
    EXPECT_FALSE(kshim_proc_exists("/proc/gpio"));
    EXPECT_STREQ(kshim_irq_name(IRQ), "other");
    free_irq(IRQ, nullptr);

    /* Refused by the shim's fault too. */
    kshim_fail_request_irq(-EBUSY);
    kshim_log_clear();
    ASSERT_EQ(kshim_insmod(KMOD_PATH, "", &mod), 0);
    EXPECT_STREQ(kshim_log(), "<4>DORV GPIO: Unable to allocate IRQ 13\n");
    EXPECT_EQ(kshim_irq_name(IRQ), nullptr);
}

} // namespace
