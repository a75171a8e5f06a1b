// The OmniVision and tw9910 operation tables through the real dispatcher,
// judged by what reached the simulated bus; and the whole initialisation of
// ov7725 and tw9910 against it.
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

struct Preset {
    unsigned key; /* register, or bank * 256 + register for ov9710 */
    unsigned value;
};

// Like the single-sensor rows, but each row names its sensor, because the table spans several of
// them.
struct Row {
    const char *what;
    const SensorDesc *sensor;
    std::vector<Preset> preset;
    const char *line;
    V writes;           /* "rr=vv" of every register write on the bus, in order */
    const char *status; /* /tmp/sensor_status afterwards, or nullptr */
};

class SensorTables : public ::testing::Test
{
  protected:
    void TearDown() override { nvram_close(); }

    // Bus address per sensor: 0x60 for ov9655 and ov9710, 0x8A for tw9910, and 0x42 for every
    // other sensor.
    static unsigned address(const SensorDesc *d)
    {
        if (d == &sensor_ov9655 || d == &sensor_ov9710)
            return 0x60;
        if (d == &sensor_tw9910)
            return 0x8A;
        return 0x42;
    }

    /* Register writes of the bus log: "write 0x42 [55 80]" -> "55=80". */
    V writes() { return regvisor_test::bus_writes(root, 1); }

    void run(const Row &r)
    {
        SCOPED_TRACE(r.what);
        unsigned addr = address(r.sensor);
        // ov9710 gets a banked simulator, where a key is bank * 256 + register. All the others use
        // plain 8-bit registers.
        ASSERT_EQ(i2c_sim_init(0, addr, r.sensor == &sensor_ov9710 ? "ov9710" : "plain8"), 0);
        for (auto &p : r.preset)
            ASSERT_EQ(i2c_sim_set(0, addr, p.key, p.value), 0);
        i2c_sim_clear_log(0);
        // The status file is removed so the row's status check sees only this command's output.
        unlink(root.path(SENSOR_STATUS_FILE).c_str());
        testing::internal::CaptureStdout();
        regvisor_exec_line(r.sensor, r.line);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(writes(), r.writes) << r.line;
        if (r.status) {
            EXPECT_EQ(cam_test::read_file(root.path(SENSOR_STATUS_FILE)), r.status) << r.line;
        }
    }

    unsigned reg(unsigned addr, unsigned key)
    {
        // 0xFFFF is what the caller sees if i2c_sim_get stores nothing.
        unsigned v = 0xFFFF;
        i2c_sim_get(0, addr, key, &v);
        return v;
    }

    cam_test::TempRoot root;
};

} // namespace

