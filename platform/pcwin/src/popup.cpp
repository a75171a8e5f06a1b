// Pop-ups on a screen: the modal loop that menus, dialogs and message boxes
// run while a person answers them, where they stand, and the message box as
// a dialog of the layer.
#include "internal.h"

#include <pcwin/dialog.h>
#include <pcwin/input.h>

#include <mutex>

namespace pcwin
{

namespace
{

std::mutex g_mu;
HWND g_host = 0;           // guarded by g_mu
ModalLoopHook g_hook;      // guarded by g_mu
std::vector<HWND> g_modal; // guarded by g_mu; the innermost last

// The layer's message box: the text on the face, its buttons at the bottom
// right (OK, or Yes and No), the first one the default. Enter takes the
// focused button, the arrows and Tab move between them; Esc answers OK in
// a box that has only OK and nothing in a Yes/No box, as on Windows.
struct MessageBoxParts {
    MessageBoxParts(const std::string &text, const std::string &caption, UINT type)
        : caption_(caption), yesNo_((type & 0xF) == MB_YESNO)
    {
        size_t from = 0;
        for (;;) {
            const size_t nl = text.find('\n', from);
            lines_.push_back(text.substr(from, nl == std::string::npos ? nl : nl - from));
            if (nl == std::string::npos)
                break;
            from = nl + 1;
        }
        for (size_t i = 0; i < lines_.size(); i++)
            items_.push_back({"Static", WS_VISIBLE, lines_[i].c_str(),
                              kFirstLine + static_cast<int>(i), 0, 0, 1, 1});
        if (yesNo_) {
            items_.push_back({"Button", WS_VISIBLE | BS_DEFPUSHBUTTON, "Yes", IDYES, 0, 0, 1, 1});
            items_.push_back({"Button", WS_VISIBLE | BS_PUSHBUTTON, "No", IDNO, 0, 0, 1, 1});
        } else {
            items_.push_back({"Button", WS_VISIBLE | BS_DEFPUSHBUTTON, "OK", IDOK, 0, 0, 1, 1});
        }
        tmpl_ = DialogTemplate{0,
                               caption_.c_str(),
                               "Arial",
                               9,
                               100,
                               40,
                               WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
                               items_};
    }
    static constexpr int kFirstLine = 0x1000;
    std::string caption_;
    bool yesNo_;
    std::vector<std::string> lines_;
    std::vector<DialogItem> items_;
    DialogTemplate tmpl_;
};

class MessageBoxDlg : private MessageBoxParts, public CDialog
{
  public:
    MessageBoxDlg(CWnd *owner, const std::string &text, const std::string &caption, UINT type)
        : MessageBoxParts(text, caption, type), CDialog(MessageBoxParts::tmpl_, owner)
    {
    }

    BOOL OnInitDialog() override
    {
        // Sized to its text: 16 pixels of margin, one line per text line,
        // buttons of 75 x 23 with 8 between them.
        constexpr int kMargin = 16, kButtonW = 75, kButtonH = 23, kGap = 8;
        HDC dc = GetDC(m_hWnd);
        CWnd *first = GetItem(kFirstLine);
        HGDIOBJ old =
            first && first->GetFontHandle() ? SelectObject(dc, first->GetFontHandle()) : 0;
        int textW = 0, lineH = detail::text_size(dc, "Ag").cy;
        for (const std::string &l : lines_)
            textW = std::max<int>(textW, detail::text_size(dc, l).cx);
        if (old)
            SelectObject(dc, old);
        ReleaseDC(m_hWnd, dc);
        const int buttons = yesNo_ ? 2 : 1;
        const int cx = std::max(textW + 2 * kMargin, buttons * (kButtonW + kGap) + 2 * kMargin);
        const int textH = static_cast<int>(lines_.size()) * lineH;
        const int cy = kMargin + textH + kMargin + kButtonH + kGap + 4;
        SetWindowSize(cx + 2 * kFrame, cy + kCaption + 2 * kFrame);
        for (size_t i = 0; i < lines_.size(); i++)
            MoveDlgItem(kFirstLine + static_cast<int>(i), kMargin,
                        kMargin + static_cast<int>(i) * lineH, textW + 2, lineH);
        int x = cx - kMargin - buttons * kButtonW - (buttons - 1) * kGap;
        for (int id : yesNo_ ? std::vector<int>{IDYES, IDNO} : std::vector<int>{IDOK}) {
            MoveDlgItem(id, x, cy - kGap - 4 - kButtonH, kButtonW, kButtonH);
            x += kButtonW + kGap;
        }
        return TRUE;
    }

