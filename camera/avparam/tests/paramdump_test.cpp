// paramdump against fixture stores: what the daemon makes of a configuration
// must match the golden dumps kept beside the tests. Set CAM_UPDATE_GOLDEN=1
// to write the goldens afresh (then review the difference).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <cambase/base.h>
#include "param_fixture.h"

using namespace avparam_test;

namespace
{

const std::string here = std::string(CAM_SOURCE_DIR) + "/camera/avparam/tests";

Keys read_keys(const std::string &path)
{
    Keys keys;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        keys.push_back({line.substr(0, eq), line.substr(eq + 1)});
    }
    return keys;
}

class Dump : public ::testing::TestWithParam<const char *>
{
};

TEST_P(Dump, MatchesGolden)
{
    std::string name = GetParam();
    Store store(read_keys(here + "/fixtures/" + name + ".keys"));
    nvram_close(); /* the dump runs in its own process over the same store */

    SpawnOptions opts;
    opts.timeout_ms = 20000;
    SpawnResult r = spawn({std::string(CAM_BIN_DIR) + "/paramdump"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string golden_path = here + "/golden/" + name + ".txt";
    if (getenv("CAM_UPDATE_GOLDEN")) {
        cam_test::write_file(golden_path, r.out);
        GTEST_SKIP() << "golden written: " << golden_path;
    }
    EXPECT_EQ(r.out, cam_test::read_file(golden_path)) << "stderr:\n" << r.err;
    if (name == "sony_its") {
        EXPECT_NE(r.err.find("profile[0] Incorrect fps:0, new value 30"), std::string::npos)
            << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, Dump,
                         ::testing::Values("factory", "mt9m112_mp", "sony_its", "tw9910_pal",
                                           "roi"));

} // namespace
