// The Micron operation tables through the real dispatcher, judged by the
// 16-bit writes that reached the simulated bus, and the page each command
// leaves selected.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <cambase/base.h>
#include <cam_test/root.h>
#include "bus_log.h"
#include <devsim/devsim_i2c.h>
#include <nvram/nvram.h>
#include <regvisor/regvisor.h>

namespace
{

using V = std::vector<std::string>;

// For example, 0x134 is register 0x34 on page 1. Keys of 0x10000 and above, such as 0x1A102, name
// mt9d111 firmware variables, which are read back through 0x10000 plus the variable address.
struct Preset {
    unsigned key; /* page * 256 + register */
    unsigned value;
};

struct Row {
    const char *what;
    const SensorDesc *sensor;
    std::vector<Preset> preset;
    const char *line;
    V writes;           /* "rr=vvvv" of every register write, in order */
    const char *status; /* /tmp/sensor_status afterwards, or nullptr */
};

class Micron : public ::testing::Test
{
  protected:
    void TearDown() override { nvram_close(); }

    // The mt9m111 sits at bus address 0xBA; every other sensor used here sits at 0x90.
    static unsigned address(const SensorDesc *d) { return d == &sensor_mt9m111 ? 0xBA : 0x90; }

    /* "write 0x90 [34 00 0d]" -> "34=000d". */
    V writes() { return regvisor_test::bus_writes(root, 2); }

    // Clears bus 0's write log so writes() sees only this command, and deletes the status file so
    // an earlier command's text cannot pass for this one's. Returns the command's stdout.
    std::string exec(const SensorDesc *d, const char *line)
    {
        i2c_sim_clear_log(0);
        unlink(root.path(SENSOR_STATUS_FILE).c_str());
        testing::internal::CaptureStdout();
        regvisor_exec_line(d, line);
        return testing::internal::GetCapturedStdout();
    }

    // Initialises a 16-bit register device at the sensor's address, presets the registers, runs
    // the line, then compares every write and, where given, the status text.
    void run(const Row &r)
    {
        SCOPED_TRACE(r.what);
        unsigned addr = address(r.sensor);
        ASSERT_EQ(i2c_sim_init(0, addr, "word16"), 0);
        for (auto &p : r.preset)
            ASSERT_EQ(i2c_sim_set(0, addr, p.key, p.value), 0);
        exec(r.sensor, r.line);
        EXPECT_EQ(writes(), r.writes) << r.line;
        if (r.status) {
            EXPECT_EQ(cam_test::read_file(root.path(SENSOR_STATUS_FILE)), r.status) << r.line;
        }
    }

    // Returns 0xFFFF when i2c_sim_get leaves v unchanged.
    unsigned reg(unsigned addr, unsigned key)
    {
        unsigned v = 0xFFFF;
        i2c_sim_get(0, addr, key, &v);
        return v;
    }

    // A member, so every test gets its own temporary root, and exec and the status checks use
    // paths inside it.
    cam_test::TempRoot root;
};

const V m111_column0 = {"f0=0001", "53=280f", "54=6444", "55=ac8e", "56=dac5", "57=ffee", "58=0000",
                        "dc=280f", "dd=6444", "de=ac8e", "df=dac5", "e0=ffee", "e1=0000"};

} // namespace