TEST_F(SensorTables, OmniVisionEdgeCases)
{
    // ov7670 brightness falls into bands: 50 and 52 both write 0x80, 53 writes 0x04, and -40,
    // below the range, writes 0xac. agc 3 writes nothing, 8 writes 0x14=0x28, and agc get leaves
    // the status at 0xffffffff. Read-modify-write rows preset the register so the kept bits show:
    // night on turns 0x2a into 0xca, and ov7725 mirror on clears bit 6 of 0xC1, giving 0x81, while
    // its flip get reports 1 when that bit is set. ov7725 gain 31 reads back as 0x64, that is 100.
    // ov9710 rows open with the ff/f8 bank select, and brightness 101 writes only that select.
    const Row rows[] = {
        {"ov7670 brightness 50",
         &sensor_ov7670,
         {},
         "SENSOR:brightness:SET:50",
         {"55=80"},
         nullptr},
        {"ov7670 brightness 52",
         &sensor_ov7670,
         {},
         "SENSOR:brightness:SET:52",
         {"55=80"},
         nullptr},
        {"ov7670 brightness 53",
         &sensor_ov7670,
         {},
         "SENSOR:brightness:SET:53",
         {"55=04"},
         nullptr},
        {"ov7670 brightness below range",
         &sensor_ov7670,
         {},
         "SENSOR:brightness:SET:-40",
         {"55=ac"},
         nullptr},
        {"ov7670 agc 3", &sensor_ov7670, {}, "SENSOR:agc:SET:3", {}, nullptr},
        {"ov7670 agc 8", &sensor_ov7670, {}, "SENSOR:agc:SET:8", {"14=28"}, nullptr},
        {"ov7670 agc get", &sensor_ov7670, {}, "SENSOR:agc:GET", {}, "agc 0xffffffff"},
        {"ov7670 ae get, either bit",
         &sensor_ov7670,
         {{0x13, 0x04}},
         "SENSOR:ae:GET",
         {},
         "ae 0x01"},
        {"ov7670 night on",
         &sensor_ov7670,
         {{0x3B, 0x2A}},
         "SENSOR:night:SET:1",
         {"3b=ca"},
         nullptr},
        {"ov7670 night off",
         &sensor_ov7670,
         {{0x3B, 0xEA}},
         "SENSOR:night:SET:0",
         {"3b=0a", "2d=00", "2e=00"},
         nullptr},
        {"ov7670 50 Hz",
         &sensor_ov7670,
         {{0x3B, 0x01}},
         "SENSOR:frequency:SET:50",
         {"3b=09"},
         nullptr},
        {"ov7725 brightness 38",
         &sensor_ov7725,
         {},
         "SENSOR:brightness:SET:38",
         {"ab=08", "9b=80"},
         nullptr},
        {"ov7725 brightness 39",
         &sensor_ov7725,
         {},
         "SENSOR:brightness:SET:39",
         {"ab=06", "9b=08"},
         nullptr},
        {"ov7725 brightness inc",
         &sensor_ov7725,
         {{0x9B, 0x80}, {0xAB, 0x08}},
         "SENSOR:brightness:INC",
         {"9b=08"},
         nullptr},
        {"ov7725 saturation dec at 00", &sensor_ov7725, {}, "SENSOR:saturation:DEC", {}, nullptr},
        {"ov7725 saturation inc at 4C",
         &sensor_ov7725,
         {{0xA7, 0x4C}},
         "SENSOR:saturation:INC",
         {"a7=4c", "a8=4c"},
         nullptr},
        {"ov7725 saturation 60",
         &sensor_ov7725,
         {{0xA6, 0x01}},
         "SENSOR:saturation:SET:60",
         {"a6=03", "a7=4c", "a8=4c"},
         nullptr},
        {"ov7725 mirror on clears its bit",
         &sensor_ov7725,
         {{0x0C, 0xC1}},
         "SENSOR:mirror:SET:1",
         {"0c=81"},
         nullptr},
        {"ov7725 flip get, inverted",
         &sensor_ov7725,
         {{0x0C, 0x40}},
         "SENSOR:flip:GET",
         {},
         "flip 0x01"},
        {"ov7725 60 Hz",
         &sensor_ov7725,
         {},
         "SENSOR:frequency:SET:60",
         {"11=01", "22=7f", "23=03"},
         nullptr},
        {"ov7725 gain", &sensor_ov7725, {{0x00, 31}}, "SENSOR:gain:GET", {}, "gain 0x64"},
        {"ov9655 sharpness 50",
         &sensor_ov9655,
         {{0x42, 0xC0}},
         "SENSOR:sharpness:SET:50",
         {"42=80", "3f=44"},
         nullptr},
        {"ov9655 sharpness get",
         &sensor_ov9655,
         {{0x3F, 0x44}},
         "SENSOR:sharpness:GET",
         {},
         "sharpness 0x28"},
        {"ov9655 agc writes the latch for any value",
         &sensor_ov9655,
         {},
         "SENSOR:agc:SET:5",
         {"13=e6", "13=e7"},
         nullptr},
        {"ov9655 awb a-light",
         &sensor_ov9655,
         {{0x13, 0x05}},
         "SENSOR:awb:SET:2",
         {"13=07", "6f=9f"},
         nullptr},
        {"ov9655 video, first row",
         &sensor_ov9655,
         {{0x42, 0x00}},
         "SENSOR:video:GET",
         {},
         "video 0x00"},
        {"ov10620 contrast 0",
         &sensor_ov10620,
         {},
         "SENSOR:contrast:SET:0",
         {"de=04", "e4=10"},
         nullptr},
        {"ov10620 contrast get",
         &sensor_ov10620,
         {{0xE4, 0x10}},
         "SENSOR:contrast:GET",
         {},
         "contrast 0x05"},
        {"ov10620 contrast inc",
         &sensor_ov10620,
         {{0xE4, 0x10}},
         "SENSOR:contrast:INC",
         {"e4=14"},
         nullptr},
        {"ov10620 brightness 20",
         &sensor_ov10620,
         {},
         "SENSOR:brightness:SET:20",
         {"de=04", "e6=08", "e5=3c"},
         nullptr},
        {"ov10620 brightness get, negative",
         &sensor_ov10620,
         {{0xE6, 0x08}, {0xE5, 0x3C}},
         "SENSOR:brightness:GET",
         {},
         "brightness 0x17"},
        {"ov10620 brightness get, positive",
         &sensor_ov10620,
         {{0xE5, 0x3C}},
         "SENSOR:brightness:GET",
         {},
         "brightness 0x50"},
        {"ov10620 ae held while hdr",
         &sensor_ov10620,
         {{0x12, 0x20}},
         "SENSOR:ae:SET:1",
         {},
         nullptr},
        {"ov10620 mirror",
         &sensor_ov10620,
         {{0x09, 0x80}},
         "SENSOR:mirror:SET:1",
         {"09=00", "17=21"},
         nullptr},
        {"ov9710 brightness 30",
         &sensor_ov9710,
         {},
         "SENSOR:brightness:SET:30",
         {"ff=00", "f8=00", "7c=0a", "7d=0f", "7c=09", "7d=14"},
         nullptr},
        {"ov9710 brightness 101",
         &sensor_ov9710,
         {},
         "SENSOR:brightness:SET:101",
         {"ff=00", "f8=00"},
         nullptr},
        {"ov9710 ir through the window",
         &sensor_ov9710,
         {{0x200, 0x05}},
         "SENSOR:ir:SET:1",
         {"ff=00", "f8=00", "7c=00", "7d=45"},
         nullptr},
        {"ov9710 ae in the sensor bank",
         &sensor_ov9710,
         {{0x13, 0x01}},
         "SENSOR:ae:GET",
         {"ff=80", "f8=01"},
         "ae 0x01"},
        {"ov9710 mirror",
         &sensor_ov9710,
         {{0x04, 0xC0}},
         "SENSOR:mirror:SET:1",
         {"ff=80", "f8=01", "04=40", "03=0b"},
         nullptr},
    };
    // Every row gets a fresh simulator, so its presets and writes do not reach the next row.
    for (auto &r : rows)
        run(r);

    /* The indirect registers the ov9710 writes land in its processor. */
    run({"ov9710 brightness 70",
         &sensor_ov9710,
         {},
         "SENSOR:brightness:SET:70",
         {"ff=00", "f8=00", "7c=0a", "7d=00", "7c=09", "7d=14"},
         nullptr});
    // Bank 2 of the ov9710 simulator holds the indirect registers. Each 7c write picks an index
    // and the following 7d write gives its value, so 7c=0a 7d=00 and 7c=09 7d=14 land at 0x20A and
    // 0x209.
    EXPECT_EQ(reg(0x60, 0x20A), 0x00u);
    EXPECT_EQ(reg(0x60, 0x209), 0x14u);
}

