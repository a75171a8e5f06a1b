// The sony_its camera module's operations through the real dispatcher,
// judged by what reached the simulated bus (writes at 0xE2, reads through
// the capture driver's peek file), and a whole initialisation of it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <cam_test/root.h>
#include "bus_log.h"
#include <devsim/devsim_i2c.h>
#include <nvram/nvram.h>
#include <regvisor/regvisor.h>

namespace
{

using V = std::vector<std::string>;
// The module's bus address. writes() keeps only the log entries written to 0xe2.
constexpr unsigned MODULE = 0xE2;

// One register value set on the simulator before a row's command runs.
struct Preset {
    unsigned key;
    unsigned value;
};

// One dispatcher command with its presets, the register writes it must give and, optionally, the
// status text it must leave.
struct Row {
    const char *what;
    std::vector<Preset> preset;
    const char *line;
    V writes;           /* "rr=vv" of every register write, in order */
    const char *status; /* /tmp/sensor_status afterwards, or nullptr */
};

class SonyIts : public ::testing::Test
{
  protected:
    // Only nvram is closed here. Each run() reinitialises the simulator itself.
    void TearDown() override { nvram_close(); }

    /* "write 0xe2 [72 23]" -> "72=23"; the peek's one-byte writes name a
     * register to read and are left out. */
    V writes() { return regvisor_test::bus_writes(root, 1, "0xe2"); }

    // Each row gets a fresh "sony_its" simulator, so one row's presets and writes never reach the
    // next. nvram is not reset between rows.
    void run(const Row &r)
    {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(i2c_sim_init(0, MODULE, "sony_its"), 0);
        for (auto &p : r.preset)
            ASSERT_EQ(i2c_sim_set(0, MODULE, p.key, p.value), 0);
        i2c_sim_clear_log(0);
        // The status file is removed so that a row's status check sees only what this command
        // wrote.
        unlink(root.path(SENSOR_STATUS_FILE).c_str());
        testing::internal::CaptureStdout();
        regvisor_exec_line(&sensor_sony_its, r.line);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(writes(), r.writes) << r.line;
        if (r.status) {
            EXPECT_EQ(cam_test::read_file(root.path(SENSOR_STATUS_FILE)), r.status) << r.line;
        }
    }

    unsigned reg(unsigned key)
    {
        // 0xFFFF is what the caller sees if i2c_sim_get stores nothing.
        unsigned v = 0xFFFF;
        i2c_sim_get(0, MODULE, key, &v);
        return v;
    }

    cam_test::TempRoot root;
};

} // namespace

