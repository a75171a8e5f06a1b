// Dialogs from templates: layout in dialog units, data exchange in both
// directions, the modal hook, and a modeless window closed by its close box.
#include <pcwin/dialog.h>

#include <cam_test/root.h>
#include <gtest/gtest.h>

using namespace pcwin;

namespace
{

constexpr DialogItem kItems[] = {
    {"Button", WS_VISIBLE | BS_GROUPBOX, "Group", 10, 4, 4, 100, 40},
    {"Static", WS_VISIBLE, "Name:", 11, 8, 14, 30, 8},
    {"Edit", WS_VISIBLE | ES_READONLY, "", 12, 40, 12, 60, 12},
    {"Button", WS_VISIBLE | BS_DEFPUSHBUTTON, "OK", IDOK, 120, 4, 50, 14},
    {"Static", 0, "hidden", 13, 8, 30, 30, 8},
};
constexpr DialogTemplate kTemplate = {
    100, "Test", "Arial", 10, 180, 50, WS_POPUP | WS_CAPTION | DS_MODALFRAME, kItems};

class NameDialog : public CDialog
{
  public:
    NameDialog() : CDialog(kTemplate) {}
    std::string name = "first";
    int exchanges = 0, saves = 0;
    void DoDataExchange(CDataExchange *dx) override
    {
        exchanges++;
        saves += dx->m_bSaveAndValidate ? 1 : 0;
        DDX_Text(dx, 12, name);
    }
};

} // namespace

TEST(Dialog, ModalDialogShowsItsTextsAndReadsThemBackOnOk)
{
    cam_test::TempRoot root;
    NameDialog dlg;
    bool seen = false;
    SetModalDialogHook([&](CDialog &d) {
        seen = true;
        // Shown, laid out from the font, with the member's text pushed.
        EXPECT_TRUE(d.IsWindowVisible());
        EXPECT_EQ(d.GetDlgItemText(12), "first");
        EXPECT_EQ(d.GetDlgItemText(11), "Name:");
        RECT rc, item;
        GetWindowRect(d.m_hWnd, &rc);
        const RECT client = d.MapDialogRect(RECT{0, 0, 180, 50});
        EXPECT_GT(client.right, 180); // a dialog unit is more than a quarter pixel
        EXPECT_EQ(rc.width(), client.right + 2 * CDialog::kFrame);
        EXPECT_EQ(rc.height(), client.bottom + CDialog::kCaption + 2 * CDialog::kFrame);
        GetWindowRect(d.GetItem(IDOK)->m_hWnd, &item);
        const RECT ok = d.MapDialogRect(RECT{120, 4, 170, 18});
        EXPECT_EQ(item.left - rc.left, ok.left + CDialog::kFrame);
        EXPECT_EQ(item.top - rc.top, ok.top + CDialog::kCaption + CDialog::kFrame);
        EXPECT_FALSE(d.GetItem(13)->IsWindowVisible());
        EXPECT_TRUE(d.WritePng(root.path("/dialog.png")));
        d.SetDlgItemText(12, "typed");
        return IDOK;
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    SetModalDialogHook(nullptr);
    EXPECT_TRUE(seen);
    EXPECT_EQ(dlg.name, "typed");
    EXPECT_EQ(dlg.exchanges, 2);
    EXPECT_EQ(dlg.saves, 1);
    EXPECT_EQ(dlg.m_hWnd, 0u);

    // Cancel leaves the member alone; without a hook the dialog is confirmed.
    SetModalDialogHook([](CDialog &) { return IDCANCEL; });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    SetModalDialogHook(nullptr);
    EXPECT_EQ(dlg.saves, 1);
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.saves, 2);
}

TEST(Dialog, ModelessDialogLivesUntilItsCloseBox)
{
    cam_test::TempRoot root;
    NameDialog dlg;
    ASSERT_TRUE(dlg.Create(nullptr));
    EXPECT_EQ(GetParent(dlg.m_hWnd), 0u);
    EXPECT_EQ(dlg.GetDlgItemText(12), "first");
    dlg.ShowWindow(SW_SHOW);
    dlg.SendMessage(WM_CLOSE);
    EXPECT_EQ(dlg.m_hWnd, 0u);
}
