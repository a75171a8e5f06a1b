// The control's mouse: the zoom panel's tracker, the wheel zoom and
// middle-button panning, the left-button events scripts see; and full
// screen in a borderless window of its own.
#include <vidora/display.h>
#include <vidora/editor.h>
#include <vidora/vidora_ctrl.h>
#include <vidora/zoom.h>

#include <pcwin/input.h>
#include <pcwin/tracker.h>

#include <atomic>
#include <cstdlib>

namespace vidora
{

namespace
{

// Wheel steps are shared by every viewer control of the process.
std::atomic<int> g_wheelStepX{0}, g_wheelStepY{0};

constexpr int kPanCursor = 245;

// Casting the low word to SHORT sign-extends it, so a point left of or above the window stays
// negative: 0xFFFF gives -1.
int MouseX(LPARAM lp)
{
    return static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lp)));
}
int MouseY(LPARAM lp)
{
    return static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(lp)));
}

} // namespace

// ---- the full-screen window ---------------------------------------------------

BEGIN_MESSAGE_MAP(MyFrameWnd, CWnd)
ON_MESSAGE(WM_KEYDOWN, OnLeave)
ON_MESSAGE(WM_LBUTTONDOWN, OnLeave)
ON_MESSAGE(WM_CHAR, OnChar)
END_MESSAGE_MAP()

LRESULT MyFrameWnd::OnLeave(WPARAM, LPARAM)
{
    // The control's FullScreen goes off; pictures go back to the control
    // window at once because the display tests the flag.
    ctrl_.fullScreen = 0;
    // The window is only hidden here. frameWnd_ and frameDC_ are released or replaced the next
    // time OnFullScreenChanged runs.
    ctrl_.display.fullScreenOn = 0;
    {
        std::lock_guard lk(ctrl_.display.mu);
        // Written under display.mu, the lock OnFullScreenChanged also holds when it writes this
        // field.
        ctrl_.display.fullScreenWindow = 0;
    }
    ShowWindow(SW_HIDE);
    return 0;
}

void CVexorCtrl::OnFullScreenChanged()
{
    // Full screen needs a picture to show: asked for before the first one,
    // the property reads 0 until the connected notification applies it.
    if (!display.firstPicture) {
        fullScreenPending_ = fullScreen != 0;
        fullScreen = 0;
    } else if (fullScreenPending_) {
        fullScreenPending_ = false;
        fullScreen = 1;
    }
    // Each switch-on destroys any earlier frame window and builds a new borderless popup the size
    // of the primary screen, owned by the control, with a black background.
    if (fullScreen) {
        frameWnd_.reset();
        frameWnd_ = std::make_unique<MyFrameWnd>(*this);
        const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
        WNDCLASS wc;
        wc.className = "VexorFullScreen";
        wc.lpfnWndProc = AfxWndProc;
        wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
        RegisterClass(wc);
        frameWnd_->CreateEx(0, wc.className, "", WS_POPUP, RECT{0, 0, cx, cy}, m_hWnd, 0);
        frameWnd_->ShowWindow(SW_SHOW);
        frameDC_ = GetDC(frameWnd_->m_hWnd);
        SetStretchBltMode(frameDC_, COLORONCOLOR);
        {
            // The screen size and the window handle are published together under the lock.
            std::lock_guard lk(display.mu);
            display.fullScreenWidth = cx;
            display.fullScreenHeight = cy;
            display.fullScreenWindow = frameWnd_->m_hWnd;
        }
        frameWnd_->MoveWindow(0, 0, cx, cy);
        SetFocus(frameWnd_->m_hWnd);
        // Set last, once the window, DC and sizes are in place.
        display.fullScreenOn = 1;
    } else if (frameWnd_ && frameWnd_->m_hWnd) {
        display.fullScreenOn = 0;
        {
            std::lock_guard lk(display.mu);
            display.fullScreenWindow = 0;
            display.renderer.Render(0, 0, nullptr, nullptr, 0, 0, 0, 0);
        }
        // The DC is released while its window still exists, before reset() destroys the window.
        ReleaseDC(frameWnd_->m_hWnd, frameDC_);
        frameDC_ = 0;
        frameWnd_.reset();
    } else {
        display.fullScreenOn = 0;
    }
    SetModifiedFlag();
}

// ---- flip and mirror end the wheel zoom ------------------------------------------

