// User interface of the chip's H.264 encoder driver (/dev/f264enc). The set-up
// record is 52 32-bit words as the driver reads them. The frame record keeps
// the driver's word order, but its address words are native pointers here (a
// 32-bit word cannot hold an address on a 64-bit machine), and it carries the
// capacity of the output buffer, which the driver never exceeds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FAVC_IOCTL_ENCODE_INIT 0x417D
#define FAVC_IOCTL_ENCODE_INIT_MB 0x4173 /* pictures in the capture macroblock layout */
#define FAVC_IOCTL_ENCODE_FRAME 0x4175

#define FAVC_MAX_QUANT 51
#define FAVC_MB_LAYOUT_MIN_WIDTH 1024 /* from this width on pictures come in macroblock layout */

/* Constant words the driver expects in the set-up record. */
#define FAVC_INIT_WORD172 0u
#define FAVC_INIT_WORD176 0xFFFFFFFFu
#define FAVC_INIT_WORD180 0x00020007u
#define FAVC_INIT_WORD204 1u

typedef struct FavcEncParam {
    uint32_t reserved0;  /* 0 */
    uint32_t bit_rate;   /* 4: bit/s */
    uint32_t width;      /* 8: multiple of 16 */
    uint32_t height;     /* 12: multiple of 16 */
    uint32_t frame_rate; /* 16 */
    uint32_t gop;        /* 20 */
    uint32_t max_quant;  /* 24 */
    uint32_t min_quant;  /* 28 */
    uint32_t init_quant; /* 32 */
    uint32_t reserved1[11];
    uint32_t roi_enable; /* 80 */
    uint32_t roi_x;      /* 84 */
    uint32_t roi_y;      /* 88 */
    uint32_t roi_width;  /* 92 */
    uint32_t roi_height; /* 96 */
    uint32_t reserved2[18];
    uint32_t word172; /* 172 */
    uint32_t word176; /* 176 */
    uint32_t word180; /* 180 */
    uint32_t reserved3[5];
    uint32_t word204; /* 204 */
} FavcEncParam;

#ifdef __cplusplus
static_assert(sizeof(FavcEncParam) == 208, "set-up record is 52 words");
static_assert(offsetof(FavcEncParam, init_quant) == 32, "set-up record layout");
static_assert(offsetof(FavcEncParam, roi_enable) == 80, "set-up record layout");
static_assert(offsetof(FavcEncParam, word172) == 172, "set-up record layout");
static_assert(offsetof(FavcEncParam, word204) == 204, "set-up record layout");
#endif

typedef struct FavcEncFrame {
    uint32_t reserved0[5];
    uint32_t word20; /* 0 */
    uint32_t reserved1[2];
    uint32_t quant; /* quantiser of this frame */
    uint32_t reserved2[11];
    uint32_t roi_enable;
    uint32_t roi_x;
    uint32_t roi_y;
    uint32_t reserved3[2];
    uint8_t *bitstream;      /* output address */
    uint32_t length;         /* returned: encoded bytes */
    uint32_t bitstream_size; /* capacity of the output; a frame that does not fit fails */
    uint32_t keyframe;       /* returned: 1 for an IDR picture */
    const uint8_t *y;
    const uint8_t *u;
    const uint8_t *v;
    uint32_t word172;     /* 0 */
    uint32_t force_intra; /* 1: make this frame a key frame */
} FavcEncFrame;

#ifdef __cplusplus
}
#endif
