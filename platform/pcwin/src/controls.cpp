// How the common controls look and how a button answers the mouse. One
// drawing per class serves a control painting its own pixels and a dialog
// drawing its controls into its pixels. The look is the plain one of the
// Windows controls in the layer's colours: raised push buttons, check boxes
// with a sunken box, sunken edits (grey when read-only), labels, group
// boxes, and a trackbar's groove and thumb.
#include "internal.h"

#include <pcwin/afx.h>
#include <pcwin/input.h>

#include <climits>

namespace pcwin
{

namespace
{

constexpr COLORREF kButtonFace = RGB(225, 225, 225);
constexpr COLORREF kPushed = RGB(204, 228, 247);
constexpr COLORREF kEtch = RGB(160, 160, 160);
constexpr COLORREF kAccent = RGB(0, 120, 215);
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kReadOnlyEdit = RGB(240, 240, 240);
constexpr int kCheckBox = 13; // side of a check box's box

int X(LPARAM lp)
{
    return static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lp)));
}
int Y(LPARAM lp)
{
    return static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(lp)));
}

void line(HDC dc, int x0, int y0, int x1, int y1, COLORREF c)
{
    HPEN pen = CreatePen(PS_SOLID, 1, c);
    HGDIOBJ old = SelectObject(dc, pen);
    MoveToEx(dc, x0, y0, nullptr);
    LineTo(dc, x1, y1);
    SelectObject(dc, old);
    DeleteObject(pen);
}

void sunken(HDC dc, RECT rc)
{
    DrawEdge(dc, &rc, EDGE_SUNKEN, BF_RECT);
}

void raised(HDC dc, RECT rc)
{
    DrawEdge(dc, &rc, EDGE_RAISED, BF_RECT);
}

// A tick mark whose lower point sits at (x, y): two strokes, two pixels thick.
void tick(HDC dc, int x, int y, COLORREF c)
{
    for (int t = 0; t < 2; t++) {
        line(dc, x - 3, y - 3 + t, x, y + t, c);
        line(dc, x, y + t, x + 6, y - 6 + t, c);
    }
}

} // namespace

// ---- what the controls and the dialogs share ---------------------------------------

void detail::fill(HDC dc, const RECT &rc, COLORREF c)
{
    HBRUSH b = CreateSolidBrush(c);
    FillRect(dc, &rc, b);
    DeleteObject(b);
}

void detail::frame(HDC dc, const RECT &rc, COLORREF c)
{
    HBRUSH b = CreateSolidBrush(c);
    FrameRect(dc, &rc, b);
    DeleteObject(b);
}

SIZE detail::text_size(HDC dc, const std::string &text)
{
    SIZE s;
    GetTextExtentPoint32A(dc, text.data(), static_cast<int>(text.size()), &s);
    return s;
}

void detail::text_at(HDC dc, int x, int y, const std::string &text, COLORREF color)
{
    if (text.empty())
        return;
    SetTextColor(dc, color);
    TextOutA(dc, x, y, text.data(), static_cast<int>(text.size()));
}

namespace
{

// Text that stays inside clip, as a control's text stays inside the control.
void text_in(HDC dc, const RECT &clip, int x, int y, const std::string &text, COLORREF color)
{
    if (text.empty())
        return;
    SetTextColor(dc, color);
    ExtTextOutA(dc, x, y, ETO_CLIPPED, &clip, text.data(), static_cast<int>(text.size()), nullptr);
}

} // namespace

using detail::fill;
using detail::frame;
using detail::kFaceColor;
using detail::kTextColor;
using detail::text_at;
using detail::text_size;

// ---- every window ------------------------------------------------------------------

