// A rectangle the user moves and resizes with the mouse: handles at the
// corners and the middles of the sides, a hit test, and a modal loop that
// follows the mouse until the button is released.
//
// The layer defines what the framework leaves to its pictures: a solid
// one-pixel frame, square black handles of m_nHandleSize pixels (inside the
// rectangle for resizeInside, outside for resizeOutside), handles taking
// precedence over the middle in the hit test.
#pragma once

#include <pcwin/afx.h>

#include <functional>

namespace pcwin
{

class CRectTracker
{
  public:
    enum StyleFlags : UINT {
        solidLine = 1,
        dottedLine = 2,
        hatchedBorder = 4,
        resizeInside = 8,
        resizeOutside = 16,
        hatchInside = 32,
    };
    enum TrackerHit : int {
        hitNothing = -1,
        hitTopLeft = 0,
        hitTopRight = 1,
        hitBottomRight = 2,
        hitBottomLeft = 3,
        hitTop = 4,
        hitRight = 5,
        hitBottom = 6,
        hitLeft = 7,
        hitMiddle = 8,
    };

    CRect m_rect;
    UINT m_nStyle = 0;
    int m_nHandleSize = 4;

    virtual ~CRectTracker() = default;

    void Draw(CDC *dc) const;
    int HitTest(CPoint pt) const;
    // Follows the mouse from pt (a press in wnd's client coordinates) with
    // the mouse captured, handling the thread's other messages meanwhile,
    // until the left button is released (TRUE when the rectangle changed) or
    // Escape or the right button cancels (FALSE, the rectangle restored).
    BOOL Track(CWnd *wnd, CPoint pt, BOOL allowInvert = FALSE, CWnd *clipTo = nullptr);

    // Called while tracking: the rubber band is drawn (and undrawn) here;
    // the base draws nothing.
    virtual void DrawTrackerRect(const RECT *rc, CWnd *clipTo, CDC *dc, CWnd *wnd);
    // Called with the old rectangle each time m_rect changed while tracking.
    virtual void OnChangedRect(const CRect &old);

  private:
    RECT Handle(int which) const;
};

// Called with every message a tracker's modal loop takes from the queue,
// before the loop handles it. Tests run a picture here so a drag sees the
// pictures it would see on screen in a known order; empty: none.
using TrackerLoopHook = std::function<void(const MSG &)>;
void SetTrackerLoopHook(TrackerLoopHook hook);

} // namespace pcwin
