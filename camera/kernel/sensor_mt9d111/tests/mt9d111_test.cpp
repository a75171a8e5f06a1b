// sensor_mt9d111 on the kernel shim: the programs of each mode against the
// simulated sensor, the mode file, the descriptor and the load paths.
#include "kmod_test.h"

#include <thread>

#include "../mt9d111_programs.h"

namespace
{

using namespace kmod_test;

// The module's default iaddr, 144 in decimal, so the simulated sensor answers without an address
// parameter.
constexpr unsigned ADDR = 0x90;

class Mt9d111 : public KmodTest
{
  protected:
    void SetUp() override
    {
        KmodTest::SetUp();
        mode_path = "/proc/fcap/mt9d111/mode";
        ASSERT_EQ(i2c_sim_init(0, ADDR, "word16"), 0);
    }
    // The simulator keys a register by page * 256 + register, so page 0 register 0xF0 is key 0xF0
    // and page 2 register 0x20 would be 0x220.
    unsigned reg(unsigned page, unsigned r)
    {
        unsigned v = 0;
        EXPECT_EQ(i2c_sim_get(0, ADDR, page * 256 + r, &v), 0);
        return v;
    }
};

/* The HD steps run with one tick after each line and their own waits. */
const char *const HD_TRACE = "x2 500ms x7/t7 500ms x4/t4 500ms x51/t51 500ms x2/t2 1000ms x2/t2 "
                             "1000ms x4/t4 1000ms x6/t6 1000ms x48";

// trace is the bus record one pass must leave, waits_us the simulated time the whole load must
// take.
struct ModeCase {
    unsigned mode;
    const char *name;
    const char *trace;
    unsigned long long waits_us;
    uint16_t width, height;
};

// SVGA: reset 2 lines, 500 ms, 7 + 63 + 3 = 73 set-up lines, 500 ms, refresh 3, 1000 ms, init 14,
// 500 ms, lens 48, waiting 2500 ms; UXGA has 7 + 60 = 67. The HD modes wait 500 + 5500 ms plus a 1
// ms tick for each of 7 + 4 + 51 + 2 + 2 + 4 + 6 = 76 lines.
const ModeCase MODES[] = {
    {0, "SVGA", "x2 500ms x73 500ms x3 1000ms x14 500ms x48", 2500000, 640, 512},
    {1, "UXGA", "x2 500ms x67 500ms x3 1000ms x14 500ms x48", 2500000, 1280, 1024},
    {2, "HD720", HD_TRACE, 6000000 + 76000, 1280, 720},
    {3, "WXGA", HD_TRACE, 6000000 + 76000, 1280, 800},
};

TEST_F(Mt9d111, EachModeRunsItsProgramsWithTheirWaitsAndSetsTheWindow)
{
    for (const ModeCase &c : MODES) {
        SCOPED_TRACE(c.name);
        std::string args = "g_mode=" + std::to_string(c.mode);
        // The shim's clock moves only through the module's delays, so the difference is exactly
        // the waits listed in MODES.
        unsigned long long t0 = kshim_now_us();
        ASSERT_EQ(load(args.c_str()), 0);
        EXPECT_EQ(kshim_trace(), std::string(c.trace));
        EXPECT_EQ(kshim_now_us() - t0, c.waits_us);
        EXPECT_EQ(log(), std::string("<6>MT9D111: Set I2C Command(0x90) (") + c.name + ")OK!\n");
        Desc d = registered();
        EXPECT_EQ(d.d.norm.kind, 3);
        EXPECT_EQ(d.d.norm.param, 4);
        EXPECT_EQ(d.d.norm.width, c.width);
        EXPECT_EQ(d.d.norm.height, c.height);
        // One shifted by 60 matches I2C_BUS_ARG, the only bus argument the module passes.
        EXPECT_EQ(kshim_i2c_bus_args(), 1ull << 60);
        /* Every mode ends on page 2 after the lens correction. */
        EXPECT_EQ(reg(0, 0xF0), 2u);
        EXPECT_EQ(start(), "") << "programmed once; a second start sends nothing";
        unload();
        EXPECT_FALSE(kshim_proc_exists("/proc/fcap/mt9d111"));
    }
    /* Every sequence leaves read mode 0x0303 on page 0. */
    EXPECT_EQ(reg(0, 0x20), 0x0303u);
}

TEST_F(Mt9d111, DescriptorCarriesTheParametersAndTheSensorIdentifier)
{
    ASSERT_EQ(load("src=6 bswap=0 bh_polarity=0 bv_polarity=5"), 0);
    Desc d = registered();
    // 6 & 3 = 2 goes in the low bits and interface 1 sets 0x10; with the defaults the Cb/Cr swap
    // adds 0x80, giving 0x90.
    EXPECT_EQ(d.b[0], 0x02 | 0x10) << "port 6 & 3, interface 1, no swap";
    // bv_polarity=5 is reduced to 1 and shows as 0x01 here, while the default horizontal polarity
    // shows as 0x02 below.
    EXPECT_EQ(d.b[1], 0x01);
    EXPECT_EQ(d.b[2], 0x02);
    EXPECT_EQ(d.b[3], 0x00);
    EXPECT_EQ(d.d.sensor_id, 39u);
    EXPECT_EQ(d.d.word12, 0u);
    EXPECT_EQ(d.d.word28, 0u);
    EXPECT_NE(d.d.init, nullptr);
    EXPECT_NE(d.d.reset, nullptr);
    unload();

    ASSERT_EQ(load(), 0);
    d = registered();
    EXPECT_EQ(d.b[0], 0x90) << "defaults: port 0, interface 1, Cb/Cr swapped";
    EXPECT_EQ(d.b[1], 0x02) << "horizontal polarity";
    EXPECT_STREQ(kshim_modinfo_get(mod, "version"), "0.9.c");
    EXPECT_STREQ(kshim_modinfo_get(mod, "description"), "MT9D111");
    char v[16];
    for (auto [name, text, value] : {std::tuple{"g_mode", "Capture mode", "0"},
                                     {"bh_polarity", "Polarity H", "1"},
                                     {"bv_polarity", "Polarity V", "0"},
                                     {"bswap", "Swap Device Cb Cr", "1"},
                                     {"src", "Capture source number", "0"},
                                     {"iaddr", "i2c address", "144"}}) {
        EXPECT_STREQ(kshim_param_text(mod, name), text);
        // iaddr 0x90 reads back as 144 because the parameter is printed in decimal.
        EXPECT_STREQ(kshim_param_value(mod, name, v, sizeof v), value) << name;
        EXPECT_EQ(kshim_param_perm(mod, name), 0644);
    }
    expect_references();
}

TEST_F(Mt9d111, ModeFileReadsTheTableAndWritesApplyAtTheNextStart)
{
    ASSERT_EQ(load(), 0);
    const std::string text = "Mode: 0:SVGA  1:UXGA  2:HD720  3:WXGA\nCurrent mode:SVGA\n";
    EXPECT_EQ(mode_text(), text);
    EXPECT_EQ(mode_text(), text) << "built afresh on every read";
    char buf[8];
    // A read starting past the end of the text returns 0 bytes.
    EXPECT_EQ(kshim_proc_read(mode_path, buf, sizeof buf, (off_t)text.size() + 5), 0);

    struct {
        std::string written;
        const char *current;
        const char *next_start;
    } writes[] = {
        {"2\n", "HD720", HD_TRACE}, /* a new mode programs at the next start */
        {"2\n", "HD720", ""},       /* the current one again changes nothing */
        {"7\n", "HD720", ""},       /* outside the table */
        {"abc\n", "HD720", ""},     /* not a number */
        {"", "HD720", ""},          /* nothing */
        /* beyond 32 bits: they would wrap into 1 and 3 */
        {"4294967297\n", "HD720", ""},
        {"18446744073709551619\n", "HD720", ""},
        {"0", "SVGA", MODES[0].trace},    /* no line end needed */
        {" 1\n", "UXGA", MODES[1].trace}, /* leading space */
    };
    // Every write reports its whole length, taken or not, and no start in the loop fails.
    for (auto &w : writes) {
        SCOPED_TRACE("write \"" + w.written + "\"");
        EXPECT_EQ(write_mode(w.written), (ssize_t)w.written.size());
        EXPECT_EQ(mode_text().substr(text.find("Current")),
                  std::string("Current mode:") + w.current + "\n");
        EXPECT_EQ(start(), w.next_start);
        EXPECT_EQ(last_start, 0);
    }
    // The last write took UXGA and its start programmed it, so the window is 1280 by 1024.
    EXPECT_EQ(registered().d.norm.width, 1280);
    EXPECT_EQ(registered().d.norm.height, 1024);

    /* Bytes that cannot be fetched change nothing and report 0. */
    kshim_copy_from_user_fail(1);
    // When copying from user space fails, the write reports 0 and no mode is queued, so the next
    // start sends nothing.
    EXPECT_EQ(write_mode("3\n"), 0);
    EXPECT_EQ(start(), "");
}

TEST_F(Mt9d111, OversizedModeWritesAreCutAndTakenWhole)
{
    ASSERT_EQ(load(), 0);
    /* Twenty digits would overflow the 19-character buffer; the first 19
     * read as a number far outside the table. */
    for (std::string big : {std::string(4096, '3'), std::string("3") + std::string(5000, ' '),
                            std::string(19, '0') + "2", std::string(100000, 'x')}) {
        EXPECT_EQ(write_mode(big), (ssize_t)big.size());
    }
    EXPECT_EQ(mode_text().substr(mode_text().find("Current")), "Current mode:SVGA\n");
    // The first 19 characters are eighteen zeros and a 3, which read as 3, WXGA; the trailing 9999
    // is dropped.
    std::string cut = std::string(18, '0') + "3" + "9999";
    EXPECT_EQ(write_mode(cut), (ssize_t)cut.size());
    EXPECT_EQ(mode_text().substr(mode_text().find("Current")), "Current mode:WXGA\n")
        << "only the first 19 characters are read";
}

TEST_F(Mt9d111, ResetMakesTheNextStartProgramAgain)
{
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(start(), "");
    // A reset clears the programmed state but not the mode, so the next start replays the SVGA
    // pass.
    EXPECT_EQ(registered().d.reset(), 0);
    EXPECT_EQ(start(), MODES[0].trace);
}

TEST_F(Mt9d111, AModeWrittenDuringAPassIsProgrammedAtTheNextStart)
{
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(write_mode("1\n"), 2);
    /* The mode changes again, from another process, while the UXGA pass is
     * on the bus: the write waits for the pass to end. */
    static int calls;
    // The handler lambdas capture nothing, so their counter and thread live in statics; the count
    // is zeroed before each use.
    static std::thread writer;
    calls = 0;
    kshim_i2c_set_handler(
        [](i2c_msg *, int num, int, void *) {
            // Transfers 1 and 2 are the reset and 3 to 9 the sensor set-up, so the tenth falls in
            // the UXGA image-processor program, mid-pass.
            if (++calls == 10)
                writer = std::thread([] { kshim_proc_put("/proc/fcap/mt9d111/mode", "3\n"); });
            return num;
        },
        nullptr);
    EXPECT_EQ(start(), MODES[1].trace);
    ASSERT_TRUE(writer.joinable());
    writer.join();
    // The pass sets the window of UXGA, the mode it read at its start, not that of the mode
    // written meanwhile.
    EXPECT_EQ(registered().d.norm.height, 1024) << "the window of the mode programmed";
    EXPECT_EQ(start(), HD_TRACE) << "the new mode is not lost";
    EXPECT_EQ(registered().d.norm.height, 800);
    // The HD pass covered the queued request, so a third start sends nothing.
    EXPECT_EQ(start(), "");
}

TEST_F(Mt9d111, OnlyTheLensCorrectionDecidesSuccess)
{
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(write_mode("1\n"), 2);
    /* The third line of the UXGA sensor set-up fails: that program stops,
     * the sequence goes on. */
    static int calls;
    calls = 0;
    // Transfers 1 and 2 are the reset, so the fifth is the third line of uxga_sensor_register;
    // that program stops there and the pass sends 3 + 60 = 63 set-up lines instead of 67.
    kshim_i2c_set_handler([](i2c_msg *, int num, int, void *) { return ++calls == 5 ? -5 : num; },
                          nullptr);
    kshim_log_clear();
    EXPECT_EQ(start(), "x2 500ms x63 500ms x3 1000ms x14 500ms x48");
    EXPECT_EQ(last_start, 0);
    // The runner's error lands in the log between the mode name and OK, yet the start still
    // returns 0.
    EXPECT_EQ(log(), "<6>MT9D111: Set I2C Command(0x90) (UXGA)err(i2c_xfer)::-5\n!OK!\n");

    /* A failed lens correction fails the start; the next start tries again. */
    ASSERT_EQ(registered().d.reset(), 0);
    kshim_i2c_set_handler(
        [](i2c_msg *m, int num, int, void *) { return m[0].buf[0] == 0x90 ? -6 : num; }, nullptr);
    kshim_log_clear();
    // Earlier programs ignore their failures, so the -ENXIO expected below can only come from the
    // lens correction failing.
    start();
    EXPECT_EQ(last_start, -ENXIO);
    EXPECT_NE(log().find("Fail!\n"), std::string::npos) << log();
    kshim_i2c_set_handler(ack_all, nullptr);
    // The failed start did not mark the input programmed, so with every transfer acknowledged the
    // next start runs the whole pass and succeeds.
    EXPECT_NE(start(), "");
    EXPECT_EQ(last_start, 0);
}

TEST_F(Mt9d111, LoadFailuresUndoWhatWasDone)
{
    expect_common_load_failures("MT9D111", "mt9d111");
    kshim_module *m = nullptr;
    // 4 is one past the mode table: the load is refused and the log names the capture mode as out
    // of range.
    EXPECT_EQ(kshim_insmod(KMOD_PATH, "g_mode=4", &m), -EINVAL);
    EXPECT_EQ(kshim_insmod(KMOD_PATH, "g_mode=4294967297", &m), -ERANGE)
        << "a kernel refuses a parameter that does not fit its type";
    EXPECT_NE(log().find("Capture mode 4 is out of range"), std::string::npos);
    /* A refused registration still ran the first programming. */
    kshim_fcap_fail_register(-EBUSY);
    kshim_trace_clear();
    // The load returns the registration's -EBUSY, yet the trace holds the complete SVGA pass of
    // the default mode.
    EXPECT_EQ(kshim_insmod(KMOD_PATH, "", &m), -EBUSY);
    EXPECT_EQ(std::string(kshim_trace()), MODES[0].trace);
}

TEST_F(Mt9d111, ProgramsHaveTheirListedSizesAndStayWithinTheRunnersBounds)
{
    // These line counts are the ones the mode traces above add up, for example 7 + 63 + 3 = 73 for
    // the SVGA set-up.
    walk_programs({{"SOC_reset", SOC_reset, 2},
                   {"svga_sensor_register", svga_sensor_register, 7},
                   {"svga_IFP_register", svga_IFP_register, 63},
                   {"refresh_mode", refresh_mode, 3},
                   {"refresh", refresh, 3},
                   {"svga_init", svga_init, 14},
                   {"uxga_sensor_register", uxga_sensor_register, 7},
                   {"uxga_IFP_register", uxga_IFP_register, 60},
                   {"uxga_init", uxga_init, 14},
                   {"hd720_1_res_tokens", hd720_1_res_tokens, 7},
                   {"hd720_11_res_tokens", hd720_11_res_tokens, 4},
                   {"hd720_2_res_tokens", hd720_2_res_tokens, 51},
                   {"hd720_3_res_tokens", hd720_3_res_tokens, 2},
                   {"hd720_4_res_tokens", hd720_4_res_tokens, 2},
                   {"hd720_5_res_tokens", hd720_5_res_tokens, 4},
                   {"hd720_6_res_tokens", hd720_6_res_tokens, 6},
                   {"wxga_1_res_tokens", wxga_1_res_tokens, 7},
                   {"wxga_11_res_tokens", wxga_11_res_tokens, 4},
                   {"wxga_2_res_tokens", wxga_2_res_tokens, 51},
                   {"wxga_3_res_tokens", wxga_3_res_tokens, 2},
                   {"wxga_4_res_tokens", wxga_4_res_tokens, 2},
                   {"wxga_5_res_tokens", wxga_5_res_tokens, 4},
                   {"wxga_6_res_tokens", wxga_6_res_tokens, 6},
                   {"lens_correction", lens_correction, 48}},
                  3);
    /* The fixed lines. */
    EXPECT_STREQ(refresh_mode[1], "0xC6, 0xA1, 0x03");
    EXPECT_STREQ(refresh_mode[2], "0xC8, 0x00, 0x06");
    EXPECT_STREQ(refresh[2], "0xC8, 0x00, 0x05");
    EXPECT_STREQ(svga_init[13], "0x20, 0x03, 0x03");
    for (int i = 0; i < 14; i++)
        EXPECT_STREQ(uxga_init[i], svga_init[i]);
    for (int i = 0; i < 6; i++)
        EXPECT_STREQ(hd720_6_res_tokens[i], svga_init[8 + i]);
    /* WXGA step 3 differs from HD720's in exactly four lines. */
    int differ = 0;
    for (int i = 0; i < 51; i++)
        differ += strcmp(hd720_2_res_tokens[i], wxga_2_res_tokens[i]) != 0;
    EXPECT_EQ(differ, 4);
}

} // namespace
