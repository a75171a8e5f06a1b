// The motion and ROI window editor over a 352 x 288 picture: where the
// windows are drawn, what a drag writes back, which windows show, and what
// a click beside them does. Drags are queued input that the tracker's
// modal loop takes, with a picture drawn between the queued events.
#include "vidora_fixture.h"

#include <vidora/display.h>
#include <vidora/editor.h>

#include <pcwin/tracker.h>

#include <algorithm>

using namespace pcwin;
using namespace vidora;
using vidora_test::Embedded;

namespace
{

constexpr int kPicW = 352, kPicH = 288;
constexpr uint32_t kGrey = 0x5A5A5A;

// A flat grey picture fed to the display on the UI thread, as the session
// thread's sinks would.
class Pictures
{
  public:
    explicit Pictures(CVexorCtrl &c) : ctrl_(c), pixels_(PictureStride(kPicW) * kPicH, 0x5A) {}
    void Draw()
    {
        BITMAPINFO bmi{};
        bmi.bmiHeader.biSize = 40;
        bmi.bmiHeader.biWidth = kPicW;
        bmi.bmiHeader.biHeight = -kPicH;
        bmi.bmiHeader.biPlanes = 1;
        bmi.bmiHeader.biBitCount = 24;
        DrawVideoFrame(ctrl_.display, &ctrl_.session.stats, &bmi, pixels_.data());
        PumpPending();
    }

