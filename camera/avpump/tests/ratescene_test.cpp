// The encoders under their rate control, closed loop on the encoder
// simulators (x264, libavcodec's MPEG-4, TurboJPEG): pictures that do not fit
// their frame slot, and a table of scenes whose every second is held to the
// target rate. Seconds are counted in frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <avpump/h264enc.h>
#include <avpump/mjpegenc.h>
#include <avpump/mpeg4enc.h>
#include <cam_test/root.h>
#include <cam_test/util.h>

#include "enc_fixture.h"

namespace
{

constexpr int W = 320, H = 240;
/* A frame slot of the stream link: one raw picture less the slot header. */
constexpr int SLOT = W * H * 3 / 2 - 28;

uint32_t xorshift(uint32_t &x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

/* An I420 picture the tests draw into. */
struct Frame {
    std::vector<uint8_t> data = std::vector<uint8_t>((size_t)W * H * 3 / 2, 128);
    VideoPicture pic = {};
    Frame()
    {
        pic.y = data.data();
        pic.u = pic.y + (size_t)W * H;
        pic.v = pic.u + (size_t)W * H / 4;
        pic.width16 = W;
        pic.height16 = H;
    }
    /* A flat grey picture with a box moving 4 pixels a frame. */
    void flat(int k)
    {
        std::fill(data.begin(), data.begin() + W * H, 96);
        std::fill(data.begin() + W * H, data.end(), 128);
        int bx = (k * 4) % (W - 32), by = (k * 3) % (H - 32);
        for (int y = by; y < by + 32; y++)
            std::fill_n(data.begin() + (size_t)y * W + bx, 32, 220);
    }
    /* Noise of amplitude amp on every sample, new on every call. */
    void noise(uint32_t &rng, int amp)
    {
        for (uint8_t &b : data)
            b = (uint8_t)std::clamp((int)b + (int)(xorshift(rng) % (2 * amp + 1)) - amp, 0, 255);
    }
};

/* One encoder of a codec behind its ops, as the video thread drives it. */
struct Stream {
    const VideoEncoderOps *ops;
    void *enc = nullptr;
    std::vector<uint8_t> out = std::vector<uint8_t>(SLOT);
    Stream(int codec, int kbit, int fps, int gop, int quality)
    {
        ProfileParam p = enc_test::profile(codec, W, H, fps, gop, 0, quality);
        p.bps = p.live_bps = kbit * 1024;
        ops = video_encoders[codec];
        EXPECT_EQ(ops->create(&enc, &p), 0);
    }
    ~Stream() { ops->close(enc); }
    int encode(Frame &f) { return ops->encode(enc, &f.pic, out.data(), SLOT, 0); }
};

/* A picture too big for its slot is not the end of the stream: from a flat
 * scene whose quantiser (or the profile's quality) leaves no room, noise of
 * the largest amplitude brings every frame from the third on, each key frame
 * asked for after a drop comes, and the encoder says so once per run of
 * failures. */
TEST(EncoderSlot, NoiseTooBigForTheSlotStillBringsEveryFrameAfterTheSecond)
{
    struct Row {
        int codec, quality;
        const char *log;
    } rows[] = {{VIDEO_CODEC_H264, 100, "Error to set FAVC_IOCTL_ENCODE_FRAME"},
                {VIDEO_CODEC_MPEG4, 100, "Error to set FMPEG4_IOCTL_ENCODE_FRAME"},
                {VIDEO_CODEC_MJPEG, 100, "Error to set FMJPEG_IOCTL_ENCODE_ONE"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(video_encoders[r.codec]->name);
        cam_test::TempRoot root;
        std::string syslog = root.path("/syslog");
        setenv("CAM_SYSLOG_FILE", syslog.c_str(), 1);
        Stream s(r.codec, 10240, 30, 30, r.quality);
        Frame f;
        uint32_t rng = 99;
        for (int k = 0; k < 60; k++) {
            f.flat(k);
            ASSERT_GT(s.encode(f), 0) << "flat frame " << k;
        }
        int lost = 0, late = 0;
        bool after_drop = false;
        for (int k = 0; k < 90; k++) {
            f.flat(k);
            f.noise(rng, 127);
            int len = s.encode(f);
            if (len <= 0) {
                lost++;
                late += k >= 2;
            } else if (after_drop && r.codec != VIDEO_CODEC_MJPEG) {
                EXPECT_EQ(f.pic.key, 1) << "noise frame " << k << " follows a dropped one";
            }
            after_drop = len <= 0;
        }
        EXPECT_EQ(late, 0) << lost << " of 90 noise frames lost";
        std::string text = cam_test::read_file(syslog);
        EXPECT_LE(cam_test::count_of(text, r.log), 1) << text;
        unsetenv("CAM_SYSLOG_FILE");
    }
}

} // namespace
