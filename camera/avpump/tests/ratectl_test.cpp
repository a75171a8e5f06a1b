#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <avpump/ratectl.h>

namespace
{

/* Whatever the sizes, the quantiser of either frame type stays in range. */
TEST(RateControl, RandomSizesKeepTheQuantiserInRange)
{
    struct Row {
        int fps, target, lo;
    } rows[] = {{30, 512 * 1024, 0}, {15, 2000000, 10}, {10, 256000, 0}, {5, 200000, 20}};
    srand(7);
    for (const Row &r : rows) {
        RateControl rc;
        rc_start_h264(&rc, r.target, 16, 100, 10, r.fps, 51, r.lo, 36, 30);
        for (int i = 0; i < 3000; i++) {
            int size = rand() % 3 == 0 ? rand() % 200000 : rand() % 50;
            if (rand() % 50 == 0)
                rc_too_big(&rc, rc.rtn_quant, size, i % 30 == 0);
            else
                rc_update(&rc, rc.rtn_quant, size, i % 30 == 0);
            for (int key : {0, 1}) {
                ASSERT_GE(rc_quant(&rc, key), r.lo) << r.fps << " fps, update " << i;
                ASSERT_LE(rc_quant(&rc, key), 51) << r.fps << " fps, update " << i;
            }
        }
    }
    RateControl rc;
    rc_start_mpeg4(&rc, 256, 16, 100, 100, 25.0f, 31, 0, 5);
    for (int i = 0; i < 3000; i++) {
        rc_update(&rc, rc.rtn_quant, rand() % 2 ? rand() % 100000 : 0, i % 25 == 0);
        for (int key : {0, 1}) {
            ASSERT_GE(rc_quant(&rc, key), 1); /* MPEG-4 has no quantiser 0 */
            ASSERT_LE(rc_quant(&rc, key), 31);
        }
    }
}

/* Stand-ins for the encoders: H.264 bytes halve every 6 quantiser steps,
 * MPEG-4 bytes are inverse to the quantiser, key frames four times the
 * others. */
TEST(RateControl, ConvergesOnTheTargetRate)
{
    for (int fps : {30, 15, 5}) {
        SCOPED_TRACE(::testing::Message() << fps << " fps");
        const int target = 512 * 1024;
        RateControl rc;
        rc_start_h264(&rc, target, RC_H264_REACTION_DELAY, RC_H264_AVERAGING_PERIOD, RC_H264_BUFFER,
                      fps, 51, 0, 36, fps);
        RateControl m;
        rc_start_mpeg4(&m, target / 1024, 16, 100, 100, (float)fps, 31, 0, 10);
        double bytes = 0, mbytes = 0;
        int n = fps * 60;
        for (int i = 0; i < n; i++) {
            bool key = i % fps == 0;
            int q = rc_quant(&rc, key);
            int size = (int)(400000.0 * std::pow(2.0, -q / 6.0) * (key ? 4 : 1));
            rc_update(&rc, q, size, key);
            int mq = rc_quant(&m, key);
            int msize = (int)(30000.0 / mq * (key ? 4 : 1));
            rc_update(&m, mq, msize, key);
            if (i >= n / 2) {
                bytes += size;
                mbytes += msize;
            }
        }
        EXPECT_NEAR(bytes * 8 / 30.0 / target, 1.0, 0.1); /* over the last 30 s */
        /* The MPEG-4 target is in units of 1024 bit/s over thousandths of a
         * frame rate, as its encoder passes them: 1000/1024 of the rate. */
        EXPECT_NEAR(mbytes * 8 / 30.0 / target, 1000.0 / 1024, 0.1);
    }
}

/* A picture that does not fit its slot: the key frame it goes again as is
 * planned below the slot, and no later frame is planned above it; at the
 * top quantiser there is nothing higher to go to. */
TEST(RateControl, AFrameTooBigForItsSlotRaisesTheQuantiserAtOnce)
{
    RateControl rc;
    rc_start_h264(&rc, 10240 * 1024, RC_H264_REACTION_DELAY, RC_H264_AVERAGING_PERIOD,
                  RC_H264_BUFFER, 30, 51, 0, 22, 30);
    for (int i = 0; i < 60; i++) /* a flat picture drives the quantiser down */
        rc_update(&rc, rc_quant(&rc, i % 30 == 0), 200, i % 30 == 0);
    int q = rc_quant(&rc, 0);
    const int slot = 115000;
    int key_q = rc_too_big(&rc, q, slot, 0);
    EXPECT_GE(key_q, q + 6) << "the picture is at least the slot: half of it takes 6 steps";
    EXPECT_GE(rc_quant(&rc, 0), q + 6);

    RateControl m;
    rc_start_mpeg4(&m, 10240, 16, 100, 100, 30.0f, 31, 0, 31);
    EXPECT_EQ(rc_too_big(&m, 31, slot, 1), 31);
}

} // namespace