void CVexorCtrl::EndWheelZoom()
{
    {
        std::lock_guard lk(display.mu);
        // Does nothing when no wheel zoom is active. Otherwise it puts the rectangle back over the
        // whole thumbnail at (0, 0) and repaints at once, after the lock is released.
        if (!display.wheelZoom)
            return;
        display.wheelZoom = 0;
        display.zoomRect = RECT{0, 0, display.zoomThumbWidth, display.zoomThumbHeight};
    }
    InvalidateControl();
    UpdateWindow();
}

void CVexorCtrl::SetVerticalFlip(int32_t v)
{
    // The session thread's sink reads the word for every picture.
    std::atomic_ref<int32_t>(verticalFlip).store(v, std::memory_order_relaxed);
    EndWheelZoom();
}

void CVexorCtrl::SetMirror(int32_t v)
{
    std::atomic_ref<int32_t>(mirror).store(v, std::memory_order_relaxed);
    EndWheelZoom();
}

// ---- the zoom panel ----------------------------------------------------------------

void CVexorCtrl::OnToolDigitalZoom()
{
    {
        std::lock_guard lk(display.mu);
        display.wheelZoom = 0;
        if (display.toolPanelMode == kPanelZoom) {
            display.toolPanelMode = 0;
        } else {
            display.toolPanelMode = kPanelZoom;
            const int dw = display.displayedWidth;
            // Starts as a 45 x 30 rectangle at the picture's right edge. The next
            // PaintZoomThumbnail slides it to dw+5 and fits it to the aspect: for dw=704 with 11:9
            // it becomes {709, 80, 742, 107}, 33 x 27.
            display.zoomRect = RECT{dw, 80, dw + 45, 110};
            display.zoomHandleSize = 10;
            DrawZoomTracker(display.windowDC, display.zoomRect, display.zoomHandleSize);
        }
    }
    InvalidateControl();
}

void CVexorCtrl::DigitalZoom(BOOL show)
{
    {
        std::lock_guard lk(display.mu);
        // Stores the opposite of the wanted state and then toggles. A show of 1 sets mode 0, which
        // the toggle turns into an open panel; any other value closes it.
        display.toolPanelMode = show == 1 ? 0 : kPanelZoom;
    }
    OnToolDigitalZoom();
}

// ---- mouse -------------------------------------------------------------------------

LRESULT CVexorCtrl::OnLButtonDownMsg(WPARAM wp, LPARAM lp)
{
    const int x = MouseX(lp), y = MouseY(lp);
    lastMouseX_ = x;
    lastMouseY_ = y;
    uint8_t panel;
    {
        std::lock_guard lk(display.mu);
        panel = display.toolPanelMode;
    }
    // A window moved or resized in the window editor is the press's whole
    // effect.
    if ((panel == kPanelMotion || panel == kPanelRoi) && TrackEditorWindows(x, y))
        return 0;
    if (panel == kPanelZoom) {
        // Track runs its own loop without display.mu held. The lock is taken only to store and
        // draw the result.
        CMyRectTracker tracker(display, &display.zoomRect, &display.zoomHandleSize,
                               CRectTracker::resizeInside);
        if (tracker.Track(this, CPoint(x, y), FALSE, nullptr)) {
            InvalidateRect(nullptr, FALSE);
            {
                std::lock_guard lk(display.mu);
                display.zoomRect = tracker.m_rect;
                DrawZoomTracker(display.windowDC, display.zoomRect, display.zoomHandleSize);
            }
            InvalidateRect(nullptr, TRUE);
        }
    }
    // Every press not taken by the window editor reaches here. It ends any wheel zoom and fires
    // event 12001 with the key flags and the position.
    Default();
    EndWheelZoom();
    FireEvent(12001, {Variant::I4(static_cast<int32_t>(wp)), Variant::I4(x), Variant::I4(y)});
    return 0;
}

LRESULT CVexorCtrl::OnLButtonUpMsg(WPARAM wp, LPARAM lp)
{
    Default();
    FireEvent(12003, {Variant::I4(static_cast<int32_t>(wp)), Variant::I4(MouseX(lp)),
                      Variant::I4(MouseY(lp))});
    return 0;
}

LRESULT CVexorCtrl::OnLButtonDblClkMsg(WPARAM wp, LPARAM lp)
{
    Default();
    FireEvent(12004, {Variant::I4(static_cast<int32_t>(wp)), Variant::I4(MouseX(lp)),
                      Variant::I4(MouseY(lp))});
    return 0;
}

