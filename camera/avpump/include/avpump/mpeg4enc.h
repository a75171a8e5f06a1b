// MPEG-4 Part 2 encoder on the chip's encoder (/dev/fenc): one context per
// MPEG-4 stream profile. Constant-bit-rate profiles take each frame's
// quantiser from the rate control; every key frame begins with the stored
// 11-byte visual object sequence header. Used only by its video thread.
#pragma once

#include <stdint.h>

#include <avparam/param.h>
#include <avpump/encoder.h>
#include <avpump/ratectl.h>
#include <devsim/fmpeg4.h>

#define MPEG4_DEVICE "/dev/fenc"
#define MPEG4_HEADER_SIZE 11

/* 00 00 01 B0 01 00 00 01 B5 89 13: sequence start, profile and level 1, visual object. */
extern const uint8_t mpeg4_stored_header[MPEG4_HEADER_SIZE];

typedef struct FMpeg4EncContext {
    ProfileParam profile; /* own copy */
    int roi;              /* the ROI flag at creation */
    int fd;               /* -1 when closed */
    RateControl rc;
    int frames;   /* encoded since creation */
    int ref_lost; /* a dropped frame became the reference: key the next */
    int failing;  /* the last frame failed; its run is logged once */
} FMpeg4EncContext;

/* Quantiser of a quality 0..100: 28 x (100 - quality) / 100 + 3. */
int mpeg4_initial_quant(int quality);
/* The set-up record's frame-rate fraction of an fps. */
void mpeg4_frame_rate(float fps, uint32_t *increment, uint32_t *base);

/* *out receives the context whenever it could be allocated, also when the
 * device could not be set up (its encodes then fail). 0 or -1. */
int mpeg4_enc_create(FMpeg4EncContext **out, const ProfileParam *profile);
/* Bytes written at out (stored header and frame) or -1; pic->key receives
 * the frame's key flag. A picture too big for capacity is encoded again, as a
 * key frame, at the quantiser the rate control steps up to, until it fits or
 * the quantiser is at its top. */
int mpeg4_enc_encode(FMpeg4EncContext *ctx, VideoPicture *pic, uint8_t *out, int capacity,
                     int force_key);
void mpeg4_enc_retune(FMpeg4EncContext *ctx, const ProfileParam *profile);
void mpeg4_enc_close(FMpeg4EncContext *ctx);

extern const VideoEncoderOps mpeg4_encoder_ops;
