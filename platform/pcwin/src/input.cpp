// Focus, capture, the cursor and the mouse-leave request, as recorded state.
#include <pcwin/input.h>

#include <mutex>

namespace pcwin
{

namespace
{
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

BOOL ScreenToClient(HWND hwnd, POINT *pt)
{
    RECT wr;
    if (!pt || !GetWindowRect(hwnd, &wr))
        return FALSE;
    pt->x -= wr.left;
    pt->y -= wr.top;
    return TRUE;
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