    void OnCancel() override
    {
        // No Cancel button: Esc and the close box answer OK where OK is the
        // only answer, and nothing in a Yes/No box.
        if (!yesNo_)
            EndDialog(IDOK);
    }

    void OnOK() override { EndDialog(IDOK); }

    LRESULT OnAnswer(WPARAM wp, LPARAM)
    {
        EndDialog(LOWORD(wp));
        return 0;
    }

  protected:
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(MessageBoxDlg,
                  CDialog){WM_COMMAND, BN_CLICKED, IDYES, IDNO,
                           &::pcwin::afx::thunk_message<ThisClass, &ThisClass::OnAnswer>},
    END_MESSAGE_MAP()

} // namespace

void SetPopupHost(HWND hwnd)
{
    std::lock_guard lk(g_mu);
    g_host = hwnd;
}

HWND GetPopupHost()
{
    std::lock_guard lk(g_mu);
    return g_host;
}

void SetModalLoopHook(ModalLoopHook hook)
{
    std::lock_guard lk(g_mu);
    g_hook = std::move(hook);
}

HWND GetModalWindow()
{
    std::lock_guard lk(g_mu);
    return g_modal.empty() ? 0 : g_modal.back();
}

void RunModalLoop(HWND modal, const std::function<bool()> &done)
{
    {
        std::lock_guard lk(g_mu);
        g_modal.push_back(modal);
    }
    while (!done()) {
        MSG m;
        const BOOL got = GetMessage(&m, 0, 0, 0);
        if (got <= 0) {
            if (got == 0)
                PostQuitMessage(static_cast<int>(m.wParam));
            break;
        }
        ModalLoopHook hook;
        {
            std::lock_guard lk(g_mu);
            hook = g_hook;
        }
        if (hook)
            hook(m);
        DispatchMessage(&m);
    }
    std::lock_guard lk(g_mu);
    if (auto it = std::find(g_modal.rbegin(), g_modal.rend(), modal); it != g_modal.rend())
        g_modal.erase(std::next(it).base());
}

void CenterPopup(HWND hwnd)
{
    const HWND host = GetPopupHost();
    RECT area, rc;
    if (!host || !GetWindowRect(host, &area) || !GetWindowRect(hwnd, &rc))
        return;
    const int x = area.left + std::max<int>(0, (area.width() - rc.width()) / 2);
    const int y = area.top + std::max<int>(0, (area.height() - rc.height()) / 2);
    // An owned pop-up keeps its place relative to its owner.
    RECT origin{};
    if (HWND owner = GetParent(hwnd))
        GetWindowRect(owner, &origin);
    MoveWindow(hwnd, x - origin.left, y - origin.top, rc.width(), rc.height(), TRUE);
}

int detail::show_message_box(HWND owner, const std::string &text, const std::string &caption,
                             UINT type)
{
    MessageBoxDlg box(CWnd::FromHandle(owner), text, caption, type);
    const int answer = static_cast<int>(box.DoModal());
    // A box that no one answered (the program is quitting: its loop took
    // WM_QUIT) gives the answer that changes nothing: No, or the only OK.
    if (answer == IDCANCEL)
        return (type & 0xF) == MB_YESNO ? IDNO : IDOK;
    return answer;
}

} // namespace pcwin
