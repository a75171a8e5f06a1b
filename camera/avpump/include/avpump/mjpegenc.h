// MJPEG encoder on the chip's JPEG encoder (/dev/mjenc): one JPEG picture per
// frame for each stream profile with codec type 2, every picture a key frame.
// The JPEG push areas hand pictures to the web server's readers: one System V
// area per picture-size class, guarded by a semaphore. Used only by its video
// thread (the push areas are shared with the readers through the semaphore).
#pragma once

#include <stdint.h>

#include <avparam/param.h>
#include <avpump/encoder.h>
#include <devsim/fmjpeg.h>

#define MJPEG_DEVICE "/dev/mjenc"
#define MJPEG_MB_INFO_BYTES 4 /* dev_curr and dev_post: per 16 x 16 macroblock */

typedef struct FMJpegEncContext {
    FmjpegEncParam setup; /* sent unchanged with every set-up */
    uint8_t *dev_post;    /* only with output flag 2 */
    uint8_t *dev_curr;
    ProfileParam profile; /* own copy */
    int half_fps;         /* (fps + 1) / 2 */
    int pictures;         /* encoded since creation */
    int quality;          /* in use: the profile's, lowered while pictures do not fit */
    int failing;          /* the last picture failed; its run is logged once */
    int fd;               /* -1 when closed */
} FMJpegEncContext;

/* The quality the driver is given: the profile's within 1..100, else 50. */
int mjpeg_quality(int quality);

/* *out receives the context whenever it could be allocated, also when the
 * device could not be set up (its encodes then fail). 0 or -1. */
int mjpeg_enc_create(FMJpegEncContext **out, const ProfileParam *profile);
/* Picture length or -1; pic->key is always 1. A picture too big for
 * capacity is encoded again at a lower quality until it fits; the quality
 * climbs back to the profile's while pictures take less than half. */
int mjpeg_enc_encode(FMJpegEncContext *ctx, VideoPicture *pic, uint8_t *out, int capacity,
                     int force_key);
void mjpeg_enc_retune(FMJpegEncContext *ctx, const ProfileParam *profile);
void mjpeg_enc_close(FMJpegEncContext *ctx);

extern const VideoEncoderOps mjpeg_encoder_ops;

/* ---- JPEG push areas --------------------------------------------------------
 * Layout (little-endian): 0 picture length | 4 semaphore id | 8 state (2: a
 * reader waits; 0: the picture is in place) | 12 the JPEG. */
enum JpegPushOffset {
    JPEG_PUSH_LENGTH = 0,
    JPEG_PUSH_SEMID = 4,
    JPEG_PUSH_STATE = 8,
    JPEG_PUSH_DATA = 12,
};
#define JPEG_PUSH_WAITING 2
#define JPEG_PUSH_READY 0

typedef struct JpegPushClass {
    int max_width;
    int shm_key, sem_key;
    int capacity; /* picture bytes; the segment is 12 more */
} JpegPushClass;

/* The size class of a picture width, or NULL above 1280. */
const JpegPushClass *jpeg_push_class(int width);

typedef struct JpegPushArea {
    const JpegPushClass *cls;
    int shmid, semid;
    uint8_t *addr;
} JpegPushArea;

/* jpeg_server_push_init: the area of the width's class, created with mode
 * 0666 when missing, its semaphore id written in. NULL when there is none. */
JpegPushArea *jpeg_server_push_init(int width);
void jpeg_push_area_close(JpegPushArea *area);
/* 1 when a reader waits (state 2), looked at under the semaphore. */
int jpeg_push_reader_waiting(JpegPushArea *area);
/* Hands a waiting reader the picture. 0, or -1 when it does not fit. */
int jpeg_push(JpegPushArea *area, int width, const uint8_t *jpeg, int length);
