// Picture conversion writes the picture's pixels and nothing else, whatever
// the width: a 24-bit buffer ends at a page the test forbids, so one byte
// too many kills the test (libswscale is not instrumented; a guard page sees
// it), and the turned and 32-bit forms are checked against the plain
// picture with marked bytes around and between their rows.
#include <vidora_rtsp/bgr_convert.h>
#include <vidora_test/test_streams.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

using namespace vidora;

namespace
{

/* n writable bytes that end where a PROT_NONE page begins. */
class GuardedBuffer
{
  public:
    explicit GuardedBuffer(size_t n) : n_(n)
    {
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        data_pages_ = (n + page - 1) / page;
        len_ = (data_pages_ + 1) * page;
        base_ = (uint8_t *)mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                -1, 0);
        if (base_ == MAP_FAILED)
            throw std::runtime_error("mmap");
        if (mprotect(base_ + data_pages_ * page, page, PROT_NONE) != 0)
            throw std::runtime_error("mprotect");
    }
    ~GuardedBuffer() { munmap(base_, len_); }
    uint8_t *data() { return base_ + (len_ - (size_t)sysconf(_SC_PAGESIZE)) - n_; }

  private:
    size_t n_, len_, data_pages_;
    uint8_t *base_;
};

/* The first picture of a stream, decoded by libavcodec. */
AVFrame *decode_first(const vidora_test::TestStream &s)
{
    AVCodecID id = s.track.codec == "H264"      ? AV_CODEC_ID_H264
                   : s.track.codec == "MP4V-ES" ? AV_CODEC_ID_MPEG4
                                                : AV_CODEC_ID_MJPEG;
    const AVCodec *codec = avcodec_find_decoder(id);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    bool got = false;
    for (const auto &f : s.frames) {
        av_new_packet(pkt, (int)f.data.size());
        memcpy(pkt->data, f.data.data(), f.data.size());
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        if (avcodec_receive_frame(ctx, frame) == 0) {
            got = true;
            break;
        }
    }
    if (!got) {
        avcodec_send_packet(ctx, nullptr);
        got = avcodec_receive_frame(ctx, frame) == 0;
    }
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    if (!got)
        av_frame_free(&frame);
    return frame;
}

TEST(BgrConvert, WritesNoByteBeyondThePictureAtAnyWidth)
{
    /* Widths where rows end inside a vector block, the camera sizes among
     * them (360x240 MJPEG), and round ones. */
    const int widths[] = {152, 168, 176, 200, 320, 328, 344, 360, 376, 392, 1368, 1912};
    const int h = 48;
    for (const char *codec : {"H264", "MP4V-ES", "JPEG"}) {
        for (int w : widths) {
            SCOPED_TRACE(std::string(codec) + " " + std::to_string(w));
            auto stream = vidora_test::EncodeBars(codec, w, h, 2);
            AVFrame *frame = decode_first(stream);
            ASSERT_NE(frame, nullptr);
            ASSERT_EQ(frame->width, w);
            GuardedBuffer buf((size_t)w * h * 3);
            BgrConverter conv;
            ASSERT_TRUE(conv.convert(frame, buf.data()));
            /* Twice: the second reuses the converter's context and scratch. */
            ASSERT_TRUE(conv.convert(frame, buf.data()));
            /* Top left is the grey bar (75 %), the last pixel the black band. */
            const uint8_t *p = buf.data();
            EXPECT_NEAR(p[0], 191, 12);
            EXPECT_NEAR(p[1], 191, 12);
            EXPECT_NEAR(p[2], 191, 12);
            const uint8_t *last = buf.data() + (size_t)w * h * 3 - 3;
            EXPECT_LT(last[0] + last[1] + last[2], 3 * 30);
            av_frame_free(&frame);
        }
    }
}

/* Either layout, every turn, rows tight or with slack between them: the
 * pixels are the BGR24 picture's, turned, the fourth byte of a 32-bit pixel
 * is 0, and nothing around the picture's pixels (before, between the rows,
 * after) is touched. Widths of whole vector blocks are converted straight
 * into the rows (upside down by a negative step), the others through the
 * scratch picture; one converter serves them all in turn. */
TEST(BgrConvert, TurnedRowsInEitherLayoutHoldThePictureAndNothingElse)
{
    struct Turn {
        bool flip, mirror;
    };
    const Turn turns[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    const int h = 48;
    const size_t pad = 64;
    const uint8_t fill = 0xA5;
    BgrConverter conv;
    for (const char *codec : {"H264", "MP4V-ES", "JPEG"}) {
        for (int w : {176, 168, 360}) {
            auto stream = vidora_test::EncodeBars(codec, w, h, 2);
            AVFrame *frame = decode_first(stream);
            ASSERT_NE(frame, nullptr);
            std::vector<uint8_t> ref((size_t)w * h * 3);
            ASSERT_TRUE(BgrConverter().convert(frame, ref.data()));
            for (PixelLayout layout : {PixelLayout::bgr32, PixelLayout::bgr24}) {
                const size_t bytes = layout == PixelLayout::bgr32 ? 4 : 3, row = w * bytes;
                for (size_t stride : {row, row + 20}) {
                    for (const Turn &t : turns) {
                        SCOPED_TRACE(testing::Message()
                                     << codec << " " << w << " " << bytes * 8 << "-bit stride "
                                     << stride << " flip " << t.flip << " mirror " << t.mirror);
                        std::vector<uint8_t> buf(pad + stride * h + pad, fill);
                        uint8_t *dst = buf.data() + pad;
                        ASSERT_TRUE(conv.convert(frame, layout, dst, stride, t.flip, t.mirror));
                        int wrong = 0, touched = 0;
                        for (size_t i = 0; i < buf.size(); i++) {
                            if (i < pad || i >= pad + stride * h) {
                                touched += buf[i] != fill;
                                continue;
                            }
                            const size_t at = i - pad, y = at / stride, xb = at % stride;
                            if (xb >= row) {
                                touched += buf[i] != fill;
                                continue;
                            }
                            const size_t x = xb / bytes, c = xb % bytes;
                            const size_t sx = t.mirror ? w - 1 - x : x, sy = t.flip ? h - 1 - y : y;
                            const uint8_t want = c == 3 ? 0 : ref[(sy * w + sx) * 3 + c];
                            wrong += buf[i] != want;
                        }
                        EXPECT_EQ(wrong, 0);
                        EXPECT_EQ(touched, 0);
                    }
                }
            }
            av_frame_free(&frame);
        }
    }
}

} // namespace
