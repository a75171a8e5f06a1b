// Numbers from the world-writable sensor pipe against every sensor's
// operation tables: every SET and every EPTZ command of every sensor takes
// the extremes of int and the edges of the usual ranges without overflowing
// (the sanitizer build ends the test on the first overflow), and the
// commands that compute with the value write for a huge one what they write
// for the top of their range.
#include <gtest/gtest.h>

#include <climits>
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

/* INT_MIN and INT_MAX, the numbers beyond int that the pipe can carry, and
 * the edges (and one past them) of the ranges the operations take. */
const char *const values[] = {
    "-2147483648", "-2147483647", "-99999999999",
    "-256",        "-129",        "-128",
    "-127",        "-1",          "0",
    "1",           "6",           "7",
    "8",           "15",          "16",
    "99",          "100",         "101",
    "127",         "128",         "180",
    "181",         "200",         "201",
    "255",         "256",         "999",
    "1000",        "1001",        "65535",
    "65536",       "33333",       "33334",
    "2147483646",  "2147483647",  "99999999999",
};

class SensorValues : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        regvisor_reset();
        nvram_close();
    }

    /* Every register write the bus saw since the last call, as logged. */
    V writes()
    {
        V out = regvisor_test::bus_write_lines(root);
        i2c_sim_clear_log(0);
        return out;
    }

    void exec(const SensorDesc *d, const std::string &line)
    {
        testing::internal::CaptureStdout();
        regvisor_exec_line(d, line.c_str());
        testing::internal::GetCapturedStdout();
    }

    cam_test::TempRoot root;
};

TEST_F(SensorValues, EverySetAndEptzCommandTakesAnyNumber)
{
    ASSERT_EQ(nvram_set("Iris.ad1", "2147483647"), 0);
    for (const SensorDesc *const *d = sensor_registry; *d; d++) {
        for (const SensorOp *op = (*d)->ops; op->name; op++) {
            if (!op->set && !op->set7)
                continue;
            for (const char *v : values) {
                SCOPED_TRACE(std::string((*d)->name) + " " + op->name + " " + v);
                std::string line = std::string("SENSOR:") + op->name + ":SET:" + v;
                if (op->set7)
                    for (int k = 1; k < 7; k++)
                        line += std::string(":") + v;
                exec(*d, line);
            }
        }
        if (!(*d)->eptz)
            continue;
        for (const EptzOp *op = (*d)->eptz; op->name; op++) {
            for (const char *v : values) {
                SCOPED_TRACE(std::string((*d)->name) + " EPTZ " + op->name + " " + v);
                /* Moves only move in window view. */
                exec(*d, "EPTZ:zoom_in");
                exec(*d, std::string("EPTZ:") + op->name + ":" + v);
                exec(*d, std::string("EPTZ:") + op->name + ":SET:" + v);
                exec(*d, "EPTZ:home");
            }
        }
        regvisor_reset();
    }
}

/* The initialisation from the store takes the same numbers in every setting
 * it reads as a number, on every sensor, with the steps that use them
 * switched on. */
