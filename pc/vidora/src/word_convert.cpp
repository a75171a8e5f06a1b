#include <vidora/word_convert.h>

#include <algorithm>
#include <climits>

#include <libyuv/convert_argb.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace vidora
{

namespace
{

using AlphaToArgb = int (*)(const uint8_t *, int, const uint8_t *, int, const uint8_t *, int,
                            const uint8_t *, int, uint8_t *, int, const libyuv::YuvConstants *, int,
                            int, int);

// libyuv's conversion of the planes with an alpha plane beside them, which
// gives the fourth byte its value in the same pass; null for a format it
// has none for. full: the format is a full-range ("J") one.
AlphaToArgb alpha_to_argb(int format, bool *full)
{
    *full = false;
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        *full = true;
        [[fallthrough]];
    case AV_PIX_FMT_YUV420P:
        return libyuv::I420AlphaToARGBMatrix;
    case AV_PIX_FMT_YUVJ422P:
        *full = true;
        [[fallthrough]];
    case AV_PIX_FMT_YUV422P:
        return libyuv::I422AlphaToARGBMatrix;
    case AV_PIX_FMT_YUVJ444P:
        *full = true;
        [[fallthrough]];
    case AV_PIX_FMT_YUV444P:
        return libyuv::I444AlphaToARGBMatrix;
    default:
        return nullptr;
    }
}

} // namespace

bool WordConverter::convert(const AVFrame *frame, uint8_t *dst, size_t stride, bool upsideDown,
                            bool mirror)
{
    const int w = frame->width, h = frame->height;
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384 || stride < static_cast<size_t>(w) * 4 ||
        stride > INT_MAX)
        return false;
    bool full = false;
    const AlphaToArgb to_argb = alpha_to_argb(frame->format, &full);
    if (!to_argb)
        return other_.convert(frame, PixelLayout::bgr32, dst, stride, upsideDown, mirror);
    full = full || frame->color_range == AVCOL_RANGE_JPEG;
    if (zeros_.size() < static_cast<size_t>(w))
        zeros_.assign(static_cast<size_t>(w), 0);
    // The alpha plane is one row of zeros read again for every row (a step
    // of 0); a negative height has libyuv write the rows bottom up.
    if (to_argb(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1],
                frame->data[2], frame->linesize[2], zeros_.data(), 0, dst, static_cast<int>(stride),
                full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants, w,
                upsideDown ? -h : h, 0) != 0)
        return false;
    if (mirror)
        for (int y = 0; y < h; y++) {
            auto *row = reinterpret_cast<uint32_t *>(dst + stride * static_cast<size_t>(y));
            std::reverse(row, row + w);
        }
    return true;
}

} // namespace vidora
