// System services: the registry, Windows paths on a drive map, the user's
// folders and the process integrity level.
//
// Everything lives under the layer's root: $CAM_ROOT when set (tests and
// hosts run in a private root), else ~/.local/share/pcwin. The registry is
// one file per hive under <root>/registry (mode 0600, replaced atomically on
// every change); drive X: is the folder <root>/drive_x.
#pragma once

#include <pcwin/win32.h>

#include <functional>
#include <string>
#include <vector>

namespace pcwin
{

// ---- registry ----------------------------------------------------------------------
using HKEY = uint32_t;
using LSTATUS = LONG;
using REGSAM = DWORD;

constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002;

constexpr LSTATUS ERROR_SUCCESS = 0;
constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
constexpr LSTATUS ERROR_PATH_NOT_FOUND = 3;
constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
constexpr LSTATUS ERROR_FILE_EXISTS = 80;
constexpr LSTATUS ERROR_ALREADY_EXISTS = 183;
constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
constexpr LSTATUS ERROR_MORE_DATA = 234;
constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;
constexpr LSTATUS ERROR_BADKEY = 1010;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Key paths are compared without regard to case and separated by '\'.
LSTATUS RegCreateKeyEx(HKEY parent, const std::string &subkey, DWORD reserved, const char *cls,
                       DWORD options, REGSAM sam, void *security, HKEY *result, DWORD *disposition);
LSTATUS RegOpenKeyEx(HKEY parent, const std::string &subkey, DWORD options, REGSAM sam,
                     HKEY *result);
LSTATUS RegCloseKey(HKEY key);
// data may be null to ask for type and size; *size is the buffer size in and
// the value's size out (strings with their terminating zero).
// ERROR_MORE_DATA when the buffer is too small.
LSTATUS RegQueryValueEx(HKEY key, const std::string &name, DWORD *reserved, DWORD *type, BYTE *data,
                        DWORD *size);
LSTATUS RegSetValueEx(HKEY key, const std::string &name, DWORD reserved, DWORD type,
                      const BYTE *data, DWORD size);
LSTATUS RegDeleteValue(HKEY key, const std::string &name);
// Deletes a key without subkeys (as RegDeleteKey does).
LSTATUS RegDeleteKey(HKEY parent, const std::string &subkey);
// Deletes a key and everything below it.
LSTATUS RegDeleteTree(HKEY parent, const std::string &subkey);

// Conveniences for tests and the registration code.
LSTATUS RegSetString(HKEY root, const std::string &key, const std::string &name,
                     const std::string &value);
bool RegGetString(HKEY root, const std::string &key, const std::string &name, std::string *out);
bool RegGetDword(HKEY root, const std::string &key, const std::string &name, DWORD *out);
bool RegKeyExists(HKEY root, const std::string &key);
// The value names of a key, and its subkey names.
std::vector<std::string> RegValueNames(HKEY root, const std::string &key);
std::vector<std::string> RegSubkeyNames(HKEY root, const std::string &key);

// ---- paths and files ---------------------------------------------------------------
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// The layer's root folder (no trailing '/').
std::string PcwinRoot();
// Makes the folders a Windows user has: drive C:, the user profile with its
// documents, desktop, pictures, videos and AppData (Roaming, Local and the
// low-integrity LocalLow), and the public desktop. Hosts call it when they
// set up a root.
void EnsureUserFolders();
// A Windows path ("C:\Users\viewer\x.avi", or relative to the current
// folder) as a path of this machine; empty when it names no drive.
std::string MapWindowsPath(const std::string &winpath);
// Bit n set when drive 'A' + n exists.
DWORD GetLogicalDrives();
DWORD GetFileAttributesA(const std::string &path);
BOOL SetCurrentDirectoryA(const std::string &path);
std::string GetCurrentDirectoryString();
BOOL CreateDirectoryA(const std::string &path, void *security);
BOOL DeleteFileA(const std::string &path);
// A file name in folder: "<folder>\\<first three of prefix><hex>.TMP".
// unique 0 makes the name unique by creating the (empty) file, trying
// numbers until one is free; another value only forms the name. Returns
// the number used, 0 when no file could be made (GetLastError says why).
UINT GetTempFileNameA(const std::string &folder, const std::string &prefix, UINT unique,
                      std::string *name);
// Last error of the calls above (ERROR_ALREADY_EXISTS, ERROR_PATH_NOT_FOUND...).
DWORD GetLastError();

// ---- user folders ------------------------------------------------------------------
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_MYPICTURES = 0x0027;
constexpr int CSIDL_MYVIDEO = 0x000E;
constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 0x0019;
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
constexpr int CSIDL_PROFILE = 0x0028;

// %NAME% of the environment: USERPROFILE defaults to "C:\Users\<USERNAME>"
// with USERNAME "viewer"; other names read the process environment.
std::string GetEnvironmentVariableString(const std::string &name);
BOOL SHGetSpecialFolderPathA(HWND owner, std::string *path, int csidl, BOOL create);

// The shell's folder dialog (SHBrowseForFolder and SHGetPathFromIDList in
// one): true with *path when the user picked a folder, false on Cancel.
// On a host's screen (SetPopupHost) it is a dialog of the layer: the
// folders of the drives as a tree, opened by a double click or the right
// arrow, closed by the left one, answered with OK or Cancel. Tests may
// preset the answer with a hook and read the title shown; with neither a
// screen nor a hook the dialog is cancelled.
using FolderBrowserHook =
    std::function<bool(HWND owner, const std::string &title, std::string *path)>;
void SetFolderBrowserHook(FolderBrowserHook hook);
bool BrowseForFolder(HWND owner, const std::string &title, std::string *path);

// ---- process integrity -------------------------------------------------------------
// The mandatory integrity level of the process token, as its RID
// (0x1000 low, 0x2000 medium, 0x3000 high). Set through PCWIN_INTEGRITY
// ("low", "medium", "high"); absent, the process is medium (no restriction).
DWORD GetProcessIntegrityLevel();

} // namespace pcwin
