// The application framework the controls are written against: windows as C++
// objects whose messages are routed through message-map tables chained to the
// base class, the device-context and GDI object wrappers, and the common
// child controls as far as the controls use them.
#pragma once

#include <pcwin/gdi.h>
#include <pcwin/win32.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pcwin
{

class CWnd;

constexpr UINT WM_SETFONT = 0x0030;
constexpr UINT WM_GETFONT = 0x0031;

// Styles of the common controls (the low bits are each class's own).
constexpr DWORD BS_PUSHBUTTON = 0x0;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
constexpr DWORD BS_CHECKBOX = 0x2;
constexpr DWORD BS_AUTOCHECKBOX = 0x3;
constexpr DWORD BS_GROUPBOX = 0x7;
constexpr DWORD BS_TYPEMASK = 0xF;
// A push button whose text is too wide for one line breaks it over as many
// lines as its height holds.
constexpr DWORD BS_MULTILINE = 0x2000;
constexpr DWORD SS_LEFT = 0x0;
constexpr DWORD SS_CENTER = 0x1;
constexpr DWORD SS_RIGHT = 0x2;
constexpr DWORD SS_ICON = 0x3;
constexpr DWORD ES_CENTER = 0x1;
constexpr DWORD ES_MULTILINE = 0x4;
constexpr DWORD ES_AUTOHSCROLL = 0x80;
constexpr DWORD ES_READONLY = 0x800;
constexpr DWORD TBS_VERT = 0x2;
constexpr DWORD TBS_NOTICKS = 0x10;

// One row of a message map. For WM_COMMAND, nCode is the notification code
// and [nID, nLastID] the control ids; for WM_NOTIFY, nCode is the NMHDR code.
struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    UINT nCode;
    UINT nID;
    UINT nLastID;
    LRESULT (*pfn)(CWnd *self, WPARAM wp, LPARAM lp);
};

struct AFX_MSGMAP {
    const AFX_MSGMAP *(*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY *lpEntries; // ends with a row whose pfn is null
};

class CPoint : public POINT
{
  public:
    CPoint() = default;
    CPoint(int x_, int y_) { x = x_, y = y_; }
};

class CRect : public RECT
{
  public:
    CRect() = default;
    CRect(int l, int t, int r, int b) { left = l, top = t, right = r, bottom = b; }
    CRect(const RECT &r) : RECT(r) {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
};

class CGdiObject
{
  public:
    HGDIOBJ m_hObject = 0;
    virtual ~CGdiObject() { DeleteObject(); }
    CGdiObject() = default;
    CGdiObject(const CGdiObject &) = delete;
    CGdiObject &operator=(const CGdiObject &) = delete;
    BOOL DeleteObject();
    HGDIOBJ GetSafeHandle() const { return m_hObject; }
};

class CFont : public CGdiObject
{
  public:
    BOOL CreateFontIndirect(const LOGFONT *lf);
    // Size in tenths of a point, converted at the device's 96 pixels per
    // inch into a character height: 148 gives -19 (19-pixel characters).
    BOOL CreatePointFont(int tenths, const std::string &face, HDC hdc = 0);
    BOOL GetLogFont(LOGFONT *lf) const
    {
        return GetFontDescription(static_cast<HFONT>(m_hObject), lf);
    }
};

class CBitmap : public CGdiObject
{
  public:
    BOOL CreateCompatibleBitmap(HDC hdc, int cx, int cy);
};

class CBrush : public CGdiObject
{
  public:
    BOOL CreateSolidBrush(COLORREF c);
};

// A device context the wrapper owns (memory DCs) or borrows (window DCs).
class CDC
{
  public:
    HDC m_hDC = 0;
    CDC() = default;
    explicit CDC(HDC h) : m_hDC(h), owned_(false) {}
    ~CDC();
    CDC(const CDC &) = delete;
    CDC &operator=(const CDC &) = delete;
    HDC GetSafeHdc() const { return m_hDC; }
    BOOL CreateCompatibleDC(CDC *other);
    BOOL DeleteDC();
    // A window DC taken with GetDC: ReleaseDC gives it back.
    void AttachWindowDC(HWND hwnd, HDC hdc);
    void ReleaseWindowDC();
    HGDIOBJ SelectObject(CGdiObject *obj);
    COLORREF SetTextColor(COLORREF c) { return pcwin::SetTextColor(m_hDC, c); }
    int SetBkMode(int mode) { return pcwin::SetBkMode(m_hDC, mode); }
    int SetStretchBltMode(int mode) { return pcwin::SetStretchBltMode(m_hDC, mode); }
    BOOL TextOut(int x, int y, const std::string &text)
    {
        return TextOutA(m_hDC, x, y, text.data(), static_cast<int>(text.size()));
    }
    void FillRect(const RECT *rc, HBRUSH brush) { pcwin::FillRect(m_hDC, rc, brush); }
    BOOL BitBlt(int x, int y, int cx, int cy, CDC *src, int sx, int sy, DWORD rop)
    {
        return pcwin::BitBlt(m_hDC, x, y, cx, cy, src ? src->m_hDC : 0, sx, sy, rop);
    }
    BOOL StretchBlt(int x, int y, int cx, int cy, CDC *src, int sx, int sy, int scx, int scy,
                    DWORD rop)
    {
        return pcwin::StretchBlt(m_hDC, x, y, cx, cy, src ? src->m_hDC : 0, sx, sy, scx, scy, rop);
    }
    BOOL DrawEdge(RECT *rc, UINT edge, UINT flags)
    {
        return pcwin::DrawEdge(m_hDC, rc, edge, flags);
    }

