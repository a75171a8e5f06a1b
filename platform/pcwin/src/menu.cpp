// Popup menus, and how a menu looks and answers on a screen.
#include "internal.h"

#include <pcwin/input.h>
#include <pcwin/menu.h>

#include <mutex>
#include <utility>

namespace pcwin
{

namespace
{

TrackPopupMenuHook g_popupHook;

// Sign-extends the low 16 bits, so a point left of the captured menu stays negative and Inside
// rejects it.
int X(LPARAM lp)
{
    return static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lp)));
}
int Y(LPARAM lp)
{
    return static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(lp)));
}

// A popup menu on the host's screen. The layer's look: a raised frame on
// the face colour, items one line of the menu font high with 6 pixels
// around, a 22-pixel margin on the left for the check mark, separators as
// an etched line, the item under the pointer (or chosen with the arrows)
// highlighted. The menu holds the mouse while it is open: a click on an
// item picks it (the right button too with TPM_RIGHTBUTTON), a press
// outside dismisses it; Up and Down move, Enter picks, Esc dismisses.
class MenuWnd : public CWnd
{
  public:
    // The items are copied, so later changes to the CMenu do not reach an open menu. A negative
    // lfHeight asks for a 12-pixel character height.
    MenuWnd(const std::vector<MenuItem> &items, UINT flags) : items_(items), flags_(flags)
    {
        LOGFONT lf;
        lf.lfHeight = -12;
        lf.lfCharSet = DEFAULT_CHARSET;
        font_.CreateFontIndirect(&lf);
    }

    // Shows the menu at the screen point and answers the command picked, 0
    // when it was dismissed.
    UINT Track(int x, int y)
    {
        // Measures with a scratch memory DC because the window, and so its DC, does not exist yet.
        register_class();
        HDC probe = CreateCompatibleDC(0);
        HGDIOBJ old = SelectObject(probe, font_.m_hObject);
        lineH_ = detail::text_size(probe, "Ag").cy + 6;
        // Width is at least 120, otherwise the widest text plus the 22-pixel margin and 24 more:
        // text 80 wide gives 126.
        int w = 120;
        for (const MenuItem &it : items_)
            if (!(it.flags & MF_SEPARATOR))
                w = std::max<int>(w, detail::text_size(probe, it.text).cx + kLeft + 24);
        SelectObject(probe, old);
        DeleteDC(probe);
        // Height adds a 2-pixel frame at top and bottom: two items and a separator with lineH_ 20
        // give 4 + 20 + 7 + 20 = 51.
        int h = 4;
        for (const MenuItem &it : items_)
            h += (it.flags & MF_SEPARATOR) ? kSeparator : lineH_;
        // The menu stays on the host's screen: it opens to the left or
        // upwards where it would run off.
        RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        if (HWND host = GetPopupHost())
            GetWindowRect(host, &area);
        // A menu 150 wide asked at x 700 on an 800-wide area would end at 850, so it opens at 550,
        // never left of the area.
        if (x + w > area.right)
            x = std::max<int>(area.left, x - w);
        if (y + h > area.bottom)
            y = std::max<int>(area.top, y - h);
        if (!CreateEx(0, "#32768", "", WS_POPUP | WS_VISIBLE, RECT{x, y, x + w, y + h}, HWND(0), 0))
            return 0;
        // Capturing the mouse lets presses outside the menu arrive here, so they can dismiss it.
        SetCapture(m_hWnd);
        Paint();
        const HWND self = m_hWnd;
        // Runs until Finish sets done_ or the window is gone some other way, in which case picked_
        // stays 0.
        RunModalLoop(self, [&] { return done_ || !IsWindow(self); });
        // Releases capture only if this menu still holds it, leaving a capture taken meanwhile
        // alone.
        if (GetCapture() == self)
            ReleaseCapture();
        DestroyWindow();
        return picked_;
    }

