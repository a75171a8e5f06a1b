// The registry store, Windows paths and user folders.
#include <pcwin/services.h>

#include <cam_test/root.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace pcwin;

// Exercises one HKCU key end to end: the creation disposition, case-blind lookup of keys and
// values, the sizes RegQueryValueEx reports, refused input, a closed handle, and what reaches the
// hive file.
TEST(Registry, CreateDispositionAndValues)
{
    // Each test gets a fresh root, and the hive file sits under it. The key must not exist yet,
    // which the REG_CREATED_NEW_KEY check relies on.
    cam_test::TempRoot root;
    HKEY k;
    DWORD disp = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\TOVIN\\Vexor", 0, nullptr,
                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    DWORD v = 50;
    // A REG_DWORD value takes exactly 4 bytes; the write of 2 bytes under Bad further down is
    // refused.
    ASSERT_EQ(RegSetValueEx(k, "VOLUME", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4),
              ERROR_SUCCESS);
    // Backslashes, quotes and a newline must survive the line-based hive file and come back
    // unchanged from RegGetString. sizeof counts the closing zero, so the value is 26 bytes.
    const char text[] = "C:\\Users\\viewer \"quoted\"\n";
    ASSERT_EQ(
        RegSetValueEx(k, "SnapDir", 0, REG_SZ, reinterpret_cast<const BYTE *>(text), sizeof text),
        ERROR_SUCCESS);
    RegCloseKey(k);

    // Keys and value names are found without regard to case.
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "software\\tovin\\VEXOR", 0, nullptr,
                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, &disp),
              ERROR_SUCCESS);
    // A differently cased path reopens the same key, so the disposition is
    // REG_OPENED_EXISTING_KEY.
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    // Each row is one query. bufsize goes in as the buffer size; st, type and size_out are the
    // status, type and size expected back.
    struct Case {
        const char *name;
        DWORD bufsize;
        LSTATUS st;
        DWORD type;
        DWORD size_out;
    } cases[] = {
        {"volume", 4, ERROR_SUCCESS, REG_DWORD, 4},
        {"snapdir", 260, ERROR_SUCCESS, REG_SZ, sizeof text},
        {"SnapDir", 5, ERROR_MORE_DATA, REG_SZ, sizeof text},
        {"Mute", 4, ERROR_FILE_NOT_FOUND, 0, 4},
    };
    // SnapDir with a 5-byte buffer gets ERROR_MORE_DATA, yet still reports REG_SZ and the full 26
    // bytes it needs. Mute does not exist, so type stays 0 and size keeps the 4 it was given.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BYTE buf[300] = {};
        DWORD type = 0, size = c.bufsize;
        EXPECT_EQ(RegQueryValueEx(k, c.name, nullptr, &type, buf, &size), c.st);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size_out);
        // Only a complete read is compared; the buffer left by ERROR_MORE_DATA is not checked.
        if (c.st == ERROR_SUCCESS && c.type == REG_SZ) {
            EXPECT_STREQ(reinterpret_cast<char *>(buf), text);
        }
    }
    // The refused write leaves no Bad value: the name list at the end holds only SnapDir and
    // VOLUME.
    EXPECT_EQ(RegSetValueEx(k, "Bad", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 2),
              ERROR_INVALID_PARAMETER);
    RegCloseKey(k);
    // A closed handle gives ERROR_INVALID_HANDLE, here with every out pointer null.
    EXPECT_EQ(RegQueryValueEx(k, "volume", nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);

    // The hive file is private to the user and holds what was written.
    struct stat st;
    // The HKCU hive is one file under the root's registry folder.
    ASSERT_EQ(stat(root.path("/registry/HKCU.reg").c_str(), &st), 0);
    // Permission bits 0600: read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string s;
    // RegGetString reads by root key and path without an open handle and returns the text with its
    // newline intact.
    ASSERT_TRUE(RegGetString(HKEY_CURRENT_USER, "Software\\TOVIN\\Vexor", "SnapDir", &s));
    EXPECT_EQ(s, std::string(text));
    // Names come back in the case they were set (VOLUME, not the volume used to query), and not in
    // the order they were set.
    EXPECT_EQ(RegValueNames(HKEY_CURRENT_USER, "Software\\TOVIN\\Vexor"),
              (std::vector<std::string>{"SnapDir", "VOLUME"}));
}

