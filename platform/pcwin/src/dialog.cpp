// Dialogs from constant templates, and how they look.
#include "internal.h"

#include <pcwin/dialog.h>
#include <pcwin/input.h>

#include <mutex>

namespace pcwin
{

using detail::fill;
using detail::kFaceColor;
using detail::text_at;
using detail::text_size;

namespace
{

// Colours of the caption bar and its title, as drawn by Render.
constexpr COLORREF kCaptionBar = RGB(0, 84, 153);
constexpr COLORREF kCaptionText = RGB(255, 255, 255);

// g_hook_mu guards g_hook. DoModal copies the hook under it, so replacing the hook never affects a
// dialog already running.
std::mutex g_hook_mu;
ModalDialogHook g_hook; // guarded by g_hook_mu

// The dialog window class is registered once per process; call_once also makes a concurrent first
// use wait for it.
void register_dialog_class()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASS wc;
        wc.className = "#32770";
        wc.lpfnWndProc = AfxWndProc;
        RegisterClass(wc);
    });
}

// The window of a template's control: the common control of its class.
std::unique_ptr<CWnd> make_control(const std::string &cls)
{
    // Class names are compared exactly. Any other name, including different case, gets a plain
    // CWnd.
    if (cls == "Button")
        return std::make_unique<CButton>();
    if (cls == "Static")
        return std::make_unique<CStatic>();
    if (cls == "Edit")
        return std::make_unique<CEdit>();
    if (cls == "ListBox")
        return std::make_unique<CListBox>();
    return std::make_unique<CWnd>();
}

} // namespace

void SetModalDialogHook(ModalDialogHook hook)
{
    std::lock_guard lk(g_hook_mu);
    g_hook = std::move(hook);
}

// A true m_bSaveAndValidate copies the control's text into value; a false one shows value in the
// control.
void DDX_Text(CDataExchange *dx, int id, std::string &value)
{
    if (dx->m_bSaveAndValidate)
        value = dx->m_pDlgWnd->GetDlgItemText(id);
    else
        dx->m_pDlgWnd->SetDlgItemText(id, value);
}

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_WM_PAINT()
ON_MESSAGE(WM_CLOSE, OnCloseMsg)
ON_COMMAND(IDOK, OnOK)
ON_COMMAND(IDCANCEL, OnCancel)
ON_MESSAGE(WM_KEYDOWN, OnKeyDownMsg)
ON_MESSAGE(WM_LBUTTONUP, OnLButtonUpMsg)
END_MESSAGE_MAP()

CDialog::~CDialog()
{
    // Destroys the window only if it still exists, since DoModal or a modeless EndDialog may
    // already have destroyed it.
    if (m_hWnd)
        DestroyWindow();
}

