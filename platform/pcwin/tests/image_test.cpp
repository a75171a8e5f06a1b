// CImage: JPEG as djpeg (the oracle) decodes it, BMP both ways.
#include <pcwin/image.h>
#include <pcwin/services.h>

#include <cambase/base.h>
#include <cam_test/root.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace pcwin;

namespace
{

// Left half red, right half blue, in an odd width (rows need padding).
CImage halves(int w, int h)
{
    CImage img;
    img.Create(w, h, 24);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = img.GetBits() + static_cast<size_t>(y) * img.GetPitch() + x * 3;
            p[0] = x < w / 2 ? 0 : 255; // B
            p[2] = x < w / 2 ? 255 : 0; // R
            p[1] = y < h / 2 ? 0 : 128; // G: top and bottom differ
        }
    return img;
}

} // namespace

TEST(CImage, JpegDecodesToThePictureAt96Dpi)
{
    cam_test::TempRoot root;
    EnsureUserFolders();
    CImage img = halves(101, 60);
    ASSERT_EQ(img.Save("C:\\shot.JPG"), S_OK);
    const std::string file = MapWindowsPath("C:\\shot.JPG");
    const std::string jpeg = cam_test::read_file(file);
    ASSERT_GT(jpeg.size(), 20u);
    // JFIF: units 1 (dots per inch), 96 x 96.
    EXPECT_EQ(jpeg.substr(6, 5), std::string("JFIF\0", 5));
    EXPECT_EQ(jpeg[13], 1);
    EXPECT_EQ(static_cast<uint8_t>(jpeg[15]), 96);
    EXPECT_EQ(static_cast<uint8_t>(jpeg[17]), 96);

    SpawnResult r = spawn({"djpeg", "-pnm", file});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.compare(0, 14, "P6\n101 60\n255\n"), 0) << r.out.substr(0, 20);
    auto px = [&](int x, int y, int c) {
        return static_cast<uint8_t>(r.out[14 + (static_cast<size_t>(y) * 101 + x) * 3 + c]);
    };
    // Well inside each quarter the colour survives quality 75.
    EXPECT_NEAR(px(10, 10, 0), 255, 12);
    EXPECT_NEAR(px(10, 10, 2), 0, 12);
    EXPECT_NEAR(px(90, 10, 2), 255, 12);
    EXPECT_NEAR(px(90, 50, 1), 128, 12);
}

TEST(CImage, BmpRoundTripsInBothRowOrdersAndBadInputFails)
{
    cam_test::TempRoot root;
    EnsureUserFolders();
    CImage img = halves(37, 9);
    ASSERT_EQ(img.Save("C:\\a.bmp"), S_OK);
    CImage back;
    ASSERT_EQ(back.Load("C:\\a.bmp"), S_OK);
    ASSERT_EQ(back.GetWidth(), 37);
    ASSERT_EQ(back.GetHeight(), 9);
    for (int y = 0; y < 9; y++)
        EXPECT_EQ(memcmp(back.GetBits() + y * back.GetPitch(), img.GetBits() + y * img.GetPitch(),
                         37 * 3),
                  0);

    // The same file stored top-down: negative height, rows reversed.
    std::string bmp = cam_test::read_file(MapWindowsPath("C:\\a.bmp"));
    std::string td = bmp.substr(0, 54);
    const int32_t neg = -9;
    memcpy(&td[22], &neg, 4);
    const size_t stride = (37 * 3 + 3) & ~3u;
    for (int y = 8; y >= 0; y--)
        td += bmp.substr(54 + stride * static_cast<size_t>(y), stride);
    cam_test::write_file(MapWindowsPath("C:\\b.bmp"), td);
    CImage down;
    ASSERT_EQ(down.Load("C:\\b.bmp"), S_OK);
    EXPECT_EQ(memcmp(down.GetBits(), img.GetBits(), static_cast<size_t>(img.GetPitch()) * 9), 0);

    // Cut short, not a BMP, no such file, an extension without an encoder,
    // a folder that does not exist: failures, and no file is left.
    cam_test::write_file(MapWindowsPath("C:\\short.bmp"), bmp.substr(0, 100));
    CImage bad;
    EXPECT_EQ(bad.Load("C:\\short.bmp"), E_FAIL);
    EXPECT_TRUE(bad.IsNull());
    cam_test::write_file(MapWindowsPath("C:\\text.bmp"), std::string(200, 'x'));
    EXPECT_EQ(bad.Load("C:\\text.bmp"), E_FAIL);
    EXPECT_EQ(bad.Load("C:\\none.bmp"), E_FAIL);
    EXPECT_EQ(img.Save("C:\\a.png"), E_FAIL);
    EXPECT_EQ(img.Save("C:\\missing\\a.jpg"), E_FAIL);
    EXPECT_EQ(GetFileAttributesA("C:\\a.png"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(CImage().Save("C:\\empty.jpg"), E_FAIL);
}
