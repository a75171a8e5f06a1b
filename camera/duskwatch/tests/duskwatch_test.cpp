// duskwatch as a program in a private root: the day/night loop fed by the
// luminance feeder, switching once and ending, one process per target, and
// the ways it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <cam_test/child.h>
#include <cambase/base.h>
#include <camutil/camutil.h>
#include "duskwatch_fixture.h"
#include <nvram/nvram.h>

namespace
{

class DuskwatchProgram : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        bin = dw_test::install_duskwatch_wrapper(root);
        gpio = std::make_unique<dw_test::FifoReader>(root.path("/tmp/gpio_ctrl"));
        sensor = std::make_unique<dw_test::FifoReader>(root.path("/tmp/sensor_pipe"));
        /* The capture driver's noise-filter files exist on the camera; a
         * missing one would be made a FIFO by the writer and swallow it. */
        for (const char *p : {"/proc/fcap/fcap_dev0/denoise", "/proc/fcap/fcap_dev1/denoise"})
            cam_test::write_file(root.path(p), "");
        nvram_set_no_modify_flag("Properties.ImageSource.Sensor", "ov7725");
        nvram_set_no_modify_flag("Properties.ImageSource.De-Noise", "yes");
        nvram_set_no_modify_flag("ImageSource.I0.Sensor.De-Noise", "none");
        nvram_close();
    }
    void TearDown() override { dw_test::kill_root_processes(root); }

    /* Starts duskwatch (through the root's wrapper) in the background with
     * its output appended to the root's duskwatch.out. */
    cam_test::Child &start(std::vector<std::string> args)
    {
        args.insert(args.begin(), bin + "/duskwatch");
        cam_test::Child &c = children.emplace_back();
        EXPECT_EQ(c.start(args, root.path("/duskwatch.out")), 0);
        return c;
    }
    /* Runs duskwatch to its end; returns its exit status. */
    int run(std::vector<std::string> args) { return start(std::move(args)).wait_exit(10000); }
    std::string pid_file(const char *name) { return cam_test::read_file(root.path(name)); }
    bool pid_file_names(const char *name, pid_t pid)
    {
        return cam_test::wait_until([&] { return pid_file(name) == std::to_string(pid); }, 10000,
                                    10);
    }
    std::string output() { return cam_test::read_file(root.path("/duskwatch.out")); }
    /* Whether process pid holds the file open (waits a little for it). */
    bool holds_open(pid_t pid, const std::string &path)
    {
        return cam_test::wait_until(
            [&] {
                std::string dir = "/proc/" + std::to_string(pid) + "/fd";
                std::error_code ec;
                for (auto &e : std::filesystem::directory_iterator(dir, ec))
                    if (std::filesystem::read_symlink(e.path(), ec) == path)
                        return true;
                return false;
            },
            10000, 10);
    }
    std::string denoise(int dev)
    {
        return cam_test::read_file(
            root.path("/proc/fcap/fcap_dev" + std::to_string(dev) + "/denoise"));
    }
    void set_scene(int lum) { cam_test::write_file(root.path("/scene"), std::to_string(lum)); }
    /* The media daemon's stand-in: a sample every 100 ms from the scene file. */
    void start_feeder(const char *pipe)
    {
        EXPECT_EQ(children.emplace_back().start(
                      {CAM_BIN_DIR "/lumfeed", "-i", "100", pipe, "@" + root.path("/scene")}),
                  0);
    }

    cam_test::TempRoot root;
    std::string bin;
    std::unique_ptr<dw_test::FifoReader> gpio, sensor;
    std::deque<cam_test::Child> children;
};

} // namespace

