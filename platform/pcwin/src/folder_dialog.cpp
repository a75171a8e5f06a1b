// The shell's folder dialog: the folders of the root's drives as a tree in
// a list, opened and closed by a double click or the arrow keys, answered
// with OK or Cancel. It stands on a host's screen like the other dialogs;
// with no screen and no hook it is cancelled at once.
#include "internal.h"

#include <pcwin/dialog.h>
#include <pcwin/input.h>
#include <pcwin/services.h>

#include <filesystem>
#include <mutex>

namespace pcwin
{

namespace
{

std::mutex g_hook_mu;
FolderBrowserHook g_folder_hook; // guarded by g_hook_mu

constexpr int kTitleId = 0x3742, kTreeId = 0x3741;

constexpr DialogItem kItems[] = {
    {"Static", WS_VISIBLE, "", kTitleId, 8, 6, 184, 18},
    {"ListBox", WS_VISIBLE | WS_BORDER, "", kTreeId, 8, 28, 184, 120},
    {"Button", WS_VISIBLE | BS_DEFPUSHBUTTON, "OK", IDOK, 88, 154, 50, 14},
    {"Button", WS_VISIBLE | BS_PUSHBUTTON, "Cancel", IDCANCEL, 142, 154, 50, 14},
};
constexpr DialogTemplate kTemplate = {0,
                                      "Browse For Folder",
                                      "Arial",
                                      9,
                                      200,
                                      174,
                                      WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME |
                                          DS_SETFONT,
                                      kItems};

class FolderDialog : public CDialog
{
  public:
    FolderDialog(CWnd *owner, std::string title)
        : CDialog(kTemplate, owner), title_(std::move(title))
    {
    }

    // The folder chosen with OK, as a Windows path ("C:\", "C:\Users").
    const std::string &Chosen() const { return chosen_; }

    BOOL OnInitDialog() override
    {
        SetDlgItemText(kTitleId, title_);
        const DWORD drives = GetLogicalDrives();
        for (int d = 0; d < 26; d++)
            if (drives & (1u << d))
                nodes_.push_back(Node{std::string(1, static_cast<char>('A' + d)) + ":", 0, false});
        Refill(nodes_.empty() ? -1 : 0);
        return TRUE;
    }

    void OnOK() override
    {
        const int i = List()->GetCurSel();
        if (i < 0)
            return; // nothing chosen yet: OK waits
        chosen_ = PathOf(static_cast<size_t>(i));
        EndDialog(IDOK);
    }

    LRESULT OnKey(WPARAM wp, LPARAM lp)
    {
        const int i = List()->GetCurSel();
        switch (wp) {
        case VK_UP:
            if (i > 0)
                Refill(i - 1);
            return 0;
        case VK_DOWN:
            if (i + 1 < static_cast<int>(nodes_.size()))
                Refill(i + 1);
            return 0;
        case VK_RIGHT:
            // Opens the folder; on an open one, goes to its first folder.
            if (i >= 0 && !nodes_[static_cast<size_t>(i)].open)
                Open(static_cast<size_t>(i));
            else if (i >= 0 && static_cast<size_t>(i) + 1 < nodes_.size() &&
                     nodes_[static_cast<size_t>(i) + 1].depth >
                         nodes_[static_cast<size_t>(i)].depth)
                Refill(i + 1);
            return 0;
        case VK_LEFT:
            // Closes the folder; on a closed one, goes to its parent.
            if (i >= 0 && nodes_[static_cast<size_t>(i)].open)
                Close(static_cast<size_t>(i));
            else if (i > 0)
                Refill(static_cast<int>(ParentOf(static_cast<size_t>(i))));
            return 0;
        default:
            // Enter, Esc, Tab and the rest as in every dialog.
            return OnKeyDownMsg(wp, lp);
        }
    }

