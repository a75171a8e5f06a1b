// Conversion of decoded pictures to the viewer's top-down BGR24.
//
// libswscale writes whole vector blocks: past the end of a row whose width
// is not a multiple of its block, and so past the end of a buffer that is
// exactly width x height x 3 bytes. It converts here into a scratch picture
// with aligned, padded rows and a spare row below, and the rows are copied
// out, so the caller's buffer needs exactly width x height x 3 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVFrame;
struct SwsContext;

namespace vidora
{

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

  private:
    SwsContext *sws_ = nullptr;
    int width_ = 0, height_ = 0, format_ = -1;
    bool full_ = false;
    uint8_t *scratch_ = nullptr;
    int scratch_step_ = 0;
};

} // namespace vidora