  private:
    bool owned_ = true;
    HWND window_ = 0;
};

class CWnd
{
  public:
    HWND m_hWnd = 0;

    CWnd() = default;
    virtual ~CWnd();
    CWnd(const CWnd &) = delete;
    CWnd &operator=(const CWnd &) = delete;

    // Creates the window of this object (class "AfxWnd" unless given).
    BOOL CreateEx(DWORD exStyle, const std::string &className, const std::string &name, DWORD style,
                  const RECT &rc, CWnd *parent, UINT id)
    {
        return CreateEx(exStyle, className, name, style, rc, parent ? parent->m_hWnd : 0, id);
    }
    BOOL CreateEx(DWORD exStyle, const std::string &className, const std::string &name, DWORD style,
                  const RECT &rc, HWND parent, UINT id);
    BOOL Create(const std::string &className, const std::string &name, DWORD style, const RECT &rc,
                CWnd *parent, UINT id)
    {
        return CreateEx(0, className, name, style, rc, parent, id);
    }
    virtual BOOL DestroyWindow();
    HWND GetSafeHwnd() const { return m_hWnd; }
    static CWnd *FromHandle(HWND h);

    virtual LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp);
    // DefWindowProc of the message being handled.
    LRESULT Default();
    virtual void PostNcDestroy() {}

