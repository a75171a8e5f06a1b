/*
 * Checks the simulated H.264 encoder node /dev/f264enc by decoding its output with libavcodec. A
 * test opens the node through Enc, sets it up once with an ENCODE_INIT record built by setup, and
 * then encodes one frame per ioctl. Enc::frame fills the frame record with the quantiser, the
 * key-frame request, an optional region and the three planes of a planar 4:2:0 picture, and
 * returns the bitstream length or -1. Decoder collects each decoded picture's size, key flag,
 * type, macroblock quantiser range and luma. The tests compare these with what was asked, using
 * nal_types for the stream structure and psnr for picture fidelity.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/video_enc_params.h>
}

#include <cam_test/root.h>
#include <devsim/devsim.h>
#include <devsim/favc_h264.h>
#include <devsim/fcap_v4l1.h>

namespace
{

// Builds a set-up record that the encoder accepts; the validation test spoils one field at a time
// to show that each one is checked.
FavcEncParam setup(uint32_t w, uint32_t h, uint32_t fps = 30, uint32_t gop = 30)
{
    FavcEncParam p = {};
    p.bit_rate = 512 * 1024;
    p.width = w;
    p.height = h;
    p.frame_rate = fps;
    p.gop = gop;
    p.max_quant = 51;
    p.min_quant = 0;
    p.init_quant = 30;
    p.word172 = 0;
    p.word176 = 0xFFFFFFFF;
    p.word180 = 0x00020007;
    p.word204 = 1;
    return p;
}

/* A picture with detail and a moving part, so frames carry real residual. */
std::vector<uint8_t> picture(int w, int h, int k)
{
    // The whole buffer starts at 128. Luma fills the first w*h bytes, and the two quarter-size
    // chroma planes follow.
    std::vector<uint8_t> pic((size_t)w * h * 3 / 2, 128);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            pic[(size_t)y * w + x] =
                (uint8_t)((x * 3 + y * 5 + ((x + k * 4) / 16 % 2) * 60) & 0xFF);
    for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < w / 2; x++)
            pic[(size_t)w * h + (size_t)y * (w / 2) + x] = (uint8_t)(100 + (x + k) % 50);
    return pic;
}

struct Decoded {
    int width, height;
    bool key;
    char type;
    // Start at 99 and -1 so that the first block sets both. Without quantiser side data they stay
    // at 99 and -1, and any quantiser check fails.
    int qp_min, qp_max; /* over every macroblock */
    std::vector<uint8_t> luma;
};

/* libavcodec's H.264 decoder is the judge of what the simulator produced. */
struct Decoder {
    AVCodecContext *ctx = nullptr;
    // Packet and frame are allocated by member initialisers before the constructor body runs.
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frm = av_frame_alloc();
    std::vector<Decoded> out;
    Decoder()
    {
        ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        // Asks the decoder to attach each frame's per-block quantisers as side data.
        ctx->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
        // One thread avoids frame threading's output delay, so frames come out as packets are fed.
        ctx->thread_count = 1;
        EXPECT_EQ(avcodec_open2(ctx, nullptr, nullptr), 0);
    }
    ~Decoder()
    {
        av_frame_free(&frm);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
    void drain()
    {
        // Takes every frame that is ready; the loop stops when the decoder wants more input or has
        // finished.
        while (avcodec_receive_frame(ctx, frm) == 0) {
            Decoded d{frm->width,
                      frm->height,
                      frm->key_frame != 0,
                      av_get_picture_type_char(frm->pict_type),
                      99,
                      -1,
                      {}};
            AVFrameSideData *sd = av_frame_get_side_data(frm, AV_FRAME_DATA_VIDEO_ENC_PARAMS);
            if (sd) {
                auto *par = (AVVideoEncParams *)sd->data;
                for (unsigned i = 0; i < par->nb_blocks; i++) {
                    // A block's quantiser is the frame quantiser plus its delta.
                    int q = par->qp + av_video_enc_params_block(par, i)->delta_qp;
                    d.qp_min = std::min(d.qp_min, q);
                    d.qp_max = std::max(d.qp_max, q);
                }
            }
            // Copies only width bytes of each row, dropping the linesize padding, so luma is
            // packed w*h like the test pictures.
            for (int y = 0; y < frm->height; y++)
                d.luma.insert(d.luma.end(), frm->data[0] + (size_t)y * frm->linesize[0],
                              frm->data[0] + (size_t)y * frm->linesize[0] + frm->width);
            out.push_back(std::move(d));
        }
    }
    void feed(const uint8_t *data, size_t n)
    {
        // The packet points into the caller's buffer, which must stay valid for the send call.
        pkt->data = (uint8_t *)data;
        pkt->size = (int)n;
        ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
        drain();
    }
    void flush()
    {
        // A null packet puts the decoder into draining mode, and drain then collects the frames it
        // still holds.
        avcodec_send_packet(ctx, nullptr);
        drain();
    }
};

/* NAL unit types of an Annex B stream, in order. */
std::vector<int> nal_types(const uint8_t *p, size_t n)
{
    std::vector<int> t;
    // Finds 00 00 01 start codes; a four-byte 00 00 00 01 is found by its last three bytes. The
    // type is the low 5 bits of the next byte, for example 5 for an IDR slice, 7 for SPS and 8 for
    // PPS.
    for (size_t i = 0; i + 3 < n; i++)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            t.push_back(p[i + 3] & 0x1F);
            i += 3;
        }
    return t;
}