// Records where a pan starts; the pan cursor is shown only during a wheel zoom.
LRESULT CVexorCtrl::OnMButtonDownMsg(WPARAM, LPARAM lp)
{
    lastMouseX_ = MouseX(lp);
    lastMouseY_ = MouseY(lp);
    if (display.wheelZoom)
        SetCursor(LoadCursorResource(kPanCursor));
    return 0;
}

LRESULT CVexorCtrl::OnMouseMoveMsg(WPARAM wp, LPARAM lp)
{
    Default();
    if (!mouseWheelZoom)
        return 0;
    // The first move after entering asks for WM_MOUSELEAVE and takes focus, so wheel messages come
    // to this window.
    if (!mouseInside_) {
        TRACKMOUSEEVENT tme;
        tme.dwFlags = TME_LEAVE;
        tme.hwndTrack = m_hWnd;
        TrackMouseEvent(&tme);
        mouseInside_ = 1;
        SetFocus(m_hWnd);
    }
    const int x = MouseX(lp), y = MouseY(lp);
    std::lock_guard lk(display.mu);
    // A pan needs the middle button to be the only flag in wp, an active wheel zoom, and a point
    // on the picture.
    if (wp != MK_MBUTTON || !display.wheelZoom || x >= display.displayedWidth ||
        y >= display.displayedHeight)
        return 0;
    SetCursor(LoadCursorResource(kPanCursor));
    RECT &r = display.zoomRect;
    const int rw = r.right - r.left;
    // k is the zoom factor, so the rectangle moves in thumbnail pixels. For a 704-pixel picture
    // and an 88-pixel rectangle, k=8, and a 40-pixel drag moves it 5.
    const int k = rw > 0 ? std::max(1, display.displayedWidth / rw) : 1;
    const int dx = std::abs(lastMouseX_ - x) / k, dy = std::abs(lastMouseY_ - y) / k;
    // The picture follows the hand: the rectangle moves against the mouse.
    if (dx > 1) {
        const int d = x > lastMouseX_ ? -dx : dx;
        r.left += d, r.right += d;
        lastMouseX_ = x;
    }
    if (dy > 1) {
        const int d = y > lastMouseY_ ? -dy : dy;
        r.top += d, r.bottom += d;
        lastMouseY_ = y;
    }
    return 0;
}

LRESULT CVexorCtrl::OnMouseLeaveMsg(WPARAM, LPARAM)
{
    mouseInside_ = 0;
    return 0;
}

LRESULT CVexorCtrl::OnMouseWheelMsg(WPARAM wp, LPARAM lp)
{
    const UINT keys = LOWORD(wp);
    // The high word is a signed wheel delta, and lp holds screen coordinates, hence the
    // ScreenToClient call.
    const int delta = static_cast<SHORT>(HIWORD(wp));
    POINT pt{MouseX(lp), MouseY(lp)};
    ScreenToClient(m_hWnd, &pt);

    std::lock_guard lk(display.mu);
    DisplaySurface &ds = display;
    const int W = ds.displayedWidth, H = ds.displayedHeight;
    const bool inside = pt.x >= 0 && pt.y >= 0 && pt.x < W && pt.y < H;
    if (!mouseWheelZoom || ds.toolPanelMode == kPanelZoom || !ds.sizeAnnounced ||
        keys == MK_MBUTTON || ds.motionOverlay || roiMode || ds.stretchToFit || !ds.firstPicture ||
        !inside)
        return TRUE;
    // A wheel zoom starts with the rectangle over the whole start thumbnail at (W+5, 80), the
    // position WheelZoomStep treats as the end. For 1280 x 720 it is {1285, 80, 1445, 170} with
    // steps 16 x 9. A first wheel-in at (640, 360) gives cx=8, cy=5 and {1293, 85, 1437, 166}.
    if (!ds.wheelZoom) {
        ds.wheelZoom = 1;
        const SIZE start = WheelStartSize(W, H);
        ds.zoomRect = RECT{W + 5, 80, W + start.cx + 5, start.cy + 80};
        ds.zoomHandleSize = 10;
        const WheelSteps steps = WheelStepsFor(W, H, start);
        g_wheelStepX = steps.x;
        g_wheelStepY = steps.y;
    }
    // Until a mouse move has armed tracking, the zoom is started but no step is taken, and the
    // message is reported as unhandled.
    if (!mouseInside_)
        return FALSE;
    bool ended = false;
    WheelZoomStep(&ds.zoomRect, pt.x, pt.y, W, H, WheelSteps{g_wheelStepX, g_wheelStepY}, delta,
                  &ended);
    if (ended)
        ds.wheelZoom = 0;
    return TRUE;
}

} // namespace vidora
