// User interface of the chip's MPEG-4 encoder driver (/dev/fenc). The set-up
// record is the driver's 16 32-bit words. The frame record keeps the
// driver's word order, but its address words are native pointers here (a
// 32-bit word cannot hold an address on a 64-bit machine), and it carries the
// capacity of the output buffer, which the driver never exceeds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FMPEG4_IOCTL_ENCODE_INIT 0x4173
#define FMPEG4_IOCTL_ENCODE_FRAME 0x4175

#define FMPEG4_INIT_WORD0 0x00030000u
#define FMPEG4_MAX_QUANT 31

typedef struct Fmpeg4EncParam {
    uint32_t word0;      /* 0: FMPEG4_INIT_WORD0 */
    uint32_t width;      /* 1: multiple of 16 */
    uint32_t height;     /* 2: multiple of 16 */
    uint32_t roi_enable; /* 3 */
    uint32_t roi_x;      /* 4 */
    uint32_t roi_y;      /* 5 */
    uint32_t roi_width;  /* 6 */
    uint32_t roi_height; /* 7 */
    uint32_t rate_incr;  /* 8: frame-rate increment */
    uint32_t rate_base;  /* 9: frame-rate base */
    uint32_t gop;        /* 10 */
    uint32_t word11;     /* 0 */
    uint32_t word12;     /* 0 */
    uint32_t word13;     /* 1 */
    uint32_t word14;     /* 0 */
    uint32_t word15;     /* 0 */
} Fmpeg4EncParam;

#ifdef __cplusplus
static_assert(sizeof(Fmpeg4EncParam) == 64, "set-up record is 16 words");
static_assert(offsetof(Fmpeg4EncParam, rate_incr) == 32, "set-up record layout");
static_assert(offsetof(Fmpeg4EncParam, word13) == 52, "set-up record layout");
#endif

typedef struct Fmpeg4EncFrame {
    uint8_t *bitstream;      /* word 0: output address */
    uint32_t length;         /* word 1: returned, encoded bytes (0 on entry) */
    uint32_t word2;          /* 0 */
    uint32_t word3;          /* 0 */
    uint32_t quant;          /* word 4: 1..31 */
    uint32_t intra;          /* word 5: 1 asks for an intra frame; returned: the frame's key flag */
    const uint8_t *y;        /* word 6 */
    const uint8_t *u;        /* word 7 */
    const uint8_t *v;        /* word 8 */
    uint32_t word9;          /* 0 */
    uint32_t roi_x;          /* word 10 */
    uint32_t roi_y;          /* word 11 */
    uint32_t word12;         /* 0 */
    uint32_t bitstream_size; /* capacity of the output; a frame that does not fit fails */
} Fmpeg4EncFrame;

#ifdef __cplusplus
}
#endif