/* The operations no other case drives, each row written from the sensors'
 * register descriptions: (sensor, command) -> the bus writes it must give. */
TEST_F(SensorTables, OmniVisionOperationsOneTable)
{
    // The two ov9710 bank selects: ff/f8 at 80/01 before sensor-bank registers and 00/00 before
    // processor registers.
    const V bank_sensor = {"ff=80", "f8=01"}, bank_processor = {"ff=00", "f8=00"};
    // Taking bank by value returns a copy of the select pair with the row's writes appended,
    // leaving the constants untouched.
    auto in_bank = [](V bank, const V &rest) {
        bank.insert(bank.end(), rest.begin(), rest.end());
        return bank;
    };
    // hdr off and hdr on give the same writes except fb=02, which hdr on leaves out. The rest
    // replay the preset values that the gets read back. ov10620 flip writes 0x09 and then 0x3a,
    // 0x6e for on and 0x6f for off. ov9710 contrast 5 writes 0x00 as the indirect value, and 101
    // writes only the select pair. ov7670 ir get and ov9655 frequency get report 0x32, that is 50,
    // when the register reads exactly 0x08, and 0x3c, that is 60, otherwise. ov9655 frequency 55
    // writes nothing, and night get stores nothing, leaving 0xffffffff.
    const Row rows[] = {
        /* ov10620: hdr reads bit 5 of 0x12; setting it sets brightness,
         * contrast, sharpness, awb, mirror and flip again with the values
         * their gets read, awb left alone when hdr goes on. */
        {"ov10620 hdr get", &sensor_ov10620, {{0x12, 0x20}}, "SENSOR:hdr:GET", {}, "hdr 0x01"},
        {"ov10620 hdr off",
         &sensor_ov10620,
         {{0xE6, 0x00}, {0xE5, 0x00}, {0xE4, 0x10}, {0xDC, 0x10}, {0xFB, 0x02}, {0x09, 0x40}},
         "SENSOR:hdr:SET:0",
         {"de=04", "e6=00", "e5=00", "de=04", "e4=10", "dc=10", "fb=02", "09=40", "17=21", "09=40",
          "3a=6f"},
         nullptr},
        {"ov10620 hdr on",
         &sensor_ov10620,
         {{0xE6, 0x00}, {0xE5, 0x00}, {0xE4, 0x10}, {0xDC, 0x10}, {0xFB, 0x02}, {0x09, 0x40}},
         "SENSOR:hdr:SET:1",
         {"de=04", "e6=00", "e5=00", "de=04", "e4=10", "dc=10", "09=40", "17=21", "09=40", "3a=6f"},
         nullptr},
        {"ov10620 flip on",
         &sensor_ov10620,
         {{0x09, 0xC0}},
         "SENSOR:flip:SET:1",
         {"09=80", "3a=6e"},
         nullptr},
        {"ov10620 flip off",
         &sensor_ov10620,
         {{0x09, 0x80}},
         "SENSOR:flip:SET:0",
         {"09=c0", "3a=6f"},
         nullptr},
        {"ov10620 flip get", &sensor_ov10620, {{0x09, 0x80}}, "SENSOR:flip:GET", {}, "flip 0x01"},

        /* ov9710 */
        {"ov9710 contrast 60",
         &sensor_ov9710,
         {},
         "SENSOR:contrast:SET:60",
         in_bank(bank_processor, {"7c=0a", "7d=00", "7c=08", "7d=32"}),
         nullptr},
        {"ov9710 contrast 5",
         &sensor_ov9710,
         {},
         "SENSOR:contrast:SET:5",
         in_bank(bank_processor, {"7c=0a", "7d=00", "7c=08", "7d=00"}),
         nullptr},
        {"ov9710 contrast 101",
         &sensor_ov9710,
         {},
         "SENSOR:contrast:SET:101",
         bank_processor,
         nullptr},
        {"ov9710 flip on",
         &sensor_ov9710,
         {{0x04, 0xC0}},
         "SENSOR:flip:SET:1",
         in_bank(bank_sensor, {"04=80", "03=0a"}),
         nullptr},
        {"ov9710 flip off",
         &sensor_ov9710,
         {{0x04, 0x00}},
         "SENSOR:flip:SET:0",
         in_bank(bank_sensor, {"04=40", "03=0b"}),
         nullptr},
        {"ov9710 outdoor on",
         &sensor_ov9710,
         {{0x14, 0x01}},
         "SENSOR:outdoor:SET:1",
         in_bank(bank_sensor, {"14=09", "24=25", "25=20"}),
         nullptr},
        {"ov9710 outdoor off",
         &sensor_ov9710,
         {{0x14, 0x09}},
         "SENSOR:outdoor:SET:0",
         in_bank(bank_sensor, {"14=01", "24=40", "25=30"}),
         nullptr},
        {"ov9710 outdoor get",
         &sensor_ov9710,
         {{0x14, 0x08}},
         "SENSOR:outdoor:GET",
         bank_sensor,
         "outdoor 0x01"},
        {"ov9710 awb on",
         &sensor_ov9710,
         {},
         "SENSOR:awb:SET:1",
         in_bank(bank_sensor, {"96=f9", "38=10"}),
         nullptr},
        {"ov9710 awb off",
         &sensor_ov9710,
         {},
         "SENSOR:awb:SET:0",
         in_bank(bank_sensor, {"96=e9", "38=10"}),
         nullptr},
        {"ov9710 awb get",
         &sensor_ov9710,
         {{0x13, 0x10}},
         "SENSOR:awb:GET",
         bank_sensor,
         "awb 0x01"},

        /* ov7670 */
        {"ov7670 ir on",
         &sensor_ov7670,
         {},
         "SENSOR:ir:SET:1",
         {"4f=00", "50=00", "51=00", "52=00", "53=00", "54=00", "58=00"},
         nullptr},
        {"ov7670 ir off",
         &sensor_ov7670,
         {},
         "SENSOR:ir:SET:0",
         {"4f=63", "50=40", "51=22", "52=18", "53=50", "54=68", "58=1e"},
         nullptr},
        {"ov7670 ir get at 08", &sensor_ov7670, {{0x3B, 0x08}}, "SENSOR:ir:GET", {}, "ir 0x32"},
        {"ov7670 ir get otherwise", &sensor_ov7670, {{0x3B, 0x09}}, "SENSOR:ir:GET", {}, "ir 0x3c"},
        {"ov7670 outdoor on",
         &sensor_ov7670,
         {{0x3B, 0x08}},
         "SENSOR:outdoor:SET:1",
         {"3b=0a"},
         nullptr},
        {"ov7670 outdoor off",
         &sensor_ov7670,
         {{0x3B, 0x0A}},
         "SENSOR:outdoor:SET:0",
         {"3b=08", "0d=40", "0d=80"},
         nullptr},
        {"ov7670 outdoor get",
         &sensor_ov7670,
         {{0x3B, 0x02}},
         "SENSOR:outdoor:GET",
         {},
         "outdoor 0x01"},

        /* ov9655 */
        {"ov9655 night on", &sensor_ov9655, {}, "SENSOR:night:SET:1", {"3b=c4"}, nullptr},
        {"ov9655 night off", &sensor_ov9655, {}, "SENSOR:night:SET:0", {"3b=04"}, nullptr},
        {"ov9655 night get stores nothing",
         &sensor_ov9655,
         {},
         "SENSOR:night:GET",
         {},
         "night 0xffffffff"},
        {"ov9655 50 Hz", &sensor_ov9655, {}, "SENSOR:frequency:SET:50", {"42=c1"}, nullptr},
        {"ov9655 60 Hz", &sensor_ov9655, {}, "SENSOR:frequency:SET:60", {"42=c0"}, nullptr},
        {"ov9655 55 Hz", &sensor_ov9655, {}, "SENSOR:frequency:SET:55", {}, nullptr},
        {"ov9655 frequency get at 08",
         &sensor_ov9655,
         {{0x42, 0x08}},
         "SENSOR:frequency:GET",
         {},
         "frequency 0x32"},
        {"ov9655 frequency get otherwise",
         &sensor_ov9655,
         {{0x42, 0xC1}},
         "SENSOR:frequency:GET",
         {},
         "frequency 0x3c"},
        {"ov9655 ir on", &sensor_ov9655, {}, "SENSOR:ir:SET:1", {"3a=9c"}, nullptr},
        {"ov9655 ir off", &sensor_ov9655, {}, "SENSOR:ir:SET:0", {"3a=8c"}, nullptr},
        {"ov9655 ir get", &sensor_ov9655, {{0x3A, 0x10}}, "SENSOR:ir:GET", {}, "ir 0x01"},
    };
    for (auto &r : rows)
        run(r);
}

