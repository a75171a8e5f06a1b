// audio_wm8731 on the kernel shim against a simulated codec: the set-up
// words, every imode command, the rate switch of the prepare callback, the
// port record it fills, its load failures, and linemix's numbers carried out.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <cambase/base.h>
#include <cam_test/root.h>
#include <devsim/devsim_i2c.h>
#include <kshim/kshim.h>

#include "../../../../platform/kshim/include/asm/arch/ftssp010.h"
#include "../../../../platform/kshim/include/sound/pcm.h"

namespace
{

// The same 8-bit address as the module's WM8731WA. The simulated codec is attached under it on bus
// 0.
constexpr unsigned ADDR = 0x36;
const char *const IMODE = "/proc/asound/card0/wm8731/imode";

// Register numbers 0-9 in codec order, used as keys of the simulated model.
enum Reg { LLINE = 0, RLINE, LHP, RHP, ANALOG, DIGITAL, POWER, FORMAT, SAMPLING, ACTIVE };

class Wm8731 : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        kshim_reset();
        ASSERT_EQ(i2c_sim_init(0, ADDR, "wm8731"), 0);
    }
    // Unloads a module left loaded. Tests that unload it themselves set mod to nullptr first.
    void TearDown() override
    {
        if (mod) {
            EXPECT_EQ(kshim_rmmod(mod), 0);
        }
        kshim_reset();
    }
    void load() { ASSERT_EQ(kshim_insmod(KMOD_PATH, "", &mod), 0); }
    // The register's last written 9-bit value, without its number. A failed lookup is recorded and
    // gives 0.
    unsigned reg(unsigned r)
    {
        unsigned v = 0;
        EXPECT_EQ(i2c_sim_get(0, ADDR, r, &v), 0);
        return v;
    }
    template <typename T> T sym(const char *name)
    {
        void *p = kshim_module_symbol(mod, name);
        EXPECT_NE(p, nullptr) << name;
        return (T)p;
    }
    // port->codec is the chip, and its first member is the ops copy, so the cast reaches the
    // callbacks.
    ftssp010_codec_ops *ops() { return (ftssp010_codec_ops *)kshim_ssp_port()->codec; }
    // Passes the codec pointer as data, as the port driver does. Only the rate is set in the
    // runtime.
    int prepare(unsigned rate)
    {
        snd_pcm_runtime rt{};
        rt.rate = rate;
        return ops()->prepare(kshim_ssp_port()->codec, nullptr, &rt);
    }
    cam_test::TempRoot root;
    kshim_module *mod = nullptr;
};

TEST_F(Wm8731, LoadSetsTheCodecUpForTheMicrophoneAt8kHz)
{
    load();
    /* The words of the set-up, register number dropped. */
    EXPECT_EQ(reg(POWER), 0x000u);
    EXPECT_EQ(reg(FORMAT), 0x002u);
    // CLKDIV2 0x40 plus the rate bits 0x0C that 8000 selects.
    EXPECT_EQ(reg(SAMPLING), 0x04Cu);
    EXPECT_EQ(reg(ACTIVE), 0x001u);
    // 0x0A with bypass and line cleared, then microphone 0x04, boost 0x01 and DAC 0x10 set.
    EXPECT_EQ(reg(ANALOG), 0x015u);
    EXPECT_EQ(reg(DIGITAL), 0x000u);
    // Both channels 0x100, line mute 0x80, and level 31 from 100 * 31 / 100.
    EXPECT_EQ(reg(LLINE), 0x19Fu);
    // Both channels plus 95, which is 60 * 79 / 100 + 48.
    EXPECT_EQ(reg(LHP), 0x15Fu);
    // The reset word is register 15 with value 0.
    EXPECT_EQ(reg(15), 0x000u) << "the reset word";
    std::string log = kshim_log();
    EXPECT_EQ(log.substr(0, 24), "wm8731_int(0x36): start\n");
    EXPECT_NE(log.find("WM8731 select MIC IN\nSet volume 100\nwm8731_int: exit\n"),
              std::string::npos)
        << log;
    // <6> is the KERN_INFO prefix. The mode word has the master bit set.
    EXPECT_NE(log.find("<6>WM8731(C1): Probe ok in Master mode.\n"), std::string::npos);

    ftssp010_port *port = kshim_ssp_port();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->flag273, 0x10);
    EXPECT_EQ(port->mode, 0x312Cu);
    EXPECT_EQ(port->codec, port->private_data);
    EXPECT_EQ(kshim_ssp_hw_init_arg(), port->hw);
    ASSERT_NE(port->clock_table, nullptr);
    EXPECT_EQ(port->clock_table->count, 4u);
    EXPECT_EQ(port->clock_table->rates[0], 48000u);
    EXPECT_EQ(port->clock_table->rates[3], 8000u);
    EXPECT_EQ(port->clock_table->mclk[2], 8u);
    EXPECT_NE(ops()->owner, nullptr);
    EXPECT_EQ(ops()->startup(nullptr), 0);
    EXPECT_EQ(ops()->close(nullptr), 0);
    EXPECT_EQ(ops()->rsvd, nullptr);

    EXPECT_EQ(kshim_proc_text(IMODE), "0\n");
    ASSERT_EQ(kshim_rmmod(mod), 0);
    mod = nullptr;
    // Unloading gives the port back and removes the wm8731 directory.
    EXPECT_EQ(kshim_ssp_port(), nullptr);
    EXPECT_FALSE(kshim_proc_exists("/proc/asound/card0/wm8731"));
}

