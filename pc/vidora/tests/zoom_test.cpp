// Digital zoom: the clamp, the thumbnail table, the wheel steps, and the
// zoom panel showing the tracker's region of the picture.
#include <vidora_test/test_streams.h>

#include <vidora/decoder_sink.h>
#include <vidora_rtsp/media_decoder.h>
#include <vidora/vidora_ctrl.h>
#include <vidora/zoom.h>

#include <pcwin/input.h>

#include <cam_test/root.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

using namespace pcwin;
using namespace vidora;

namespace
{

std::string Str(const RECT &r)
{
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
           "," + std::to_string(r.bottom);
}

} // namespace

TEST(Zoom, ClampWindowRectCases)
{
    struct Case {
        const char *what;
        RECT in;
        int areaLeft, areaTop, areaW, areaH, mode, num, den;
        RECT out;
    } cases[] = {
        {"grid from the area's origin", {37, 5, 90, 60}, 0, 0, 352, 288, 2, 0, 0, {32, 0, 80, 48}},
        {"grid counted from an offset area",
         {45, 90, 100, 130},
         709,
         80,
         176,
         144,
         2,
         0,
         0,
         {709, 80, 757, 128}},
        {"too wide for 11:9: three units",
         {709, 80, 759, 110},
         709,
         80,
         176,
         144,
         1,
         11,
         9,
         {709, 80, 742, 107}},
        {"too tall for 4:3", {0, 0, 20, 60}, 0, 0, 160, 120, 1, 4, 3, {0, 0, 20, 15}},
        {"already 11:9 stays",
         {709, 80, 753, 116},
         709,
         80,
         176,
         144,
         1,
         11,
         9,
         {709, 80, 753, 116}},
        {"larger than the area, then moved in",
         {0, 0, 400, 300},
         10,
         10,
         160,
         120,
         0,
         0,
         0,
         {10, 10, 170, 130}},
        {"past the right edge moves left",
         {150, 0, 180, 20},
         0,
         0,
         160,
         120,
         0,
         0,
         0,
         {130, 0, 160, 20}},
        {"at least 16 x 16", {5, 5, 10, 8}, 0, 0, 100, 100, 0, 0, 0, {5, 5, 21, 21}},
        {"a zero aspect only clamps", {5, 5, 40, 20}, 0, 0, 100, 100, 1, 0, 0, {5, 5, 40, 21}},
    };
    for (const Case &c : cases) {
        RECT r = c.in;
        EXPECT_EQ(
            ClampWindowRect(&r, c.areaLeft, c.areaTop, c.areaW, c.areaH, c.mode, c.num, c.den), 0);
        EXPECT_EQ(Str(r), Str(c.out)) << c.what;
    }
}

TEST(Zoom, ThumbnailTable)
{
    struct Row {
        int w, h, num, den, tw, th;
    } rows[] = {
        {704, 576, 11, 9, 176, 144},  {352, 288, 11, 9, 176, 144},  {176, 144, 11, 9, 176, 144},
        {704, 480, 22, 15, 176, 120}, {352, 240, 22, 15, 176, 120}, {176, 128, 22, 15, 176, 120},
        {176, 112, 11, 7, 176, 112},  {1280, 1024, 5, 4, 160, 128}, {1280, 800, 8, 5, 128, 80},
        {160, 112, 10, 7, 160, 112},  {1280, 720, 16, 9, 160, 90},  {640, 352, 20, 11, 160, 88},
        {320, 176, 20, 11, 160, 88},  {160, 80, 2, 1, 160, 80},     {1920, 1072, 30, 16, 240, 134},
        {640, 480, 4, 3, 160, 120},   {1024, 768, 4, 3, 160, 120},  {1920, 1080, 4, 3, 160, 120},
    };
    for (const Row &r : rows) {
        ZoomThumbnail t = ZoomThumbnailFor(r.w, r.h);
        EXPECT_EQ(t.aspectNum, r.num) << r.w << "x" << r.h;
        EXPECT_EQ(t.aspectDen, r.den) << r.w << "x" << r.h;
        EXPECT_EQ(t.width, r.tw) << r.w << "x" << r.h;
        EXPECT_EQ(t.height, r.th) << r.w << "x" << r.h;
    }
    // The wheel starts from the thumbnail, but 1024 x 768 from 128 x 96.
    EXPECT_EQ(WheelStartSize(1024, 768).cx, 128);
    EXPECT_EQ(WheelStartSize(1024, 768).cy, 96);
    EXPECT_EQ(WheelStartSize(1920, 1072).cx, 240);
    EXPECT_EQ(WheelStartSize(704, 576).cy, 144);
}

