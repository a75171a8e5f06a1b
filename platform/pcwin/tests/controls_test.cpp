// The common controls draw themselves into their own pixels when shown, and
// the window's picture puts them together where they stand; a button
// answers a click as Windows does.
#include "command_window.h"

#include <pcwin/afx.h>
#include <pcwin/input.h>

#include <cam_test/root.h>
#include <gtest/gtest.h>

using namespace pcwin;

namespace
{

// The face of the controls and the colours of their parts (0x00RRGGBB).
constexpr uint32_t kFace = 0xF0F0F0, kButton = 0xE1E1E1, kBlack = 0;

class Parent : public CWnd
{
  public:
    std::vector<UINT> clicked; // ids of BN_CLICKED commands
    void OnClicked(UINT id) { clicked.push_back(id); }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Parent, CWnd)
ON_COMMAND_RANGE(100, 105, OnClicked)
END_MESSAGE_MAP()

struct Panel {
    Parent parent;
    CButton push, check, hidden;
    CStatic label;
    CEdit edit;
    CSliderCtrl slider;
    CFont font;

    Panel()
    {
        parent.CreateEx(0, "", "", WS_POPUP | WS_VISIBLE, RECT{0, 0, 300, 200}, HWND{0}, 0);
        font.CreatePointFont(90, "Arial");
        push.Create("Go", WS_CHILD | WS_VISIBLE, RECT{10, 10, 80, 40}, &parent, 100);
        check.Create("Mute", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, RECT{10, 50, 120, 70},
                     &parent, 101);
        hidden.Create("Hidden", WS_CHILD, RECT{150, 10, 220, 40}, &parent, 102);
        label.Create("Speaker", WS_CHILD | WS_VISIBLE, RECT{10, 80, 100, 98}, &parent, 103);
        edit.Create(WS_CHILD | WS_VISIBLE | WS_BORDER | ES_READONLY, RECT{10, 110, 150, 139},
                    &parent, 104);
        slider.Create(WS_CHILD | WS_VISIBLE, RECT{10, 150, 148, 168}, &parent, 105);
        for (CWnd *w : std::initializer_list<CWnd *>{&push, &check, &label, &edit})
            w->SetFont(&font);
        edit.SetWindowText("C:\\Users\\cam\\Desktop\\a folder longer than its box");
        slider.SetRange(0, 100);
        slider.SetPos(0);
        PumpPending();
    }
};

std::vector<std::string> TextsOn(const Surface &s)
{
    std::vector<std::string> out;
    for (const DrawRecord &r : GetDrawLog())
        if (r.kind == DrawRecord::Kind::Text && r.surface == s.serial())
            out.push_back(r.text);
    return out;
}

std::shared_ptr<Surface> OwnPixels(const CWnd &w)
{
    HDC dc = GetDC(w.m_hWnd);
    auto s = GetDCSurface(dc);
    ReleaseDC(w.m_hWnd, dc);
    return s;
}

// Pixels of colour c inside rc of s.
int Count(const Surface &s, const RECT &rc, uint32_t c)
{
    int n = 0;
    for (int y = rc.top; y < rc.bottom; y++)
        for (int x = rc.left; x < rc.right; x++)
            n += s.at(x, y) == c ? 1 : 0;
    return n;
}

} // namespace

