// User interface of the chip's capture driver: the Video4Linux (version 1)
// records and requests it answers, and its three private requests. Request
// numbers are built from the record sizes exactly as the kernel header does,
// so they are right for the machine the program is built for (VIDIOCSWIN
// carries a pointer and differs between 32- and 64-bit builds).
#pragma once

#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VID_TYPE_CAPTURE 1
#define VIDEO_PALETTE_YUV420P 15
#define VIDEO_MAX_FRAME 32

struct video_capability {
    char name[32];
    int type;
    int channels;
    int audios;
    int maxwidth;
    int maxheight;
    int minwidth;
    int minheight;
};

struct video_clip {
    int32_t x, y;
    int32_t width, height;
    struct video_clip *next;
};

struct video_window {
    uint32_t x, y;
    uint32_t width, height;
    uint32_t chromakey;
    uint32_t flags;
    struct video_clip *clips;
    int clipcount;
};

struct video_mbuf {
    int size;
    int frames;
    int offsets[VIDEO_MAX_FRAME];
};

struct video_mmap {
    unsigned int frame;
    int height, width;
    unsigned int format;
};

#define VIDIOCGCAP _IOR('v', 1, struct video_capability)
#define VIDIOCSWIN _IOW('v', 10, struct video_window)
#define VIDIOCSYNC _IOW('v', 18, int)
#define VIDIOCMCAPTURE _IOW('v', 19, struct video_mmap)
#define VIDIOCGMBUF _IOR('v', 20, struct video_mbuf)

/* Private requests of the capture driver; each takes a pointer to a 32-bit
 * value. */
#define FCAP_SET_SENSOR_ID 0x5679    /* sensor identifier of the input */
#define FCAP_SET_FORMAT 0x5678       /* picture format, below */
#define FCAP_SET_STD_SIZE 0x4004660C /* 1: a broadcast-standard width */

#define FCAP_FORMAT_RASTER 0
#define FCAP_FORMAT_MACROBLOCK 2

/* The macroblock ("2D") layout keeps the three planes where the raster
 * layout has them (Y, then U at w*h, V at w*h*5/4) but stores each plane in
 * macroblock order: the luma of each 16x16 macroblock as 256 consecutive
 * bytes, row by row, and each 8x8 chroma block as 64 bytes, macroblocks left
 * to right, then top to bottom. Width and height are multiples of 16. */
static inline void fcap_plane_tile(uint8_t *dst, const uint8_t *src, int w, int h, int bs,
                                   int to_mb)
{
    for (int by = 0; by < h / bs; by++)
        for (int bx = 0; bx < w / bs; bx++) {
            uint8_t *blk = dst + ((size_t)by * (w / bs) + bx) * bs * bs;
            const uint8_t *sblk = src + ((size_t)by * (w / bs) + bx) * bs * bs;
            for (int r = 0; r < bs; r++) {
                size_t raster = ((size_t)by * bs + r) * w + (size_t)bx * bs;
                if (to_mb)
                    memcpy(blk + r * bs, src + raster, bs);
                else
                    memcpy(dst + raster, sblk + r * bs, bs);
            }
        }
}

/* Converts a whole I420 picture between the raster and the macroblock layout. */
static inline void fcap_picture_tile(uint8_t *dst, const uint8_t *src, int w, int h, int to_mb)
{
    size_t ys = (size_t)w * h;
    fcap_plane_tile(dst, src, w, h, 16, to_mb);
    fcap_plane_tile(dst + ys, src + ys, w / 2, h / 2, 8, to_mb);
    fcap_plane_tile(dst + ys * 5 / 4, src + ys * 5 / 4, w / 2, h / 2, 8, to_mb);
}

#ifdef __cplusplus
}
#endif