TEST(Zoom, WheelStepsAndSteps)
{
    // 1920 x 1072: 15 x 8, not the 120 x 67 its proportions give.
    WheelSteps s = WheelStepsFor(1920, 1072, WheelStartSize(1920, 1072));
    EXPECT_EQ(s.x, 15);
    EXPECT_EQ(s.y, 8);
    s = WheelStepsFor(1024, 768, WheelStartSize(1024, 768));
    EXPECT_EQ(s.x, 4);
    EXPECT_EQ(s.y, 3);

    // Zooming in around the top left keeps the top left in place; around the
    // bottom right the rectangle gives up its left and top instead.
    const int W = 1920, H = 1072;
    s = WheelStepsFor(W, H, WheelStartSize(W, H));
    const RECT start{W + 5, 80, W + 5 + 240, 80 + 134};
    RECT r = start;
    bool ended = true;
    ASSERT_TRUE(WheelZoomStep(&r, 0, 0, W, H, s, WHEEL_DELTA, &ended));
    EXPECT_FALSE(ended);
    EXPECT_EQ(Str(r), Str(RECT{1925, 80, 1925 + 225, 80 + 126}));
    r = start;
    ASSERT_TRUE(WheelZoomStep(&r, W - 1, H - 1, W, H, s, WHEEL_DELTA, &ended));
    EXPECT_EQ(Str(r), Str(RECT{1925 + 15, 80 + 9, 1925 + 240, 80 + 135}));
    // In and out around the middle comes back to the start; zooming out
    // from the start ends the zoom.
    r = start;
    ASSERT_TRUE(WheelZoomStep(&r, 960, 536, W, H, s, WHEEL_DELTA, &ended));
    EXPECT_EQ(Str(r), Str(RECT{1925 + 8, 80 + 4, 1925 + 233, 80 + 130}));
    ASSERT_TRUE(WheelZoomStep(&r, 960, 536, W, H, s, -WHEEL_DELTA, &ended));
    EXPECT_FALSE(ended);
    EXPECT_EQ(Str(r), Str(start));
    ASSERT_TRUE(WheelZoomStep(&r, 960, 536, W, H, s, -WHEEL_DELTA, &ended));
    EXPECT_TRUE(ended);

    // Nothing smaller than 16 pixels wide is zoomed into.
    RECT tiny{0, 0, 20, 15};
    ASSERT_TRUE(WheelZoomStep(&tiny, 0, 0, 1024, 768, WheelSteps{4, 3}, WHEEL_DELTA, &ended));
    EXPECT_EQ(Str(tiny), "0,0,16,12");
    ASSERT_TRUE(WheelZoomStep(&tiny, 0, 0, 1024, 768, WheelSteps{4, 3}, WHEEL_DELTA, &ended));
    EXPECT_EQ(Str(tiny), "0,0,16,12");

    // A size whose proportions do not reduce (641 x 480) has cells of no
    // width: the step is refused, nothing divides by zero.
    s = WheelStepsFor(641, 480, WheelStartSize(641, 480));
    RECT odd{646, 80, 806, 200};
    EXPECT_FALSE(WheelZoomStep(&odd, 300, 200, 641, 480, s, WHEEL_DELTA, &ended));
    EXPECT_EQ(Str(odd), "646,80,806,200");
}