// Opening never creates a key, deleting a key that has subkeys is refused, and RegDeleteTree
// removes a key with everything under it.
TEST(Registry, OpenMissingAndDelete)
{
    cam_test::TempRoot root;
    HKEY k;
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Nothing", 0, KEY_READ, &k),
              ERROR_FILE_NOT_FOUND);
    // Setting the default (empty-named) value of A\B\C also creates A and A\B, and the delete
    // checks below depend on that.
    RegSetString(HKEY_CLASSES_ROOT, "A\\B\\C", "", "x");
    EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, "A\\B"), ERROR_ACCESS_DENIED); // has a subkey
    // The tree delete matches a\b without regard to case and takes C with it.
    EXPECT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, "a\\b"), ERROR_SUCCESS);
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, "A\\B"));
    // Only the named subtree goes; its parent A stays.
    EXPECT_TRUE(RegKeyExists(HKEY_CLASSES_ROOT, "A"));
    // Deleting a key that is already gone reports ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, "A\\B"), ERROR_FILE_NOT_FOUND);
}

// A damaged line costs that line only, whatever is wrong with it: every
// hive below holds one sound value "Ok" (42) after its damaged line, and
// the damaged value is not loaded.
TEST(Registry, MalformedLinesAreSkipped)
{
    // Each entry gets a newline appended after it, so entries that lack one of their own (the cut
    // escape, the bare =) still end before Ok. The two entries holding a zero byte are built with
    // explicit lengths, 14 and 5, so the bytes after the zero are kept.
    const std::string cases[] = {
        "\"A\"=dword:zz\n",
        "\"\\xzz\"=dword:1\n", /* bad escape in the name */
        "\"\\x4\"=dword:1\n",  /* escape cut by the quote */
        "\"\\x",               /* escape cut by the line's end */
        "\"A\"=dword:ffffffffff\n",
        "\"A\"=dword:-1\n",
        "\"A\"=dword:12zz\n",
        "\"A\"=dword:\n",
        "\"A\"=sz:\"unterminated\n",
        "\"A\"=sz:\"x\"trailing\n",
        "\"A\"=hex(99999999999999999999):00\n",
        "\"A\"=hex(x):00\n",
        "\"A\"=hex(3):0g\n",
        "\"A\"=hex(3):012\n",
        "\"A\"=qword:1\n",
        "\"A\"\n",
        "\"A\"=",
        std::string("\"A\"=dword:\0\xff\x80\n", 14),
        std::string("\xff\xfe\x00\x01\n", 5),
        "garbage\n",
    };
    // Each case gets its own root and hive, so a line damaged in one case cannot reach the next.
    for (const std::string &bad : cases) {
        SCOPED_TRACE(bad);
        cam_test::TempRoot root;
        // The hive holds a header line, the key line for Software\X, the damaged line, and then
        // the sound value.
        cam_test::write_file(root.path("/registry/HKCU.reg"), "pcwin registry 1\n[Software\\X]\n" +
                                                                  bad +
                                                                  "\n\"Ok\"=dword:0000002a\n");
        DWORD v = 0;
        // No form of A loads, including one too wide for 32 bits (ffffffffff), a signed one (-1)
        // and one with trailing junk (12zz).
        EXPECT_FALSE(RegGetDword(HKEY_CURRENT_USER, "Software\\X", "A", &v));
        EXPECT_TRUE(RegGetDword(HKEY_CURRENT_USER, "Software\\X", "Ok", &v));
        // Hex 0000002a is 42.
        EXPECT_EQ(v, 42u);
    }
}

// A key line with a bad escape names no key: its values go nowhere, the
// keys after it load.
TEST(Registry, MalformedKeyLinesAreSkipped)
{
    // Three damaged percent escapes in a key name: a non-hex pair, one digit cut by the bracket,
    // and a bare percent sign.
    for (const char *bad : {"[Software\\%zz]", "[Software\\%4]", "[Software\\%]"}) {
        SCOPED_TRACE(bad);
        cam_test::TempRoot root;
        // B follows the bad key line and so belongs to no key; the valid key line after it starts
        // loading again.
        cam_test::write_file(root.path("/registry/HKCU.reg"),
                             std::string("pcwin registry 1\n") + bad +
                                 "\n\"B\"=dword:1\n[Software\\X]\n\"Ok\"=dword:0000002a\n");
        DWORD v = 0;
        EXPECT_TRUE(RegGetDword(HKEY_CURRENT_USER, "Software\\X", "Ok", &v));
        EXPECT_EQ(v, 42u);
    }
}