std::vector<std::string> WrapText(HDC dc, const std::string &text, int width, int maxLines)
{
    // A box with no room (not laid out yet) still takes a piece a line.
    width = std::max(width, 0);
    // Code points as UTF-8 pieces, so a word is only broken between them.
    auto pieces = [](const std::string &s) {
        std::vector<std::string> out;
        for (size_t i = 0; i < s.size();) {
            size_t n = 1;
            while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80)
                n++;
            out.push_back(s.substr(i, n));
            i += n;
        }
        return out;
    };
    auto fits = [&](const std::string &s) { return text_size(dc, s).cx <= width; };
    std::vector<std::string> lines;
    std::string line;
    bool broken = false; // a word wider than a line was broken
    auto flush = [&] {
        // A word wider than the line breaks where the line is full.
        while (!fits(line)) {
            broken = true;
            std::string head;
            for (const std::string &p : pieces(line)) {
                if (!head.empty() && !fits(head + p))
                    break;
                head += p;
            }
            lines.push_back(head);
            line.erase(0, head.size());
        }
        lines.push_back(line);
        line.clear();
    };
    size_t from = 0;
    while (from <= text.size()) {
        size_t end = text.find(' ', from);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(from, end - from);
        from = end + 1;
        if (word.empty())
            continue;
        std::string joined = line;
        if (!joined.empty())
            joined += ' ';
        joined += word;
        if (line.empty() || fits(joined))
            line = joined;
        else {
            flush();
            line = word;
        }
    }
    if (!line.empty() || lines.empty())
        flush();
    if (static_cast<int>(lines.size()) > maxLines && broken) {
        // A word wider than a line had to break anyway: filled up to the
        // edge instead, breaking anywhere, every letter may still show.
        std::vector<std::string> filled(1);
        for (const std::string &p : pieces(text)) {
            if (filled.back().empty() && p == " ")
                continue;
            if (!filled.back().empty() && !fits(filled.back() + p))
                filled.emplace_back(p == " " ? "" : p);
            else
                filled.back() += p;
        }
        if (static_cast<int>(filled.size()) <= maxLines)
            return filled;
    }
    if (static_cast<int>(lines.size()) > maxLines) {
        // What the button cannot hold ends the last line it shows.
        lines.resize(static_cast<size_t>(std::max(1, maxLines)));
        std::vector<std::string> last = pieces(lines.back());
        while (!last.empty()) {
            std::string s;
            for (const std::string &p : last)
                s += p;
            if (fits(s + "…"))
                break;
            last.pop_back();
        }
        lines.back().clear();
        for (const std::string &p : last)
            lines.back() += p;
        lines.back() += "…";
    }
    return lines;
}

void CWnd::SetFont(CFont *font, BOOL redraw)
{
    font_ = font ? static_cast<HFONT>(font->m_hObject) : 0;
    if (redraw && m_hWnd)
        Invalidate(TRUE);
}

void CWnd::PaintLook()
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(m_hWnd, &ps);
    const HGDIOBJ old = font_ ? SelectObject(dc, font_) : 0;
    SetBkMode(dc, TRANSPARENT);
    RECT rc;
    GetClientRect(&rc);
    DrawLook(dc, rc);
    if (old)
        SelectObject(dc, old);
    EndPaint(m_hWnd, &ps);
}

// ---- buttons -----------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CButton, CWnd)
ON_WM_PAINT()
ON_MESSAGE(WM_LBUTTONDOWN, OnLButtonDownMsg)
ON_MESSAGE(WM_LBUTTONUP, OnLButtonUpMsg)
END_MESSAGE_MAP()

void CButton::SetCheck(int state)
{
    if (check_ == state)
        return;
    check_ = state;
    if (m_hWnd)
        Invalidate(TRUE);
}

void CButton::SetBitmap(HBITMAP bmp)
{
    bitmap_ = bmp;
    if (m_hWnd)
        Invalidate(TRUE);
}

LRESULT CButton::OnLButtonDownMsg(WPARAM, LPARAM)
{
    SetCapture(m_hWnd);
    pushed_ = true;
    Invalidate(TRUE);
    return 0;
}

LRESULT CButton::OnLButtonUpMsg(WPARAM, LPARAM lp)
{
    if (!pushed_)
        return 0;
    pushed_ = false;
    if (GetCapture() == m_hWnd)
        ReleaseCapture();
    Invalidate(TRUE);
    RECT rc;
    GetClientRect(&rc);
    const int x = X(lp), y = Y(lp);
    if (x < rc.left || x >= rc.right || y < rc.top || y >= rc.bottom)
        return 0; // let go elsewhere: no click
    if ((GetStyle() & BS_TYPEMASK) == BS_AUTOCHECKBOX)
        SetCheck(check_ ? 0 : 1);
    const HWND self = m_hWnd;
    pcwin::SendMessage(GetParent(self), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(self), BN_CLICKED),
                       static_cast<LPARAM>(self));
    return 0;
}

