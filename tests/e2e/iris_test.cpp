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
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <cam_test/ipc_keys.h>
#include <cam_test/root.h>
#include <cam_test/util.h>

namespace
{

using namespace std::chrono_literals;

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
        /* Everything this test started, the daemons' own children too. */
        for (auto it = pids.rbegin(); it != pids.rend(); ++it)
            kill(*it, SIGTERM);
        for (pid_t p : pids) {
            int st;
            for (int i = 0; i < 250 && waitpid(p, &st, WNOHANG) == 0; i++)
                std::this_thread::sleep_for(20ms);
            kill(p, SIGKILL);
            waitpid(p, &st, 0);
        }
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
    pid_t start(const std::string &name, const std::vector<std::string> &args)
    {
        SpawnOptions o;
        o.background = true;
        o.capture = false;
        std::vector<std::string> argv = {"/bin/sh", "-c",
                                         "exec \"$0\" \"$@\" >\"$CAM_ROOT/" + name + ".out\" 2>&1",
                                         bin(name.c_str())};
        argv.insert(argv.end(), args.begin(), args.end());
        SpawnResult r = spawn(argv, o);
        EXPECT_GT(r.pid, 0);
        pids.push_back(r.pid);
        return r.pid;
    }
    int wait_exit(pid_t pid, std::chrono::seconds within)
    {
        int st = 0;
        auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(pid, &st, WNOHANG) == pid)
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }
    std::string file(const char *p) { return cam_test::read_file(root.path(p)); }

    cam_test::TempRoot root;
    std::vector<pid_t> pids;
};

} // namespace

TEST_F(IrisOnTheCamera, CalibratesTheLensFromTheCamerasOwnSamples)
{
    start("spookd", {"-f", "-T", root.path("/dump")});
    ASSERT_TRUE(cam_test::wait_until(
        [&] { return access(root.path("/tmp/spook.sock").c_str(), F_OK) == 0; }, 20000, 20));
    pid_t avpump = start("avpump", {});
    /* The daemon measures the scene: its luminance file appears. */
    ASSERT_TRUE(cam_test::wait_until([&] { return !file("/tmp/lum_value").empty(); }, 60000, 50))
        << file("/avpump.out");
    /* The lens keeps real time: a tick of 100 ms every 100 ms. */
    start("lenssim", {"-s"});
    pid_t dw = start("duskwatch", {"AdjustIris"});
    int status = wait_exit(dw, 400s);
    std::string out = file("/duskwatch.out");
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(waitpid(avpump, nullptr, WNOHANG), 0) << "the media daemon still runs";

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