// Maps Windows paths onto the root's per-drive folders. It checks that attributes, the current
// folder, relative creation and the user folders all agree with that mapping.
TEST(Paths, DriveMapTable)
{
    cam_test::TempRoot root;
    // Creates the user folders under the root; without it C:\Users\viewer would not exist for the
    // attribute and current-folder checks.
    EnsureUserFolders();
    // A lower-case drive letter and forward slashes map the same way, and a trailing slash is
    // dropped. In C:\a\..\..\b the second .. would climb above drive_c and is dropped, giving
    // drive_c/b. D: maps to drive_d even though only C: is reported.
    struct Case {
        const char *win;
        std::string mapped;
    } cases[] = {
        {"C:\\Users\\viewer", root.dir() + "/drive_c/Users/viewer"},
        {"c:/Users/viewer/", root.dir() + "/drive_c/Users/viewer"},
        {"C:\\a\\..\\..\\b", root.dir() + "/drive_c/b"},
        {"D:\\x", root.dir() + "/drive_d/x"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MapWindowsPath(c.win), c.mapped) << c.win;
    // Bit 0 is A:, so 1 << 2 is C: alone.
    EXPECT_EQ(GetLogicalDrives(), 1u << 2); // C: only
    EXPECT_EQ(GetFileAttributesA("C:\\Users\\viewer"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesA("C:\\Users\\nobody"), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(SetCurrentDirectoryA("C:\\Users\\viewer"));
    EXPECT_EQ(GetCurrentDirectoryString(), "C:\\Users\\viewer");
    // A failed change leaves the current folder as it was.
    EXPECT_FALSE(SetCurrentDirectoryA("C:\\Users\\nobody"));
    EXPECT_EQ(GetCurrentDirectoryString(), "C:\\Users\\viewer");
    // Relative paths resolve against the current folder.
    EXPECT_TRUE(CreateDirectoryA("snaps", nullptr));
    // The relative snaps was made under the current folder, C:\Users\viewer.
    EXPECT_EQ(GetFileAttributesA("C:\\Users\\viewer\\snaps"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(CreateDirectoryA("snaps", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Missing parents are not created, so this create fails.
    EXPECT_FALSE(CreateDirectoryA("C:\\no\\such\\parent", nullptr));
    std::string desk;
    // This variant fills a std::string; the common desktop maps under the Public profile.
    ASSERT_TRUE(SHGetSpecialFolderPathA(0, &desk, CSIDL_COMMON_DESKTOPDIRECTORY, FALSE));
    EXPECT_EQ(desk, "C:\\Users\\Public\\Desktop");
    EXPECT_EQ(GetEnvironmentVariableString("USERPROFILE"), "C:\\Users\\viewer");
    SetCurrentDirectoryA("C:\\");
}

// A temporary name is made by creating the file, so two calls never give
// the same one and an existing file is never touched; a folder that does
// not exist gives 0.
TEST(Paths, TempFileNamesAreCreatedUniqueInTheirFolder)
{
    cam_test::TempRoot root;
    EnsureUserFolders();
    std::string a, b;
    // The folder works with or without a trailing backslash. The second call gets a new name
    // because the first call's file now exists.
    const UINT na = GetTempFileNameA("C:\\Users\\viewer", "video", 0, &a);
    const UINT nb = GetTempFileNameA("C:\\Users\\viewer\\", "video", 0, &b);
    ASSERT_NE(na, 0u);
    ASSERT_NE(nb, 0u);
    EXPECT_NE(a, b);
    // Only the first three characters of the prefix are used: video becomes vid.
    EXPECT_TRUE(a.starts_with("C:\\Users\\viewer\\vid")) << a;
    EXPECT_TRUE(a.ends_with(".TMP")) << a;
    EXPECT_EQ(GetFileAttributesA(a), FILE_ATTRIBUTE_NORMAL);
    // The created file is empty.
    EXPECT_EQ(cam_test::read_file(MapWindowsPath(b)), "");
    EXPECT_TRUE(DeleteFileA(a));
    EXPECT_TRUE(DeleteFileA(b));

    std::string named;
    // A non-zero number is used as given, written as upper-case hex after the prefix, and
    // returned.
    EXPECT_EQ(GetTempFileNameA("C:\\", "ab", 0x1F2A, &named), 0x1F2Au);
    EXPECT_EQ(named, "C:\\ab1F2A.TMP");
    EXPECT_EQ(GetFileAttributesA(named), INVALID_FILE_ATTRIBUTES); // only named

    // A missing folder gives 0 and sets ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(GetTempFileNameA("C:\\no such folder", "vid", 0, &named), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}
