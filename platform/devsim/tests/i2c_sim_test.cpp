/*
 * Tests the simulated I2C bus by sending messages through dev_open and dev_ioctl on /dev/i2c-0.
 * Results are checked against the same devices seen from the simbusctl tool, run as a separate
 * process, and from the in-process i2c_sim_* calls, along with the transfer log. Each fixture test
 * opens the bus in SetUp and closes it in TearDown. A write message's first byte sets the device's
 * register pointer and the rest are data. A read uses the address with bit 0 set (0x60 writes,
 * 0x61 reads) and returns bytes from the pointer.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include <cambase/base.h>
#include <cam_test/root.h>
#include <devsim/devsim.h>
#include <devsim/devsim_i2c.h>
#include <devsim/i2c_platform.h>

namespace
{

// Sends one message and returns dev_ioctl's result, -1 with errno set on failure; buf points into
// bytes, so a read fills the vector in place.
int xfer(int fd, uint8_t addr, uint8_t flags, std::vector<uint8_t> &bytes)
{
    i2c_platform_msg m{};
    m.addr = addr;
    m.flags = flags;
    m.len = (uint16_t)bytes.size();
    m.buf = bytes.data();
    m.arg = I2C_PLATFORM_BUS_ARG;
    return dev_ioctl(fd, I2C_PLATFORM_XFER, &m);
}

SpawnResult simbusctl(std::vector<std::string> args)
{
    // Puts the tool's path in front of the arguments; the caller checks the exit status and
    // captured stdout.
    args.insert(args.begin(), std::string(CAM_BIN_DIR) + "/simbusctl");
    return spawn(args);
}

class I2cSim : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fd = dev_open("/dev/i2c-0", O_RDWR);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { dev_close(fd); }
    // The log is read under this test's temporary root, so each test starts with its own log.
    std::string log() { return cam_test::read_file(root.path("/sim/i2c-0.log")); }

    cam_test::TempRoot root;
    int fd = -1;
};

} // namespace

TEST_F(I2cSim, WriteThroughBusReadsBackFromAnotherProcess)
{
    ASSERT_EQ(simbusctl({"init", "0x60", "plain8"}).status, 0);
    std::vector<uint8_t> w = {0x12, 0x34};
    // Pointer 0x12, then 0x34 lands in register 0x12, which the tool's get reads back.
    ASSERT_EQ(xfer(fd, 0x60, 0, w), 0);

    SpawnResult g = simbusctl({"get", "0x60", "0x12"});
    EXPECT_EQ(g.status, 0);
    EXPECT_EQ(g.out, "0x34\n");

    ASSERT_EQ(simbusctl({"set", "0x60", "0x13", "0x99"}).status, 0);
    std::vector<uint8_t> reg = {0x13}, val = {0};
    ASSERT_EQ(xfer(fd, 0x60, 0, reg), 0);
    // Register 0x13 was set by the other process; writing 0x13 as the pointer and then reading at
    // 0x61 returns 0x99.
    ASSERT_EQ(xfer(fd, 0x61, I2C_PLATFORM_READ, val), 0);
    EXPECT_EQ(val[0], 0x99);

    EXPECT_EQ(log(), "write 0x60 [12 34]\nwrite 0x60 [13]\nread 0x61 [99]\n");
    SpawnResult l = simbusctl({"log"});
    EXPECT_EQ(l.out, log());
    ASSERT_EQ(simbusctl({"clearlog"}).status, 0);
    EXPECT_EQ(log(), "");
}

TEST_F(I2cSim, Plain8PointerAutoIncrements)
{
    ASSERT_EQ(i2c_sim_init(0, 0x42, "plain8"), 0);
    // Pointer 0xFE: 1 goes to 0xFE, 2 to 0xFF, and 3 to 0x00 after the 8-bit pointer wraps, which
    // the read of register 0 below confirms.
    std::vector<uint8_t> w = {0xFE, 1, 2, 3}; /* wraps past 0xFF to 0x00 */
    ASSERT_EQ(xfer(fd, 0x42, 0, w), 0);
    std::vector<uint8_t> start = {0xFE}, r(3);
    ASSERT_EQ(xfer(fd, 0x42, 0, start), 0);
    ASSERT_EQ(xfer(fd, 0x43, I2C_PLATFORM_READ, r), 0);
    EXPECT_EQ(r, (std::vector<uint8_t>{1, 2, 3}));
    unsigned v = 0;
    ASSERT_EQ(i2c_sim_get(0, 0x42, 0x00, &v), 0);
    EXPECT_EQ(v, 3u);
}