TEST_F(DuskwatchProgram, IcrFollowsTheLuminanceFromTheFeeder)
{
    set_scene(20);
    cam_test::Child &dw = start({"-a", "-h", "80", "-l", "40", "-t", "1", "ICR"});
    ASSERT_TRUE(pid_file_names("/tmp/duskwatch_icr.pid", dw.pid()));
    auto begin = std::chrono::steady_clock::now();
    start_feeder("/tmp/icr_pipe");

    /* Night: effect time 1 s on whole seconds switches within 2 s of the
     * first sample; the bound here only guards a stalled machine. */
    EXPECT_TRUE(gpio->wait_for("ICR Disabled\n")) << output();
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(sensor->wait_for("SENSOR:ir:set:1\n"));
    EXPECT_TRUE(cam_test::wait_until([&] { return denoise(1) == "1 0x000\n"; }, 5000, 10));
    EXPECT_EQ(denoise(0), "1 0x000\n");
    EXPECT_EQ(gpio->seen(), "ICR Disabled\n") << "switched once";
    printf("night after %lld ms\n",
           (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());

    /* Day again. */
    set_scene(90);
    EXPECT_TRUE(gpio->wait_for("ICR Enabled\n")) << output();
    EXPECT_TRUE(sensor->wait_for("SENSOR:ir:set:0\n"));
    EXPECT_TRUE(cam_test::wait_until([&] { return denoise(1) == "0\n"; }, 5000, 10));
    EXPECT_EQ(denoise(0), "0\n");
    EXPECT_EQ(gpio->seen(), "ICR Disabled\nICR Enabled\n");

    /* "exit" on the luminance pipe: status 0, pid file gone. */
    fifo_write_text("/tmp/icr_pipe", "exit");
    EXPECT_EQ(dw.wait_exit(10000), 0) << output();
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/duskwatch_icr.pid")));
    EXPECT_NE(output().find("exit_process 0\n"), std::string::npos) << output();
}

TEST_F(DuskwatchProgram, MalformedSamplesAreSkippedAndTheDaemonGoesOn)
{
    cam_test::Child &dw = start({"-a", "-t", "0", "IRLED"});
    ASSERT_TRUE(pid_file_names("/tmp/duskwatch_irled.pid", dw.pid()));
    ASSERT_TRUE(holds_open(dw.pid(), root.path("/tmp/led_pipe"))) << "what is written now is read";
    int n = 0;
    for (const std::string &bad :
         {std::string("lum="), std::string("lum=abc"), "lum=" + std::string(4996, '9')}) {
        fifo_write_text("/tmp/led_pipe", bad.c_str());
        n++;
        EXPECT_TRUE(cam_test::wait_until(
            [&] { return cam_test::count_of(output(), "skipped a malformed sample") == n; }, 5000,
            10))
            << output();
    }
    /* A bad sample is not a dark scene: nothing was switched. */
    EXPECT_EQ(gpio->seen(), "");
    set_scene(5);
    start_feeder("/tmp/led_pipe");
    EXPECT_TRUE(gpio->wait_for("IRLED Enabled\n")) << output();
    EXPECT_TRUE(sensor->wait_for("SENSOR:ir:set:1\n"));
    EXPECT_EQ(cam_test::count_of(output(), "skipped a malformed sample"), 3) << output();
    EXPECT_TRUE(dw.alive());
}

TEST_F(DuskwatchProgram, OneProcessPerTarget)
{
    cam_test::Child &first = start({"-a", "ICR"});
    const pid_t first_pid = first.pid(); /* forgotten once it is reaped */
    ASSERT_TRUE(pid_file_names("/tmp/duskwatch_icr.pid", first_pid));
    cam_test::Child &led = start({"-a", "WHITELED"});
    ASSERT_TRUE(pid_file_names("/tmp/duskwatch_whiteled.pid", led.pid()));

    cam_test::Child &second = start({"--auto", "--threshold-day", "60", "ICR"});
    EXPECT_EQ(first.wait_exit(10000), 128 + SIGKILL) << "the first ICR process is replaced";
    EXPECT_TRUE(pid_file_names("/tmp/duskwatch_icr.pid", second.pid()));
    EXPECT_TRUE(led.alive()) << "another target's process stays";
    EXPECT_NE(output().find("duskwatch : kill oldPid " + std::to_string(first_pid) + "\n"),
              std::string::npos)
        << output();

    /* A pid file naming a process that is no duskwatch (a stale file, its
     * number reused) does not cost that process its life. */
    cam_test::Child foreign({"sleep", "60"});
    ASSERT_GT(foreign.pid(), 0);
    dw_test::show_in_root(root, foreign.pid());
    cam_test::write_file(root.path("/tmp/duskwatch_whiteled.pid"), std::to_string(foreign.pid()));
    cam_test::Child &third = start({"-a", "whiteled"});
    EXPECT_TRUE(pid_file_names("/tmp/duskwatch_whiteled.pid", third.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(foreign.alive()) << "the foreign process lives";
    EXPECT_TRUE(led.alive()) << "its file no longer named the older one";
    foreign.stop();

    /* SIGTERM: status 1 and the pid file removed. */
    kill(second.pid(), SIGTERM);
    EXPECT_EQ(second.wait_exit(10000), 1);
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/duskwatch_icr.pid")));
    EXPECT_NE(output().find("Terminating...\n"), std::string::npos);
}

TEST_F(DuskwatchProgram, OnAndOffSwitchOnceAndEnd)
{
    EXPECT_EQ(run({"-o", "IRLED"}), 0);
    EXPECT_EQ(gpio->seen(), "IRLED Enabled\n");
    EXPECT_EQ(sensor->seen(), "SENSOR:ir:set:1\n");
    EXPECT_EQ(denoise(0), "1 0x000\n");
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/duskwatch_irled.pid")));

    gpio->clear();
    sensor->clear();
    EXPECT_EQ(run({"-a", "-c", "WHITELED"}), 0) << "the last mode option wins";
    EXPECT_EQ(gpio->seen(), "IRLED Disabled\n");
    EXPECT_EQ(sensor->seen(), "") << "only the IR LEDs set the sensor's night mode";
    EXPECT_EQ(denoise(1), "0\n");

    gpio->clear();
    nvram_set_no_modify_flag("ImageSource.I0.Sensor.De-Noise", "3d");
    nvram_close();
    cam_test::write_file(root.path("/proc/fcap/fcap_dev0/denoise"), "");
    EXPECT_EQ(run({"--off", "ImgCtrl"}), 0);
    EXPECT_EQ(gpio->seen(), "ImgCtrl Disabled\n");
    EXPECT_EQ(denoise(0), "") << "the sensor's own noise filter is in use";

    EXPECT_EQ(run({"ICR"}), 1) << "no mode";
    EXPECT_NE(output().find("Usage : duskwatch [options] ICR|IRLED|WHITELED|IMGCTRL\n"),
              std::string::npos);
    EXPECT_EQ(run({"-a", "-h", "x", "ICR"}), 1);
    EXPECT_NE(output().find("duskwatch: not a number from 0 to 10000: \"x\""), std::string::npos);
}

/* The sony_its camera module measures the scene itself: duskwatch asks the
 * sensor daemon for it each second and switches on "lum_value"; its
 * automatic iris is the module's own, switched on and off through the
 * sensor daemon. */
TEST_F(DuskwatchProgram, TheSonyModuleIsAskedForItsLuminanceAndRunsItsOwnIris)
{
    nvram_set_no_modify_flag("Properties.ImageSource.Sensor", "sony_its");
    nvram_set_no_modify_flag("lum_value", "20");
    nvram_close();
    cam_test::Child &dw = start({"-a", "-h", "80", "-l", "40", "-t", "1", "ICR"});
    EXPECT_TRUE(sensor->wait_for("SENSOR:lum:get\nSENSOR:lum:get\n")) << output();
    EXPECT_TRUE(gpio->wait_for("ICR Disabled\n")) << output();
    EXPECT_TRUE(sensor->wait_for("SENSOR:ir:set:1\n"));

    nvram_set_no_modify_flag("lum_value", "abc");
    nvram_close();
    EXPECT_TRUE(cam_test::wait_until(
        [&] { return output().find("lum_value \"abc\" is not a luminance") != std::string::npos; },
        10000, 20))
        << output();
    nvram_set_no_modify_flag("lum_value", "90");
    nvram_close();
    EXPECT_TRUE(gpio->wait_for("ICR Enabled\n")) << output();
    EXPECT_EQ(gpio->seen(), "ICR Disabled\nICR Enabled\n");
    EXPECT_EQ(cam_test::count_of(output(), "to night"), 1) << "the bad value switched nothing";
    kill(dw.pid(), SIGTERM);
    dw.wait_exit(10000);

    sensor->clear();
    EXPECT_EQ(run({"autoiris"}), 0) << output();
    EXPECT_EQ(sensor->seen(), "SENSOR:ai:set:1\n");
    sensor->clear();
    EXPECT_EQ(run({"autoiris", "-c"}), 0) << output();
    EXPECT_EQ(sensor->seen(), "SENSOR:ai:set:0\n");
}
