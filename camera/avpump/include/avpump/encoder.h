// What the video thread hands every encoder, and the table of encoders by
// codec type. Each encoder module fills its own row; a codec whose row is
// empty is treated like an encoder whose device could not be set up: the
// stream is kept and its encodes fail.
#pragma once

#include <stdint.h>

#include <avparam/param.h>

/* A grabbed picture: planar YUV 4:2:0 in the capture buffer (macroblock
 * layout from 1024 pixels wide on). key receives the encoder's key flag. */
typedef struct VideoPicture {
    const uint8_t *y, *u, *v;
    int width16, height16;
    int key;
} VideoPicture;

typedef struct VideoEncoderOps {
    const char *name;
    /* Makes the context; *enc may be set even on failure (a kept encoder
     * whose encodes fail). 0 or -1. */
    int (*create)(void **enc, const ProfileParam *profile);
    /* Encoded length, or -1; never writes more than capacity bytes. */
    int (*encode)(void *enc, VideoPicture *pic, uint8_t *out, int capacity, int force_key);
    void (*retune)(void *enc, const ProfileParam *profile);
    void (*close)(void *enc);
} VideoEncoderOps;

/* Rows by VideoCodecType (1 MPEG-4, 2 MJPEG, 3 H.264); other indices and
 * codecs whose module is not built are NULL. */
extern const VideoEncoderOps *video_encoders[4];
