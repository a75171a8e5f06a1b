// Popup menus.
#include <pcwin/menu.h>

#include <utility>

namespace pcwin
{

namespace
{
TrackPopupMenuHook g_popupHook;
} // namespace

void SetTrackPopupMenuHook(TrackPopupMenuHook hook)
{
    g_popupHook = std::move(hook);
}

BOOL CMenu::CreatePopupMenu()
{
    if (made_)
        return FALSE;
    made_ = true;
    items_.clear();
    return TRUE;
}

BOOL CMenu::DestroyMenu()
{
    if (!made_)
        return FALSE;
    made_ = false;
    items_.clear();
    return TRUE;
}

BOOL CMenu::AppendMenu(UINT flags, UINT_PTR id, const std::string &text)
{
    if (!made_)
        return FALSE;
    items_.push_back(MenuItem{flags, static_cast<UINT>(id), text, false});
    return TRUE;
}

BOOL CMenu::AppendMenuW(UINT flags, UINT_PTR id, const std::u16string &text)
{
    if (!made_)
        return FALSE;
    items_.push_back(MenuItem{flags, static_cast<UINT>(id), Utf16ToUtf8(text), true});
    return TRUE;
}

int CMenu::Find(UINT item, UINT flags) const
{
    if (flags & MF_BYPOSITION)
        return item < items_.size() ? static_cast<int>(item) : -1;
    for (size_t i = 0; i < items_.size(); i++)
        if (!(items_[i].flags & MF_SEPARATOR) && items_[i].id == item)
            return static_cast<int>(i);
    return -1;
}

BOOL CMenu::RemoveMenu(UINT item, UINT flags)
{
    const int at = Find(item, flags);
    if (at < 0)
        return FALSE;
    items_.erase(items_.begin() + at);
    return TRUE;
}

UINT CMenu::CheckMenuItem(UINT item, UINT check)
{
    const int at = Find(item, check & MF_BYPOSITION);
    if (at < 0)
        return static_cast<UINT>(-1);
    UINT &f = items_[static_cast<size_t>(at)].flags;
    const UINT before = f & MF_CHECKED;
    f = (f & ~MF_CHECKED) | (check & MF_CHECKED);
    return before;
}

BOOL CMenu::TrackPopupMenu(UINT flags, int x, int y, CWnd *owner) const
{
    if (!made_ || !owner)
        return FALSE;
    const UINT picked =
        g_popupHook ? g_popupHook(PopupShown{items_, flags, x, y, owner->m_hWnd}) : 0;
    if (flags & TPM_RETURNCMD)
        return static_cast<BOOL>(picked);
    if (picked)
        owner->PostMessage(WM_COMMAND, picked, 0);
    return TRUE;
}

} // namespace pcwin
