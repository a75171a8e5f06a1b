// How ctest counts a test that did not run: skipped only for the reasons
// cam_test/skip.h names, failed for any other (a set-up that failed, a peer
// that did not start). A small project registers a binary of one case per
// ending exactly as the tree registers its tests, and ctest runs it.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include <cambase/base.h>
#include <cam_test/root.h>

namespace
{

TEST(SkipRegistration, OnlyTheSuitesTwoReasonsCountAsSkipped)
{
    cam_test::TempRoot dir;
    const std::string build = dir.path("/build");
    SpawnOptions o;
    o.timeout_ms = 600000; /* a configure and a compile on a loaded machine */
    SpawnResult r =
        spawn({"cmake", "-S", std::string(CAM_SOURCE_DIR) + "/tests/support/tests/skip_fixture",
               "-B", build, "-G", "Ninja", "-DCAM_SOURCE_DIR=" CAM_SOURCE_DIR},
              o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = spawn({"cmake", "--build", build}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = spawn({"ctest", "--test-dir", build}, o);
    EXPECT_NE(r.status, 0) << "the failures count";

    /* "  1/5 Test #1: Ends.Passing ....   Passed    0.01 sec" */
    std::map<std::string, std::string> got;
    std::regex line(R"(Test +#\d+: (\S+) \.*(?:\*\*\*)?\s*(Passed|Failed|Skipped))");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
        got[(*it)[1]] = (*it)[2];
    const std::map<std::string, std::string> want = {
        {"Ends.Passing", "Passed"},
        {"Ends.SkippedWithoutANamespace", "Skipped"},
        {"Ends.SkippedForAG726RateLibavcodecCannotPlay", "Skipped"},
        {"Ends.SkippedForAnyOtherReason", "Failed"},
        {"FailedSetUp.ItsCaseFails", "Failed"},
    };
    EXPECT_EQ(got, want) << r.out;
}

} // namespace