void CButton::DrawLook(HDC dc, const RECT &rc)
{
    const DWORD type = GetStyle() & BS_TYPEMASK;
    const std::string text = GetWindowText();
    // Every control covers its rectangle, so what lies under it never shows
    // through when the windows' pixels are put together.
    fill(dc, rc, kFaceColor);
    if (type == BS_GROUPBOX) {
        const int mid = rc.top + text_size(dc, "Ag").cy / 2;
        frame(dc, RECT{rc.left, mid, rc.right, rc.bottom}, kEtch);
        frame(dc, RECT{rc.left + 1, mid + 1, rc.right + 1, rc.bottom + 1}, kWhite);
        if (!text.empty()) {
            const SIZE s = text_size(dc, text);
            fill(dc, RECT{rc.left + 6, rc.top, rc.left + 10 + s.cx, rc.top + s.cy}, kFaceColor);
            text_in(dc, rc, rc.left + 8, rc.top, text, kTextColor);
        }
        return;
    }
    if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX) {
        const int top = (rc.top + rc.bottom - kCheckBox) / 2;
        const RECT box{rc.left + 1, top, rc.left + 1 + kCheckBox, top + kCheckBox};
        fill(dc, box, pushed_ ? kPushed : kWhite);
        sunken(dc, box);
        if (check_)
            tick(dc, box.left + 5, box.top + 8, kTextColor);
        const SIZE s = text_size(dc, text);
        text_in(dc, rc, box.right + 4, (rc.top + rc.bottom - s.cy) / 2, text, kTextColor);
        return;
    }
    fill(dc, rc, pushed_ ? kPushed : kButtonFace);
    RECT edge = rc;
    DrawEdge(dc, &edge, pushed_ ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
    if (type == BS_DEFPUSHBUTTON)
        frame(dc, rc, kAccent);
    const int shift = pushed_ ? 1 : 0;
    // The caption stays inside the button's edges.
    const RECT inside{rc.left + 2, rc.top + 2, rc.right - 2, rc.bottom - 2};
    if (auto picture = bitmap_ ? GetBitmapSurface(bitmap_) : nullptr) {
        HDC from = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(from, bitmap_);
        const int w = picture->width(), h = picture->height();
        BitBlt(dc, (rc.left + rc.right - w) / 2 + shift, (rc.top + rc.bottom - h) / 2 + shift, w, h,
               from, 0, 0, SRCCOPY);
        SelectObject(from, old);
        DeleteDC(from);
        return;
    }
    if (GetStyle() & BS_MULTILINE) {
        // Inside the 2-pixel edges, one line under the other, the block
        // centred in the button.
        const int line = text_size(dc, "Ag").cy;
        const std::vector<std::string> lines =
            WrapText(dc, text, rc.width() - 4, std::max(1, (rc.height() - 4) / std::max(1, line)));
        int y = (rc.top + rc.bottom - line * static_cast<int>(lines.size())) / 2 + shift;
        for (const std::string &l : lines) {
            text_in(dc, inside, (rc.left + rc.right - text_size(dc, l).cx) / 2 + shift, y, l,
                    kTextColor);
            y += line;
        }
        return;
    }
    const SIZE s = text_size(dc, text);
    text_in(dc, inside, (rc.left + rc.right - s.cx) / 2 + shift,
            (rc.top + rc.bottom - s.cy) / 2 + shift, text, kTextColor);
}

// ---- list boxes --------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CListBox, CWnd)
ON_WM_PAINT()
ON_MESSAGE(WM_LBUTTONDOWN, OnLButtonDownMsg)
ON_MESSAGE(WM_LBUTTONDBLCLK, OnLButtonDblClkMsg)
ON_MESSAGE(WM_MOUSEMOVE, OnMouseMoveMsg)
ON_MESSAGE(WM_LBUTTONUP, OnLButtonUpMsg)
ON_MESSAGE(WM_MOUSEWHEEL, OnMouseWheelMsg)
END_MESSAGE_MAP()

int CListBox::InsertStrings(int index, std::vector<std::string> texts)
{
    if (index < 0 || index > GetCount())
        index = GetCount();
    const int n = static_cast<int>(texts.size());
    lines_.insert(lines_.begin() + index, std::make_move_iterator(texts.begin()),
                  std::make_move_iterator(texts.end()));
    if (sel_ >= index)
        sel_ += n;
    if (m_hWnd)
        Invalidate(TRUE);
    return index;
}