TEST_F(Wm8731, ImodeCommandsSetTheirLevels)
{
    load();
    struct {
        const char *cmd;
        Reg r;
        unsigned value;
        const char *log;
    } cases[] = {
        {"1\n", ANALOG, 0x013, "WM8731 select LINE IN\n"},
        {"1\n", LLINE, 0x11F, "WM8731 select LINE IN\n"},
        {"0\n", ANALOG, 0x015, "WM8731 select MIC IN\n"},
        {"3\n", ANALOG, 0x014, "Disable MIC boost mode\n"},
        {"2\n", ANALOG, 0x015, "Set MIC boost mode\n"},
        {"4\n", ANALOG, 0x017, "Mic in mute\n"},
        {"5\n", ANALOG, 0x015, "Mic in unmute\n"},
        {"7\n", LLINE, 0x11F, "Line-in unmute\n"},
        {"7\n", LLINE, 0x11F, "Line-in unmute\n"},
        {"6\n", LLINE, 0x19F, "Line-in mute\n"},
        {"8\n", ANALOG, 0x01D, "Set ENABLE_BYPASS\n"},
        {"9\n", ANALOG, 0x015, "Set DISABLE_BYPASS\n"},
        {"1001\n", LLINE, 0x180, "Set input gain 1\nSet volume 1\n"},
        {"1100\n", LLINE, 0x19F, "Set input gain 100\nSet volume 100\n"},
        {"1300\n", LLINE, 0x18D, "Set input gain 300\nSet volume 44\n"},
        {"1000\n", LLINE, 0x18D, ""},
        {"2100\n", LHP, 0x17F, "Set output gain 100\n"},
        {"2001\n", LHP, 0x130, "Set output gain 1\n"},
        {"-3\n", LHP, 0x130, ""},
        {"500\n", LHP, 0x130, ""},
        {"x\n", LHP, 0x130, ""},
        /* Beyond 32 bits: would wrap into 1 (line in) and 2 (boost). */
        {"4294967297\n", ANALOG, 0x015, ""},
        {"-4294967295\n", ANALOG, 0x015, ""},
        {"4294969298\n", LHP, 0x130, ""},
    };
    // The cases run in order, and each starts from the registers the previous one left.
    for (auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        kshim_log_clear();
        EXPECT_EQ(kshim_proc_put(IMODE, c.cmd), (ssize_t)strlen(c.cmd));
        EXPECT_EQ(reg(c.r), c.value);
        EXPECT_STREQ(kshim_log(), c.log);
    }
    EXPECT_EQ(kshim_proc_text(IMODE), "0\n") << "the input last chosen with 0 or 1";

    /* Only the first line counts, and a write is cut to the buffer's room. */
    EXPECT_EQ(kshim_proc_put(IMODE, "1\n0\n"), 4);
    EXPECT_EQ(kshim_proc_text(IMODE), "1\n");
    // The first line holds "0" and blanks, and the parser stops after the digit. The write is
    // accepted in full.
    std::string big = "0" + std::string(100000, ' ');
    EXPECT_EQ(kshim_proc_put(IMODE, big), (ssize_t)big.size());
    EXPECT_EQ(kshim_proc_text(IMODE), "0\n");
    // Longer than the 64-byte line buffer. The write is still reported as taken in full.
    std::string long_line = std::string(200, '1');
    EXPECT_EQ(kshim_proc_put(IMODE, long_line), 200);
}

