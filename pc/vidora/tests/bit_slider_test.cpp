// The volume panel's bitmap slider: its bitmaps cut into frames, its thumb
// window standing on the trackbar's thumb and handing the mouse on, the
// value box and tooltip following the position, and what the panel shows.
#include "vidora_fixture.h"

#include <vidora/bit_slider.h>
#include <vidora/resources.h>

using namespace pcwin;
using namespace vidora;
using vidora_test::Embedded;
using vidora_test::reg_dword;

namespace
{

PropertyBag NoStretch()
{
    PropertyBag bag;
    bag.Set("StretchToFit", "0");
    return bag;
}

RECT ChildRect(HWND parent, HWND child)
{
    RECT p, c;
    GetWindowRect(parent, &p);
    GetWindowRect(child, &c);
    return RECT{c.left - p.left, c.top - p.top, c.right - p.left, c.bottom - p.top};
}

// A picture 320 pixels wide in a wider control: the tool strip has room.
void ShowPictureOf320(CVexorCtrl &c)
{
    std::lock_guard lk(c.display.mu);
    c.display.displayedWidth = 320;
}

constexpr uint32_t kKnob = 0x8040A0, kKnobLit = 0xAA69CD, kKnobPressed = 0x5A2878,
                   kGroove = 0xF5C8FF;

} // namespace

TEST(BitmapFrames, TheThumbBitmapHoldsThreeFramesSideBySide)
{
    cam_test::TempRoot root;
    BitmapFrames thumb(IDB_SLIDER_THUMB, 8, 0, false);
    ASSERT_TRUE(thumb.Loaded());
    EXPECT_EQ(thumb.Count(), 3);
    EXPECT_EQ(thumb.FrameWidth(), 8);
    EXPECT_EQ(thumb.FrameHeight(), 14);
    BitmapFrames whole(IDB_SLIDER_THUMB, 0, 0, false);
    EXPECT_EQ(whole.Count(), 1);
    EXPECT_FALSE(BitmapFrames(1, 0, 0, false).Loaded());

    // Frame 1 drawn at (2, 3) is the lit knob; an index past the frames
    // draws nothing.
    CDC dc;
    dc.CreateCompatibleDC(nullptr);
    CBitmap bmp;
    bmp.CreateCompatibleBitmap(0, 20, 20);
    dc.SelectObject(&bmp);
    const POINT at{2, 3};
    thumb.DrawFrame(&dc, 1, false, &at);
    thumb.DrawFrame(&dc, 3, false, nullptr);
    auto s = GetBitmapSurface(bmp.m_hObject);
    EXPECT_EQ(s->at(2 + 4, 3 + 7), kKnobLit);
    EXPECT_EQ(s->at(0, 0), 0u);
    EXPECT_EQ(s->at(12, 3 + 7), 0u);
}