TEST_F(SensorTables, Tw9910EdgeCases)
{
    // Saturation writes one value to both 0x13 and 0x14, scaling 50 to 0x80, which reads back as
    // 0x32. Inc and dec move by 2 and stop at 0x00 and 0xff but still write. Brightness is a
    // signed byte: 0xfa is -6 and 0x05 is 5, so inc and dec step 11 across zero. Position get
    // packs 0x0A as the high byte and 0x08 as the low, giving 0x1719. Video get reads 0x01,
    // reporting 0 when it holds 0x80 and 1 when it holds 0x01.
    const Row rows[] = {
        {"saturation 50",
         &sensor_tw9910,
         {},
         "SENSOR:saturation:SET:50",
         {"13=80", "14=80"},
         nullptr},
        {"saturation get",
         &sensor_tw9910,
         {{0x13, 0x80}},
         "SENSOR:saturation:GET",
         {},
         "saturation 0x32"},
        {"saturation inc from 10",
         &sensor_tw9910,
         {{0x13, 0x10}},
         "SENSOR:saturation:INC",
         {"13=12", "14=12"},
         nullptr},
        {"saturation dec from 00",
         &sensor_tw9910,
         {},
         "SENSOR:saturation:DEC",
         {"13=00", "14=00"},
         nullptr},
        {"saturation inc at the top stays",
         &sensor_tw9910,
         {{0x13, 0xFF}},
         "SENSOR:saturation:INC",
         {"13=ff", "14=ff"},
         nullptr},
        {"brightness 64", &sensor_tw9910, {}, "SENSOR:brightness:SET:64", {"10=05"}, nullptr},
        {"brightness inc from FA",
         &sensor_tw9910,
         {{0x10, 0xFA}},
         "SENSOR:brightness:INC",
         {"10=05"},
         nullptr},
        {"brightness dec from 05",
         &sensor_tw9910,
         {{0x10, 0x05}},
         "SENSOR:brightness:DEC",
         {"10=fa"},
         nullptr},
        {"sharpness 100", &sensor_tw9910, {}, "SENSOR:sharpness:SET:100", {"12=0f"}, nullptr},
        {"no signal", &sensor_tw9910, {{0x01, 0x80}}, "SENSOR:video:GET", {}, "video 0x00"},
        {"signal", &sensor_tw9910, {{0x01, 0x01}}, "SENSOR:video:GET", {}, "video 0x01"},
        {"50 Hz", &sensor_tw9910, {{0x01, 0x81}}, "SENSOR:frequency:GET", {}, "frequency 0x32"},
        {"position for 50 Hz",
         &sensor_tw9910,
         {{0x01, 0x01}},
         "SENSOR:position:SET:0",
         {"08=19", "0a=17"},
         nullptr},
        {"position for 60 Hz",
         &sensor_tw9910,
         {},
         "SENSOR:position:SET:9",
         {"08=13", "0a=16"},
         nullptr},
        {"position get",
         &sensor_tw9910,
         {{0x0A, 0x17}, {0x08, 0x19}},
         "SENSOR:position:GET",
         {},
         "position 0x1719"},
        {"xoffset", &sensor_tw9910, {}, "SENSOR:xoffset:SET:20", {"0a=14"}, nullptr},
    };
    // Sends syslog to a file under the temp root, so the lines the rows log can be searched after
    // the loop.
    setenv("CAM_SYSLOG_FILE", root.path("/syslog").c_str(), 1);
    for (auto &r : rows)
        run(r);
    unsetenv("CAM_SYSLOG_FILE");
    EXPECT_NE(cam_test::read_file(root.path("/syslog")).find("Video not present"),
              std::string::npos);

    /* The detected standard follows the decoder, marking the configuration
     * modified only when it changes. */
    ASSERT_EQ(i2c_sim_set(0, 0x8A, 0x01, 0x01), 0);
    nvram_set("ImageSource.I0.Video.DetectedType", "ntsc");
    // Commit clears the modified flag, so the next check sees only this command's effect.
    nvram_commit();
    ASSERT_EQ(nvram_modified(), 0);
    regvisor_exec_line(&sensor_tw9910, "SENSOR:frequency:SET:60");
    EXPECT_STREQ(nvram_safe_get("ImageSource.I0.Video.DetectedType"), "pal");
    EXPECT_EQ(nvram_modified(), 1);
    nvram_commit();
    // The same command again leaves the value unchanged, so the modified flag stays 0.
    regvisor_exec_line(&sensor_tw9910, "SENSOR:frequency:SET:60");
    EXPECT_STREQ(nvram_safe_get("ImageSource.I0.Video.DetectedType"), "pal");
    EXPECT_EQ(nvram_modified(), 0);
}

