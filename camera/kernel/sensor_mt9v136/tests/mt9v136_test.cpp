// sensor_mt9v136 on the kernel shim: the doorbell-polled programming pass
// for NTSC and PAL against a simulated part that stays busy after each
// command, the failure messages of each step, the mode file and the
// descriptor.
#include "kmod_test.h"

#include "../mt9v136_programs.h"

namespace
{

using namespace kmod_test;

constexpr unsigned ADDR = 0x90;
// Sim key that sets how many reads of register 0x0040 keep bit 15 after a command; 0 clears it at
// once.
constexpr unsigned BUSY_READS_KEY = 0x4000;

// Counts the entries before the NULL terminator.
size_t lines(const char *const *p)
{
    size_t n = 0;
    while (p[n])
        n++;
    return n;
}

/* Lines that start a host command (bit 15 of register 0x0040). */
size_t commands(const char *const *p)
{
    size_t n = 0;
    for (; *p; p++)
        n += strncmp(*p, "0x00, 0x40, 0x8", 15) == 0;
    return n;
}

// The NTSC order input_device_init_ch0 follows, with the flicker and analog choices that the
// parameters make.
std::vector<const char *const *> ntsc_pass(bool flicker50 = false, bool analog = true)
{
    return {cmos_Disable_Diagnostics,
            cmos_Set_Parallel_Mode,
            cmos_ntsc_640x480_dewarp1,
            cmos_Apply_Config,
            flicker50 ? cmos_Set_Flicker_50Hz : cmos_Set_Flicker_60Hz,
            cmos_Sensor_Setup,
            cmos_Tuning,
            cmos_Load_Patch_0208,
            cmos_Apply_Patch_0208,
            cmos_Load_Patch_0508,
            cmos_Apply_Patch_0508,
            cmos_Load_Patch_0608,
            cmos_Apply_Patch_0608,
            cmos_VGA_progressive_mode,
            cmos_AE_turn_on,
            analog ? cmos_Enable_Analog_Output : cmos_Disable_Analog_Output,
            cmos_Enable_NTSC_interlaced};
}

size_t total(const std::vector<const char *const *> &pass, size_t (*count)(const char *const *))
{
    size_t n = 0;
    for (auto p : pass)
        n += count(p);
    return n;
}

class Mt9v136 : public KmodTest
{
  protected:
    void SetUp() override
    {
        KmodTest::SetUp();
        mode_path = "/proc/fcap/9v136/mode";
        ASSERT_EQ(i2c_sim_init(0, ADDR, "mt9v136"), 0);
    }
    // The sim keys each 16-bit register at half its address, so 0x0040 is read as key 0x20.
    unsigned reg(unsigned addr)
    {
        unsigned v = 0;
        EXPECT_EQ(i2c_sim_get(0, ADDR, addr / 2, &v), 0);
        return v;
    }
};

TEST_F(Mt9v136, EachLineWaitsForTheDoorbellOfThePartsLastCommand)
{
    /* Every command keeps the part busy for two more reads. */
    ASSERT_EQ(i2c_sim_set(0, ADDR, BUSY_READS_KEY, 2), 0);
    ASSERT_EQ(load(), 0);
    auto pass = ntsc_pass();
    size_t n = total(pass, lines), cmds = total(pass, commands);
    // 8+3+72+1+3+10+41+89+8+41+10+13+8+3+2+7+5 = 324 lines.
    ASSERT_EQ(n, 324u);
    /* One poll and one write per line, and two busy polls after every
     * command but the last line's. */
    EXPECT_EQ(kshim_i2c_calls(), 2 * n + 2 * (cmds - 1));
    // The pass has no delay, so the whole count appears as a single "x" run.
    EXPECT_EQ(kshim_trace(), "x" + std::to_string(2 * n + 2 * (cmds - 1)));
    EXPECT_EQ(log(), "<6>MT9V136: Set I2C Command(0x90) OK!\nmt9v136 channel id = 34\n");
    EXPECT_EQ(reg(0x0040), 0x8300u) << "the NTSC interlaced command, not yet polled";
    std::string bus = cam_test::read_file(root.path("/sim/i2c-0.log"));
    EXPECT_NE(bus.find("write 0x90 [09 90 3c 00]"), std::string::npos) << "60 Hz";
    // 37 characters cover exactly the first two log lines: 19 for the write and 18 for the read.
    EXPECT_EQ(bus.substr(0, 37), "write 0x90 [00 40]\nread 0x91 [00 00]\n")
        << "the poll addresses the command register with both address bytes";
    // A start after a successful load writes nothing.
    EXPECT_EQ(start(), "");
}

TEST_F(Mt9v136, PalRunsItsOwnProgramsAndInterlacesTwice)
{
    ASSERT_EQ(load("pal=1 analog=0"), 0);
    std::vector<const char *const *> head = {
        cmos_Disable_Diagnostics, cmos_Set_Parallel_Mode, cmos_Set_PAL,
        cmos_pal_640x480_dewarp1, cmos_Apply_Config,      cmos_Enable_PAL_interlaced};
    std::vector<const char *const *> tail = {
        cmos_Enable_PAL_interlaced, cmos_Sensor_Setup,     cmos_Tuning,
        cmos_Load_Patch_0208,       cmos_Apply_Patch_0208, cmos_Load_Patch_0508,
        cmos_Apply_Patch_0508,      cmos_Load_Patch_0608,  cmos_Apply_Patch_0608,
        cmos_VGA_progressive_mode,  cmos_AE_turn_on,       cmos_Disable_Analog_Output};
    // The udelay(3) between the two PAL interlaced programs splits the trace into two runs. Each
    // line costs two calls because the busy-read count stays 0.
    EXPECT_EQ(kshim_trace(), "x" + std::to_string(2 * total(head, lines)) + " 3us x" +
                                 std::to_string(2 * total(tail, lines)));
    // With zero busy reads the sim stores each command with bit 15 already cleared.
    EXPECT_EQ(reg(0x0040), 0x0800u) << "the analog output command was last";
}

TEST_F(Mt9v136, FlickerAndAnalogParametersChooseTheirPrograms)
{
    ASSERT_EQ(load("ntsc_50MHz=1"), 0);
    std::string bus = cam_test::read_file(root.path("/sim/i2c-0.log"));
    EXPECT_NE(bus.find("write 0x90 [09 90 32 00]"), std::string::npos) << "50 Hz";
    EXPECT_EQ(bus.find("write 0x90 [09 90 3c 00]"), std::string::npos) << "not 60 Hz";
    unload();
    unsigned long before = kshim_i2c_calls();
    ASSERT_EQ(load("pal=1 ntsc_50MHz=1"), 0);
    // PAL with analog on is 329 lines, so 658 calls; the three flicker lines never appear.
    EXPECT_EQ(kshim_i2c_calls() - before,
              2 * (8 + 3 + 3 + 72 + 1 + 5 + 5 + 10 + 41 + 89 + 8 + 41 + 10 + 13 + 8 + 3 + 2 + 7))
        << "PAL runs no flicker program";
}

TEST_F(Mt9v136, EachFailingStepNamesItselfAndTheNextStartTriesAgain)
{
    std::vector<const char *const *> pal_pass = {cmos_Disable_Diagnostics, cmos_Set_Parallel_Mode,
                                                 cmos_Set_PAL, cmos_pal_640x480_dewarp1};
    struct Case {
        const char *args;
        std::vector<const char *const *> pass;
        const char *const *failing; /* its first line is refused */
        const char *message;
    } cases[] = {
        {"", ntsc_pass(), cmos_Disable_Diagnostics, "cmos_Disable_Diagnostics Fail!\n"},
        {"", ntsc_pass(), cmos_Tuning, "cmos_Tuning Fail!\n"},
        {"", ntsc_pass(), cmos_Load_Patch_0508, "cmos_Load_Patch_0508 Fail!\n"},
        {"", ntsc_pass(), cmos_VGA_progressive_mode, "cmos_Enable_Analog_Output Fail!\n"},
        {"", ntsc_pass(), cmos_Enable_NTSC_interlaced, "cmos_Enable_NTSC_interlaced Fail!\n"},
        {"pal=1", pal_pass, cmos_pal_640x480_dewarp1, "cmos_Set_PAL Fail!\n"},
    };
    // These are static because the handler is a captureless lambda, which converts to a plain
    // function pointer and so cannot capture locals.
    static size_t writes, refused;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // refused is the 1-based index of the failing program's first line. For cmos_Tuning on
        // NTSC, 8+3+72+1+3+10 = 97 earlier lines give 98.
        refused = 1;
        for (auto p : c.pass) {
            if (p == c.failing)
                break;
            refused += lines(p);
        }
        writes = 0;
        /* Polls are answered idle; the first line of the failing program NAKs. */
        kshim_i2c_set_handler(
            [](i2c_msg *m, int num, int, void *) {
                // A two-message transfer is a poll, answered idle with a zero byte; only
                // single-message writes are counted.
                if (num == 2) {
                    m[1].buf[0] = 0;
                    return num;
                }
                return ++writes == refused ? -6 : num;
            },
            nullptr);
        ASSERT_EQ(load(c.args), 0) << "the first programming never fails the load";
        EXPECT_NE(log().find(c.message), std::string::npos) << log();
        EXPECT_EQ(log().find("OK!"), std::string::npos);
        EXPECT_EQ(writes, refused) << "nothing written after the refused line";
        // Restores an acknowledging bus, so the next start can complete the pass that failed.
        kshim_i2c_set_handler(ack_all, nullptr);
        start();
        EXPECT_EQ(last_start, 0) << "programmed at the next start";
        EXPECT_EQ(start(), "");
        // Each case unloads so that the next load programs from scratch.
        unload();
    }
}

