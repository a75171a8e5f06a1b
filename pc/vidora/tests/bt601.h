// The colour a picture's sample should show, by the BT.601 equations in
// floating point: the yardstick the display's tests judge its fixed-point
// conversions against.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace vidora_test
{

// The pixel (x, y) of f as 0x00RRGGBB, from the sample of each plane that
// covers it, at the range the picture declares.
inline uint32_t Bt601Pixel(const AVFrame *f, int x, int y)
{
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    const bool full = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P ||
                      f->format == AV_PIX_FMT_YUVJ422P || f->format == AV_PIX_FMT_YUVJ444P;
    const int cx = x >> d->log2_chroma_w, cy = y >> d->log2_chroma_h;
    const double Y = f->data[0][y * f->linesize[0] + x];
    const double U = f->data[1][cy * f->linesize[1] + cx] - 128.0;
    const double V = f->data[2][cy * f->linesize[2] + cx] - 128.0;
    const double l = full ? Y : (Y - 16) * 255 / 219, c = full ? 1.0 : 255.0 / 224;
    auto byte = [](double v) {
        return static_cast<uint32_t>(std::clamp(std::lround(v), 0L, 255L));
    };
    return byte(l + 1.402 * c * V) << 16 | byte(l - (0.344136 * U + 0.714136 * V) * c) << 8 |
           byte(l + 1.772 * c * U);
}

} // namespace vidora_test
