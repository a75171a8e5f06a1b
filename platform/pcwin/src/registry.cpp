// The registry as one text file per hive under <root>/registry.
//
// Every call reads the hive file, and every change writes it again to a
// temporary file (mode 0600) that replaces the old one, so another process
// sees either the old or the new hive, never a torn one. One mutex serialises
// the calls of this process. File format, one item a line:
//   [Software\TOVIN\Vexor]          a key (its full path; '%' and control
//                                   characters of a key name as %HH)
//   "Mute"=dword:00000000           a REG_DWORD
//   "SnapDir"=sz:"C:\\Users\\x"     a REG_SZ (without its terminating zero)
//   "Blob"=hex(3):0a0b              any other type, as bytes
// Names and strings escape '\', '"' and control characters.
#include <pcwin/services.h>

#include <cambase/base.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace pcwin
{

namespace
{

// One named value as stored. A REG_SZ keeps its terminating zero in data, and a REG_DWORD read
// from a file holds its 4 bytes in the host's byte order.
struct Value {
    std::string name;
    DWORD type = REG_NONE;
    std::string data; // raw bytes
};

// A key of a loaded hive. name keeps the case it was first given, while both maps are looked up by
// lower-case name. So lookups ignore ASCII case, and write_key lists children and values in the
// order of their lower-case names.
struct Key {
    std::string name;
    std::map<std::string, Key> children; // by lower-case name
    std::map<std::string, Value> values; // by lower-case name
};

// What a handle names: a hive and the path below it, not a pointer into a loaded tree. Every call
// therefore walks the path again in a freshly loaded hive, and finds the key gone if it was
// deleted meanwhile.
struct OpenKey {
    HKEY hive;
    std::vector<std::string> path; // lower-case components
};

// Guards g_open and g_next, and makes each load, change and save of this process one step.
std::mutex g_mu;
std::map<HKEY, OpenKey> g_open;
// Handles count up from here and are never reused. resolve_locked tests for the hive handles
// before it looks in g_open.
HKEY g_next = 0x1000;

// Folds only ASCII A to Z. Other bytes, including UTF-8 sequences, stay as they are, so "Ä" and
// "ä" are different names.
std::string lower(std::string s)
{
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Only the three hive handles map to a file. nullptr for any other handle is how callers tell an
// opened key from a hive.
const char *hive_file(HKEY hive)
{
    switch (hive) {
    case HKEY_CLASSES_ROOT:
        return "HKCR.reg";
    case HKEY_CURRENT_USER:
        return "HKCU.reg";
    case HKEY_LOCAL_MACHINE:
        return "HKLM.reg";
    default:
        return nullptr;
    }
}

// Escapes a quoted name or string. '\' and '"' get a backslash, and control bytes and DEL become
// \xHH, so a tab is written \x09 and no written text contains a line break.
std::string escape(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Reads an escaped text that starts after an opening quote at s[i]; leaves i
// after the closing quote. False on a malformed line.
bool parse_hex_byte(std::string_view s, size_t at, char *out)
{
    // Fails when fewer than two characters remain at at, so a cut-off escape such as a trailing
    // "%4" is rejected.
    if (at + 2 > s.size())
        return false;
    unsigned char b = 0;
    if (!cam_parse_int_into(s.substr(at, 2), &b, 0, 255, 16))
        return false;
    *out = static_cast<char>(b);
    return true;
}

bool unescape(const std::string &s, size_t &i, std::string *out)
{
    out->clear();
    while (i < s.size()) {
        char c = s[i++];
        if (c == '"')
            return true;
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (i >= s.size())
            return false;
        char e = s[i++];
        if (e == 'x') {
            char b;
            if (!parse_hex_byte(s, i, &b))
                return false;
            out->push_back(b);
            i += 2;
        } else {
            out->push_back(e);
        }
    }
    return false;
}

// Escapes a key path for a [..] header. '%' becomes %25 and control bytes become %HH, while '\'
// stays because it separates the path's components.
std::string key_escape(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F || c == '%') {
            char buf[8];
            snprintf(buf, sizeof buf, "%%%02x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Undoes key_escape. Each '%' must be followed by two hex digits, or the whole header is rejected.
bool key_unescape(const std::string &s, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') {
            out->push_back(s[i]);
            continue;
        }
        char b;
        if (!parse_hex_byte(s, i + 1, &b))
            return false;
        out->push_back(b);
        i += 2;
    }
    return true;
}

// Splits on '\' and drops empty parts, so "\\A\\\\B\\" gives A and B. An empty string gives no
// parts, meaning the key itself.
std::vector<std::string> split_path(const std::string &p)
{
    std::vector<std::string> parts;
    std::string cur;
    for (char c : p) {
        if (c == '\\') {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

std::string hive_path(HKEY hive)
{
    return PcwinRoot() + "/registry/" + hive_file(hive);
}

// A malformed line is skipped: one bad line must not lose the rest of a hive.
Key load(HKEY hive)
{
    // A missing or unreadable file yields an empty root. The "pcwin registry 1" first line, and
    // any line that is neither a header nor a quoted value, are passed over.
    Key root;
    std::ifstream f(hive_path(hive));
    std::string line;
    Key *cur = &root;
    while (std::getline(f, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Each header starts again from the root, making or reaching the keys along its path. A
        // path seen twice merges into one key, which keeps the case of the first header that named
        // it.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            cur = &root;
            std::string path;
            if (!key_unescape(line.substr(1, line.size() - 2), &path)) {
                /* The values below belong to no key we can name: skip them. */
                cur = nullptr;
                continue;
            }
            for (auto &part : split_path(path)) {
                Key &k = cur->children[lower(part)];
                if (k.name.empty())
                    k.name = part;
                cur = &k;
            }
            continue;
        }
        if (!cur || line.empty() || line.front() != '"')
            continue;
        size_t i = 1;
        Value v;
        if (!unescape(line, i, &v.name) || i >= line.size() || line[i] != '=')
            continue;
        std::string_view rest = std::string_view(line).substr(i + 1);
        // Each kind is told by its prefix. A value whose data does not parse is skipped, and the
        // lines after it are still read.
        if (rest.rfind("dword:", 0) == 0) {
            v.type = REG_DWORD;
            DWORD d = 0;
            if (!cam_parse_int_into(rest.substr(6), &d, 0, UINT32_MAX, 16))
                continue;
            // The 4 bytes of the parsed number in host byte order, as write_key reads them back
            // with memcpy.
            v.data.assign(reinterpret_cast<const char *>(&d), 4);
        } else if (rest.rfind("sz:\"", 0) == 0) {
            v.type = REG_SZ;
            size_t j = 4;
            // j starts after `sz:"`. The closing quote must be the last character of the line, and
            // the terminating zero is then added back to the data.
            if (!unescape(std::string(rest), j, &v.data) || j != rest.size())
                continue;
            v.data.push_back('\0');
        } else if (rest.rfind("hex(", 0) == 0) {
            // The number between "hex(" and "):" is the value's type. An odd count of hex digits
            // cannot be whole bytes, so the line is dropped.
            size_t close = rest.find("):");
            if (close == std::string::npos ||
                !cam_parse_int_into(rest.substr(4, close - 4), &v.type))
                continue;
            std::string_view hex = rest.substr(close + 2);
            if (hex.size() % 2 != 0)
                continue;
            bool ok = true;
            for (size_t k = 0; ok && k < hex.size(); k += 2) {
                char b;
                ok = parse_hex_byte(hex, k, &b);
                v.data.push_back(b);
            }
            if (!ok)
                continue;
        } else {
            continue;
        }
        // A later line with the same name, in any case, replaces the earlier one.
        cur->values[lower(v.name)] = v;
    }
    return root;
}

void write_key(std::ostream &out, const Key &k, const std::string &path)
{
    // The root (empty path) gets no header, and its values are never written. This is why
    // RegSetValueEx refuses a value on a hive itself.
    if (!path.empty()) {
        out << '[' << key_escape(path) << "]\n";
        for (auto &[n, v] : k.values) {
            out << '"' << escape(v.name) << "\"=";
            // The dword and sz forms are used only when they read back the same: a DWORD of
            // exactly 4 bytes, and a string whose only zero is its last byte. Anything else, such
            // as REG_SZ data "a\0b\0", is written as hex bytes of its type.
            if (v.type == REG_DWORD && v.data.size() == 4) {
                DWORD d;
                memcpy(&d, v.data.data(), 4);
                char buf[16];
                // %08x writes 1 as 00000001, the digits load parses back.
                snprintf(buf, sizeof buf, "%08x", d);
                out << "dword:" << buf;
            } else if (v.type == REG_SZ && !v.data.empty() && v.data.back() == '\0' &&
                       v.data.find('\0') == v.data.size() - 1) {
                out << "sz:\"" << escape(v.data.substr(0, v.data.size() - 1)) << '"';
            } else {
                out << "hex(" << v.type << "):";
                for (unsigned char c : v.data) {
                    char buf[4];
                    snprintf(buf, sizeof buf, "%02x", c);
                    out << buf;
                }
            }
            out << '\n';
        }
    }
    // Children go out depth first, each after its parent, with their stored-case names joined by
    // '\'. A reload therefore rebuilds the same tree.
    for (auto &[n, child] : k.children)
        write_key(out, child, path.empty() ? child.name : path + "\\" + child.name);
}

LSTATUS save(HKEY hive, const Key &root)
{
    std::string dir = PcwinRoot() + "/registry";
    std::error_code ec;
    // A failure here is left to the open below, which then fails.
    std::filesystem::create_directories(dir, ec);
    std::ostringstream text;
    text << "pcwin registry 1\n";
    write_key(text, root, "");
    std::string final_path = hive_path(hive);
    std::string tmp = final_path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return ERROR_ACCESS_DENIED;
    // open's mode applies only when it creates the file and passes through the umask. fchmod sets
    // 0600 on a leftover .tmp as well.
    fchmod(fd, 0600);
    std::string s = text.str();
    bool ok = write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    // The data must reach the disk before the rename. A short write, a failed fsync or a failed
    // close all end in the unlink below, and every failure reports ERROR_ACCESS_DENIED.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), final_path.c_str()) != 0) {
        unlink(tmp.c_str());
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

bool resolve_locked(HKEY h, OpenKey *out)
{
    // The caller holds g_mu. A hive handle resolves to the hive's root with an empty path, and an
    // opened handle gives a copy of its OpenKey.
    if (hive_file(h)) {
        *out = OpenKey{h, {}};
        return true;
    }
    auto it = g_open.find(h);
    if (it == g_open.end())
        return false;
    *out = it->second;
    return true;
}

// path must be lower-case. An empty path gives root itself, and any missing component gives
// nullptr.
Key *walk(Key &root, const std::vector<std::string> &path)
{
    Key *k = &root;
    for (auto &p : path) {
        auto it = k->children.find(p);
        if (it == k->children.end())
            return nullptr;
        k = &it->second;
    }
    return k;
}

// The caller holds g_mu. The handle stays in g_open until RegCloseKey erases it.
HKEY new_handle_locked(const OpenKey &ok)
{
    HKEY h = g_next++;
    g_open[h] = ok;
    return h;
}

} // namespace

LSTATUS RegCreateKeyEx(HKEY parent, const std::string &subkey, DWORD, const char *, DWORD, REGSAM,
                       void *, HKEY *result, DWORD *disposition)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard lk(g_mu);
    OpenKey ok;
    if (!resolve_locked(parent, &ok))
        return ERROR_INVALID_HANDLE;
    // A handle whose key has since been deleted gives ERROR_BADKEY rather than a new tree under a
    // missing key.
    Key root = load(ok.hive);
    Key *k = walk(root, ok.path);
    if (!k)
        return ERROR_BADKEY;
    bool created = false;
    // Missing components are made with the caller's case. For example, "Software\\X" under HKCU,
    // where only Software exists, makes X and reports REG_CREATED_NEW_KEY. An empty subkey opens
    // the parent's own key again.
    for (auto &part : split_path(subkey)) {
        auto it = k->children.find(lower(part));
        if (it == k->children.end()) {
            it = k->children.emplace(lower(part), Key{part, {}, {}}).first;
            created = true;
        }
        k = &it->second;
        ok.path.push_back(lower(part));
    }
    // The hive is written only when a key was made. If that write fails, no handle is given out.
    if (created) {
        LSTATUS st = save(ok.hive, root);
        if (st != ERROR_SUCCESS)
            return st;
    }
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = new_handle_locked(ok);
    return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyEx(HKEY parent, const std::string &subkey, DWORD, REGSAM, HKEY *result)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard lk(g_mu);
    OpenKey ok;
    if (!resolve_locked(parent, &ok))
        return ERROR_INVALID_HANDLE;
    // The whole path is built first, so walk checks all of it.
    for (auto &part : split_path(subkey))
        ok.path.push_back(lower(part));
    Key root = load(ok.hive);
    if (!walk(root, ok.path))
        return ERROR_FILE_NOT_FOUND;
    *result = new_handle_locked(ok);
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key)
{
    // Hive handles are not in g_open, so closing one always succeeds without taking the lock.
    if (hive_file(key))
        return ERROR_SUCCESS;
    std::lock_guard lk(g_mu);
    return g_open.erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueEx(HKEY key, const std::string &name, DWORD *, DWORD *type, BYTE *data,
                        DWORD *size)
{
    std::lock_guard lk(g_mu);
    OpenKey ok;
    if (!resolve_locked(key, &ok))
        return ERROR_INVALID_HANDLE;
    Key root = load(ok.hive);
    Key *k = walk(root, ok.path);
    if (!k)
        return ERROR_BADKEY;
    auto it = k->values.find(lower(name));
    if (it == k->values.end())
        return ERROR_FILE_NOT_FOUND;
    const Value &v = it->second;
    if (type)
        *type = v.type;
    // With size null, only the type is asked for, and data without size is refused. With data
    // null, *size gets the bytes needed: a REG_SZ "ab" needs 3, its zero included. *type is set
    // before any of these checks.
    if (data && !size)
        return ERROR_INVALID_PARAMETER;
    DWORD need = static_cast<DWORD>(v.data.size());
    if (!size)
        return ERROR_SUCCESS;
    // A buffer that is too small is left untouched, and *size tells how much is needed.
    if (data && *size < need) {
        *size = need;
        return ERROR_MORE_DATA;
    }
    if (data)
        memcpy(data, v.data.data(), need);
    *size = need;
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueEx(HKEY key, const std::string &name, DWORD, DWORD type, const BYTE *data,
                      DWORD size)
{
    if (!data && size)
        return ERROR_INVALID_PARAMETER;
    if (type == REG_DWORD && size != 4)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard lk(g_mu);
    OpenKey ok;
    if (!resolve_locked(key, &ok))
        return ERROR_INVALID_HANDLE;
    Key root = load(ok.hive);
    Key *k = walk(root, ok.path);
    // Refused on the hive root, whose values write_key never writes.
    if (!k || ok.path.empty())
        return ERROR_BADKEY;
    Value v;
    v.name = name;
    v.type = type;
    v.data.assign(reinterpret_cast<const char *>(data), size);
    // The caller's case of the name replaces the stored one, and any value of the same name in
    // another case is overwritten.
    k->values[lower(name)] = v;
    return save(ok.hive, root);
}

LSTATUS RegDeleteValue(HKEY key, const std::string &name)
{
    std::lock_guard lk(g_mu);
    OpenKey ok;
    if (!resolve_locked(key, &ok))
        return ERROR_INVALID_HANDLE;
    Key root = load(ok.hive);
    Key *k = walk(root, ok.path);
    if (!k)
        return ERROR_BADKEY;
    if (!k->values.erase(lower(name)))
        return ERROR_FILE_NOT_FOUND;
    return save(ok.hive, root);
}

namespace
{
LSTATUS delete_key(HKEY parent, const std::string &subkey, bool tree)
{
    std::lock_guard lk(g_mu);
    OpenKey ok;
    if (!resolve_locked(parent, &ok))
        return ERROR_INVALID_HANDLE;
    auto parts = split_path(subkey);
    // An empty subkey is refused, so a call can never delete the hive or the handle's own key.
    if (parts.empty())
        return ERROR_INVALID_PARAMETER;
    for (auto &p : parts)
        ok.path.push_back(lower(p));
    std::string last = ok.path.back();
    ok.path.pop_back();
    Key root = load(ok.hive);
    Key *k = walk(root, ok.path);
    if (!k)
        return ERROR_FILE_NOT_FOUND;
    auto it = k->children.find(last);
    if (it == k->children.end())
        return ERROR_FILE_NOT_FOUND;
    // RegDeleteKey refuses a key with subkeys, while values do not stop it. Erasing the map entry
    // removes the whole subtree.
    if (!tree && !it->second.children.empty())
        return ERROR_ACCESS_DENIED;
    k->children.erase(it);
    return save(ok.hive, root);
}
} // namespace

LSTATUS RegDeleteKey(HKEY parent, const std::string &subkey)
{
    return delete_key(parent, subkey, false);
}

LSTATUS RegDeleteTree(HKEY parent, const std::string &subkey)
{
    return delete_key(parent, subkey, true);
}

LSTATUS RegSetString(HKEY root, const std::string &key, const std::string &name,
                     const std::string &value)
{
    HKEY h;
    LSTATUS st = RegCreateKeyEx(root, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                nullptr, &h, nullptr);
    if (st != ERROR_SUCCESS)
        return st;
    // The size counts the terminating zero, so "ab" is stored as 3 bytes.
    st = RegSetValueEx(h, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
    RegCloseKey(h);
    return st;
}

bool RegGetString(HKEY root, const std::string &key, const std::string &name, std::string *out)
{
    HKEY h;
    if (RegOpenKeyEx(root, key, 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 0;
    // The first call learns the type and size with no buffer. The second reads into a buffer of
    // that size.
    bool ok =
        RegQueryValueEx(h, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ;
    if (ok) {
        std::string buf(size, '\0');
        ok = RegQueryValueEx(h, name, nullptr, &type, reinterpret_cast<BYTE *>(buf.data()),
                             &size) == ERROR_SUCCESS;
        // Cut at the first zero, which drops the terminator and anything after an inner zero.
        if (ok)
            *out = buf.substr(0, buf.find('\0'));
    }
    RegCloseKey(h);
    return ok;
}

bool RegGetDword(HKEY root, const std::string &key, const std::string &name, DWORD *out)
{
    HKEY h;
    if (RegOpenKeyEx(root, key, 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    // A value of more than 4 bytes gives ERROR_MORE_DATA and so false, as does any type other than
    // REG_DWORD.
    DWORD type = 0, size = 4, v = 0;
    bool ok = RegQueryValueEx(h, name, nullptr, &type, reinterpret_cast<BYTE *>(&v), &size) ==
                  ERROR_SUCCESS &&
              type == REG_DWORD;
    if (ok)
        *out = v;
    RegCloseKey(h);
    return ok;
}

bool RegKeyExists(HKEY root, const std::string &key)
{
    HKEY h;
    if (RegOpenKeyEx(root, key, 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

namespace
{
// The names of one map (values or subkeys) of the key at key in the hive
// rootKey, as stored now; none when there is no such hive or key.
template <typename Map>
std::vector<std::string> names_in(HKEY rootKey, const std::string &key, Map Key::*map)
{
    std::lock_guard lk(g_mu);
    std::vector<std::string> out;
    // Only the hive handles are accepted here, not opened keys, and key is a path below the hive.
    if (!hive_file(rootKey))
        return out;
    Key root = load(rootKey);
    std::vector<std::string> path;
    for (auto &p : split_path(key))
        path.push_back(lower(p));
    // Names come in their stored case, ordered by their lower-case forms.
    if (Key *k = walk(root, path))
        for (auto &[n, entry] : k->*map)
            out.push_back(entry.name);
    return out;
}
} // namespace

std::vector<std::string> RegValueNames(HKEY rootKey, const std::string &key)
{
    return names_in(rootKey, key, &Key::values);
}

std::vector<std::string> RegSubkeyNames(HKEY rootKey, const std::string &key)
{
    return names_in(rootKey, key, &Key::children);
}

} // namespace pcwin
