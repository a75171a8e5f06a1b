// duskwatch's iris calibration against the running camera: the media daemon
// measures the simulated capture input's flat scene, whose brightness the
// lens model sets from its aperture; duskwatch AdjustIris asks the daemon
// for fast samples, judges them, and drives the lens through the stub
// "iris". Nothing stands between the lens and the calibration but the
// camera's own capture, luminance sampling and pipes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <cam_test/child.h>
#include <cam_test/ipc_keys.h>
#include <cam_test/root.h>
#include <cam_test/util.h>

namespace
{

std::string bin(const char *name)
{
    return std::string(CAM_BIN_DIR "/") + name;
}

class IrisOnTheCamera : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    void SetUp() override
    {
        setenv("CAM_SYSLOG_FILE", root.path("/syslog").c_str(), 1);
        cam_test::use_private_ipc_keys();
        for (auto [k, v] : {std::pair{"Properties.ImageSource.Sensor", "ov7725"},
                            {"ImageSource.I0.DayNight.ICR", "auto"},
                            {"Iris.ad1", "77"},
                            {"Iris.ad2", "201"},
                            {"Image.I0.Appearance1.Format", "h264"},
                            {"Image.I0.Appearance1.Resolution", "vga"},
                            {"Image.I0.RateControl1.Mode", "cbr"},
                            {"Image.I0.RateControl1.TargetBitrate", "512"},
                            {"Image.I0.Stream1.FPS", "30"},
                            {"Image.I0.MPEG1.ICount", "1"},
                            {"Image.I0.MPEG1.PCount", "30"}})
            set(k, v);
        cam_test::write_file(root.path("/sim/capture/scene"),
                             "max=640x480\nlevel=80\nbox=0\nnoise=0\n");
        mkdir(root.path("/dump").c_str(), 0755);
    }
    void TearDown() override
    {
        /* Everything this test started, the daemons' own children too (the
         * groups, and what was left to this process to reap). */
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            (*it)->stop();
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    void set(const std::string &key, const std::string &value)
    {
        SpawnResult r = spawn({bin("nvram"), "set", key, value});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string key(const char *k) { return spawn({bin("nvram"), "get", k}).out; }
    /* A program in the background, its output in the root's NAME.out. */
    cam_test::Child &start(const std::string &name, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {bin(name.c_str())};
        argv.insert(argv.end(), args.begin(), args.end());
        children.push_back(std::make_unique<cam_test::Child>());
        EXPECT_EQ(children.back()->start(argv, root.path("/" + name + ".out")), 0);
        return *children.back();
    }
    std::string file(const char *p) { return cam_test::read_file(root.path(p)); }

    cam_test::TempRoot root;
    std::vector<std::unique_ptr<cam_test::Child>> children;
};

} // namespace

TEST_F(IrisOnTheCamera, CalibratesTheLensFromTheCamerasOwnSamples)
{
    start("spookd", {"-f", "-T", root.path("/dump")});
    ASSERT_TRUE(cam_test::wait_until(
        [&] { return access(root.path("/tmp/spook.sock").c_str(), F_OK) == 0; }, 20000, 20));
    cam_test::Child &avpump = start("avpump", {});
    /* The daemon measures the scene: its luminance file appears. */
    ASSERT_TRUE(cam_test::wait_until([&] { return !file("/tmp/lum_value").empty(); }, 60000, 50))
        << file("/avpump.out");
    /* The lens keeps real time: a tick of 100 ms every 100 ms. */
    start("lenssim", {"-s"});
    int status = start("duskwatch", {"AdjustIris"}).wait_exit(400000);
    std::string out = file("/duskwatch.out");
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(avpump.alive()) << "the media daemon still runs";

    EXPECT_EQ(key("Iris.AdjustOk"), "yes\n") << out;
    /* The lens model stands still where the closing drive is the opening
     * drive less its spring. The camera's luminance comes in steps of a
     * scene level (39), so a lens that creeps by less than a step over the
     * five samples the hold judges looks still: at the fastest sampling
     * (every 100 ms) a drive one or two units off. */
    int ad1 = atoi(key("Iris.ad1").c_str()), ad2 = atoi(key("Iris.ad2").c_str());
    EXPECT_LE(std::abs(ad2 - ad1 - 17), 2) << ad1 << " " << ad2 << "\n" << out;
    /* What the calibration judged were the daemon's samples of the closed
     * and the open lens. */
    int closed = -1, open = -1;
    size_t at = out.find("lum range = ");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(sscanf(out.c_str() + at, "lum range = %d to %d", &closed, &open), 2);
    EXPECT_LT(closed, 1000);
    EXPECT_GT(open, 5000);
    std::string commands = file("/stub.log");
    EXPECT_NE(commands.find("iris 255 0\n"), std::string::npos) << commands;
    EXPECT_NE(commands.find("\nduskwatch autoiris\n"), std::string::npos) << commands;
}
