// Pop-ups on a host's screen: a popup menu, a message box and a modal
// dialog stand over the host's window and wait in a modal loop until the
// keys or the mouse answer them; the owner takes no command meanwhile.
#include "command_window.h"

#include <pcwin/dialog.h>
#include <pcwin/input.h>
#include <pcwin/menu.h>
#include <pcwin/services.h>

#include <cam_test/root.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

using namespace pcwin;

namespace
{

uint32_t pixel(const Surface &s, int x, int y)
{
    std::lock_guard lk(s.lock());
    return s
        .pixels()[static_cast<size_t>(y) * static_cast<size_t>(s.width()) + static_cast<size_t>(x)];
}

// A host window of 400 x 300 at the screen's corner. Each step runs once,
// on the modal loop's next message, with the window the loop waits on; a
// thread timer keeps the loop waking.
class OnScreen : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(owner_.CreateEx(0, "AfxWnd", "host", WS_POPUP | WS_VISIBLE,
                                    RECT{0, 0, 400, 300}, HWND(0), 0));
        SetPopupHost(owner_.m_hWnd);
        SetTimer(0, 77, 5, nullptr);
        SetModalLoopHook([this](const MSG &) {
            if (steps_.empty() || !GetModalWindow())
                return;
            auto step = std::move(steps_.front());
            steps_.pop_front();
            step(GetModalWindow());
        });
    }
    void TearDown() override
    {
        SetModalLoopHook(nullptr);
        SetPopupHost(0);
        KillTimer(0, 77);
        owner_.DestroyWindow();
        PumpPending();
    }
    static void Key(HWND to, UINT vk) { PostMessage(to, WM_KEYDOWN, vk, 0); }
    static void Click(HWND to, int x, int y, UINT down = WM_LBUTTONDOWN, UINT up = WM_LBUTTONUP)
    {
        PostMessage(to, down, MK_LBUTTON, MAKELPARAM(x, y));
        PostMessage(to, up, 0, MAKELPARAM(x, y));
    }
    // A press and release on a dialog's control, as the host delivers them.
    static void ClickItem(CDialog &d, int id)
    {
        RECT rc;
        GetWindowRect(d.GetItem(id)->m_hWnd, &rc);
        Click(d.GetItem(id)->m_hWnd, rc.width() / 2, rc.height() / 2);
    }

    cam_test::TempRoot root_;
    pcwin_test::CommandWindow owner_;
    std::deque<std::function<void(HWND)>> steps_;
};

CMenu *ThreeItems(CMenu &m)
{
    m.CreatePopupMenu();
    m.AppendMenu(MF_STRING, 11, "Digital Zoom");
    m.AppendMenu(MF_SEPARATOR);
    m.AppendMenu(MF_OWNERDRAW, 12, "Statistics");
    m.AppendMenu(MF_STRING | MF_CHECKED, 13, "About");
    return &m;
}

// A top-level window that paints itself in one colour.
class Painted : public CWnd
{
  public:
    explicit Painted(COLORREF c) : colour_(c) {}
    void OnPaint() override
    {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(m_hWnd, &ps);
        RECT rc;
        GetClientRect(&rc);
        HBRUSH b = CreateSolidBrush(colour_);
        FillRect(dc, &rc, b);
        DeleteObject(b);
        EndPaint(m_hWnd, &ps);
    }

  private:
    COLORREF colour_;
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Painted, CWnd)
ON_WM_PAINT()
END_MESSAGE_MAP()

} // namespace

