// Raster operations, text and the PNG dump.
#include <pcwin/afx.h>
#include <pcwin/gdi.h>

#include <cam_test/root.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace pcwin;

namespace
{

// A memory DC with a w x h bitmap selected; undone in reverse order.
struct MemDC {
    HDC dc;
    HBITMAP bmp, old;
    MemDC(int w, int h)
    {
        dc = CreateCompatibleDC(0);
        bmp = CreateCompatibleBitmap(dc, w, h);
        old = SelectObject(dc, bmp);
    }
    ~MemDC()
    {
        SelectObject(dc, old);
        DeleteObject(bmp);
        DeleteDC(dc);
    }
    int count(COLORREF c, int w, int h) const
    {
        int n = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                n += GetPixel(dc, x, y) == c;
        return n;
    }
};

} // namespace

TEST(Gdi, NewBitmapsStartBlack)
{
    MemDC m(4, 3);
    EXPECT_EQ(m.count(RGB(0, 0, 0), 4, 3), 12);
    EXPECT_EQ(GetPixel(m.dc, 4, 0), CLR_INVALID);
}

// FillRect leaves out the right and bottom edges and clips to the surface.
TEST(Gdi, FillRectEdgesTable)
{
    struct Case {
        RECT rc;
        int painted;
        POINT inside, outside;
    } cases[] = {
        {{0, 0, 2, 2}, 4, {1, 1}, {2, 1}},   {{1, 1, 4, 2}, 3, {3, 1}, {1, 2}},
        {{3, 3, 3, 6}, 0, {-1, -1}, {3, 3}}, // empty: width 0
        {{5, 5, 2, 2}, 0, {-1, -1}, {3, 3}}, // inverted: nothing
        {{-2, -2, 1, 1}, 1, {0, 0}, {1, 0}}, // clipped at the top left
        {{7, 7, 20, 20}, 1, {7, 7}, {6, 7}}, // clipped at the bottom right
    };
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.rc.left << "," << c.rc.top << "," << c.rc.right << "," << c.rc.bottom);
        MemDC m(8, 8);
        FillRect(m.dc, &c.rc, red);
        EXPECT_EQ(m.count(RGB(255, 0, 0), 8, 8), c.painted);
        if (c.inside.x >= 0) {
            EXPECT_EQ(GetPixel(m.dc, c.inside.x, c.inside.y), RGB(255, 0, 0));
        }
        EXPECT_EQ(GetPixel(m.dc, c.outside.x, c.outside.y), RGB(0, 0, 0));
    }
    DeleteObject(red);
}

TEST(Gdi, FrameRectAndLineEndPoint)
{
    MemDC m(6, 6);
    HBRUSH white = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    RECT rc{1, 1, 5, 5};
    FrameRect(m.dc, &rc, white);
    EXPECT_EQ(m.count(RGB(255, 255, 255), 6, 6), 12); // 4x4 ring
    EXPECT_EQ(GetPixel(m.dc, 2, 2), RGB(0, 0, 0));
    MemDC l(6, 1);
    SelectObject(l.dc, GetStockObject(WHITE_PEN));
    MoveToEx(l.dc, 0, 0, nullptr);
    LineTo(l.dc, 4, 0);
    EXPECT_EQ(l.count(RGB(255, 255, 255), 6, 1), 4); // 0..3, not 4
    EXPECT_EQ(GetPixel(l.dc, 4, 0), RGB(0, 0, 0));
}

TEST(Gdi, StretchBltNearestNeighbourAndMirror)
{
    MemDC src(2, 1), dst(4, 2);
    SetPixel(src.dc, 0, 0, RGB(10, 20, 30));
    SetPixel(src.dc, 1, 0, RGB(200, 100, 50));
    SetStretchBltMode(dst.dc, COLORONCOLOR);
    ASSERT_TRUE(StretchBlt(dst.dc, 0, 0, 4, 2, src.dc, 0, 0, 2, 1, SRCCOPY));
    for (int y = 0; y < 2; y++) {
        EXPECT_EQ(GetPixel(dst.dc, 0, y), RGB(10, 20, 30));
        EXPECT_EQ(GetPixel(dst.dc, 1, y), RGB(10, 20, 30));
        EXPECT_EQ(GetPixel(dst.dc, 2, y), RGB(200, 100, 50));
        EXPECT_EQ(GetPixel(dst.dc, 3, y), RGB(200, 100, 50));
    }
    // A negative destination width mirrors.
    MemDC mir(2, 1);
    StretchBlt(mir.dc, 1, 0, -2, 1, src.dc, 0, 0, 2, 1, SRCCOPY);
    EXPECT_EQ(GetPixel(mir.dc, 0, 0), RGB(200, 100, 50));
    EXPECT_EQ(GetPixel(mir.dc, 1, 0), RGB(10, 20, 30));
    // BitBlt within one surface.
    BitBlt(dst.dc, 0, 1, 2, 1, dst.dc, 2, 0, SRCCOPY);
    EXPECT_EQ(GetPixel(dst.dc, 0, 1), RGB(200, 100, 50));
}

