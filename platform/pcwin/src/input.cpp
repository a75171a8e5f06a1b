// Focus, capture, the cursor and the mouse-leave request, as recorded state.
#include <pcwin/input.h>

#include "internal.h"

#include <mutex>

namespace pcwin
{

namespace
{
// One mutex guards the focus, capture, cursor and mouse-leave records together, so each call reads
// or swaps them as a single step.
std::mutex g_mu;
HWND g_focus = 0, g_capture = 0, g_leave = 0; // guarded by g_mu
HCURSOR g_cursor = 0;                         // guarded by g_mu
} // namespace

BOOL TrackMouseEvent(TRACKMOUSEEVENT *tme)
{
    if (!tme || !IsWindow(tme->hwndTrack))
        return FALSE;
    {
        std::lock_guard lk(g_mu);
        // Only one window at a time holds the leave request, so a later request replaces an
        // earlier one.
        if (tme->dwFlags & TME_LEAVE)
            g_leave = tme->hwndTrack;
    }
    // Nothing watches a resting pointer here: the hover is reported at once.
    if (tme->dwFlags & TME_HOVER)
        PostMessage(tme->hwndTrack, WM_MOUSEHOVER, 0, 0);
    return TRUE;
}

HWND MouseLeaveTracked()
{
    std::lock_guard lk(g_mu);
    return g_leave;
}

// Takes the request and clears it under the lock, then posts outside it, so one request yields
// exactly one WM_MOUSELEAVE and a second call posts nothing.
void PointerLeft()
{
    HWND h;
    {
        std::lock_guard lk(g_mu);
        h = g_leave;
        g_leave = 0;
    }
    if (h)
        PostMessage(h, WM_MOUSELEAVE, 0, 0);
}

HWND SetFocus(HWND hwnd)
{
    std::lock_guard lk(g_mu);
    HWND old = g_focus;
    g_focus = hwnd;
    return old;
}

HWND GetFocus()
{
    std::lock_guard lk(g_mu);
    return g_focus;
}

// Swaps the recorded capture window without checking it, returning the previous one.
HWND SetCapture(HWND hwnd)
{
    std::lock_guard lk(g_mu);
    HWND old = g_capture;
    g_capture = hwnd;
    return old;
}

BOOL ReleaseCapture()
{
    std::lock_guard lk(g_mu);
    g_capture = 0;
    return TRUE;
}

HWND GetCapture()
{
    std::lock_guard lk(g_mu);
    return g_capture;
}

HCURSOR LoadCursorResource(int id)
{
    return static_cast<HCURSOR>(id);
}

HCURSOR SetCursor(HCURSOR cursor)
{
    std::lock_guard lk(g_mu);
    HCURSOR old = g_cursor;
    g_cursor = cursor;
    return old;
}

HCURSOR GetCursorShown()
{
    std::lock_guard lk(g_mu);
    return g_cursor;
}

// The window rectangle's corner is taken as the client origin: with the window at (100, 50), the
// screen point (130, 70) becomes (30, 20).
BOOL ScreenToClient(HWND hwnd, POINT *pt)
{
    RECT wr;
    if (!pt || !GetWindowRect(hwnd, &wr))
        return FALSE;
    pt->x -= wr.left;
    pt->y -= wr.top;
    return TRUE;
}

HWND ChildWindowFromPointEx(HWND parent, POINT pt, UINT flags)
{
    RECT pr;
    // pt is relative to the parent's corner; a point outside the parent answers 0 rather than the
    // parent.
    if (!GetWindowRect(parent, &pr) || pt.x < 0 || pt.y < 0 || pt.x >= pr.width() ||
        pt.y >= pr.height())
        return 0;
    // Children made later are drawn later, so they stand on top.
    const std::vector<HWND> kids = detail::child_windows(parent);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        // Index -16 is the style word (GWL_STYLE); windows without WS_CHILD are never hit.
        const DWORD style = GetWindowLong(*it, -16);
        if (!(style & WS_CHILD) || ((flags & CWP_SKIPINVISIBLE) && !(style & WS_VISIBLE)))
            continue;
        RECT rc;
        GetWindowRect(*it, &rc);
        // Shifts pt into the child's own coordinates: parent at (100, 100), child at (110, 120)
        // sized 50x20, pt (15, 25) gives (5, 5), a hit.
        const int x = pt.x - (rc.left - pr.left), y = pt.y - (rc.top - pr.top);
        if (x >= 0 && y >= 0 && x < rc.width() && y < rc.height())
            return *it;
    }
    // A point on no child answers the parent itself.
    return parent;
}

BOOL ClientToScreen(HWND hwnd, POINT *pt)
{
    RECT wr;
    if (!pt || !GetWindowRect(hwnd, &wr))
        return FALSE;
    pt->x += wr.left;
    pt->y += wr.top;
    return TRUE;
}

} // namespace pcwin