TEST_F(Wm8731, TheOtherSettersWriteTheirWords)
{
    load();
    // Calls an exported setter looked up in the loaded module.
    auto call = [&](const char *name) { return sym<int (*)()>(name)(); };
    auto call_x = [&](const char *name, int x) { return sym<int (*)(int)>(name)(x); };
    struct {
        const char *what;
        std::function<int()> run;
        Reg r;
        unsigned value; /* the register as the codec holds it */
    } cases[] = {
        /* From the set-up: analog path 0x015, digital 0x000, power 0x000,
         * format 0x002. */
        {"side tone on", [&] { return call("wm8731EnableSideTone"); }, ANALOG, 0x035},
        {"DAC deselected", [&] { return call("wm8731DeselectDAC"); }, ANALOG, 0x025},
        {"analog path", [&] { return call_x("wm8731SetAnalogPathCtrl", 0x1CA); }, ANALOG, 0x0CA},
        {"digital path", [&] { return call_x("wm8731SetDigitalPathCtrl", 0x3F6); }, DIGITAL, 0x016},
        {"DAC muted", [&] { return call("wm8731MuteDAC"); }, DIGITAL, 0x01E},
        {"digital path again", [&] { return call_x("wm8731SetDigitalPathCtrl", 0); }, DIGITAL,
         0x000},
        {"DAC muted alone", [&] { return call("wm8731MuteDAC"); }, DIGITAL, 0x008},
        {"powered down", [&] { return call("wm8731SetPowerDown"); }, POWER, 0x0FF},
        {"interface format", [&] { return call_x("wm8731SetDigitalIFFormat", 0x14E); }, FORMAT,
         0x04E},
    };
    // Each setter sends exactly one control word. The values chain, for example side tone 0x015 |
    // 0x20 = 0x035, and the analog word 0x1CA keeps only 0xCA.
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned long before = kshim_i2c_calls();
        EXPECT_EQ(c.run(), 0);
        EXPECT_EQ(kshim_i2c_calls() - before, 1u) << "one control word";
        EXPECT_EQ(reg(c.r), c.value);
    }
    /* The module's own commands go on from the words these left. */
    ASSERT_EQ(kshim_proc_put(IMODE, "2\n"), 2);
    // 0xCA with boost bit 0x01.
    EXPECT_EQ(reg(ANALOG), 0x0CBu) << "boost added to the analog path set above";
    /* A failed write is reported; the shadow keeps the new value. */
    kshim_i2c_set_handler([](i2c_msg *, int, int, void *) { return -5; }, nullptr);
    EXPECT_EQ(call("wm8731EnableSideTone"), -1);
    kshim_i2c_set_handler(nullptr, nullptr);
    EXPECT_EQ(call("wm8731DeselectDAC"), 0);
    // The failed side tone stayed in the shadow, giving 0xCB | 0x20 = 0xEB. The DAC bit was
    // already clear, so the same word goes out.
    EXPECT_EQ(reg(ANALOG), 0x0EBu) << "side tone kept from the failed write";
}

TEST_F(Wm8731, PrepareSwitchesTheRateOnlyWhenItChanges)
{
    load();
    unsigned long before = kshim_i2c_calls();
    EXPECT_EQ(prepare(32000), 0);
    // 0x40 | 0x18. The core clock bit set at load survives the rate change.
    EXPECT_EQ(reg(SAMPLING), 0x058u) << "0x1058 with the divided core clock";
    EXPECT_EQ(reg(ACTIVE), 0x001u);
    EXPECT_EQ(kshim_i2c_calls() - before, 3u) << "inactive, rate, active";
    before = kshim_i2c_calls();
    EXPECT_EQ(prepare(32000), 0);
    EXPECT_EQ(kshim_i2c_calls(), before) << "the same rate writes nothing";

    kshim_log_clear();
    // 11025 is refused, so chip->rate stays 0.
    EXPECT_EQ(prepare(11025), -EFAULT);
    EXPECT_STREQ(kshim_log(), "Not Support 11025 sample rate codec\n");
    before = kshim_i2c_calls();
    EXPECT_EQ(prepare(32000), 0);
    // After the refused rate, even the old rate 32000 needs all three words again.
    EXPECT_EQ(kshim_i2c_calls() - before, 3u) << "the rate was forgotten";
    EXPECT_EQ(prepare(48000), 0);
    EXPECT_EQ(reg(SAMPLING), 0x040u);

    snd_pcm_runtime rt{};
    snd_pcm_substream sub{&rt};
    EXPECT_EQ(ops()->open(nullptr, &sub), 0);
    EXPECT_EQ(rt.hw.formats, SNDRV_PCM_FMTBIT_S16_LE | SNDRV_PCM_FMTBIT_U16_LE);
    EXPECT_EQ(rt.hw.rates, SNDRV_PCM_RATE_8000 | SNDRV_PCM_RATE_32000 | SNDRV_PCM_RATE_48000);
    EXPECT_EQ(rt.hw.rate_min, 8000u);
    EXPECT_EQ(rt.hw.rate_max, 48000u);

    /* A failed control word fails the prepare and forgets the rate. */
    ASSERT_EQ(i2c_sim_absent(0, ADDR, 1), 0);
    EXPECT_EQ(prepare(8000), -1);
    ASSERT_EQ(i2c_sim_absent(0, ADDR, 0), 0);
    before = kshim_i2c_calls();
    EXPECT_EQ(prepare(48000), 0);
    // The failure cleared the rate, so 48000, set just before it, is written again.
    EXPECT_EQ(kshim_i2c_calls() - before, 3u);
}

