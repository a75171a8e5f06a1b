// duskwatch AdjustIris as a program in a private root: against the lens
// model (the stub "iris" hands the drive to it), without any sample source,
// ended by a signal, and for the sony_its module through the real sensor
// daemon on the simulated bus.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

#include <cam_test/child.h>
#include <cambase/base.h>
#include <camutil/camutil.h>
#include <devsim/devsim_i2c.h>
#include "duskwatch_fixture.h"
#include <nvram/nvram.h>

namespace
{

class AdjustIris : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    void SetUp() override
    {
        stream = std::make_unique<dw_test::FifoReader>(root.path("/tmp/stream"));
        sensor_pipe = std::make_unique<dw_test::FifoReader>(root.path("/tmp/sensor_pipe"));
        set_keys({{"Properties.ImageSource.Sensor", "ov7725"},
                  {"ImageSource.I0.DayNight.ICR", "auto"},
                  {"Iris.ad1", "77"},
                  {"Iris.ad2", "201"}});
    }
    void TearDown() override
    {
        dw_test::kill_root_processes(root);
        nvram_close();
    }
    void set_keys(const std::vector<std::pair<std::string, std::string>> &keys)
    {
        for (auto &[k, v] : keys)
            nvram_set(k.c_str(), v.c_str());
        nvram_commit();
        nvram_close();
    }
    std::string key(const char *k)
    {
        nvram_close();
        const char *v = nvram_get(k);
        return v ? v : "(unset)";
    }
    cam_test::Child &start_bg(const std::vector<std::string> &argv,
                              const std::vector<std::string> &env = {}, const std::string &out = "")
    {
        cam_test::Child &c = children.emplace_back();
        EXPECT_EQ(c.start(argv, out, env), 0);
        return c;
    }
    /* duskwatch AdjustIris with its output in the root's duskwatch.out. */
    cam_test::Child &start_adjust(const char *time_scale = "1")
    {
        std::filesystem::remove(root.path("/duskwatch.out"));
        return start_bg({CAM_BIN_DIR "/duskwatch", "AdjustIris"},
                        {std::string("CAM_TIME_SCALE=") + time_scale}, root.path("/duskwatch.out"));
    }
    cam_test::Child &start_lens()
    {
        cam_test::Child &c =
            start_bg({CAM_BIN_DIR "/lenssim", "-i", "50", "-w", "/tmp/duskwatch_adjustiris.pid"});
        EXPECT_TRUE(cam_test::wait_until(
            [&] { return std::filesystem::exists(root.path("/sim/lens/state")); }, 5000, 10));
        return c;
    }
    std::string output() { return cam_test::read_file(root.path("/duskwatch.out")); }
    std::string stub_log() { return cam_test::read_file(root.path("/stub.log")); }
    /* The stub's log once it holds line: the calibration ends by starting
     * "duskwatch autoiris&" in the background, so its line may be written
     * after the calibrating process has gone. */
    std::string stub_log_with(const std::string &line)
    {
        cam_test::wait_until([&] { return stub_log().find(line) != std::string::npos; }, 60000, 20);
        return stub_log();
    }

    /* Everything a run said and did, but for the lines that tell how long
     * it took on the wall clock. */
    std::string transcript()
    {
        std::istringstream in(output());
        std::string out;
        for (std::string line; std::getline(in, line);)
            if (line.find("total time") == std::string::npos &&
                line.find("adjust iris :") == std::string::npos &&
                line.find("check_old_process") == std::string::npos)
                out += line + "\n";
        return out + "--- commands\n" + stub_log() + "--- stream\n" + stream->seen() +
               "\n--- sensor\n" + sensor_pipe->seen() + "--- keys\n" + key("Iris.ad1") + " " +
               key("Iris.ad2") + " " + key("Iris.AdjustOk") + "\n";
    }

    cam_test::TempRoot root;
    std::unique_ptr<dw_test::FifoReader> stream, sensor_pipe;
    std::deque<cam_test::Child> children;
};

} // namespace