// Text in a monochrome face: only the text colour appears, inside the cell
// that starts at the given point, and the log tells face and size.
TEST(Gdi, TextIsExactAndLogged)
{
    MemDC m(200, 40);
    CFont font;
    ASSERT_TRUE(font.CreatePointFont(148, "Courier New Bold", m.dc));
    SelectObject(m.dc, font.m_hObject);
    SetBkMode(m.dc, TRANSPARENT);
    SetTextColor(m.dc, RGB(228, 228, 255));
    ClearDrawLog();
    ASSERT_TRUE(TextOutA(m.dc, 20, 5, "No Signal", 9));
    int ink = 0, other = 0, min_x = 1000, min_y = 1000, max_y = -1;
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 200; x++) {
            COLORREF c = GetPixel(m.dc, x, y);
            if (c == RGB(228, 228, 255)) {
                ink++;
                min_x = std::min(min_x, x);
                min_y = std::min(min_y, y);
                max_y = std::max(max_y, y);
            } else if (c != RGB(0, 0, 0)) {
                other++;
            }
        }
    EXPECT_GT(ink, 50);
    EXPECT_EQ(other, 0); // monochrome: no blended edge pixels
    EXPECT_GE(min_x, 20);
    EXPECT_LT(min_x, 24);
    EXPECT_GE(min_y, 5);
    EXPECT_LT(max_y, 5 + 24);
    auto log = GetDrawLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "No Signal");
    EXPECT_EQ(log[0].x, 20);
    EXPECT_EQ(log[0].face, "Courier New Bold");
    EXPECT_EQ(log[0].height, -19); // 14.8 points at 96 dpi
    EXPECT_NE(log[0].file.find("Mono-Bold"), std::string::npos) << log[0].file;
    // A mono face: nine characters take nine equal advances.
    EXPECT_EQ(log[0].cx % 9, 0);
    SIZE sz;
    GetTextExtentPoint32A(m.dc, "No Signal", 9, &sz);
    EXPECT_EQ(sz.cx, log[0].cx);
    SelectObject(m.dc, GetStockObject(SYSTEM_FONT));
}

// Persian as TextOut shows it: from the right, the letters joined, and from
// a face that has them when the one asked for ("Arial") has not.
TEST(Gdi, PersianReadsFromTheRightInJoinedLettersOfAFaceThatHasThem)
{
    // "بلندگو" (speaker): beh lam noon dal gaf waw. Joined: beh initial, lam
    // and noon medial, dal final (it joins nothing after it), gaf initial,
    // waw final; drawn from the right.
    EXPECT_EQ(TextInDrawingOrder("بلندگو"),
              (std::u32string{0xFEEE, 0xFB94, 0xFEAA, 0xFEE8, 0xFEE0, 0xFE91}));
    // Inside a left-to-right line: the spaces that push a caption to the
    // right stay on the left, and Latin text keeps its order.
    EXPECT_EQ(TextInDrawingOrder("   ضبط"),
              (std::u32string{' ', ' ', ' ', 0xFEC2, 0xFE92, 0xFEBF}));
    EXPECT_EQ(TextInDrawingOrder("Build Time"), U"Build Time");

    MemDC m(300, 40);
    CFont font;
    ASSERT_TRUE(font.CreatePointFont(100, "Arial", m.dc));
    SelectObject(m.dc, font.m_hObject);
    SetBkMode(m.dc, TRANSPARENT);
    SetTextColor(m.dc, RGB(255, 255, 255));
    const std::u16string word = Utf8ToUtf16("بلندگو");
    for (const char *text : {"بلندگو", "اطلاعات آماري مشخصه ه", "Ένταση ήχου"}) {
        SCOPED_TRACE(text);
        ClearDrawLog();
        const std::u16string w = Utf8ToUtf16(text);
        ASSERT_TRUE(TextOutW(m.dc, 5, 5, w.data(), static_cast<int>(w.size())));
        auto log = GetDrawLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].missing, 0);
        EXPECT_NE(log[0].file.find("Liberation"), std::string::npos) << log[0].file;
        EXPECT_GT(log[0].cx, 20);
    }
    SelectObject(m.dc, GetStockObject(SYSTEM_FONT));
}

