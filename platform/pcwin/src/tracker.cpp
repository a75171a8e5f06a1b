// The rectangle tracker.
#include <pcwin/input.h>
#include <pcwin/tracker.h>

#include <algorithm>
#include <utility>

namespace pcwin
{

namespace
{
// Set by a test before it drives a drag, on the thread that tracks.
TrackerLoopHook g_loopHook;
} // namespace

void SetTrackerLoopHook(TrackerLoopHook hook)
{
    // Track passes each message it pulls to this hook before handling it.
    g_loopHook = std::move(hook);
}

RECT CRectTracker::Handle(int which) const
{
    // Handles are squares of at least 1 pixel. With resizeOutside they sit just outside the edges,
    // otherwise just inside. For left 10, right 50, hs 6 the right handle starts at 44 inside or
    // 50 outside, and midX is 10+(40-6)/2 = 27.
    const int hs = std::max(1, m_nHandleSize);
    const bool out = (m_nStyle & resizeOutside) != 0;
    const RECT &r = m_rect;
    const int midX = r.left + (r.right - r.left - hs) / 2,
              midY = r.top + (r.bottom - r.top - hs) / 2;
    const int left = out ? r.left - hs : r.left, right = out ? r.right : r.right - hs;
    const int top = out ? r.top - hs : r.top, bottom = out ? r.bottom : r.bottom - hs;
    int x = 0, y = 0;
    switch (which) {
    case hitTopLeft:
        x = left, y = top;
        break;
    case hitTopRight:
        x = right, y = top;
        break;
    case hitBottomRight:
        x = right, y = bottom;
        break;
    case hitBottomLeft:
        x = left, y = bottom;
        break;
    case hitTop:
        x = midX, y = top;
        break;
    case hitRight:
        x = right, y = midY;
        break;
    case hitBottom:
        x = midX, y = bottom;
        break;
    // Any code not matched above, hitLeft included, gets the left-middle handle.
    default: // hitLeft
        x = left, y = midY;
        break;
    }
    return RECT{x, y, x + hs, y + hs};
}

void CRectTracker::Draw(CDC *dc) const
{
    if (!dc)
        return;
    HBRUSH black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    FrameRect(dc->m_hDC, &m_rect, black);
    if (m_nStyle & (resizeInside | resizeOutside)) {
        // This relies on hitTopLeft through hitLeft being consecutive handle codes.
        for (int i = hitTopLeft; i <= hitLeft; i++) {
            RECT h = Handle(i);
            FillRect(dc->m_hDC, &h, black);
        }
    }
}

int CRectTracker::HitTest(CPoint pt) const
{
    auto inside = [&](const RECT &r) {
        return pt.x >= r.left && pt.x < r.right && pt.y >= r.top && pt.y < r.bottom;
    };
    // Handles are tested before the body, so a handle wins over hitMiddle. An outside handle hits
    // even though it lies beyond m_rect.
    if (m_nStyle & (resizeInside | resizeOutside))
        for (int i = hitTopLeft; i <= hitLeft; i++)
            if (inside(Handle(i)))
                return i;
    return inside(m_rect) ? hitMiddle : hitNothing;
}

// Track calls this before and after each change of m_rect, and OnChangedRect after it. Both do
// nothing in this class.
void CRectTracker::DrawTrackerRect(const RECT *, CWnd *, CDC *, CWnd *) {}

void CRectTracker::OnChangedRect(const CRect &) {}

BOOL CRectTracker::Track(CWnd *wnd, CPoint pt, BOOL, CWnd *clipTo)
{
    const int hit = HitTest(pt);
    if (hit == hitNothing || !wnd)
        return FALSE;
    // Each move is computed from the rect at the press, so offsets never accumulate, and a cancel
    // restores it.
    const CRect original = m_rect;
    SetCapture(wnd->m_hWnd);
    bool cancelled = false, done = false;
    while (!done) {
        MSG m;
        const BOOL got = GetMessage(&m, 0, 0, 0);
        // A return of 0 is WM_QUIT, which is posted again for the outer loop. Both 0 and -1 end
        // the drag as cancelled.
        if (got <= 0) {
            // WM_QUIT belongs to the thread's own loop.
            if (got == 0)
                PostQuitMessage(static_cast<int>(m.wParam));
            cancelled = true;
            break;
        }
        if (g_loopHook)
            g_loopHook(m);
        switch (m.message) {
        case WM_MOUSEMOVE: {
            // Offsets are taken from the press point, with the coordinates sign-extended as in the
            // slider.
            const int dx = static_cast<SHORT>(LOWORD(m.lParam)) - pt.x;
            const int dy = static_cast<SHORT>(HIWORD(m.lParam)) - pt.y;
            CRect r = original;
            if (hit == hitMiddle) {
                r.left += dx, r.right += dx, r.top += dy, r.bottom += dy;
            } else {
                if (hit == hitTopLeft || hit == hitBottomLeft || hit == hitLeft)
                    r.left += dx;
                if (hit == hitTopRight || hit == hitBottomRight || hit == hitRight)
                    r.right += dx;
                if (hit == hitTopLeft || hit == hitTopRight || hit == hitTop)
                    r.top += dy;
                if (hit == hitBottomLeft || hit == hitBottomRight || hit == hitBottom)
                    r.bottom += dy;
            }
            // Dragging an edge past the opposite one swaps them, keeping the rect ordered. With
            // left 10 and right 50, moving the left edge by +60 gives 70..50, which becomes
            // 50..70.
            if (r.left > r.right)
                std::swap(r.left, r.right);
            if (r.top > r.bottom)
                std::swap(r.top, r.bottom);
            // Only a real change redraws and notifies, with the old rect passed to OnChangedRect.
            if (!(r == m_rect)) {
                const CRect old = m_rect;
                DrawTrackerRect(&old, clipTo, nullptr, wnd);
                m_rect = r;
                DrawTrackerRect(&m_rect, clipTo, nullptr, wnd);
                OnChangedRect(old);
            }
            break;
        }
        case WM_LBUTTONUP:
            done = true;
            break;
        case WM_KEYDOWN:
            if (m.wParam == VK_ESCAPE) {
                cancelled = true;
                done = true;
            }
            break;
        case WM_RBUTTONDOWN:
            cancelled = true;
            done = true;
            break;
        default:
            // Other messages are dispatched, so painting and timers keep working during the drag.
            DispatchMessage(&m);
            break;
        }
    }
    ReleaseCapture();
    // On cancel the rect returns to its starting value. OnChangedRect is told only if the drag had
    // moved it.
    if (cancelled) {
        const CRect old = m_rect;
        m_rect = original;
        if (!(old == original))
            OnChangedRect(old);
        return FALSE;
    }
    // The result is TRUE only when the drag finished with a rect different from the start.
    return m_rect == original ? FALSE : TRUE;
}

} // namespace pcwin