TEST_F(SonyIts, EdgeCases)
{
    const V mask_tail = {"f0=01", "22=02"};
    // Out-of-range inputs are clamped rather than refused. Brightness 150 writes the 0x46 of 100,
    // exposure 50000 writes the same pair as 33333, 50 is raised to 111, acc_speed 9 becomes 7 and
    // anr_pwr 100 becomes 0x3f. Presets 0 and 13 both write 0x0f. Read-modify-write rows preset
    // the register so the kept bits show: 0x61 at 0x05 becomes 0x65 for acc_bk 3. The three
    // identical mask commands write different cf and d0 values as 0xCA changes. The lum status
    // 0x9c4 is 2500, and analog_gain 0x40800000 is the single-precision bit pattern of 4.0.
    const Row rows[] = {
        {"brightness 50", {}, "SENSOR:brightness:SET:50", {"72=23", "21=04"}, nullptr},
        {"brightness 150 is 100", {}, "SENSOR:brightness:SET:150", {"72=46", "21=04"}, nullptr},
        {"exposure_time 1000",
         {},
         "SENSOR:exposure_time:SET:1000",
         {"35=21", "36=00", "20=04"},
         nullptr},
        {"exposure_time 33333",
         {},
         "SENSOR:exposure_time:SET:33333",
         {"35=3f", "36=04", "20=04"},
         nullptr},
        {"exposure_time above the range",
         {},
         "SENSOR:exposure_time:SET:50000",
         {"35=3f", "36=04", "20=04"},
         nullptr},
        {"exposure_time 50 is 111",
         {},
         "SENSOR:exposure_time:SET:50",
         {"35=04", "36=00", "20=04"},
         nullptr},
        {"preset 12", {}, "SENSOR:preset:SET:12", {"62=0b", "20=80"}, nullptr},
        {"preset 0", {}, "SENSOR:preset:SET:0", {"62=0f", "20=80"}, nullptr},
        {"preset 13", {}, "SENSOR:preset:SET:13", {"62=0f", "20=80"}, nullptr},
        {"mask, plain picture",
         {{0xCA, 0x00}},
         "SENSOR:mask:SET:0:1:1000:3000:2000:8000:50",
         {"cd=1a", "ce=4d", "cf=30", "d0=bf", "d1=80", "f0=01", "22=02"},
         nullptr},
        {"mask, flipped picture",
         {{0xCA, 0x08}},
         "SENSOR:mask:SET:0:1:1000:3000:2000:8000:50",
         {"cd=1a", "ce=4d", "cf=40", "d0=cf", "d1=80", "f0=01", "22=02"},
         nullptr},
        {"mask, vertical bit set",
         {{0xCA, 0x01}},
         "SENSOR:mask:SET:0:1:1000:3000:2000:8000:50",
         {"cd=1a", "ce=4d", "cf=33", "d0=cc", "d1=80", "f0=01", "22=02"},
         nullptr},
        {"mask level 150 is 255, left as given",
         {{0xF0, 0x05}},
         "SENSOR:mask:SET:2:0:1000:3000:0:0:150",
         {"d7=1a", "d8=4d", "d9=00", "da=00", "db=ff", "f0=01", "22=02"},
         nullptr},
        {"mask window 7 does nothing", {}, "SENSOR:mask:SET:7:1:0:100:0:100:50", {}, nullptr},
        {"acc_bk 3", {{0x61, 0x05}}, "SENSOR:acc_bk:SET:3", {"61=65", "20=40"}, nullptr},
        {"acc_speed 9 is 7", {{0x61, 0xFF}}, "SENSOR:acc_speed:SET:9", {"61=d7", "20=40"}, nullptr},
        {"acc_pwr", {{0x5F, 0x13}}, "SENSOR:acc_pwr:SET:4", {"5f=14", "20=40"}, nullptr},
        {"acc on", {{0x5F, 0x03}}, "SENSOR:acc:SET:1", {"5f=13", "20=40"}, nullptr},
        {"anr_pwr at most 63", {}, "SENSOR:anr_pwr:SET:100", {"5c=3f", "20=20"}, nullptr},
        {"anr off", {{0x53, 0x03}}, "SENSOR:anr:SET:0", {"53=02", "20=20"}, nullptr},
        {"night", {}, "SENSOR:night:SET:1", {"53=03", "20=20"}, nullptr},
        {"ae hold",
         {{0x30, 0x85}},
         "SENSOR:ae:SET:2",
         {"30=05", "34=05", "20=04", "22=04"},
         nullptr},
        {"ae 0", {{0x30, 0x05}}, "SENSOR:ae:SET:0", {"30=85", "34=25", "20=04", "22=04"}, nullptr},
        {"ae 5 writes neither", {{0x30, 0x05}}, "SENSOR:ae:SET:5", {"20=04", "22=04"}, nullptr},
        {"frequency 50",
         {{0x30, 0x85}},
         "SENSOR:frequency:SET:50",
         {"30=87", "20=04", "22=04"},
         nullptr},
        {"frequency 55 leaves 0x30",
         {{0x30, 0x85}},
         "SENSOR:frequency:SET:55",
         {"20=04", "22=04"},
         nullptr},
        {"mirror on", {{0xCA, 0x08}}, "SENSOR:mirror:SET:1", {"ca=0c", "22=01"}, nullptr},
        {"flip off", {{0xCA, 0x0C}}, "SENSOR:flip:SET:0", {"ca=04", "22=01"}, nullptr},
        {"awb off", {}, "SENSOR:awb:SET:0", {"3c=c9", "20=08"}, nullptr},
        {"sharpness 55", {}, "SENSOR:sharpness:SET:55", {"93=30", "21=08"}, nullptr},
        {"saturation 51", {}, "SENSOR:saturation:SET:51", {"97=1a", "98=1a", "21=10"}, nullptr},
        {"ir on: black and white", {}, "SENSOR:ir:SET:1", {"97=00", "98=00", "21=10"}, nullptr},
        {"ai_drvlevoft", {}, "SENSOR:ai_drvlevoft:SET:-200", {"f4=00", "22=04"}, nullptr},
        {"mask3_enable", {{0xF0, 0x01}}, "SENSOR:mask3_enable:SET:1", {"f0=09", "22=02"}, nullptr},
        {"ai 1, not calibrated",
         {},
         "SENSOR:ai:SET:1",
         {"f3=80", "39=00", "20=04", "39=40", "20=04", "22=04"},
         nullptr},
        {"ai 2 closes",
         {},
         "SENSOR:ai:SET:2",
         {"f3=80", "39=00", "20=04", "39=40", "20=04", "f3=00", "22=04"},
         nullptr},
        {"ai 0", {}, "SENSOR:ai:SET:0", {"f3=80", "22=04", "39=00", "20=04"}, nullptr},
        {"lum, exposure not automatic",
         {{0x1E, 0x00}, {0x1F, 0x01}},
         "SENSOR:lum:GET",
         {},
         "lum 0x9c4"},
        {"lum, automatic exposure in a dark scene",
         {{0x1E, 0x00},
          {0x1F, 0x01},
          {0x30, 0x80},
          {0x34, 0x00},
          {0x12, 0xE8},
          {0x13, 0x03},
          {0x14, 0x00},
          {0x15, 0x04}},
         "SENSOR:lum:GET",
         {},
         "lum 0x44c"},
        {"lum, automatic exposure without a gain reading",
         {{0x1E, 0x00}, {0x1F, 0x01}, {0x30, 0x80}, {0x34, 0x00}, {0x12, 0xE8}, {0x13, 0x03}},
         "SENSOR:lum:GET",
         {},
         "lum 0x9c4"},
        {"analog_gain as a float",
         {{0x14, 0x00}, {0x15, 0x04}},
         "SENSOR:analog_gain:GET",
         {},
         "analog_gain 0x40800000"},
        {"iris_status", {{0xF3, 0x80}}, "SENSOR:iris_status:GET", {}, "iris_status 0xffffffff"},
    };
    // All rows run inside one test, so nvram values they store accumulate across rows.
    for (const Row &r : rows)
        run(r);
    // After the loop, nvram holds 6 under iris_status, while the iris_status row's own status text
    // read 0xffffffff.
    EXPECT_STREQ(nvram_safe_get("iris_status"), "6");
}

