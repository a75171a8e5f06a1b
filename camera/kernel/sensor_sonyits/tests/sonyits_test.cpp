// sensor_sonyits on the kernel shim: its 220-line programming pass, the mode
// file, the register peek, and the sensor daemon reading through that peek.
#include "kmod_test.h"

#include <regvisor/i2c_access.h>

#include "../sonyits_programs.h"

namespace
{

using namespace kmod_test;

// Checks the Sony ITS input module on the kernel shim against a plain 8-bit register device at
// 0xE2. It covers the programming pass and its timing, mode switching, a start racing a mode
// write, and a failed pass that still reports success. It also covers the one-register peek file,
// the sensor daemon's reads through it, oversized writes, and cleanup on unload and failed loads.
constexpr unsigned ADDR = 0xE2;
const char *const I2C_PATH = "/proc/fcap/sony_its/i2c";
// 8 lines of MinimumStart_table, the 50 ms delay, then Direct 4 + mode program 1 + Reflect1 52 +
// Reflect2 103 + Reflect3 52 = 212 lines.
const char *const PASS = "x8/t8 50ms x212/t212";

class SonyIts : public KmodTest
{
  protected:
    void SetUp() override
    {
        KmodTest::SetUp();
        mode_path = "/proc/fcap/sony_its/mode";
        ASSERT_EQ(i2c_sim_init(0, ADDR, "plain8"), 0);
    }
    unsigned reg(unsigned r)
    {
        unsigned v = 0;
        EXPECT_EQ(i2c_sim_get(0, ADDR, r, &v), 0);
        return v;
    }
};

TEST_F(SonyIts, LoadProgramsTheModuleLineByLineWithATickAfterEach)
{
    unsigned long long t0 = kshim_now_us();
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(kshim_trace(), std::string(PASS));
    // Each of the 220 lines advances the shim's clock by 1 ms on top of the 50 ms pause: 50,000 +
    // 220,000 µs.
    EXPECT_EQ(kshim_now_us() - t0, 50000u + 220 * 1000u);
    EXPECT_EQ(log(), "input_device_init_ch0: Set I2C Command(0xe2)\n(HD720)OK!\n");
    EXPECT_EQ(reg(0xCA), 0x0Du) << "HD720 output mode";
    EXPECT_EQ(reg(0x22), 0x07u) << "the last line of Reflect3";
    EXPECT_EQ(reg(0x01), 0x01u);

    Desc d = registered();
    EXPECT_EQ(d.b[0], 0x20) << "interface 2";
    EXPECT_EQ(d.b[1], 0x20) << "the module's sync flag";
    EXPECT_EQ(d.b[2], 0x02);
    EXPECT_EQ(d.d.sensor_id, 41u);
    EXPECT_EQ(d.d.word12, 0u);
    EXPECT_EQ(d.d.word28, 800u);
    EXPECT_EQ(d.d.norm.kind, 9);
    EXPECT_EQ(d.d.norm.param, 363);
    EXPECT_EQ(d.d.norm.width, 1280);
    EXPECT_EQ(d.d.norm.height, 720);
    EXPECT_STREQ(kshim_modinfo_get(mod, "description"), "Sony ITS");
    EXPECT_STREQ(kshim_modinfo_get(mod, "version"), "0.9.c");

    /* A start with the module programmed sends nothing but still writes
     * the window. */
    kshim_fcap_input()->norm.width = 0;
    EXPECT_EQ(start(), "");
    EXPECT_EQ(registered().d.norm.width, 1280);
    expect_references();
}

TEST_F(SonyIts, ModeFileSwitchesBetweenSxgaAndHd720)
{
    ASSERT_EQ(load("g_mode=0 bswap=1 bv_polarity=1 src=1"), 0);
    Desc d = registered();
    // The expected bytes put src=1 at 0x01 and bswap at 0x80 beside the interface value 0x20,
    // while bv_polarity=1 adds 0x01 to the sync flag in b[1].
    EXPECT_EQ(d.b[0], 0x01 | 0x20 | 0x80);
    EXPECT_EQ(d.b[1], 0x21);
    EXPECT_EQ(d.d.norm.param, 60);
    EXPECT_EQ(d.d.norm.height, 960);
    EXPECT_EQ(reg(0xCA), 0x0Cu) << "SXGA output mode";
    EXPECT_EQ(mode_text(), "Mode: 0:SXGA  1:HD720\nCurrent mode:SXGA\n");

    kshim_log_clear();
    EXPECT_EQ(write_mode("1\n"), 2);
    EXPECT_EQ(log(), "Current mode:SXGA\n") << "names the mode being left";
    EXPECT_EQ(mode_text(), "Mode: 0:SXGA  1:HD720\nCurrent mode:HD720\n");
    // Storing the mode sends nothing on the bus; the next start runs the full pass with the HD720
    // program.
    EXPECT_EQ(start(), PASS);
    EXPECT_EQ(registered().d.norm.height, 720);
    EXPECT_EQ(reg(0xCA), 0x0Du);
    // Writing the current mode or an invalid one is consumed whole and files no request, so the
    // start after it sends nothing.
    for (const char *same : {"1\n", "2\n", "x\n"})
        EXPECT_EQ(write_mode(same), (ssize_t)strlen(same));
    EXPECT_EQ(start(), "");

    // A reset clears the programmed state, so the following start programs again.
    EXPECT_EQ(registered().d.reset(), 0);
    EXPECT_NE(log().find("input_device_reset\n"), std::string::npos);
    EXPECT_EQ(start(), PASS);
}

TEST_F(SonyIts, AStartBetweenStoringANewModeAndRequestingItProgramsTheNewMode)
{
    ASSERT_EQ(load("g_mode=0"), 0);
    EXPECT_EQ(reg(0xCA), 0x0Cu) << "SXGA";
    ASSERT_EQ(registered().d.reset(), 0); /* the next start programs */

    /* A start runs at the write's barrier: after the new mode is stored,
     * before the request for it. */
    struct Between {
        int starts = 0;
        std::string trace;
    } between;
    // The hook fires at the write barrier inside the mode write, after g_mode is stored and before
    // the request. It unhooks itself first so that the start it runs cannot fire it again.
    kshim_on_wmb(
        [](void *ctx) {
            auto *b = static_cast<Between *>(ctx);
            kshim_on_wmb(nullptr, nullptr);
            b->starts++;
            kshim_trace_clear();
            kshim_fcap_input()->init(0);
            b->trace = kshim_trace();
        },
        &between);
    EXPECT_EQ(write_mode("1\n"), 2);
    kshim_on_wmb(nullptr, nullptr);
    EXPECT_EQ(between.starts, 1);
    EXPECT_EQ(between.trace, PASS);
    EXPECT_EQ(reg(0xCA), 0x0Du) << "that start programmed the new mode (HD720)";
    EXPECT_EQ(registered().d.norm.height, 720);
    /* The request still stands: programmed once more, then done. */
    EXPECT_EQ(start(), PASS);
    EXPECT_EQ(reg(0xCA), 0x0Du);
    EXPECT_EQ(start(), "");
}

TEST_F(SonyIts, AFailedPassStillReportsSuccessAndIsRetried)
{
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(registered().d.reset(), 0);
    // Static because the handler is a captureless lambda passed as a function pointer; it is
    // zeroed here since the static outlives each test.
    static int calls;
    calls = 0;
    // Transfers after the 200th fail with -5. The expected "Fail!" shows the failure reaches
    // Reflect3, the only program whose result is checked, and the pass's first 168 lines end with
    // Reflect2.
    kshim_i2c_set_handler([](i2c_msg *, int num, int, void *) { return ++calls > 200 ? -5 : num; },
                          nullptr);
    kshim_log_clear();
    start();
    EXPECT_EQ(last_start, 0);
    EXPECT_NE(log().find("Fail!\n"), std::string::npos) << log();
    kshim_i2c_set_handler(nullptr, nullptr);
    EXPECT_EQ(start(), PASS) << "programmed again at the next start";
}

TEST_F(SonyIts, RegisterPeekAnswersFromTheSimulatedBus)
{
    ASSERT_EQ(i2c_sim_set(0, ADDR, 0x1A, 0x5C), 0);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(kshim_proc_text(I2C_PATH), "0x00\n") << "before any peek";
    // Set again after load, so the value read back does not depend on what the pass wrote to the
    // same device.
    ASSERT_EQ(i2c_sim_set(0, ADDR, 0x1A, 0x5C), 0);
    // Either prefix case, decimal 26 and a text without a newline all name register 0x1A.
    for (const std::string &w : std::vector<std::string>{"0x1A\n", "26\n", "0X1a\n", "0x1a"}) {
        SCOPED_TRACE(w);
        ASSERT_EQ(i2c_sim_set(0, ADDR, 0x00, 0), 0);
        EXPECT_EQ(kshim_proc_put(I2C_PATH, w), (ssize_t)w.size());
        EXPECT_EQ(kshim_proc_text(I2C_PATH), "0x5c\n");
    }
    /* The low 8 bits are the register number. */
    ASSERT_EQ(i2c_sim_set(0, ADDR, 0x02, 0x77), 0);
    // 258 is 0x102, whose low byte names register 0x02.
    EXPECT_EQ(kshim_proc_put(I2C_PATH, "258\n"), 4);
    EXPECT_EQ(kshim_proc_text(I2C_PATH), "0x77\n");

    /* A text that is no number peeks nothing. */
    kshim_trace_clear();
    EXPECT_EQ(kshim_proc_put(I2C_PATH, "reg\n"), 4);
    EXPECT_STREQ(kshim_trace(), "");

    /* A failed peek reads "error" until the next good one. */
    ASSERT_EQ(i2c_sim_absent(0, ADDR, 1), 0);
    EXPECT_EQ(kshim_proc_put(I2C_PATH, "0x1a\n"), 5);
    // The failure persists across reads, and only the next successful peek clears it.
    EXPECT_EQ(kshim_proc_text(I2C_PATH), "error");
    EXPECT_EQ(kshim_proc_text(I2C_PATH), "error");
    ASSERT_EQ(i2c_sim_absent(0, ADDR, 0), 0);
    EXPECT_EQ(kshim_proc_put(I2C_PATH, "0x1a\n"), 5);
    EXPECT_EQ(kshim_proc_text(I2C_PATH), "0x5c\n");

    kshim_log_clear();
    kshim_copy_from_user_fail(1);
    EXPECT_EQ(kshim_proc_put(I2C_PATH, "0x1a\n"), 0);
    EXPECT_EQ(log(), "proc_i2c_write_mode : copy_from_user fail\n");

    /* The peek is one combined transfer to 0x71: write the register, read one byte. */
    std::string bus = cam_test::read_file(root.path("/sim/i2c-0.log"));
    // 0x71 shifted left gives 0xE2 for the write and 0xE3 for the read in the bus log.
    EXPECT_NE(bus.find("write 0xe2 [1a]\nread 0xe3 [5c]\n"), std::string::npos);
}

TEST_F(SonyIts, SensorDaemonReadsAgreeWithThePeekFile)
{
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(i2c_sim_set(0, ADDR, 0x30, 0xA5), 0);
    ASSERT_EQ(i2c_sim_set(0, ADDR, 0x7F, 0x01), 0);
    for (int r : {0x30, 0x7F, 0xCA}) {
        SCOPED_TRACE(r);
        int v = -1;
        // The daemon reads through the peek file, so each read leaves that file holding the value
        // returned, and the value matches the simulated register.
        EXPECT_EQ(sony_its_read(r, &v), 0);
        char want[16];
        snprintf(want, sizeof want, "0x%02x\n", (unsigned)v);
        EXPECT_EQ(kshim_proc_text(I2C_PATH), want) << "the file the daemon read";
        EXPECT_EQ((unsigned)v, reg((unsigned)r));
    }
    /* The daemon writes through the bus and reads back through the module. */
    i2c_bind_open();
    EXPECT_EQ(sony_its_write(0x44, 0x3C), 0);
    int v = -1;
    EXPECT_EQ(sony_its_read(0x44, &v), 0);
    EXPECT_EQ(v, 0x3C);
    i2c_dev_close();

    ASSERT_EQ(i2c_sim_absent(0, ADDR, 1), 0);
    v = 7;
    // The daemon turns the file's "error" into -1 and leaves the output untouched; once the module
    // is gone the file is missing and the read fails the same way.
    EXPECT_EQ(sony_its_read(0x30, &v), -1) << "the daemon sees the module's \"error\"";
    EXPECT_EQ(v, 7) << "a failed read stores nothing";
    EXPECT_EQ(kshim_proc_text(I2C_PATH), "error");
    unload();
    EXPECT_EQ(sony_its_read(0x30, &v), -1) << "no module, no file";
}

TEST_F(SonyIts, OversizedWritesToBothFilesAreSafe)
{
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(i2c_sim_set(0, ADDR, 0xFF, 0x42), 0);
    // "0x1ff" followed by 8192 spaces: the low byte 0xFF is peeked and the whole text is consumed.
    std::string big = "0x1ff" + std::string(8192, ' ');
    EXPECT_EQ(kshim_proc_put(I2C_PATH, big), (ssize_t)big.size());
    EXPECT_EQ(kshim_proc_text(I2C_PATH), "0x42\n") << "low 8 bits";
    ASSERT_EQ(i2c_sim_set(0, ADDR, 0x30, 0x17), 0);
    ASSERT_EQ(kshim_proc_put(I2C_PATH, "0x30\n"), 5);
    // 0x followed by 8192 f's is beyond 32 bits: the write is still consumed, but no peek runs, so
    // the earlier 0x17 remains.
    big = "0x" + std::string(8192, 'f');
    EXPECT_EQ(kshim_proc_put(I2C_PATH, big), (ssize_t)big.size());
    EXPECT_EQ(kshim_proc_text(I2C_PATH), "0x17\n")
        << "the first 19 characters, beyond 32 bits: refused, the register stays";
    // 4096 zeros parse as mode 0, so the module moves from the default HD720 to SXGA.
    EXPECT_EQ(kshim_proc_put(mode_path, std::string(4096, '0')), 4096);
    EXPECT_EQ(mode_text(), "Mode: 0:SXGA  1:HD720\nCurrent mode:SXGA\n");
    // A one-byte write skips the head copy and is parsed as decimal.
    EXPECT_EQ(kshim_proc_put(I2C_PATH, "0"), 1) << "one byte: no hexadecimal prefix to look at";
}

TEST_F(SonyIts, UnloadLeavesNothingAndLoadFailuresUndoTheirSteps)
{
    ASSERT_EQ(load(), 0);
    unload();
    EXPECT_FALSE(kshim_proc_exists("/proc/fcap/sony_its"));
    EXPECT_EQ(kshim_fcap_input(), nullptr);

    expect_common_load_failures("Sony ITS", "sony_its");
    /* The third entry, the i2c file, is refused: everything made is removed. */
    kshim_i2c_set_handler(ack_all, nullptr);
    kshim_module *m = nullptr;
    // The third proc creation, after the root and the mode file, is the i2c file. Its failure logs
    // the same text as a failed mode file and removes everything already made.
    kshim_fcap_fail_proc_create(3);
    kshim_log_clear();
    EXPECT_EQ(kshim_insmod(KMOD_PATH, "", &m), -EINVAL);
    EXPECT_NE(log().find("<3>Sony ITS(proc_init): Fail to create proc mode!\n\n"),
              std::string::npos);
    EXPECT_FALSE(kshim_proc_exists("/proc/fcap/sony_its"));
    EXPECT_EQ(kshim_fcap_input(), nullptr);
    EXPECT_EQ(kshim_insmod(KMOD_PATH, "g_mode=2", &m), -EINVAL);
}

TEST_F(SonyIts, ProgramsHaveTheirListedSizes)
{
    // The sizes add up to the 220 lines of one pass: 8 + 4 + 1 + 52 + 103 + 52.
    walk_programs({{"MinimumStart_table", MinimumStart_table, 8},
                   {"Direct", Direct, 4},
                   {"FullMode_1280x1024", FullMode_1280x1024, 1},
                   {"FDMode_1280x720", FDMode_1280x720, 1},
                   {"Reflect1", Reflect1, 52},
                   {"Reflect2", Reflect2, 103},
                   {"Reflect3", Reflect3, 52}},
                  2);
    EXPECT_STREQ(FullMode_1280x1024[0], "0xCA 0x0C");
    EXPECT_STREQ(FDMode_1280x720[0], "0xCA 0x0D");
    EXPECT_STREQ(Reflect1[51], "0x20 0xFF");
    EXPECT_STREQ(Reflect2[102], "0x21 0xFF");
    EXPECT_STREQ(Reflect3[51], "0x22 0x07");
    EXPECT_STREQ(MinimumStart_table[7], "0x01 0x01");
}

} // namespace