  private:
    CVexorCtrl &ctrl_;
    std::vector<uint8_t> pixels_;
};

uint32_t WindowPixel(CVexorCtrl &c, int x, int y)
{
    HDC dc = GetDC(c.m_hWnd);
    auto s = GetDCSurface(dc);
    ReleaseDC(c.m_hWnd, dc);
    return s->at(x, y) & 0xFFFFFF;
}

std::vector<std::string> Labels()
{
    std::vector<std::string> out;
    for (const DrawRecord &r : GetDrawLog())
        if (r.kind == DrawRecord::Kind::Text)
            out.push_back(r.text + "@" + std::to_string(r.x) + "," + std::to_string(r.y));
    return out;
}

bool Has(const std::vector<std::string> &v, const std::string &s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

// A control with one editor on and every window of both kinds disabled but
// the ones a test enables.
struct Editor {
    explicit Editor(bool md, bool roiOn) : e(600, 400, Params(md, roiOn)), pics(*e.ctrl)
    {
        for (int i = 0; i < 10; i++) {
            e.put("Motion_M" + std::to_string(i) + "_Enabled", Variant::I2(0));
            e.put("ROI" + std::to_string(i + 1) + "_Enabled", Variant::I2(0));
        }
    }
    static PropertyBag Params(bool md, bool roiOn)
    {
        PropertyBag bag;
        bag.Set("StretchToFit", "0");
        bag.Set("MDMode", md ? "1" : "0");
        bag.Set("ROIMode", roiOn ? "1" : "0");
        return bag;
    }
    void Window(const std::string &name, int x, int y, int w, int h)
    {
        e.put(name + "_X", Variant::I2(static_cast<int16_t>(x)));
        e.put(name + "_Y", Variant::I2(static_cast<int16_t>(y)));
        e.put(name + "_Width", Variant::I2(static_cast<int16_t>(w)));
        e.put(name + "_Height", Variant::I2(static_cast<int16_t>(h)));
        e.put(name + "_Enabled", Variant::I2(1));
    }
    // Presses at (x, y), moves by (dx, dy) and lets go; a picture is drawn
    // after the move and before the release.
    void Drag(int x, int y, int dx, int dy)
    {
        HWND h = e.ctrl->m_hWnd;
        PostMessage(h, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x + dx, y + dy));
        PostMessage(h, WM_LBUTTONUP, 0, MAKELPARAM(x + dx, y + dy));
        SetTrackerLoopHook([this](const MSG &m) {
            if (m.message == WM_LBUTTONUP)
                pics.Draw();
        });
        SendMessage(h, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
        SetTrackerLoopHook(nullptr);
        PumpPending();
    }
    int Get(const std::string &name) { return e.get(name).i4(); }
    int Count(const std::string &event)
    {
        return static_cast<int>(std::count(e.events.begin(), e.events.end(), event));
    }

    Embedded e;
    Pictures pics;
};

} // namespace

// The window is drawn at its snapped rectangle with its number; the
// properties keep what the page wrote until the user drags the window.
TEST(WindowEditor, MotionWindowDrawnSnappedAndLabelled)
{
    cam_test::TempRoot root;
    Editor ed(true, false);
    ed.Window("Motion_M2", 37, 5, 53, 55);
    ed.pics.Draw(); // the size: the editor opens on this picture
    EXPECT_EQ(ed.e.ctrl->display.toolPanelMode, kPanelMotion);
    ClearDrawLog();
    ed.pics.Draw();

    EXPECT_TRUE(Has(Labels(), "3@37,0"));
    const RECT drawn = ed.e.ctrl->display.motionWindows[2].drawn;
    EXPECT_EQ(drawn.left, 32);
    EXPECT_EQ(drawn.top, 0);
    EXPECT_EQ(drawn.right, 80);
    EXPECT_EQ(drawn.bottom, 48);
    // The frame and the sunken edge sit on the rectangle's own pixels.
    EXPECT_NE(WindowPixel(*ed.e.ctrl, 32, 35), kGrey);
    EXPECT_EQ(WindowPixel(*ed.e.ctrl, 31, 35), kGrey);
    EXPECT_EQ(WindowPixel(*ed.e.ctrl, 33, 35), kGrey);
    EXPECT_NE(WindowPixel(*ed.e.ctrl, 79, 35), kGrey);
    EXPECT_EQ(WindowPixel(*ed.e.ctrl, 80, 35), kGrey);
    EXPECT_NE(WindowPixel(*ed.e.ctrl, 56, 47), kGrey);
    EXPECT_EQ(WindowPixel(*ed.e.ctrl, 56, 48), kGrey);
    EXPECT_EQ(ed.Get("Motion_M2_X"), 37);
    EXPECT_EQ(ed.Count("MsgOut"), 0);
}

// Moving and resizing write the clamped grid rectangle back; a window
// that is not resizeable moves whole from wherever it is grabbed.
TEST(WindowEditor, DragWritesGridRectangle)
{
    struct Case {
        const char *what;
        bool roi;
        const char *name;
        int resizeable;
        int x, y, dx, dy; // press and movement
        int wantX, wantY, wantW, wantH;
    } cases[] = {
        {"motion window moved", false, "Motion_M2", 1, 45, 33, 30, 41, 48, 32, 48, 48},
        {"motion window's corner pulled", false, "Motion_M2", 1, 75, 43, 37, 20, 32, 0, 80, 64},
        {"moved past the picture's edge", false, "Motion_M2", 1, 45, 33, 400, 0, 304, 0, 48, 48},
        {"resizeable ROI's corner pulled", true, "ROI4", 1, 75, 43, 37, 20, 32, 0, 80, 64},
        {"fixed ROI grabbed at its corner moves", true, "ROI4", 0, 75, 43, 37, 20, 64, 16, 48, 48},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cam_test::TempRoot root;
        Editor ed(!c.roi, c.roi);
        if (c.roi)
            ed.e.put(std::string(c.name) + "_Resizeable", Variant::Bool(c.resizeable != 0));
        ed.Window(c.name, 37, 5, 53, 55);
        ed.pics.Draw();
        ed.pics.Draw();
        const EditorWindow &w = (c.roi ? ed.e.ctrl->display.roiWindows
                                       : ed.e.ctrl->display.motionWindows)[c.roi ? 3 : 2];
        EXPECT_EQ(w.handleSize, c.resizeable ? kEditorHandleSize : 0);

        ed.Drag(c.x, c.y, c.dx, c.dy);
        const std::string n = c.name;
        EXPECT_EQ(ed.Get(n + "_X"), c.wantX);
        EXPECT_EQ(ed.Get(n + "_Y"), c.wantY);
        EXPECT_EQ(ed.Get(n + "_Width"), c.wantW);
        EXPECT_EQ(ed.Get(n + "_Height"), c.wantH);
        for (const char *f : {"_X", "_Y", "_Width", "_Height"})
            EXPECT_EQ(ed.Get(n + f) % 16, 0) << f;
        EXPECT_EQ(ed.Count("MsgOut"), 1);
        EXPECT_EQ(ed.Count("OnLButtonDown"), 0);
    }
}

// With both editors on, only the ROI windows are drawn and edited.
TEST(WindowEditor, RoiModeWinsOverMotion)
{
    cam_test::TempRoot root;
    Editor ed(true, true);
    ed.Window("Motion_M0", 160, 160, 64, 64);
    ed.Window("ROI1", 16, 16, 64, 64);
    ed.e.put("ROI1_Title", Variant::Str("Door"));
    ed.pics.Draw();
    EXPECT_EQ(ed.e.ctrl->display.toolPanelMode, kPanelRoi);
    ClearDrawLog();
    ed.pics.Draw();
    const auto labels = Labels();
    EXPECT_TRUE(Has(labels, "Door@21,16"));
    EXPECT_FALSE(Has(labels, "1@165,160"));
    EXPECT_EQ(WindowPixel(*ed.e.ctrl, 160, 190), kGrey);
    EXPECT_FALSE(ed.e.ctrl->toolButton.IsWindowVisible());

    // A drag where the motion window is does nothing to it.
    ed.Drag(190, 190, 32, 32);
    EXPECT_EQ(ed.Get("Motion_M0_X"), 160);
    EXPECT_EQ(ed.Count("MsgOut"), 0);
}

// A click beside every window is the page's mouse event, not an edit; a
// click on a window that does not move it is neither.
TEST(WindowEditor, ClickOutsideWindowsIsAMouseEvent)
{
    cam_test::TempRoot root;
    Editor ed(true, false);
    ed.Window("Motion_M2", 37, 5, 53, 55);
    ed.pics.Draw();
    ed.pics.Draw();
    SendMessage(ed.e.ctrl->m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(300, 250));
    PumpPending();
    EXPECT_EQ(ed.Count("OnLButtonDown"), 1);
    EXPECT_EQ(ed.Count("MsgOut"), 0);

    ed.Drag(45, 33, 0, 0);
    EXPECT_EQ(ed.Count("MsgOut"), 0);
    EXPECT_EQ(ed.Get("Motion_M2_X"), 37);
}

// The hidden check buttons hold the enabled state while the editor is
// open: unchecking hides the window and clears Enabled.
TEST(WindowEditor, CheckButtonsSwitchWindows)
{
    cam_test::TempRoot root;
    Editor ed(true, false);
    ed.Window("Motion_M4", 64, 64, 32, 32);
    ed.pics.Draw();
    CVexorCtrl &c = *ed.e.ctrl;
    EXPECT_EQ(c.motionChecks[4].GetCheck(), 1);
    EXPECT_EQ(c.motionChecks[3].GetCheck(), 0);

    c.motionChecks[4].SetCheck(0);
    SendMessage(c.m_hWnd, WM_COMMAND, kMotionCheckIds[4], 0);
    EXPECT_EQ(ed.Get("Motion_M4_Enabled"), 0);
    EXPECT_EQ(c.display.motionWindows[4].shown, 0);
    ClearDrawLog();
    ed.pics.Draw();
    EXPECT_FALSE(Has(Labels(), "5@69,64"));

    c.motionChecks[4].SetCheck(1);
    SendMessage(c.m_hWnd, WM_COMMAND, kMotionCheckIds[4], 0);
    EXPECT_EQ(ed.Get("Motion_M4_Enabled"), 1);
    ClearDrawLog();
    ed.pics.Draw();
    EXPECT_TRUE(Has(Labels(), "5@69,64"));
    EXPECT_EQ(ed.Count("MsgOut"), 2);

    // ROI buttons' commands do nothing.
    SendMessage(c.m_hWnd, WM_COMMAND, IDC_ROI_CHECK_FIRST, 0);
    EXPECT_EQ(ed.Count("MsgOut"), 2);
}
