// sensor_mt9m111 and sensor_mt9m112 on the kernel shim (this file is built
// once for each, SENSOR_MT9M111 picking the first): the common set-up and
// the mode programs on bus argument 45, where the two differ at load and on
// a rewritten mode, the mode file and the descriptor.
#include "kmod_test.h"

#ifdef SENSOR_MT9M111
#include "../mt9m111_programs.h"
#else
#include "../mt9m112_programs.h"
#endif

namespace
{

using namespace kmod_test;

#ifdef SENSOR_MT9M111
constexpr bool M111 = true;
constexpr unsigned ADDR = 0xBA;
constexpr const char *NAME = "MT9M111";
constexpr const char *DIR = "mt9m111";
// CMOS, VGA and SXGA are the line counts of cmos_tokens, vga_res_tokens and sxga_res_tokens, which
// ProgramsHaveTheirListedSizes checks; ID and WORD28 are the descriptor values the load must
// register.
constexpr unsigned ID = 38, WORD28 = 0, VGA_HEIGHT = 480, CMOS = 72, VGA = 2, SXGA = 2;
#else
constexpr bool M111 = false;
constexpr unsigned ADDR = 0x90;
constexpr const char *NAME = "MT9M112";
constexpr const char *DIR = "mt9m112";
constexpr unsigned ID = 16, WORD28 = 400, VGA_HEIGHT = 512, CMOS = 55, VGA = 13, SXGA = 18;
#endif

// Builds the trace of one programming pass: the common set-up followed by a mode program of
// mode_lines lines, reported as a single "x" run. For the MT9M111 in VGA, 72 + 2 gives "x74".
std::string pass(unsigned mode_lines)
{
    return "x" + std::to_string(CMOS + mode_lines);
}

class Mt9m11x : public KmodTest
{
  protected:
    void SetUp() override
    {
        KmodTest::SetUp();
        // mode_path keeps a pointer into path, so path is a member that lives as long as the
        // fixture and is not changed after this line.
        path = std::string("/proc/fcap/") + DIR + "/mode";
        mode_path = path.c_str();
        ASSERT_EQ(i2c_sim_init(0, ADDR, "word16"), 0);
    }
    std::string path;
};

TEST_F(Mt9m11x, LoadRegistersTheInputAndProgramsAsTheModuleDoes)
{
    ASSERT_EQ(load(), 0);
    Desc d = registered();
    EXPECT_EQ(d.b[0], 0x01) << "port 1, interface 0, no swap";
    EXPECT_EQ(d.b[1], 0x00);
    EXPECT_EQ(d.b[2], 0x02);
    EXPECT_EQ(d.d.sensor_id, ID);
    EXPECT_EQ(d.d.word12, 0u);
    EXPECT_EQ(d.d.word28, WORD28);
    EXPECT_EQ(d.d.norm.kind, 0);
    EXPECT_EQ(d.d.norm.param, 0);
    EXPECT_STREQ(kshim_modinfo_get(mod, "description"), M111 ? "Micron MT9M111" : "Micron MT9M112");
    EXPECT_STREQ(kshim_param_text(mod, "src"), "Capture source number");
    EXPECT_STREQ(kshim_param_text(mod, "iaddr"), "i2c address");
    EXPECT_EQ(kshim_param_perm(mod, "bswap"), -1) << "no polarity or swap parameters";
    // The two parts differ at load: the MT9M111 writes nothing until the first start and has no
    // g_mode parameter, while the MT9M112 programs SXGA during the load itself.
    if (M111) {
        EXPECT_STREQ(kshim_trace(), "") << "the first start programs it";
        EXPECT_EQ(kshim_param_perm(mod, "g_mode"), -1);
        EXPECT_EQ(d.d.norm.width, 640);
        EXPECT_EQ(d.d.norm.height, VGA_HEIGHT);
        EXPECT_EQ(start(), pass(VGA));
        EXPECT_EQ(log(), std::string("<6>") + NAME + ": Set I2C Command(0xba) (VGA)OK!\n");
    } else {
        EXPECT_EQ(kshim_trace(), pass(SXGA));
        EXPECT_EQ(log(), std::string("<6>") + NAME + ": Set I2C Command(0x90) (SXGA)OK!\n");
        EXPECT_EQ(d.d.norm.width, 1280);
        EXPECT_EQ(d.d.norm.height, 1024);
        unsigned v = 0;
        EXPECT_EQ(i2c_sim_get(0, ADDR, 256 + 0x06, &v), 0);
        EXPECT_EQ(v, 0x708Eu) << "page 1 register 0x06, the last line of the mode program";
    }
    // Only bit 45 is set, so every program in either pass used bus argument 45.
    EXPECT_EQ(kshim_i2c_bus_args(), 1ull << 45);
    // A second start finds the part already programmed and writes nothing.
    EXPECT_EQ(start(), "");
    expect_references();
}

TEST_F(Mt9m11x, ModeFileChoosesTheProgramOfTheNextStart)
{
    ASSERT_EQ(load(), 0);
    start();
    const char *current = M111 ? "VGA" : "SXGA";
    EXPECT_EQ(mode_text(), std::string("Mode: 0:VGA  1:SXGA\nCurrent mode:") + current + "\n");

    /* The current mode again: only the MT9M111 programs it again. */
    EXPECT_EQ(write_mode(M111 ? "0\n" : "1\n"), 2);
    EXPECT_EQ(start(), M111 ? pass(VGA) : "");

    EXPECT_EQ(write_mode(M111 ? "1\n" : "0\n"), 2);
    // Switching modes runs the full pass again: the common set-up plus the new mode's program, so
    // the MT9M112 going to VGA gives pass(VGA).
    EXPECT_EQ(start(), M111 ? pass(SXGA) : pass(VGA));
    EXPECT_EQ(registered().d.norm.height, M111 ? 1024 : VGA_HEIGHT);
    // An out-of-range number, a non-number and an overlong write are each taken whole, since the
    // returned count equals the size, but none of them chooses a program.
    for (const std::string &w : std::vector<std::string>{"2\n", "x", std::string(1000, '7')}) {
        EXPECT_EQ(write_mode(w), (ssize_t)w.size());
        EXPECT_EQ(start(), "");
    }
    // A failing copy from user space returns 0 and also leaves the mode unchanged.
    kshim_copy_from_user_fail(1);
    EXPECT_EQ(write_mode("0\n"), 0);
    EXPECT_EQ(start(), "");
    // reset clears the programmed state, so the next start runs a pass again.
    EXPECT_EQ(registered().d.reset(), 0);
    EXPECT_NE(start(), "");
}

TEST_F(Mt9m11x, AFailingProgramFailsTheStart)
{
    // With the part absent the start fails. Once the part is back, the next start succeeds, so a
    // failed pass does not count as programmed.
    ASSERT_EQ(i2c_sim_absent(0, ADDR, 1), 0);
    ASSERT_EQ(load(), 0);
    start();
    EXPECT_EQ(last_start, -ENXIO);
    EXPECT_NE(log().find("Fail!\n"), std::string::npos);
    ASSERT_EQ(i2c_sim_absent(0, ADDR, 0), 0);
    start();
    EXPECT_EQ(last_start, 0);
}

TEST_F(Mt9m11x, LoadFailuresUndoWhatWasDone)
{
    expect_common_load_failures(NAME, DIR);
    kshim_module *m = nullptr;
    if (!M111) {
        // Only the MT9M112 has g_mode; it rejects 2 because only modes 0 and 1 exist.
        EXPECT_EQ(kshim_insmod(KMOD_PATH, "g_mode=2", &m), -EINVAL);
    }
}

TEST_F(Mt9m11x, ProgramsHaveTheirListedSizes)
{
    walk_programs({{"cmos_tokens", cmos_tokens, CMOS},
                   {"vga_res_tokens", vga_res_tokens, VGA},
                   {"sxga_res_tokens", sxga_res_tokens, SXGA}},
                  3);
    EXPECT_STREQ(cmos_tokens[0], "0xF0, 0x00, 0x00");
    EXPECT_STREQ(cmos_tokens[1], M111 ? "0x0D, 0x00, 0x09" : "0x0D, 0x00, 0x01");
    EXPECT_STREQ(cmos_tokens[2], "0x0D, 0x00, 0x08");
    if (M111) {
        EXPECT_STREQ(vga_res_tokens[1], "0xC8, 0x88, 0x00");
        EXPECT_STREQ(sxga_res_tokens[1], "0xC8, 0x9F, 0x0B");
    } else {
        EXPECT_STREQ(vga_res_tokens[VGA - 1], "0x06, 0x70, 0x8E");
        EXPECT_STREQ(sxga_res_tokens[SXGA - 1], "0x06, 0x70, 0x8E");
    }
}

} // namespace