int CListBox::DeleteStrings(int first, int count)
{
    if (first < 0 || count < 0 || first + count > GetCount())
        return LB_ERR;
    lines_.erase(lines_.begin() + first, lines_.begin() + first + count);
    if (sel_ >= first && sel_ < first + count)
        sel_ = LB_ERR;
    else if (sel_ >= first + count)
        sel_ -= count;
    SetTopIndex(top_);
    if (m_hWnd)
        Invalidate(TRUE);
    return GetCount();
}

int CListBox::VisibleLines() const
{
    if (!m_hWnd)
        return 1;
    RECT rc;
    GetClientRect(&rc);
    return std::max(1, (rc.height() - 4) / LineHeight());
}

int CListBox::SetTopIndex(int index)
{
    const int top = std::clamp(index, 0, std::max(0, GetCount() - VisibleLines()));
    if (top != top_) {
        top_ = top;
        if (m_hWnd)
            Invalidate(TRUE);
    }
    return top_;
}

// The bar's parts in client coordinates: an arrow button at either end,
// the track between, the thumb on it as long as the shown share of the
// lines (at least 8 pixels) and as far down as the top line.
CListBox::BarParts CListBox::Bar(const RECT &rc) const
{
    BarParts b;
    const int w = kScrollBarWidth;
    b.bar = RECT{rc.right - w, rc.top, rc.right, rc.bottom};
    b.up = RECT{b.bar.left, rc.top, rc.right, rc.top + w};
    b.down = RECT{b.bar.left, rc.bottom - w, rc.right, rc.bottom};
    b.track = RECT{b.bar.left, b.up.bottom, rc.right, b.down.top};
    const int span = std::max<int>(0, b.track.height());
    const int count = std::max(1, GetCount()), shown = VisibleLines();
    const int len = std::clamp(span * shown / count, std::min(8, span), span);
    const int room = span - len, scroll = std::max(1, count - shown);
    const int at = b.track.top + room * std::min(top_, scroll) / scroll;
    b.thumb = RECT{b.bar.left, at, rc.right, at + len};
    return b;
}

LRESULT CListBox::OnMouseMoveMsg(WPARAM, LPARAM lp)
{
    if (!dragging_)
        return 0;
    RECT rc;
    GetClientRect(&rc);
    const BarParts b = Bar(RECT{rc.left + 2, rc.top + 2, rc.right - 2, rc.bottom - 2});
    const int room = b.track.height() - b.thumb.height();
    if (room > 0)
        SetTopIndex(dragTop_ + (Y(lp) - dragY_) * (GetCount() - VisibleLines()) / room);
    return 0;
}

LRESULT CListBox::OnLButtonUpMsg(WPARAM, LPARAM)
{
    if (dragging_) {
        dragging_ = false;
        ReleaseCapture();
    }
    return 0;
}

LRESULT CListBox::OnMouseWheelMsg(WPARAM wp, LPARAM)
{
    const int delta = static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(wp)));
    SetTopIndex(top_ - delta * 3 / WHEEL_DELTA);
    return 0;
}

int CListBox::AddString(const std::string &text)
{
    return InsertString(GetCount(), text);
}

int CListBox::InsertString(int index, const std::string &text)
{
    if (index < 0 || index > GetCount())
        index = GetCount();
    lines_.insert(lines_.begin() + index, text);
    if (sel_ >= index)
        sel_++;
    if (m_hWnd)
        Invalidate(TRUE);
    return index;
}

int CListBox::DeleteString(int index)
{
    if (index < 0 || index >= GetCount())
        return LB_ERR;
    lines_.erase(lines_.begin() + index);
    if (sel_ == index)
        sel_ = LB_ERR;
    else if (sel_ > index)
        sel_--;
    top_ = std::clamp(top_, 0, std::max(0, GetCount() - 1));
    if (m_hWnd)
        Invalidate(TRUE);
    return GetCount();
}

void CListBox::ResetContent()
{
    lines_.clear();
    sel_ = LB_ERR;
    top_ = 0;
    if (m_hWnd)
        Invalidate(TRUE);
}