// ended_ and result_ are reset, so one object can be shown again. The window starts hidden at 100
// by 100 and is sized only after the font has been measured.
BOOL CDialog::MakeWindow(CWnd *parent)
{
    register_dialog_class();
    ended_ = false;
    result_ = 0;
    if (!CreateEx(0, "#32770", tmpl_.caption, tmpl_.style & ~WS_VISIBLE, RECT{0, 0, 100, 100},
                  parent ? parent->m_hWnd : 0, 0))
        return FALSE;

    // Dialog units from the font, measured on the dialog's own pixels.
    HDC dc = GetDC(m_hWnd);
    // The point size is multiplied by 10 because CreatePointFont takes tenths of a point.
    font_.CreatePointFont(tmpl_.pointSize * 10, tmpl_.face, dc);
    HGDIOBJ old = SelectObject(dc, font_.m_hObject);
    const SIZE letters = text_size(dc, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    SelectObject(dc, old);
    ReleaseDC(m_hWnd, dc);
    // The 52 letters over 26 give the width of two letters; adding 1 and halving rounds that to
    // one average letter. For example, cx 312 gives 12, then 6. Both bases are kept at 1 or more.
    baseX_ = std::max<int>(1, (letters.cx / 26 + 1) / 2);
    baseY_ = std::max<int>(1, letters.cy);

    const RECT client = MapDialogRect(RECT{0, 0, tmpl_.cx, tmpl_.cy});
    // The window adds a frame on each side, and the caption above, to the client size given by the
    // template.
    SetWindowSize(client.right + 2 * kFrame, client.bottom + kCaption + 2 * kFrame);
    items_.clear();
    for (const DialogItem &it : tmpl_.items) {
        auto w = make_control(it.className);
        const RECT rc = MapDialogRect(RECT{it.x, it.y, it.x + it.cx, it.y + it.cy});
        // Controls sit inside the frame and below the caption. A negative template id becomes
        // 0xFFFF.
        w->CreateEx(0, it.className, it.text ? it.text : "", WS_CHILD | it.style,
                    RECT{rc.left + kFrame, rc.top + kCaption + kFrame, rc.right + kFrame,
                         rc.bottom + kCaption + kFrame},
                    m_hWnd, static_cast<UINT>(it.id < 0 ? 0xFFFF : it.id));
        w->SetFont(&font_, FALSE);
        // Each entry keeps a pointer into tmpl_.items, which PushButtons reads later to get the
        // control's class name.
        items_.push_back({std::move(w), &it});
    }
    // WM_INITDIALOG goes through the message map first; MakeWindow's result is then whatever
    // OnInitDialog returns.
    SendMessage(WM_INITDIALOG, 0, 0);
    return OnInitDialog();
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

intptr_t CDialog::DoModal()
{
    modal_ = true;
    // Returns -1 when the window cannot be created.
    if (!MakeWindow(parent_))
        return -1;
    ModalDialogHook hook;
    {
        std::lock_guard lk(g_hook_mu);
        hook = g_hook;
    }
    // A person sees the dialog only when no hook is set and there is a popup host to show it on.
    const bool onScreen = !hook && GetPopupHost();
    if (onScreen)
        CenterPopup(m_hWnd);
    ShowWindow(SW_SHOW);
    Render();
    if (onScreen) {
        // A person answers: the loop runs until a button, a key or the
        // close box ends the dialog.
        const HWND self = m_hWnd;
        // The loop also ends if the window is destroyed some other way; a dialog that was not
        // ended is then answered IDCANCEL.
        RunModalLoop(self, [&] { return ended_ || !IsWindow(self); });
        if (!ended_)
            result_ = IDCANCEL;
    }
    // A hook's answer is applied only if the hook itself has not ended the dialog. IDOK and
    // IDCANCEL go through OnOK and OnCancel; any other value ends the dialog directly. With
    // neither hook nor screen, the answer is IDOK.
    const int answer = hook ? hook(*this) : IDOK;
    if (!ended_ && !onScreen) {
        if (answer == IDOK)
            OnOK();
        else if (answer == IDCANCEL)
            OnCancel();
        else
            EndDialog(answer);
    }
    // The window is always destroyed here, because EndDialog leaves a modal dialog's window in
    // place.
    DestroyWindow();
    modal_ = false;
    return result_;
}

BOOL CDialog::Create(CWnd *parent)
{
    // Marked modeless, so EndDialog will destroy the window itself.
    modal_ = false;
    if (!MakeWindow(parent))
        return FALSE;
    if (GetPopupHost())
        CenterPopup(m_hWnd);
    return TRUE;
}

// Uses the same geometry as the close box Render draws, so a click lands where the box appears.
RECT CDialog::CloseBoxRect() const
{
    RECT all;
    GetClientRect(&all);
    const int bx = all.right - kFrame - 20, by = kFrame + 4;
    return RECT{bx, by, bx + 16, by + 14};
}

LRESULT CDialog::OnLButtonUpMsg(WPARAM, LPARAM lp)
{
    // The coordinates are read as signed 16-bit values, so positions left of or above the client
    // area stay negative.
    const int x = static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lp)));
    const int y = static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(lp)));
    const RECT box = CloseBoxRect();
    if (x >= box.left && x < box.right && y >= box.top && y < box.bottom)
        SendMessage(WM_CLOSE, 0, 0);
    return 0;
}