// A pop-up the host's window owns (its full-screen window) covers the
// host, also when the host is shown again; an unowned window comes up over both
// when it is shown again, and only what stands over a window is drawn on it.
TEST_F(OnScreen, AnOwnedPopupStandsOverItsOwner)
{
    Painted other(RGB(255, 255, 255)), full(RGB(128, 128, 128));
    ASSERT_TRUE(other.CreateEx(0, "AfxWnd", "other", WS_POPUP | WS_VISIBLE, RECT{0, 0, 50, 50},
                               HWND(0), 0));
    ASSERT_TRUE(full.CreateEx(0, "AfxWnd", "", WS_POPUP | WS_VISIBLE, RECT{0, 0, 640, 480},
                              owner_.m_hWnd, 0));
    const HWND host = owner_.m_hWnd;
    auto over_full = [&] {
        auto screen = CaptureWithPopups(full.m_hWnd);
        return screen ? pixel(*screen, 10, 10) : 0u;
    };
    EXPECT_EQ(GetPopupWindows(), (std::vector<HWND>{host, other.m_hWnd, full.m_hWnd}));
    EXPECT_EQ(over_full(), 0x808080u); // neither the host nor the earlier window shows
    EXPECT_TRUE(GetPopupWindowsOver(full.m_hWnd).empty());

    // The owner shown again brings its full-screen window up with it.
    owner_.ShowWindow(SW_HIDE);
    owner_.ShowWindow(SW_SHOW);
    EXPECT_EQ(GetPopupWindows(), (std::vector<HWND>{other.m_hWnd, host, full.m_hWnd}));
    EXPECT_EQ(over_full(), 0x808080u);
    // Activation moves nothing.
    SetActiveWindow(other.m_hWnd);
    EXPECT_EQ(GetPopupWindows(), (std::vector<HWND>{other.m_hWnd, host, full.m_hWnd}));

    // Shown again without SW_SHOWNA, the other window stands over them.
    other.ShowWindow(SW_HIDE);
    other.ShowWindow(SW_SHOWNA);
    EXPECT_EQ(GetPopupWindows(), (std::vector<HWND>{other.m_hWnd, host, full.m_hWnd}));
    other.ShowWindow(SW_HIDE);
    other.ShowWindow(SW_SHOW);
    EXPECT_EQ(GetPopupWindowsOver(full.m_hWnd), std::vector<HWND>{other.m_hWnd});
    EXPECT_EQ(over_full(), 0xFFFFFFu);
    other.DestroyWindow();
    full.DestroyWindow();
}

