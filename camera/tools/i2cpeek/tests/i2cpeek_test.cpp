// i2cpeek against the simulated bus: what it writes the sensor daemon reads,
// what the daemon writes it reads back; bad command lines are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cambase/base.h>
#include <cam_test/root.h>
#include <devsim/devsim_i2c.h>
#include <regvisor/i2c_access.h>

namespace
{

// Each test starts from a simulated bus 0 set up by i2c_sim_init with 0x60 and "plain8", and owns
// a temporary root that the spawned program sees as CAM_ROOT; TearDown closes the test's own bus
// handle.
class I2cpeek : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(i2c_sim_init(0, 0x60, "plain8"), 0); }
    void TearDown() override { i2c_dev_close(); }
    // Runs the built i2cpeek with the given arguments and a 20-second limit, returning its exit
    // status and output.
    SpawnResult run(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {std::string(CAM_BIN_DIR) + "/i2cpeek"};
        argv.insert(argv.end(), args.begin(), args.end());
        SpawnOptions opts;
        opts.timeout_ms = 20000;
        opts.env = {"CAM_ROOT=" + root.dir()};
        return spawn(argv, opts);
    }
    cam_test::TempRoot root;
};

TEST_F(I2cpeek, WritesAndReadsTheBusTheSensorDaemonSees)
{
    // Count 3 means three bytes: 0x10 sets the register pointer, then 0xAA and decimal 187 (0xbb)
    // land in 0x10 and 0x11; the echo prints every byte lowercase as 0x%02x.
    SpawnResult w = run({"0", "0x60", "3", "0x10", "0xAA", "187"});
    EXPECT_EQ(w.status, 0) << w.out;
    EXPECT_EQ(w.out, "i2cpeek 0 0x60 0x10 0xaa 0xbb\n");
    // The test opens its own handle, as the sensor daemon would, to check what reached the device.
    i2c_dev_open();
    EXPECT_EQ(i2c_read8(0x60, 0x10), 0xAA);
    EXPECT_EQ(i2c_read8(0x60, 0x11), 0xBB);

    i2c_dev_open();
    ASSERT_EQ(i2c_write8(0x60, 0x20, 0x5A), 0);
    ASSERT_EQ(i2c_write8(0x60, 0x21, 0x07), 0);
    i2c_dev_close();
    // A one-byte write only moves the pointer, so the read that follows starts at register 0x20.
    EXPECT_EQ(run({"0", "0x60", "1", "040"}).status, 0) << "octal 040 is register 0x20";
    SpawnResult r = run({"1", "0x61", "2"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The read path prints its header without a newline and shows buf[0] as 0 before the transfer;
    // each byte read is followed by a space.
    EXPECT_EQ(r.out, "i2cpeek 1 0x61addr=0x61,waddr=0x01,len=0x02,buf=0x00\n Read: 0x5a 0x07 \n");
}

TEST_F(I2cpeek, BadCommandLinesAreRefused)
{
    // The test expects every one of these lines to exit with 255, including a stray byte after a
    // read count, a byte count that does not match the values given, "08", "+1", and counts
    // outside 1 to 20.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{},
                                               {"2"},
                                               {"x"},
                                               {"1"},
                                               {"1", "0x60"},
                                               {"1", "0x60", "2", "9"},
                                               {"0", "0x60", "2", "1"},
                                               {"0", "0x60", "1", "1", "2"},
                                               {"0", "0x60", "1", "zz"},
                                               {"0", "0x60", "1", "08"},
                                               {"0", "0x60", "1", "+1"},
                                               {"1", "0x60", "0"},
                                               {"1", "0x60", "21"},
                                               {"0", "0x60", "-1"},
                                               /* an address or byte past 8 bits is
                                                  refused, not cut to another one */
                                               {"1", "0x160", "1"},
                                               {"1", "-0xa0", "1"},
                                               {"0", "0x60", "1", "0x1ff"},
                                               {"0", "0x60", "2", "0x10", "-1"}}) {
        std::string line;
        for (auto &a : args)
            line += a + " ";
        SCOPED_TRACE(line);
        SpawnResult r = run(args);
        EXPECT_EQ(r.status, 255);
    }
    SpawnResult r = run({});
    EXPECT_EQ(r.out.substr(0, 47), "read command: [i2cpeek 1 address arg1 arg2 arg3");
    // After all the refused runs, the simulator's log for bus 0 must still be empty.
    std::string log = cam_test::read_file(root.path("/sim/i2c-0.log"));
    EXPECT_EQ(log, "") << "nothing reached the bus";
}

TEST_F(I2cpeek, AMissingDeviceFailsTheTransfer)
{
    // With no device at 0x42 or 0x43, the transfer fails; its negative result is printed as
    // unsigned, so -1 appears as 0xffffffff.
    SpawnResult w = run({"0", "0x42", "1", "0x00"});
    EXPECT_EQ(w.status, 255);
    EXPECT_NE(w.out.find("Error in ioctl I2C_Write(Err:0xffffffff)\n"), std::string::npos) << w.out;
    SpawnResult r = run({"1", "0x43", "1"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Error in ioctl I2C_Read(Err:0xffffffff)\n"), std::string::npos) << r.out;
}

} // namespace