    LRESULT OnTreeCommand(WPARAM wp, LPARAM)
    {
        const int i = List()->GetCurSel();
        if (HIWORD(wp) == LBN_DBLCLK && i >= 0) {
            if (nodes_[static_cast<size_t>(i)].open)
                Close(static_cast<size_t>(i));
            else
                Open(static_cast<size_t>(i));
        } else {
            Render();
        }
        return 0;
    }

  protected:
    DECLARE_MESSAGE_MAP()

  private:
    struct Node {
        std::string name; // "C:" for a drive
        int depth;
        bool open;
    };

    CListBox *List() const { return static_cast<CListBox *>(GetItem(kTreeId)); }

    size_t ParentOf(size_t i) const
    {
        const int depth = nodes_[i].depth;
        while (i > 0 && nodes_[i].depth >= depth)
            i--;
        return i;
    }

    std::string PathOf(size_t i) const
    {
        std::vector<const Node *> chain{&nodes_[i]};
        while (chain.back()->depth > 0)
            chain.push_back(&nodes_[ParentOf(static_cast<size_t>(chain.back() - nodes_.data()))]);
        std::string path = chain.back()->name + "\\";
        for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it)
            path += (path.back() == '\\' ? "" : "\\") + (*it)->name;
        return path;
    }

    void Open(size_t i)
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(MapWindowsPath(PathOf(i)), ec))
            if (e.is_directory(ec))
                names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
            return std::lexicographical_compare(
                a.begin(), a.end(), b.begin(), b.end(),
                [](char x, char y) { return std::tolower(x) < std::tolower(y); });
        });
        nodes_[i].open = true;
        std::vector<Node> children;
        for (std::string &n : names)
            children.push_back(Node{std::move(n), nodes_[i].depth + 1, false});
        nodes_.insert(nodes_.begin() + static_cast<std::ptrdiff_t>(i) + 1, children.begin(),
                      children.end());
        Refill(static_cast<int>(i));
    }

    void Close(size_t i)
    {
        size_t end = i + 1;
        while (end < nodes_.size() && nodes_[end].depth > nodes_[i].depth)
            end++;
        nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                     nodes_.begin() + static_cast<std::ptrdiff_t>(end));
        nodes_[i].open = false;
        Refill(static_cast<int>(i));
    }

    // The list shows the tree: each folder indented under its parent, a
    // mark telling whether it is open.
    void Refill(int select)
    {
        CListBox *list = List();
        list->ResetContent();
        for (const Node &n : nodes_)
            list->AddString(std::string(static_cast<size_t>(n.depth) * 4, ' ') +
                            (n.open ? "- " : "+ ") + n.name);
        list->SetCurSel(select);
        Render();
    }

    std::string title_, chosen_;
    std::vector<Node> nodes_;
};

BEGIN_MESSAGE_MAP(FolderDialog, CDialog)
ON_MESSAGE(WM_KEYDOWN, OnKey){WM_COMMAND, LBN_SELCHANGE, kTreeId, kTreeId,
                              &::pcwin::afx::thunk_message<ThisClass, &ThisClass::OnTreeCommand>},
    {WM_COMMAND, LBN_DBLCLK, kTreeId, kTreeId,
     &::pcwin::afx::thunk_message<ThisClass, &ThisClass::OnTreeCommand>},
    END_MESSAGE_MAP()

} // namespace

void SetFolderBrowserHook(FolderBrowserHook hook)
{
    std::lock_guard lk(g_hook_mu);
    g_folder_hook = std::move(hook);
}

bool BrowseForFolder(HWND owner, const std::string &title, std::string *path)
{
    FolderBrowserHook hook;
    {
        std::lock_guard lk(g_hook_mu);
        hook = g_folder_hook;
    }
    if (!path)
        return false;
    if (hook)
        return hook(owner, title, path);
    if (!GetPopupHost())
        return false;
    FolderDialog dlg(CWnd::FromHandle(owner), title);
    if (dlg.DoModal() != IDOK || dlg.Chosen().empty())
        return false;
    *path = dlg.Chosen();
    return true;
}

} // namespace pcwin