std::string CListBox::GetText(int index) const
{
    return index >= 0 && index < GetCount() ? lines_[static_cast<size_t>(index)] : std::string();
}

int CListBox::LineHeight() const
{
    HDC dc = GetDC(m_hWnd);
    const HGDIOBJ old = GetFontHandle() ? SelectObject(dc, GetFontHandle()) : 0;
    const int h = text_size(dc, "Ag").cy + 2;
    if (old)
        SelectObject(dc, old);
    ReleaseDC(m_hWnd, dc);
    return std::max(1, h);
}

int CListBox::SetCurSel(int index)
{
    if (index < LB_ERR || index >= GetCount())
        return LB_ERR;
    sel_ = index;
    if (sel_ >= 0 && m_hWnd) {
        // The selected line scrolls into view.
        RECT rc;
        GetClientRect(&rc);
        const int shown = std::max(1, (rc.height() - 4) / LineHeight());
        if (sel_ < top_)
            top_ = sel_;
        else if (sel_ >= top_ + shown)
            top_ = sel_ - shown + 1;
    }
    if (m_hWnd)
        Invalidate(TRUE);
    return sel_;
}

int CListBox::ItemFromPoint(POINT pt) const
{
    if (pt.y < 2)
        return LB_ERR;
    const int i = top_ + (pt.y - 2) / LineHeight();
    return i < GetCount() ? i : LB_ERR;
}

void CListBox::Notify(WORD code)
{
    pcwin::SendMessage(GetParent(m_hWnd), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(m_hWnd), code),
                       static_cast<LPARAM>(m_hWnd));
}

LRESULT CListBox::OnLButtonDownMsg(WPARAM, LPARAM lp)
{
    RECT rc;
    GetClientRect(&rc);
    if (HasScrollBar() && X(lp) >= rc.right - 2 - kScrollBarWidth) {
        const BarParts b = Bar(RECT{rc.left + 2, rc.top + 2, rc.right - 2, rc.bottom - 2});
        const int y = Y(lp), page = std::max(1, VisibleLines() - 1);
        if (y < b.up.bottom)
            SetTopIndex(top_ - 1);
        else if (y >= b.down.top)
            SetTopIndex(top_ + 1);
        else if (y < b.thumb.top)
            SetTopIndex(top_ - page);
        else if (y >= b.thumb.bottom)
            SetTopIndex(top_ + page);
        else {
            dragging_ = true;
            dragY_ = y;
            dragTop_ = top_;
            SetCapture(m_hWnd);
        }
        return 0;
    }
    const int i = ItemFromPoint(POINT{X(lp), Y(lp)});
    if (i != LB_ERR && i != sel_) {
        SetCurSel(i);
        Notify(LBN_SELCHANGE);
    }
    return 0;
}

LRESULT CListBox::OnLButtonDblClkMsg(WPARAM wp, LPARAM lp)
{
    RECT rc;
    GetClientRect(&rc);
    // A double click on the bar is two clicks on it.
    if (HasScrollBar() && X(lp) >= rc.right - 2 - kScrollBarWidth)
        return OnLButtonDownMsg(wp, lp);
    // The first press of a double click selected the line already.
    OnLButtonDownMsg(wp, lp);
    if (ItemFromPoint(POINT{X(lp), Y(lp)}) != LB_ERR)
        Notify(LBN_DBLCLK);
    return 0;
}

void CListBox::DrawLook(HDC dc, const RECT &rc)
{
    fill(dc, rc, kWhite);
    const int lineH = text_size(dc, "Ag").cy + 2;
    const bool bar = HasScrollBar();
    const RECT inside{rc.left + 2, rc.top + 2, rc.right - 2 - (bar ? kScrollBarWidth : 0),
                      rc.bottom - 2};
    int y = inside.top;
    for (int i = top_; i < GetCount() && y < inside.bottom; i++, y += lineH) {
        const bool selected = i == sel_;
        if (selected)
            fill(dc, RECT{inside.left, y, inside.right, std::min<int>(y + lineH, inside.bottom)},
                 kAccent);
        text_in(dc, inside, inside.left + 2, y + 1, lines_[static_cast<size_t>(i)],
                selected ? kWhite : kTextColor);
    }
    if (bar) {
        const BarParts b = Bar(RECT{rc.left + 2, rc.top + 2, rc.right - 2, rc.bottom - 2});
        fill(dc, b.track, RGB(225, 225, 225));
        for (const RECT &r : {b.up, b.down, b.thumb}) {
            fill(dc, r, kFaceColor);
            frame(dc, r, RGB(160, 160, 160));
        }
        // The arrows: small triangles, point up and point down.
        for (int k = 0; k < 4; k++) {
            const int cx = (b.up.left + b.up.right) / 2;
            fill(dc, RECT{cx - k, b.up.top + 6 + k, cx + k + 1, b.up.top + 7 + k}, kTextColor);
            fill(dc, RECT{cx - k, b.down.bottom - 7 - k, cx + k + 1, b.down.bottom - 6 - k},
                 kTextColor);
        }
    }
    sunken(dc, rc);
}

