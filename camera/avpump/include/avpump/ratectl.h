// Encoder rate control: picks the quantiser of each frame of a
// constant-bit-rate stream so that the encoded sizes follow the target rate.
//
// One state per encoder, used from its own thread. What the controller has
// learnt lives in three size predictors, one per kind of frame (key frames,
// the other frame right after a key frame, the other frames), each the log
// of a frame's size times its quantiser's scale; a leaky bucket of about a
// second holds what the stream owes or has in hand. Each frame's quantiser
// comes out of three stages: plan (the bytes the frame, or at 10 fps or
// fewer the window of frames it opens, may take), choose (the lowest
// quantiser the predictors expect to keep to that) and clamp (the step from
// the last frame of its kind, the quantiser range). One variant for MPEG-4
// (quantisers up to 31, size about inverse to the quantiser) and one for
// H.264 (up to 51, size halving every 6 steps).
#pragma once

#include <stdint.h>

/* The two ways the controller plans: above 10 fps a frame is a small part of
 * its second and is planned alone against the bucket; at 10 fps or fewer one
 * frame is a fifth of its second or more and the frames are planned together
 * in windows of up to a second. */
typedef enum RcRegime { RC_PER_FRAME = 0, RC_WINDOWED = 1 } RcRegime;

/* The kinds of frame the predictors tell apart. */
typedef enum RcFrameType {
    RC_OTHER = 0,     /* an other frame */
    RC_KEY = 1,       /* a key frame */
    RC_AFTER_KEY = 2, /* the other frame right after a key frame: it may bring what
                         the key frame left out, or next to nothing */
    RC_FRAME_TYPES = 3
} RcFrameType;

typedef struct RcPredictor {
    double lc; /* log of size x quantiser scale */
    int seen;  /* learnt from a frame the encoder made */
} RcPredictor;

typedef struct RateControl {
    /* set at start */
    int h264;                /* 1: H.264 quantiser scale, 0: MPEG-4 */
    RcRegime regime;         /* from the frame rate */
    double fps;              /* frames per second */
    int second;              /* frames in one second, at least 1 */
    double target_framesize; /* bytes a frame at the target rate */
    int key_interval;        /* frames from key frame to key frame (MPEG-4 learns it) */
    int16_t max_quant, min_quant;
    double weight; /* how fast a predictor follows a smaller frame: 1 / reaction delay */
    int payback;   /* frames over which a deviation from the plan is paid back */
    double credit; /* bytes below the target the bucket may go */

    /* what the stream did */
    RcPredictor pred[RC_FRAME_TYPES];
    double level;       /* the bucket: bytes above the target so far */
    double p_size;      /* the other frames' size lately */
    double refine;      /* share of a key frame's growth a frame below its references brings */
    double refine_rate; /* bytes the last such frame brought a unit of log quantiser scale */
    int refine_by_log;  /* 1: that rate foresaw the last such frame better than the share */
    double p_plan;      /* planned size of an other frame in this group */
    double key_plan;    /* planned size of the group's key frame */
    double frame_cap;   /* largest frame planned: below a slot that was too small, 0: none */
    int64_t frames;     /* frames since start */
    int last_key;       /* frames at the last key frame, -1: none */
    int since_key;      /* other frames since the last key frame */
    int key_size;       /* of the last key frame */
    int key_quant;      /* of the last key frame, -1: none */
    int cur_quant;      /* of the last frame */
    int ref_quant;      /* the finest since the last key frame: the detail the references hold */
    int rtn_quant;      /* of the next frame when it is not a key frame */
    int win_left;       /* windowed: frames left in the planned window, 0: none */
    double win_budget;  /* windowed: bytes the rest of that window may take */
} RateControl;

/* Starts (or restarts after a retune) the MPEG-4 variant. target is bit/s /
 * 1024 as the encoder passes it, a frame then taking target x 125 / fps bytes
 * (1000/1024 of the rate); reaction delay: the frames over which a predictor
 * follows a frame smaller than it said (a bigger one it takes at once);
 * averaging period: the frames over which a deviation from the plan is paid
 * back, at most half a second's; buffer: the frames of target below the
 * target that the bucket may make up later, at most half a second's; the
 * quantiser range; the initial quantiser, which the first frame gets. MPEG-4
 * learns the key-frame interval from the key frames it sees. */
void rc_start_mpeg4(RateControl *rc, int target, int reaction_delay, int averaging_period,
                    int buffer, float fps, int max_quant, int min_quant, int init_quant);

/* The H.264 variant: target in bit/s, gop the key-frame interval. */
#define RC_H264_REACTION_DELAY 4
#define RC_H264_AVERAGING_PERIOD 100
#define RC_H264_BUFFER 10
void rc_start_h264(RateControl *rc, int target, int reaction_delay, int averaging_period,
                   int buffer, int fps, int max_quant, int min_quant, int init_quant, int gop);

/* The frame the encoder made and that was sent: its quantiser, size and
 * whether it was a key frame. */
void rc_update(RateControl *rc, int quant, int frame_size, int keyframe);

/* The quantiser of the next frame, a key frame or an other one. */
int rc_quant(const RateControl *rc, int keyframe);

/* Asked for a frame the encoder made before it is sent: 0, send it; else the
 * quantiser at which the picture goes again as a key frame, because it is a
 * new picture that would take the stream more than half a second above its
 * plan (or a key frame more than a second and a quarter above the target) and
 * a key frame there is expected to take fewer bytes than this frame. The
 * predictors have learnt the frame either way. */
int rc_over_budget(RateControl *rc, int quant, int frame_size, int keyframe);

/* A frame that did not fit its slot: frame_size is its size as far as the
 * encoder knows it, at least the slot's capacity. The predictors learn it and
 * no later frame is planned that big. The quantiser the picture goes again
 * at, as a key frame; quant itself when there is none higher. */
int rc_too_big(RateControl *rc, int quant, int frame_size, int keyframe);

/* The frames the step bound needs to bring the quantiser of frames of one
 * kind from `from` to `to`, key frames stepping once a group (downwards at
 * the bound of a stream below its target): what a picture simpler than the
 * last (or than the initial quantiser says) costs before its frames reach
 * the quantiser its target puts them at. */
int rc_ramp_frames(const RateControl *rc, int keyframe, int from, int to);
