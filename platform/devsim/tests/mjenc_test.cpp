// The JPEG encoder simulator: pictures that djpeg decodes to what was given,
// in raster and macroblock layout and through a region of interest; the
// quality asked shows in the log; a picture too big for its buffer fails
// unwritten; bad records are refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include <cambase/base.h>
#include <cam_test/root.h>
#include <devsim/devsim.h>
#include <devsim/fcap_v4l1.h>
#include <devsim/fmjpeg.h>

namespace
{

// Three components with luma sampled 2x2 and each chroma plane 1x1 match the I420 planes that
// picture() builds. Widths from FMJPEG_MB_LAYOUT_MIN_WIDTH up get macroblock layout; the last test
// shows raster is refused at 1280x1024.
FmjpegEncParam setup(uint32_t w, uint32_t h)
{
    FmjpegEncParam p = {};
    p.word0 = FMJPEG_INIT_WORD0;
    p.components = 3;
    p.y_h = p.y_v = 2;
    p.cb_h = p.cb_v = p.cr_h = p.cr_v = 1;
    p.width = w;
    p.height = h;
    p.layout = w >= FMJPEG_MB_LAYOUT_MIN_WIDTH ? FMJPEG_LAYOUT_MACROBLOCK : FMJPEG_LAYOUT_RASTER;
    return p;
}

/* A smooth I420 picture with a bright square, in raster order. */
std::vector<uint8_t> picture(int w, int h)
{
    // Size w*h*3/2, e.g. 320x240 gives 115200 bytes: 76800 luma, then two 19200-byte chroma planes
    // left at 128. Only luma varies: (x+y)%200 plus 50 inside the square, at most 249, so it fits
    // a byte.
    std::vector<uint8_t> p((size_t)w * h * 3 / 2, 128);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            p[(size_t)y * w + x] =
                (uint8_t)((x + y) % 200 +
                          (x > w / 4 && x < w / 2 && y > h / 4 && y < h / 2 ? 50 : 0));
    return p;
}

struct Enc {
    // Opened on construction; the destructor closes only a descriptor that opened.
    int fd = dev_open("/dev/mjenc", O_RDWR);
    ~Enc()
    {
        if (fd >= 0)
            dev_close(fd);
    }
    // Returns the bitstream length the encoder filled in, or -1 with errno from dev_ioctl.
    // roi_right and roi_bottom are far edges, so x=64, r=224 gives a region 160 wide.
    int one(const uint8_t *pic, int w, int h, uint32_t quality, uint8_t *out, uint32_t cap,
            uint32_t roi = 0, uint32_t x = 0, uint32_t y = 0, uint32_t r = 0, uint32_t b = 0)
    {
        FmjpegEncFrame f = {};
        f.y = pic;
        // Chroma planes follow luma: for 320x240, u starts at 76800 and v at 96000 (w*h*5/4).
        f.u = pic + (size_t)w * h;
        f.v = pic + (size_t)w * h * 5 / 4;
        f.bitstream = out;
        f.bitstream_size = cap;
        f.quality = quality;
        f.word6 = 1;
        f.roi_enable = roi;
        f.roi_x = x;
        f.roi_y = y;
        f.roi_right = r;
        f.roi_bottom = b;
        int res = dev_ioctl(fd, FMJPEG_IOCTL_ENCODE_ONE, &f);
        return res < 0 ? -1 : (int)f.length;
    }
};

/* The luma djpeg decodes from jpeg: width, height and the samples. */
struct Gray {
    int w = 0, h = 0;
    std::string samples;
};

// On a decode failure or unparsed header it returns w=h=0 and no samples, so the size checks fail.
// psnr then computes 0/0 and gives NaN, which fails every > comparison.
Gray djpeg(const cam_test::TempRoot &root, const uint8_t *jpeg, int len)
{
    std::string in = root.path("/pic.jpg");
    cam_test::write_file(in, std::string((const char *)jpeg, (size_t)len));
    SpawnResult r = spawn({"djpeg", "-grayscale", "-pnm", in});
    Gray g;
    int maxval = 0, used = 0;
    if (r.status != 0 || sscanf(r.out.c_str(), "P5 %d %d %d%n", &g.w, &g.h, &maxval, &used) != 3)
        return g;
    // %n gives the offset just past maxval; the +1 skips the single whitespace byte that precedes
    // the PGM raster.
    g.samples = r.out.substr((size_t)used + 1);
    return g;
}

// Compares the decoded image with the window of source luma at (x0,y0), using stride for the
// source rows. For example, mse 10 gives 10*log10(65025/10), about 38.1 dB; identical pictures
// return 99.
double psnr(const Gray &g, const uint8_t *luma, int stride, int x0, int y0)
{
    double se = 0;
    for (int y = 0; y < g.h; y++)
        for (int x = 0; x < g.w; x++) {
            double d = (double)(uint8_t)g.samples[(size_t)y * g.w + x] -
                       luma[(size_t)(y + y0) * stride + x + x0];
            se += d * d;
        }
    double mse = se / ((double)g.w * g.h);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(MjencSim, PicturesDecodeToWhatWasGivenAtTheQualityAsked)
{
    cam_test::TempRoot root;
    const int w = 320, h = 240;
    Enc e;
    FmjpegEncParam p = setup(w, h);
    ASSERT_EQ(dev_ioctl(e.fd, FMJPEG_IOCTL_ENCODE_CREATE, &p), 0);
    auto pic = picture(w, h);
    std::vector<uint8_t> out(200000);
    // The same picture at quality 10 must come out shorter than at 90; small is checked against
    // the size the log records for picture 0.
    int small = e.one(pic.data(), w, h, 10, out.data(), out.size());
    int len = e.one(pic.data(), w, h, 90, out.data(), out.size());
    ASSERT_GT(small, 0);
    ASSERT_GT(len, small);
    Gray g = djpeg(root, out.data(), len);
    EXPECT_EQ(g.w, w);
    EXPECT_EQ(g.h, h);
    EXPECT_GT(psnr(g, pic.data(), w, 0, 0), 35.0);

    /* A region of interest is encoded on its own. */
    len = e.one(pic.data(), w, h, 90, out.data(), out.size(), 1, 64, 32, 64 + 160, 32 + 128);
    ASSERT_GT(len, 0);
    g = djpeg(root, out.data(), len);
    EXPECT_EQ(g.w, 160);
    EXPECT_EQ(g.h, 128);
    EXPECT_GT(psnr(g, pic.data(), w, 64, 32), 35.0);

    std::string log = cam_test::read_file(root.path("/sim/mjenc.log"));
    EXPECT_NE(log.find("ENCODE_CREATE 320x240 layout=0"), std::string::npos) << log;
    EXPECT_NE(log.find("picture 0 quality=10 size=" + std::to_string(small)), std::string::npos);
    EXPECT_NE(log.find("picture 1 quality=90 "), std::string::npos);
}

TEST(MjencSim, MacroblockLayoutPicturesDecodeInRasterOrder)
{
    cam_test::TempRoot root;
    const int w = 1280, h = 1024;
    Enc e;
    FmjpegEncParam p = setup(w, h);
    ASSERT_EQ(p.layout, FMJPEG_LAYOUT_MACROBLOCK);
    ASSERT_EQ(dev_ioctl(e.fd, FMJPEG_IOCTL_ENCODE_CREATE, &p), 0);
    auto raster = picture(w, h);
    std::vector<uint8_t> mb(raster.size());
    // The encoder is fed macroblock-tiled input, but the decode is compared with the raster
    // picture, so the encoder must undo the tiling.
    fcap_picture_tile(mb.data(), raster.data(), w, h, 1);
    std::vector<uint8_t> out(2000000);
    int len = e.one(mb.data(), w, h, 90, out.data(), out.size());
    ASSERT_GT(len, 0);
    Gray g = djpeg(root, out.data(), len);
    EXPECT_EQ(g.w, w);
    EXPECT_GT(psnr(g, raster.data(), w, 0, 0), 35.0);
}

TEST(MjencSim, APictureOverCapacityIsNotWrittenAndBadRecordsAreRefused)
{
    cam_test::TempRoot root;
    const int w = 320, h = 240;
    Enc e;
    auto pic = picture(w, h);
    std::vector<uint8_t> out(100000, 0xEE);
    // Encoding before ENCODE_CREATE fails. Create then refuses a zero word0 and raster layout at
    // 1280x1024, and succeeds only once per descriptor.
    EXPECT_EQ(e.one(pic.data(), w, h, 50, out.data(), out.size()), -1); /* not set up */
    FmjpegEncParam bad = setup(w, h);
    bad.word0 = 0;
    EXPECT_EQ(dev_ioctl(e.fd, FMJPEG_IOCTL_ENCODE_CREATE, &bad), -1);
    bad = setup(1280, 1024);
    bad.layout = FMJPEG_LAYOUT_RASTER;
    EXPECT_EQ(dev_ioctl(e.fd, FMJPEG_IOCTL_ENCODE_CREATE, &bad), -1);
    FmjpegEncParam p = setup(w, h);
    ASSERT_EQ(dev_ioctl(e.fd, FMJPEG_IOCTL_ENCODE_CREATE, &p), 0);
    EXPECT_EQ(dev_ioctl(e.fd, FMJPEG_IOCTL_ENCODE_CREATE, &p), -1); /* only once */
    // Quality 0 and 101 are both refused.
    EXPECT_EQ(e.one(pic.data(), w, h, 0, out.data(), out.size()), -1);
    EXPECT_EQ(e.one(pic.data(), w, h, 101, out.data(), out.size()), -1);
    // errno is cleared so that ENOSPC can only come from this 200-byte encode, and the loop then
    // checks that none of the 100000 0xEE bytes was overwritten.
    errno = 0;
    EXPECT_EQ(e.one(pic.data(), w, h, 95, out.data(), 200), -1);
    EXPECT_EQ(errno, ENOSPC);
    for (uint8_t b : out)
        ASSERT_EQ(b, 0xEE);
    EXPECT_NE(cam_test::read_file(root.path("/sim/mjenc.log")).find("over capacity 200, dropped"),
              std::string::npos);
}

} // namespace