    BOOL ShowWindow(int cmd) { return pcwin::ShowWindow(m_hWnd, cmd); }
    BOOL IsWindowVisible() const { return pcwin::IsWindowVisible(m_hWnd); }
    void MoveWindow(int x, int y, int cx, int cy, BOOL repaint = TRUE)
    {
        pcwin::MoveWindow(m_hWnd, x, y, cx, cy, repaint);
    }
    void SetWindowText(const std::string &text) { SetWindowTextA(m_hWnd, text); }
    std::string GetWindowText() const { return GetWindowTextString(m_hWnd); }
    void GetClientRect(RECT *rc) const { pcwin::GetClientRect(m_hWnd, rc); }
    void Invalidate(BOOL erase = TRUE) { InvalidateRect(nullptr, erase); }
    void InvalidateRect(const RECT *rc, BOOL erase = TRUE)
    {
        pcwin::InvalidateRect(m_hWnd, rc, erase);
    }
    void UpdateWindow() { pcwin::UpdateWindow(m_hWnd); }
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc)
    {
        return pcwin::SetTimer(m_hWnd, id, elapse, proc);
    }
    BOOL KillTimer(UINT_PTR id) { return pcwin::KillTimer(m_hWnd, id); }
    LRESULT SendMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0)
    {
        return pcwin::SendMessage(m_hWnd, msg, wp, lp);
    }
    BOOL PostMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0)
    {
        return pcwin::PostMessage(m_hWnd, msg, wp, lp);
    }
    CWnd *GetDlgItem(int id) const { return FromHandle(pcwin::GetDlgItem(m_hWnd, id)); }
    DWORD GetStyle() const { return GetWindowLong(m_hWnd, -16); }
    void ModifyStyle(DWORD remove, DWORD add)
    {
        SetWindowStyle(m_hWnd, (GetStyle() & ~remove) | add);
    }

    // The font the window's text is drawn in (0: the font a new DC has).
    void SetFont(CFont *font, BOOL redraw = TRUE);
    HFONT GetFontHandle() const { return font_; }
    // Draws how the window looks into dc at rc, in the font selected into
    // dc. The common controls draw their look (controls.cpp); a plain
    // window draws nothing. A control's WM_PAINT draws it into the
    // control's own pixels, a dialog draws its controls into its own.
    virtual void DrawLook(HDC, const RECT &) {}

    // Handlers the ON_WM_* entries call.
    virtual int OnCreate(CREATESTRUCT *) { return static_cast<int>(Default()); }
    virtual void OnDestroy() { Default(); }
    virtual void OnPaint() { Default(); }
    virtual void OnTimer(UINT_PTR) { Default(); }

  protected:
    static const AFX_MSGMAP *GetThisMessageMap();
    virtual const AFX_MSGMAP *GetMessageMap() const { return GetThisMessageMap(); }
    // WM_PAINT of a control: its look over its whole client area, in its font.
    void PaintLook();

  private:
    friend LRESULT AfxWndProc(HWND, UINT, WPARAM, LPARAM);
    MSG current_{};
    HFONT font_ = 0;
};

LRESULT AfxWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

// The common controls the viewer and the dialogs create. Each keeps the
// state scripts and tests look at and draws its look into its own pixels
// when it paints (the layer's plain rendering of the Windows controls, one
// code for every control of a class, in controls.cpp).
//
// A button answers the left button as Windows does: a press captures the
// mouse and shows it pushed; a release over it flips an automatic check
// box and tells the parent BN_CLICKED.
// The lines a multi-line button or a label shows text in, with the font
// selected in dc: broken between words, inside a word only where it is
// wider than a line (between code points), at most maxLines. When that
// takes more lines and a word had to break anyway, the lines are filled to
// the edge breaking anywhere, so that every letter shows; otherwise, or
// when even that does not fit, the last line shown ends with an ellipsis.
std::vector<std::string> WrapText(HDC dc, const std::string &text, int width, int maxLines);

class CButton : public CWnd
{
  public:
    BOOL Create(const std::string &text, DWORD style, const RECT &rc, CWnd *parent, UINT id)
    {
        return CWnd::Create("Button", text, style, rc, parent, id);
    }
    void SetCheck(int state);
    int GetCheck() const { return check_; }
    // A picture on a push button in place of its text, centred (not owned).
    void SetBitmap(HBITMAP bmp);
    HBITMAP GetBitmap() const { return bitmap_; }
    bool IsPushed() const { return pushed_; }
    void DrawLook(HDC dc, const RECT &rc) override;

    void OnPaint() override { PaintLook(); }
    LRESULT OnLButtonDownMsg(WPARAM wp, LPARAM lp);
    LRESULT OnLButtonUpMsg(WPARAM wp, LPARAM lp);

