#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <avpump/h264enc.h>
#include <cam_test/root.h>
#include <devsim/fcap_v4l1.h>

#include "enc_fixture.h"

namespace
{

using enc_test::Picture;

ProfileParam profile(int w, int h, int fps = 30, int gop = 30, int vbr = 0, int quality = 50)
{
    return enc_test::profile(VIDEO_CODEC_H264, w, h, fps, gop, vbr, quality);
}

/* The quantisers the simulator logged, frame by frame. */
std::vector<int> logged_qps(const cam_test::TempRoot &root)
{
    return enc_test::logged_quants(root, "/sim/f264enc.log", "qp");
}

TEST(H264Enc, InitialQuantiserFromQuality)
{
    EXPECT_EQ(h264_initial_quant(100), 22);
    EXPECT_EQ(h264_initial_quant(50), 36);
    EXPECT_EQ(h264_initial_quant(0), 51);
}

TEST(H264Enc, SetUpRequestBySize)
{
    cam_test::TempRoot root;
    FH264EncContext *a = nullptr, *b = nullptr;
    testing::internal::CaptureStdout();
    ProfileParam big = profile(1280, 1024, 15, 15);
    ASSERT_EQ(h264_enc_create(&a, &big), 0);
    ProfileParam vga = profile(640, 480);
    ASSERT_EQ(h264_enc_create(&b, &vga), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "h264 enc 2d format 1280x1024\n");
    std::string log = cam_test::read_file(root.path("/sim/f264enc.log"));
    EXPECT_NE(log.find("ENCODE_INIT_MB 1280x1024 fps=15 gop=15 bps=524288 q0=36"),
              std::string::npos);
    EXPECT_NE(log.find("ENCODE_INIT 640x480 fps=30 gop=30 bps=524288 q0=36"), std::string::npos);
    /* The big encoder reads the macroblock layout the capture delivers. */
    Picture raster(1280, 1024, 0);
    std::vector<uint8_t> mb(raster.data.size());
    fcap_picture_tile(mb.data(), raster.data.data(), 1280, 1024, 1);
    VideoPicture pic = {
        mb.data(), mb.data() + 1280 * 1024, mb.data() + 1280 * 1024 * 5 / 4, 1280, 1024, 0};
    std::vector<uint8_t> out(1 << 20);
    EXPECT_GT(h264_enc_encode(a, &pic, out.data(), (int)out.size(), 0), 0);
    EXPECT_EQ(pic.key, 1);
    h264_enc_close(a);
    h264_enc_close(b);
}

TEST(H264Enc, KeyFramesAtGroupBoundariesAndOnRequest)
{
    cam_test::TempRoot root;
    FH264EncContext *e = nullptr;
    ProfileParam p = profile(320, 240, 30, 30, 1);
    ASSERT_EQ(h264_enc_create(&e, &p), 0);
    std::vector<uint8_t> out(200000);
    std::vector<int> keys;
    for (int i = 0; i < 75; i++) {
        Picture pic(320, 240, i);
        ASSERT_GT(h264_enc_encode(e, &pic.pic, out.data(), (int)out.size(), i == 45), 0);
        if (pic.pic.key)
            keys.push_back(i);
    }
    /* A forced key frame does not restart the count. */
    EXPECT_EQ(keys, (std::vector<int>{0, 30, 45, 60}));
    /* A variable-bit-rate profile keeps its initial quantiser. */
    std::vector<int> q = logged_qps(root);
    ASSERT_EQ(q.size(), 75u);
    for (int v : q)
        EXPECT_EQ(v, 36);
    h264_enc_close(e);
}

TEST(H264Enc, ConstantBitRateRaisesTheQuantiserAndRetunes)
{
    cam_test::TempRoot root;
    FH264EncContext *e = nullptr;
    ProfileParam p = profile(320, 240, 30, 30, 0, 100);
    p.bps = 64 * 1024; /* far below what quality 100 gives: the quantiser must climb */
    ASSERT_EQ(h264_enc_create(&e, &p), 0);
    std::vector<uint8_t> out(200000);
    for (int i = 0; i < 60; i++) {
        Picture pic(320, 240, i);
        ASSERT_GT(h264_enc_encode(e, &pic.pic, out.data(), (int)out.size(), 0), 0);
    }
    /* The first frame comes at q0, the rate drives the quantiser up. (A
     * picture that would take the stream a second over its rate is encoded
     * again: the log may hold more frames than came out.) */
    std::vector<int> q = logged_qps(root);
    ASSERT_GE(q.size(), 60u);
    EXPECT_EQ(q[0], 22);
    EXPECT_GT(q.back(), 30);

    /* A new bit rate alone restarts the controller from the profile's
     * initial quantiser, well below where it had climbed. */
    ProfileParam b = p;
    b.bps = 32 * 1024;
    h264_enc_retune(e, &b);
    size_t before = logged_qps(root).size();
    {
        Picture pic(320, 240, 60);
        ASSERT_GT(h264_enc_encode(e, &pic.pic, out.data(), (int)out.size(), 0), 0);
    }
    EXPECT_EQ(logged_qps(root).at(before), 22);

    /* A new quality restarts the controller from its quantiser. */
    ProfileParam n = p;
    n.quality = 0;
    h264_enc_retune(e, &n);
    before = logged_qps(root).size();
    Picture pic(320, 240, 99);
    ASSERT_GT(h264_enc_encode(e, &pic.pic, out.data(), (int)out.size(), 0), 0);
    EXPECT_EQ(logged_qps(root).at(before), 51);
    h264_enc_close(e);
}

TEST(H264Enc, FailuresAreReportedAndNothingIsWrittenPastTheCapacity)
{
    cam_test::TempRoot root;
    {
        cam_test::write_file(root.path("/sim/faults/f264enc.open"), "1");
        FH264EncContext *e = nullptr;
        ProfileParam p = profile(320, 240);
        EXPECT_EQ(h264_enc_create(&e, &p), -1);
        ASSERT_NE(e, nullptr); /* kept: its encodes fail */
        Picture pic(320, 240, 0);
        std::vector<uint8_t> out(100000);
        EXPECT_EQ(h264_enc_encode(e, &pic.pic, out.data(), (int)out.size(), 0), -1);
        h264_enc_close(e);
    }
    {
        FH264EncContext *e = nullptr;
        ProfileParam p = profile(328, 240); /* rounded up to 336 */
        p.roi = 1;
        p.roi_w = 512; /* does not fit: the driver refuses the set-up */
        p.roi_h = 240;
        EXPECT_EQ(h264_enc_create(&e, &p), -1);
        EXPECT_EQ(e->fd, -1);
        h264_enc_close(e);
    }
    FH264EncContext *e = nullptr;
    ProfileParam p = profile(320, 240);
    ASSERT_EQ(h264_enc_create(&e, &p), 0);
    Picture pic(320, 240, 0);
    std::vector<uint8_t> out(4096, 0xEE);
    EXPECT_EQ(h264_enc_encode(e, &pic.pic, out.data(), 100, 0), -1);
    for (uint8_t b : out)
        ASSERT_EQ(b, 0xEE);
    h264_enc_close(e);
}

} // namespace
