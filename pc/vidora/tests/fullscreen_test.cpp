// Full screen: the pictures go to a borderless window over the screen,
// through DirectDraw or GDI with the same pixels; a key leaves it.
#include <vidora_test/test_streams.h>

#include <vidora/decoder_sink.h>
#include <vidora_rtsp/media_decoder.h>
#include <vidora/vidora_ctrl.h>

#include <cam_test/root.h>
#include <gtest/gtest.h>

#include <pcwin/ddraw.h>

#include <thread>

using namespace pcwin;
using namespace vidora;

namespace
{

std::vector<uint32_t> Pixels(HWND h)
{
    HDC dc = GetDC(h);
    auto s = GetDCSurface(dc);
    ReleaseDC(h, dc);
    return s ? s->copy() : std::vector<uint32_t>{};
}

struct FullScreenRun {
    std::vector<uint32_t> screen;
    int primaryBlits = 0;
    bool leftOnKey = false;
    std::vector<std::string> events;
};

// Plays two pictures in full screen on a 640 x 480 screen with the adapter
// as given, then presses a key in the full-screen window.
FullScreenRun PlayFullScreen(const DirectDrawSettings &adapter, const vidora_test::TestStream &s)
{
    FullScreenRun out;
    cam_test::TempRoot root;
    EnsureUserFolders();
    SetScreenSize(640, 480);
    SetDirectDrawSettings(adapter);
    {
        CVexorCtrl ctrl;
        ctrl.SetControlSize(320, 240);
        PropertyBag bag;
        bag.Set("StretchToFit", "0");
        ctrl.LoadProperties(bag);
        ctrl.AddEventSink(
            [&](const EventDef &e, const std::vector<Variant> &) { out.events.push_back(e.name); });
        EXPECT_TRUE(ctrl.CreateControlWindow(0, RECT{0, 0, 320, 240}));
        auto sink = make_decoder_sink(ctrl, s.track);
        // Asked for before the first picture: applied when it comes.
        DISPID id;
        ctrl.GetIDOfName("FullScreen", &id);
        ctrl.Invoke(id, DISPATCH_PROPERTYPUT, {Variant::I4(1)}, nullptr);
        std::thread([&] { sink->on_frame(s.frames[0]); }).join();
        PumpPending();
        HWND fs = ctrl.display.fullScreenWindow;
        EXPECT_NE(fs, 0u);
        const int before = DirectDrawPrimaryBlits();
        std::thread([&] { sink->on_frame(s.frames[1]); }).join();
        PumpPending();
        out.primaryBlits = DirectDrawPrimaryBlits() - before;
        out.screen = Pixels(fs);

        SendMessage(fs, WM_KEYDOWN, 'A', 0);
        Variant v;
        ctrl.Invoke(id, DISPATCH_PROPERTYGET, {}, &v);
        out.leftOnKey = v.boolVal() == 0 && !IsWindowVisible(fs);
        ctrl.DestroyWindow();
        PumpPending();
    }
    SetDirectDrawSettings(DirectDrawSettings{});
    SetScreenSize(1024, 768);
    return out;
}

} // namespace

TEST(FullScreen, SamePixelsWithAndWithoutDirectDraw)
{
    vidora_test::TestStream s = vidora_test::EncodeBars("JPEG", 176, 144, 2);
    auto dec = VideoDecoder::create(s.track);
    DecodedPicture ref;
    ASSERT_EQ(dec->decode(s.frames[1], &ref), 1);

    FullScreenRun dd = PlayFullScreen(DirectDrawSettings{}, s);
    DirectDrawSettings noStretch;
    noStretch.caps &= ~DDCAPS_BLTSTRETCH;
    FullScreenRun gdi = PlayFullScreen(noStretch, s);
    DirectDrawSettings lost;
    lost.failOffscreen = true; // an object missing: GDI from then on
    FullScreenRun fallback = PlayFullScreen(lost, s);

    EXPECT_EQ(dd.primaryBlits, 1);
    EXPECT_EQ(gdi.primaryBlits, 0);
    EXPECT_EQ(fallback.primaryBlits, 0);
    ASSERT_EQ(dd.screen.size(), 640u * 480u);
    EXPECT_TRUE(dd.screen == gdi.screen);
    EXPECT_TRUE(dd.screen == fallback.screen);
    // The picture fills the screen, nearest neighbour.
    int wrong = 0;
    for (int y = 0; y < 480; y += 5)
        for (int x = 0; x < 640; x += 5) {
            const uint8_t *b =
                &ref.bgr[(static_cast<size_t>(y * 144 / 480) * 176 + x * 176 / 640) * 3];
            wrong += dd.screen[static_cast<size_t>(y) * 640 + x] !=
                     static_cast<uint32_t>(b[2] << 16 | b[1] << 8 | b[0]);
        }
    EXPECT_EQ(wrong, 0);
    // A key leaves full screen without an event for scripts.
    for (const FullScreenRun *r : {&dd, &gdi}) {
        EXPECT_TRUE(r->leftOnKey);
        EXPECT_EQ(std::count(r->events.begin(), r->events.end(), "OnConnected"), 1);
        EXPECT_EQ(r->events.size(), 1u);
    }
}
