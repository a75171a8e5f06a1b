// The viewer's per-user settings in the registry (folders, mute, volume),
// the folder-selection commands and the folder tests.
#include <vidora/vidora_ctrl.h>

#include <cstring>

namespace vidora
{

namespace
{

// Opens (creating when missing) the viewer's key; *created tells which.
LSTATUS open_key(HKEY *key, bool *created)
{
    // Receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY from RegCreateKeyEx, so *created is
    // true only on the call that made the key.
    DWORD disp = 0;
    LSTATUS st = RegCreateKeyEx(HKEY_CURRENT_USER, kRegistryKey, 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key, &disp);
    if (created)
        *created = disp == REG_CREATED_NEW_KEY;
    return st;
}

LSTATUS set_string(HKEY key, const char *name, const std::string &value)
{
    // Written with the terminating zero.
    return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                         static_cast<DWORD>(value.size() + 1));
}

// Returns ERROR_SUCCESS whether or not the key opened or the write succeeded, so the folder
// writers below never report a registry failure.
LSTATUS write_string(const char *name, const std::string &value)
{
    HKEY key;
    if (open_key(&key, nullptr) == ERROR_SUCCESS) {
        set_string(key, name, value);
        RegCloseKey(key);
    }
    return ERROR_SUCCESS;
}

LSTATUS read_folder(const char *name, std::string *out, const std::string &current)
{
    HKEY key;
    bool created;
    LSTATUS st = open_key(&key, &created);
    if (st != ERROR_SUCCESS)
        return st;
    // A freshly created key holds no values yet, so the caller's current folder becomes the stored
    // value instead of the profile fallback.
    if (created) {
        st = set_string(key, name, current);
        *out = current;
        RegCloseKey(key);
        return st;
    }
    char buf[260];
    DWORD type = 0, size = sizeof buf;
    // A value longer than the 260-byte buffer makes this return ERROR_MORE_DATA, which drops to
    // the profile fallback below and overwrites the stored value.
    st = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
    if (st == ERROR_SUCCESS && type == REG_SZ) {
        // A stored value need not end in a zero; never read past it.
        *out = std::string(buf, strnlen(buf, size));
        RegCloseKey(key);
        return ERROR_SUCCESS;
    }
    // Reached when the value is missing, has another type or does not fit the buffer; the profile
    // path is cut to 256 characters so it stays under the buffer size.
    std::string profile = GetEnvironmentVariableString("USERPROFILE").substr(0, 256);
    st = set_string(key, name, profile);
    *out = profile;
    RegCloseKey(key);
    return st;
}

void browse(CVexorCtrl &c, const char *title, std::string &folder, CEdit &edit, CToolTipCtrl &tip,
            LSTATUS (CVexorCtrl::*write)(const std::string &))
{
    std::string picked;
    // A cancelled dialog or a pick of 260 characters or more leaves folder, edit box and tooltip
    // unchanged.
    if (BrowseForFolder(c.m_hWnd, title, &picked) && picked.size() < 260) {
        edit.SetWindowText(picked);
        folder = picked;
        tip.UpdateTipText(folder, &edit);
    }
    (c.*write)(folder);
    // The folder is kept if it is a present drive root like "D:", an existing directory, or can be
    // created; otherwise it is emptied, with the tooltip but not the edit box.
    if (!IsUsableFolder(folder, 1) && !CreateDirectoryA(folder, nullptr)) {
        folder.clear();
        tip.UpdateTipText(folder, &edit);
    }
}

} // namespace

LSTATUS CVexorCtrl::ReadRegistryDword(const std::string &name, DWORD *out, DWORD def)
{
    HKEY key;
    bool created;
    LSTATUS st = open_key(&key, &created);
    if (st != ERROR_SUCCESS)
        return st;
    // A new key, a missing value or a non-DWORD value all fall through to storing def, so the next
    // read finds it.
    if (!created) {
        DWORD type = 0, v = 0, size = sizeof v;
        st = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&v), &size);
        if (st == ERROR_SUCCESS && type == REG_DWORD) {
            *out = v;
            RegCloseKey(key);
            return ERROR_SUCCESS;
        }
    }
    st = RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&def), 4);
    *out = def;
    RegCloseKey(key);
    return st;
}

