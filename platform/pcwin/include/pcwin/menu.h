// Popup menus: items kept as the control appended them (plain or
// owner-drawn, check marks, separators), and TrackPopupMenu answered by a
// hook, since nothing here pops up a real menu. Tests preset the command the
// user picks and read the items that were shown.
#pragma once

#include <pcwin/afx.h>

#include <functional>
#include <string>
#include <vector>

namespace pcwin
{

constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_UNCHECKED = 0x0000;
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_CHECKED = 0x0008;
constexpr UINT MF_POPUP = 0x0010;
constexpr UINT MF_OWNERDRAW = 0x0100;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT MF_SEPARATOR = 0x0800;

constexpr UINT TPM_LEFTALIGN = 0x0000;
constexpr UINT TPM_RIGHTBUTTON = 0x0002;
constexpr UINT TPM_RETURNCMD = 0x0100;

struct MenuItem {
    UINT flags = 0; // MF_STRING, MF_OWNERDRAW or MF_SEPARATOR, with MF_CHECKED
    UINT id = 0;
    std::string text;  // UTF-8; an owner-drawn item keeps its text as item data
    bool wide = false; // appended with AppendMenuW
};

class CMenu
{
  public:
    BOOL CreatePopupMenu();
    BOOL DestroyMenu();
    bool IsMade() const { return made_; }

    BOOL AppendMenu(UINT flags, UINT_PTR id = 0, const std::string &text = {});
    BOOL AppendMenuW(UINT flags, UINT_PTR id, const std::u16string &text);
    // MF_BYPOSITION or MF_BYCOMMAND.
    BOOL RemoveMenu(UINT item, UINT flags);
    UINT GetMenuItemCount() const { return static_cast<UINT>(items_.size()); }
    // The previous state (MF_CHECKED or MF_UNCHECKED), or (UINT)-1 when the
    // item is not there.
    UINT CheckMenuItem(UINT item, UINT check);
    const std::vector<MenuItem> &Items() const { return items_; }

    // Shows the menu at the screen position for owner; the command picked
    // goes to owner as WM_COMMAND (or is returned with TPM_RETURNCMD).
    BOOL TrackPopupMenu(UINT flags, int x, int y, CWnd *owner) const;

  private:
    int Find(UINT item, UINT flags) const;
    bool made_ = false;
    std::vector<MenuItem> items_;
};

struct PopupShown {
    std::vector<MenuItem> items;
    UINT flags = 0;
    int x = 0, y = 0;
    HWND owner = 0;
};
// Answers a TrackPopupMenu with the command the user picks (0: the menu was
// dismissed). Without a hook every menu is dismissed.
using TrackPopupMenuHook = std::function<UINT(const PopupShown &)>;
void SetTrackPopupMenuHook(TrackPopupMenuHook hook);

} // namespace pcwin
