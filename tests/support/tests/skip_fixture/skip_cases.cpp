// One case for each way a test can end, as the registration must count it.
#include <gtest/gtest.h>

#include <cam_test/skip.h>

TEST(Ends, Passing) {}

TEST(Ends, SkippedWithoutANamespace)
{
    CAM_SKIP_WITHOUT_NAMESPACE() << "needs root";
}

TEST(Ends, SkippedForAG726RateLibavcodecCannotPlay)
{
    CAM_SKIP_RATE_LIBAVCODEC_CANNOT_PLAY() << "16 kbit/s";
}

TEST(Ends, SkippedForAnyOtherReason)
{
    GTEST_SKIP() << "the peer did not start";
}

class FailedSetUp : public testing::Test
{
  protected:
    static void SetUpTestSuite() { FAIL() << "the test server did not start"; }
};

TEST_F(FailedSetUp, ItsCaseFails) {}
