// Decoded pictures into the display's 32-bit words, 0x00RRGGBB (B, G, R and
// a zero byte in memory): the form the window and the back buffer hold.
//
// 4:2:0, 4:2:2 and 4:4:4 pictures (BT.601, limited or full range: every
// picture the viewer's decoders give) are converted by libyuv in one pass,
// the zero byte included; any other goes through BgrConverter.
#pragma once

#include <vidora_rtsp/bgr_convert.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVFrame;

namespace vidora
{

class WordConverter
{
  public:
    /* frame into rows stride bytes apart (at least frame->width words),
     * top row first; upsideDown turns it upside down, mirror left to right,
     * both by 180 degrees. Nothing is written outside the picture's width x
     * height words. False for a picture it cannot convert (its rows are then
     * left undefined). */
    bool convert(const AVFrame *frame, uint8_t *dst, size_t stride, bool upsideDown, bool mirror);

  private:
    std::vector<uint8_t> zeros_; // one row of the zero byte, read for every row
    BgrConverter other_;
};

} // namespace vidora
