// The tool button's menu and the picture's context menu.
#include <vidora/editor.h>
#include <vidora/osd_text.h>
#include <vidora/vidora_ctrl.h>

#include <pcwin/input.h>
#include <pcwin/menu.h>

namespace vidora
{

namespace
{

// Command ids of the tool menu. kCmdPanel2 and kCmdMotion are never added here; they appear only
// in the check handling below.
constexpr UINT kCmdRecord = 32768, kCmdVolume = 32769, kCmdPanel2 = 32771, kCmdMotion = 32770,
               kCmdZoom = 32772, kCmdSnapshot = 32773;
constexpr const char *kPersianKey = "ResourcePersian.DLL";

} // namespace

// Rebuilds the tool menu from scratch on each request and then marks the open panel. Zoom is
// offered only when the picture is not stretched to fit, Volume only in audio mode, and Statistics
// only when statistics are enabled.
LRESULT CVexorCtrl::OnToolMenu(WPARAM wp, LPARAM)
{
    auto *menu = reinterpret_cast<CMenu *>(wp);
    if (!menu)
        return 0;
    while (menu->GetMenuItemCount() > 0)
        menu->RemoveMenu(0, MF_BYPOSITION);
    const LanguageTexts &t = TextsFor(languageKey_);
    // Persian texts are laid out by their leading spaces, which the plain
    // items keep as they are.
    const bool plain = languageKey_ == kPersianKey;
    // Persian items are plain strings converted to UTF-16; every other language gets owner-drawn
    // items.
    auto add = [&](UINT id, const char *text) {
        if (plain)
            menu->AppendMenuW(MF_STRING, id, Utf8ToUtf16(text));
        else
            menu->AppendMenu(MF_OWNERDRAW, id, text);
    };
    uint8_t mode;
    int32_t stretch;
    {
        std::lock_guard lk(display.mu);
        mode = display.toolPanelMode;
        stretch = display.stretchToFit;
    }
    if (!stretch)
        add(kCmdZoom, t.menuZoom);
    add(kCmdSnapshot, t.menuSnapshot);
    add(kCmdRecord, t.menuRecord);
    if (audioMode)
        add(kCmdVolume, t.menuVolume);
    menu->AppendMenu(MF_SEPARATOR);
    if (enableStastics)
        add(ID_STATISTICS, t.menuStatistics);
    add(ID_ABOUT, t.menuAbout);

    for (UINT id : {kCmdVolume, kCmdPanel2, kCmdMotion, kCmdZoom, kCmdSnapshot, kCmdRecord})
        menu->CheckMenuItem(id, MF_UNCHECKED);
    const UINT checked[] = {0,        kCmdVolume,   kCmdPanel2, kCmdMotion,
                            kCmdZoom, kCmdSnapshot, kCmdRecord};
    // checked maps toolPanelMode 1 to 6 to its command, so mode 3 checks kCmdMotion; mode 0 or
    // anything above 6 checks nothing.
    if (mode >= 1 && mode <= 6)
        menu->CheckMenuItem(checked[mode], MF_CHECKED);
    menu->CheckMenuItem(ID_STATISTICS, session.statisticsOpenMark ? MF_CHECKED : MF_UNCHECKED);
    return 0;
}

// The popup is made once and refilled each time: the sent WM_TOOL_MENU runs OnToolMenu before the
// menu opens. The menu opens at the tool button's bottom-left corner.
void CVexorCtrl::OnToolButton()
{
    if (!toolMenu.IsMade())
        toolMenu.CreatePopupMenu();
    SendMessage(WM_TOOL_MENU, reinterpret_cast<WPARAM>(&toolMenu), 0);
    RECT rc{};
    GetWindowRect(toolButton.m_hWnd, &rc);
    toolMenu.TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON, rc.left, rc.bottom, this);
}

LRESULT CVexorCtrl::OnContextMenuMsg(WPARAM, LPARAM lp)
{
    // The screen coordinates are read as signed 16-bit values, so positions left of or above the
    // primary screen stay negative.
    const int x = static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lp)));
    const int y = static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(lp)));
    POINT origin{0, 0};
    ClientToScreen(m_hWnd, &origin);
    // This turns screen coordinates into client offsets: origin (100,50) and a click at (120,70)
    // give (20,20). Clicks outside the displayed picture are ignored.
    const int dx = x - origin.x, dy = y - origin.y;
    int w, h;
    {
        std::lock_guard lk(display.mu);
        w = display.displayedWidth;
        h = display.displayedHeight;
    }
    if (dx < 0 || dy < 0 || dx >= w || dy >= h)
        return 0;
    // A fresh menu is built and destroyed on every click; its only item is the statistics toggle.
    CMenu menu;
    menu.CreatePopupMenu();
    if (enableStastics) {
        menu.AppendMenuW(MF_STRING, ID_STATISTICS,
                         Utf8ToUtf16(TextsFor(languageKey_).contextStatistics));
        if (session.statisticsOpenMark)
            menu.CheckMenuItem(ID_STATISTICS, MF_CHECKED);
    }
    menu.TrackPopupMenu(TPM_RIGHTBUTTON, x, y, this);
    menu.DestroyMenu();
    return 0;
}

} // namespace vidora
