#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <avpump/ratectl.h>

namespace
{

constexpr int h264_q0 = 29; /* a profile's compression 60 */

TEST(RateControlMpeg4, LargeFramesRaiseAndTinyFramesLowerByOneAtATime)
{
    RateControl rc;
    rc_start_mpeg4(&rc, 512 * 1024 / 1024, 16, 100, 100, 30.0f, 31, 2, 10);
    double target = rc.target_framesize;
    int prev = rc.rtn_quant;
    for (int i = 0; i < 200; i++) {
        rc_update_mpeg4(&rc, prev, (int)(2 * target), 0);
        EXPECT_LE(std::abs(rc.rtn_quant - prev), 1);
        EXPECT_LE(rc.rtn_quant, 31);
        prev = rc.rtn_quant;
    }
    EXPECT_EQ(rc.rtn_quant, 31);
    for (int i = 0; i < 400; i++) {
        rc_update_mpeg4(&rc, prev, 10, 0);
        EXPECT_LE(prev - rc.rtn_quant, 1);
        EXPECT_GE(rc.rtn_quant, 2);
        prev = rc.rtn_quant;
    }
    EXPECT_EQ(rc.rtn_quant, 2);
}

/* Whatever the sizes, the quantiser stays in range and moves no more than the
 * step limit (the H.264 boost aside, which the low rate rows exclude). */
TEST(RateControl, RandomSizesKeepRangeAndStepLimit)
{
    struct Row {
        int fps, target, step;
    } rows[] = {{30, 512 * 1024, 1}, {15, 2000000, 1}, {10, 256000, 3}, {5, 200000, 3}};
    srand(7);
    for (const Row &r : rows) {
        RateControl264 rc;
        rc_start_h264(&rc, r.target, 16, 100, 10, r.fps, 51, 0, 36, 30);
        int prev = rc.rtn_quant;
        for (int i = 0; i < 3000; i++) {
            int size = rand() % 3 == 0 ? rand() % 200000 : rand() % 50;
            rc_update_h264(&rc, prev, size, i % 30 == 0);
            ASSERT_GE(rc.rtn_quant, 0);
            ASSERT_LE(rc.rtn_quant, 51);
            ASSERT_LE(std::abs(rc.rtn_quant - prev), r.step) << r.fps << " fps, update " << i;
            prev = rc.rtn_quant;
        }
    }
    RateControl rc;
    rc_start_mpeg4(&rc, 256, 16, 100, 100, 25.0f, 31, 0, 5);
    int prev = rc.rtn_quant;
    for (int i = 0; i < 3000; i++) {
        rc_update_mpeg4(&rc, 0, rand() % 2 ? rand() % 100000 : 0, i % 25 == 0);
        ASSERT_GE(rc.rtn_quant, 0);
        ASSERT_LE(rc.rtn_quant, 31);
        ASSERT_LE(std::abs(rc.rtn_quant - prev), 1);
        prev = rc.rtn_quant;
    }
}

/* A stand-in for an encoder: bytes halve every 6 quantiser steps. */
TEST(RateControl, H264ConvergesOnTheTargetRate)
{
    for (int fps : {30, 15, 5}) {
        const int target = 512 * 1024;
        RateControl264 rc;
        rc_start_h264(&rc, target, 16, 100, 10, fps, 51, 0, 36, fps);
        double bytes = 0;
        int n = fps * 60;
        for (int i = 0; i < n; i++) {
            bool key = i % fps == 0;
            int size = (int)(400000.0 * std::pow(2.0, -rc.rtn_quant / 6.0) * (key ? 4 : 1));
            rc_update_h264(&rc, rc.rtn_quant, size, key);
            if (i >= n / 2)
                bytes += size;
        }
        double rate = bytes * 8 / 30.0; /* over the last 30 s */
        EXPECT_NEAR(rate / target, 1.0, 0.1) << fps << " fps";
    }
}

/* A busy picture on a steep encoder: 38 KB a frame at quantiser 17, 3.6 KB
 * at 21, 60 bytes from 25 up (geometric in between), key frames four times
 * that; a flat picture is 60 bytes at any quantiser. */
int steep_size(int q, bool busy, bool key)
{
    double bytes = 60;
    if (busy && q <= 17)
        bytes = 38000;
    else if (busy && q <= 21)
        bytes = 38000 * std::pow(3600.0 / 38000, (q - 17) / 4.0);
    else if (busy && q < 25)
        bytes = 3600 * std::pow(60.0 / 3600, (q - 21) / 4.0);
    return (int)(bytes * (key ? 4 : 1));
}

/* Each second of a busy picture stays near the target with the quantiser
 * settled, and after a long flat scene a busy one is back at the target
 * within 2 s (at 30 fps; at 15 fps the step limit of one a frame takes
 * longer to climb from the bottom), never held at the top quantiser. */
TEST(RateControl, H264FollowsTheTargetEverySecondOnASteepEncoder)
{
    struct Row {
        int target, fps, flat_s, settle_s;
    } rows[] = {{1024 * 1024, 30, 0, 2},  {256 * 1024, 30, 0, 2},  {1024 * 1024, 15, 0, 3},
                {1024 * 1024, 30, 20, 2}, {256 * 1024, 30, 20, 2}, {1024 * 1024, 30, 120, 2}};
    for (const Row &r : rows) {
        RateControl264 rc;
        rc_start_h264(&rc, r.target, RC_H264_REACTION_DELAY, RC_H264_AVERAGING_PERIOD,
                      RC_H264_BUFFER, r.fps, 51, 0, h264_q0, r.fps);
        const int seconds = r.flat_s + 60;
        for (int s = 0; s < seconds; s++) {
            double bytes = 0;
            int qlo = 51, qhi = 0;
            for (int f = 0; f < r.fps; f++) {
                int q = rc.rtn_quant;
                qlo = std::min(qlo, q);
                qhi = std::max(qhi, q);
                bool key = f == 0;
                int size = steep_size(q, s >= r.flat_s, key);
                rc_update_h264(&rc, q, size, key);
                bytes += size;
            }
            if (s < r.flat_s + r.settle_s)
                continue;
            SCOPED_TRACE(::testing::Message() << r.target << " bit/s, " << r.fps << " fps, "
                                              << r.flat_s << " s flat, second " << s);
            EXPECT_NEAR(bytes * 8 / r.target, 1.0, 0.3);
            EXPECT_GE(qlo, 17);
            EXPECT_LE(qhi, 40);
        }
    }
}

/* A noisy picture on the same kind of encoder, as the capture simulator's
 * scene makes it: per-quantiser medians of a 640x480 stream whose noise
 * vanishes between quantisers 19 and 24, each frame anywhere from half to
 * twice its median. Held from the step after a key frame, a quantiser that
 * kept climbing past that floor made whole seconds of a third of the rate. */
TEST(RateControl, H264HoldsEverySecondOfANoisyPictureNearTheTarget)
{
    static const int p_median[] = {13951, 8900, 4364, 1633, 664, 237, 132, 103}; /* q 18..25 */
    static const int key_median[] = {45000, 33209, 23017, 14853, 10275, 5174, 3190, 2887};
    auto median = [](const int *table, int q, int floor) {
        return q < 18 ? table[0] : q <= 25 ? table[q - 18] : floor;
    };
    uint32_t rng = 12345;
    auto spread = [&rng] { /* 0.5 .. 2, geometric */
                           rng = rng * 1664525u + 1013904223u;
                           return std::pow(2.0, (double)(rng >> 8) / (1 << 24) * 2.0 - 1.0);
    };
    const int target = 512 * 1024, fps = 30;
    RateControl264 rc;
    rc_start_h264(&rc, target, RC_H264_REACTION_DELAY, RC_H264_AVERAGING_PERIOD, RC_H264_BUFFER,
                  fps, 51, 0, h264_q0, fps);
    double lo = 2, hi = 0;
    for (int s = 0; s < 600; s++) {
        double bytes = 0;
        for (int f = 0; f < fps; f++) {
            bool key = f == 0;
            int q = rc.rtn_quant;
            int size =
                (int)(spread() * (key ? median(key_median, q, 2000) : median(p_median, q, 60)));
            rc_update_h264(&rc, q, size, key);
            bytes += size;
        }
        if (s >= 2) {
            lo = std::min(lo, bytes * 8 / target);
            hi = std::max(hi, bytes * 8 / target);
        }
    }
    EXPECT_GT(lo, 0.6);
    EXPECT_LT(hi, 1.4);
}

TEST(RateControl, H264BoostsTheKeyFrameOfEachGroupAtLowRates)
{
    RateControl264 rc;
    rc_start_h264(&rc, 64000, 16, 100, 10, 5, 51, 0, 40, 10);
    /* Frames twice the target drive the quantiser to the top; the key frame
     * comes first in each group of ten updates. */
    int size = (int)(2 * rc.target_framesize);
    for (int u = 0; u < 100; u++)
        rc_update_h264(&rc, rc.rtn_quant, size, u % 10 == 0);
    for (int group = 0; group < 3; group++) {
        for (int u = 1; u <= 10; u++) {
            rc_update_h264(&rc, rc.rtn_quant, size, u == 1);
            if (u == 10) {
                /* The next key frame: 5 lower, not below 25. */
                ASSERT_GT(rc.cur_quant, 30);
                EXPECT_EQ(rc.rtn_quant, rc.cur_quant - 5) << group;
            } else {
                EXPECT_EQ(rc.rtn_quant, rc.cur_quant) << group << "/" << u;
            }
        }
    }
    /* Above the low-rate limits there is no boost. */
    RateControl264 fast;
    rc_start_h264(&fast, 64000, 16, 100, 10, 15, 51, 0, 40, 10);
    for (int u = 1; u <= 30; u++) {
        rc_update_h264(&fast, fast.rtn_quant, (int)fast.target_framesize, u % 10 == 1);
        EXPECT_EQ(fast.rtn_quant, fast.cur_quant);
    }
}

TEST(RateControl, QuantiserOneLeavesQualityAndAverageAlone)
{
    RateControl264 rc;
    rc_start_h264(&rc, 512 * 1024, 16, 100, 10, 30, 51, 0, 1, 30);
    double sq = rc.sequence_quality, avg = rc.avg_framesize;
    rc_update_h264(&rc, 1, 100000, 0);
    EXPECT_EQ(rc.sequence_quality, sq);
    EXPECT_EQ(rc.avg_framesize, avg);
    RateControl m;
    rc_start_mpeg4(&m, 512, 16, 100, 100, 30.0f, 31, 0, 1);
    sq = m.sequence_quality;
    avg = m.avg_framesize;
    rc_update_mpeg4(&m, 1, 100000, 0);
    EXPECT_EQ(m.sequence_quality, sq);
    EXPECT_EQ(m.avg_framesize, avg);
}

} // namespace
