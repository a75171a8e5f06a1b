// Parameter model: sensor description, stream profiles, recorder, audio,
// ports, multicast and the other settings read on demand.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "param_fixture.h"

using namespace avparam_test;

namespace
{

/* ---- sensor description ---- */

struct SensorCase {
    // `keys` are set over the factory store; the other fields are the description
    // `param_get_sensor` must produce.
    const char *what;
    Keys keys;
    int max_w, max_h, fps, standard;
    // Expected inputs, largest first; their count must match `input_count`.
    std::vector<SensorInput> inputs;
    int megapixel;
};

void PrintTo(const SensorCase &c, std::ostream *os)
{
    *os << c.what;
}

// Input sizes from largest to smallest. The `_128` variants end at 160x128 instead of 160x120.
const std::vector<SensorInput> vga3 = {{640, 480}, {320, 240}, {160, 120}};
const std::vector<SensorInput> sxga4 = {{1280, 1024}, {640, 480}, {320, 240}, {160, 120}};
const std::vector<SensorInput> sxga4_128 = {{1280, 1024}, {640, 480}, {320, 240}, {160, 128}};
const std::vector<SensorInput> vga3_128 = {{640, 480}, {320, 240}, {160, 128}};
const std::vector<SensorInput> ntsc3 = {{704, 480}, {352, 240}, {176, 112}};
const std::vector<SensorInput> pal3 = {{704, 576}, {352, 288}, {176, 144}};

// The sensor key goes first, so keys in `more` are set after it.
Keys sensor(const char *name, Keys more = {})
{
    more.insert(more.begin(), {"Properties.ImageSource.Sensor", name});
    return more;
}

const std::pair<std::string, std::string> mp_profile = {"Image.I0.Appearance1.Resolution", "sxga"};
const std::pair<std::string, std::string> pal = {"ImageSource.I0.Video.DetectedType", "pal"};
const std::pair<std::string, std::string> other_board = {"Properties.Hardware.Version", "MPEG4"};

// Sensor names are matched ignoring case here ("SONY3172" works), unlike `sensor_id_lookup`.
// `megapixel` follows a megapixel profile (sxga or 4vga), yet ov10620 stays at 640x480. mt9m112
// and mt9d111 without such a profile report 640x512 with a 160x128 smallest input. mt9d111 and
// tw9910 change size when `Properties.Hardware.Version` is MPEG4. An empty `DetectedType` selects
// PAL.
const SensorCase sensors[] = {
    {"ov7725 factory", {}, 640, 480, 30, VIDEO_STD_NTSC, vga3, 0},
    {"ov10620 even with a megapixel profile", sensor("ov10620", {mp_profile}), 640, 480, 30,
     VIDEO_STD_NTSC, vga3, 1},
    {"mt9m112 with a megapixel profile", sensor("mt9m112", {mp_profile}), 1280, 1024, 15,
     VIDEO_STD_NTSC, sxga4_128, 1},
    {"mt9m112 with VGA profiles only", sensor("mt9m112"), 640, 512, 30, VIDEO_STD_NTSC, vga3_128,
     0},
    {"mt9m131 megapixel", sensor("mt9m131", {mp_profile}), 1280, 1024, 15, VIDEO_STD_NTSC, sxga4,
     1},
    {"mt9m111 not megapixel", sensor("mt9m111"), 640, 480, 30, VIDEO_STD_NTSC, vga3, 0},
    {"ov9655 megapixel", sensor("ov9655", {mp_profile}), 1280, 1024, 15, VIDEO_STD_NTSC, sxga4_128,
     1},
    {"mt9d111 on the H264 board", sensor("mt9d111"), 640, 512, 30, VIDEO_STD_NTSC, vga3_128, 0},
    {"mt9d111 elsewhere stays VGA", sensor("mt9d111", {mp_profile, other_board}), 640, 480, 30,
     VIDEO_STD_NTSC, vga3, 1},
    {"ov9710",
     sensor("ov9710"),
     1280,
     800,
     27,
     VIDEO_STD_NTSC,
     {{1280, 800}, {640, 400}, {320, 192}, {160, 96}},
     0},
    {"sony_its megapixel",
     sensor("sony_its", {{"Image.I0.Appearance1.Resolution", "4vga"}}),
     1280,
     960,
     30,
     VIDEO_STD_NTSC,
     {{1280, 960}, {640, 480}, {320, 240}, {160, 112}},
     1},
    {"sony_its not megapixel",
     sensor("sony_its"),
     1280,
     720,
     30,
     VIDEO_STD_NTSC,
     {{1280, 720}, {640, 352}, {320, 176}, {160, 80}},
     0},
    {"tw9910 NTSC on the H264 board", sensor("tw9910"), 704, 480, 30, VIDEO_STD_NTSC, ntsc3, 0},
    {"tw9910 PAL on the H264 board", sensor("tw9910", {pal}), 704, 576, 25, VIDEO_STD_PAL, pal3, 0},
    {"tw9910 NTSC on another board", sensor("tw9910", {other_board}), 640, 480, 30, VIDEO_STD_NTSC,
     vga3, 0},
    {"tw9910 PAL on another board", sensor("tw9910", {pal, other_board}), 640, 480, 25,
     VIDEO_STD_PAL, vga3, 0},
    {"empty DetectedType makes the sensor PAL",
     sensor("sony3172", {{"ImageSource.I0.Video.DetectedType", ""}}), 704, 576, 25, VIDEO_STD_PAL,
     pal3, 0},
    {"sony3172 NTSC in capitals",
     sensor("SONY3172", {{"ImageSource.I0.Video.DetectedType", "NTSC"}}), 704, 480, 30,
     VIDEO_STD_NTSC, ntsc3, 0},
};

class Sensor : public ::testing::TestWithParam<SensorCase>
{
};

TEST_P(Sensor, Description)
{
    const SensorCase &c = GetParam();
    Store store(c.keys);
    SensorParam s;
    // Zeroing the record first makes stale data impossible to mistake for output.
    memset(&s, 0, sizeof s);
    ASSERT_EQ(param_get_sensor(&s), 0);
    EXPECT_EQ(s.max_width, c.max_w);
    EXPECT_EQ(s.max_height, c.max_h);
    EXPECT_EQ(s.fps, c.fps);
    EXPECT_EQ(s.standard, c.standard);
    EXPECT_EQ(s.megapixel, c.megapixel);
    ASSERT_EQ(s.input_count, (int)c.inputs.size());
    for (int i = 0; i < s.input_count; i++) {
        EXPECT_EQ(s.input[i].width, c.inputs[i].width) << "input " << i;
        EXPECT_EQ(s.input[i].height, c.inputs[i].height) << "input " << i;
    }
    /* the name as configured, case kept */
    std::string want = "ov7725";
    // The expected name is the configured sensor key, case kept, or the factory "ov7725" when the
    // case sets none.
    for (auto &[k, v] : c.keys)
        if (k == "Properties.ImageSource.Sensor")
            want = v;
    EXPECT_EQ(std::string(s.name), want);
}

INSTANTIATE_TEST_SUITE_P(Table, Sensor, ::testing::ValuesIn(sensors),
                         [](const auto &i) { return case_name(i.param.what); });

TEST(SensorParamTest, UnknownSensorLeavesTheRecordAndLogs)
{
    Store store(sensor("ov9999"));
    SensorParam s;
    memset(&s, 0x5A, sizeof s);
    // A copy of the 0x5A-filled record, to prove that a failed call writes nothing.
    SensorParam before = s;
    EXPECT_EQ(param_get_sensor(&s), -1);
    EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
    // The log goes to the syslog file that `Store` points `CAM_SYSLOG_FILE` at.
    EXPECT_NE(store.syslog().find("unknow sensor type ov9999"), std::string::npos);
}

// Lookup is exact and case-sensitive, and aliases share an id, as ov7720 and ov7725 do. Null,
// empty and ov10620 all give -1, although `param_get_sensor` does accept ov10620.
TEST(SensorParamTest, IdTableIsExactAndCaseSensitive)
{
    EXPECT_EQ(sensor_id_lookup("ov7725"), 12);
    EXPECT_EQ(sensor_id_lookup("ov7720"), 12);
    EXPECT_EQ(sensor_id_lookup("OV7725"), -1);
    EXPECT_EQ(sensor_id_lookup("sony icx409ak"), 6);
    EXPECT_EQ(sensor_id_lookup("sony3172"), 37);
    EXPECT_EQ(sensor_id_lookup("sony_its"), 41);
    EXPECT_EQ(sensor_id_lookup("mt9m112"), 16);
    EXPECT_EQ(sensor_id_lookup(""), -1); /* the unset deployment alias never matches */
    EXPECT_EQ(sensor_id_lookup(nullptr), -1);
    EXPECT_EQ(sensor_id_lookup("ov10620"), -1);
}

/* ---- stream profiles ---- */

struct ProfileCase {
    const char *what;
    Keys keys;
    // A zero-based profile index; -1 selects the default profile, which is read from keys with no
    // number.
    int index;
    // The expected return value; when it is negative only the untouched fields are checked.
    int rc;
    /* expected fields; -2 means "not checked" */
    int enc, width, height, fps, bps, gop, quality, vbr, outputs;
    const char *message; /* a line that must be printed, or null for none */
};

void PrintTo(const ProfileCase &c, std::ostream *os)
{
    *os << c.what;
}

// Marks a profile or recorder field as not checked.
constexpr int X = -2;

// Enables profile 3 (index 2) as qvga H.264; the keys in `more` are set afterwards, so they
// override these three.
Keys p3(Keys more)
{
    more.insert(more.begin(), {{"Image.I0.Appearance3.Enabled", "yes"},
                               {"Image.I0.Appearance3.Resolution", "qvga"},
                               {"Image.I0.Appearance3.Format", "h264"}});
    return more;
}

// GOP is PCount divided by ICount in integer arithmetic, 25 / 2 = 12; a zero ICount or a result
// under 1, as in 1 / 30, gives 60. FPS 0 becomes 30 with a message, while FPS above the sensor
// rate is clamped silently. TargetBitrate is in units of 1024 and must lie in 24..10240,
// inclusive, or it becomes 512; compression outside 0..100 becomes 60. In these cases `outputs`
// carries 0x08 for the profiles shown feeding the recorder and 0x04 for MJPEG.
const ProfileCase profiles[] = {
    {"factory profile 1 is H264 VGA and feeds the recorder",
     {},
     0,
     0,
     3,
     640,
     480,
     30,
     1024 * 1024,
     30,
     60,
     0,
     0x09,
     nullptr},
    {"factory profile 2 is MJPEG QVGA with JPEG push",
     {},
     1,
     0,
     2,
     320,
     240,
     15,
     1024 * 1024,
     30,
     60,
     1,
     0x05,
     nullptr},
    {"GOP is PCount over ICount",
     p3({{"Image.I0.MPEG3.ICount", "2"}, {"Image.I0.MPEG3.PCount", "25"}}), 2, 0, 3, 320, 240, X, X,
     12, X, X, 0x01, nullptr},
    {"ICount 0 gives a GOP of 60", p3({{"Image.I0.MPEG3.ICount", "0"}}), 2, 0, X, X, X, X, X, 60, X,
     X, X, nullptr},
    {"a GOP below one frame gives 60",
     p3({{"Image.I0.MPEG3.ICount", "30"}, {"Image.I0.MPEG3.PCount", "1"}}), 2, 0, X, X, X, X, X, 60,
     X, X, X, nullptr},
    {"FPS 0 becomes 30", p3({{"Image.I0.Stream3.FPS", "0"}}), 2, 0, X, X, X, 30, X, X, X, X, X,
     "profile[2] Incorrect fps:0, new value 30\n"},
    {"FPS above the sensor is the sensor rate", p3({{"Image.I0.Stream3.FPS", "45"}}), 2, 0, X, X, X,
     30, X, X, X, X, X, nullptr},
    {"ov9710 always runs at 30", sensor("ov9710", p3({{"Image.I0.Stream3.FPS", "10"}})), 2, 0, X,
     320, 192, 30, X, X, X, X, X, nullptr},
    {"megapixel mt9m112 caps at 15",
     sensor("mt9m112", {mp_profile, {"Image.I0.Stream1.FPS", "30"}}), 0, 0, 3, 1280, 1024, 15, X, X,
     X, X, 0x09, nullptr},
    {"quality above 100", p3({{"Image.I0.Appearance3.Compression", "150"}}), 2, 0, X, X, X, X, X, X,
     60, X, X, "profile[2] Incorrect comp:150, new value 60\n"},
    {"negative quality", p3({{"Image.I0.Appearance3.Compression", "-1"}}), 2, 0, X, X, X, X, X, X,
     60, X, X, "profile[2] Incorrect comp:-1, new value 60\n"},
    {"bit rate below 24", p3({{"Image.I0.RateControl3.TargetBitrate", "20"}}), 2, 0, X, X, X, X,
     512 * 1024, X, X, X, X, "profile[2] Incorrect bitrate:20, new value 512\n"},
    {"bit rate above 10240", p3({{"Image.I0.RateControl3.TargetBitrate", "20000"}}), 2, 0, X, X, X,
     X, 512 * 1024, X, X, X, X, "profile[2] Incorrect bitrate:20000, new value 512\n"},
    {"bit rate limits are inclusive",
     p3({{"Image.I0.RateControl3.TargetBitrate", "10240"}, {"Image.I0.Stream3.FPS", "1"}}), 2, 0, X,
     X, X, 1, 10240 * 1024, X, X, X, X, nullptr},
    {"VBR mode in capitals", p3({{"Image.I0.RateControl3.Mode", "VBR"}}), 2, 0, X, X, X, X, X, X, X,
     1, X, nullptr},
    {"MPEG4 format", p3({{"Image.I0.Appearance3.Format", "MPEG4"}}), 2, 0, 1, X, X, X, X, X, X, 0,
     0x01, nullptr},
    {"unknown format is MPEG-4", p3({{"Image.I0.Appearance3.Format", "theora"}}), 2, 0, 1, X, X, X,
     X, X, X, X, X, nullptr},
    {"xvga is not fitted to the inputs", p3({{"Image.I0.Appearance3.Resolution", "xvga"}}), 2, 0, X,
     1024, 768, X, X, X, X, X, 0x01, nullptr},
    {"sxga is fitted to the inputs", p3({{"Image.I0.Appearance3.Resolution", "sxga"}}), 2, 0, X,
     640, 480, X, X, X, X, X, 0x09, nullptr},
    {"cif is fitted down to qvga", p3({{"Image.I0.Appearance3.Resolution", "cif"}}), 2, 0, X, 320,
     240, X, X, X, X, X, X, nullptr},
    {"MJPEG VGA feeds an MJPEG recorder",
     p3({{"Recorder.Type", "mjpeg"},
         {"Image.I0.Appearance3.Format", "mjpeg"},
         {"Image.I0.Appearance3.Resolution", "vga"}}),
     2, 0, 2, 640, 480, X, X, X, X, 1, 0x0D, nullptr},
    {"disabled profile", {}, 2, -1, X, X, X, X, X, X, X, X, X, nullptr},
    {"default profile takes its codec from Layout",
     {{"Layout.DefaultVideoFormat", "mjpeg"}, {"Image.I0.Appearance.Resolution", "qvga"}},
     -1,
     0,
     2,
     320,
     240,
     30,
     X,
     30,
     60,
     1,
     0x05,
     nullptr},
};

class Profile : public ::testing::TestWithParam<ProfileCase>
{
};

TEST_P(Profile, FromStore)
{
    const ProfileCase &c = GetParam();
    Store store(c.keys);
    ProfileParam p;
    memset(&p, 0, sizeof p);
    // Preset so the test can see a disabled profile clear `enabled`.
    p.enabled = 1;
    p.bps = 777; /* survives a profile that cannot be sized */
    int rc = 0;
    // Output is captured so the "Incorrect" lines can be searched for below.
    std::string out = printed([&] { rc = param_get_profile(&p, c.index); });
    ASSERT_EQ(rc, c.rc) << out;
    if (rc < 0) {
        EXPECT_EQ(p.enabled, 0);
        EXPECT_EQ(p.bps, 777);
        return;
    }
    EXPECT_EQ(p.enabled, 1);
    EXPECT_EQ(p.index, c.index);
    // Compares only the fields a case gives a value for; `X` entries are skipped.
    auto check = [](const char *name, int got, int want) {
        if (want != X) {
            EXPECT_EQ(got, want) << name;
        }
    };
    check("enc", p.enc, c.enc);
    check("width", p.width, c.width);
    check("height", p.height, c.height);
    check("fps", p.fps, c.fps);
    check("bps", p.bps, c.bps);
    check("gop", p.gop, c.gop);
    check("quality", p.quality, c.quality);
    check("vbr", p.vbr, c.vbr);
    check("outputs", p.outputs, c.outputs);
    EXPECT_EQ(p.roi, 0);
    // The `live_` copies must start equal to the configured values.
    EXPECT_EQ(p.live_fps, p.fps);
    EXPECT_EQ(p.live_bps, p.bps);
    EXPECT_EQ(p.live_quality, p.quality);
    if (c.message) {
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    } else {
        // A case with no message must print no correction at all.
        EXPECT_EQ(out.find("Incorrect"), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Profile, ::testing::ValuesIn(profiles),
                         [](const auto &i) { return case_name(i.param.what); });

struct RoiCase {
    const char *what;
    Keys keys;
    int roi_x, roi_y, roi_w, roi_h;
};

void PrintTo(const RoiCase &c, std::ostream *os)
{
    *os << c.what;
}

// Enables profile 3 as a cropped view at position `pos`; the keys in `more` are set afterwards.
Keys roi(const char *res, const char *pos, Keys more = {})
{
    more.insert(more.begin(), {{"Image.I0.Appearance3.Enabled", "yes"},
                               {"Image.I0.Appearance3.Resolution", res},
                               {"Image.I0.Appearance3.Type", "roi"},
                               {"Image.I0.Appearance3.Position", pos}});
    return more;
}

// The position is rounded down (100 to 96, 50 to 48) and pulled inside so the crop fits the
// 640x480 picture: 500x400 becomes 288x240, that is 640 - 352 by 480 - 240. The position reader
// skips blanks, accepts a sign, stops after the second number, and reads 0 for a negative,
// unreadable or int-overflowing part.
const RoiCase rois[] = {
    {"crop of the full picture", roi("352x240", "100x50"), 96, 48, 352, 240},
    {"position past the picture is pulled inside", roi("352x240", "500x400"), 288, 240, 352, 240},
    {"crop larger than the picture is the picture", roi("sxga", "0x0"), 0, 0, 640, 480},
    {"negative or unreadable position is the corner", roi("qvga", "-40xabc"), 0, 0, 320, 240},
    {"blanks and a sign before a number are read", roi("352x240", " +100x +50"), 96, 48, 352, 240},
    {"what follows the position is ignored", roi("352x240", "100x50,0"), 96, 48, 352, 240},
    {"a position of one number keeps its x", roi("352x240", "100x"), 96, 0, 352, 240},
    {"a number past an int is not read", roi("352x240", "99999999999x50"), 0, 0, 352, 240},
};

class Roi : public ::testing::TestWithParam<RoiCase>
{
};

TEST_P(Roi, CropOfTheSensorPicture)
{
    const RoiCase &c = GetParam();
    Store store(c.keys);
    ProfileParam p;
    memset(&p, 0, sizeof p);
    ASSERT_EQ(param_get_profile(&p, 2), 0);
    EXPECT_EQ(p.roi, 1);
    // The profile's own size is the full sensor picture; the crop is carried separately in the
    // `roi_` fields.
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 480);
    EXPECT_EQ(p.roi_x, c.roi_x);
    EXPECT_EQ(p.roi_y, c.roi_y);
    EXPECT_EQ(p.roi_w, c.roi_w);
    EXPECT_EQ(p.roi_h, c.roi_h);
    EXPECT_EQ(p.outputs, 0x01); /* an ROI profile never feeds the recorder */
}

INSTANTIATE_TEST_SUITE_P(Table, Roi, ::testing::ValuesIn(rois),
                         [](const auto &i) { return case_name(i.param.what); });

TEST(ProfileParamTest, AnUnreadableRoiPositionIsLoggedWithItsText)
{
    Store store(roi("352x240", "left"));
    ProfileParam p;
    memset(&p, 0, sizeof p);
    ASSERT_EQ(param_get_profile(&p, 2), 0);
    // The log quotes the full key name and the rejected text.
    EXPECT_NE(store.syslog().find("Image.I0.Appearance3.Position \"left\" is not a position XxY"),
              std::string::npos)
        << store.syslog();
}

TEST(ProfileParamTest, Tw9910FlagOnFullWidthPictures)
{
    // PAL tw9910 with a 4cif profile and a qvga profile.
    Store store(sensor("tw9910", {pal,
                                  {"Image.I0.Appearance1.Resolution", "4cif"},
                                  {"Image.I0.Appearance2.Resolution", "qvga"}}));
    ProfileParam p1, p2;
    memset(&p1, 0, sizeof p1);
    memset(&p2, 0, sizeof p2);
    ASSERT_EQ(param_get_profile(&p1, 0), 0);
    ASSERT_EQ(param_get_profile(&p2, 1), 0);
    EXPECT_EQ(p1.width, 704);
    EXPECT_EQ(p1.height, 576);
    EXPECT_EQ(p1.fps, 25);
    // Only the full-width 704 picture sets the `tw9910` flag.
    EXPECT_EQ(p1.tw9910, 1);
    EXPECT_EQ(p2.width, 176); /* qvga fitted to the first input not wider */
    EXPECT_EQ(p2.height, 144);
    EXPECT_EQ(p2.tw9910, 0);
}

/* ---- recorder ---- */

struct RecorderCase {
    const char *what;
    Keys keys;
    // The rate passed to `recorder_set_fps` before the read, or -1 to skip the call.
    int set_fps; /* recorder_set_fps before the read, -1 none */
    int video_type, fps, max_file;
};

void PrintTo(const RecorderCase &c, std::ostream *os)
{
    *os << c.what;
}

// H.264 records at the rate given to `recorder_set_fps`. "mpeg4" and "jpeg" both read as MJPEG
// (type 2), recording 2 frames a second, or 1 with a megapixel sensor. MaxFileSize is in units of
// 1024; 0 falls back to AviSize, and 3000000 would overflow an int, so the result is capped at
// INT_MAX / 1024 * 1024.
const RecorderCase recorders[] = {
    {"h264 takes the rate set by the video thread", {}, 12, 3, 12, 2048 * 1024},
    {"mpeg4 reads as MJPEG", {{"Recorder.Type", "mpeg4"}}, 12, 2, 12, X},
    {"mjpeg records 2 frames a second", {{"Recorder.Type", "MJPEG"}}, 12, 2, 2, X},
    {"mjpeg with a megapixel sensor records 1",
     sensor("mt9m112", {mp_profile, {"Recorder.Type", "jpeg"}}), 12, 2, 1, X},
    {"MaxFileSize 0 falls back to AviSize",
     {{"Recorder.MaxFileSize", "0"}, {"Recorder.AviSize", "4096"}},
     -1,
     3,
     X,
     4096 * 1024},
    {"MaxFileSize in KB", {{"Recorder.MaxFileSize", "100"}}, -1, 3, X, 100 * 1024},
    {"a huge MaxFileSize does not overflow",
     {{"Recorder.MaxFileSize", "3000000"}},
     -1,
     3,
     X,
     INT_MAX / 1024 * 1024},
};

class Recorder : public ::testing::TestWithParam<RecorderCase>
{
};

TEST_P(Recorder, FromStore)
{
    const RecorderCase &c = GetParam();
    Store store(c.keys);
    if (c.set_fps >= 0)
        recorder_set_fps(c.set_fps);
    RecorderParam r;
    memset(&r, 0, sizeof r);
    ASSERT_EQ(param_get_recorder(&r), 0);
    EXPECT_EQ(r.VideoType, c.video_type);
    if (c.fps != X) {
        EXPECT_EQ(r.fps, c.fps);
    }
    if (c.max_file != X) {
        EXPECT_EQ(r.MaxFileSize, c.max_file);
    }
    // These fields keep their factory values in every case.
    EXPECT_EQ(r.AudioType, 11);
    EXPECT_EQ(r.IncludePreTrigger, 1);
    EXPECT_EQ(r.IncludePostTrigger, 1);
    EXPECT_EQ(r.IncludeBestEffort, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, Recorder, ::testing::ValuesIn(recorders),
                         [](const auto &i) { return case_name(i.param.what); });

TEST(RecorderParamTest, FactoryValuesAndSourceProfile)
{
    Store store({{"Recorder.PreTriggerSize", "-5"},
                 {"Image.I0.MPEG1.PCount", "45"},
                 {"Image.I0.MPEG1.ICount", "3"},
                 {"Image.I0.Stream1.FPS", "20"}});
    ProfileParam p;
    memset(&p, 0, sizeof p);
    // Reads profile 1 first and requires 0x09, so it is the profile that feeds the recorder.
    ASSERT_EQ(param_get_profile(&p, 0), 0);
    ASSERT_EQ(p.outputs, 0x09);
    RecorderParam r;
    memset(&r, 0, sizeof r);
    param_get_recorder(&r);
    // A negative PreTriggerSize reads as 0.
    EXPECT_EQ(r.PreTriggerSize, 0);
    EXPECT_EQ(r.PostTriggerSize, 15);
    EXPECT_EQ(r.BestEffortDuration, 15);
    EXPECT_EQ(r.AudioEna, 1);
    EXPECT_STREQ(r.prefix, "video");
    EXPECT_EQ(r.profile_fps, 20);
    // 45 / 3 = 15, taken from profile 1's MPEG keys, as is `profile_fps` from its Stream FPS.
    EXPECT_EQ(r.gop, 15);
    EXPECT_EQ(r.width, 640);
    EXPECT_EQ(r.height, 480);
}

/* ---- audio, ports, multicast and the rest ---- */

TEST(Audio, CodecAndEnabled)
{
    // The codec code comes from the encoding name, ignoring case; empty and unknown names such as
    // "amr" get 8, the same as G721. Audio is enabled only when both the property and the Enabled
    // key are yes, in any case.
    struct {
        const char *encoding, *prop, *enabled;
        int want_codec, want_enabled;
    } cases[] = {
        {"g711", "yes", "yes", 4, 1}, {"G721", "yes", "no", 8, 0}, {"g723", "no", "yes", 7, 0},
        {"AAC", "YES", "Yes", 12, 1}, {"", "yes", "yes", 8, 1},    {"amr", "", "", 8, 0},
    };
    // A fresh `Store` for each row, so rows cannot see each other's keys.
    for (auto &c : cases) {
        Store store({{"AudioSource.A0.AudioEncoding", c.encoding},
                     {"Properties.Audio.Audio", c.prop},
                     {"Audio.A0.Enabled", c.enabled}});
        // Preset to -1 so that an output `param_get_audio` never writes would fail the test.
        int enabled = -1, codec = -1;
        EXPECT_EQ(param_get_audio(&enabled, &codec), 0);
        EXPECT_EQ(codec, c.want_codec) << c.encoding;
        EXPECT_EQ(enabled, c.want_enabled) << c.prop << "/" << c.enabled;
    }
}

TEST(OnDemand, PortsDenoiseBufferAndCodecNames)
{
    {
        Store store;
        int rtsp = 0, start = 0, end = 0;
        // Factory RTSP port 554 and an RTP range of 50000..50999.
        EXPECT_EQ(param_get_rtp_ports(&rtsp, &start, &end), 0);
        EXPECT_EQ(rtsp, 554);
        EXPECT_EQ(start, 50000);
        EXPECT_EQ(end, 50999);
        char dn[8];
        EXPECT_EQ(param_get_denoise(dn, sizeof dn), 0);
        EXPECT_STREQ(dn, "none");
        // Recorder.BufferSize is in units of 1024.
        EXPECT_EQ(param_get_record_buffer_size(), 1024 * 1024);
    }
    {
        Store store({{"ImageSource.I0.Sensor.De-Noise", "centerweight_5"},
                     {"Recorder.BufferSize", "2048"}});
        char dn[8];
        param_get_denoise(dn, sizeof dn);
        EXPECT_STREQ(dn, "centerw"); /* cut to the caller's room */
        EXPECT_EQ(param_get_record_buffer_size(), 2048 * 1024);
    }
    // Only codes 1..3 have names; others give null.
    EXPECT_STREQ(codec_type_name(1), "mpeg4");
    EXPECT_STREQ(codec_type_name(2), "jpeg");
    EXPECT_STREQ(codec_type_name(3), "h264");
    EXPECT_EQ(codec_type_name(0), nullptr);
    EXPECT_EQ(codec_type_name(4), nullptr);
}

struct MulticastCase {
    const char *what;
    Keys keys;
    int n;
    int rc;
};

void PrintTo(const MulticastCase &c, std::ostream *os)
{
    *os << c.what;
}

// Sets entry R2's keys, with AlwaysMulticast always Yes.
Keys r2(const char *video, const char *audio, const char *profile)
{
    return {{"Network.RTP.R2.VideoAddress", video},
            {"Network.RTP.R2.AudioAddress", audio},
            {"Network.RTP.R2.ProfileNumber", profile},
            {"Network.RTP.R2.AlwaysMulticast", "Yes"}};
}

// An entry is valid only with a dotted address for both video and audio and a nonzero profile
// number. Extra words after an address or a host name fail. The factory entries fail, and entry 14
// is out of range.
const MulticastCase multicasts[] = {
    {"both addresses and a profile", r2("239.0.0.1", "239.0.0.2", "3"), 2, 0},
    {"no audio address", r2("239.0.0.1", "", "3"), 2, -1},
    {"no video address", r2("", "239.0.0.2", "3"), 2, -1},
    {"profile number 0", r2("239.0.0.1", "239.0.0.2", "0"), 2, -1},
    {"an address carrying another directive", r2("239.0.0.1 rtp-port 1", "239.0.0.2", "3"), 2, -1},
    {"a name instead of an address", r2("stream.example", "239.0.0.2", "3"), 2, -1},
    {"factory entries are not valid", {}, 0, -1},
    {"entry out of range", r2("239.0.0.1", "239.0.0.2", "3"), 14, -1},
};

class Multicast : public ::testing::TestWithParam<MulticastCase>
{
};

TEST_P(Multicast, Validity)
{
    const MulticastCase &c = GetParam();
    Store store(c.keys);
    MulticastParam m;
    // The 0x5A fill proves `valid` is written as 0 on every failure.
    memset(&m, 0x5A, sizeof m);
    EXPECT_EQ(param_get_multicast(&m, c.n), c.rc);
    EXPECT_EQ(m.valid, c.rc == 0 ? 1 : 0);
    if (c.rc == 0) {
        EXPECT_STREQ(m.video_addr, "239.0.0.1");
        EXPECT_STREQ(m.audio_addr, "239.0.0.2");
        EXPECT_EQ(m.always_multicast, 1);
        EXPECT_EQ(m.profile, 3);
        // The ports and TTL are not in the keys `r2` sets.
        EXPECT_EQ(m.video_port, 51008);
        EXPECT_EQ(m.audio_port, 51010);
        EXPECT_EQ(m.ttl, 15);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Multicast, ::testing::ValuesIn(multicasts),
                         [](const auto &i) { return case_name(i.param.what); });

TEST(ConfigLoad, FillsEverythingAndReportsAnUnknownSensor)
{
    {
        Store store;
        VAConfig cfg;
        memset(&cfg, 0, sizeof cfg);
        int rc = 0;
        // `config_load` fills the sensor, every profile, the recorder and the OSD; only the first
        // two profiles are enabled by default.
        printed([&] { rc = config_load(&cfg); });
        EXPECT_EQ(rc, 0);
        EXPECT_STREQ(cfg.sensor.name, "ov7725");
        EXPECT_EQ(cfg.profile[0].enabled, 1);
        EXPECT_EQ(cfg.profile[0].enc, 3);
        EXPECT_EQ(cfg.profile[1].enabled, 1);
        EXPECT_EQ(cfg.profile[1].enc, 2);
        for (int i = 2; i < PROFILE_COUNT; i++)
            EXPECT_EQ(cfg.profile[i].enabled, 0) << i;
        EXPECT_EQ(cfg.recorder.VideoType, 3);
        EXPECT_EQ(cfg.recorder.profile_fps, 30);
        EXPECT_EQ(cfg.osd.date_enabled, 1);
        EXPECT_EQ(cfg.osd.clock_enabled, 1);
        EXPECT_EQ(cfg.osd.text_enabled, 0);
    }
    {
        Store store(sensor("nosuch"));
        VAConfig cfg;
        memset(&cfg, 0, sizeof cfg);
        int rc = 0;
        printed([&] { rc = config_load(&cfg); });
        // With an unknown sensor `config_load` returns -1 but still fills the OSD, while the
        // sensor name stays empty as it was zeroed.
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(cfg.sensor.name[0], '\0');
        EXPECT_EQ(cfg.osd.enabled, 1);
    }
}

} // namespace
