// MPEG-4 encoder on the /dev/fenc simulator: the frame-rate fraction, the
// initial quantiser, key frames with the stored header at group boundaries
// and on request, the quantiser of vbr and CBR profiles, a retune without a
// new set-up; FFmpeg's MPEG-4 decoder judges the stream.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <avpump/mpeg4enc.h>
#include <cambase/base.h>
#include <cam_test/root.h>
#include <cam_test/util.h>

#include "enc_fixture.h"

namespace
{

using cam_test::count_of;

using enc_test::Picture;

ProfileParam profile(int w, int h, int gop = 30, int vbr = 0, int quality = 50)
{
    return enc_test::profile(VIDEO_CODEC_MPEG4, w, h, 30, gop, vbr, quality);
}

std::vector<int> logged_quants(const cam_test::TempRoot &root)
{
    return enc_test::logged_quants(root, "/sim/fenc.log", "q");
}

TEST(Mpeg4Enc, InitialQuantiserAndFrameRateFraction)
{
    EXPECT_EQ(mpeg4_initial_quant(100), 3);
    EXPECT_EQ(mpeg4_initial_quant(50), 17);
    EXPECT_EQ(mpeg4_initial_quant(0), 31);
    struct Case {
        float fps;
        uint32_t inc, base;
    } cases[] = {{30, 1, 30},           {15, 1, 15}, {1, 1, 1},
                 {29.97f, 1001, 29970}, {0, 1, 25},  {12.5f, 1001, 12500}};
    for (const Case &c : cases) {
        uint32_t inc = 0, base = 0;
        mpeg4_frame_rate(c.fps, &inc, &base);
        EXPECT_EQ(inc, c.inc) << c.fps;
        EXPECT_EQ(base, c.base) << c.fps;
    }
}

TEST(Mpeg4Enc, KeyFramesCarryTheStoredHeaderAndTheStreamDecodes)
{
    cam_test::TempRoot root;
    FMpeg4EncContext *e = nullptr;
    ProfileParam p = profile(320, 240, 10);
    ASSERT_EQ(mpeg4_enc_create(&e, &p), 0);
    std::string stream;
    std::vector<int> keys;
    std::vector<uint8_t> out(115200 - 28);
    for (int i = 0; i < 25; i++) {
        Picture pic(320, 240, i);
        int len = mpeg4_enc_encode(e, &pic.pic, out.data(), (int)out.size(), i == 13);
        ASSERT_GT(len, 0) << i;
        bool headed = memcmp(out.data(), mpeg4_stored_header, MPEG4_HEADER_SIZE) == 0;
        EXPECT_EQ(headed, pic.pic.key == 1) << i;
        if (pic.pic.key) {
            keys.push_back(i);
            static const uint8_t vo[] = {0, 0, 1, 0};
            EXPECT_EQ(memcmp(out.data() + MPEG4_HEADER_SIZE, vo, 4), 0) << i;
        }
        stream.append((const char *)out.data(), (size_t)len);
    }
    /* group boundaries 0, 10, 20, and the forced 13 without restarting the count */
    EXPECT_EQ(keys, (std::vector<int>{0, 10, 13, 20}));
    mpeg4_enc_close(e);

    std::string file = root.path("/stream.m4v");
    cam_test::write_file(file, stream);
    SpawnResult r =
        spawn({"ffprobe", "-v", "error", "-f", "m4v", "-count_frames", "-show_entries",
               "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file});
    EXPECT_EQ(r.out, "mpeg4,320,240,25\n") << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(Mpeg4Enc, VbrKeepsItsQuantiserCbrFollowsTheRateAndRetuneRestartsIt)
{
    cam_test::TempRoot root;
    Picture pic(320, 240, 0);
    std::vector<uint8_t> out(115200);
    {
        FMpeg4EncContext *e = nullptr;
        ProfileParam p = profile(320, 240, 30, 1, 80); /* q0 = 8 */
        ASSERT_EQ(mpeg4_enc_create(&e, &p), 0);
        for (int i = 0; i < 10; i++)
            ASSERT_GT(mpeg4_enc_encode(e, &pic.pic, out.data(), (int)out.size(), 0), 0);
        mpeg4_enc_close(e);
        for (int q : logged_quants(root))
            EXPECT_EQ(q, 8);
    }
    FMpeg4EncContext *e = nullptr;
    ProfileParam p = profile(320, 240, 30, 0, 50); /* q0 = 17 */
    p.bps = 24 * 1024;                             /* far below what the pictures need */
    ASSERT_EQ(mpeg4_enc_create(&e, &p), 0);
    for (int i = 0; i < 20; i++) {
        Picture moving(320, 240, i);
        ASSERT_GT(mpeg4_enc_encode(e, &moving.pic, out.data(), (int)out.size(), 0), 0);
    }
    /* The first frame comes at q0, the rate drives the quantiser up. (A
     * picture that would take the stream a second over its rate is encoded
     * again: the log may hold more frames than came out.) */
    std::vector<int> q = logged_quants(root);
    ASSERT_GE(q.size(), 30u);
    EXPECT_EQ(q[10], 17);
    EXPECT_GT(q.back(), 17);
    p.bps = 512 * 1024;
    p.quality = 100;
    std::string printed = cam_test::printed([&] { mpeg4_enc_retune(e, &p); });
    EXPECT_EQ(printed, "0)bps=524288,fps=30,q=3\n");
    size_t before = logged_quants(root).size();
    ASSERT_GT(mpeg4_enc_encode(e, &pic.pic, out.data(), (int)out.size(), 0), 0);
    EXPECT_EQ(logged_quants(root).at(before), 3);
    EXPECT_EQ(count_of(cam_test::read_file(root.path("/sim/fenc.log")), "ENCODE_INIT 320x240"), 2);
    mpeg4_enc_close(e);
}

/* The ways the device fails: it does not open, it refuses the set-up, a
 * frame fails (the stream's encoding ends: the device is closed and every
 * later frame fails at once), or a frame does not fit (the device stays
 * open and the next frame that fits is encoded). */
TEST(Mpeg4Enc, DeviceFailuresEndTheStreamButAFrameTooBigOnlyDropsThatFrame)
{
    cam_test::TempRoot root;
    std::string syslog = root.path("/syslog");
    setenv("CAM_SYSLOG_FILE", syslog.c_str(), 1);
    Picture pic(320, 240, 0);
    std::vector<uint8_t> out(115200);
    {
        cam_test::write_file(root.path("/sim/faults/fenc.open"), "1");
        FMpeg4EncContext *e = nullptr;
        ProfileParam p = profile(320, 240);
        EXPECT_EQ(mpeg4_enc_create(&e, &p), -1);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->fd, -1);
        EXPECT_EQ(mpeg4_enc_encode(e, &pic.pic, out.data(), (int)out.size(), 0), -1);
        mpeg4_enc_close(e);
        EXPECT_EQ(count_of(cam_test::read_file(syslog), "Fail to open /dev/fenc"), 1);
    }
    {
        FMpeg4EncContext *e = nullptr;
        ProfileParam p = profile(320, 240);
        p.roi = 1;
        p.roi_w = 512; /* wider than the picture: the driver refuses the set-up */
        p.roi_h = 240;
        EXPECT_EQ(mpeg4_enc_create(&e, &p), -1);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->fd, -1) << "the refused device is closed";
        EXPECT_EQ(mpeg4_enc_encode(e, &pic.pic, out.data(), (int)out.size(), 0), -1);
        mpeg4_enc_close(e);
        EXPECT_EQ(count_of(cam_test::read_file(syslog), "Error to set FMPEG4_IOCTL_ENCODE_INIT"),
                  1);
    }
    {
        FMpeg4EncContext *e = nullptr;
        ProfileParam p = profile(320, 240);
        ASSERT_EQ(mpeg4_enc_create(&e, &p), 0);
        ASSERT_GT(mpeg4_enc_encode(e, &pic.pic, out.data(), (int)out.size(), 0), 0);
        /* Room for the header and 8 bytes: no key picture fits. */
        EXPECT_EQ(mpeg4_enc_encode(e, &pic.pic, out.data(), MPEG4_HEADER_SIZE + 8, 1), -1);
        EXPECT_GE(e->fd, 0) << "a frame that did not fit leaves the device open";
        EXPECT_GT(mpeg4_enc_encode(e, &pic.pic, out.data(), (int)out.size(), 0), 0);

        /* The simulator looks for the fault file at most once a second. */
        cam_test::write_file(root.path("/sim/faults/fenc.frame"), "1");
        EXPECT_TRUE(cam_test::wait_until(
            [&] { return mpeg4_enc_encode(e, &pic.pic, out.data(), (int)out.size(), 0) < 0; }, 5000,
            50));
        EXPECT_EQ(e->fd, -1) << "a failed frame closes the device";
        unlink(root.path("/sim/faults/fenc.frame").c_str());
        EXPECT_EQ(mpeg4_enc_encode(e, &pic.pic, out.data(), (int)out.size(), 0), -1);
        mpeg4_enc_close(e);
        EXPECT_EQ(count_of(cam_test::read_file(syslog), "Error to set FMPEG4_IOCTL_ENCODE_FRAME"),
                  2);
        std::string log = cam_test::read_file(root.path("/sim/fenc.log"));
        /* The picture that did not fit went again at a higher quantiser. */
        EXPECT_GE(count_of(log, "over capacity"), 2) << log;
        EXPECT_EQ(count_of(log, "fault, EIO"), 1) << log;
    }
    unsetenv("CAM_SYSLOG_FILE");
}

} // namespace
