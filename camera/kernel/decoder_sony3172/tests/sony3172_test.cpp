// decoder_sony3172 on the kernel shim: no bus traffic at all, the window
// from the standard and the mode, the mode file and the descriptor.
#include "kmod_test.h"

namespace
{

using namespace kmod_test;

// Points the fixture's mode helpers at the module's mode file, which has to sit under the proc_dir
// the module gives, sony3172.
class Sony3172 : public KmodTest
{
  protected:
    void SetUp() override
    {
        KmodTest::SetUp();
        mode_path = "/proc/fcap/sony3172/mode";
    }
};

TEST_F(Sony3172, StandardParameterSetsTheWindowHeight)
{
    struct {
        const char *args;
        uint16_t height;
    } cases[] = {{"", 480}, {"mode=pal", 576}, {"mode=PAL", 480}, {"mode=ntsc", 480}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.args);
        ASSERT_EQ(load(c.args), 0);
        Desc d = registered();
        EXPECT_EQ(d.d.norm.width, 720);
        EXPECT_EQ(d.d.norm.height, c.height);
        unload();
    }
    // Checked once after all four loads: sizing the window never touches the bus.
    EXPECT_EQ(kshim_i2c_calls(), 0u);
}

TEST_F(Sony3172, DescriptorDescribesAnAnalogSourceWithoutReset)
{
    ASSERT_EQ(load("src=3"), 0);
    Desc d = registered();
    EXPECT_EQ(d.b[0], 0x03 | 0x04);
    EXPECT_EQ(d.b[1], 0x40);
    EXPECT_EQ(d.b[2], 0x02);
    EXPECT_EQ(d.b[3], 0x00);
    EXPECT_EQ(d.d.sensor_id, 37u);
    EXPECT_EQ(d.d.word12, 1u);
    EXPECT_EQ(d.d.word28, 400u);
    // describe never sets these two, so they stay zero.
    EXPECT_EQ(d.d.norm.kind, 0);
    EXPECT_EQ(d.d.norm.param, 0);
    EXPECT_NE(d.d.init, nullptr);
    EXPECT_EQ(d.d.reset, nullptr);
    EXPECT_STREQ(kshim_modinfo_get(mod, "description"), "SONY 3172");
    EXPECT_STREQ(kshim_modinfo_get(mod, "version"), "0.9.c");
    EXPECT_STREQ(kshim_param_text(mod, "mode"), "Switch NTSC or PAL");
    expect_references();
}

TEST_F(Sony3172, ModeFileSelectsTheSmallWindowAtTheNextStart)
{
    ASSERT_EQ(load("mode=pal"), 0);
    EXPECT_EQ(mode_text(), "Mode: 0:STD  1:SMALL\nCurrent mode:STD\n");
    // A write of "1\n" is taken whole (2 bytes), but the window only changes when start next calls
    // input_device_init_ch0.
    EXPECT_EQ(write_mode("1\n"), 2);
    EXPECT_EQ(mode_text(), "Mode: 0:STD  1:SMALL\nCurrent mode:SMALL\n");
    EXPECT_EQ(registered().d.norm.width, 720) << "applied at the next start";
    // start(0) passes ntsc = 0, so the height becomes 576 and the SMALL width becomes 480.
    EXPECT_EQ(start(0), "");
    EXPECT_EQ(registered().d.norm.width, 480);
    EXPECT_EQ(registered().d.norm.height, 576);
    start(1);
    EXPECT_EQ(registered().d.norm.height, 480) << "the capture driver's flag decides then";
    // Each write, even a digit past the mode list or a 2048-byte run of zeros, is reported as
    // fully consumed.
    for (const std::string &w : std::vector<std::string>{"2\n", "x\n", std::string(2048, '0')})
        EXPECT_EQ(write_mode(w), (ssize_t)w.size());
    EXPECT_EQ(mode_text(), "Mode: 0:STD  1:SMALL\nCurrent mode:STD\n") << "0 is a valid mode";
    kshim_copy_from_user_fail(1);
    // When copy_from_user fails, the write returns 0 bytes.
    EXPECT_EQ(write_mode("1\n"), 0);
    EXPECT_EQ(kshim_i2c_calls(), 0u);
}

TEST_F(Sony3172, LoadFailuresUndoWhatWasDone)
{
    expect_common_load_failures("SONY3172", "sony3172");
    /* A refused registration never sized the window: nothing ran. */
    kshim_module *m = nullptr;
    // Registration is refused with -EIO, and insmod returns that same code.
    kshim_fcap_fail_register(-EIO);
    EXPECT_EQ(kshim_insmod(KMOD_PATH, "", &m), -EIO);
}

} // namespace