TEST_F(Micron, EdgeCases)
{
    // The page is selected twice because INC reads the current column on page 1 before writing the
    // next one.
    V column1 = {"f0=0001", "f0=0001", "53=270f", "54=6342", "55=ad8e", "56=dcc6", "57=ffee",
                 "58=0000", "dc=270f", "dd=6342", "de=ad8e", "df=dcc6", "e0=ffee", "e1=0000"};
    // The writes show the bit rules. awb 0 turns 0x748E into 0x748C, clearing bit 1. ae 0 turns it
    // into 0x348E, clearing bit 14. mirror 1 clears bit 1 of 0x020 on page 0. flip GET of 0x0302
    // reports 0x01. A DEC at column 0 and a repeated night SET only select the page.
    const Row rows[] = {
        {"mt9m111 brightness 50",
         &sensor_mt9m111,
         {},
         "SENSOR:brightness:SET:50",
         {"f0=0001", "34=000d"},
         nullptr},
        {"mt9m111 brightness get",
         &sensor_mt9m111,
         {{0x134, 0x110D}},
         "SENSOR:brightness:GET",
         {"f0=0001"},
         "brightness 0x2d"},
        {"mt9m131 brightness inc",
         &sensor_mt9m131,
         {{0x134, 0x000D}},
         "SENSOR:brightness:INC",
         {"f0=0001", "34=000f"},
         nullptr},
        {"mt9m111 contrast 0", &sensor_mt9m111, {}, "SENSOR:contrast:SET:0", m111_column0, nullptr},
        {"mt9m111 contrast get of column 0",
         &sensor_mt9m111,
         {{0x153, 0x280F}},
         "SENSOR:contrast:GET",
         {"f0=0001"},
         "contrast 0x00"},
        {"mt9m111 contrast inc from column 0",
         &sensor_mt9m111,
         {{0x153, 0x280F}},
         "SENSOR:contrast:INC",
         column1,
         nullptr},
        {"mt9m111 contrast dec at column 0",
         &sensor_mt9m111,
         {{0x153, 0x280F}},
         "SENSOR:contrast:DEC",
         {"f0=0001"},
         nullptr},
        {"mt9m111 awb 0 clears only bit 1",
         &sensor_mt9m111,
         {{0x106, 0x748E}},
         "SENSOR:awb:SET:0",
         {"f0=0001", "06=748c"},
         nullptr},
        {"mt9m111 sharpness 50",
         &sensor_mt9m111,
         {{0x105, 0x1234}},
         "SENSOR:sharpness:SET:50",
         {"f0=0001", "05=1235"},
         nullptr},
        {"mt9m111 sharpness get",
         &sensor_mt9m111,
         {{0x105, 0xFF06}},
         "SENSOR:sharpness:GET",
         {"f0=0001"},
         "sharpness 0x42"},
        {"mt9m111 ae off",
         &sensor_mt9m111,
         {{0x106, 0x748E}},
         "SENSOR:ae:SET:0",
         {"f0=0001", "06=348e"},
         nullptr},
        {"mt9m111 mirror on clears the bit",
         &sensor_mt9m111,
         {{0x020, 0x0303}},
         "SENSOR:mirror:SET:1",
         {"f0=0000", "20=0301"},
         nullptr},
        {"mt9m111 flip get",
         &sensor_mt9m111,
         {{0x020, 0x0302}},
         "SENSOR:flip:GET",
         {"f0=0000"},
         "flip 0x01"},
        {"mt9m111 night on",
         &sensor_mt9m111,
         {{0x237, 0x0080}, {0x22E, 0x1234}},
         "SENSOR:night:SET:1",
         {"f0=0002", "37=0300", "82=03f9", "2e=0000", "2e=1234"},
         nullptr},
        {"mt9m111 night on, already",
         &sensor_mt9m111,
         {{0x237, 0x0300}},
         "SENSOR:night:SET:1",
         {"f0=0002"},
         nullptr},
        {"mt9m111 ir off", &sensor_mt9m111, {}, "SENSOR:ir:SET:0", {"f0=0001", "e2=7000"}, nullptr},
        {"mt9m111 video", &sensor_mt9m111, {}, "SENSOR:video:GET", {}, "video 0x01"},
        {"mt9m112 exposure 1",
         &sensor_mt9m112,
         {},
         "SENSOR:exposure:SET:1",
         {"f0=0002", "37=8020", "3e=0cff"},
         nullptr},
        {"mt9m112 exposure 24",
         &sensor_mt9m112,
         {},
         "SENSOR:exposure:SET:24",
         {"f0=0002", "37=8300", "3e=1cff"},
         nullptr},
        {"mt9m112 exposure 25 only selects page 2",
         &sensor_mt9m112,
         {},
         "SENSOR:exposure:SET:25",
         {"f0=0002"},
         nullptr},
        {"mt9m112 exposure get",
         &sensor_mt9m112,
         {{0x237, 0x8020}},
         "SENSOR:exposure:GET",
         {"f0=0002"},
         "exposure 0x401"},
        {"mt9m112 sharpness keeps 0xFFF0",
         &sensor_mt9m112,
         {{0x105, 0x123F}},
         "SENSOR:sharpness:SET:99",
         {"f0=0001", "05=1237"},
         nullptr},
        {"mt9m112 contrast 50",
         &sensor_mt9m112,
         {},
         "SENSOR:contrast:SET:50",
         {"f0=0001", "53=0b04", "54=4522", "55=9b76", "56=ceb8", "57=f1e1", "58=ff00", "dc=0b04",
          "dd=4522", "de=9b76", "df=ceb8", "e0=f1e1", "e1=ff00"},
         nullptr},
        {"mt9m112 saturation 0",
         &sensor_mt9m112,
         {},
         "SENSOR:saturation:SET:0",
         {"f0=0001", "25=0035"},
         nullptr},
        {"mt9m112 saturation 60",
         &sensor_mt9m112,
         {},
         "SENSOR:saturation:SET:60",
         {"f0=0001", "25=004d"},
         nullptr},
        {"mt9m112 saturation 101", &sensor_mt9m112, {}, "SENSOR:saturation:SET:101", {}, nullptr},
        {"mt9m112 ir get",
         &sensor_mt9m112,
         {{0x125, 0x0035}},
         "SENSOR:ir:GET",
         {"f0=0001"},
         "ir 0x01"},
        {"mt9m112 analog_gain",
         &sensor_mt9m112,
         {{0x02F, 0x0123}},
         "SENSOR:analog_gain:GET",
         {"f0=0000"},
         "analog_gain 0x123"},
        {"mt9m112 shutter_width",
         &sensor_mt9m112,
         {{0x009, 0x01F4}},
         "SENSOR:shutter_width:GET",
         {"f0=0000"},
         "shutter_width 0x1f4"},
        {"mt9m112 frequency 50",
         &sensor_mt9m112,
         {},
         "SENSOR:frequency:SET:50",
         {"f0=0002", "5b=0001"},
         nullptr},
        {"mt9m112 awb 3 reads only",
         &sensor_mt9m112,
         {{0x106, 0x748C}},
         "SENSOR:awb:SET:3",
         {"f0=0001"},
         nullptr},
    };
    for (const Row &r : rows)
        run(r);
}

