// castcfg against golden configurations: each case seeds a private store from
// a small fixture, runs the program and compares /tmp/spook.conf byte for
// byte. CASTCFG_UPDATE_GOLDEN=1 rewrites the golden files (review the diff).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <cam_test/root.h>

namespace
{

std::string data_dir()
{
    const char *d = getenv("CASTCFG_TEST_DATA");
    return d ? d : std::string(CAM_SOURCE_DIR) + "/camera/tools/castcfg/tests";
}

struct CastRun {
    SpawnResult result;
    std::string conf;
    std::string syslog;
};

CastRun run_castcfg_with(const cam_test::TempRoot &root, const std::string &fixture_path,
                         const std::vector<std::string> &args);

CastRun run_castcfg(const cam_test::TempRoot &root, const std::string &fixture,
                    const std::vector<std::string> &args)
{
    return run_castcfg_with(root, data_dir() + "/fixtures/" + fixture + ".nvram", args);
}

CastRun run_castcfg_with(const cam_test::TempRoot &root, const std::string &fixture_path,
                         const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {std::string(CAM_BIN_DIR) + "/castcfg"};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions opts;
    opts.timeout_ms = 20000;
    opts.env = {"CAM_ROOT=" + root.dir(), "CAM_NVRAM_DEFAULT=" + fixture_path,
                "CAM_SYSLOG_FILE=" + root.path("/syslog.txt")};
    CastRun r;
    r.result = spawn(argv, opts);
    r.conf = cam_test::read_file(root.path("/tmp/spook.conf"));
    r.syslog = cam_test::read_file(root.path("/syslog.txt"));
    return r;
}

struct GoldenCase {
    friend void PrintTo(const GoldenCase &c, std::ostream *os) { *os << c.name; }
    const char *name;    /* golden file tests/golden/<name>.conf */
    const char *fixture; /* tests/fixtures/<fixture>.nvram */
    std::vector<std::string> args;
};

class CastcfgGolden : public testing::TestWithParam<GoldenCase>
{
};

TEST_P(CastcfgGolden, WritesTheGoldenConfiguration)
{
    const GoldenCase &c = GetParam();
    cam_test::TempRoot root;
    CastRun r = run_castcfg(root, c.fixture, c.args);
    ASSERT_EQ(r.result.status, 0) << r.result.out << r.result.err;
    std::string golden_path = data_dir() + "/golden/" + c.name + ".conf";
    if (getenv("CASTCFG_UPDATE_GOLDEN"))
        cam_test::write_file(golden_path, r.conf);
    EXPECT_EQ(r.conf, cam_test::read_file(golden_path)) << "golden " << golden_path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CastcfgGolden,
    testing::Values(
        /* MPEG-4 VGA default with its ten aliases, then an MJPEG QVGA profile */
        GoldenCase{"two_profiles", "two_profiles", {}},
        /* "5": profiles and multicast entries 0..4 only */
        GoldenCase{"limit5", "limit", {"5"}},
        /* no argument, or one outside 1..10, reads all fourteen */
        GoldenCase{"limit14", "limit", {}}, GoldenCase{"limit14", "limit", {"12"}},
        GoldenCase{"limit14", "limit", {"5x"}},
        /* G.711: audio0 and amr_output inputs, two blocks per profile, multicast */
        GoldenCase{"g711", "g711", {}},
        /* ROI profiles: /roi%d alias, roi property, no resolution line */
        GoldenCase{"roi", "roi", {}},
        /* MPEG-4 176 wide: the /3gpp handler with the AMR track */
        GoldenCase{"mpeg4_qcif", "mpeg4_qcif", {}}),
    [](const testing::TestParamInfo<GoldenCase> &info) {
        return std::string(info.param.name) + "_" + std::to_string(info.index);
    });

TEST(Castcfg, MulticastAddressThatIsNotIPv4NeverReachesTheFile)
{
    cam_test::TempRoot root;
    CastRun r = run_castcfg(root, "limit", {});
    ASSERT_EQ(r.result.status, 0);
    EXPECT_EQ(r.conf.find("Port 1;"), std::string::npos);
    EXPECT_EQ(r.conf.find("239.1.1.1"), std::string::npos);
    /* the valid entry further on serves profile 1 instead */
    EXPECT_NE(r.conf.find("\tMulticast 0 0 \"239.5.5.1\" 1 7500;\n"), std::string::npos);
    EXPECT_NE(r.syslog.find("multicast 1"), std::string::npos) << r.syslog;
}

TEST(Castcfg, PrintsEachAliasSizeAndReplacesTheFileWhole)
{
    cam_test::TempRoot root;
    cam_test::write_file(root.path("/tmp/spook.conf"), std::string(100000, 'x'));
    CastRun r = run_castcfg(root, "two_profiles", {});
    ASSERT_EQ(r.result.status, 0);
    /* list order: the highest enabled profile first */
    size_t qvga = r.result.out.find("resolution 320x240\n");
    ASSERT_NE(qvga, std::string::npos) << r.result.out;
    EXPECT_GT(r.result.out.find("resolution 640x480\n", qvga), qvga) << r.result.out;
    EXPECT_EQ(r.conf.find('x' + std::string("xxxx")), std::string::npos);
    EXPECT_EQ(r.conf.rfind("FrameHeap 50 0;\n", 0), 0u);
    /* no temporary file is left beside it */
    std::string listing = spawn({"ls", root.path("/tmp")}).out;
    EXPECT_EQ(listing, "spook.conf\n");
}

TEST(Castcfg, UnwritableDirectoryFailsWithItsMessage)
{
    cam_test::TempRoot root;
    std::string tmp = root.path("/tmp");
    ASSERT_EQ(chmod(tmp.c_str(), 0555), 0);
    if (geteuid() == 0) { /* root writes anywhere: take the directory away instead */
        ASSERT_EQ(chmod(tmp.c_str(), 0755), 0);
        std::filesystem::remove_all(tmp);
    }
    CastRun r = run_castcfg(root, "two_profiles", {});
    EXPECT_NE(r.result.status, 0);
    EXPECT_NE(r.result.out.find("Can't open file "), std::string::npos) << r.result.out;
    chmod(tmp.c_str(), 0755);
}

/* Stored values that would make the server refuse its whole configuration:
 * each falls back to its factory value, with a log line naming the key, and
 * the rest of the file stays as it was. */
TEST(Castcfg, OutOfRangeStoredValuesFallBackToTheirFactoryValues)
{
    struct Case {
        const char *key, *value;
        const char *expect; /* a line of the file */
    } cases[] = {
        {"Network.RTSP.Port", "-5", "Port 554;\n"},
        {"Network.RTSP.Port", "0", "Port 554;\n"},
        {"Network.RTSP.Port", "70000", "Port 554;\n"},
        {"Network.RTSP.Port", "rtsp", "Port 554;\n"},
        {"Network.RTSP.Port", "1.2.3.4", "Port 554;\n"},
        {"Network.RTSP.Port", "8554x", "Port 554;\n"},
        {"Network.RTSP.Port", "", "Port 554;\n"},
        {"Network.RTP.StartPort", "70000", "RtpRange 50000 50999;\n"},
        {"Network.RTP.EndPort", "+6000", "RtpRange 5000 50999;\n"},
        {"Network.RTP.EndPort", "4000", "RtpRange 50000 50999;\n"}, /* below StartPort */
        {"Network.RTP.R0.TTL", "300", "\tMulticast 0 0 \"239.7.7.1\" 15 7000;\n"},
        {"Network.RTP.R0.VideoPort", "99999", "\tMulticast 0 0 \"239.7.7.1\" 9 51000;\n"},
        {"Network.RTP.R0.VideoPort", "7000.5", "\tMulticast 0 0 \"239.7.7.1\" 9 51000;\n"},
    };
    std::string base = cam_test::read_file(data_dir() + "/fixtures/two_profiles.nvram");
    base += "Network.RTP.R0.VideoAddress=239.7.7.1\nNetwork.RTP.R0.AudioAddress=239.7.7.2\n"
            "Network.RTP.R0.ProfileNumber=1\nNetwork.RTP.R0.TTL=9\n"
            "Network.RTP.R0.VideoPort=7000\nNetwork.RTP.R0.AudioPort=7002\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        cam_test::TempRoot root;
        /* the case's value replaces the fixture's line for its key */
        std::string fixture, line;
        std::istringstream in(base);
        while (std::getline(in, line))
            if (line.rfind(std::string(c.key) + "=", 0) != 0)
                fixture += line + "\n";
        size_t image = fixture.find("[image]");
        fixture.insert(image, std::string(c.key) + "=" + c.value + "\n");
        std::string path = root.path("/case.nvram");
        cam_test::write_file(path, fixture);

        CastRun r = run_castcfg_with(root, path, {});
        ASSERT_EQ(r.result.status, 0) << r.result.out;
        EXPECT_NE(r.conf.find(c.expect), std::string::npos) << r.conf.substr(0, 400);
        EXPECT_NE(r.syslog.find(c.key), std::string::npos) << r.syslog;
        /* the rest is untouched: both profiles are still served */
        EXPECT_NE(r.conf.find("CallNumber 100;"), std::string::npos);
        EXPECT_NE(r.conf.find("CallNumber 101;"), std::string::npos);
    }
}

} // namespace