TEST_F(I2cSim, Word16PageSelectPersistsAcrossMessages)
{
    ASSERT_EQ(simbusctl({"init", "0x90", "word16"}).status, 0);
    // On word16 each register is two bytes; page1 writes 0x0001 to register 0xF0, selecting page
    // 1, and w puts 0x0280 in register 0xA6 of that page.
    std::vector<uint8_t> page1 = {0xF0, 0x00, 0x01}, w = {0xA6, 0x02, 0x80};
    ASSERT_EQ(xfer(fd, 0x90, 0, page1), 0);
    ASSERT_EQ(xfer(fd, 0x90, 0, w), 0);
    /* Another open (another command) still sees page 1. */
    int fd2 = dev_open("/dev/i2c-0", O_RDWR);
    std::vector<uint8_t> reg = {0xA6}, r(2), pg = {0xF0}, pr(2);
    ASSERT_EQ(xfer(fd2, 0x90, 0, reg), 0);
    ASSERT_EQ(xfer(fd2, 0x91, I2C_PLATFORM_READ, r), 0);
    EXPECT_EQ(r, (std::vector<uint8_t>{0x02, 0x80}));
    ASSERT_EQ(xfer(fd2, 0x90, 0, pg), 0);
    ASSERT_EQ(xfer(fd2, 0x91, I2C_PLATFORM_READ, pr), 0);
    EXPECT_EQ(pr, (std::vector<uint8_t>{0x00, 0x01}));
    dev_close(fd2);

    EXPECT_EQ(simbusctl({"get", "0x90", "1:0xa6"}).out, "0x280\n");
    EXPECT_EQ(simbusctl({"get", "0x90", "0xa6"}).out, "0x00\n");
    SpawnResult d = simbusctl({"dump", "0x90"});
    // Reading the one 16-bit register 0xF0 moved the pointer to 0xF1, and the page stays 1.
    EXPECT_NE(d.out.find("model word16 pointer 0xf1 page 1"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("page 1\n"), std::string::npos);
}

TEST_F(I2cSim, AbsentDeviceNaks)
{
    std::vector<uint8_t> w = {0x00, 0x01};
    EXPECT_EQ(xfer(fd, 0x60, 0, w), -1) << "never initialised";
    EXPECT_EQ(errno, ENXIO);

    ASSERT_EQ(i2c_sim_init(0, 0x60, "plain8"), 0);
    ASSERT_EQ(simbusctl({"absent", "0x60", "on"}).status, 0);
    std::vector<uint8_t> r = {0};
    EXPECT_EQ(xfer(fd, 0x61, I2C_PLATFORM_READ, r), -1);
    EXPECT_NE(log().find("read 0x61 [ff] NAK"), std::string::npos) << log();
    ASSERT_EQ(simbusctl({"absent", "0x60", "off"}).status, 0);
    EXPECT_EQ(xfer(fd, 0x60, 0, w), 0);
    // get prints with %02x, so 0x01 shows the data byte written before absence is still there.
    EXPECT_EQ(simbusctl({"get", "0x60", "0"}).out, "0x01\n") << "registers survive absence";

    // The fault file makes exactly the next transfer fail; the assertion after it shows it fires
    // once and clears.
    cam_test::write_file(root.path("/sim/faults/i2c-0.nak"), "1");
    EXPECT_EQ(xfer(fd, 0x60, 0, w), -1) << "injected NAK";
    EXPECT_EQ(xfer(fd, 0x60, 0, w), 0) << "fault fired once";
}

TEST_F(I2cSim, ConcurrentMessagesAreEachOneReadModifyWrite)
{
    ASSERT_EQ(i2c_sim_init(0, 0x42, "plain8"), 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([t] {
            int f = dev_open("/dev/i2c-0", O_RDWR);
            for (int i = 0; i < 50; i++) {
                std::vector<uint8_t> w = {(uint8_t)(t * 50 + i), (uint8_t)(i + 1)};
                xfer(f, 0x42, 0, w);
            }
            dev_close(f);
        });
    for (auto &t : ts)
        t.join();
    for (unsigned r = 0; r < 200; r++) {
        unsigned v = 0;
        ASSERT_EQ(i2c_sim_get(0, 0x42, r, &v), 0);
        // For example, register 137 (t=2, i=37) must hold 38; if another thread's message could
        // slip between setting a pointer and storing the data, a value would land in the wrong
        // register.
        EXPECT_EQ(v, r % 50 + 1) << "register " << r;
    }
}

TEST(I2cSimGuard, TransferRequestNeverReachesARealDescriptor)
{
    cam_test::TempRoot root;
    int fd = open("/dev/null", O_RDWR);
    i2c_platform_msg m{};
    // The transfer request on a descriptor that open() returned, not dev_open, must fail with
    // ENOTTY instead of being carried out.
    EXPECT_EQ(dev_ioctl(fd, I2C_PLATFORM_XFER, &m), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fd);
}

TEST(I2cSimCtl, RefusesBadArguments)
{
    cam_test::TempRoot root;
    // Exit status 1 is a failure reported by the simulator (unknown model, uninitialised device).
    // Status 2 is a usage error: 0x100 does not fit the 8-bit register, and frob is no command.
    EXPECT_EQ(simbusctl({"init", "0x60", "nosuchmodel"}).status, 1);
    EXPECT_EQ(simbusctl({"set", "0x60", "0x100", "1"}).status, 2);
    EXPECT_EQ(simbusctl({"get", "0x62", "0"}).status, 1) << "no such device";
    EXPECT_EQ(simbusctl({"frob"}).status, 2);
}