TEST_F(SensorTables, Ov7725InitialisesFromTheFactoryConfiguration)
{
    ASSERT_EQ(i2c_sim_init(0, 0x42, "plain8"), 0);
    // Set to Check first, so the OK afterwards shows that the initialisation wrote it.
    nvram_set_no_modify_flag(SENSOR_READY_KEY, "Check");
    testing::internal::CaptureStdout();
    regvisor_exec_line(&sensor_ov7725, "SENSOR:INIT:SET");
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(nvram_safe_get(SENSOR_READY_KEY), "OK");
    const Preset want[] = {
        {0x11, 0x01}, {0x22, 0x7F}, {0x23, 0x03}, /* 60 Hz */
        {0xA6, 0x02}, {0xA7, 0x4C}, {0xA8, 0x4C}, /* saturation 50 */
        {0xAB, 0x06}, {0x9B, 0x1C}, {0x9C, 0x20},
        {0x8F, 0x06},                             /* brightness, contrast, sharpness */
        {0x13, 0x03},                             /* ae and awb on, outdoor off */
        {0x0E, 0x79}, {0x2D, 0x00}, {0x2E, 0x00}, /* night off */
        {0x0C, 0xC0},                             /* neither mirrored nor flipped */
        {0x0D, 0x41},
    };
    // Each register is checked in the simulator's final state, after every write the
    // initialisation made.
    for (auto &w : want)
        EXPECT_EQ(reg(0x42, w.key), w.value) << std::hex << "register 0x" << w.key;

    // The device stops answering, so the same initialisation must leave Fail.
    ASSERT_EQ(i2c_sim_absent(0, 0x42, 1), 0);
    testing::internal::CaptureStdout();
    regvisor_exec_line(&sensor_ov7725, "SENSOR:INIT:SET");
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(nvram_safe_get(SENSOR_READY_KEY), "Fail");
}

