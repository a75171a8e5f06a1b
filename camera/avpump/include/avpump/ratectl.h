// Encoder rate control: picks the quantiser of each frame of a
// constant-bit-rate stream so that the encoded sizes follow the target rate.
// A rate model predicts a frame's size from its type (key or not) and its
// quantiser, learnt from the sizes the encoder reports; a leaky bucket of
// about one second holds what the stream owes or has in hand. Key frames get
// their own share of each group of pictures, so that a still picture (whose
// other frames cost nothing) spends its rate on them and a busy one keeps
// them near its other frames. One variant for MPEG-4 (quantisers up to 31,
// size about inverse to the quantiser) and one for H.264 (up to 51, size
// halving every 6 steps). Each encoder owns one state and uses it from its
// own thread.
#pragma once

#include <stdint.h>

#define RC_MPEG4_QUANTS 32
#define RC_H264_QUANTS 52

/* What both variants keep. Sizes are bytes, the bucket's level is what the
 * stream has sent above its target so far (negative: below it). */
typedef struct RcModel {
    int h264;                /* 1: H.264 quantiser scale, 0: MPEG-4 */
    double fps;              /* frames per second */
    double target_framesize; /* bytes a frame at the target rate */
    int second;              /* frames in one second, at least 1 */
    int key_interval;        /* frames from key frame to key frame */
    int16_t max_quant, min_quant;
    double weight;    /* how fast the model follows a size: 1 / reaction delay */
    int payback;      /* frames over which a deviation from the plan is paid back */
    double credit;    /* bytes below the target the bucket may go */
    double level;     /* the bucket: bytes above the target so far */
    double lc[2];     /* log of size x quantiser scale, [0] other frames, [1] key frames */
    double p_size;    /* the other frames' size lately */
    double p_plan;    /* planned size of an other frame in this group */
    double key_plan;  /* planned size of the group's key frame */
    double key_share; /* its share by what key frames cost against the others */
    int since_key;    /* other frames since the last key frame */
    int since_start;  /* frames since start, for learning the key interval */
    int last_key;     /* since_start at the last key frame, -1: none */
    double frame_cap; /* largest frame planned: below a slot that was too small, 0: none */
    int last_quant;   /* of the last frame: the next other frame comes down from it gently */
    int seen;      /* bit 0: an other frame measured, bit 1: a key frame, 2: one right after it */
    int key_size;  /* of the last key frame */
    int key_quant; /* of the last key frame, -1: none */
    int too_big;   /* the last frame tried did not fit its slot */
    int win_left;  /* at 10 fps or fewer: frames left in the planned window, 0: none */
    double win_budget; /* bytes the rest of that window may take */
    double lc_first;   /* as lc[0], of the other frame right after a key frame */
} RcModel;

typedef struct RateControl {
    int rtn_quant;  /* the quantiser of the next frame when it is not a key frame */
    int cur_quant;  /* the quantiser of the last frame */
    int64_t frames; /* updates since start */
    int64_t total_size;
    int target_rate;
    int averaging_period;
    int reaction_delay_factor;
    int buffer;
    RcModel m;
} RateControl;

typedef struct RateControl264 {
    int rtn_quant; /* the quantiser of the next frame when it is not a key frame */
    int64_t frames;
    double total_size;
    int target_rate; /* bit/s */
    int averaging_period;
    int reaction_delay_factor;
    int buffer;
    int gop;
    int cur_quant; /* the quantiser of the last frame */
    RcModel m;
} RateControl264;

/* Settings, both variants: target (H.264: bit/s; MPEG-4: bit/s / 1024 as
 * its encoder passes it, a frame then taking target x 125 / fps bytes, 1000/1024
 * of the rate); reaction delay: the frames over which the model follows a
 * frame smaller than it predicted (a bigger one it takes at once); averaging
 * period: the frames over which a
 * deviation from the plan is paid back, at most half a second's; buffer: the
 * frames of target below the target that the bucket may make up later, at
 * most half a second's; the quantiser range; the initial quantiser, which the
 * first frame gets; H.264's gop, the key-frame interval the plan starts from
 * (MPEG-4 learns it from the key frames it sees). */
void rc_start_mpeg4(RateControl *rc, int target, int reaction_delay, int averaging_period,
                    int buffer, float fps, int max_quant, int min_quant, int init_quant);
/* The frame the encoder made at quant: its size and whether it was a key
 * frame. */
void rc_update_mpeg4(RateControl *rc, int quant, int frame_size, int keyframe);
/* The quantiser of the next frame, for a key frame or another one. */
int rc_quant_mpeg4(const RateControl *rc, int keyframe);
/* A frame that did not fit its slot: frame_size is its size as far as the
 * encoder knows it, at least the slot's capacity. The model learns it and no
 * later frame is planned that big, so that the picture encoded again as a key
 * frame at rc_quant_mpeg4(rc, 1) is smaller. */
void rc_too_big_mpeg4(RateControl *rc, int quant, int frame_size, int keyframe);
/* 1 when a frame the encoder made is too big to send and a key frame at a
 * higher quantiser is planned: a key frame that would take the bucket more
 * than a second and a quarter above the target, or an other frame of a
 * quarter second's excess that would take it half a second above the plan
 * (the picture changed under a low quantiser; the frame after a key frame
 * may be as big as the key frame). The caller encodes the picture again as
 * a key frame at rc_quant_mpeg4(rc, 1) instead of sending it (the model has
 * learnt its size). 0: send it and update. */
int rc_over_budget_mpeg4(RateControl *rc, int quant, int frame_size, int keyframe);

/* The H.264 encoder's settings. */
#define RC_H264_REACTION_DELAY 4
#define RC_H264_AVERAGING_PERIOD 100
#define RC_H264_BUFFER 10

void rc_start_h264(RateControl264 *rc, int target, int reaction_delay, int averaging_period,
                   int buffer, int fps, int max_quant, int min_quant, int init_quant, int gop);
void rc_update_h264(RateControl264 *rc, int quant, int frame_size, int keyframe);
int rc_quant_h264(const RateControl264 *rc, int keyframe);
void rc_too_big_h264(RateControl264 *rc, int quant, int frame_size, int keyframe);
int rc_over_budget_h264(RateControl264 *rc, int quant, int frame_size, int keyframe);
