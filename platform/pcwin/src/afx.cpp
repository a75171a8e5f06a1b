// Windows as C++ objects and message-map routing.
#include <pcwin/afx.h>

#include <mutex>

namespace pcwin
{

namespace
{

// The CWnd whose CreateEx is running on this thread. AfxWndProc binds it to the new handle on the
// first message, before WM_CREATE, because CreateEx only gets the handle after CreateWindowEx
// returns. Being thread_local keeps creations on different threads apart.
thread_local CWnd *t_creating = nullptr;

void register_classes()
{
    static std::once_flag once;
    // call_once runs the registration loop at most once per process, even when several threads
    // reach their first CreateEx together. Every class named here uses AfxWndProc.
    std::call_once(once, [] {
        for (const char *name : {"AfxWnd", "Button", "Static", "Edit", "ListBox",
                                 "msctls_trackbar32", "tooltips_class32"}) {
            WNDCLASS wc;
            wc.className = name;
            wc.lpfnWndProc = AfxWndProc;
            RegisterClass(wc);
        }
    });
}

// WM_COMMAND matches when the high word of wp is the entry's code and the low word (the control
// id) lies in [nID, nLastID]. For example, MAKEWPARAM(5, BN_CLICKED) matches an entry {BN_CLICKED,
// 3..7}. WM_NOTIFY compares the NMHDR's code and idFrom, and a null lParam matches nothing. Any
// other message matches on its number alone.
bool entry_matches(const AFX_MSGMAP_ENTRY &e, UINT msg, WPARAM wp, LPARAM lp)
{
    if (e.nMessage != msg)
        return false;
    if (msg == WM_COMMAND) {
        UINT id = LOWORD(wp);
        return e.nCode == HIWORD(wp) && id >= e.nID && id <= e.nLastID;
    }
    if (msg == WM_NOTIFY) {
        auto *nm = reinterpret_cast<const NMHDR *>(lp);
        return nm && e.nCode == nm->code && nm->idFrom >= e.nID && nm->idFrom <= e.nLastID;
    }
    return true;
}

} // namespace

// ---- GDI wrappers ------------------------------------------------------------------

BOOL CGdiObject::DeleteObject()
{
    // A wrapper without a handle reports FALSE. The handle is cleared even when the delete fails,
    // so the wrapper never deletes it a second time.
    if (!m_hObject)
        return FALSE;
    BOOL ok = pcwin::DeleteObject(m_hObject);
    m_hObject = 0;
    return ok;
}

BOOL CFont::CreateFontIndirect(const LOGFONT *lf)
{
    // Any object already held is deleted first, so creating again replaces it rather than leaving
    // the old handle behind.
    DeleteObject();
    m_hObject = pcwin::CreateFontIndirect(lf);
    return m_hObject != 0;
}

BOOL CFont::CreatePointFont(int tenths, const std::string &face, HDC hdc)
{
    LOGFONT lf;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfFaceName = face;
    // Tenths of a point at the device's pixels per inch, truncated, as a
    // character height (negative).
    lf.lfHeight = -(tenths * GetDeviceCaps(hdc, LOGPIXELSY) / 720);
    return CreateFontIndirect(&lf);
}

BOOL CBitmap::CreateCompatibleBitmap(HDC hdc, int cx, int cy)
{
    DeleteObject();
    m_hObject = pcwin::CreateCompatibleBitmap(hdc, cx, cy);
    return m_hObject != 0;
}

BOOL CBrush::CreateSolidBrush(COLORREF c)
{
    DeleteObject();
    m_hObject = pcwin::CreateSolidBrush(c);
    return m_hObject != 0;
}

// A DC attached to a window is released to that window. One made by CreateCompatibleDC is deleted.
// One that is neither is left untouched.
CDC::~CDC()
{
    if (window_)
        ReleaseWindowDC();
    else if (owned_)
        DeleteDC();
}

BOOL CDC::CreateCompatibleDC(CDC *other)
{
    DeleteDC();
    m_hDC = pcwin::CreateCompatibleDC(other ? other->m_hDC : 0);
    owned_ = true;
    return m_hDC != 0;
}

BOOL CDC::DeleteDC()
{
    // Window DCs go through ReleaseWindowDC instead, and a DC this wrapper did not create is never
    // deleted here.
    if (!m_hDC || !owned_ || window_)
        return FALSE;
    BOOL ok = pcwin::DeleteDC(m_hDC);
    m_hDC = 0;
    return ok;
}

void CDC::AttachWindowDC(HWND hwnd, HDC hdc)
{
    // A memory DC held before is freed first; the window DC is then marked as not owned, so
    // DeleteDC leaves it alone.
    DeleteDC();
    m_hDC = hdc;
    window_ = hwnd;
    owned_ = false;
}

void CDC::ReleaseWindowDC()
{
    if (window_ && m_hDC)
        pcwin::ReleaseDC(window_, m_hDC);
    window_ = 0;
    m_hDC = 0;
}

HGDIOBJ CDC::SelectObject(CGdiObject *obj)
{
    return obj ? pcwin::SelectObject(m_hDC, obj->m_hObject) : 0;
}

// ---- windows -----------------------------------------------------------------------

CWnd::~CWnd()
{
    // The user data is cleared first, so the messages sent during destruction find no CWnd in
    // AfxWndProc and go to DefWindowProc. No handler runs on an object that is being destroyed.
    if (m_hWnd && IsWindow(m_hWnd)) {
        SetWindowUserData(m_hWnd, nullptr);
        pcwin::DestroyWindow(m_hWnd);
    }
}

const AFX_MSGMAP *CWnd::GetThisMessageMap()
{
    // This is the end of every map chain: it has no base, and its table holds only the terminator
    // (null pfn), so WindowProc's walk stops here.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

BOOL CWnd::CreateEx(DWORD exStyle, const std::string &className, const std::string &name,
                    DWORD style, const RECT &rc, HWND parent, UINT id)
{
    register_classes();
    // The outer value is saved and restored, so a window created inside another's WM_CREATE does
    // not leave t_creating pointing at itself.
    CWnd *outer = t_creating;
    t_creating = this;
    // An empty class name means "AfxWnd". Width and height come from the rectangle; for example,
    // {10,20,110,70} gives 100 x 50.
    HWND h = CreateWindowEx(exStyle, className.empty() ? "AfxWnd" : className, name, style, rc.left,
                            rc.top, rc.right - rc.left, rc.bottom - rc.top, parent, id, nullptr);
    t_creating = outer;
    if (!h) {
        // If WM_CREATE answered -1, AfxWndProc had already set m_hWnd to a handle that is now
        // destroyed.
        m_hWnd = 0;
        return FALSE;
    }
    m_hWnd = h;
    SetWindowUserData(h, this);
    return TRUE;
}

BOOL CWnd::DestroyWindow()
{
    if (!m_hWnd)
        return FALSE;
    // m_hWnd is left as it is here; AfxWndProc clears it when WM_NCDESTROY arrives.
    BOOL ok = pcwin::DestroyWindow(m_hWnd);
    return ok;
}

CWnd *CWnd::FromHandle(HWND h)
{
    return h ? static_cast<CWnd *>(GetWindowUserData(h)) : nullptr;
}

LRESULT CWnd::Default()
{
    // current_ is the message AfxWndProc is dispatching right now, so Default only makes sense
    // inside a handler.
    return DefWindowProc(current_.hwnd, current_.message, current_.wParam, current_.lParam);
}

LRESULT CWnd::WindowProc(UINT msg, WPARAM wp, LPARAM lp)
{
    // The walk goes from the most derived map through pfnGetBaseMap. The first matching entry
    // wins, so a derived class's handler shadows a base one for the same message. Each table ends
    // at its entry with a null pfn.
    for (const AFX_MSGMAP *map = GetMessageMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY *e = map->lpEntries; e->pfn; e++)
            if (entry_matches(*e, msg, wp, lp))
                return e->pfn(this, wp, lp);
    }
    return DefWindowProc(m_hWnd, msg, wp, lp);
}

LRESULT AfxWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    CWnd *w = CWnd::FromHandle(h);
    // Only a creator with no handle yet is bound, so only the first message of its own creation
    // attaches it. Other unbound windows fall to DefWindowProc.
    if (!w && t_creating && !t_creating->m_hWnd) {
        // The window is being made for t_creating: attach before WM_CREATE.
        w = t_creating;
        w->m_hWnd = h;
        SetWindowUserData(h, w);
    }
    if (!w)
        return DefWindowProc(h, msg, wp, lp);
    // current_ is saved and restored so that a message sent to the same window while a handler
    // runs leaves Default answering for the outer message afterwards.
    MSG saved = w->current_;
    w->current_ = MSG{h, msg, wp, lp, 0, {}};
    LRESULT r = w->WindowProc(msg, wp, lp);
    w->current_ = saved;
    // After WM_NCDESTROY the object is unbound and m_hWnd zeroed before PostNcDestroy. Nothing
    // touches w after that call.
    if (msg == WM_NCDESTROY) {
        SetWindowUserData(h, nullptr);
        w->m_hWnd = 0;
        w->PostNcDestroy();
    }
    return r;
}

BOOL CToolTipCtrl::Create(CWnd *parent)
{
    return CWnd::Create("tooltips_class32", "", WS_POPUP, RECT{}, parent, 0);
}

} // namespace pcwin