// Starting from 0x3484, mode 1 selects page 1 and then page 2 and writes 0x02 before anything
// else. It finishes by writing 0x06 three times, leaving 0x3486 with bit 1 set; register 0x17 of
// page 2 is left at 0x0043.
TEST_F(Micron, WhiteBalanceProgrammeEndsWithTheBitSet)
{
    ASSERT_EQ(i2c_sim_init(0, 0xBA, "word16"), 0);
    i2c_sim_set(0, 0xBA, 0x106, 0x3484);
    exec(&sensor_mt9m111, "SENSOR:awb:SET:1");
    V w = writes();
    ASSERT_GE(w.size(), 27u);
    EXPECT_EQ(V(w.begin(), w.begin() + 3), (V{"f0=0001", "f0=0002", "02=006e"}));
    EXPECT_EQ(V(w.end() - 4, w.end()), (V{"f0=0001", "06=fc8e", "06=748e", "06=3486"}));
    EXPECT_EQ(reg(0xBA, 0x106), 0x3486u);
    EXPECT_EQ(reg(0xBA, 0x217), 0x0043u);

    exec(&sensor_mt9m111, "SENSOR:awb:GET");
    EXPECT_EQ(cam_test::read_file(root.path(SENSOR_STATUS_FILE)), "awb 0x02")
        << "0x17 of page 2 reads 0043, not 0059";

    /* Mode 3: page 1 once, 0x60 on it, then the same commit. */
    i2c_sim_set(0, 0xBA, 0x106, 0x3484);
    exec(&sensor_mt9m111, "SENSOR:awb:SET:3");
    w = writes();
    ASSERT_GE(w.size(), 6u);
    EXPECT_EQ(V(w.end() - 6, w.end()),
              (V{"5f=7823", "f0=0001", "60=0002", "06=fc8e", "06=748e", "06=3486"}));
}

