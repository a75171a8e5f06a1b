// The display's conversion into 32-bit words, judged by the BT.601
// equations in floating point: every chroma layout and range the decoders
// give, turned every way, at sizes that are no multiple of any vector width,
// into rows wider than the picture.
#include <vidora/word_convert.h>

#include "bt601.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

using namespace vidora;

namespace
{

struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A picture of w x h in format whose samples vary from one to the next
// (within the range the format declares), so that a turned or shifted pixel
// shows.
FramePtr MakePicture(AVPixelFormat format, int w, int h, bool fullRange)
{
    FramePtr f(av_frame_alloc());
    f->format = format;
    f->width = w;
    f->height = h;
    f->color_range = fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
    const int lo = fullRange ? 0 : 16;
    for (int p = 0; p < 3; p++) {
        const int pw = p ? AV_CEIL_RSHIFT(w, d->log2_chroma_w) : w;
        const int ph = p ? AV_CEIL_RSHIFT(h, d->log2_chroma_h) : h;
        const int hi = fullRange ? 255 : p ? 240 : 235;
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++)
                f->data[p][y * f->linesize[p] + x] =
                    static_cast<uint8_t>(lo + (x * 37 + y * 91 + p * 53) % (hi - lo + 1));
    }
    return f;
}

int Furthest(uint32_t a, uint32_t b)
{
    int most = 0;
    for (int shift : {0, 8, 16})
        most = std::max(most, std::abs(static_cast<int>((a >> shift) & 0xff) -
                                       static_cast<int>((b >> shift) & 0xff)));
    return most;
}

} // namespace

TEST(WordConverter, EveryLayoutAndTurnWithinRoundingOfBt601)
{
    struct Case {
        AVPixelFormat format;
        bool full;
        int steps; // how far from the equations the rounding may land
    };
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, false, 2}, {AV_PIX_FMT_YUV420P, true, 2},
        {AV_PIX_FMT_YUVJ420P, true, 2}, {AV_PIX_FMT_YUV422P, false, 2},
        {AV_PIX_FMT_YUVJ422P, true, 2}, {AV_PIX_FMT_YUV444P, false, 2},
        {AV_PIX_FMT_YUVJ444P, true, 2},
    };
    const int w = 37, h = 13, rowWords = 45;
    WordConverter conv;
    for (const Case &c : cases)
        for (bool flip : {false, true})
            for (bool mirror : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << av_get_pix_fmt_name(c.format) << (c.full ? " full" : " limited")
                             << " flip " << flip << " mirror " << mirror);
                FramePtr f = MakePicture(c.format, w, h, c.full);
                // A spare row below and spare words right of the picture:
                // nothing may land there.
                const uint32_t guard = 0xA5A5A5A5;
                std::vector<uint32_t> rows(static_cast<size_t>(rowWords) * (h + 1), guard);
                ASSERT_TRUE(conv.convert(f.get(), reinterpret_cast<uint8_t *>(rows.data()),
                                         rowWords * sizeof(uint32_t), flip, mirror));
                int wrong = 0, strayed = 0;
                for (int y = 0; y <= h; y++)
                    for (int x = 0; x < rowWords; x++) {
                        const uint32_t got = rows[static_cast<size_t>(y) * rowWords + x];
                        if (y == h || x >= w) {
                            strayed += got != guard;
                            continue;
                        }
                        const uint32_t want = vidora_test::Bt601Pixel(
                            f.get(), mirror ? w - 1 - x : x, flip ? h - 1 - y : y);
                        wrong += (got >> 24) != 0 || Furthest(got, want) > c.steps;
                    }
                EXPECT_EQ(wrong, 0);
                EXPECT_EQ(strayed, 0);
            }
}

// A picture it cannot convert is refused, and so are rows too narrow for it.
TEST(WordConverter, RefusesWhatItCannotHold)
{
    WordConverter conv;
    std::vector<uint32_t> rows(64 * 16);
    FramePtr f = MakePicture(AV_PIX_FMT_YUV420P, 64, 16, false);
    EXPECT_FALSE(conv.convert(f.get(), reinterpret_cast<uint8_t *>(rows.data()),
                              63 * sizeof(uint32_t), false, false));
    FramePtr empty(av_frame_alloc());
    empty->format = AV_PIX_FMT_YUV420P;
    EXPECT_FALSE(conv.convert(empty.get(), reinterpret_cast<uint8_t *>(rows.data()),
                              64 * sizeof(uint32_t), false, false));
}
