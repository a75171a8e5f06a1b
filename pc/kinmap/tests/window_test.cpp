// kinmap-host's window: a dialog the control opens over it waits for a
// person inside its own loop, and the window is served all the while.
#include "kinmap_fixture.h"

#include <pcwin/dialog.h>
#include <pcwin/input.h>
#include <pcwin/windowed_host.h>

using namespace kinmap_test;

namespace
{

constexpr DialogItem kItems[] = {
    {"Button", WS_VISIBLE | BS_DEFPUSHBUTTON, "OK", IDOK, 20, 4, 50, 14},
};
constexpr DialogTemplate kTemplate = {
    100, "Question", "Arial", 10, 90, 24, WS_POPUP | WS_CAPTION | DS_MODALFRAME, kItems};

} // namespace

TEST(KinmapWindow, ADialogOverTheWindowLeavesItServed)
{
    cam_test::TempRoot root;
    Embedded page;
    WindowedHost host(*page.ctrl, "kinmap-host");
    CDialog dlg(kTemplate, page.ctrl.get());
    int servedModal = 0;
    host.AttachScreen(
        [&] {
            // The person answers once the window was shown a few times
            // with the dialog over it.
            if (GetModalWindow() == dlg.m_hWnd && ++servedModal == 5)
                PostMessage(dlg.m_hWnd, WM_KEYDOWN, VK_RETURN, 0);
            return true;
        },
        nullptr);
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_GE(servedModal, 5) << "the dialog did not wait on the window, or the window was not "
                                 "served while it waited";
}