TEST_F(AdjustIris, CalibratesTheLensModelAndRepeatsExactly)
{
    std::string first;
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        dw_test::kill_root_processes(root);
        std::filesystem::remove_all(root.path("/sim/lens"));
        unlink(root.path("/stub.log").c_str());
        stream->clear();
        sensor_pipe->clear();
        set_keys({{"Iris.ad1", "77"}, {"Iris.ad2", "201"}});
        start_lens();
        cam_test::Child &dw = start_adjust();
        /* About 15 s on a quiet machine: the bound only guards a hang. */
        ASSERT_EQ(dw.wait_exit(300000), 0) << output();

        EXPECT_EQ(key("Iris.AdjustOk"), "yes");
        int ad1 = atoi(key("Iris.ad1").c_str()), ad2 = atoi(key("Iris.ad2").c_str());
        EXPECT_EQ(ad2, 130);
        EXPECT_LE(std::abs(ad2 - ad1 - 17), 1) << "the lens model stands still there: " << ad1;
        EXPECT_EQ(nvram_modified(), 0) << "committed";
        EXPECT_EQ(stream->seen(), "more_lumless_lum");
        EXPECT_EQ(sensor_pipe->seen(), "SENSOR:ae:set:1\n");
        std::string log = stub_log_with("\nduskwatch autoiris\n");
        EXPECT_EQ(
            log.rfind("regvisor -s exposure 4\niris 255 0\niris 0 255\nregvisor -s ae 0\n", 0), 0u)
            << log;
        EXPECT_EQ(log.substr(log.size() - 20), "\nduskwatch autoiris\n") << log;
        EXPECT_EQ(cam_test::read_file(root.path("/tmp/icr_state")), "auto")
            << "the configured filter mode is back";
        EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/duskwatch_adjustiris.pid")));

        if (run == 0)
            first = transcript();
        else
            EXPECT_EQ(transcript(), first);
    }
}

TEST_F(AdjustIris, WithoutSamplesItFailsSoonAndLeavesFastSampling)
{
    auto begin = std::chrono::steady_clock::now();
    cam_test::Child &dw = start_adjust();
    EXPECT_EQ(dw.wait_exit(30000), 0) << output();
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(stream->seen(), "more_lumless_lum");
    EXPECT_EQ(key("Iris.AdjustOk"), "fail");
    EXPECT_EQ(key("Iris.ad1"), "77");
    EXPECT_EQ(key("Iris.ad2"), "201");
    EXPECT_NE(output().find("no luminance sample for 5 s\n"), std::string::npos) << output();
    EXPECT_EQ(stub_log().find("duskwatch autoiris"), std::string::npos);
}

TEST_F(AdjustIris, ASignalEndsTheCalibrationWithLessLum)
{
    cam_test::Child &dw = start_adjust();
    ASSERT_TRUE(stream->wait_for("more_lum"));
    kill(dw.pid(), SIGTERM);
    EXPECT_EQ(dw.wait_exit(10000), 1) << output();
    EXPECT_EQ(stream->seen(), "more_lumless_lum");
    EXPECT_EQ(key("Iris.AdjustOk"), "fail");
    EXPECT_EQ(key("Iris.ad1"), "77");
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/duskwatch_adjustiris.pid")));
}

namespace
{

constexpr unsigned SONY = 0xE2;

class AdjustSonyIts : public AdjustIris
{
  protected:
    void SetUp() override
    {
        AdjustIris::SetUp();
        sensor_pipe.reset(); /* the sensor daemon reads it */
        ASSERT_EQ(i2c_sim_init(0, SONY, "sony_its"), 0);
        set_keys({{"Properties.ImageSource.Sensor", "sony_its"}});
        ASSERT_TRUE(dw_test::start_regvisor_daemon(root, "1"));
    }
    unsigned reg(unsigned key)
    {
        unsigned v = 0;
        i2c_sim_get(0, SONY, key, &v);
        return v;
    }
};

} // namespace

TEST_F(AdjustSonyIts, AStuckIrisFailsAndKeepsTheCalibratedBase)
{
    /* A module whose registers only hold what was written: its iris state
     * register reads 0 whatever the counter does. */
    ASSERT_EQ(i2c_sim_init(0, SONY, "plain8"), 0);
    cam_test::Child &dw = start_adjust("0.1");
    EXPECT_EQ(dw.wait_exit(60000), 0) << output();
    EXPECT_EQ(key("Iris.AdjustOk"), "fail");
    EXPECT_EQ(key("Iris.ad1"), "77");
    EXPECT_EQ(stub_log().find("duskwatch autoiris"), std::string::npos);
}

TEST_F(AdjustSonyIts, TheCounterIsWalkedToTheLensTarget)
{
    ASSERT_EQ(i2c_sim_set(0, SONY, 256, 140), 0); /* the lens's target counter */
    /* Slow enough that the sensor daemon answers each question within the
     * walk's second (scaled) on a loaded machine. */
    cam_test::Child &dw = start_adjust("0.3");
    EXPECT_EQ(dw.wait_exit(90000), 0) << output();
    EXPECT_EQ(key("Iris.AdjustOk"), "yes");
    EXPECT_EQ(key("Iris.ad1"), std::to_string(reg(0xF3))) << "the counter where it centred";
    EXPECT_EQ(reg(0xF5), 6u);
    EXPECT_EQ(key("Iris.ad2"), "201") << "the walk finds no opening drive";
    EXPECT_NE(stub_log_with("duskwatch autoiris").find("duskwatch autoiris"), std::string::npos);
}