TEST_F(Wm8731, LoadFailures)
{
    kshim_ssp_fail_probe(-EBUSY);
    EXPECT_EQ(kshim_insmod(KMOD_PATH, "", &mod), -EBUSY);
    kshim_ssp_fail_probe(0);
    // kmalloc is the first step of the load, so its failure gives -ENOMEM before any probe.
    kshim_kmalloc_fail(1);
    EXPECT_EQ(kshim_insmod(KMOD_PATH, "", &mod), -ENOMEM);

    kshim_snd_fail_card_register(-ENODEV);
    kshim_log_clear();
    EXPECT_EQ(kshim_insmod(KMOD_PATH, "", &mod), -ENODEV);
    EXPECT_NE(std::string(kshim_log()).find("<6>WM8731(C1): Probe fail in Master mode.\n"),
              std::string::npos);
    // The card registration failure removes the port again.
    EXPECT_EQ(kshim_ssp_port(), nullptr) << "the port was given back";
    kshim_snd_fail_card_register(0);

    /* /proc failures are logged and leave the codec working. */
    kshim_snd_fail_info_register(1);
    kshim_log_clear();
    load();
    EXPECT_NE(std::string(kshim_log()).find("Fail to register proc root entry\n"),
              std::string::npos);
    EXPECT_FALSE(kshim_proc_exists("/proc/asound/card0/wm8731"));
    EXPECT_EQ(prepare(16000), 0);
    ASSERT_EQ(kshim_rmmod(mod), 0);
    // With 2, the directory registers and only imode is missing.
    kshim_snd_fail_info_register(2);
    load();
    EXPECT_TRUE(kshim_proc_exists("/proc/asound/card0/wm8731"));
    EXPECT_FALSE(kshim_proc_exists(IMODE));
}

TEST_F(Wm8731, LinemixNumbersAreCarriedOut)
{
    load();
    // linemix runs with CAM_ROOT at the temporary root, so it writes into this plain file instead
    // of the module's entry.
    std::filesystem::create_directories(root.path("/proc/asound/card0/wm8731"));
    struct {
        std::vector<std::string> args;
        Reg r;
        unsigned value;
    } cases[] = {
        {{"-r", "line"}, ANALOG, 0x013}, {{"-g", "50"}, LLINE, 0x10F},
        {{"-L", "1"}, LLINE, 0x18F},     {{"-v", "100"}, LHP, 0x17F},
        {{"-r", "mic"}, ANALOG, 0x015},
    };
    // The values follow on from each other. "-g 50" yields level 15 (50 * 31 / 100), and the line
    // was already unmuted by "-r line". "-L 1" then adds mute 0x80.
    for (auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> argv = {std::string(CAM_BIN_DIR) + "/linemix"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SpawnOptions opts;
        opts.timeout_ms = 20000;
        opts.env = {"CAM_ROOT=" + root.dir(), "CAM_SYSLOG_FILE=" + root.path("/syslog.txt")};
        ASSERT_EQ(spawn(argv, opts).status, 0);
        /* What linemix wrote, handed to the codec's file. */
        std::string written = cam_test::read_file(root.path(IMODE));
        EXPECT_EQ(kshim_proc_put(IMODE, written), (ssize_t)written.size());
        EXPECT_EQ(reg(c.r), c.value);
    }
}

} // namespace
