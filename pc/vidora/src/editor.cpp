// The motion and ROI window editor: opening it from the properties, drawing
// the windows over every picture, the mouse moving them, and the hidden
// check buttons that hold the motion windows' enabled state.
#include <vidora/display.h>
#include <vidora/editor.h>
#include <vidora/vidora_ctrl.h>
#include <vidora/zoom.h>

namespace vidora
{

namespace
{

constexpr int kGridMode = 2;

// Visits every one of the kEditorWindows slots and paints those that are shown on the frame DC.
// Each painted window gets a tracker outline, a sunken edge and a label. ROI windows are labelled
// with their title and motion windows with their 1-based index, so slot 0 reads "1".
void DrawWindows(DisplaySurface &ds, EditorWindow (&windows)[kEditorWindows], bool roiKind)
{
    for (int i = 0; i < kEditorWindows; i++) {
        EditorWindow &w = windows[i];
        // Only a shown value of exactly 1 is painted; any other value, zero or not, is passed
        // over.
        if (w.shown != 1)
            continue;
        // The clamp writes back into trackRect itself. The stored window, not only this painting,
        // is therefore pulled inside the displayed picture, and later hit tests see the clamped
        // rectangle.
        ClampWindowRect(&w.trackRect, 0, 0, ds.displayedWidth, ds.displayedHeight, kGridMode, 0, 0);
        // drawn keeps the clamped rectangle as painted; TrackEditorWindows reads it back into the
        // property values after a drag.
        w.drawn = w.trackRect;
        // A throwaway tracker carries the window's rectangle, style and handle size, so nothing
        // but those three fields decides how the outline looks.
        CRectTracker copy;
        copy.m_rect = w.trackRect;
        copy.m_nStyle = w.style;
        copy.m_nHandleSize = w.handleSize;
        copy.Draw(&ds.frameDC);
        // DrawEdge gets its own copy, so drawn stays exactly as recorded.
        RECT edge = w.drawn;
        ds.frameDC.DrawEdge(&edge, BDR_SUNKENINNER, BF_RECT);
        // The label sits 5 pixels right of the left edge, on the top line of the window.
        ds.frameDC.TextOut(w.drawn.left + 5, w.drawn.top,
                           roiKind ? w.title : std::to_string(i + 1));
    }
}

// The tracker of a window as the property values give it. A rectangle is
// made of 16-bit script values, so the sums cannot overflow.
RECT RectOf(const WindowProps &p)
{
    // Only the low 16 bits of each value count, read as signed, so a stored 65526 becomes -10.
    // Width and height are added to the origin: x 100 with width 50 gives left 100 and right 150.
    const int x = static_cast<int16_t>(p.x), y = static_cast<int16_t>(p.y);
    return RECT{x, y, x + static_cast<int16_t>(p.width), y + static_cast<int16_t>(p.height)};
}

} // namespace

// Takes its starting rectangle from the shared one under the display mutex and keeps the pointer,
// so OnChangedRect can write the moved rectangle back. The handle size is read once, here.
CMyRectTracker::CMyRectTracker(DisplaySurface &ds, RECT *shared, const int *handleSize, UINT style)
    : ds_(ds), shared_(shared)
{
    std::lock_guard lk(ds_.mu);
    m_rect = *shared_;
    m_nStyle = style;
    m_nHandleSize = *handleSize;
}

// Runs as the tracker's rectangle changes while it is tracked. It copies m_rect into the shared
// rectangle under the mutex, so the window's trackRect follows the mouse.
void CMyRectTracker::OnChangedRect(const CRect &)
{
    std::lock_guard lk(ds_.mu);
    *shared_ = m_rect;
}

void DrawMotionWindows(DisplaySurface &ds)
{
    DrawWindows(ds, ds.motionWindows, false);
}

void DrawRoiWindows(DisplaySurface &ds)
{
    DrawWindows(ds, ds.roiWindows, true);
}

namespace
{

// Opens the editor of one kind: what the two openings share.
struct EditorKind {
    // checks, props and windows are parallel arrays of kEditorWindows entries, indexed together.
    CButton *checks;
    WindowProps *props;
    EditorWindow *windows;
    // The toolPanelMode value that marks this editor as open; opening it while that value is
    // already set closes it instead.
    uint8_t panel;
};

// Paints one window's tracker straight onto the control's window DC, outside the normal frame
// painting. The fields are copied under the mutex first, so the drawing uses one consistent
// snapshot.
void DrawTrackerOnWindow(HWND hwnd, DisplaySurface &ds, const EditorWindow &w)
{
    CRectTracker copy;
    {
        std::lock_guard lk(ds.mu);
        copy.m_rect = w.trackRect;
        copy.m_nStyle = w.style;
        copy.m_nHandleSize = w.handleSize;
    }
    HDC hdc = GetDC(hwnd);
    {
        CDC dc(hdc);
        std::lock_guard lk(ds.mu);
        copy.Draw(&dc);
    }
    // The handle is released only after the CDC wrapper's scope has ended.
    ReleaseDC(hwnd, hdc);
}

// Works as a toggle. If this editor is already open, it only clears the mode. Otherwise it sets
// each check button from its window's property, prepares every checked window's tracker and paints
// it. It then records the mode and lays out the tool panel.
void OpenEditor(CVexorCtrl &c, const EditorKind &k, bool roiKind)
{
    {
        std::lock_guard lk(c.display.mu);
        if (c.display.toolPanelMode == k.panel) {
            c.display.toolPanelMode = 0;
            return;
        }
    }
    for (int i = 0; i < kEditorWindows; i++) {
        // Only the low byte of enabled decides, so a value of 0x100 leaves the button unchecked.
        k.checks[i].SetCheck((k.props[i].enabled & 0xFF) != 0 ? 1 : 0);
        k.checks[i].Invalidate(TRUE);
    }
    for (int i = 0; i < kEditorWindows; i++) {
        EditorWindow &w = k.windows[i];
        // The check just set decides visibility: an unchecked window is hidden and keeps its old
        // tracker fields.
        if (!k.checks[i].GetCheck()) {
            std::lock_guard lk(c.display.mu);
            w.shown = 0;
            continue;
        }
        // A window that is not resizeable is moved whole: no handles.
        const bool resizeable = !roiKind || k.props[i].resizeable != 0;
        {
            std::lock_guard lk(c.display.mu);
            w.shown = 1;
            w.trackRect = RectOf(k.props[i]);
            // Motion windows are always resizeable. A non-resizeable ROI window gets style 0 and
            // handle size 0.
            w.style = resizeable ? UINT{CRectTracker::resizeInside} : 0U;
            w.handleSize = resizeable ? kEditorHandleSize : 0;
            if (roiKind)
                w.title = k.props[i].title;
        }
        // This is called after the lock scope ends, because DrawTrackerOnWindow takes ds.mu
        // itself.
        DrawTrackerOnWindow(c.m_hWnd, c.display, w);
    }
    int width;
    {
        std::lock_guard lk(c.display.mu);
        // The mode is set only after every window is prepared, so TrackEditorWindows, which acts
        // only in the two editor modes, finds them ready.
        c.display.toolPanelMode = k.panel;
        width = c.display.displayedWidth;
    }
    // The width is read under the lock and used after it is released.
    c.LayoutToolPanel(width, 0);
}

} // namespace

void CVexorCtrl::OnToolMotionWindows()
{
    // Without a window there is nothing to draw on, so the call does nothing.
    if (!m_hWnd)
        return;
    OpenEditor(*this, {motionChecks, motion, display.motionWindows, kPanelMotion}, false);
}

void CVexorCtrl::OnToolRoiWindows()
{
    if (!m_hWnd)
        return;
    OpenEditor(*this, {roiChecks, roi, display.roiWindows, kPanelRoi}, true);
}

// Replaces only the low byte of the chosen window's enabled value and keeps the rest: 0x0301 with
// value 0 gives 0x0300. The mode is cleared first so the following call opens the editor, rather
// than closing it, and rebuilds every window from the new state. An index outside
// 0..kEditorWindows-1 is ignored.
void CVexorCtrl::SetWindowEnabled(bool roiKind, int index, int32_t value)
{
    if (index < 0 || index >= kEditorWindows)
        return;
    int32_t &enabled = roiKind ? roi[index].enabled : motion[index].enabled;
    enabled = (enabled & ~0xFF) | (value & 0xFF);
    {
        std::lock_guard lk(display.mu);
        display.toolPanelMode = 0;
    }
    if (roiKind)
        OnToolRoiWindows();
    else
        OnToolMotionWindows();
    // The change is marked as modified even when the editor could not be opened for lack of a
    // window.
    SetModifiedFlag();
}

// The title goes into both the property and the display copy, so the next repaint shows it without
// reopening the editor.
void CVexorCtrl::SetRoiTitle(int index, const std::string &title)
{
    if (index < 0 || index >= kEditorWindows)
        return;
    roi[index].title = title;
    std::lock_guard lk(display.mu);
    display.roiWindows[index].title = title;
}

// The display keeps its own copy of the ROI mode, taken from the property here.
void CVexorCtrl::OnROIModeChanged()
{
    display.roiMode = roiMode;
    SetModifiedFlag();
}

// Acts only while the motion or ROI editor is open; otherwise it returns false. Windows are tried
// in index order and the first one hit takes the press. It returns true once a drag has been
// tracked and written back into the properties.
bool CVexorCtrl::TrackEditorWindows(int x, int y)
{
    bool roiKind;
    {
        std::lock_guard lk(display.mu);
        if (display.toolPanelMode != kPanelMotion && display.toolPanelMode != kPanelRoi)
            return false;
        roiKind = display.toolPanelMode == kPanelRoi;
    }
    EditorWindow *windows = roiKind ? display.roiWindows : display.motionWindows;
    WindowProps *props = roiKind ? roi : motion;
    for (int i = 0; i < kEditorWindows; i++) {
        EditorWindow &w = windows[i];
        UINT style;
        {
            std::lock_guard lk(display.mu);
            // Windows not shown are not there for the user to grab.
            if (!w.shown)
                continue;
            style = w.style;
        }
        // The tracker shares the window's trackRect, so the drag moves the stored window directly.
        CMyRectTracker tracker(display, &w.trackRect, &w.handleSize, style);
        // A press outside this window goes on to the next one; outside all of them the result is
        // false.
        if (tracker.HitTest(CPoint(x, y)) == CRectTracker::hitNothing)
            continue;
        // The window under the press takes it whether or not it moves: a
        // second tracker must not wait for another release.
        if (!tracker.Track(this, CPoint(x, y), FALSE, nullptr))
            return false;
        // The properties are taken from drawn, the rectangle DrawWindows last clamped and painted.
        RECT r;
        {
            std::lock_guard lk(display.mu);
            r = w.drawn;
        }
        props[i].x = static_cast<int16_t>(r.left);
        props[i].y = static_cast<int16_t>(r.top);
        // Sizes come from the edges, so left 10 and right 110 store a width of 100.
        props[i].width = static_cast<int16_t>(r.right - r.left);
        props[i].height = static_cast<int16_t>(r.bottom - r.top);
        // Tells the page that a window's properties have changed.
        FireEvent(kMsgOutEvent);
        InvalidateRect(nullptr, FALSE);
        DrawTrackerOnWindow(m_hWnd, display, w);
        InvalidateRect(nullptr, TRUE);
        return true;
    }
    return false;
}

// Maps the command id to a motion window through kMotionCheckIds and applies that button's new
// state. Unchecking hides the window and zeroes its whole enabled value. Checking sets enabled to
// 1, shows the window, fires the event, then reloads the rectangle from the properties and paints
// it.
void CVexorCtrl::OnWindowCheck(UINT id)
{
    // Only the motion windows' buttons act; the ROI windows' and the
    // unused commands do nothing.
    int n = -1;
    for (int i = 0; i < kEditorWindows; i++)
        if (kMotionCheckIds[i] == id)
            n = i;
    if (n < 0)
        return;
    EditorWindow &w = display.motionWindows[n];
    if (!motionChecks[n].GetCheck()) {
        {
            std::lock_guard lk(display.mu);
            w.shown = 0;
        }
        // The whole value is written here, unlike SetWindowEnabled, which keeps the upper bits.
        motion[n].enabled = 0;
        FireEvent(kMsgOutEvent);
        return;
    }
    motion[n].enabled = 1;
    {
        std::lock_guard lk(display.mu);
        w.shown = 1;
    }
    FireEvent(kMsgOutEvent);
    {
        std::lock_guard lk(display.mu);
        // The rectangle is rebuilt from the stored properties, so the window reappears where it
        // was last saved, always resizeable.
        w.trackRect = RectOf(motion[n]);
        w.style = CRectTracker::resizeInside;
        w.handleSize = kEditorHandleSize;
    }
    DrawTrackerOnWindow(m_hWnd, display, w);
}

} // namespace vidora
