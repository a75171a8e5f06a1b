// Conversion of decoded pictures to the viewer's BGR pixels: 24-bit BGR, or
// 32-bit words 0x00RRGGBB (B, G, R and a zero byte in memory) as the
// display's surfaces hold them.
//
// libswscale writes whole vector blocks: past the end of a row whose width
// is not a multiple of its block, and so past the end of a buffer that is
// exactly width x height pixels. A picture whose rows are whole blocks is
// converted straight into the caller's rows; any other goes through a
// scratch picture with aligned, padded rows and a spare row below, and its
// rows are copied out. Either way nothing is written outside the picture's
// width x height pixels of the caller's rows.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVFrame;
struct SwsContext;

namespace vidora
{

enum class PixelLayout {
    bgr24, // B, G, R
    bgr32, // B, G, R, 0: a 0x00RRGGBB word
};

class BgrConverter
{
  public:
    BgrConverter() = default;
    BgrConverter(const BgrConverter &) = delete;
    BgrConverter &operator=(const BgrConverter &) = delete;
    ~BgrConverter();

    /* frame (a decoded picture) to BGR24 in dst, frame->width * 3 bytes a
     * row, no padding; nothing is written past width * height * 3 bytes.
     * False for a picture it cannot convert. */
    bool convert(const AVFrame *frame, uint8_t *dst);

    /* frame in layout into rows stride bytes apart (at least a row's
     * worth), top row first; upsideDown turns it upside down, mirror left
     * to right, both by 180 degrees. False for a picture it cannot convert
     * (its rows are then left undefined). */
    bool convert(const AVFrame *frame, PixelLayout layout, uint8_t *dst, size_t stride,
                 bool upsideDown, bool mirror);

    /* Sets up for width x height 4:2:0 pictures (limited range) in layout
     * ahead of the first: a picture of another kind sets up anew. */
    bool prepare(int width, int height, PixelLayout layout);

  private:
    bool prepare(const AVFrame *frame, PixelLayout layout);

    SwsContext *sws_ = nullptr;
    int width_ = 0, height_ = 0, format_ = -1;
    bool full_ = false;
    PixelLayout layout_ = PixelLayout::bgr24;
    uint8_t *scratch_ = nullptr;
    int scratch_step_ = 0;
    // A zero alpha plane for a source read as its YUVA twin, so that the
    // 32-bit pixels come out with their fourth byte 0 in the same pass.
    uint8_t *zeros_ = nullptr;
    int zeros_step_ = 0;
};

} // namespace vidora