  private:
    int check_ = 0;
    bool pushed_ = false;
    HBITMAP bitmap_ = 0;

  protected:
    static const AFX_MSGMAP *GetThisMessageMap();
    const AFX_MSGMAP *GetMessageMap() const override;
};

// A list box of text lines, one of them selected: a click selects the line
// under it and tells the parent LBN_SELCHANGE, a double click LBN_DBLCLK;
// the lines scroll so that the selected one shows. When the lines pass its
// height it shows a vertical scroll bar (kScrollBarWidth wide, at the
// right): its arrows scroll a line, a click on its track above or below
// the thumb a page, the thumb drags; the wheel scrolls three lines a notch.
// Scrolling leaves the selection where it is.
constexpr WORD LBN_SELCHANGE = 1;
constexpr WORD LBN_DBLCLK = 2;
constexpr int LB_ERR = -1;
class CListBox : public CWnd
{
  public:
    BOOL Create(DWORD style, const RECT &rc, CWnd *parent, UINT id)
    {
        return CWnd::Create("ListBox", "", style, rc, parent, id);
    }
    static constexpr int kScrollBarWidth = 16;
    int AddString(const std::string &text);
    int InsertString(int index, const std::string &text);
    // Many lines at once (a folder's thousands of subfolders): one move of
    // the lines after them, one repaint. The index of the first.
    int InsertStrings(int index, std::vector<std::string> texts);
    int DeleteString(int index);
    // count lines from first; the lines left.
    int DeleteStrings(int first, int count);
    void ResetContent();
    int GetCount() const { return static_cast<int>(lines_.size()); }
    std::string GetText(int index) const;
    // LB_ERR clears the selection.
    int SetCurSel(int index);
    int GetCurSel() const { return sel_; }
    int GetTopIndex() const { return top_; }
    int SetTopIndex(int index);
    // Whole lines the box shows at a time.
    int VisibleLines() const;
    // The line at a point of the client area, or LB_ERR.
    int ItemFromPoint(POINT pt) const;
    void DrawLook(HDC dc, const RECT &rc) override;
    void OnPaint() override { PaintLook(); }
    LRESULT OnLButtonDownMsg(WPARAM wp, LPARAM lp);
    LRESULT OnLButtonDblClkMsg(WPARAM wp, LPARAM lp);
    LRESULT OnMouseMoveMsg(WPARAM wp, LPARAM lp);
    LRESULT OnLButtonUpMsg(WPARAM wp, LPARAM lp);
    LRESULT OnMouseWheelMsg(WPARAM wp, LPARAM lp);

  private:
    struct BarParts {
        RECT bar, up, down, track, thumb;
    };
    int LineHeight() const;
    void Notify(WORD code);
    bool HasScrollBar() const { return GetCount() > VisibleLines(); }
    BarParts Bar(const RECT &client) const;
    std::vector<std::string> lines_;
    int sel_ = LB_ERR, top_ = 0;
    // A drag of the thumb: where the press was, and the top line then.
    bool dragging_ = false;
    int dragY_ = 0, dragTop_ = 0;

  protected:
    static const AFX_MSGMAP *GetThisMessageMap();
    const AFX_MSGMAP *GetMessageMap() const override;
};

class CStatic : public CWnd
{
  public:
    BOOL Create(const std::string &text, DWORD style, const RECT &rc, CWnd *parent, UINT id)
    {
        return CWnd::Create("Static", text, style, rc, parent, id);
    }
    void DrawLook(HDC dc, const RECT &rc) override;
    void OnPaint() override { PaintLook(); }

  protected:
    static const AFX_MSGMAP *GetThisMessageMap();
    const AFX_MSGMAP *GetMessageMap() const override;
};