LSTATUS CVexorCtrl::WriteRegistryDword(const std::string &name, DWORD v)
{
    HKEY key;
    if (open_key(&key, nullptr) == ERROR_SUCCESS) {
        // Like write_string, a failed open or write is not reported.
        RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), 4);
        RegCloseKey(key);
    }
    return ERROR_SUCCESS;
}

LSTATUS CVexorCtrl::WriteSnapDirValue(const std::string &path)
{
    return write_string("SnapDir", path);
}

LSTATUS CVexorCtrl::WriteRecDirValue(const std::string &path)
{
    return write_string("RecDir", path);
}

LSTATUS CVexorCtrl::ReadSnapDirValue(std::string *out, const std::string &current)
{
    return read_folder("SnapDir", out, current);
}

LSTATUS CVexorCtrl::ReadRecDirValue(std::string *out, const std::string &current)
{
    return read_folder("RecDir", out, current);
}

void CVexorCtrl::OnBrowseSnapFolder()
{
    browse(*this, "Select folder to store snapshots", snapDir, MyEdit_Snap, snapTip,
           &CVexorCtrl::WriteSnapDirValue);
}

void CVexorCtrl::OnBrowseRecordFolder()
{
    browse(*this, "Select folder to store videos", recordDir, MyEdit_Rec, recTip,
           &CVexorCtrl::WriteRecDirValue);
}

int IsPresentDrivePath(const std::string &path)
{
    // Only the first two characters are checked, so "C:\missing\dir" returns 1 whenever drive C
    // exists.
    if (path.size() < 2 || path[1] != ':')
        return 0;
    char letter = path[0];
    if (letter >= 'a' && letter <= 'z')
        letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z')
        return 0;
    // Bit n of the mask stands for drive 'A'+n; for "c:" the letter becomes 'C' and bit 2 is
    // tested.
    return (GetLogicalDrives() >> (letter - 'A')) & 1 ? 1 : 0;
}

int IsUsableFolder(const std::string &path, int folderRequired)
{
    if (IsPresentDrivePath(path))
        return 1;
    DWORD attr = GetFileAttributesA(path);
    if (attr == INVALID_FILE_ATTRIBUTES)
        return 0;
    // Only folderRequired == 1 demands a directory; any other value also accepts a file.
    return (folderRequired != 1 || (attr & FILE_ATTRIBUTE_DIRECTORY)) ? 1 : 0;
}

bool FolderExistsByChdir(const std::string &path)
{
    // Changes the process's current directory as a side effect when it succeeds.
    return SetCurrentDirectoryA(path) != 0;
}

bool IsAcceptableScriptFolder(const std::string &path)
{
    if (path.size() < 3 || path[1] != ':' || (path[2] != '\\' && path[2] != '/'))
        return false;
    char letter = path[0];
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')))
        return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F)
            return false;
    // No ".." component anywhere.
    std::string part;
    // Running to i == size closes the last component; "C:\a\..\b" yields "a", then "..", and is
    // rejected.
    for (size_t i = 3; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '\\' || path[i] == '/') {
            if (part == "..")
                return false;
            part.clear();
        } else {
            part.push_back(path[i]);
        }
    }
    // An existing path of any kind is accepted here, file or folder.
    if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
        return true;
    // At most the last level may be new: its parent must be a folder.
    std::string trimmed = path;
    while (trimmed.size() > 3 && (trimmed.back() == '\\' || trimmed.back() == '/'))
        trimmed.pop_back();
    size_t cut = trimmed.find_last_of("\\/");
    // For "C:\new\" the trailing slash is dropped, cut is 2 and the parent is "C:\" with its slash
    // kept; for "C:\a\b" cut is 4 and the parent is "C:\a".
    std::string parent = trimmed.substr(0, cut == 2 ? 3 : cut);
    DWORD attr = GetFileAttributesA(parent);
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace vidora