double psnr(const std::vector<uint8_t> &a, const uint8_t *b, int w, int h, int stride)
{
    double se = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double d = (double)a[(size_t)y * w + x] - b[(size_t)y * stride + x];
            se += d * d;
        }
    double mse = se / ((double)w * h);
    // Identical pictures return 99 instead of an infinite value; an MSE of 1 gives
    // 10*log10(65025), about 48.1 dB.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Enc {
    // Opened in the member initialiser; fd stays -1 if the open fails, and tests check for that.
    int fd = dev_open("/dev/f264enc", O_RDWR);
    ~Enc()
    {
        if (fd >= 0)
            dev_close(fd);
    }
    int frame(const uint8_t *pic, int w, int h, uint32_t qp, bool key, uint8_t *out, uint32_t cap,
              FavcEncFrame *res = nullptr, uint32_t rx = 0, uint32_t ry = 0, int roi = 0)
    {
        FavcEncFrame f = {};
        f.quant = qp;
        f.roi_enable = roi;
        f.roi_x = rx;
        f.roi_y = ry;
        f.bitstream = out;
        f.bitstream_size = cap;
        f.y = pic;
        // U follows the luma plane and V follows U. At 320x240 that puts U at 76800 and V at
        // 96000.
        f.u = pic + (size_t)w * h;
        f.v = pic + (size_t)w * h * 5 / 4;
        f.force_intra = key;
        int r = dev_ioctl(fd, FAVC_IOCTL_ENCODE_FRAME, &f);
        if (res)
            *res = f;
        // On success this is the length the encoder wrote into the record.
        return r < 0 ? -1 : (int)f.length;
    }
};

TEST(F264EncSim, EveryFrameTakesItsQuantiserAndKeyFramesComeOnlyWhenAsked)
{
    cam_test::TempRoot root;
    const int w = 320, h = 240, n = 64;
    Enc e;
    ASSERT_GE(e.fd, 0);
    FavcEncParam p = setup(w, h);
    ASSERT_EQ(dev_ioctl(e.fd, FAVC_IOCTL_ENCODE_INIT, &p), 0);
    std::set<int> keys = {0, 17, 30, 60};
    std::vector<uint8_t> out(200000);
    Decoder dec;
    std::vector<uint32_t> qps;
    for (int i = 0; i < n; i++) {
        // For example, i=17 gives 119 % 45 + 4 = 33.
        uint32_t qp = (uint32_t)(i * 7 % 45) + 4; /* 4..48, jumping about */
        qps.push_back(qp);
        auto pic = picture(w, h, i);
        FavcEncFrame f;
        // Frames 30 and 60 are asked for explicitly; every unasked frame must come out as a P
        // frame, whatever the gop of 30.
        int len = e.frame(pic.data(), w, h, qp, keys.count(i), out.data(), out.size(), &f);
        ASSERT_GT(len, 0) << i;
        EXPECT_EQ(f.keyframe, keys.count(i) ? 1u : 0u) << i;
        std::vector<int> t = nal_types(out.data(), (size_t)len);
        if (keys.count(i)) {
            /* SPS and PPS come before the IDR slice of every key frame. */
            ASSERT_GE(t.size(), 3u);
            auto idr = std::find(t.begin(), t.end(), 5);
            ASSERT_NE(idr, t.end()) << i;
            EXPECT_NE(std::find(t.begin(), idr, 7), idr) << i;
            EXPECT_NE(std::find(t.begin(), idr, 8), idr) << i;
        } else {
            EXPECT_EQ(std::count(t.begin(), t.end(), 7), 0) << i;
            EXPECT_EQ(std::count(t.begin(), t.end(), 5), 0) << i;
        }
        dec.feed(out.data(), (size_t)len);
    }
    dec.flush();
    ASSERT_EQ(dec.out.size(), (size_t)n);
    for (int i = 0; i < n; i++) {
        const Decoded &d = dec.out[i];
        EXPECT_EQ(d.width, w);
        EXPECT_EQ(d.height, h);
        EXPECT_EQ(d.key, keys.count(i) == 1) << i;
        EXPECT_EQ(d.type, keys.count(i) ? 'I' : 'P') << i;
        // Every macroblock carries exactly the quantiser asked for that frame.
        EXPECT_EQ(d.qp_min, (int)qps[i]) << i;
        EXPECT_EQ(d.qp_max, (int)qps[i]) << i;
    }
    std::string log = cam_test::read_file(root.path("/sim/f264enc.log"));
    EXPECT_NE(log.find("ENCODE_INIT 320x240 fps=30 gop=30"), std::string::npos);
    EXPECT_NE(log.find("frame 17 qp=" + std::to_string(qps[17]) + " type=I size="),
              std::string::npos);
}