class CEdit : public CWnd
{
  public:
    BOOL Create(DWORD style, const RECT &rc, CWnd *parent, UINT id)
    {
        return CWnd::Create("Edit", "", style, rc, parent, id);
    }
    void DrawLook(HDC dc, const RECT &rc) override;
    void OnPaint() override { PaintLook(); }

  protected:
    static const AFX_MSGMAP *GetThisMessageMap();
    const AFX_MSGMAP *GetMessageMap() const override;
};

// The trackbar. The layer's geometry: the channel runs kChannelMargin
// pixels in from either side, the thumb is kThumbWidth pixels wide, centred
// on its position's point, 2 pixels in from the top and bottom. A press on
// the thumb drags it until the button is let go, a press beside it moves it
// a page; every release sends NM_RELEASEDCAPTURE to the parent.
class CSliderCtrl : public CWnd
{
  public:
    static constexpr int kChannelMargin = 8;
    static constexpr int kThumbWidth = 11;

    BOOL Create(DWORD style, const RECT &rc, CWnd *parent, UINT id)
    {
        return CWnd::Create("msctls_trackbar32", "", style, rc, parent, id);
    }
    void SetRange(int lo, int hi, BOOL = FALSE) { lo_ = lo, hi_ = hi; }
    void SetPageSize(int n) { page_ = n; }
    // Ticks are not drawn; the frequency is kept.
    void SetTicFreq(int n) { ticFreq_ = n; }
    int GetTicFreq() const { return ticFreq_; }
    int GetPageSize() const { return page_; }
    void SetPos(int pos);
    int GetPos() const { return pos_; }
    int GetRangeMin() const { return lo_; }
    int GetRangeMax() const { return hi_; }
    // TBM_GETTHUMBRECT, in the slider's client coordinates.
    void GetThumbRect(RECT *rc) const;
    // The client x of a position's point, and the position nearest to x.
    int PointOf(int pos) const;
    int PosAt(int x) const;

    // The channel and the thumb.
    void DrawLook(HDC dc, const RECT &rc) override;
    void OnPaint() override { PaintLook(); }

    LRESULT OnLButtonDownMsg(WPARAM wp, LPARAM lp);
    LRESULT OnMouseMoveMsg(WPARAM wp, LPARAM lp);
    LRESULT OnLButtonUpMsg(WPARAM wp, LPARAM lp);

  private:
    int ChannelWidth() const;
    int lo_ = 0, hi_ = 100, page_ = 20, pos_ = 0, ticFreq_ = 1;
    bool dragging_ = false;
    int grabOffset_ = 0; // where on the thumb it was grabbed

  protected:
    static const AFX_MSGMAP *GetThisMessageMap();
    const AFX_MSGMAP *GetMessageMap() const override;
};

// Keeps the tool's text only.
class CToolTipCtrl : public CWnd
{
  public:
    BOOL Create(CWnd *parent);
    BOOL AddTool(CWnd *, const std::string &text)
    {
        text_ = text;
        return TRUE;
    }
    void UpdateTipText(const std::string &text, CWnd *) { text_ = text; }
    const std::string &GetText() const { return text_; }
    void SetDelayTime(DWORD, int ms) { delay_ = ms; }
    int GetDelayTime() const { return delay_; }

  private:
    std::string text_;
    int delay_ = 500;
};

constexpr DWORD TTDT_AUTOMATIC = 0;