TEST_F(SonyIts, LuminanceIsStoredForDuskwatch)
{
    // Only 0x1F is preset, the same inputs as the "exposure not automatic" row, whose status was
    // 0x9c4, that is 2500.
    ASSERT_EQ(i2c_sim_init(0, MODULE, "sony_its"), 0);
    i2c_sim_set(0, MODULE, 0x1F, 0x01);
    testing::internal::CaptureStdout();
    // The lowercase get is accepted like GET.
    regvisor_exec_line(&sensor_sony_its, "SENSOR:lum:get");
    testing::internal::GetCapturedStdout();
    // The luminance is stored in nvram in decimal, where the status file shows it in hex.
    EXPECT_STREQ(nvram_safe_get("lum_value"), "2500");
}

TEST_F(SonyIts, ContrastBands)
{
    struct {
        int value;
        const char *first, *second;
    } cases[] = {{0, "75=01", "76=01"},   {4, "75=01", "76=01"},  {5, "75=08", "76=08"},
                 {54, "75=30", "76=30"},  {55, "75=00", "76=6b"}, {100, "75=00", "76=00"},
                 {150, "75=00", "76=00"}, {-3, "75=01", "76=01"}};
    for (auto &c : cases) {
        ASSERT_EQ(i2c_sim_init(0, MODULE, "sony_its"), 0);
        i2c_sim_clear_log(0);
        testing::internal::CaptureStdout();
        regvisor_exec_line(&sensor_sony_its,
                           ("SENSOR:contrast:SET:" + std::to_string(c.value)).c_str());
        testing::internal::GetCapturedStdout();
        V w = writes();
        // Every contrast set writes 31 registers, the 30th to 0x92 and the last 21=04. The first
        // two, 0x75 and 0x76, follow bands of the value: 0 to 4, and -3, give 01; 5 gives 08; 54
        // gives 30; 55 gives 00 then 6b; 100 and 150 give 00 twice.
        ASSERT_EQ(w.size(), 31u) << c.value;
        EXPECT_EQ(w[0], c.first) << c.value;
        EXPECT_EQ(w[1], c.second) << c.value;
        EXPECT_EQ(w[29].substr(0, 2), "92");
        EXPECT_EQ(w[30], "21=04");
    }
}

