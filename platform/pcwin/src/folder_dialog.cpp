// The shell's folder dialog: the folders of the root's drives as a tree in
// a list, opened and closed by a double click or the arrow keys, answered
// with OK or Cancel. It stands on a host's screen like the other dialogs;
// with no screen and no hook it is cancelled at once. The list scrolls
// (its bar, the wheel, Home, End, Page Up, Page Down); a key moves the
// selection without building the list again. It keeps to the drives: a
// folder that is a link to a place outside its drive is not offered, and a
// path the shell could not hand back (MAX_PATH, 260, or longer) is refused
// with a word.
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
        const std::string path = PathOf(static_cast<size_t>(i));
        if (path.size() >= kMaxPath) {
            MessageBoxA(m_hWnd,
                        "The path of this folder is too long (" + std::to_string(path.size()) +
                            " characters; at most " + std::to_string(kMaxPath - 1) +
                            "). Choose another folder.",
                        "Browse For Folder", MB_OK | MB_ICONERROR);
            return;
        }
        chosen_ = path;
        EndDialog(IDOK);
    }

    LRESULT OnKey(WPARAM wp, LPARAM lp)
    {
        const int i = List()->GetCurSel();
        const int last = static_cast<int>(nodes_.size()) - 1;
        const int page = std::max(1, List()->VisibleLines() - 1);
        switch (wp) {
        case VK_UP:
            if (i > 0)
                Select(i - 1);
            return 0;
        case VK_DOWN:
            if (i < last)
                Select(i + 1);
            return 0;
        case VK_HOME:
            if (last >= 0)
                Select(0);
            return 0;
        case VK_END:
            if (last >= 0)
                Select(last);
            return 0;
        case VK_PRIOR:
            if (last >= 0)
                Select(std::max(0, i - page));
            return 0;
        case VK_NEXT:
            if (last >= 0)
                Select(std::min(last, i + page));
            return 0;
        case VK_RIGHT:
            // Opens the folder; on an open one, goes to its first folder.
            if (i >= 0 && !nodes_[static_cast<size_t>(i)].open)
                Open(static_cast<size_t>(i));
            else if (i >= 0 && static_cast<size_t>(i) + 1 < nodes_.size() &&
                     nodes_[static_cast<size_t>(i) + 1].depth >
                         nodes_[static_cast<size_t>(i)].depth)
                Select(i + 1);
            return 0;
        case VK_LEFT:
            // Closes the folder; on a closed one, goes to its parent.
            if (i >= 0 && nodes_[static_cast<size_t>(i)].open)
                Close(static_cast<size_t>(i));
            else if (i > 0)
                Select(static_cast<int>(ParentOf(static_cast<size_t>(i))));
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

    // Whether a folder of the drive whose root is drive stays on it: a link
    // may point anywhere on the host, and a folder chosen through it would
    // be the host's.
    static bool InsideDrive(const std::filesystem::path &folder, const std::filesystem::path &drive)
    {
        std::error_code ec;
        const std::filesystem::path real = std::filesystem::canonical(folder, ec);
        if (ec)
            return false;
        const std::filesystem::path root = std::filesystem::canonical(drive, ec);
        if (ec)
            return false;
        auto r = root.begin();
        auto f = real.begin();
        for (; r != root.end(); ++r, ++f)
            if (f == real.end() || *f != *r)
                return false;
        return true;
    }

    void Open(size_t i)
    {
        std::vector<std::string> names;
        std::error_code ec;
        const std::string drive = MapWindowsPath(PathOf(ParentDrive(i)));
        for (const auto &e : std::filesystem::directory_iterator(MapWindowsPath(PathOf(i)), ec))
            if (e.is_directory(ec) && (!e.is_symlink(ec) || InsideDrive(e.path(), drive)))
                names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
            return std::lexicographical_compare(
                a.begin(), a.end(), b.begin(), b.end(),
                [](char x, char y) { return std::tolower(x) < std::tolower(y); });
        });
        nodes_[i].open = true;
        std::vector<Node> children;
        std::vector<std::string> lines;
        for (std::string &n : names) {
            children.push_back(Node{std::move(n), nodes_[i].depth + 1, false});
            lines.push_back(LineOf(children.back()));
        }
        nodes_.insert(nodes_.begin() + static_cast<std::ptrdiff_t>(i) + 1, children.begin(),
                      children.end());
        CListBox *list = List();
        list->DeleteString(static_cast<int>(i));
        list->InsertString(static_cast<int>(i), LineOf(nodes_[i]));
        list->InsertStrings(static_cast<int>(i) + 1, std::move(lines));
        Select(static_cast<int>(i));
    }

    void Close(size_t i)
    {
        size_t end = i + 1;
        while (end < nodes_.size() && nodes_[end].depth > nodes_[i].depth)
            end++;
        nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                     nodes_.begin() + static_cast<std::ptrdiff_t>(end));
        nodes_[i].open = false;
        CListBox *list = List();
        list->DeleteStrings(static_cast<int>(i), static_cast<int>(end - i));
        list->InsertString(static_cast<int>(i), LineOf(nodes_[i]));
        Select(static_cast<int>(i));
    }

    size_t ParentDrive(size_t i) const
    {
        while (nodes_[i].depth > 0)
            i = ParentOf(i);
        return i;
    }

    // A folder's line: indented under its parent, a mark telling whether it
    // is open.
    static std::string LineOf(const Node &n)
    {
        return std::string(static_cast<size_t>(n.depth) * 4, ' ') + (n.open ? "- " : "+ ") + n.name;
    }

    // The list's lines once, for the drives.
    void Refill(int select)
    {
        CListBox *list = List();
        list->ResetContent();
        std::vector<std::string> lines;
        for (const Node &n : nodes_)
            lines.push_back(LineOf(n));
        list->InsertStrings(0, std::move(lines));
        Select(select);
    }

    void Select(int i)
    {
        List()->SetCurSel(i);
        Render();
    }

    static constexpr size_t kMaxPath = 260;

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