// The zoom panel on a 704 x 576 picture: a 44 x 36 tracker shows 176 x 144
// picture pixels four times enlarged; the thumbnail is 176 x 144.
TEST(Zoom, PanelShowsTheTrackersRegion)
{
    cam_test::TempRoot root;
    EnsureUserFolders();
    vidora_test::TestStream s = vidora_test::EncodeBars("JPEG", 704, 576, 2);
    auto dec = VideoDecoder::create(s.track);
    DecodedPicture ref;
    ASSERT_EQ(dec->decode(s.frames[0], &ref), 1);

    CVexorCtrl ctrl;
    ctrl.SetControlSize(1000, 600);
    PropertyBag bag;
    bag.Set("StretchToFit", "0");
    ctrl.LoadProperties(bag);
    ASSERT_TRUE(ctrl.CreateControlWindow(0, RECT{0, 0, 1000, 600}));
    auto sink = make_decoder_sink(ctrl, s.track);
    std::thread([&] { sink->on_frame(s.frames[0]); }).join();
    PumpPending();
    ctrl.DigitalZoom(TRUE);
    EXPECT_EQ(ctrl.display.toolPanelMode, kPanelZoom);
    {
        std::lock_guard lk(ctrl.display.mu);
        // Over the thumbnail at (709, 80), one tracker-step right and down.
        ctrl.display.zoomRect = RECT{709 + 22, 80 + 18, 709 + 22 + 44, 80 + 18 + 36};
    }
    std::thread([&] { sink->on_frame(s.frames[1]); }).join();
    PumpPending();
    EXPECT_EQ(ctrl.display.zoomThumbWidth, 176);
    EXPECT_EQ(ctrl.display.zoomThumbHeight, 144);
    EXPECT_EQ(Str(ctrl.display.zoomSource), Str(RECT{88, 72, 88 + 176, 72 + 144}));

    HDC dc = GetDC(ctrl.m_hWnd);
    auto win = GetDCSurface(dc);
    ReleaseDC(ctrl.m_hWnd, dc);
    int wrong = 0;
    for (int y = 0; y < 576; y += 7)
        for (int x = 0; x < 704; x += 7) {
            const uint8_t *b = &ref.bgr[(static_cast<size_t>(72 + y / 4) * 704 + 88 + x / 4) * 3];
            wrong += win->at(x, y) != static_cast<uint32_t>(b[2] << 16 | b[1] << 8 | b[0]);
        }
    EXPECT_EQ(wrong, 0);
    ctrl.DigitalZoom(FALSE);
    EXPECT_EQ(ctrl.display.toolPanelMode, 0);
    ctrl.DestroyWindow();
    PumpPending();
}

namespace
{

// A 1000 x 600 control showing a 704 x 576 picture of bars, and the
// mouse as the window hands it over (the control stands at the screen's
// corner, so client and screen points are the same).
struct Shown {
    cam_test::TempRoot root;
    vidora_test::TestStream s = vidora_test::EncodeBars("JPEG", 704, 576, 3);
    CVexorCtrl ctrl;
    std::unique_ptr<DecoderSink> sink;
    int frame = 0;

    explicit Shown(bool stretch, bool recording = false)
    {
        EnsureUserFolders();
        ctrl.SetControlSize(1000, 600);
        PropertyBag bag;
        bag.Set("StretchToFit", stretch ? "1" : "0");
        ctrl.LoadProperties(bag);
        EXPECT_TRUE(ctrl.CreateControlWindow(0, RECT{0, 0, 1000, 600}));
        {
            std::lock_guard lk(ctrl.display.mu);
            // As Play sets the view for a stretched picture: the picture's size.
            ctrl.display.viewWidth = 704;
            ctrl.display.viewHeight = 576;
        }
        ctrl.display.videoStreamOpen = recording ? 1 : 0;
        sink = make_decoder_sink(ctrl, s.track);
        Next();
    }
    ~Shown()
    {
        ctrl.DestroyWindow();
        PumpPending();
    }
    void Next()
    {
        std::thread([&] { sink->on_frame(s.frames[frame++ % s.frames.size()]); }).join();
        PumpPending();
    }
    LRESULT Send(UINT msg, WPARAM wp, int x, int y)
    {
        return SendMessage(ctrl.m_hWnd, msg, wp,
                           MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y)));
    }
    void Wheel(int x, int y, int delta, UINT keys = 0)
    {
        Send(WM_MOUSEWHEEL, MAKEWPARAM(keys, static_cast<WORD>(delta)), x, y);
    }
    bool Zooming() const { return ctrl.display.wheelZoom != 0; }
    RECT Rect()
    {
        std::lock_guard lk(ctrl.display.mu);
        return ctrl.display.zoomRect;
    }
};

} // namespace

