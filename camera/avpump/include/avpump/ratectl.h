// Encoder rate control: picks the quantiser of the next frame of a
// constant-bit-rate stream so that the encoded sizes follow the target rate.
// A one-pass feedback controller in double precision: it tracks a sequence
// quality (2 / quantiser), the average frame size and the accumulated
// deviation from the target, and dithers the fractional part of the
// quantiser. One variant for MPEG-4 (quantisers up to 31), one for H.264
// (up to 51, a frame-rate-dependent step limit and a periodic quality boost
// at low rates). Each encoder owns one state and uses it from its own thread.
#pragma once

#include <stdint.h>

#define RC_MPEG4_QUANTS 32
#define RC_H264_QUANTS 52

typedef struct RateControl {
    int rtn_quant;      /* the quantiser the caller uses next */
    int64_t frames;     /* updates since start */
    int64_t total_size; /* bytes */
    double framerate;   /* fps / 1000 */
    int target_rate;
    int16_t max_quant, min_quant;
    double quant_error[RC_MPEG4_QUANTS];
    double avg_framesize;
    double target_framesize;
    double sequence_quality;
    int averaging_period;
    int reaction_delay_factor;
    int buffer;
} RateControl;

typedef struct RateControl264 {
    int rtn_quant; /* the quantiser the caller uses next (boost included) */
    int64_t frames;
    double total_size; /* bytes */
    double framerate;  /* fps */
    int target_rate;   /* bit/s */
    int16_t max_quant, min_quant;
    double quant_error[RC_H264_QUANTS];
    double avg_framesize;
    double target_framesize;
    double sequence_quality;
    int averaging_period;
    int reaction_delay_factor;
    int buffer;
    int gop;
    int boost;     /* updates since the last key frame, for the boost */
    int cur_quant; /* the quantiser the controller steps from */
} RateControl264;

void rc_start_mpeg4(RateControl *rc, int target, int reaction_delay, int averaging_period,
                    int buffer, float fps, int max_quant, int min_quant, int init_quant);
/* quant is not used: the controller steps from its own last result. */
void rc_update_mpeg4(RateControl *rc, int quant, int frame_size, int keyframe);
/* A frame that did not fit its slot: frame_size is its size as far as the
 * encoder knows it, at least the slot's capacity. The quantiser steps up at
 * once, so that the picture encoded again (or the next one) is smaller. */
void rc_too_big_mpeg4(RateControl *rc, int quant, int frame_size, int keyframe);

/* The H.264 encoder's settings. A reaction delay of 4 frames lets the
 * average frame size follow a busy picture within a few frames: with a
 * longer one the step-limited quantiser overshoots a steep size curve by the
 * time the average catches up, and swings between its ends every few seconds
 * (blocks, then a burst) instead of settling. */
#define RC_H264_REACTION_DELAY 4
#define RC_H264_AVERAGING_PERIOD 100
#define RC_H264_BUFFER 10

/* The accumulated deviation is held within one second of target bytes
 * either way: a flat scene that undershoots for minutes, or a burst, must not
 * be paid back for seconds at the quantiser's ends once the picture
 * changes. */
void rc_start_h264(RateControl264 *rc, int target, int reaction_delay, int averaging_period,
                   int buffer, int fps, int max_quant, int min_quant, int init_quant, int gop);
void rc_update_h264(RateControl264 *rc, int quant, int frame_size, int keyframe);
void rc_too_big_h264(RateControl264 *rc, int quant, int frame_size, int keyframe);