TEST_F(OnScreen, APopupMenuWaitsForTheKeysAndTheMouse)
{
    struct Case {
        const char *name;
        std::vector<UINT> keys; // sent to the menu
        bool clickSecondLine;   // a click on the line of the second item
        bool clickOutside;      // a press beside the menu
        std::vector<UINT> expect;
    };
    const Case cases[] = {
        // Down skips the separator; Up from nothing wraps to the last item.
        {"down down enter", {VK_DOWN, VK_DOWN, VK_RETURN}, false, false, {12}},
        {"up enter", {VK_UP, VK_RETURN}, false, false, {13}},
        {"enter without a choice, then esc", {VK_RETURN, VK_ESCAPE}, false, false, {}},
        {"click on an item", {}, true, false, {12}},
        {"press outside", {}, false, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        owner_.commands.clear();
        CMenu m;
        bool pictured = false;
        steps_.push_back([&](HWND menu) {
            // The menu holds the mouse and stands at the point, over the host.
            EXPECT_EQ(GetCapture(), menu);
            RECT rc;
            GetWindowRect(menu, &rc);
            EXPECT_EQ(rc.left, 50);
            EXPECT_EQ(rc.top, 60);
            auto screen = CaptureWithPopups(owner_.m_hWnd);
            ASSERT_TRUE(screen);
            pictured = pixel(*screen, 60, 70) == 0xF0F0F0 || pixel(*screen, 60, 65) == 0xF0F0F0;
            for (UINT k : c.keys)
                Key(menu, k);
            if (c.clickSecondLine) {
                // The second item's line lies below the first and the separator.
                const int line = (rc.height() - 4 - 7) / 3;
                Click(menu, 40, 2 + line + 7 + line / 2);
            }
            if (c.clickOutside)
                PostMessage(menu, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(-20, 5));
        });
        ASSERT_TRUE(ThreeItems(m)->TrackPopupMenu(TPM_RIGHTBUTTON, 50, 60, &owner_));
        EXPECT_TRUE(pictured);
        EXPECT_EQ(GetPopupWindows(), std::vector<HWND>{owner_.m_hWnd});
        EXPECT_EQ(GetCapture(), HWND(0));
        PumpPending();
        EXPECT_EQ(owner_.ids(), c.expect);
    }
}

TEST_F(OnScreen, AMenuThatWouldLeaveTheHostOpensTowardsIt)
{
    CMenu m;
    RECT rc{};
    steps_.push_back([&](HWND menu) {
        GetWindowRect(menu, &rc);
        Key(menu, VK_ESCAPE);
    });
    ThreeItems(m)->TrackPopupMenu(0, 390, 290, &owner_);
    EXPECT_LE(rc.right, 390);
    EXPECT_LE(rc.bottom, 290);
    EXPECT_GT(rc.width(), 50);
}

TEST_F(OnScreen, AMessageBoxIsAnsweredByKeysOrByItsButtons)
{
    struct Case {
        const char *name;
        UINT type;
        std::function<void(HWND)> answer;
        int expect;
    };
    const Case cases[] = {
        {"enter takes yes", MB_YESNO, [](HWND b) { Key(b, VK_RETURN); }, IDYES},
        {"right then enter takes no", MB_YESNO,
         [](HWND b) {
             Key(b, VK_RIGHT);
             Key(b, VK_RETURN);
         },
         IDNO},
        // Esc has no answer in a Yes/No box: the next key decides.
        {"esc does nothing in a yes/no box", MB_YESNO,
         [](HWND b) {
             Key(b, VK_ESCAPE);
             Key(b, VK_LEFT);
             Key(b, VK_RETURN);
         },
         IDNO},
        {"a click on no", MB_YESNO,
         [](HWND b) { ClickItem(*static_cast<CDialog *>(CWnd::FromHandle(b)), IDNO); }, IDNO},
        {"esc answers an OK box", MB_OK | MB_ICONERROR, [](HWND b) { Key(b, VK_ESCAPE); }, IDOK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string title;
        RECT rc{};
        steps_.push_back([&](HWND box) {
            title = GetWindowTextString(box);
            GetWindowRect(box, &rc);
            c.answer(box);
        });
        EXPECT_EQ(MessageBoxA(owner_.m_hWnd, "Do you want to change to the default directory?",
                              "Directory", c.type),
                  c.expect);
        EXPECT_EQ(title, "Directory");
        // Centred over the host and wide enough for its text.
        EXPECT_NEAR(rc.left + rc.right, 400, 2);
        EXPECT_NEAR(rc.top + rc.bottom, 300, 2);
        EXPECT_GT(rc.width(), 250);
        EXPECT_EQ(GetPopupWindows(), std::vector<HWND>{owner_.m_hWnd});
    }
}

namespace
{

constexpr DialogItem kItems[] = {
    {"Static", WS_VISIBLE, "Build Time", 225, 8, 8, 100, 8},
    {"Button", WS_VISIBLE | BS_DEFPUSHBUTTON, "OK", IDOK, 120, 4, 50, 14},
};
constexpr DialogTemplate kTemplate = {
    100, "About", "Arial", 10, 180, 40, WS_POPUP | WS_CAPTION | DS_MODALFRAME, kItems};

} // namespace

TEST_F(OnScreen, AModalDialogWaitsForAPersonAndHoldsItsOwner)
{
    struct Case {
        const char *name;
        std::function<void(CDialog &)> answer;
        intptr_t expect;
    };
    const Case cases[] = {
        {"enter", [](CDialog &d) { Key(d.m_hWnd, VK_RETURN); }, IDOK},
        {"esc", [](CDialog &d) { Key(d.m_hWnd, VK_ESCAPE); }, IDCANCEL},
        {"a click on OK", [](CDialog &d) { ClickItem(d, IDOK); }, IDOK},
        {"the close box",
         [](CDialog &d) {
             RECT rc;
             GetWindowRect(d.m_hWnd, &rc);
             Click(d.m_hWnd, rc.width() - CDialog::kFrame - 12, CDialog::kFrame + 10);
         },
         IDCANCEL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CDialog dlg(kTemplate, &owner_);
        bool waited = false;
        // The first message the loop takes: the dialog is up and modal; a
        // command to the owner waits like any other message.
        steps_.push_back([&](HWND modal) {
            EXPECT_EQ(modal, dlg.m_hWnd);
            EXPECT_TRUE(dlg.IsWindowVisible());
            waited = true;
        });
        steps_.push_back([&](HWND) { c.answer(dlg); });
        EXPECT_EQ(dlg.DoModal(), c.expect);
        EXPECT_TRUE(waited);
        EXPECT_EQ(GetModalWindow(), HWND(0));
        EXPECT_EQ(dlg.m_hWnd, HWND(0));
    }
}

// A program told to end while a box or dialog waits for a person: WM_QUIT
// ends every modal loop, the boxes answer what changes nothing, and the
// quit still reaches the thread's own loop.
TEST_F(OnScreen, AQuitEndsEveryModalLoop)
{
    struct Case {
        const char *name;
        UINT type;
        int expect;
    };
    const Case cases[] = {
        {"an OK box answers OK", MB_OK | MB_ICONERROR, IDOK},
        {"a yes/no box answers no", MB_YESNO, IDNO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A dialog open over the owner, and over it the box the dialog asked.
        CDialog dlg(kTemplate, &owner_);
        int boxAnswer = 0;
        steps_.push_back(
            [&](HWND) { boxAnswer = MessageBoxA(dlg.m_hWnd, "Connect fail!", "Timeout", c.type); });
        steps_.push_back([](HWND) { PostQuitMessage(3); });
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
        EXPECT_EQ(boxAnswer, c.expect);
        EXPECT_EQ(GetModalWindow(), HWND(0));
        EXPECT_EQ(GetPopupWindows(), std::vector<HWND>{owner_.m_hWnd});
        MSG m;
        ASSERT_TRUE(PeekMessage(&m, 0, WM_QUIT, WM_QUIT, PM_REMOVE));
        EXPECT_EQ(m.wParam, 3u);
    }
}

// The folder dialog on a screen: the drives' folders as a tree, opened and
// closed with the arrows, answered with Enter (OK) or Esc (Cancel).
TEST_F(OnScreen, TheFolderDialogWalksTheDrivesFolders)
{
    for (const char *dir : {"/drive_c/Alpha", "/drive_c/beta/inner", "/drive_d"})
        std::filesystem::create_directories(root_.path(dir));
    struct Case {
        const char *name;
        std::vector<UINT> keys;
        bool picked;
        std::string path;
    };
    const Case cases[] = {
        // C: opens on Alpha and beta (in the order of their names, whatever
        // their case); beta opens on inner.
        {"down into a folder",
         {VK_RIGHT, VK_DOWN, VK_DOWN, VK_RIGHT, VK_RIGHT, VK_RETURN},
         true,
         "C:\\beta\\inner"},
        {"left goes back to the drive", {VK_RIGHT, VK_DOWN, VK_LEFT, VK_RETURN}, true, "C:\\"},
        {"a closed drive's neighbour", {VK_DOWN, VK_RETURN}, true, "D:\\"},
        {"left closes what right opened", {VK_RIGHT, VK_LEFT, VK_DOWN, VK_RETURN}, true, "D:\\"},
        {"esc cancels", {VK_RIGHT, VK_DOWN, VK_ESCAPE}, false, "unchanged"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string title;
        steps_.push_back([&](HWND dlg) {
            title = GetWindowTextString(dlg);
            for (UINT k : c.keys)
                Key(dlg, k);
        });
        std::string path = "unchanged";
        EXPECT_EQ(BrowseForFolder(owner_.m_hWnd, "Select folder to store videos", &path), c.picked);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(title, "Browse For Folder");
        EXPECT_EQ(GetModalWindow(), HWND(0));
    }
    // With no screen and no hook, nobody can answer: cancelled at once.
    SetPopupHost(0);
    std::string path;
    EXPECT_FALSE(BrowseForFolder(owner_.m_hWnd, "Select folder to store videos", &path));
}

// The folder dialog's list scrolls (its bar, the wheel, Home, End, Page Up
// and Page Down) with the selection where the keys put it and only there,
// keeps to the drives (a link out of its drive is not offered, one that
// stays on it is), and refuses with a word a path too long to hand back.
TEST_F(OnScreen, TheFolderDialogScrollsKeepsToTheDrivesAndRefusesTooLongPaths)
{
    namespace fs = std::filesystem;
    for (int i = 0; i < 40; i++)
        fs::create_directories(root_.path("/drive_c/f" + std::to_string(100 + i).substr(1)));
    fs::create_directory_symlink("/", root_.path("/drive_c/x"));
    fs::create_directory_symlink(root_.path("/drive_c/f00"), root_.path("/drive_c/y"));
    const std::string deep = "/drive_c/zz/" + std::string(200, 'a') + "/" + std::string(60, 'b');
    fs::create_directories(root_.path(deep));
    std::vector<std::string> boxes;
    SetMessageBoxHook([&](HWND, const std::string &text, const std::string &, UINT) {
        boxes.push_back(text);
        return IDOK;
    });

    // C: opens on f00..f39, y and zz: 43 lines, more than the list shows.
    struct Seen {
        int count = 0, sel = 0, top = 0, shown = 0;
        std::vector<std::string> lines;
    };
    std::vector<Seen> seen;
    auto list_of = [](HWND dlg) {
        return static_cast<CListBox *>(CWnd::FromHandle(GetDlgItem(dlg, 0x3741)));
    };
    auto look = [&] {
        for (int i = 0; i < 4; i++) // the keys and clicks posted before are handled
            steps_.push_back([](HWND) {});
        steps_.push_back([&](HWND dlg) {
            CListBox *l = list_of(dlg);
            Seen s{l->GetCount(), l->GetCurSel(), l->GetTopIndex(), l->VisibleLines(), {}};
            for (int i = 0; i < l->GetCount(); i++)
                s.lines.push_back(l->GetText(i));
            seen.push_back(s);
        });
    };
    auto keys = [&](std::vector<UINT> ks) {
        steps_.push_back([ks](HWND dlg) {
            for (UINT k : ks)
                Key(dlg, k);
        });
        look();
    };
    keys({VK_RIGHT});                // 0: C: open
    keys({VK_END});                  // 1: the last line
    keys({VK_HOME});                 // 2: the first
    keys({VK_NEXT});                 // 3: a page down
    keys({VK_PRIOR});                // 4: and up again
    steps_.push_back([&](HWND dlg) { // 5: the wheel, two notches down
        PostMessage(list_of(dlg)->m_hWnd, WM_MOUSEWHEEL, MAKEWPARAM(0, -2 * WHEEL_DELTA), 0);
    });
    look();
    steps_.push_back([&](HWND dlg) { // 6: a click on the bar's track, below its thumb
        RECT rc;
        CListBox *l = list_of(dlg);
        GetClientRect(l->m_hWnd, &rc);
        Click(l->m_hWnd, rc.width() - 2 - CListBox::kScrollBarWidth / 2, rc.height() - 24);
    });
    look();
    keys({VK_END, VK_UP, VK_RETURN}); // y, a link that stays on C:
    std::string path;
    EXPECT_TRUE(BrowseForFolder(owner_.m_hWnd, "Select folder to store videos", &path));
    EXPECT_EQ(path, "C:\\y");
    ASSERT_GE(seen.size(), 7u);
    EXPECT_EQ(seen[0].count, 43);
    for (const std::string &line : seen[0].lines)
        EXPECT_NE(line, "    + x") << "a link out of the drive is offered";
    EXPECT_EQ(seen[0].lines[41], "    + y");
    EXPECT_LT(seen[0].shown, 43);
    EXPECT_EQ(seen[1].sel, 42);
    EXPECT_EQ(seen[1].top, 43 - seen[1].shown);
    EXPECT_EQ(seen[2].sel, 0);
    EXPECT_EQ(seen[2].top, 0);
    EXPECT_EQ(seen[3].sel, seen[3].shown - 1);
    EXPECT_EQ(seen[4].sel, 0);
    EXPECT_EQ(seen[4].top, 0);
    EXPECT_EQ(seen[5].top, 6); // three lines a notch
    EXPECT_EQ(seen[5].sel, 0); // the selection stays
    EXPECT_EQ(seen[6].top, 6 + seen[6].shown - 1);
    EXPECT_EQ(seen[6].sel, 0);
    EXPECT_TRUE(boxes.empty());

    // Down zz to its 267-character folder: OK says so and waits.
    keys({VK_RIGHT, VK_END, VK_RIGHT, VK_DOWN, VK_RIGHT, VK_DOWN, VK_RETURN});
    keys({VK_ESCAPE});
    path = "unchanged";
    EXPECT_FALSE(BrowseForFolder(owner_.m_hWnd, "Select folder to store videos", &path));
    EXPECT_EQ(path, "unchanged");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("too long (267 characters"), std::string::npos) << boxes[0];
    SetMessageBoxHook(nullptr);
}