namespace afx
{

template <typename C, LRESULT (C::*Fn)(WPARAM, LPARAM)>
LRESULT thunk_message(CWnd *w, WPARAM wp, LPARAM lp)
{
    return (static_cast<C *>(w)->*Fn)(wp, lp);
}
template <typename C, void (C::*Fn)()> LRESULT thunk_command(CWnd *w, WPARAM, LPARAM)
{
    (static_cast<C *>(w)->*Fn)();
    return 0;
}
template <typename C, void (C::*Fn)(UINT)> LRESULT thunk_command_range(CWnd *w, WPARAM wp, LPARAM)
{
    (static_cast<C *>(w)->*Fn)(LOWORD(wp));
    return 0;
}
template <typename C, void (C::*Fn)(NMHDR *, LRESULT *)>
LRESULT thunk_notify(CWnd *w, WPARAM, LPARAM lp)
{
    LRESULT r = 0;
    (static_cast<C *>(w)->*Fn)(reinterpret_cast<NMHDR *>(lp), &r);
    return r;
}
template <typename C> LRESULT thunk_create(CWnd *w, WPARAM, LPARAM lp)
{
    return static_cast<C *>(w)->OnCreate(reinterpret_cast<CREATESTRUCT *>(lp));
}
template <typename C> LRESULT thunk_destroy(CWnd *w, WPARAM, LPARAM)
{
    static_cast<C *>(w)->OnDestroy();
    return 0;
}
template <typename C> LRESULT thunk_paint(CWnd *w, WPARAM, LPARAM)
{
    static_cast<C *>(w)->OnPaint();
    return 0;
}
template <typename C> LRESULT thunk_timer(CWnd *w, WPARAM wp, LPARAM)
{
    static_cast<C *>(w)->OnTimer(wp);
    return 0;
}

} // namespace afx

#define DECLARE_MESSAGE_MAP()                                                                      \
  protected:                                                                                       \
    static const ::pcwin::AFX_MSGMAP *GetThisMessageMap();                                         \
    const ::pcwin::AFX_MSGMAP *GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                     \
    const ::pcwin::AFX_MSGMAP *theClass::GetMessageMap() const                                     \
    {                                                                                              \
        return GetThisMessageMap();                                                                \
    }                                                                                              \
    const ::pcwin::AFX_MSGMAP *theClass::GetThisMessageMap()                                       \
    {                                                                                              \
        using ThisClass = theClass;                                                                \
        using TheBaseClass = baseClass;                                                            \
        static const ::pcwin::AFX_MSGMAP_ENTRY entries[] = {

#define END_MESSAGE_MAP()                                                                          \
    {                                                                                              \
        0, 0, 0, 0, nullptr                                                                        \
    }                                                                                              \
    }                                                                                              \
    ;                                                                                              \
    static const ::pcwin::AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, &entries[0]};        \
    return &map;                                                                                   \
    }

#define ON_MESSAGE(msg, fn)                                                                        \
    {(msg), 0, 0, 0, &::pcwin::afx::thunk_message<ThisClass, &ThisClass::fn>},
#define ON_COMMAND(id, fn)                                                                         \
    {::pcwin::WM_COMMAND, 0, (id), (id), &::pcwin::afx::thunk_command<ThisClass, &ThisClass::fn>},
#define ON_BN_CLICKED(id, fn) ON_COMMAND(id, fn)
#define ON_COMMAND_RANGE(first, last, fn)                                                          \
    {::pcwin::WM_COMMAND, 0, (first), (last),                                                      \
     &::pcwin::afx::thunk_command_range<ThisClass, &ThisClass::fn>},
#define ON_NOTIFY(code, id, fn)                                                                    \
    {::pcwin::WM_NOTIFY, (code), (id), (id),                                                       \
     &::pcwin::afx::thunk_notify<ThisClass, &ThisClass::fn>},
#define ON_WM_CREATE() {::pcwin::WM_CREATE, 0, 0, 0, &::pcwin::afx::thunk_create<ThisClass>},
#define ON_WM_DESTROY() {::pcwin::WM_DESTROY, 0, 0, 0, &::pcwin::afx::thunk_destroy<ThisClass>},
#define ON_WM_PAINT() {::pcwin::WM_PAINT, 0, 0, 0, &::pcwin::afx::thunk_paint<ThisClass>},
#define ON_WM_TIMER() {::pcwin::WM_TIMER, 0, 0, 0, &::pcwin::afx::thunk_timer<ThisClass>},

} // namespace pcwin