// ---- labels ------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CStatic, CWnd)
ON_WM_PAINT()
END_MESSAGE_MAP()

void CStatic::DrawLook(HDC dc, const RECT &rc)
{
    const DWORD type = GetStyle() & 0xF;
    fill(dc, rc, kFaceColor);
    if (type == SS_ICON) {
        // The control's icon: a badge with its initial.
        const int size = std::min<int>(32, std::min(rc.width(), rc.height()));
        const RECT ic{rc.left, rc.top, rc.left + size, rc.top + size};
        fill(dc, ic, kAccent);
        frame(dc, ic, RGB(0, 60, 120));
        const SIZE s = text_size(dc, "V");
        text_at(dc, ic.left + (size - s.cx) / 2, ic.top + (size - s.cy) / 2, "V", kWhite);
        return;
    }
    // As on Windows, the text breaks between words onto the lines below
    // (a word wider than the label breaks where the label ends), each line
    // placed by the alignment, and what the label's rectangle cannot hold
    // is cut off at its edges rather than drawn over its neighbours.
    const std::string text = GetWindowText();
    const int lineH = text_size(dc, "Ag").cy;
    int y = rc.top;
    size_t from = 0;
    while (from <= text.size() && y < rc.bottom) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos)
            nl = text.size();
        std::string para = text.substr(from, nl - from);
        if (!para.empty() && para.back() == '\r')
            para.pop_back();
        from = nl + 1;
        for (const std::string &l : WrapText(dc, para, rc.width(), INT_MAX)) {
            const SIZE s = text_size(dc, l);
            int x = rc.left;
            if (type == SS_RIGHT)
                x = rc.right - s.cx;
            else if (type == SS_CENTER)
                x = (rc.left + rc.right - s.cx) / 2;
            text_in(dc, rc, x, y, l, kTextColor);
            y += lineH;
        }
    }
}

// ---- edits -------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CEdit, CWnd)
ON_WM_PAINT()
END_MESSAGE_MAP()

void CEdit::DrawLook(HDC dc, const RECT &rc)
{
    const DWORD style = GetStyle();
    const std::string text = GetWindowText();
    // The edit keeps to its rectangle: the line stands in its middle, and
    // the frame is drawn after the text, so a line longer or taller than
    // the box ends under the frame rather than on it or past it.
    const SIZE s = text_size(dc, text.empty() ? "Ag" : text);
    fill(dc, rc, (style & ES_READONLY) ? kReadOnlyEdit : kWhite);
    // A line that does not fit shows its start (the caret's place).
    int x = rc.left + 3;
    if (style & ES_CENTER)
        x = std::max<int>(x, (rc.left + rc.right - s.cx) / 2);
    text_in(dc, rc, x, (rc.top + rc.bottom - s.cy) / 2, text, kTextColor);
    if (style & WS_BORDER)
        sunken(dc, rc);
}

// ---- the trackbar ------------------------------------------------------------------

void CSliderCtrl::DrawLook(HDC dc, const RECT &rc)
{
    fill(dc, rc, kFaceColor);
    const int mid = (rc.top + rc.bottom) / 2;
    const RECT groove{rc.left + kChannelMargin - 2, mid - 2, rc.right - kChannelMargin + 2,
                      mid + 2};
    fill(dc, groove, kWhite);
    sunken(dc, groove);
    RECT thumb;
    GetThumbRect(&thumb);
    fill(dc, thumb, dragging_ ? kPushed : kButtonFace);
    raised(dc, thumb);
}

} // namespace pcwin
