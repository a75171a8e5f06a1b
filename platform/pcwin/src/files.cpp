// Windows paths on a drive map, the current folder, user folders and the
// process integrity level.
#include <pcwin/services.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pcwin
{

namespace
{

// g_mu guards g_cwd, the current folder, kept in absolute Windows form and starting at C:\.
std::mutex g_mu;
std::string g_cwd = "C:\\"; // guarded by g_mu
// Per thread, and set only on failure paths, so a successful call leaves an earlier error in
// place.
thread_local DWORD t_last_error = 0;

char upper(char c)
{
    // Only ASCII letters are changed.
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool has_drive(const std::string &p)
{
    // Only the letter and colon are checked, so "C:foo" counts as a drive path and absolute reads
    // it from the root, as C:\foo.
    return p.size() >= 2 && p[1] == ':' && upper(p[0]) >= 'A' && upper(p[0]) <= 'Z';
}

// Absolute form of a Windows path: drive letter upper case, separators '\',
// "." and ".." resolved lexically ("C:\.." stays "C:\").
std::string absolute(const std::string &in)
{
    std::string p = in;
    for (auto &c : p)
        if (c == '/')
            c = '\\';
    if (!has_drive(p)) {
        std::lock_guard lk(g_mu);
        // A leading backslash means the root of the current folder's drive; anything else is
        // joined onto the current folder.
        if (!p.empty() && p[0] == '\\')
            p = g_cwd.substr(0, 2) + p;
        else
            p = g_cwd + (g_cwd.back() == '\\' ? "" : "\\") + p;
    }
    std::string drive(1, upper(p[0]));
    std::vector<std::string> parts;
    std::string cur;
    // The loop runs to i == size to flush the last part. Empty parts from doubled separators are
    // skipped. For example, "c:/a/./b/../c" becomes "C:\a\c".
    for (size_t i = 2; i <= p.size(); i++) {
        if (i == p.size() || p[i] == '\\') {
            if (cur == "..") {
                if (!parts.empty())
                    parts.pop_back();
            } else if (!cur.empty() && cur != ".") {
                parts.push_back(cur);
            }
            cur.clear();
        } else {
            cur.push_back(p[i]);
        }
    }
    std::string out = drive + ":\\";
    for (size_t i = 0; i < parts.size(); i++)
        out += (i ? "\\" : "") + parts[i];
    return out;
}

} // namespace

std::string PcwinRoot()
{
    // A non-empty CAM_ROOT wins; otherwise HOME, or /tmp if HOME is unset or empty, under
    // .local/share/pcwin.
    const char *root = getenv("CAM_ROOT");
    if (root && *root)
        return root;
    const char *home = getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/share/pcwin";
}

std::string MapWindowsPath(const std::string &winpath)
{
    // An empty path maps to an empty string, which the callers treat as a failure.
    if (winpath.empty())
        return "";
    std::string abs = absolute(winpath);
    // The drive letter becomes a lower-case drive_ folder, and the case of other parts is kept.
    // "C:\Users\viewer" maps to the root plus /drive_c/Users/viewer, and "C:\" loses its trailing
    // slash to become the root plus /drive_c.
    std::string out = PcwinRoot() + "/drive_" + static_cast<char>(abs[0] - 'A' + 'a');
    for (size_t i = 2; i < abs.size(); i++)
        out.push_back(abs[i] == '\\' ? '/' : abs[i]);
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// Bit i is set when the folder for letter i exists under the root; with only drive_c present, the
// mask is 0x4.
DWORD GetLogicalDrives()
{
    DWORD mask = 0;
    std::string root = PcwinRoot();
    for (int i = 0; i < 26; i++) {
        struct stat st;
        std::string d = root + "/drive_" + static_cast<char>('a' + i);
        if (stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            mask |= 1u << i;
    }
    return mask;
}

DWORD GetFileAttributesA(const std::string &path)
{
    std::string p = MapWindowsPath(path);
    struct stat st;
    if (p.empty() || stat(p.c_str(), &st) != 0) {
        t_last_error = ERROR_FILE_NOT_FOUND;
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    // Read-only follows only the owner's write bit; no other attributes are reported.
    return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

BOOL SetCurrentDirectoryA(const std::string &path)
{
    if (path.empty()) {
        t_last_error = ERROR_PATH_NOT_FOUND;
        return FALSE;
    }
    std::string abs = absolute(path);
    struct stat st;
    std::string p = MapWindowsPath(abs);
    // The path must be an existing folder before the current folder changes; it is stored in
    // absolute form.
    if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        t_last_error = ERROR_PATH_NOT_FOUND;
        return FALSE;
    }
    std::lock_guard lk(g_mu);
    g_cwd = abs;
    return TRUE;
}

std::string GetCurrentDirectoryString()
{
    std::lock_guard lk(g_mu);
    return g_cwd;
}

BOOL CreateDirectoryA(const std::string &path, void *)
{
    std::string p = MapWindowsPath(path);
    if (p.empty()) {
        t_last_error = ERROR_PATH_NOT_FOUND;
        return FALSE;
    }
    // Creates a single level, so the parent must already exist. Every error other than EEXIST is
    // reported as path not found.
    if (mkdir(p.c_str(), 0755) == 0)
        return TRUE;
    t_last_error = errno == EEXIST ? ERROR_ALREADY_EXISTS : ERROR_PATH_NOT_FOUND;
    return FALSE;
}

BOOL DeleteFileA(const std::string &path)
{
    std::string p = MapWindowsPath(path);
    // Every failure, whatever its cause, is reported as file not found.
    if (p.empty() || unlink(p.c_str()) != 0) {
        t_last_error = ERROR_FILE_NOT_FOUND;
        return FALSE;
    }
    return TRUE;
}

UINT GetTempFileNameA(const std::string &folder, const std::string &prefix, UINT unique,
                      std::string *name)
{
    if (!name || folder.empty()) {
        t_last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    // The name is the folder, up to 3 characters of the prefix, the hex number and ".TMP". With a
    // nonzero unique, no file is created and only the low 16 bits are returned: "C:\Temp", "abcd"
    // and 0x1A2B give "C:\Temp\abc1A2B.TMP".
    const std::string base = folder + (folder.back() == '\\' ? "" : "\\") + prefix.substr(0, 3);
    auto form = [&](UINT n) {
        char hex[8];
        snprintf(hex, sizeof hex, "%X", n & 0xFFFF);
        return base + hex + ".TMP";
    };
    if (unique != 0) {
        *name = form(unique);
        return unique & 0xFFFF;
    }
    // Numbers from a start of this process's and this moment's, as Windows
    // starts from the system time.
    const auto start =
        static_cast<UINT>((static_cast<UINT>(getpid()) << 8) ^ static_cast<UINT>(time(nullptr)));
    // Tries up to 0xFFFF numbers from 1 to 0xFFFF, wrapping around. O_EXCL makes each attempt
    // create the file atomically, so two callers never get the same name, and the winning file is
    // left empty on disk.
    for (UINT i = 0; i < 0xFFFF; i++) {
        const UINT n = (start + i) % 0xFFFF + 1;
        const std::string candidate = form(n);
        const int fd =
            open(MapWindowsPath(candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            *name = candidate;
            return n;
        }
        // Any error other than an existing name stops the search at once.
        if (errno != EEXIST) {
            t_last_error =
                errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
            return 0;
        }
    }
    t_last_error = ERROR_FILE_EXISTS;
    return 0;
}

DWORD GetLastError()
{
    return t_last_error;
}

// The real environment comes first. USERPROFILE's default is built from USERNAME, so setting
// USERNAME alone moves the profile too.
std::string GetEnvironmentVariableString(const std::string &name)
{
    const char *v = getenv(name.c_str());
    if (v)
        return v;
    if (name == "USERNAME")
        return "viewer";
    if (name == "USERPROFILE")
        return "C:\\Users\\" + GetEnvironmentVariableString("USERNAME");
    return "";
}

BOOL SHGetSpecialFolderPathA(HWND, std::string *path, int csidl, BOOL create)
{
    if (!path)
        return FALSE;
    std::string profile = GetEnvironmentVariableString("USERPROFILE");
    switch (csidl) {
    case CSIDL_PROFILE:
        *path = profile;
        break;
    case CSIDL_PERSONAL:
        *path = profile + "\\Documents";
        break;
    case CSIDL_DESKTOPDIRECTORY:
        *path = profile + "\\Desktop";
        break;
    case CSIDL_COMMON_DESKTOPDIRECTORY:
        *path = "C:\\Users\\Public\\Desktop";
        break;
    case CSIDL_APPDATA:
        *path = profile + "\\AppData\\Roaming";
        break;
    case CSIDL_LOCAL_APPDATA:
        *path = profile + "\\AppData\\Local";
        break;
    case CSIDL_MYPICTURES:
        *path = profile + "\\Pictures";
        break;
    case CSIDL_MYVIDEO:
        *path = profile + "\\Videos";
        break;
    default:
        // An unknown csidl returns FALSE and leaves *path unchanged.
        return FALSE;
    }
    if (create) {
        std::error_code ec;
        // Creation errors are ignored, so TRUE is returned even when the folder could not be made.
        std::filesystem::create_directories(MapWindowsPath(*path), ec);
    }
    return TRUE;
}

void EnsureUserFolders()
{
    // Every creation error here is ignored.
    std::error_code ec;
    std::filesystem::create_directories(PcwinRoot() + "/drive_c", ec);
    std::string p;
    for (int csidl :
         {CSIDL_PROFILE, CSIDL_PERSONAL, CSIDL_DESKTOPDIRECTORY, CSIDL_COMMON_DESKTOPDIRECTORY,
          CSIDL_APPDATA, CSIDL_LOCAL_APPDATA, CSIDL_MYPICTURES, CSIDL_MYVIDEO})
        SHGetSpecialFolderPathA(0, &p, csidl, TRUE);
    // The folder of low-integrity processes has no CSIDL of its own; a
    // browser's control may write nowhere else.
    std::filesystem::create_directories(
        MapWindowsPath(GetEnvironmentVariableString("USERPROFILE") + "\\AppData\\LocalLow"), ec);
}

DWORD GetProcessIntegrityLevel()
{
    // "low" gives 0x1000 and "high" 0x3000; an unset or any other value gives 0x2000.
    const char *v = getenv("PCWIN_INTEGRITY");
    std::string s = v ? v : "";
    if (s == "low")
        return 0x1000;
    if (s == "high")
        return 0x3000;
    return 0x2000;
}

} // namespace pcwin
