#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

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

/* Other frames move by at most a step a frame above 10 fps and come down
 * by at most three at 10 fps or fewer, whatever the sizes (random ones, runs
 * of tiny and huge frames); the first frame after a key frame is not below
 * it. */
TEST(RateControl, OtherFramesStepWithinTheBound)
{
    struct Row {
        int fps, down, up;
    } rows[] = {{30, 1, 1}, {15, 1, 1}, {10, 3, 6}, {5, 3, 6}};
    srand(11);
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.fps << " fps");
        RateControl rc;
        rc_start_h264(&rc, 256000, RC_H264_REACTION_DELAY, RC_H264_AVERAGING_PERIOD, RC_H264_BUFFER,
                      r.fps, 51, 0, 36, 30);
        for (int i = 0; i < 2000; i++) {
            bool key = i % 30 == 0;
            int q = rc_quant(&rc, key);
            int size = i / 100 % 3 == 0   ? rand() % 100
                       : i / 100 % 3 == 1 ? 50000 + rand() % 50000
                                          : rand() % 20000;
            rc_update(&rc, q, size, key);
            int next = rc_quant(&rc, 0);
            ASSERT_GE(next, q - r.down) << "update " << i;
            ASSERT_LE(next, q + r.up) << "update " << i;
            if (key) {
                ASSERT_GE(next, q) << "update " << i;
            }
        }
    }
}

/* A still textured picture: a key frame codes it at its quantiser, an other
 * frame below the finest quantiser its references hold brings a share of
 * the detail between the two again, one at or above it costs nearly nothing.
 * From the second group on the median second spends at least 0.7 of the
 * target on that detail (or its other frames sat at the floor), H.264 and MPEG-4,
 * 5 fps and a group of 30. Once a frame refined, no other frame of its
 * group climbs above the references' quantiser: a frame that refined does
 * not teach the frames after it to cost as much, and a climb would spend
 * the next frames coming back. */
TEST(RateControl, StillPictureSpendsItsTargetRefining)
{
    struct Row {
        bool h264;
        int kbit;
    } rows[] = {{true, 1024}, {true, 256}, {false, 1024}, {false, 256}};
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << (r.h264 ? "H.264 " : "MPEG-4 ") << r.kbit);
        const int fps = 5, gop = 30, floor = r.h264 ? 0 : 1;
        RateControl rc;
        if (r.h264)
            rc_start_h264(&rc, r.kbit * 1000, RC_H264_REACTION_DELAY, RC_H264_AVERAGING_PERIOD,
                          RC_H264_BUFFER, fps, 51, 0, 36, gop);
        else
            rc_start_mpeg4(&rc, r.kbit, 16, 100, 100, (float)fps, 31, 0, 17);
        const double second = r.h264 ? r.kbit * 1000 / 8.0 : r.kbit * 125.0;
        /* The picture at quantiser q, whole: a second of the target at the
         * initial quantiser, half again every 6 steps (MPEG-4: inverse). */
        auto whole = [&](int q) {
            return r.h264 ? second * std::exp2((36 - q) / 6.0) : second * 17.0 / q;
        };
        int ref = 0, q_max = floor;
        bool refined = false; /* an other frame of this group brought detail again */
        double bytes = 0;
        std::vector<double> seconds; /* from the second group on; at the floor: none owed */
        for (int i = 0; i < 4 * gop; i++) {
            bool key = i % gop == 0;
            int q = rc_quant(&rc, key);
            if (!key && refined) {
                EXPECT_LE(q, ref) << "frame " << i << " climbs away from its references";
            }
            double size = key ? whole(q) : q < ref ? 0.85 * (whole(q) - whole(ref)) : 12;
            refined = !key && (refined || q < ref);
            ref = key ? q : std::min(ref, q);
            rc_update(&rc, q, (int)size, key);
            bytes += size;
            if (!key)
                q_max = std::max(q_max, q);
            if ((i + 1) % fps == 0) {
                if (i >= gop)
                    seconds.push_back(q_max > floor ? bytes / second : 1.0);
                bytes = 0;
                q_max = floor;
            }
        }
        std::sort(seconds.begin(), seconds.end());
        EXPECT_GE(seconds[seconds.size() / 2], 0.7) << "median";
    }
}

/* A frame the encoder made goes again only as a key frame the predictors
 * expect smaller than it, and only when it is a key frame far over the
 * bucket or a new picture: not a frame that refines a still picture below
 * its key frame, not one that stepped down across a cliff of the picture's
 * sizes, not one at the top quantiser. */
