// User interface of the chip's JPEG encoder driver (/dev/mjenc). The set-up
// record is the driver's 60 bytes. The picture record keeps the driver's word
// order, but its address words are native pointers here (a 32-bit word cannot
// hold an address on a 64-bit machine), and it carries the capacity of the
// output buffer, which the driver never exceeds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FMJPEG_IOCTL_ENCODE_CREATE 0x5182
#define FMJPEG_IOCTL_ENCODE_ONE 0x5187

#define FMJPEG_INIT_WORD0 0x00030000u
#define FMJPEG_LAYOUT_RASTER 0
#define FMJPEG_LAYOUT_MACROBLOCK 2
#define FMJPEG_MB_LAYOUT_MIN_WIDTH                                                                 \
    1024                          /* from this width on pictures come in macroblock layout         \
                                   */
#define FMJPEG_DEFAULT_QUALITY 50 /* for a profile quality outside 1..100 */

typedef struct FmjpegEncParam {
    uint32_t word0;     /* 0: FMJPEG_INIT_WORD0 */
    uint8_t components; /* 4: 3 */
    uint8_t pad0[3];
    uint8_t y_h, y_v; /* 8, 9: 2, 2 */
    uint8_t pad1[2];
    uint8_t cb_h, cb_v; /* 12, 13: 1, 1 */
    uint8_t pad2[2];
    uint8_t cr_h, cr_v; /* 16, 17: 1, 1 */
    uint8_t pad3[2];
    uint32_t motion;   /* 20: 1 with encoder motion information */
    uint32_t reserved; /* 24: 0 */
    uint32_t width;    /* 28: multiple of 16 */
    uint32_t height;   /* 32: multiple of 16 */
    uint8_t layout;    /* 36: FMJPEG_LAYOUT_* */
    uint8_t pad4[3];
    uint32_t roi_enable; /* 40 */
    uint32_t roi_x;      /* 44 */
    uint32_t roi_y;      /* 48 */
    uint32_t roi_right;  /* 52: x + width */
    uint32_t roi_bottom; /* 56: y + height */
} FmjpegEncParam;

#ifdef __cplusplus
static_assert(sizeof(FmjpegEncParam) == 60, "set-up record is 60 bytes");
static_assert(offsetof(FmjpegEncParam, y_h) == 8, "set-up record layout");
static_assert(offsetof(FmjpegEncParam, cr_v) == 17, "set-up record layout");
static_assert(offsetof(FmjpegEncParam, width) == 28, "set-up record layout");
static_assert(offsetof(FmjpegEncParam, layout) == 36, "set-up record layout");
static_assert(offsetof(FmjpegEncParam, roi_bottom) == 56, "set-up record layout");
#endif

typedef struct FmjpegEncFrame {
    const uint8_t *y;        /* word 0 */
    const uint8_t *u;        /* word 1 */
    const uint8_t *v;        /* word 2 */
    uint8_t *bitstream;      /* word 3: output address */
    uint32_t length;         /* word 4: returned, bytes of the picture */
    uint32_t quality;        /* word 5: 1..100 */
    uint32_t word6;          /* word 6: 1 in its lowest byte */
    uint32_t roi_enable;     /* word 7 */
    uint32_t roi_x;          /* word 8 */
    uint32_t roi_y;          /* word 9 */
    uint32_t roi_right;      /* word 10 */
    uint32_t roi_bottom;     /* word 11 */
    uint32_t bitstream_size; /* capacity of the output; a picture that does not fit fails */
} FmjpegEncFrame;

#ifdef __cplusplus
}
#endif