// 0x8003 in page 2 register 0x5B reports 60 (0x3c) and overwrites a stored "pal" with "ntsc";
// 0x0001 brings back "pal".
TEST_F(Micron, FrequencyGetCorrectsTheDetectedStandard)
{
    ASSERT_EQ(i2c_sim_init(0, 0x90, "word16"), 0);
    i2c_sim_set(0, 0x90, 0x25B, 0x8003);
    nvram_set("ImageSource.I0.Video.DetectedType", "pal");
    nvram_commit();
    exec(&sensor_mt9m112, "SENSOR:frequency:GET");
    EXPECT_EQ(cam_test::read_file(root.path(SENSOR_STATUS_FILE)), "frequency 0x3c");
    EXPECT_STREQ(nvram_safe_get("ImageSource.I0.Video.DetectedType"), "ntsc");

    i2c_sim_set(0, 0x90, 0x25B, 0x0001);
    exec(&sensor_mt9m112, "SENSOR:frequency:GET");
    EXPECT_STREQ(nvram_safe_get("ImageSource.I0.Video.DetectedType"), "pal");
}

// The page register belongs to the simulated bus, not to one command. Night leaves page 2
// selected, so another process reads 0x02 from 0xF0, and gain reads 0x42. Mirror selects page 0,
// after which gain reads 0x11.
TEST_F(Micron, PageStaysSelectedForTheNextCommandAndOtherProcesses)
{
    ASSERT_EQ(i2c_sim_init(0, 0x90, "word16"), 0);
    i2c_sim_set(0, 0x90, 0x24D, 0x0042); /* gain register of page 2 */
    i2c_sim_set(0, 0x90, 0x04D, 0x0011); /* and of page 0 */
    exec(&sensor_mt9m131, "SENSOR:night:SET:1");
    /* Another process sees page 2 selected on the bus. */
    SpawnResult r = spawn({CAM_BIN_DIR "/simbusctl", "get", "0x90", "0xF0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0x02\n");
    /* gain reads whatever page is selected. */
    exec(&sensor_mt9m131, "SENSOR:gain:GET");
    EXPECT_EQ(cam_test::read_file(root.path(SENSOR_STATUS_FILE)), "gain 0x42");
    exec(&sensor_mt9m131, "SENSOR:mirror:GET");
    exec(&sensor_mt9m131, "SENSOR:gain:GET");
    EXPECT_EQ(cam_test::read_file(root.path(SENSOR_STATUS_FILE)), "gain 0x11");
}

// The stored settings become register values: brightness 50 gives 0x000D as in the SET row,
// MaxExposure 4 gives 0x8080, and rotation 90 leaves the low bits of 0x020 at 01. Once the device
// is absent, the same command leaves the ready key at "Fail".
TEST_F(Micron, WholeInitialisationOfAnMt9m112)
{
    ASSERT_EQ(i2c_sim_init(0, 0x90, "word16"), 0);
    nvram_set_no_modify_flag("Properties.ImageSource.Sensor", "mt9m112");
    nvram_set_no_modify_flag("ImageSource.I0.Sensor.Brightness", "50");
    nvram_set_no_modify_flag("ImageSource.I0.Sensor.MaxExposure", "4");
    nvram_set_no_modify_flag("Image.I0.Appearance.Rotation", "90");
    exec(&sensor_mt9m112, "SENSOR:INIT:SET");
    EXPECT_STREQ(nvram_safe_get("Properties.ImageSource.SensorReady"), "OK");
    EXPECT_EQ(reg(0x90, 0x134), 0x000Du) << "brightness 50";
    EXPECT_EQ(reg(0x90, 0x237), 0x8080u) << "exposure step with MaxExposure 4";
    EXPECT_EQ(reg(0x90, 0x020) & 0x0003, 0x0001u) << "rotation 90: mirrored, not flipped";

    // Marks the device at 0x90 as absent, so the second initialisation runs against a sensor that
    // does not respond.
    i2c_sim_absent(0, 0x90, 1);
    exec(&sensor_mt9m112, "SENSOR:INIT:SET");
    EXPECT_STREQ(nvram_safe_get("Properties.ImageSource.SensorReady"), "Fail");
}

TEST_F(Micron, Mt9d111FirmwareVariables)
{
    // Firmware variables are written as the address to 0xC6 and then the value to 0xC8. Brightness
    // 19 gives 0x1e and 20 gives 0x32, while 101 writes only the address. ae 1 reads 0x0006 and
    // then writes 0x0007. Unlike the mt9m111, mirror 1 here sets bit 1 (0x0300 to 0x0302).
    const Row rows[] = {
        {"mt9d111 brightness 19",
         &sensor_mt9d111,
         {},
         "SENSOR:brightness:SET:19",
         {"f0=0001", "c6=a206", "c8=001e"},
         nullptr},
        {"mt9d111 brightness 20",
         &sensor_mt9d111,
         {},
         "SENSOR:brightness:SET:20",
         {"f0=0001", "c6=a206", "c8=0032"},
         nullptr},
        {"mt9d111 brightness 101",
         &sensor_mt9d111,
         {},
         "SENSOR:brightness:SET:101",
         {"f0=0001", "c6=a206"},
         nullptr},
        {"mt9d111 ae on",
         &sensor_mt9d111,
         {{0x1A102, 0x0006}},
         "SENSOR:ae:SET:1",
         {"f0=0001", "c6=a102", "c6=a102", "c8=0007"},
         nullptr},
        {"mt9d111 awb get",
         &sensor_mt9d111,
         {{0x1A102, 0x0002}},
         "SENSOR:awb:GET",
         {"f0=0001", "c6=a102"},
         "awb 0x01"},
        {"mt9d111 mirror on",
         &sensor_mt9d111,
         {{0x020, 0x0300}},
         "SENSOR:mirror:SET:1",
         {"f0=0000", "20=0302"},
         nullptr},
        {"mt9d111 flip get",
         &sensor_mt9d111,
         {{0x020, 0x0300}},
         "SENSOR:flip:GET",
         {"f0=0000"},
         "flip 0x01"},
        {"mt9d111 sharpness 50",
         &sensor_mt9d111,
         {},
         "SENSOR:sharpness:SET:50",
         {"f0=0001", "36=1708"},
         nullptr},
        {"mt9d111 frequency get",
         &sensor_mt9d111,
         {{0x1A404, 0x00E0}},
         "SENSOR:frequency:GET",
         {"f0=0001", "c6=a404"},
         "frequency 0x32"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The "mt9d111" profile, unlike "word16", accepts the variable keys above 0x10000 that
        // some rows preset.
        ASSERT_EQ(i2c_sim_init(0, 0x90, "mt9d111"), 0);
        for (auto &p : r.preset)
            ASSERT_EQ(i2c_sim_set(0, 0x90, p.key, p.value), 0);
        exec(r.sensor, r.line);
        EXPECT_EQ(writes(), r.writes) << r.line;
        if (r.status) {
            EXPECT_EQ(cam_test::read_file(root.path(SENSOR_STATUS_FILE)), r.status);
        }
    }
}

TEST_F(Micron, Mt9d111BurninAndExposureRefresh)
{
    ASSERT_EQ(i2c_sim_init(0, 0x90, "mt9d111"), 0);
    // With sequencer state 3 the refresh writes 6 and then 0 to 0xA103; the saturation at 0xA352
    // must survive it.
    i2c_sim_set(0, 0x90, 0x1A104, 3);      /* sequencer state: refresh writes 6 then 0 */
    i2c_sim_set(0, 0x90, 0x1A352, 0x0044); /* saturation, kept across the refresh */
    exec(&sensor_mt9d111, "SENSOR:burnin:SET:3");
    V w = writes();
    ASSERT_GE(w.size(), 4u);
    EXPECT_EQ(V(w.begin(), w.begin() + 4), (V{"c6=a210", "c8=0010", "c6=a20f", "c8=0010"}));
    // Reads a firmware variable through the same 0x10000 + address keys used for presets.
    auto var = [&](unsigned a) {
        unsigned v = 0xFFFF;
        i2c_sim_get(0, 0x90, 0x10000 + a, &v);
        return v;
    };
    EXPECT_EQ(var(0xA20E), 1u) << "exposure 1";
    EXPECT_EQ(var(0xA20D), 1u) << "the maximum index set to b last";
    EXPECT_EQ(var(0xA103), 0u) << "the refresh wrote 6 and then 0";
    EXPECT_EQ(var(0xA352), 0x44u);
    // The intermediate value 6 was written at some point, even though 0xA103 ends at 0.
    EXPECT_NE(std::find(w.begin(), w.end(), "c8=0006"), w.end());
}
