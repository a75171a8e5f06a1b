// The daemon's data-pool output end to end: a profile with the output set
// publishes its frames, poolread (another process) takes them in order, and
// every record is byte for byte a frame that spookd received too.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include <cambase/base.h>
#include <cam_test/child.h>
#include <cam_test/ipc_keys.h>
#include <cam_test/root.h>
#include <cam_test/util.h>

namespace
{

using cam_test::Child;

std::string bin(const char *name)
{
    return std::string(CAM_BIN_DIR) + "/" + name;
}

std::vector<std::string> field_values(const std::string &text, const std::string &line_start,
                                      const std::string &field)
{
    std::vector<std::string> out;
    std::regex re(field + "=([0-9a-zA-Z]+)");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (line.rfind(line_start, 0) == 0 && std::regex_search(line, m, re))
            out.push_back(m[1]);
    }
    return out;
}

/* The daemon with the pool output on a QVGA H.264 profile, and spookd
 * recording every frame it is sent. */
class PoolE2E : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        mkdir(dump.c_str(), 0755);
        setenv("CAM_SYSLOG_FILE", root.path("/syslog").c_str(), 1);
        cam_test::use_private_ipc_keys();
        for (auto [key, value] : std::vector<std::pair<const char *, const char *>>{
                 {"Properties.ImageSource.Sensor", "ov7725"},
                 {"Image.I0.Appearance1.Format", "h264"},
                 {"Image.I0.Appearance1.Resolution", "qvga"},
                 {"Image.I0.Stream1.FPS", "15"},
                 {"Image.I0.Appearance2.Enabled", "no"},
             })
            ASSERT_EQ(spawn({bin("nvram"), "set", key, value}).status, 0) << key;
        cam_test::write_file(root.path("/sim/capture/scene"), "max=640x480\nbox=1\nnoise=3\n");
        /* The daemons' output is the test's own. */
        spookd =
            std::make_unique<Child>(std::vector<std::string>{bin("spookd"), "-f", "-T", dump}, "");
        ASSERT_TRUE(cam_test::wait_until(
            [&] { return access(root.path("/tmp/spook.sock").c_str(), F_OK) == 0; }, 5000, 20));
        avpump = std::make_unique<Child>(std::vector<std::string>{bin("avpump_pool_helper")}, "");
    }
    void TearDown() override
    {
        avpump.reset();
        spookd.reset();
    }

    /* The records poolread printed are frames that follow each other, each
     * byte for byte a frame that spookd got, in the same order. */
    void expect_in_order_and_sent(const std::string &out, size_t records)
    {
        std::vector<std::string> counts = field_values(out, "record", "count");
        std::vector<std::string> crcs = field_values(out, "record", "crc");
        ASSERT_EQ(counts.size(), records) << out;
        ASSERT_FALSE(crcs.empty());
        for (size_t i = 1; i < counts.size(); i++)
            EXPECT_EQ(std::stoul(counts[i]), std::stoul(counts[i - 1]) + 1) << out;
        EXPECT_EQ(cam_test::count_of(out, "fourcc=H264"), (int)records);

        std::string log;
        ASSERT_TRUE(cam_test::wait_until(
            [&] {
                log = cam_test::read_file(dump + "/stream-100.log");
                return log.find("crc=" + crcs.back()) != std::string::npos;
            },
            10000, 50))
            << log;
        std::vector<std::string> sent = field_values(log, "frame", "crc");
        size_t at = 0;
        for (const std::string &crc : crcs) {
            while (at < sent.size() && sent[at] != crc)
                at++;
            ASSERT_LT(at, sent.size()) << "record crc " << crc << " not among the frames sent";
            at++;
        }
    }

    cam_test::TempRoot root;
    std::string dump = root.path("/dump");
    std::unique_ptr<Child> spookd, avpump;
};

TEST_F(PoolE2E, AProfileWithThePoolOutputPublishesItsFramesInOrderAndIntact)
{
    const int records = 30;
    SpawnOptions o;
    o.timeout_ms = 60000;
    SpawnResult r = spawn({bin("poolread"), "-n", std::to_string(records), "-t", "40", "-o",
                           root.path("/pool.bin"), "v0"},
                          o);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_in_order_and_sent(r.out, records);
}

/* Left unread, the stream fills its ring many times over: every record the
 * ring then holds is whole and in order, none written over another. */
TEST_F(PoolE2E, AWrappedRingLeftUnreadIsReadWholeAndInOrder)
{
    SpawnOptions o;
    o.timeout_ms = 60000;
    SpawnResult r = spawn({bin("poolread"), "-w", "10", "-n", "0", "-t", "40", "v0"}, o);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(r.out, m, std::regex("ring first=(\\d+) next=(\\d+) used=(\\d+)")))
        << r.out;
    EXPECT_GT(std::stoul(m[1]), 0u) << "no record was dropped: the ring never wrapped";
    size_t used = std::stoul(m[3]);
    EXPECT_GE(used, 10u) << r.out;
    expect_in_order_and_sent(r.out, used);
}

} // namespace