TEST(Controls, ShownControlsDrawThemselvesAndThePictureHoldsThemWhereTheyStand)
{
    cam_test::TempRoot root;
    ClearDrawLog();
    Panel p;

    // Each shown control drew its text into its own pixels; the hidden one
    // drew nothing, and the parent's own pixels hold none of them.
    EXPECT_EQ(TextsOn(*OwnPixels(p.push)), std::vector<std::string>{"Go"});
    EXPECT_EQ(TextsOn(*OwnPixels(p.check)), std::vector<std::string>{"Mute"});
    EXPECT_EQ(TextsOn(*OwnPixels(p.label)), std::vector<std::string>{"Speaker"});
    EXPECT_EQ(TextsOn(*OwnPixels(p.edit)).size(), 1u);
    EXPECT_TRUE(TextsOn(*OwnPixels(p.hidden)).empty());
    EXPECT_EQ(OwnPixels(p.parent)->at(20, 20), kBlack);

    auto pic = CaptureWindow(p.parent.m_hWnd);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width(), 300);
    // The push button's face fills its inside, edges excluded; the hidden
    // button's place and what lies beside the controls stay the parent's.
    EXPECT_GT(Count(*pic, RECT{12, 12, 78, 38}, kButton), 66 * 26 / 2);
    EXPECT_EQ(Count(*pic, RECT{150, 10, 220, 40}, kBlack), 70 * 30);
    EXPECT_EQ(pic->at(5, 5), kBlack);
    EXPECT_EQ(pic->at(80, 10), kBlack);
    // The read-only edit is grey inside its sunken edge; its text runs on
    // past the box and is cut at its edge.
    EXPECT_EQ(pic->at(140, 112), kFace);
    EXPECT_EQ(pic->at(150, 120), kBlack);

    // The slider's thumb stands at its position and follows it.
    RECT thumb;
    p.slider.GetThumbRect(&thumb);
    const int thumbMid = 10 + (thumb.left + thumb.right) / 2;
    EXPECT_EQ(pic->at(thumbMid, 159), kButton);
    p.slider.SetPos(100);
    pic = CaptureWindow(p.parent.m_hWnd);
    EXPECT_NE(pic->at(thumbMid, 159), kButton);
    p.slider.GetThumbRect(&thumb);
    EXPECT_EQ(pic->at(10 + (thumb.left + thumb.right) / 2, 159), kButton);

    // A check box shows its mark only while checked; shown later, the
    // hidden button paints itself.
    const RECT box{11, 53, 24, 66};
    const int dark = Count(*pic, box, kBlack);
    p.check.SetCheck(1);
    p.hidden.ShowWindow(SW_SHOW);
    pic = CaptureWindow(p.parent.m_hWnd);
    EXPECT_GT(Count(*pic, box, kBlack), dark + 10);
    EXPECT_GT(Count(*pic, RECT{152, 12, 218, 38}, kButton), 66 * 26 / 2);

    // A push button with a picture shows it in its middle.
    CBitmap red;
    red.CreateCompatibleBitmap(0, 10, 10);
    {
        CDC dc;
        dc.CreateCompatibleDC(nullptr);
        dc.SelectObject(&red);
        CBrush brush;
        brush.CreateSolidBrush(RGB(255, 0, 0));
        const RECT all{0, 0, 10, 10};
        dc.FillRect(&all, static_cast<HBRUSH>(brush.m_hObject));
    }
    p.push.SetBitmap(static_cast<HBITMAP>(red.m_hObject));
    pic = CaptureWindow(p.parent.m_hWnd);
    EXPECT_EQ(Count(*pic, RECT{10, 10, 80, 40}, 0xFF0000), 100);
    EXPECT_EQ(Count(*pic, RECT{40, 20, 50, 30}, 0xFF0000), 100);
    p.push.SetBitmap(0);
}

