// mt9m131's electronic pan, tilt and zoom through the real dispatcher: the
// register programmes on the simulated bus, the window's steps and limits,
// the start hook, and the autopan on an injected event-loop clock.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <cam_test/root.h>
#include "bus_log.h"
#include <devsim/devsim_i2c.h>
#include <eventloop/event_loop.h>
#include <nvram/nvram.h>
#include <regvisor/regvisor.h>

// Declared with C linkage so the C++ test can call it. SetUp calls it, and so does each bad-state
// case of StartHook, so every run starts from the driver's initial window state instead of one
// left by an earlier command.
extern "C" void mt9m131_eptz_reset(void);

namespace
{

using V = std::vector<std::string>;

// These are the writes of the first zoom_in from the full view, in bus order. Word 02 is the
// column start: 0x15c = 348 = pan 320 + 28. Word 01 is the row start: 0x11c = 284 = tilt 272 + 12.
// The same +12 shows at tilt 480, which is written as 0x1ec.
const V window_at_centre = {"f0=0001", "a6=0280", "a9=0200", "a5=46c0", "a8=4700",
                            "06=4000", "f0=0000", "0d=8008", "21=0400", "03=0200",
                            "04=0280", "01=011c", "02=015c", "0d=0008"};

class Eptz : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Registers a simulated device with 16-bit words at 0x90 on bus 0. bus_writes is passed 2
        // below, and the expected strings carry four hex digits to match.
        ASSERT_EQ(i2c_sim_init(0, 0x90, "word16"), 0);
        mt9m131_eptz_reset();
    }
    void TearDown() override
    {
        // Stops any autopan a test left running before the dispatcher and nvram are reset.
        exec("EPTZ:stop");
        regvisor_reset();
        nvram_close();
    }

    V writes() { return regvisor_test::bus_writes(root, 2); }

    /* The column start (pan + 28) of each window move, in order. */
    std::vector<int> columns()
    {
        std::vector<int> out;
        // Each 02= write is one window move, so a command that moves several times yields several
        // entries. substr(3) skips "02=" and parses the rest as hex.
        for (auto &w : writes())
            if (w.rfind("02=", 0) == 0)
                out.push_back(std::stoi(w.substr(3), nullptr, 16));
        return out;
    }

    V exec(const char *line)
    {
        // Clearing the log first makes the returned writes those of this one command only. Stdout
        // is captured and dropped so the driver's prints stay out of the test output.
        i2c_sim_clear_log(0);
        testing::internal::CaptureStdout();
        regvisor_exec_line(&sensor_mt9m131, line);
        testing::internal::GetCapturedStdout();
        return writes();
    }

    std::string response() { return cam_test::read_file(root.path(SENSOR_RESPONSE_FILE)); }

    /* The start hook as the initialisation runs it: inside one command. */
    std::string start()
    {
        testing::internal::CaptureStdout();
        // Open and close bracket start the way a single dispatcher command would, so start runs
        // with the device opened.
        sensor_mt9m131.open();
        sensor_mt9m131.start();
        sensor_mt9m131.close();
        return testing::internal::GetCapturedStdout();
    }

    cam_test::TempRoot root;
};

} // namespace

TEST_F(Eptz, ZoomAndMoves)
{
    // With no zoom the window fills the field, so a move writes nothing and the position reads as
    // angle 0x0.
    EXPECT_EQ(exec("EPTZ:left:20"), V{}) << "full view: moves do nothing";
    exec("EPTZ:position:GET");
    EXPECT_EQ(response(), "0x0");

    EXPECT_EQ(exec("EPTZ:zoom_in"), window_at_centre);
    EXPECT_EQ(exec("EPTZ:zoom_in"), V{}) << "already in window view";
    exec("EPTZ:position:GET");
    EXPECT_EQ(response(), "0x0") << "pan 320 and tilt 272 are both angle 0";

    // A move rewrites only the window group: 0x0130 = 304 = 348 - 44.
    EXPECT_EQ(exec("EPTZ:left:20"), (V{"f0=0000", "0d=8008", "01=011c", "02=0130", "0d=0008"}))
        << "step 20 is 44 columns";
    exec("EPTZ:left");
    // With no argument the previous 44 is reused: 304 - 44 = 260.
    EXPECT_EQ(columns(), std::vector<int>{232 + 28}) << "the step is kept";
    for (int i = 0; i < 10; i++)
        exec("EPTZ:left");
    // Ten more steps of 44 would take the pan below 0, so the last command writes 28. columns()
    // holds only that last command's writes, because exec clears the log.
    EXPECT_EQ(columns(), std::vector<int>{0 + 28}) << "pan stops at 0";

    // The set is checked only through the row start it writes, 0x1ec = 480 + 12.
    exec("EPTZ:position:SET:0x180");
    V w = writes();
    EXPECT_NE(std::find(w.begin(), w.end(), "01=01ec"), w.end()) << "tilt stops at 480";
    exec("EPTZ:position:GET");
    EXPECT_EQ(response(), "0x137") << "tilt 480 is angle 137";

    // Arguments 0, 1 and 3 give steps of 6, 8 and 12. Both 100 and 150 give 200, so the step is
    // capped there. Each row goes home first so that it starts at pan 320.
    struct {
        const char *arg;
        int step;
    } steps[] = {{"0", 6}, {"1", 8}, {"3", 12}, {"100", 200}, {"150", 200}};
    for (auto &s : steps) {
        exec("EPTZ:home");
        exec((std::string("EPTZ:right_up:") + s.arg).c_str());
        EXPECT_EQ(columns(), std::vector<int>{320 + s.step + 28}) << s.arg;
    }
    exec("EPTZ:home");
    // The 200 is the step left by the last right_up row, whose argument was 150.
    exec("EPTZ:right_down:3");
    EXPECT_EQ(columns(), std::vector<int>{320 + 200 + 28}) << "right_down keeps the step it has";

    // Leaving the window view writes 18 registers. A second zoom_out, and a home in the full view,
    // write none.
    EXPECT_EQ(exec("EPTZ:zoom_out").size(), 18u);
    EXPECT_EQ(exec("EPTZ:zoom_out"), V{});
    EXPECT_EQ(exec("EPTZ:home"), V{});
}