TEST_F(SensorTables, Tw9910InitialisesForTheDetectedStandard)
{
    nvram_set_no_modify_flag("Properties.ImageSource.Sensor", "tw9910");
    // The offsets are added to the NTSC base position: 22 + 3 = 25 = 0x19 in 0x0A, and 19 - 2 = 17
    // = 0x11 in 0x08. XPos and YPos keep the bases 22 and 19.
    nvram_set_no_modify_flag("ImageSource.I0.Video.XOffset", "3");
    nvram_set_no_modify_flag("ImageSource.I0.Video.YOffset", "-2");
    ASSERT_EQ(i2c_sim_init(0, 0x8A, "plain8"), 0);
    testing::internal::CaptureStdout();
    regvisor_exec_line(&sensor_tw9910, "SENSOR:INIT:SET");
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(nvram_safe_get(SENSOR_READY_KEY), "OK");
    // With nothing preset in 0x01, the decoder reads as NTSC.
    EXPECT_STREQ(nvram_safe_get("ImageSource.I0.Video.DetectedType"), "ntsc");
    const Preset want[] = {{0x13, 0x80}, {0x14, 0x80}, {0x10, 0xE6}, {0x11, 0x60},
                           {0x12, 0x08}, {0x0A, 0x19}, {0x08, 0x11}};
    for (auto &w : want)
        EXPECT_EQ(reg(0x8A, w.key), w.value) << std::hex << "register 0x" << w.key;
    EXPECT_STREQ(nvram_safe_get("ImageSource.I0.Video.XPos"), "22");
    EXPECT_STREQ(nvram_safe_get("ImageSource.I0.Video.YPos"), "19");

    /* A PAL signal: the standard is recorded and the window moves. */
    ASSERT_EQ(i2c_sim_init(0, 0x8A, "plain8"), 0);
    ASSERT_EQ(i2c_sim_set(0, 0x8A, 0x01, 0x01), 0);
    nvram_set_no_modify_flag("ImageSource.I0.Video.XOffset", "0");
    nvram_set_no_modify_flag("ImageSource.I0.Video.YOffset", "0");
    testing::internal::CaptureStdout();
    regvisor_exec_line(&sensor_tw9910, "SENSOR:INIT:SET");
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(nvram_safe_get("ImageSource.I0.Video.DetectedType"), "pal");
    EXPECT_EQ(reg(0x8A, 0x0A), 0x17u);
    EXPECT_EQ(reg(0x8A, 0x08), 0x19u);

    // With the device removed from the bus, initialisation reports Fail.
    ASSERT_EQ(i2c_sim_remove(0, 0x8A), 0);
    testing::internal::CaptureStdout();
    regvisor_exec_line(&sensor_tw9910, "SENSOR:INIT:SET");
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(nvram_safe_get(SENSOR_READY_KEY), "Fail");
}
