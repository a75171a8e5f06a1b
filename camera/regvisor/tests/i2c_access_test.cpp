// Register access, the per-sensor bindings, the registry and the shared
// handler shapes, against the simulated bus.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <cam_test/root.h>
#include <devsim/devsim.h>
#include <devsim/devsim_i2c.h>
#include <regvisor/i2c_access.h>
#include <nvram/nvram.h>
#include <regvisor/sensor.h>

namespace
{

// Closes the bus descriptor and nvram after each test, so no test starts with another's open
// descriptor; each test has its own temporary root for the simulated bus log.
class I2cAccess : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        i2c_dev_close();
        nvram_close();
    }
    std::string bus_log() { return cam_test::read_file(root.path("/sim/i2c-0.log")); }
    cam_test::TempRoot root;
};

/* The capture driver's register file of the sony_its module, answering
 * whatever the test puts in sony_answer. */
std::string sony_answer;
// Each request written to the file; a test checks it to see which register was asked for.
std::string sony_request;
int sony_open(void *, const char *, int)
{
    return 0;
}
ssize_t sony_read(void *, void *buf, size_t n)
{
    // Every read returns the whole answer from its start, cut to n bytes, however often the file
    // is read.
    size_t len = std::min(n, sony_answer.size());
    memcpy(buf, sony_answer.data(), len);
    return (ssize_t)len;
}
ssize_t sony_write(void *, const void *buf, size_t n)
{
    sony_request.assign((const char *)buf, n);
    return (ssize_t)n;
}
void sony_close(void *) {}
// Opens of paths under prefix go to these handlers in the simulator.
const DevSimOps sony_proc = {
    .name = "sony_proc",
    .prefix = "/proc/fcap/sony_its/i2c",
    .priv_size = 0,
    .open = sony_open,
    .ioctl = nullptr,
    .mmap = nullptr,
    .munmap = nullptr,
    .read = sony_read,
    .write = sony_write,
    .close = sony_close,
};
DEVSIM_REGISTER(sony_proc)

} // namespace

TEST_F(I2cAccess, SixteenBitWriteSendsRegisterThenHighThenLowByte)
{
    // The bus log shows the 16-bit write as register, high byte, low byte. The read is a one-byte
    // register write to 0x90 followed by a two-byte read from 0x91.
    ASSERT_EQ(i2c_sim_init(0, 0x90, "word16"), 0);
    i2c_dev_open();
    testing::internal::CaptureStdout();
    EXPECT_EQ(i2c_write16(0x90, 0x34, 0x1234), 0);
    EXPECT_EQ(i2c_read16(0x90, 0x34), 0x1234);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "write[0x34] = 0x1234\nsensor_read[0x34] = 0x1234 (0x12 0x34) \n");
    EXPECT_EQ(bus_log(), "write 0x90 [34 12 34]\nwrite 0x90 [34]\nread 0x91 [12 34]\n");
}

TEST_F(I2cAccess, EightBitReadWritesRegisterToAddressAndReadsFromAddressPlusOne)
{
    ASSERT_EQ(i2c_sim_init(0, 0x60, "plain8"), 0);
    ASSERT_EQ(i2c_sim_set(0, 0x60, 0x00, 0x96), 0);
    const SensorDesc *d = &sensor_ov9655;
    d->open();
    int v = 0;
    // Register 0x100 goes out as 00, so only the low byte of the register number reaches the bus.
    EXPECT_EQ(d->read(0x100, &v), 0) << "registers are taken modulo 256";
    EXPECT_EQ(v, 0x96);
    EXPECT_EQ(d->write(0x11, 0x80), 0);
    d->close();
    EXPECT_EQ(i2c_fd, -1);
    EXPECT_EQ(bus_log(), "write 0x60 [00]\nread 0x61 [96]\nwrite 0x60 [11 80]\n");
}