TEST_F(SensorValues, InitialisationTakesAnyStoredNumber)
{
    const char *const numeric[] = {
        "ImageSource.I0.Video.XOffset",
        "ImageSource.I0.Video.YOffset",
        "ImageSource.I0.Sensor.ColorLevel",
        "ImageSource.I0.Sensor.Brightness",
        "ImageSource.I0.Sensor.Hue",
        "ImageSource.I0.Sensor.Contrast",
        "ImageSource.I0.Sensor.Sharpness",
        "ImageSource.I0.Sensor.MaxExposure",
        "ImageSource.I0.Sensor.YGamma",
        "ImageSource.I0.Sensor.ANR_StartLevel",
        "ImageSource.I0.Sensor.ANR_StartStrength",
        "ImageSource.I0.Sensor.ACC_Strength",
        "ImageSource.I0.Sensor.ACC_Speed",
        "ImageSource.I0.Sensor.ACC_BackLight",
        "ImageSource.I0.Sensor.IrisOffset",
        "Properties.DynamicParam.ExposureTime",
        "Properties.ImageSource.MirrorEnable",
        "Properties.ImageSource.MirrorDisable",
        "Properties.ImageSource.FlipEnable",
        "Properties.ImageSource.FlipDisable",
        "Image.I0.Appearance.Rotation",
        "PrivacyMask.M0.Left",
        "PrivacyMask.M0.Right",
        "PrivacyMask.M0.Top",
        "PrivacyMask.M0.Bottom",
        "PrivacyMask.M0.Level",
    };
    const char *const extremes[] = {"-2147483648", "-99999999999", "-1",         "0",
                                    "10000",       "2147483647",   "99999999999"};
    for (const auto &[k, v] : {std::pair{"ImageSource.I0.Sensor.ACC", "yes"},
                               {"Properties.ImageSource.IrisOffset", "yes"},
                               {"ImageSource.I0.Sensor.Exposure", "manual"},
                               {"Properties.DynamicParam.MaxPrivacyMask", "2"},
                               {"PrivacyMask.M0.Name", "x"}})
        ASSERT_EQ(nvram_set(k, v), 0);
    for (const SensorDesc *const *d = sensor_registry; *d; d++)
        for (const char *v : extremes) {
            SCOPED_TRACE(std::string((*d)->name) + " " + v);
            for (const char *k : numeric)
                ASSERT_EQ(nvram_set(k, v), 0);
            exec(*d, "SENSOR:INIT:SET");
            regvisor_reset();
        }
}

/* A command that computes with its value writes for a number far beyond its
 * range exactly what it writes at the range's edge. */
TEST_F(SensorValues, AHugeValueActsAsTheEdgeOfTheRange)
{
    struct Row {
        const char *what;
        const SensorDesc *sensor;
        const char *prepare; /* a line run first, or nullptr */
        const char *huge, *edge;
    };
    const Row rows[] = {
        {"sony_its iris drive level, up", &sensor_sony_its, nullptr,
         "SENSOR:ai_drvlevoft:SET:2147483647", "SENSOR:ai_drvlevoft:SET:127"},
        {"sony_its iris drive level, down", &sensor_sony_its, nullptr,
         "SENSOR:ai_drvlevoft:SET:-2147483648", "SENSOR:ai_drvlevoft:SET:-128"},
        {"sony_its iris counter, up", &sensor_sony_its, nullptr, "SENSOR:ai_cntval:SET:2147483647",
         "SENSOR:ai_cntval:SET:255"},
        {"sony_its iris counter, down", &sensor_sony_its, nullptr,
         "SENSOR:ai_cntval:SET:-2147483648", "SENSOR:ai_cntval:SET:-255"},
        {"mt9m131 pan step", &sensor_mt9m131, "EPTZ:zoom_in", "EPTZ:left:2147483647",
         "EPTZ:left:100"},
        {"mt9m131 pan step, negative", &sensor_mt9m131, "EPTZ:zoom_in", "EPTZ:right:-2147483648",
         "EPTZ:right:0"},
        {"mt9d111 saturation", &sensor_mt9d111, nullptr, "SENSOR:saturation:SET:2147483647",
         "SENSOR:saturation:SET:32767"},
        {"mt9d111 saturation, negative", &sensor_mt9d111, nullptr,
         "SENSOR:saturation:SET:-2147483648", "SENSOR:saturation:SET:0"},
    };
    ASSERT_EQ(nvram_set("Iris.ad1", "100"), 0);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        V got[2];
        int k = 0;
        for (const char *line : {r.huge, r.edge}) {
            regvisor_reset();
            if (r.prepare)
                exec(r.sensor, r.prepare);
            writes();
            exec(r.sensor, line);
            got[k++] = writes();
        }
        EXPECT_FALSE(got[1].empty());
        EXPECT_EQ(got[0], got[1]);
    }
}

} // namespace
