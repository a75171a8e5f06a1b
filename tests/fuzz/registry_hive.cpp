// The registry's reading of a hive file (as left on disk by any version, or
// edited by hand): the input is the current user's hive; every key and
// value is then walked and read the way the viewer reads its settings, and
// one value is written and read back through a save and a fresh load.
#include <pcwin/services.h>

#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include "scratch_root.h"

using namespace pcwin;

namespace
{

std::string hive_file;

void walk(const std::string &key, int depth)
{
    if (depth > 8)
        return;
    HKEY h = 0;
    if (RegOpenKeyEx(HKEY_CURRENT_USER, key, 0, KEY_READ, &h) != ERROR_SUCCESS)
        return;
    for (const std::string &name : RegValueNames(HKEY_CURRENT_USER, key)) {
        DWORD type = 0, size = 0;
        if (RegQueryValueEx(h, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            continue;
        std::string buf(size, '\0');
        DWORD got = size;
        RegQueryValueEx(h, name, nullptr, &type, reinterpret_cast<BYTE *>(buf.data()), &got);
        // A buffer one byte short must be refused, not overrun.
        if (size > 0) {
            std::string small(size - 1, '\0');
            DWORD less = size - 1;
            if (RegQueryValueEx(h, name, nullptr, &type, reinterpret_cast<BYTE *>(small.data()),
                                &less) == ERROR_SUCCESS)
                __builtin_trap();
        }
    }
    RegCloseKey(h);
    for (const std::string &sub : RegSubkeyNames(HKEY_CURRENT_USER, key)) {
        std::string path = key;
        if (!path.empty())
            path += '\\';
        path += sub;
        walk(path, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const std::string registry = fuzz::make_scratch_root("registry", {}) + "/registry";
    mkdir(registry.c_str(), 0700);
    hive_file = registry + "/HKCU.reg";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        std::ofstream f(hive_file, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    walk("", 0);
    const std::string key = "Software\\Fuzz";
    const std::string value = "a \"quoted\"\\ value\n";
    if (RegSetString(HKEY_CURRENT_USER, key, "Name", value) == ERROR_SUCCESS) {
        std::string back;
        if (!RegGetString(HKEY_CURRENT_USER, key, "Name", &back) || back != value)
            __builtin_trap();
    }
    return 0;
}