TEST(Controls, AButtonClicksWhenTheButtonIsLetGoOverIt)
{
    cam_test::TempRoot root;
    Panel p;
    struct Case {
        const char *what;
        CButton *button;
        int releaseX; // the release's x in the button (outside: no click)
        int check;    // the check state afterwards
        size_t clicks;
    } cases[] = {
        {"check box: flips and tells the parent", &p.check, 20, 1, 1},
        {"check box again: flips back", &p.check, 20, 0, 1},
        {"let go beside the box: nothing", &p.check, 130, 0, 0},
        {"push button: tells the parent", &p.push, 30, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        p.parent.clicked.clear();
        const HWND b = c.button->m_hWnd;
        SendMessage(b, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
        EXPECT_TRUE(c.button->IsPushed());
        EXPECT_EQ(GetCapture(), b);
        SendMessage(b, WM_LBUTTONUP, 0, MAKELPARAM(c.releaseX, 5));
        EXPECT_FALSE(c.button->IsPushed());
        EXPECT_EQ(GetCapture(), HWND{0});
        EXPECT_EQ(c.button->GetCheck(), c.check);
        ASSERT_EQ(p.parent.clicked.size(), c.clicks);
        if (c.clicks) {
            EXPECT_EQ(p.parent.clicked[0], static_cast<UINT>(GetDlgCtrlID(b)));
        }
    }
}

TEST(Controls, ThePointerFindsTheShownChildOnTop)
{
    cam_test::TempRoot root;
    Panel p;
    // A label made later over the right half of the push button stands on top.
    CStatic over;
    over.Create("", WS_CHILD | WS_VISIBLE, RECT{50, 10, 90, 40}, &p.parent, 106);

    const HWND parent = p.parent.m_hWnd;
    const struct {
        POINT pt;
        UINT flags;
        HWND want;
    } cases[] = {
        {{15, 15}, CWP_SKIPINVISIBLE, p.push.m_hWnd},
        {{60, 20}, CWP_SKIPINVISIBLE, over.m_hWnd},
        {{79, 39}, CWP_SKIPINVISIBLE, over.m_hWnd},
        {{20, 160}, CWP_SKIPINVISIBLE, p.slider.m_hWnd},
        {{160, 20}, CWP_SKIPINVISIBLE, parent}, // the hidden button is passed over
        {{160, 20}, CWP_ALL, p.hidden.m_hWnd},
        {{250, 180}, CWP_SKIPINVISIBLE, parent},
        {{300, 10}, CWP_SKIPINVISIBLE, HWND{0}},
        {{-1, 10}, CWP_SKIPINVISIBLE, HWND{0}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ChildWindowFromPointEx(parent, c.pt, c.flags), c.want)
            << c.pt.x << "," << c.pt.y << " flags " << c.flags;
}

// A multi-line button's text: broken between words; inside a word only when
// the word is wider than a line; filled to the edge when whole words take
// too many lines; cut with an ellipsis when even that does not fit.
TEST(Controls, MultiLineButtonTextBreaksIntoItsLines)
{
    cam_test::TempRoot root;
    HDC dc = CreateCompatibleDC(0);
    LOGFONT lf;
    lf.lfHeight = -11;
    lf.lfFaceName = "Arial";
    HFONT font = CreateFontIndirect(&lf);
    SelectObject(dc, font);
    auto width = [&](const std::string &s) {
        SIZE sz{};
        GetTextExtentPoint32A(dc, s.data(), static_cast<int>(s.size()), &sz);
        return static_cast<int>(sz.cx);
    };
    const int w = width("Aufnahme"); // a line holds one such word
    const struct {
        const char *text;
        int maxLines;
        std::vector<std::string> lines;
    } cases[] = {
        {"Aufnahme", 2, {"Aufnahme"}},
        {"Aufnahme stoppen", 2, {"Aufnahme", "stoppen"}},
        {"Aufnahme Aufnahme Aufnahme", 3, {"Aufnahme", "Aufnahme", "Aufnahme"}},
        {"AufnahmeAufnahme", 2, {"Aufnahme", "Aufnahme"}},
        {"Aufnahme Aufnahme Aufnahme", 2, {"Aufnahme", "Aufnah…"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<std::string> lines = WrapText(dc, c.text, w, c.maxLines);
        EXPECT_EQ(lines, c.lines);
        for (const std::string &l : lines)
            EXPECT_LE(width(l), w) << l;
    }
    // Between words it takes three lines ("Auf", "Aufnahme", "Auf"): a word
    // that fits a line is never broken to save one, the second line ends
    // the text instead.
    const std::vector<std::string> two = WrapText(dc, "Auf Aufnahme Auf", w, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], "Auf");
    EXPECT_EQ(two[1].rfind("Aufna", 0), 0u) << two[1];
    EXPECT_EQ(two[1].substr(two[1].size() - 3), "…");
    // A button not laid out yet has no room: a piece a line, and an end.
    EXPECT_EQ(WrapText(dc, "Aufnahme stoppen", -4, 2).size(), 2u);
    DeleteDC(dc);
    DeleteObject(font);
}

// A click selects the line under it and tells the parent; a double click
// tells it too; the lines scroll to keep the selected one in view.
TEST(Controls, AListBoxSelectsTheClickedLine)
{
    cam_test::TempRoot root;
    pcwin_test::CommandWindow parent;
    parent.CreateEx(0, "", "", WS_POPUP | WS_VISIBLE, RECT{0, 0, 300, 200}, HWND{0}, 0);
    CListBox list;
    ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE | WS_BORDER, RECT{10, 10, 160, 70}, &parent, 7));
    for (const char *l : {"+ C:", "    + Alpha", "    + beta", "+ D:"})
        list.AddString(l);
    list.SetCurSel(0);
    int lineH = 0;
    while (list.ItemFromPoint(POINT{5, 2 + lineH}) == 0)
        lineH++;
    ASSERT_GT(lineH, 5);
    const int y2 = 2 + 2 * lineH + lineH / 2; // the third line
    SendMessage(list.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(20, y2));
    SendMessage(list.m_hWnd, WM_LBUTTONUP, 0, MAKELPARAM(20, y2));
    EXPECT_EQ(list.GetCurSel(), 2);
    SendMessage(list.m_hWnd, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(20, y2));
    EXPECT_EQ(parent.commands,
              (std::vector<WPARAM>{MAKEWPARAM(7, LBN_SELCHANGE), MAKEWPARAM(7, LBN_DBLCLK)}));
    // Below the last line nothing is hit.
    EXPECT_EQ(list.ItemFromPoint(POINT{20, 2 + 4 * lineH + 1}), LB_ERR);
    // Three lines show: the fourth scrolls in when selected.
    for (int i = 0; i < 8; i++)
        list.AddString("    + more");
    list.SetCurSel(list.GetCount() - 1);
    EXPECT_GT(list.GetTopIndex(), 0);
    EXPECT_EQ(list.ItemFromPoint(POINT{20, 60 - 4}), list.GetCount() - 1);
    PumpPending();
    EXPECT_EQ(TextsOn(*OwnPixels(list)).back(), "    + more");
}