TEST_F(Mt9v136, ModeFileHasOneModeAndDescriptorIsFixedAtLoad)
{
    ASSERT_EQ(load(), 0);
    const std::string text = "Mode:0:640x480 \nCurrent Mode:640x480\n";
    EXPECT_EQ(mode_text(), text);
    // The mode number is ignored: any write is taken whole and leaves the text and the programming
    // unchanged.
    for (const std::string &w :
         std::vector<std::string>{"1\n", "0\n", "x", std::string(5000, '1')}) {
        EXPECT_EQ(write_mode(w), (ssize_t)w.size());
        EXPECT_EQ(mode_text(), text);
        EXPECT_EQ(start(), "");
    }
    // A failing copy from user space returns 0.
    kshim_copy_from_user_fail(1);
    EXPECT_EQ(write_mode("0\n"), 0);

    Desc d = registered();
    EXPECT_EQ(d.b[0], 0x90);
    EXPECT_EQ(d.b[1], 0x02);
    EXPECT_EQ(d.b[2], 0x02);
    EXPECT_EQ(d.d.sensor_id, 34u);
    EXPECT_EQ(d.d.word12, 1u);
    EXPECT_EQ(d.d.word28, 0u);
    EXPECT_EQ(d.d.norm.kind, 2);
    EXPECT_EQ(d.d.norm.param, 1);
    EXPECT_EQ(d.d.norm.width, 640);
    EXPECT_EQ(d.d.norm.height, 480);
    EXPECT_STREQ(kshim_modinfo_get(mod, "description"), "Micron MT9V136");
    EXPECT_STREQ(kshim_param_text(mod, "ntsc_50MHz"), "Set NTSC 50MHz mode");
    EXPECT_STREQ(kshim_param_text(mod, "analog"), "Analog output enable/disable");
    EXPECT_STREQ(kshim_param_text(mod, "pal"), "Set PAL mode");
    EXPECT_EQ(kshim_param_value(mod, "g_mode", nullptr, 0), nullptr) << "not a parameter here";
    expect_references();
}