TEST(Gdi, OpaqueTextFillsTheCell)
{
    MemDC m(60, 30);
    SetBkMode(m.dc, OPAQUE);
    SetBkColor(m.dc, RGB(0, 0, 255));
    SetTextColor(m.dc, RGB(255, 255, 255));
    TextOutA(m.dc, 0, 0, "ab", 2);
    EXPECT_EQ(GetPixel(m.dc, 0, 0), RGB(0, 0, 255));
}

TEST(Gdi, PngDump)
{
    cam_test::TempRoot root;
    MemDC m(3, 2);
    SetPixel(m.dc, 2, 1, RGB(1, 2, 3));
    std::string path = root.path("/out.png");
    ASSERT_TRUE(WriteSurfacePng(*GetDCSurface(m.dc), path));
    std::string png = cam_test::read_file(path);
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(static_cast<unsigned char>(png[19]), 3); // width
    EXPECT_EQ(static_cast<unsigned char>(png[23]), 2); // height
    EXPECT_FALSE(WriteSurfacePng(*GetDCSurface(m.dc), root.path("/missing/dir/x.png")));
}

// A window DC draws into the window's own pixels; objects do not leak.
TEST(Gdi, WindowDCAndObjectCount)
{
    WNDCLASS wc;
    wc.className = "GdiWnd";
    wc.lpfnWndProc = DefWindowProc;
    RegisterClass(wc);
    int before = GdiObjectCount();
    HWND h = CreateWindowEx(0, "GdiWnd", "", 0, 0, 0, 10, 10, 0, 0, nullptr);
    HDC dc = GetDC(h);
    RECT rc{0, 0, 10, 10};
    FillRect(dc, &rc, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    ReleaseDC(h, dc);
    HDC again = GetDC(h);
    EXPECT_EQ(GetPixel(again, 9, 9), RGB(255, 255, 255));
    ReleaseDC(h, again);
    DestroyWindow(h);
    EXPECT_EQ(GdiObjectCount(), before);
}

// Every drawing moves the surface's generation, so a screen that copies only
// changed surfaces misses none; reading it, or blitting from it, does not.
TEST(Gdi, DrawingMovesTheGenerationReadingDoesNot)
{
    MemDC m(8, 8), other(8, 8);
    auto surface = GetDCSurface(m.dc);
    ASSERT_TRUE(surface);
    const RECT rc{1, 1, 4, 4};
    const uint8_t bgr[4] = {1, 2, 3, 0};
    BITMAPINFO bmi;
    bmi.bmiHeader.biWidth = 1;
    bmi.bmiHeader.biHeight = 1;
    const struct {
        const char *name;
        std::function<void()> op;
        bool draws;
    } cases[] = {
        {"FillRect", [&] { FillRect(m.dc, &rc, (HBRUSH)GetStockObject(WHITE_BRUSH)); }, true},
        {"PatBlt", [&] { PatBlt(m.dc, 0, 0, 2, 2, BLACKNESS); }, true},
        {"BitBlt into", [&] { BitBlt(m.dc, 0, 0, 4, 4, other.dc, 0, 0, SRCCOPY); }, true},
        {"StretchBlt into", [&] { StretchBlt(m.dc, 0, 0, 8, 8, other.dc, 0, 0, 4, 4, SRCCOPY); },
         true},
        {"LineTo",
         [&] {
             MoveToEx(m.dc, 0, 0, nullptr);
             LineTo(m.dc, 5, 5);
         },
         true},
        {"SetPixel", [&] { SetPixel(m.dc, 2, 2, RGB(9, 9, 9)); }, true},
        {"TextOut", [&] { TextOutA(m.dc, 0, 0, "x", 1); }, true},
        {"SetDIBitsToDevice",
         [&] { SetDIBitsToDevice(m.dc, 0, 0, 1, 1, 0, 0, 0, 1, bgr, &bmi, DIB_RGB_COLORS); }, true},
        {"StretchDIBits",
         [&] { StretchDIBits(m.dc, 0, 0, 2, 2, 0, 0, 1, 1, bgr, &bmi, DIB_RGB_COLORS, SRCCOPY); },
         true},
        {"GetPixel", [&] { GetPixel(m.dc, 1, 1); }, false},
        {"copy", [&] { (void)surface->copy(); }, false},
        {"BitBlt from", [&] { BitBlt(other.dc, 0, 0, 4, 4, m.dc, 0, 0, SRCCOPY); }, false},
        {"StretchBlt from", [&] { StretchBlt(other.dc, 0, 0, 8, 8, m.dc, 0, 0, 4, 4, SRCCOPY); },
         false},
    };
    for (const auto &c : cases) {
        const uint64_t before = surface->generation();
        c.op();
        EXPECT_EQ(surface->generation() != before, c.draws) << c.name;
    }
}

// A window's picture stamp moves with whatever would change what
// CaptureWindow shows, and with nothing else: a screen that composes only
// on a new stamp misses no change and does no work for none.
TEST(Gdi, PictureStampFollowsPixelsAndChildren)
{
    WNDCLASS wc;
    wc.className = "StampWnd";
    wc.lpfnWndProc = DefWindowProc;
    RegisterClass(wc);
    const HWND parent = CreateWindowEx(0, "StampWnd", "", WS_VISIBLE, 0, 0, 20, 20, 0, 0, nullptr);
    const HWND child =
        CreateWindowEx(0, "StampWnd", "", WS_CHILD | WS_VISIBLE, 5, 5, 4, 4, parent, 0, nullptr);
    const RECT rc{0, 0, 2, 2};
    auto fill = [&](HWND h) {
        HDC dc = GetDC(h);
        FillRect(dc, &rc, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        ReleaseDC(h, dc);
    };
    HWND later = 0;
    const struct {
        const char *what;
        std::function<void()> op;
        bool changes;
    } cases[] = {
        {"nothing", [] {}, false},
        {"the picture taken", [&] { CaptureWindow(parent); }, false},
        {"a pixel read",
         [&] {
             HDC dc = GetDC(child);
             GetPixel(dc, 1, 1);
             ReleaseDC(child, dc);
         },
         false},
        {"the parent drawn", [&] { fill(parent); }, true},
        {"the child drawn", [&] { fill(child); }, true},
        {"the child moved", [&] { MoveWindow(child, 6, 5, 4, 4, FALSE); }, true},
        {"the child hidden", [&] { ShowWindow(child, SW_HIDE); }, true},
        {"the hidden child drawn", [&] { fill(child); }, false},
        {"a child made",
         [&] {
             later = CreateWindowEx(0, "StampWnd", "", WS_CHILD | WS_VISIBLE, 0, 0, 3, 3, parent, 0,
                                    nullptr);
         },
         true},
        {"that child gone", [&] { DestroyWindow(later); }, true},
    };
    for (const auto &c : cases) {
        const std::vector<uint64_t> before = GetWindowPictureStamp(parent);
        c.op();
        EXPECT_EQ(GetWindowPictureStamp(parent) != before, c.changes) << c.what;
    }
    EXPECT_TRUE(GetWindowPictureStamp(0).empty());
    DestroyWindow(parent);
}

// DIBs in both row orders, with rows padded to four bytes (a 3-pixel row of
// 24 bits takes 12 bytes), land the same way up; StretchDIBits doubles
// pixel for pixel.
TEST(Gdi, DibRowOrdersAndPadding)
{
    // Picture rows from the top: red green blue, then white black grey.
    const uint8_t top[2][12] = {{0, 0, 255, 0, 255, 0, 255, 0, 0, 0xEE, 0xEE, 0xEE},
                                {255, 255, 255, 0, 0, 0, 128, 128, 128, 0xEE, 0xEE, 0xEE}};
    uint8_t bottom_up[2][12];
    memcpy(bottom_up[0], top[1], 12);
    memcpy(bottom_up[1], top[0], 12);
    const COLORREF want[2][3] = {{RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255)},
                                 {RGB(255, 255, 255), RGB(0, 0, 0), RGB(128, 128, 128)}};
    for (bool down : {true, false}) {
        SCOPED_TRACE(down ? "top-down" : "bottom-up");
        BITMAPINFO bmi;
        bmi.bmiHeader.biWidth = 3;
        bmi.bmiHeader.biHeight = down ? -2 : 2;
        const void *bits = down ? &top[0][0] : &bottom_up[0][0];
        MemDC m(8, 8), big(6, 4);
        EXPECT_EQ(SetDIBitsToDevice(m.dc, 1, 1, 3, 2, 0, 0, 0, 2, bits, &bmi, DIB_RGB_COLORS), 2);
        EXPECT_EQ(
            StretchDIBits(big.dc, 0, 0, 6, 4, 0, 0, 3, 2, bits, &bmi, DIB_RGB_COLORS, SRCCOPY), 2);
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 3; x++) {
                EXPECT_EQ(GetPixel(m.dc, 1 + x, 1 + y), want[y][x]) << x << "," << y;
                EXPECT_EQ(GetPixel(big.dc, 2 * x + 1, 2 * y + 1), want[y][x]) << x << "," << y;
            }
        EXPECT_EQ(m.count(RGB(0, 0, 0), 8, 8), 64 - 5); // one of the six is black
    }
    BITMAPINFO bad;
    bad.bmiHeader.biWidth = 3;
    bad.bmiHeader.biHeight = 2;
    bad.bmiHeader.biBitCount = 8;
    MemDC m(4, 4);
    EXPECT_EQ(SetDIBitsToDevice(m.dc, 0, 0, 3, 2, 0, 0, 0, 2, top, &bad, DIB_RGB_COLORS), 0);
}