TEST(F264EncSim, AFrameOverCapacityIsDroppedUnwrittenAndOnlyAnAskedKeyFrameFollows)
{
    cam_test::TempRoot root;
    const int w = 320, h = 240;
    Enc e;
    FavcEncParam p = setup(w, h);
    ASSERT_EQ(dev_ioctl(e.fd, FAVC_IOCTL_ENCODE_INIT, &p), 0);
    // Filled with 0xEE so that any byte written by a dropped frame would be noticed.
    std::vector<uint8_t> out(100000, 0xEE);
    Decoder dec;
    auto pic0 = picture(w, h, 0);
    int len = e.frame(pic0.data(), w, h, 30, true, out.data(), 90000);
    ASSERT_GT(len, 0);
    dec.feed(out.data(), len);
    std::fill(out.begin(), out.end(), 0xEE);
    auto pic1 = picture(w, h, 1);
    errno = 0;
    // Quantiser 2 cannot fit in 64 bytes, so the frame is refused with ENOSPC and nothing is
    // written.
    EXPECT_EQ(e.frame(pic1.data(), w, h, 2, false, out.data(), 64), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
    /* Like the chip, it does not decide on key frames itself: the next frame
     * is a P frame unless the caller asks, which is the caller's duty after
     * dropping one. */
    FavcEncFrame f;
    len = e.frame(pic1.data(), w, h, 30, false, out.data(), 90000, &f);
    ASSERT_GT(len, 0);
    EXPECT_EQ(f.keyframe, 0u);
    len = e.frame(pic1.data(), w, h, 30, true, out.data(), 90000, &f);
    ASSERT_GT(len, 0);
    EXPECT_EQ(f.keyframe, 1u);
    dec.feed(out.data(), len);
    dec.flush();
    // Only the first key frame and the asked key frame were fed; the P frame after the drop was
    // left out.
    ASSERT_EQ(dec.out.size(), 2u);
    // The decoded key frame is compared with the picture it was made from.
    EXPECT_GT(psnr(dec.out[1].luma, pic1.data(), w, h, w), 30.0);
    EXPECT_NE(cam_test::read_file(root.path("/sim/f264enc.log")).find("over capacity 64, dropped"),
              std::string::npos);
}

TEST(F264EncSim, MacroblockLayoutAndRegionOfInterestEncodeTheRightPicture)
{
    cam_test::TempRoot root;
    {
        const int w = 1280, h = 1024;
        Enc e;
        FavcEncParam p = setup(w, h, 15, 15);
        // At 1280x1024 the raster set-up is refused, and the set-up for macroblock layout is
        // accepted.
        EXPECT_EQ(dev_ioctl(e.fd, FAVC_IOCTL_ENCODE_INIT, &p), -1); /* raster request refused */
        ASSERT_EQ(dev_ioctl(e.fd, FAVC_IOCTL_ENCODE_INIT_MB, &p), 0);
        auto pic = picture(w, h, 3);
        std::vector<uint8_t> mb(pic.size());
        // A last argument of 1 converts the raster picture into macroblock layout for the encoder.
        fcap_picture_tile(mb.data(), pic.data(), w, h, 1);
        std::vector<uint8_t> out(w * h * 3 / 2);
        int len = e.frame(mb.data(), w, h, 12, true, out.data(), out.size());
        ASSERT_GT(len, 0);
        Decoder dec;
        dec.feed(out.data(), len);
        dec.flush();
        ASSERT_EQ(dec.out.size(), 1u);
        EXPECT_EQ(dec.out[0].width, w);
        // The decoded picture is compared with the raster original.
        EXPECT_GT(psnr(dec.out[0].luma, pic.data(), w, h, w), 35.0);
    }
    {
        const int w = 640, h = 480;
        Enc e;
        FavcEncParam p = setup(w, h);
        // A 320x240 region at (160, 96) lies inside 640x480.
        p.roi_enable = 1;
        p.roi_x = 160;
        p.roi_y = 96;
        p.roi_width = 320;
        p.roi_height = 240;
        ASSERT_EQ(dev_ioctl(e.fd, FAVC_IOCTL_ENCODE_INIT, &p), 0);
        auto pic = picture(w, h, 5);
        std::vector<uint8_t> out(w * h);
        int len = e.frame(pic.data(), w, h, 12, true, out.data(), out.size(), nullptr, 160, 96, 1);
        ASSERT_GT(len, 0);
        // 400 + 320 = 720 exceeds the width of 640.
        EXPECT_EQ(e.frame(pic.data(), w, h, 12, false, out.data(), out.size(), nullptr, 400, 96, 1),
                  -1); /* the region would leave the picture */
        Decoder dec;
        dec.feed(out.data(), len);
        dec.flush();
        ASSERT_EQ(dec.out.size(), 1u);
        // The stream holds only the region, so it decodes at the region's size.
        EXPECT_EQ(dec.out[0].width, 320);
        EXPECT_EQ(dec.out[0].height, 240);
        std::vector<uint8_t> region;
        // Takes rows 96..335 and columns 160..479 of the source luma.
        for (int y = 96; y < 96 + 240; y++)
            region.insert(region.end(), pic.begin() + (size_t)y * w + 160,
                          pic.begin() + (size_t)y * w + 480);
        EXPECT_GT(psnr(dec.out[0].luma, region.data(), 320, 240, 320), 35.0);
    }
}

TEST(F264EncSim, SetUpAndFrameRecordsAreChecked)
{
    cam_test::TempRoot root;
    // Each case breaks one field of an otherwise valid set-up, and every one must fail with
    // EINVAL.
    struct Case {
        const char *what;
        void (*spoil)(FavcEncParam &);
    } cases[] = {
        {"width not a multiple of 16", [](FavcEncParam &p) { p.width = 328; }},
        {"max quantiser", [](FavcEncParam &p) { p.max_quant = 31; }},
        {"constant word 180", [](FavcEncParam &p) { p.word180 = 0; }},
        {"constant word 176", [](FavcEncParam &p) { p.word176 = 0; }},
        {"gop 0", [](FavcEncParam &p) { p.gop = 0; }},
        {"region outside",
         [](FavcEncParam &p) {
             p.roi_enable = 1;
             // 320 + 480 = 800 exceeds the width of 640.
             p.roi_x = 320;
             p.roi_width = 480;
             p.roi_height = 240;
         }},
    };
    for (const Case &c : cases) {
        Enc e;
        FavcEncParam p = setup(640, 480);
        c.spoil(p);
        EXPECT_EQ(dev_ioctl(e.fd, FAVC_IOCTL_ENCODE_INIT, &p), -1) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }
    Enc e;
    std::vector<uint8_t> pic = picture(320, 240, 0), out(100000);
    // A frame on a node that has not been set up fails.
    EXPECT_EQ(e.frame(pic.data(), 320, 240, 30, true, out.data(), out.size()), -1); /* not set up */
    FavcEncParam p = setup(320, 240);
    ASSERT_EQ(dev_ioctl(e.fd, FAVC_IOCTL_ENCODE_INIT, &p), 0);
    EXPECT_EQ(dev_ioctl(e.fd, FAVC_IOCTL_ENCODE_INIT, &p), -1); /* only once */
    // Quantiser 52 is refused; 51 and 0, the two ends of the range, are both accepted.
    EXPECT_EQ(e.frame(pic.data(), 320, 240, 52, true, out.data(), out.size()), -1);
    EXPECT_GT(e.frame(pic.data(), 320, 240, 51, true, out.data(), out.size()), 0);
    EXPECT_GT(e.frame(pic.data(), 320, 240, 0, false, out.data(), out.size()), 0);
    /* The frame fault is looked for at most once a second. */
    cam_test::write_file(root.path("/sim/faults/f264enc.frame"), "1");
    int failed = 0;
    // Encodes up to 400 frames 10 ms apart, roughly four seconds, which is enough for the
    // at-most-once-a-second lookup to see the fault.
    for (int i = 0; i < 400 && !failed; i++) {
        errno = 0;
        if (e.frame(pic.data(), 320, 240, 30, false, out.data(), out.size()) < 0) {
            failed = 1;
            EXPECT_EQ(errno, EIO);
        } else {
            usleep(10000);
        }
    }
    EXPECT_EQ(failed, 1);
    // The fault had a count of 1, so the next frame succeeds.
    EXPECT_GT(e.frame(pic.data(), 320, 240, 30, false, out.data(), out.size()), 0); /* fired once */
}

} // namespace