TEST_F(SonyIts, IrisCounterOffsetFromTheCalibration)
{
    struct {
        const char *ad1; /* nullptr: unset */
        unsigned counter;
        const char *line;
        V writes;
    } cases[] = {
        {nullptr, 0x80, "SENSOR:ai_cntval:SET:3", {}},
        {"100", 0x80, "SENSOR:ai_cntval:SET:3", {"f3=67", "22=04"}},
        {"0", 0x80, "SENSOR:ai_cntval:SET:3", {"f3=83", "22=04"}},
        {"250", 0x80, "SENSOR:ai_cntval:SET:9", {"f3=ff", "22=04"}},
        {"5", 0x80, "SENSOR:ai_cntval:SET:-9", {"f3=00", "22=04"}},
        {"90", 0x00, "SENSOR:ai:SET:1", {"f3=5a", "39=00", "20=04", "39=40", "20=04", "22=04"}},
    };
    // Iris.ad1 plus the cntval argument lands in 0xF3: 100 + 3 = 103 = 0x67. 250 + 9 stops at 0xff
    // and 5 - 9 at 0x00. With ad1 at 0 the write is 0x83, which is 0x80 + 3, where 0x80 is the
    // counter preset in every row but the last. With ad1 unset, nothing is written. ai:SET:1
    // writes ad1 itself, 90 = 0x5a, to 0xF3.
    for (auto &c : cases) {
        // nvram persists across cases, so the unset case has to remove the key explicitly.
        if (c.ad1)
            nvram_set_no_modify_flag("Iris.ad1", c.ad1);
        else
            nvram_unset("Iris.ad1");
        ASSERT_EQ(i2c_sim_init(0, MODULE, "sony_its"), 0);
        i2c_sim_set(0, MODULE, 0xF3, c.counter);
        i2c_sim_clear_log(0);
        testing::internal::CaptureStdout();
        regvisor_exec_line(&sensor_sony_its, c.line);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(writes(), c.writes) << (c.ad1 ? c.ad1 : "unset") << " " << c.line;
    }
}

TEST_F(SonyIts, PeekFileAndAnAbsentModule)
{
    ASSERT_EQ(i2c_sim_init(0, MODULE, "sony_its"), 0);
    i2c_sim_set(0, MODULE, 0x1A, 0x1F);
    int v = -1;
    // A read goes through the peek file, returns 0 and stores the register's value.
    EXPECT_EQ(sensor_sony_its.read(0x1A, &v), 0);
    EXPECT_EQ(v, 0x1F);

    /* The module does not answer: reads fail and an operation that reads
     * first writes nothing. */
    i2c_sim_absent(0, MODULE, 1);
    v = 7;
    // Capture spans both the failed read and the command, so the expected error line may come from
    // either.
    testing::internal::CaptureStdout();
    EXPECT_EQ(sensor_sony_its.read(0x1A, &v), -1);
    EXPECT_EQ(v, 7) << "a failed read stores nothing";
    i2c_sim_clear_log(0);
    // Mirror reads 0xCA before writing it. With the read failing, nothing reaches the bus.
    regvisor_exec_line(&sensor_sony_its, "SENSOR:mirror:SET:1");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(writes(), V{});
    EXPECT_NE(out.find("sony_its_g_addr error 1a=7\n"), std::string::npos) << out;
}

TEST_F(SonyIts, WholeInitialisation)
{
    ASSERT_EQ(i2c_sim_init(0, MODULE, "sony_its"), 0);
    nvram_set_no_modify_flag("Properties.ImageSource.Sensor", "sony_its");
    nvram_set_no_modify_flag("Properties.ImageSource.IrisControl", "yes");
    nvram_set_no_modify_flag("ImageSource.I0.IrisControl.Enabled", "yes");
    // A rotation of 180 is expected to set both the mirror and flip bits of 0xCA.
    nvram_set_no_modify_flag("Image.I0.Appearance.Rotation", "180");
    nvram_set_no_modify_flag("ImageSource.I0.Sensor.Brightness", "50");
    i2c_sim_clear_log(0);
    testing::internal::CaptureStdout();
    regvisor_exec_line(&sensor_sony_its, "SENSOR:INIT:SET");
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(nvram_safe_get("Properties.ImageSource.SensorReady"), "OK");
    V w = writes();
    auto has = [&](const std::string &x) { return std::find(w.begin(), w.end(), x) != w.end(); };
    EXPECT_TRUE(has("72=23")) << "brightness 50";
    EXPECT_TRUE(has("ca=0c")) << "mirror and flip for a rotation of 180";
    EXPECT_TRUE(has("39=40")) << "the module's own iris switched on";
    // Reads the simulator's final state, so a later write that cleared 0x39 would show here.
    EXPECT_EQ(reg(0x39), 0x40u) << "and left on";

    /* Without an answer the module is reported as failed. */
    i2c_sim_absent(0, MODULE, 1);
    testing::internal::CaptureStdout();
    regvisor_exec_line(&sensor_sony_its, "SENSOR:INIT:SET");
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(nvram_safe_get("Properties.ImageSource.SensorReady"), "Fail");
}