// Only visible controls of template class Button whose type is push or default push qualify, kept
// in template order; check boxes and other button types are left out.
std::vector<CButton *> CDialog::PushButtons() const
{
    std::vector<CButton *> out;
    for (const auto &item : items_) {
        if (std::string(item.tmpl->className) != "Button" || !item.wnd->m_hWnd ||
            !item.wnd->IsWindowVisible())
            continue;
        const DWORD type = item.wnd->GetStyle() & BS_TYPEMASK;
        if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON)
            out.push_back(static_cast<CButton *>(item.wnd.get()));
    }
    return out;
}

LRESULT CDialog::OnKeyDownMsg(WPARAM wp, LPARAM)
{
    // The default push button is the one Enter takes; the arrows and Tab
    // hand that role on, as the focus moves between push buttons.
    std::vector<CButton *> buttons = PushButtons();
    // Index of the last default push button, or -1 when none has that style.
    int at = -1;
    for (size_t i = 0; i < buttons.size(); i++)
        if ((buttons[i]->GetStyle() & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
            at = static_cast<int>(i);
    switch (wp) {
    case VK_RETURN:
    case VK_SPACE: {
        // With no default button, Enter sends IDOK with a null control handle.
        const HWND b = at >= 0 ? buttons[static_cast<size_t>(at)]->m_hWnd : 0;
        SendMessage(WM_COMMAND, MAKEWPARAM(b ? GetDlgCtrlID(b) : IDOK, BN_CLICKED),
                    static_cast<LPARAM>(b));
        break;
    }
    case VK_ESCAPE:
        SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        break;
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN:
    case VK_TAB: {
        if (buttons.empty())
            break;
        const int n = static_cast<int>(buttons.size());
        // A step of n-1 is one step back modulo n: with 3 buttons, Left from 0 gives (0+2)%3 = 2.
        // With no default yet, any of these keys makes the first button the default.
        const int step = wp == VK_LEFT || wp == VK_UP ? n - 1 : 1;
        const int next = at < 0 ? 0 : (at + step) % n;
        for (int i = 0; i < n; i++) {
            CButton *b = buttons[static_cast<size_t>(i)];
            // Afterwards exactly one push button carries BS_DEFPUSHBUTTON.
            b->ModifyStyle(BS_TYPEMASK, i == next ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
            b->Invalidate(TRUE);
        }
        Render();
        break;
    }
    default:
        break;
    }
    return 0;
}

// A modal dialog is only flagged here; DoModal sees ended_ and destroys the window. A modeless one
// is destroyed at once.
void CDialog::EndDialog(int result)
{
    result_ = result;
    ended_ = true;
    if (!modal_ && m_hWnd)
        DestroyWindow();
}

void CDialog::OnOK()
{
    // The dialog ends only if UpdateData succeeds. The base UpdateData always returns TRUE.
    if (UpdateData(TRUE))
        EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

// The close box and any WM_CLOSE cancel the dialog.
LRESULT CDialog::OnCloseMsg(WPARAM, LPARAM)
{
    OnCancel();
    return 0;
}

BOOL CDialog::UpdateData(BOOL save)
{
    CDataExchange dx(this, save);
    DoDataExchange(&dx);
    return TRUE;
}

// A linear search by control id; the first control in template order wins, and null is returned
// when there is none.
CWnd *CDialog::GetItem(int id) const
{
    for (const auto &item : items_)
        if (item.wnd->m_hWnd && GetDlgCtrlID(item.wnd->m_hWnd) == id)
            return item.wnd.get();
    return nullptr;
}

void CDialog::SetDlgItemText(int id, const std::string &text)
{
    if (CWnd *w = GetItem(id))
        w->SetWindowText(text);
}

std::string CDialog::GetDlgItemText(int id) const
{
    CWnd *w = GetItem(id);
    return w ? w->GetWindowText() : "";
}

// x and y are client pixels, not dialog units; the frame and caption offsets are added here.
void CDialog::MoveDlgItem(int id, int x, int y, int cx, int cy)
{
    if (CWnd *w = GetItem(id))
        w->MoveWindow(x + kFrame, y + kCaption + kFrame, cx, cy);
}

// Keeps the window's position and changes only its size.
void CDialog::SetWindowSize(int cx, int cy)
{
    RECT rc;
    GetWindowRect(m_hWnd, &rc);
    pcwin::MoveWindow(m_hWnd, rc.left, rc.top, cx, cy, TRUE);
}

// Four horizontal units per baseX and eight vertical units per baseY, truncated. For example,
// baseX 6 turns x 200 into 300 pixels, and baseY 15 turns 174 into 326.
RECT CDialog::MapDialogRect(const RECT &u) const
{
    return RECT{u.left * baseX_ / 4, u.top * baseY_ / 8, u.right * baseX_ / 4,
                u.bottom * baseY_ / 8};
}

void CDialog::OnPaint()
{
    Render();
    // Validating after the full redraw keeps the same area from being painted again.
    ValidateRect(m_hWnd, nullptr);
}

void CDialog::Render()
{
    if (!m_hWnd)
        return;
    HDC dc = GetDC(m_hWnd);
    RECT all;
    GetClientRect(&all);
    fill(dc, all, kFaceColor);
    RECT edge = all;
    DrawEdge(dc, &edge, EDGE_RAISED, BF_RECT);
    fill(dc, RECT{kFrame, kFrame, all.right - kFrame, kFrame + kCaption}, kCaptionBar);
    HGDIOBJ old = SelectObject(dc, font_.m_hObject);
    SetBkMode(dc, TRANSPARENT);
    const std::string title = GetWindowText();
    const int lineHeight = text_size(dc, "Ag").cy;
    // The title is centred vertically in the caption bar using the height of "Ag".
    text_at(dc, kFrame + 6, kFrame + (kCaption - lineHeight) / 2, title, kCaptionText);
    // The close box.
    const int bx = all.right - kFrame - 20, by = kFrame + 4;
    fill(dc, RECT{bx, by, bx + 16, by + 14}, RGB(196, 43, 28));
    MoveToEx(dc, bx + 4, by + 3, nullptr);
    HPEN pen = CreatePen(PS_SOLID, 1, kCaptionText);
    HGDIOBJ oldPen = SelectObject(dc, pen);
    LineTo(dc, bx + 12, by + 11);
    MoveToEx(dc, bx + 11, by + 3, nullptr);
    LineTo(dc, bx + 3, by + 11);
    SelectObject(dc, oldPen);
    DeleteObject(pen);

    // Control positions are made relative to the dialog's window rectangle before being copied in.
    RECT origin;
    GetWindowRect(m_hWnd, &origin);
    for (const auto &item : items_) {
        HWND h = item.wnd->m_hWnd;
        if (!h || !pcwin::IsWindowVisible(h))
            continue;
        // Each control draws on its own pixels, which are then copied into
        // its place: as a child window's drawing is clipped to it, a text
        // longer than its control never runs into a neighbour.
        RECT rc;
        GetWindowRect(h, &rc);
        HDC own = GetDC(h);
        const HFONT f = item.wnd->GetFontHandle();
        // A control's own font takes precedence; otherwise it uses the dialog's font.
        const HGDIOBJ ownFont = SelectObject(own, f ? f : font_.m_hObject);
        SetBkMode(own, TRANSPARENT);
        item.wnd->DrawLook(own, RECT{0, 0, rc.width(), rc.height()});
        SelectObject(own, ownFont);
        BitBlt(dc, rc.left - origin.left, rc.top - origin.top, rc.width(), rc.height(), own, 0, 0,
               SRCCOPY);
        ReleaseDC(h, own);
    }
    SelectObject(dc, old);
    ReleaseDC(m_hWnd, dc);
}

bool CDialog::WritePng(const std::string &path)
{
    // Renders first so the saved image is current. Returns false when the DC has no surface or the
    // write fails.
    Render();
    HDC dc = GetDC(m_hWnd);
    auto surface = GetDCSurface(dc);
    ReleaseDC(m_hWnd, dc);
    return surface && WriteSurfacePng(*surface, path);
}

} // namespace pcwin
