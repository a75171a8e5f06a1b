// Dialogs: templates held as constant tables, laid out in dialog units from
// the dialog font's metrics, run modally (DoModal) or modeless (Create),
// with data exchange that pushes texts into the controls and reads them
// back.
//
// Nothing here has a screen, so a dialog draws itself and its controls into
// its window's pixels (Render, also on WM_PAINT) in the plain look of the
// Windows dialog: a caption bar with the title, group boxes, labels, grey
// read-only edits and push buttons. The layer's choices, made once here:
// the window has a 3-pixel frame and a 22-pixel caption around the client
// area the template describes; dialog units are the font's average width of
// "A".."Z" "a".."z" (rounded, halved as Windows does) by its line height.
//
// A modal dialog is answered by a hook set by a test, which sees the dialog
// once it is shown and answers IDOK, IDCANCEL or another result; without a
// hook it is shown on the host's screen and runs a modal loop until a
// person ends it (SetPopupHost), and without a screen it is confirmed at
// once, as a message box without a hook answers IDOK. On a screen a dialog
// stands centred over the host's window.
#pragma once

#include <pcwin/afx.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pcwin
{

constexpr UINT WM_INITDIALOG = 0x0110;

constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD DS_SETFONT = 0x40;
constexpr DWORD DS_MODALFRAME = 0x80;

// One control of a template; the rectangle is in dialog units.
struct DialogItem {
    const char *className; // "Button", "Static", "Edit"
    DWORD style;           // WS_VISIBLE and the class's own bits
    const char *text;
    int id; // -1: no id
    short x, y, cx, cy;
};

struct DialogTemplate {
    int id;
    const char *caption;
    const char *face;
    int pointSize;
    short cx, cy; // client size in dialog units
    DWORD style;
    std::span<const DialogItem> items;
};

class CDialog;

class CDataExchange
{
  public:
    CDataExchange(CDialog *dlg, BOOL save) : m_pDlgWnd(dlg), m_bSaveAndValidate(save) {}
    CDialog *m_pDlgWnd;
    BOOL m_bSaveAndValidate;
};

// The control's text to value (saving) or value to the control.
void DDX_Text(CDataExchange *dx, int id, std::string &value);

class CDialog : public CWnd
{
  public:
    explicit CDialog(const DialogTemplate &tmpl, CWnd *parent = nullptr)
        : tmpl_(tmpl), parent_(parent)
    {
    }
    ~CDialog() override;

    // Runs the dialog modally: IDOK, IDCANCEL, what EndDialog gave, or -1
    // when the window could not be made.
    virtual intptr_t DoModal();
    // Makes the dialog a modeless window (parent may be null: top-level).
    virtual BOOL Create(CWnd *parent);
    void EndDialog(int result);

    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    virtual void DoDataExchange(CDataExchange *) {}
    BOOL UpdateData(BOOL save = TRUE);

    void SetDlgItemText(int id, const std::string &text);
    std::string GetDlgItemText(int id) const;
    CWnd *GetItem(int id) const;
    // Moves a control to a rectangle of client pixels.
    void MoveDlgItem(int id, int x, int y, int cx, int cy);
    // Sets the window's outer size in pixels.
    void SetWindowSize(int cx, int cy);
    // A rectangle of dialog units as client pixels.
    RECT MapDialogRect(const RECT &units) const;
    // Where the client area starts inside the window.
    static constexpr int kFrame = 3, kCaption = 22;

    // Draws the dialog and its visible controls into its window's pixels.
    void Render();
    // Render, then the window's pixels as a PNG.
    bool WritePng(const std::string &path);

    const DialogTemplate &Template() const { return tmpl_; }

    void OnPaint() override;

  protected:
    LRESULT OnCloseMsg(WPARAM, LPARAM);
    // On a screen: Enter and Space take the default push button, Esc is
    // IDCANCEL, the arrows and Tab move the default between push buttons.
    LRESULT OnKeyDownMsg(WPARAM wp, LPARAM);
    // A click on the caption's close box is WM_CLOSE.
    LRESULT OnLButtonUpMsg(WPARAM, LPARAM lp);
    RECT CloseBoxRect() const;
    std::vector<CButton *> PushButtons() const;

    DECLARE_MESSAGE_MAP()

  private:
    BOOL MakeWindow(CWnd *parent);
    const DialogTemplate &tmpl_;
    CWnd *parent_;
    CFont font_;
    int baseX_ = 6, baseY_ = 13;
    struct Item {
        std::unique_ptr<CWnd> wnd;
        const DialogItem *tmpl;
    };
    std::vector<Item> items_;
    bool modal_ = false, ended_ = false;
    int result_ = 0;
};

// The answer of modal dialogs: called once each is shown; null removes it.
using ModalDialogHook = std::function<int(CDialog &dlg)>;
void SetModalDialogHook(ModalDialogHook hook);

} // namespace pcwin