TEST_F(I2cAccess, FailuresReportAndCloseAsEachRoutineSays)
{
    /* No device at 0x42: every transfer NAKs. */
    i2c_dev_open();
    testing::internal::CaptureStdout();
    // With no device at 0x42, every transfer fails. The three calls show which failures keep the
    // descriptor open and which close it.
    EXPECT_EQ(i2c_write8(0x42, 0x12, 0x80), -1);
    EXPECT_GE(i2c_fd, 0) << "an 8-bit write failure keeps the descriptor";
    EXPECT_EQ(i2c_read8(0x42, 0x12), -1);
    EXPECT_EQ(i2c_fd, -1) << "a read failure closes it";
    i2c_dev_open();
    EXPECT_EQ(i2c_write16(0x90, 0x01, 2), -1);
    EXPECT_EQ(i2c_fd, -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Device writing error 0x12=0x80\n"), std::string::npos) << out;

    /* The binding stores -1, and reports a write the device did not take;
       every failed transfer is counted. */
    int v = 7;
    // The counter is compared relative to its value before, since earlier transfers in this test
    // also failed.
    const unsigned failed = i2c_failed_transfers;
    sensor_ov7725.open();
    EXPECT_EQ(sensor_ov7725.read(0, &v), -1);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(sensor_ov7725.write(0, 1), -1);
    sensor_ov7725.close();
    EXPECT_EQ(i2c_failed_transfers, failed + 2);
}

TEST_F(I2cAccess, OpenFailureLeavesDescriptorClosed)
{
    // With the simulator off, opening fails, yet i2c_dev_open still returns 0 and leaves the
    // descriptor at -1; unsetenv restores the simulator for later tests.
    setenv("CAM_DEVSIM", "off", 1); /* /dev/i2c-0 is then a missing file under the root */
    testing::internal::CaptureStdout();
    EXPECT_EQ(i2c_dev_open(), 0);
    EXPECT_EQ(i2c_fd, -1);
    EXPECT_EQ(i2c_read8(0x42, 0), -1);
    std::string out = testing::internal::GetCapturedStdout();
    unsetenv("CAM_DEVSIM");
    EXPECT_NE(out.find("Device /dev/i2c-0 open error\n"), std::string::npos) << out;
}

TEST_F(I2cAccess, SonyItsReadsThroughTheCaptureDriverFile)
{
    int v = 0;
    // The answer is parsed as hex, so 0x1f reads as 31. The request is the register in hex
    // followed by a newline.
    sony_answer = "0x1f\n";
    EXPECT_EQ(sony_its_read(0x45, &v), 0);
    EXPECT_EQ(v, 31);
    EXPECT_EQ(sony_request, "0x45\n");

    sony_answer = "error\n";
    v = 5;
    testing::internal::CaptureStdout();
    EXPECT_EQ(sony_its_read(0x46, &v), -1);
    // The message shows the register in hex without 0x, and the value v held before the call.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "sony_its_g_addr error 46=5\n");
    EXPECT_EQ(v, 5) << "a failed read stores nothing";
}

TEST_F(I2cAccess, RegistryFindsSourcesWithoutRegardToCase)
{
    struct Case {
        const char *configured;
        const SensorDesc *want;
    } cases[] = {
        {"MT9M131", &sensor_mt9m131}, {"ov7725", &sensor_ov7725}, {"Sony_ITS", &sensor_sony_its},
        {"tw9910", &sensor_tw9910},   {"ov9999", nullptr},        {"", nullptr},
    };
    for (auto &c : cases) {
        // Lookups ignore case; an unknown name or an empty one finds nothing.
        nvram_set_no_modify_flag("Properties.ImageSource.Sensor", c.configured);
        EXPECT_EQ(sensor_find(), c.want) << c.configured;
    }
    int n = 0;
    for (const SensorDesc *const *d = sensor_registry; *d; d++)
        n++;
    // The registry ends with a null entry; it has eleven sensors, the first ov7670 and the last
    // sony_its.
    EXPECT_EQ(n, 11);
    EXPECT_STREQ(sensor_registry[0]->name, "ov7670");
    EXPECT_STREQ(sensor_registry[10]->name, "sony_its");
}

namespace
{

/* A fake sensor over plain registers, for the handler shapes. */
int regs[256];
// Both accessors use only the low byte of the register number.
int fake_read(int reg, int *v)
{
    *v = regs[reg & 0xFF];
    return 0;
}
int fake_write(int reg, int v)
{
    regs[reg & 0xFF] = v;
    return 0;
}
int nop()
{
    return 0;
}
int set_one(int)
{
    return 0;
}
// The two "video" rows let a test show that lookup returns the first match.
const SensorOp fake_ops[] = {
    {.name = "brightness",
     .set = set_one,
     .get = nullptr,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = nullptr},
    {.name = "video", .set = nullptr, .get = nullptr, .inc = nop, .dec = nullptr, .set7 = nullptr},
    {.name = "video",
     .set = set_one,
     .get = nullptr,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = nullptr},
    {},
};
// The last field is null, which is why sensor_find_eptz finds nothing below.
const SensorDesc fake = {"fake", nullptr, nop, fake_read, fake_write, nop, fake_ops, nullptr};

} // namespace

TEST(SensorShapes, OperationLookupIsCaseInsensitiveAndFirstRowWins)
{
    EXPECT_EQ(sensor_find_op(&fake, "Brightness"), &fake_ops[0]);
    EXPECT_EQ(sensor_find_op(&fake, "VIDEO"), &fake_ops[1]);
    EXPECT_EQ(sensor_find_op(&fake, "hue"), nullptr);
    EXPECT_EQ(sensor_find_op(nullptr, "video"), nullptr);
    EXPECT_EQ(sensor_find_op(&fake, nullptr), nullptr);
    EXPECT_EQ(sensor_find_eptz(&fake, "left"), nullptr) << "no electronic-PTZ table";
}

TEST(SensorShapes, ValueMapSetGetIncDec)
{
    int values[21];
    for (int i = 0; i < 21; i++)
        values[i] = 0x100 + i * 3; /* word values; a byte map would mask */
    SensorValueMap m = {0x20, values, 21, 0xFFFF};
    struct SetCase {
        int value, index;
    } sets[] = {{100, 20}, {99, 20}, {4, 0}, {5, 1}, {50, 10}, {-7, 0}, {1000, 20}};
    for (auto &c : sets) {
        sensor_map_set(&fake, &m, c.value);
        EXPECT_EQ(regs[0x20], values[c.index]) << "set " << c.value;
    }
    int got = 0;
    regs[0x20] = values[10];
    EXPECT_EQ(sensor_map_get(&fake, &m, &got), 0);
    // A get reports index × 100 / length: index 10 of 21 gives 47.
    EXPECT_EQ(got, 10 * 100 / 21);
    got = 77;
    regs[0x20] = 0x5555;
    EXPECT_EQ(sensor_map_get(&fake, &m, &got), -1);
    EXPECT_EQ(got, 77) << "no match stores nothing";
    sensor_map_inc(&fake, &m);
    EXPECT_EQ(regs[0x20], 0x5555) << "no map value: inc does nothing";

    regs[0x20] = values[20];
    sensor_map_inc(&fake, &m);
    EXPECT_EQ(regs[0x20], values[20]) << "top of the map";
    sensor_map_dec(&fake, &m);
    EXPECT_EQ(regs[0x20], values[19]);
    regs[0x20] = values[0];
    sensor_map_dec(&fake, &m);
    EXPECT_EQ(regs[0x20], values[0]) << "bottom of the map";

    /* A byte map compares the low 8 bits only. */
    SensorValueMap bytes = {0x21, values, 21, 0xFF};
    // values[3] is 0x109. The byte map compares only 0x09, so the 0x77 above it is ignored and
    // index 3 reports 14.
    regs[0x21] = 0x7700 | (values[3] & 0xFF);
    EXPECT_EQ(sensor_map_get(&fake, &bytes, &got), 0);
    EXPECT_EQ(got, 3 * 100 / 21);
}

TEST(SensorShapes, FlagsSetAndClearOnlyTheirBits)
{
    // Each flag is a register, its bits, and whether it is inverted; an inverted flag set to 1
    // clears its bits and reads back as 1.
    SensorFlag mirror = {0x1E, 0x20, 0};
    SensorFlag inverted = {0x1E, 0x01, 1};
    regs[0x1E] = 0x41;
    int v = -1;
    sensor_flag_set(&fake, &mirror, 1);
    EXPECT_EQ(regs[0x1E], 0x61);
    EXPECT_EQ(sensor_flag_get(&fake, &mirror, &v), 0);
    EXPECT_EQ(v, 1);
    sensor_flag_set(&fake, &mirror, 0);
    EXPECT_EQ(regs[0x1E], 0x41);
    sensor_flag_set(&fake, &inverted, 1);
    EXPECT_EQ(regs[0x1E], 0x40);
    EXPECT_EQ(sensor_flag_get(&fake, &inverted, &v), 0);
    EXPECT_EQ(v, 1);
}

/* The module answers "0x" and the byte: any other answer (an empty read, a
 * torn or garbled line) is a failed read that stores nothing. */
TEST_F(I2cAccess, SonyItsAnswersOtherThanAByteAreFailedReads)
{
    // Each answer lacks either the 0x lead or a clean hex byte followed by the line's end.
    for (const char *answer : {"", "0x", "0xZZ\n", "0x1fjunk\n", "1f\n", "0x-1\n"}) {
        sony_answer = answer;
        int v = 5;
        EXPECT_EQ(sony_its_read(0x45, &v), -1) << answer;
        EXPECT_EQ(v, 5) << answer;
    }
}