// The wheel over the picture starts the zoom at the table's rectangle and
// steps it in around the pointer; a drag with the middle button pans it
// against the hand; the wheel with only the middle button held, or outside
// the picture, changes nothing.
TEST(WheelZoom, WheelStepsAndMiddleButtonPans)
{
    Shown v(false);
    const int W = 704, H = 576;
    ASSERT_EQ(v.ctrl.display.displayedWidth, W);
    v.Send(WM_MOUSEMOVE, 0, 100, 100); // the pointer comes in
    v.Wheel(1200, 100, WHEEL_DELTA);   // outside the picture: nothing
    EXPECT_FALSE(v.Zooming());
    v.Wheel(100, 100, WHEEL_DELTA, MK_MBUTTON);
    EXPECT_FALSE(v.Zooming());

    const SIZE start = WheelStartSize(W, H);
    RECT expect{W + 5, 80, W + 5 + start.cx, 80 + start.cy};
    const WheelSteps steps = WheelStepsFor(W, H, start);
    bool ended = false;
    ASSERT_TRUE(WheelZoomStep(&expect, 100, 100, W, H, steps, WHEEL_DELTA, &ended));
    v.Wheel(100, 100, WHEEL_DELTA);
    EXPECT_TRUE(v.Zooming());
    EXPECT_EQ(Str(v.Rect()), Str(expect));
    ASSERT_TRUE(WheelZoomStep(&expect, 100, 100, W, H, steps, WHEEL_DELTA, &ended));
    v.Wheel(100, 100, WHEEL_DELTA);
    EXPECT_EQ(Str(v.Rect()), Str(expect));

    // Middle-button drag 60 right and 30 up: the rectangle moves 60 / k left
    // and 30 / k down, k being how many times the picture is enlarged.
    const RECT before = v.Rect();
    const int k = std::max(1, W / static_cast<int>(before.right - before.left));
    v.Send(WM_MBUTTONDOWN, MK_MBUTTON, 300, 300);
    v.Send(WM_MOUSEMOVE, MK_MBUTTON, 360, 270);
    RECT after = v.Rect();
    EXPECT_EQ(after.left, before.left - 60 / k);
    EXPECT_EQ(after.right, before.right - 60 / k);
    EXPECT_EQ(after.top, before.top + 30 / k);
    EXPECT_EQ(after.bottom, before.bottom + 30 / k);
    // Moving without the middle button held pans nothing.
    v.Send(WM_MOUSEMOVE, 0, 500, 100);
    EXPECT_EQ(Str(v.Rect()), Str(after));
    // The zoom stays in force over new pictures.
    v.Next();
    EXPECT_TRUE(v.Zooming());
}

// The wheel zoom ends on a left click, on VerticalFlip and on Mirror: the
// flag is cleared and the rectangle becomes the whole thumbnail.
TEST(WheelZoom, EndsOnLeftClickFlipAndMirror)
{
    const char *ends[] = {"click", "VerticalFlip", "Mirror"};
    for (const char *how : ends) {
        SCOPED_TRACE(how);
        Shown v(false);
        v.Send(WM_MOUSEMOVE, 0, 200, 200);
        v.Wheel(200, 200, WHEEL_DELTA);
        v.Next(); // the zoom picture chooses its thumbnail
        ASSERT_TRUE(v.Zooming());
        if (std::string(how) == "click") {
            v.Send(WM_LBUTTONDOWN, MK_LBUTTON, 200, 200);
            v.Send(WM_LBUTTONUP, 0, 200, 200);
        } else {
            DISPID id;
            ASSERT_EQ(v.ctrl.GetIDOfName(how, &id), S_OK);
            ASSERT_EQ(v.ctrl.Invoke(id, DISPATCH_PROPERTYPUT, {Variant::I4(1)}, nullptr), S_OK);
        }
        EXPECT_FALSE(v.Zooming());
        EXPECT_EQ(Str(v.Rect()),
                  Str(RECT{0, 0, v.ctrl.display.zoomThumbWidth, v.ctrl.display.zoomThumbHeight}));
    }
}

// With StretchToFit on the wheel does nothing.
TEST(WheelZoom, NothingWithStretchToFit)
{
    Shown v(true);
    const RECT before = v.Rect();
    v.Send(WM_MOUSEMOVE, 0, 100, 100);
    v.Wheel(100, 100, WHEEL_DELTA);
    v.Wheel(100, 100, WHEEL_DELTA);
    EXPECT_FALSE(v.Zooming());
    EXPECT_EQ(Str(v.Rect()), Str(before));
}

// While recording, "REC" stands 40 pixels in from the picture's right edge,
// 50 with StretchToFit (drawn on the picture before it is stretched).
TEST(RecMarker, PlacedByStretchToFit)
{
    struct Case {
        bool stretch;
        int left;
    } cases[] = {{false, 704 - 40}, {true, 704 - 50}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stretch ? "StretchToFit" : "1:1");
        Shown plain(c.stretch, false), rec(c.stretch, true);
        auto a = GetDCSurface(plain.ctrl.display.frameDC.m_hDC);
        auto b = GetDCSurface(rec.ctrl.display.frameDC.m_hDC);
        ASSERT_TRUE(a && b);
        // The columns where the marker changed the picture's top rows.
        int first = -1, last = -1;
        for (int x = 0; x < 704; x++)
            for (int y = 0; y < 40; y++)
                if (a->at(x, y) != b->at(x, y)) {
                    if (first < 0)
                        first = x;
                    last = x;
                    break;
                }
        EXPECT_GE(first, c.left);
        EXPECT_LE(first, c.left + 3);
        EXPECT_GT(last, first + 10); // three letters
        EXPECT_LT(last, 704);
    }
}