TEST(RateControl, OverBudgetSendsAgainOnlyFewerBytes)
{
    const int fps = 5, target = 256000, rf = target / 8 / fps; /* 6400 bytes a frame */
    struct Row {
        const char *name;
        int key;  /* the frame in question is a key frame */
        int dq;   /* its quantiser against the last frame's */
        int size; /* its size, in frames of the target */
        bool again;
    } rows[] = {
        {"a picture cut in, at the last quantiser", 0, 0, 12, true},
        {"a picture cut in, one step up", 0, 1, 12, true},
        {"a still picture refined below its key frame", 0, -1, 3, false},
        {"a texture across a cliff, a step down", 0, -1, 8, false},
        {"a picture cut in while stepping down", 0, -1, 18, true},
        {"a key frame of three seconds", 1, 0, 15, true},
        {"a key frame within its second", 1, 0, 4, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        RateControl rc;
        rc_start_h264(&rc, target, RC_H264_REACTION_DELAY, RC_H264_AVERAGING_PERIOD, RC_H264_BUFFER,
                      fps, 51, 0, 36, 30);
        /* A settled picture: key frames of 4 frames' share, others of half
         * a share, at the quantisers the controller picks. */
        for (int i = 0; i < 61; i++) {
            bool key = i % 30 == 0;
            int q = rc_quant(&rc, key);
            rc_update(&rc, q, key ? 4 * rf : rf / 2, key);
        }
        int last = rc.cur_quant;
        int q = std::clamp(r.key ? rc_quant(&rc, 1) : last + r.dq, 0, 51);
        int size = r.size * rf;
        int again = rc_over_budget(&rc, q, size, r.key);
        if (!r.again) {
            EXPECT_EQ(again, 0);
            continue;
        }
        /* Whether the key frame at that quantiser is smaller the encoder
         * judges: the scene test counts the bytes of every try. */
        EXPECT_GT(again, q);
    }
    /* At the top quantiser there is nothing smaller to send. */
    RateControl rc;
    rc_start_h264(&rc, target, RC_H264_REACTION_DELAY, RC_H264_AVERAGING_PERIOD, RC_H264_BUFFER,
                  fps, 51, 0, 51, 30);
    rc_update(&rc, 51, 4 * rf, 1);
    EXPECT_EQ(rc_over_budget(&rc, 51, 40 * rf, 0), 0);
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

/* A still picture whose key frames come down until one no longer fits the
 * slot is the same picture, not a new one: its key frame goes again within
 * two steps of the finest quantiser at which it fits, not at a quantiser of
 * a picture twice the slot's size. */
TEST(RateControl, AKnownPictureTooBigForItsSlotGoesAgainJustBelowIt)
{
    const int fps = 5, slot = 115172;
    for (bool h264 : {true, false}) {
        SCOPED_TRACE(h264 ? "H.264" : "MPEG-4");
        RateControl rc;
        if (h264)
            rc_start_h264(&rc, 1024 * 1024, RC_H264_REACTION_DELAY, RC_H264_AVERAGING_PERIOD,
                          RC_H264_BUFFER, fps, 51, 0, 36, fps);
        else
            rc_start_mpeg4(&rc, 1024, 16, 100, 100, (float)fps, 31, 0, 17);
        /* The key frame fills the slot at quantiser 12; MPEG-4's is a little
         * over it at 4, which its second affords (a step down from 4 costs a
         * third more, and no money in hand pays for it). Other frames cost
         * next to nothing. */
        auto whole = [&](int q) {
            return h264 ? 0.95 * slot * std::exp2((12 - q) / 6.0) : 1.05 * slot * 4.0 / q;
        };
        int q = 0, again = 0;
        for (int i = 0; i < 40 * fps && !again; i++) {
            bool key = i % fps == 0;
            q = rc_quant(&rc, key);
            if (key && whole(q) > slot)
                again = rc_too_big(&rc, q, slot, 1);
            else
                rc_update(&rc, q, key ? (int)whole(q) : 20, key);
        }
        ASSERT_GT(again, 0) << "no key frame came down to the slot";
        EXPECT_GT(again, q);
        EXPECT_LE(whole(again), slot);
        int fits = q; /* the finest quantiser at which the key frame fits */
        while (whole(fits) > slot)
            fits++;
        EXPECT_LE(again, fits + 2) << "from " << q;
    }
}

} // namespace