TEST_F(Eptz, StartHook)
{
    /* A large profile needs the full field: no register is written. */
    nvram_set_no_modify_flag("Image.I0.Appearance3.Resolution", "SXGA");
    nvram_set_no_modify_flag("Image.I0.Appearance3.Enabled", "yes");
    nvram_set_no_modify_flag("Properties.PTZ.DefaultView", "partial");
    i2c_sim_clear_log(0);
    start();
    EXPECT_EQ(writes(), V{});
    exec("EPTZ:position:GET");
    EXPECT_EQ(response(), "0x0");

    /* A state file left by another program is taken over. */
    nvram_set_no_modify_flag("Image.I0.Appearance3.Enabled", "no");
    // Five raw 32-bit ints. Only the fourth, 100, is checked by name, as pan_start, and its window
    // programme writes column 128 = 100 + 28.
    int32_t state[5] = {2, 20, 20, 100, 50};
    cam_test::write_file(root.path("/tmp/eptz_status"),
                         std::string((const char *)state, sizeof state));
    i2c_sim_clear_log(0);
    std::string out = start();
    EXPECT_NE(out.find("pan_start = 100\n"), std::string::npos) << out;
    EXPECT_EQ(columns(), std::vector<int>{128}) << "the window programme at pan 100";
    unsigned width = 0;
    // Reads register 0x1A6 straight from the simulator. The 640 is the width also written as
    // a6=0280 in window_at_centre.
    i2c_sim_get(0, 0x90, 0x1A6, &width);
    EXPECT_EQ(width, 640u);

    /* A state file that is short or out of range gives the defaults. */
    int32_t far[5] = {2, 20, 20, 700, 50};
    // A two-byte file and a 20-byte file with pan 700 both give pan 320. The simulator is
    // reinitialised each time so registers from the previous start do not carry over.
    for (const std::string &bad :
         {std::string("\x02\x00", 2), std::string((const char *)far, 20)}) {
        mt9m131_eptz_reset();
        cam_test::write_file(root.path("/tmp/eptz_status"), bad);
        i2c_sim_init(0, 0x90, "word16");
        i2c_sim_clear_log(0);
        out = start();
        EXPECT_NE(out.find("pan_start = 320\n"), std::string::npos) << out;
    }
}

TEST_F(Eptz, AutopanStepsEveryHalfSecondAndTurnsAtTheEdge)
{
    exec("EPTZ:zoom_in");
    // Static so the capture-less lambdas below can use it and still convert to the plain function
    // pointers the event loop takes.
    static timeval now;
    now = {100, 0};
    event_loop_set_clock([](timeval *tv) { *tv = now; });
    // The fake select never waits. It advances the clock by the whole timeout and reports no ready
    // descriptor, so each event_loop_run(1) jumps straight to the next timer.
    event_loop_set_select([](int, fd_set *, fd_set *, fd_set *, timeval *to) {
        if (to)
            time_add_ms(&now, to->tv_sec * 1000 + to->tv_usec / 1000);
        return 0;
    });
    exec("EPTZ:autopan:20");
    i2c_sim_clear_log(0);
    std::vector<long> when;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 11; i++) {
        event_loop_run(1);
        when.push_back(now.tv_sec * 1000 + now.tv_usec / 1000);
    }
    testing::internal::GetCapturedStdout();
    /* 320 + 44 per tick up to the edge at 640, where the position stops
     * changing and the window turns. */
    std::vector<int> pans;
    for (int c : columns())
        pans.push_back(c - 28);
    // 628 + 44 = 672 passes 640, so that step stops at 640. The next tick writes 640 again, then
    // the window moves back by 44 to 596 and 552.
    EXPECT_EQ(pans, (std::vector<int>{364, 408, 452, 496, 540, 584, 628, 640, 640, 596, 552}));
    for (size_t i = 1; i < when.size(); i++)
        EXPECT_EQ(when[i] - when[i - 1], 500) << i;
    exec("EPTZ:stop");
    // Restores the real clock and select so later tests see normal timing.
    event_loop_set_clock(nullptr);
    event_loop_set_select(nullptr);
}

TEST_F(Eptz, WholeInitialisation)
{
    nvram_set_no_modify_flag("Properties.ImageSource.Sensor", "mt9m131");
    nvram_set_no_modify_flag("Properties.PTZ.DefaultView", "partial");
    nvram_set_no_modify_flag("ImageSource.I0.Sensor.Brightness", "50");
    // The full initialisation runs the start hook, whose window view shows in register 0x1A6, and
    // applies brightness 50, which shows as 0x000D in register 0x134.
    exec("SENSOR:INIT:SET");
    EXPECT_STREQ(nvram_safe_get("Properties.ImageSource.SensorReady"), "OK");
    unsigned v = 0;
    i2c_sim_get(0, 0x90, 0x1A6, &v);
    EXPECT_EQ(v, 640u) << "the start hook's window view";
    i2c_sim_get(0, 0x90, 0x134, &v);
    EXPECT_EQ(v, 0x000Du) << "brightness 50";
    exec("EPTZ:position:GET");
    EXPECT_EQ(response(), "0x0");
}
