// sensor_ov9710 on the kernel shim: one programming pass for both modes,
// the banding programme, the settings that follow the chip revision, and
// the mode file that only moves the window.
#include "kmod_test.h"

#include "../ov9710_programs.h"

namespace
{

using namespace kmod_test;

// Checks the OV9710 input module on the kernel shim against a simulated sensor at bus address
// 0x60. It covers the single programming pass at load, the 50/60 Hz banding choice, and how chip
// version and parameters set the descriptor's swap and BT.601 bits. It also covers the mode file,
// which only changes the registered window, and the retry after a failed pass. Each test loads
// through the KmodTest fixture, then reads sensor registers, the shim trace, the kernel log and
// the registered descriptor.
constexpr unsigned ADDR = 0x60;
// The trace of one full pass, whose counts agree with the program sizes checked at the end: 87
// lines of OV620_tokens, then 16 + 4 + 5 = 25 for the sensor, mirror and one banding programme.
const char *const PASS = "x87 2us x25";

class Ov9710 : public KmodTest
{
  protected:
    void SetUp() override
    {
        KmodTest::SetUp();
        mode_path = "/proc/fcap/OV9710/mode";
        ASSERT_EQ(i2c_sim_init(0, ADDR, "ov9710"), 0);
    }
    unsigned sensor_reg(unsigned r)
    {
        unsigned v = 0;
        EXPECT_EQ(i2c_sim_get(0, ADDR, r, &v), 0);
        return v;
    }
};

TEST_F(Ov9710, LoadProgramsTheSensorOnceAndRegistersTheLargeWindow)
{
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(kshim_trace(), std::string(PASS));
    EXPECT_EQ(log(), "<6>OV9710: Set I2C Command(0x60) OK!\n");
    EXPECT_EQ(sensor_reg(0x49), 0xACu) << "60 Hz banding";
    EXPECT_EQ(sensor_reg(0x22), 0x03u);
    EXPECT_EQ(sensor_reg(0x04), 0xC0u) << "mirror set-up";
    Desc d = registered();
    // 0xA0 is the interface value 0x20 plus the swap bit 0x80, the same bits the Sony ITS test
    // expects for interface 2 and bswap=1.
    EXPECT_EQ(d.b[0], 0xA0) << "interface 2; revision 4 swaps Cb/Cr";
    EXPECT_EQ(d.b[1], 0x02);
    EXPECT_EQ(d.b[2], 0x02);
    EXPECT_EQ(d.d.sensor_id, 32u);
    EXPECT_EQ(d.d.word12, 0u);
    EXPECT_EQ(d.d.word28, 400u);
    EXPECT_EQ(d.d.norm.kind, 2);
    EXPECT_EQ(d.d.norm.param, 1);
    EXPECT_EQ(d.d.norm.width, 1280);
    EXPECT_EQ(d.d.norm.height, 800);
    EXPECT_STREQ(kshim_modinfo_get(mod, "description"), "OV9710");
    EXPECT_STREQ(kshim_param_text(mod, "freq_60"), "CMOS frequence 50/60MHz");
    EXPECT_STREQ(kshim_param_text(mod, "use_8bit_601"), "Use 8Bit 601");
    expect_references();
}

TEST_F(Ov9710, ChipRevisionDecidesSwapAndTheBt601Variant)
{
    struct {
        unsigned version;
        const char *args;
        uint8_t b0, b1;
        const char *bswap;
    } cases[] = {
        {0x13, "use_8bit_601=1", 0x20, 0x02, "0"},        /* revision 3: no swap, no variant */
        {0x24, "use_8bit_601=1", 0x90, 0x22, "1"},        /* revision 4: both */
        {0x05, "", 0xA0, 0x02, "1"},                      /* swap alone */
        {0x03, "bswap=1 bh_polarity=0", 0xA0, 0x00, "1"}, /* explicit swap is kept */
    };
    // The version is set before each load because swap and variant are decided at load. The BT.601
    // variant turns 0x20 into 0x10 in b[0] and adds 0x20 to b[1]. Reading bswap back shows the
    // derived swap stored in the parameter. The last case's bh_polarity=0 leaves 0x00 where the
    // others have 0x02.
    for (auto &c : cases) {
        SCOPED_TRACE(c.args);
        kshim_set_chip_version(c.version);
        ASSERT_EQ(load(c.args), 0);
        Desc d = registered();
        EXPECT_EQ(d.b[0], c.b0);
        EXPECT_EQ(d.b[1], c.b1);
        char v[8];
        EXPECT_STREQ(kshim_param_value(mod, "bswap", v, sizeof v), c.bswap);
        // Unloading lets the next case load with its own version and arguments.
        unload();
    }
}

TEST_F(Ov9710, FiftyHertzRunsTheOtherBandingProgramme)
{
    ASSERT_EQ(load("freq_60=0"), 0);
    EXPECT_EQ(kshim_trace(), std::string(PASS));
    // 0xDF and 0x02 are the 50 Hz values, against 0xAC and 0x03 at the default 60 Hz.
    EXPECT_EQ(sensor_reg(0x49), 0xDFu);
    EXPECT_EQ(sensor_reg(0x22), 0x02u);
    std::string bus = cam_test::read_file(root.path("/sim/i2c-0.log"));
    // Three bus-log lines of 19 characters each make the 57-character tail, so the last writes of
    // the pass are the banding programme.
    EXPECT_EQ(bus.substr(bus.size() - 57),
              "write 0x60 [4a 00]\nwrite 0x60 [49 df]\nwrite 0x60 [22 02]\n");
}

TEST_F(Ov9710, ModeFileMovesTheWindowWithoutBusTraffic)
{
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(mode_text(), "Mode:0:640x400 1:1280X800 \nCurrent Mode:1280X800\n");
    // The write consumes both bytes and only stores the mode. The window stays 1280 wide until a
    // start, and that start sends nothing because the sensor is already programmed.
    EXPECT_EQ(write_mode("0\n"), 2);
    EXPECT_EQ(mode_text(), "Mode:0:640x400 1:1280X800 \nCurrent Mode:640x400\n");
    EXPECT_EQ(registered().d.norm.width, 1280) << "applied at the next start";
    EXPECT_EQ(start(), "");
    EXPECT_EQ(last_start, 0);
    EXPECT_EQ(registered().d.norm.width, 640);
    EXPECT_EQ(registered().d.norm.height, 400);
    // Out-of-range, negative, non-numeric and 3000-digit texts are all consumed in full and change
    // nothing.
    for (const std::string &w :
         std::vector<std::string>{"2\n", "-1\n", "one", std::string(3000, '9')})
        EXPECT_EQ(write_mode(w), (ssize_t)w.size());
    EXPECT_EQ(mode_text(), "Mode:0:640x400 1:1280X800 \nCurrent Mode:640x400\n");
    kshim_copy_from_user_fail(1);
    // A failed copy from user space makes the write return 0.
    EXPECT_EQ(write_mode("1\n"), 0);

    /* After a reset the next start programs the sensor again. */
    EXPECT_EQ(registered().d.reset(), 0);
    EXPECT_EQ(start(), PASS);
}

TEST_F(Ov9710, AFailedPassFailsTheStartAndIsRetried)
{
    ASSERT_EQ(i2c_sim_absent(0, ADDR, 1), 0);
    ASSERT_EQ(load(), 0) << "the first programming does not decide the load";
    EXPECT_EQ(log(), "<6>OV9710: Set I2C Command(0x60) err(i2c_xfer)::-6\n!Fail!\n");
    // With the sensor absent the load still succeeds, but a start stops after one transfer and
    // passes on -ENXIO.
    EXPECT_EQ(start(), "x1");
    EXPECT_EQ(last_start, -ENXIO);
    ASSERT_EQ(i2c_sim_absent(0, ADDR, 0), 0);
    EXPECT_EQ(start(), PASS);
    EXPECT_EQ(last_start, 0);
}

TEST_F(Ov9710, LoadFailuresUndoWhatWasDone)
{
    expect_common_load_failures("OV9710", "OV9710");
    kshim_module *m = nullptr;
    // A g_mode past the two listed modes refuses the load with -EINVAL.
    EXPECT_EQ(kshim_insmod(KMOD_PATH, "g_mode=2", &m), -EINVAL);
}

TEST_F(Ov9710, ProgramsHaveTheirListedSizes)
{
    // Every line of these programs must turn into exactly two numbers.
    walk_programs({{"OV620_tokens", OV620_tokens, 87},
                   {"cmos_OV9710_tokens", cmos_OV9710_tokens, 16},
                   {"cmos_mirror_tokens", cmos_mirror_tokens, 4},
                   {"cmos_banding_50_tokens", cmos_banding_50_tokens, 5},
                   {"cmos_banding_60_tokens", cmos_banding_60_tokens, 5}},
                  2);
    EXPECT_STREQ(OV620_tokens[0], "0xFF 0x00");
    for (auto p : {cmos_OV9710_tokens, cmos_mirror_tokens, cmos_banding_50_tokens}) {
        EXPECT_STREQ(p[0], "0xFF 0x80");
        EXPECT_STREQ(p[1], "0xF8 0x01");
    }
    EXPECT_STREQ(cmos_OV9710_tokens[2], "0x12 0x80");
    EXPECT_STREQ(cmos_OV9710_tokens[3], "0x12 0x00");
}

} // namespace
