// The trackbar: its thumb follows a press on it until the button is let go,
// a press beside it pages, and the release is told to the parent.
#include <pcwin/afx.h>
#include <pcwin/input.h>

namespace pcwin
{

BEGIN_MESSAGE_MAP(CSliderCtrl, CWnd)
ON_WM_PAINT()
ON_MESSAGE(WM_LBUTTONDOWN, OnLButtonDownMsg)
ON_MESSAGE(WM_MOUSEMOVE, OnMouseMoveMsg)
ON_MESSAGE(WM_LBUTTONUP, OnLButtonUpMsg)
END_MESSAGE_MAP()

namespace
{

// Sign-extends the low word so a point left of the client area gives a negative x: a low word of
// 0xFFFF gives -1, not 65535. Y does the same with the high word.
int X(LPARAM lp)
{
    return static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lp)));
}
int Y(LPARAM lp)
{
    return static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(lp)));
}

} // namespace

void CSliderCtrl::SetPos(int pos)
{
    const int was = pos_;
    // Out-of-range positions are clamped to lo_..hi_. A repaint happens only when the value
    // actually changed and the window exists.
    pos_ = std::clamp(pos, lo_, hi_);
    if (pos_ != was && m_hWnd)
        Invalidate(TRUE);
}

int CSliderCtrl::ChannelWidth() const
{
    RECT rc{};
    GetClientRect(&rc);
    // The width is kept at least 1 so that PosAt never divides by zero, even in a very narrow
    // control.
    return std::max(1, static_cast<int>(rc.right) - 2 * kChannelMargin);
}

int CSliderCtrl::PointOf(int pos) const
{
    // The span is at least 1, so a range with lo_ equal to hi_ puts the thumb at the left margin
    // instead of dividing by zero.
    const int span = std::max(1, hi_ - lo_);
    return kChannelMargin + (std::clamp(pos, lo_, hi_) - lo_) * ChannelWidth() / span;
}

int CSliderCtrl::PosAt(int x) const
{
    const int w = ChannelWidth(), span = hi_ - lo_;
    // Doubling the numerator and adding w rounds to the nearest position. With lo_ 0, hi_ 10, w
    // 100 and a point 25 pixels into the channel: (500+100)/200 = 3.
    const int pos = lo_ + ((x - kChannelMargin) * span * 2 + w) / (2 * w);
    return std::clamp(pos, lo_, hi_);
}

void CSliderCtrl::GetThumbRect(RECT *rc) const
{
    RECT client{};
    GetClientRect(&client);
    const int mid = PointOf(pos_);
    *rc = RECT{mid - kThumbWidth / 2, 2, mid - kThumbWidth / 2 + kThumbWidth,
               std::max(3, static_cast<int>(client.bottom) - 2)};
}

LRESULT CSliderCtrl::OnLButtonDownMsg(WPARAM, LPARAM lp)
{
    RECT thumb{};
    GetThumbRect(&thumb);
    const int x = X(lp), y = Y(lp);
    // Capture is taken on every press, so moves and the release still arrive when the cursor
    // leaves the control.
    SetCapture(m_hWnd);
    if (x >= thumb.left && x < thumb.right && y >= thumb.top && y < thumb.bottom) {
        dragging_ = true;
        // The offset keeps the same spot of the thumb under the cursor, so grabbing off-centre
        // does not make the thumb jump.
        grabOffset_ = x - PointOf(pos_);
    } else {
        // A press beside the thumb moves it a page toward the press.
        SetPos(x < thumb.left ? pos_ - page_ : pos_ + page_);
    }
    Invalidate(TRUE);
    return 0;
}

LRESULT CSliderCtrl::OnMouseMoveMsg(WPARAM, LPARAM lp)
{
    if (dragging_) {
        SetPos(PosAt(X(lp) - grabOffset_));
        Invalidate(TRUE);
    }
    return 0;
}

LRESULT CSliderCtrl::OnLButtonUpMsg(WPARAM, LPARAM lp)
{
    if (dragging_)
        SetPos(PosAt(X(lp) - grabOffset_));
    dragging_ = false;
    if (GetCapture() == m_hWnd)
        ReleaseCapture();
    // The parent hears of every release, not only the end of a drag. idFrom also goes as wParam.
    NMHDR nm;
    nm.hwndFrom = m_hWnd;
    nm.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(m_hWnd));
    nm.code = NM_RELEASEDCAPTURE;
    pcwin::SendMessage(GetParent(m_hWnd), WM_NOTIFY, nm.idFrom, reinterpret_cast<LPARAM>(&nm));
    return 0;
}

} // namespace pcwin
