// Where a luma pixel of a grabbed frame lies. The capture driver delivers a
// plane either as raster rows or in 16x16 macroblock order (the 256 bytes of
// each macroblock one after another, row by row; macroblocks left to right,
// then top to bottom), and says which when the input is opened. In both
// layouts the 16 pixels of one row inside one macroblock lie side by side, so
// the motion detector, the luminance sampler and the drawn OSD text walk the
// plane in such runs through luma_at and never depend on the layout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <avpump/capture.h>

typedef struct LumaPlane {
    uint8_t *y;
    int width16, height16; /* multiples of 16 */
    int macroblock;        /* 1: macroblock order, 0: raster */
} LumaPlane;

/* Address of pixel (x, y); the pixels up to the next multiple of 16 in x
 * follow it directly. */
static inline uint8_t *luma_at(const LumaPlane *p, int x, int y)
{
    if (!p->macroblock)
        return p->y + (size_t)y * p->width16 + x;
    size_t mb = (size_t)(y >> 4) * (p->width16 >> 4) + (size_t)(x >> 4);
    return p->y + mb * 256 + (size_t)(y & 15) * 16 + (size_t)(x & 15);
}

/* The luma plane of the frame last grabbed on an input, in the layout the
 * input was opened with. */
static inline LumaPlane luma_plane(const RawVideoContext *raw)
{
    LumaPlane p;
    p.y = raw->frame;
    p.width16 = raw->width16;
    p.height16 = raw->height16;
    p.macroblock = raw->drv_format == FCAP_FORMAT_MACROBLOCK;
    return p;
}
