// H.264 encoder on the chip's hardware encoder (/dev/f264enc): one context
// per H.264 stream profile. Constant-bit-rate profiles take each frame's
// quantiser from the rate control; pictures 1024 pixels wide or more come in
// the capture macroblock layout and are set up with their own request.
// Used only by its video thread.
#pragma once

#include <stdint.h>

#include <avparam/param.h>
#include <avpump/encoder.h>
#include <avpump/ratectl.h>
#include <devsim/favc_h264.h>

#define H264_DEVICE "/dev/f264enc"
#define H264_MB_INFO_BYTES 64 /* per 16 x 16 macroblock */

typedef struct FH264EncContext {
    ProfileParam profile; /* own copy */
    uint8_t *mb_info;     /* only with output flag 2 */
    int mb_info_period;   /* (fps + 5) / 6, kept with mb_info */
    int fd;               /* -1 when closed */
    RateControl rc;
    int quant;          /* for the next frame */
    int frames;         /* encoded since creation */
    int ref_lost;       /* a dropped frame became the reference: key the next */
    int failing;        /* the last frame failed; its run is logged once */
    FavcEncParam setup; /* the set-up record as sent */
} FH264EncContext;

/* Quantiser of a quality 0..100: 29 x (100 - quality) / 100 + 22. */
int h264_initial_quant(int quality);

/* *out receives the context whenever it could be allocated, also when the
 * device could not be set up (its encodes then fail). 0 or -1. */
int h264_enc_create(FH264EncContext **out, const ProfileParam *profile);
/* Encoded length or -1; pic->key receives the driver's key flag. A picture
 * too big for capacity is encoded again, as a key frame, at the quantiser the
 * rate control steps up to, until it fits or the quantiser is at its top. */
int h264_enc_encode(FH264EncContext *ctx, VideoPicture *pic, uint8_t *out, int capacity,
                    int force_key);
void h264_enc_retune(FH264EncContext *ctx, const ProfileParam *profile);
void h264_enc_close(FH264EncContext *ctx);

extern const VideoEncoderOps h264_encoder_ops;