  protected:
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override
    {
        switch (msg) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            // BeginPaint and EndPaint validate the region; Paint then redraws everything through
            // its own DC.
            BeginPaint(m_hWnd, &ps);
            EndPaint(m_hWnd, &ps);
            Paint();
            return 0;
        }
        case WM_MOUSEMOVE:
            Highlight(ItemAt(X(lp), Y(lp)));
            return 0;
        // A press inside does nothing; the choice is made on release, so the button can be dragged
        // across items.
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
            if (!Inside(X(lp), Y(lp)))
                Finish(0);
            return 0;
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
            if (msg == WM_RBUTTONUP && !(flags_ & TPM_RIGHTBUTTON))
                return 0;
            // A release over a separator or outside picks nothing and the menu stays open.
            if (const int at = ItemAt(X(lp), Y(lp)); at >= 0)
                Finish(items_[static_cast<size_t>(at)].id);
            return 0;
        case WM_KEYDOWN:
            Key(static_cast<UINT>(wp));
            return 0;
        default:
            return CWnd::WindowProc(msg, wp, lp);
        }
    }

  private:
    // kSeparator is the height of a separator slot; kLeft is both the check margin and the text's
    // x.
    static constexpr int kLeft = 22, kSeparator = 7;
    static constexpr COLORREF kHighlight = RGB(0, 120, 215);

    // Registers the window class once per process, under the name CreateEx uses in Track.
    static void register_class()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            WNDCLASS wc;
            wc.className = "#32768";
            wc.lpfnWndProc = AfxWndProc;
            RegisterClass(wc);
        });
    }

    bool Inside(int x, int y) const
    {
        RECT rc;
        GetClientRect(&rc);
        return x >= 0 && y >= 0 && x < rc.right && y < rc.bottom;
    }

    // Sums the heights of the items before i below the 2-pixel top frame: with lineH_ 20, item 2
    // after an item and a separator starts at 2 + 20 + 7 = 29.
    int Top(size_t i) const
    {
        int y = 2;
        for (size_t k = 0; k < i; k++)
            y += (items_[k].flags & MF_SEPARATOR) ? kSeparator : lineH_;
        return y;
    }

    // The item (not a separator) under a client point, -1 for none.
    int ItemAt(int x, int y) const
    {
        if (!Inside(x, y))
            return -1;
        for (size_t i = 0; i < items_.size(); i++) {
            const int h = (items_[i].flags & MF_SEPARATOR) ? kSeparator : lineH_;
            if (y >= Top(i) && y < Top(i) + h)
                return (items_[i].flags & MF_SEPARATOR) ? -1 : static_cast<int>(i);
        }
        return -1;
    }

    // Repaints only when the highlighted item changes, so moves within one item cost nothing.
    void Highlight(int at)
    {
        if (at == hot_)
            return;
        hot_ = at;
        Paint();
    }

    void Key(UINT vk)
    {
        const int n = static_cast<int>(items_.size());
        if (vk == VK_ESCAPE) {
            Finish(0);
        } else if (vk == VK_RETURN || vk == VK_SPACE) {
            // Enter or Space with nothing highlighted does nothing.
            if (hot_ >= 0)
                Finish(items_[static_cast<size_t>(hot_)].id);
        } else if ((vk == VK_DOWN || vk == VK_UP) && n > 0) {
            int at = hot_;
            for (int tries = 0; tries < n; tries++) {
                // From hot_ -1, Down lands on 0 and Up on n - 1; both wrap. With [A, separator, B]
                // and A hot, Down skips the separator and reaches B.
                at = vk == VK_DOWN ? (at + 1) % n : (at <= 0 ? n - 1 : at - 1);
                if (!(items_[static_cast<size_t>(at)].flags & MF_SEPARATOR))
                    break;
            }
            Highlight(at);
        }
    }

    // Only records the result; the modal loop in Track sees done_ and ends.
    void Finish(UINT id)
    {
        picked_ = id;
        done_ = true;
    }

    void Paint()
    {
        HDC dc = GetDC(m_hWnd);
        RECT all;
        GetClientRect(&all);
        detail::fill(dc, all, detail::kFaceColor);
        RECT edge = all;
        DrawEdge(dc, &edge, EDGE_RAISED, BF_RECT);
        HGDIOBJ old = SelectObject(dc, font_.m_hObject);
        SetBkMode(dc, TRANSPARENT);
        for (size_t i = 0; i < items_.size(); i++) {
            const MenuItem &it = items_[i];
            const int top = Top(i);
            if (it.flags & MF_SEPARATOR) {
                // The etched line is a grey row over a white row in the middle of the 7-pixel
                // slot.
                detail::fill(dc, RECT{3, top + 3, all.right - 3, top + 4}, RGB(160, 160, 160));
                detail::fill(dc, RECT{3, top + 4, all.right - 3, top + 5}, RGB(255, 255, 255));
                continue;
            }
            const bool hot = static_cast<int>(i) == hot_;
            const COLORREF ink = hot ? RGB(255, 255, 255) : detail::kTextColor;
            if (hot)
                detail::fill(dc, RECT{2, top, all.right - 2, top + lineH_}, kHighlight);
            if (it.flags & MF_CHECKED) {
                // A tick in the margin.
                HPEN pen = CreatePen(PS_SOLID, 1, ink);
                HGDIOBJ oldPen = SelectObject(dc, pen);
                const int cx = 10, cy = top + lineH_ / 2 + 2;
                // The tick is drawn twice, one pixel lower the second time, to make it 2 pixels
                // thick.
                for (int t = 0; t < 2; t++) {
                    MoveToEx(dc, cx - 4, cy - 3 + t, nullptr);
                    LineTo(dc, cx - 1, cy + t);
                    LineTo(dc, cx + 5, cy - 6 + t);
                }
                SelectObject(dc, oldPen);
                DeleteObject(pen);
            }
            // The text sits 3 pixels down, half of the 6 pixels added to the line height.
            detail::text_at(dc, kLeft, top + 3, it.text, ink);
        }
        SelectObject(dc, old);
        ReleaseDC(m_hWnd, dc);
    }

    std::vector<MenuItem> items_;
    UINT flags_;
    CFont font_;
    // 20 is replaced in Track by the measured font height plus 6 before anything is drawn.
    int lineH_ = 20;
    // -1 means nothing is highlighted.
    int hot_ = -1;
    bool done_ = false;
    // 0 stands for dismissed, so a menu item with id 0 cannot be told apart from a dismissal.
    UINT picked_ = 0;
};

} // namespace

