// Picture conversion writes exactly width x height x 3 bytes, whatever the
// width: the buffer ends at a page the test forbids, so one byte too many
// kills the test (libswscale is not instrumented; a guard page sees it).
#include <vidora_rtsp/bgr_convert.h>
#include <vidora_test/test_streams.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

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

} // namespace
