// duskwatch started by the real sensor daemon on the simulated bus: the
// automatic iris of an ov9710 driving a stub "iris" tool, and repeated
// sensor initialisations leaving one duskwatch per device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <camutil/camutil.h>
#include <devsim/devsim_i2c.h>
#include "duskwatch_fixture.h"
#include <nvram/nvram.h>

namespace
{

class DuskwatchWithRegvisor : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        /* The daemon and the duskwatch processes it starts leave their
         * parents; as subreaper this test inherits and reaps them. */
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void SetUp() override
    {
        std::string bin = dw_test::install_duskwatch_wrapper(root);
        old_path = getenv("PATH");
        setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    }
    void TearDown() override
    {
        dw_test::kill_root_processes(root);
        setenv("PATH", old_path.c_str(), 1);
        nvram_close();
    }
    void set_keys(const std::map<std::string, std::string> &keys)
    {
        for (auto &[k, v] : keys)
            nvram_set_no_modify_flag(k.c_str(), v.c_str());
        nvram_close();
    }
    void start_regvisor(const char *time_scale)
    {
        ASSERT_TRUE(dw_test::start_regvisor_daemon(root, time_scale));
    }
    void send(const char *line)
    {
        /* The daemon reopens its pipe after every read: try until it holds it. */
        ASSERT_TRUE(cam_test::wait_until(
            [&] { return send_pipe_msg("/tmp/sensor_pipe", line) == 0; }, 5000, 2));
    }
    std::string output() { return cam_test::read_file(root.path("/regvisor.out")); }
    std::string stub_log() { return cam_test::read_file(root.path("/stub.log")); }
    void set_reg(unsigned key, unsigned value) { ASSERT_EQ(i2c_sim_set(0, 0x60, key, value), 0); }
    void set_exposure(int e)
    {
        set_reg(0x10, e & 0xFF);
        set_reg(0x16, e >> 8);
    }
    /* The duskwatch processes of this root, by the target word they run. */
    std::map<std::string, int> duskwatch_targets()
    {
        std::map<std::string, int> n;
        for (auto &[pid, cmd] : dw_test::root_processes(root)) {
            std::string first = cmd.substr(0, cmd.find(' '));
            if (first.substr(first.rfind('/') + 1) != "duskwatch")
                continue;
            n[cmd.substr(cmd.rfind(' ') + 1)]++;
        }
        return n;
    }

    cam_test::TempRoot root;
    std::string old_path;
};

} // namespace

TEST_F(DuskwatchWithRegvisor, AutomaticIrisOfAnOv9710)
{
    ASSERT_EQ(i2c_sim_init(0, 0x60, "ov9710"), 0);
    set_reg(0x00, 0x10); /* analog gain */
    set_exposure(600);
    set_keys({{"Properties.ImageSource.Sensor", "ov9710"},
              {"Properties.ImageSource.IrisControl", "yes"},
              {"Properties.ImageSource.IrisControlMethod", "DC"},
              {"ImageSource.I0.IrisControl.Enabled", "yes"}});
    start_regvisor("0.2");
    send("SENSOR:INIT:SET\n");

    /* A bright scene: the lens opens from 153 - 4 by one step a second
     * until the offset reaches its limit of 10. */
    std::string want = "iris 0 255\n";
    for (int ad1 = 148; ad1 >= 139; ad1--)
        want += "iris " + std::to_string(ad1) + " 130\n";
    EXPECT_TRUE(cam_test::wait_until(
        [&] { return stub_log().find("iris 139 130\n") != std::string::npos; }, 40000, 50))
        << stub_log() << output();
    EXPECT_EQ(stub_log(), want) << output();
    EXPECT_EQ(duskwatch_targets(), (std::map<std::string, int>{{"autoiris", 1}}));

    /* Too dark for the sensor (gain above 126): fully open every second. */
    set_reg(0x00, 0x7F);
    EXPECT_TRUE(cam_test::wait_until(
        [&] { return cam_test::count_of(stub_log(), "iris 0 255\n") >= 3; }, 20000, 50))
        << stub_log();

    /* Back to the earlier reading: the lens is driven back to the pair it
     * had, although the loop had sent that pair before. */
    size_t mark = stub_log().size();
    set_reg(0x00, 0x10);
    EXPECT_TRUE(cam_test::wait_until(
        [&] { return stub_log().find("iris 139 130\n", mark) != std::string::npos; }, 20000, 50))
        << stub_log().substr(mark);

    /* Exactly 344 exposure lines hold the lens where the offset has it. */
    set_exposure(344);
    EXPECT_TRUE(cam_test::wait_until(
        [&] { return stub_log().find("iris 143 130\n", mark) != std::string::npos; }, 20000, 50))
        << stub_log().substr(mark);
}

TEST_F(DuskwatchWithRegvisor, FortyInitialisationsLeaveOneDuskwatchPerDevice)
{
    ASSERT_EQ(i2c_sim_init(0, 0x42, "plain8"), 0);
    set_keys({{"Properties.ImageSource.Sensor", "ov7725"},
              {"Properties.ImageSource.ICR", "yes"},
              {"Properties.ImageSource.ImgCtrl", "yes"},
              {"Properties.IR.IR", "yes"},
              {"Properties.ImageSource.IrisControl", "yes"},
              {"ImageSource.I0.IrisControl.Enabled", "yes"}});
    start_regvisor("0.05");
    for (int i = 1; i <= 40; i++) {
        send("SENSOR:INIT:SET\n");
        /* One at a time: two equal lines in one read run once. */
        ASSERT_TRUE(cam_test::wait_until(
            [&] { return cam_test::count_of(output(), "sensor initialize : ICR\n") == i; }, 60000,
            5))
            << i;
    }
    const std::map<std::string, int> one_each = {
        {"ICR", 1}, {"ImgCtrl", 1}, {"WHITELED", 1}, {"autoiris", 1}};
    /* The 160 processes settle as fast as the machine starts them. */
    EXPECT_TRUE(cam_test::wait_until([&] { return duskwatch_targets() == one_each; }, 300000, 50));
    /* And it stays so: nothing still on its way. */
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(duskwatch_targets(), one_each) << output();
    EXPECT_GE(cam_test::count_of(output(), "duskwatch : kill oldPid"), 4 * 39 - 8) << output();
}