TEST_F(Mt9v136, LoadFailuresUndoWhatWasDone)
{
    expect_common_load_failures("MT9V136", "9v136");
    EXPECT_NE(log().find("mt9v136 register error \n"), std::string::npos);
    /* No part on the bus: the load still succeeds. */
    ASSERT_EQ(i2c_sim_absent(0, ADDR, 1), 0);
    unsigned long before = kshim_i2c_calls();
    ASSERT_EQ(load(), 0);
    EXPECT_NE(log().find("cmos_Disable_Diagnostics Fail!\n"), std::string::npos);
    EXPECT_EQ(kshim_i2c_calls() - before, 2u) << "one poll, not ten million, then the refused line";
}

TEST_F(Mt9v136, ProgramsHaveTheirListedSizes)
{
    walk_programs({{"cmos_Disable_Diagnostics", cmos_Disable_Diagnostics, 8},
                   {"cmos_Set_Parallel_Mode", cmos_Set_Parallel_Mode, 3},
                   {"cmos_ntsc_640x480_dewarp1", cmos_ntsc_640x480_dewarp1, 72},
                   {"cmos_pal_640x480_dewarp1", cmos_pal_640x480_dewarp1, 72},
                   {"cmos_Apply_Config", cmos_Apply_Config, 1},
                   {"cmos_Set_Flicker_60Hz", cmos_Set_Flicker_60Hz, 3},
                   {"cmos_Set_Flicker_50Hz", cmos_Set_Flicker_50Hz, 3},
                   {"cmos_Set_PAL", cmos_Set_PAL, 3},
                   {"cmos_Enable_PAL_interlaced", cmos_Enable_PAL_interlaced, 5},
                   {"cmos_Sensor_Setup", cmos_Sensor_Setup, 10},
                   {"cmos_Tuning", cmos_Tuning, 41},
                   {"cmos_Load_Patch_0208", cmos_Load_Patch_0208, 89},
                   {"cmos_Apply_Patch_0208", cmos_Apply_Patch_0208, 8},
                   {"cmos_Load_Patch_0508", cmos_Load_Patch_0508, 41},
                   {"cmos_Apply_Patch_0508", cmos_Apply_Patch_0508, 10},
                   {"cmos_Load_Patch_0608", cmos_Load_Patch_0608, 13},
                   {"cmos_Apply_Patch_0608", cmos_Apply_Patch_0608, 8},
                   {"cmos_VGA_progressive_mode", cmos_VGA_progressive_mode, 3},
                   {"cmos_AE_turn_on", cmos_AE_turn_on, 2},
                   {"cmos_Enable_Analog_Output", cmos_Enable_Analog_Output, 7},
                   {"cmos_Disable_Analog_Output", cmos_Disable_Analog_Output, 7},
                   {"cmos_Enable_NTSC_interlaced", cmos_Enable_NTSC_interlaced, 5}},
                  0);
    // Each of these 35 lines is a doorbell wait in the busy test.
    EXPECT_EQ(commands(cmos_ntsc_640x480_dewarp1), 35u);
    EXPECT_STREQ(cmos_Apply_Config[0], "0x00, 0x40, 0x83, 0x05");
    // This is the line that the NTSC test finds on the bus as [09 90 3c 00].
    EXPECT_STREQ(cmos_Set_Flicker_60Hz[1], "0x09, 0x90, 0x3C, 0x00");
    EXPECT_STREQ(cmos_Set_Flicker_50Hz[1], "0x09, 0x90, 0x32, 0x00");
    EXPECT_STREQ(cmos_Apply_Patch_0208[7], "0x00, 0x40, 0x87, 0x02");
}

} // namespace