void SetTrackPopupMenuHook(TrackPopupMenuHook hook)
{
    // A hook that tests false, such as an empty one, lets TrackPopupMenu fall back to the
    // on-screen menu.
    g_popupHook = std::move(hook);
}

// Fails on a menu already made, so items are never cleared twice by accident.
BOOL CMenu::CreatePopupMenu()
{
    if (made_)
        return FALSE;
    made_ = true;
    items_.clear();
    return TRUE;
}

BOOL CMenu::DestroyMenu()
{
    if (!made_)
        return FALSE;
    made_ = false;
    items_.clear();
    return TRUE;
}

BOOL CMenu::AppendMenu(UINT flags, UINT_PTR id, const std::string &text)
{
    if (!made_)
        return FALSE;
    items_.push_back(MenuItem{flags, static_cast<UINT>(id), text, false});
    return TRUE;
}

BOOL CMenu::AppendMenuW(UINT flags, UINT_PTR id, const std::u16string &text)
{
    if (!made_)
        return FALSE;
    // Differs from AppendMenu only in converting the text to UTF-8 and setting the last field to
    // true.
    items_.push_back(MenuItem{flags, static_cast<UINT>(id), Utf16ToUtf8(text), true});
    return TRUE;
}

int CMenu::Find(UINT item, UINT flags) const
{
    // By position any item counts, separators included; by command the first non-separator with
    // the id wins.
    if (flags & MF_BYPOSITION)
        return item < items_.size() ? static_cast<int>(item) : -1;
    for (size_t i = 0; i < items_.size(); i++)
        if (!(items_[i].flags & MF_SEPARATOR) && items_[i].id == item)
            return static_cast<int>(i);
    return -1;
}

BOOL CMenu::RemoveMenu(UINT item, UINT flags)
{
    const int at = Find(item, flags);
    if (at < 0)
        return FALSE;
    items_.erase(items_.begin() + at);
    return TRUE;
}

UINT CMenu::CheckMenuItem(UINT item, UINT check)
{
    // Only the MF_BYPOSITION bit goes to Find, so the check bits do not change how the item is
    // looked up.
    const int at = Find(item, check & MF_BYPOSITION);
    if (at < 0)
        return static_cast<UINT>(-1);
    UINT &f = items_[static_cast<size_t>(at)].flags;
    const UINT before = f & MF_CHECKED;
    // Replaces just the MF_CHECKED bit, keeping the item's other flags; the answer is the old bit,
    // or -1 cast to UINT when there is no such item.
    f = (f & ~MF_CHECKED) | (check & MF_CHECKED);
    return before;
}

BOOL CMenu::TrackPopupMenu(UINT flags, int x, int y, CWnd *owner) const
{
    if (!made_ || !owner)
        return FALSE;
    UINT picked = 0;
    // The hook takes precedence; without it the menu is shown only when a popup host exists,
    // otherwise picked stays 0 as if dismissed.
    if (g_popupHook)
        picked = g_popupHook(PopupShown{items_, flags, x, y, owner->m_hWnd});
    else if (GetPopupHost())
        picked = MenuWnd(items_, flags).Track(x, y);
    // With TPM_RETURNCMD the command comes back directly, 0 when dismissed, and nothing is posted.
    if (flags & TPM_RETURNCMD)
        return static_cast<BOOL>(picked);
    // Otherwise the pick arrives later as WM_COMMAND, and TRUE is returned even for a dismissal.
    if (picked)
        owner->PostMessage(WM_COMMAND, picked, 0);
    return TRUE;
}

} // namespace pcwin