// The user grabs the thumb window and drags it: the trackbar under it
// moves, the thumb window follows, the value box and the tooltip show the
// new position, and the release keeps it as the volume.
TEST(BitSlider, TheThumbWindowDragsTheSliderAndTheValueFollows)
{
    cam_test::TempRoot root;
    Embedded e(560, 300, NoStretch());
    CVexorCtrl &c = *e.ctrl;
    CBitSlider &s = c.volumeSlider;
    ShowPictureOf320(c);
    ASSERT_EQ(e.call("Volume", {Variant::Bool(true)}), S_OK);
    PumpPending();

    // Laid out right of the picture at the channel bitmap's size, the
    // value box 6 below it, 14 high, showing the registry's 50.
    EXPECT_EQ(ChildRect(c.m_hWnd, s.m_hWnd), (RECT{350, 100, 488, 118}));
    ASSERT_TRUE(s.ValueBox().IsWindowVisible());
    EXPECT_EQ(ChildRect(c.m_hWnd, s.ValueBox().m_hWnd), (RECT{350, 124, 488, 138}));
    EXPECT_EQ(s.ValueBox().GetWindowText(), "50");

    // The thumb window, one 8 x 14 frame, stands 2 below the slider's top
    // on the trackbar's thumb as the slider places it.
    RECT thumb;
    s.GetThumbRect(&thumb);
    const RECT t = ChildRect(s.m_hWnd, s.Thumb().m_hWnd);
    EXPECT_EQ(t, s.ThumbWindowRect());
    EXPECT_EQ(t, (RECT{thumb.left - 1, 2, thumb.left + 7, 16}));

    // What the panel shows: the knob on the groove.
    auto pic = CaptureWindow(c.m_hWnd);
    EXPECT_EQ(pic->at(350 + t.left + 4, 100 + 9), kKnob);
    EXPECT_EQ(pic->at(350 + 110, 100 + 9), kGroove);
    EXPECT_EQ(pic->at(350 + 20, 100 + 9), kGroove);

    const HWND thumbWnd = s.Thumb().m_hWnd;
    SendMessage(thumbWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(4, 7));
    EXPECT_EQ(s.Thumb().frame, 2); // pushed
    // The pointer goes on over the slider, which holds the mouse now.
    const int grab = t.left + 4 - s.PointOf(50);
    SendMessage(s.m_hWnd, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(s.PointOf(80) + grab, 9));
    EXPECT_EQ(s.GetPos(), 80);
    EXPECT_EQ(reg_dword("VOLUME"), 50);
    SendMessage(s.m_hWnd, WM_LBUTTONUP, 0, MAKELPARAM(s.PointOf(80) + grab, 9));
    PumpPending();
    EXPECT_EQ(reg_dword("VOLUME"), 80);
    EXPECT_EQ(s.ValueBox().GetWindowText(), "80");
    EXPECT_EQ(s.Tooltip().GetText(), "80%");
    const RECT moved = ChildRect(s.m_hWnd, thumbWnd);
    EXPECT_EQ(moved, s.ThumbWindowRect());
    EXPECT_GT(moved.left, t.left + 30);
    pic = CaptureWindow(c.m_hWnd);
    EXPECT_EQ(pic->at(350 + t.left + 4, 100 + 9), kGroove);
    // The release went to the slider, which held the mouse: the thumb
    // shows itself pressed until the pointer leaves it.
    EXPECT_EQ(pic->at(350 + moved.left + 4, 100 + 9), kKnobPressed);

    // Closing the panel hides the value box with the slider.
    ASSERT_EQ(e.call("Volume", {Variant::Bool(false)}), S_OK);
    EXPECT_FALSE(s.IsWindowVisible());
    EXPECT_FALSE(s.ValueBox().IsWindowVisible());
}

TEST(BitSlider, TheThumbLightsUnderThePointerAndShowsItPressed)
{
    cam_test::TempRoot root;
    Embedded e(560, 300, NoStretch());
    CBitSlider &s = e.ctrl->volumeSlider;
    ShowPictureOf320(*e.ctrl);
    ASSERT_EQ(e.call("Volume", {Variant::Bool(true)}), S_OK);
    const HWND h = s.Thumb().m_hWnd;
    struct Step {
        UINT msg;
        int frame;
    } steps[] = {
        {WM_MOUSEHOVER, 1}, {WM_LBUTTONDOWN, 2}, {WM_LBUTTONUP, 1},
        {WM_MOUSELEAVE, 0}, {WM_MOUSEHOVER, 1},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.msg);
        SendMessage(h, st.msg, st.msg == WM_LBUTTONDOWN ? MK_LBUTTON : 0, MAKELPARAM(4, 7));
        EXPECT_EQ(s.Thumb().frame, st.frame);
    }
    // The lit frame is what the thumb shows.
    const RECT t = ChildRect(e.ctrl->m_hWnd, h);
    EXPECT_EQ(CaptureWindow(e.ctrl->m_hWnd)->at(t.left + 4, t.top + 7), kKnobLit);
    // A wheel turn over the slider changes nothing.
    const int pos = s.GetPos();
    SendMessage(s.m_hWnd, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0);
    EXPECT_EQ(s.GetPos(), pos);
}
