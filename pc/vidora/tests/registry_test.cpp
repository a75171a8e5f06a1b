// The viewer's registry settings and folder rules.
#include "vidora_fixture.h"

using namespace vidora_test;

// A fresh root: creating the control makes the key with its four values.
TEST(RegistrySettings, FirstUse)
{
    cam_test::TempRoot root;
    Embedded e;
    EXPECT_EQ(reg_dword("Mute"), 0);
    EXPECT_EQ(reg_dword("VOLUME"), 50);
    EXPECT_EQ(reg_string("SnapDir"), "C:\\Users\\viewer");
    EXPECT_EQ(reg_string("RecDir"), "C:\\Users\\viewer");
    EXPECT_EQ(e.ctrl->snapDir, "C:\\Users\\viewer");
    EXPECT_EQ(e.ctrl->MyEdit_Rec.GetWindowText(), "C:\\Users\\viewer");
    EXPECT_EQ(e.ctrl->snapTip.GetText(), "C:\\Users\\viewer");
    EXPECT_EQ(e.ctrl->volumeSlider.GetPos(), 50);
    EXPECT_EQ(e.ctrl->mute, 0);
}

// What is stored before the control starts, and what it starts with.
TEST(RegistrySettings, StoredValuesTable)
{
    struct Value {
        const char *name;
        DWORD type;
        std::string data; // REG_SZ text, or a number for REG_DWORD
    };
    struct Case {
        const char *what;
        std::vector<Value> stored;
        int volume, mute;
        std::string snap, rec;            // what the control uses
        std::string reg_volume, reg_snap; // what the registry holds afterwards
    } cases[] = {
        {"volume 101 starts at 50",
         {{"VOLUME", REG_DWORD, "101"}},
         50,
         0,
         "C:\\Users\\viewer",
         "C:\\Users\\viewer",
         "50",
         "C:\\Users\\viewer"},
        {"volume 100 stays",
         {{"VOLUME", REG_DWORD, "100"}, {"Mute", REG_DWORD, "1"}},
         100,
         1,
         "C:\\Users\\viewer",
         "C:\\Users\\viewer",
         "100",
         "C:\\Users\\viewer"},
        {"volume of the wrong type",
         {{"VOLUME", REG_SZ, "70"}},
         50,
         0,
         "C:\\Users\\viewer",
         "C:\\Users\\viewer",
         "50",
         "C:\\Users\\viewer"},
        {"an existing key without RecDir",
         {{"SnapDir", REG_SZ, "C:\\Users\\viewer\\Desktop"}},
         50,
         0,
         "C:\\Users\\viewer\\Desktop",
         "C:\\Users\\viewer",
         "50",
         "C:\\Users\\viewer\\Desktop"},
        {"an empty folder is kept; the control uses the common desktop",
         {{"SnapDir", REG_SZ, ""}},
         50,
         0,
         "C:\\Users\\Public\\Desktop",
         "C:\\Users\\viewer",
         "50",
         ""},
        {"a folder too long for the buffer is replaced",
         {{"SnapDir", REG_SZ, "C:\\" + std::string(300, 'a')}},
         50,
         0,
         "C:\\Users\\viewer",
         "C:\\Users\\viewer",
         "50",
         "C:\\Users\\viewer"},
        {"a folder of the wrong type is replaced",
         {{"SnapDir", REG_DWORD, "5"}},
         50,
         0,
         "C:\\Users\\viewer",
         "C:\\Users\\viewer",
         "50",
         "C:\\Users\\viewer"},
        {"a missing folder one level down is made",
         {{"SnapDir", REG_SZ, "C:\\Users\\viewer\\snaps"}},
         50,
         0,
         "C:\\Users\\viewer\\snaps",
         "C:\\Users\\viewer",
         "50",
         "C:\\Users\\viewer\\snaps"},
        {"a folder that cannot be made gives the common desktop",
         {{"SnapDir", REG_SZ, "Q:\\nowhere"}},
         50,
         0,
         "C:\\Users\\Public\\Desktop",
         "C:\\Users\\viewer",
         "50",
         "Q:\\nowhere"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cam_test::TempRoot root;
        HKEY k;
        ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, vidora::kRegistryKey, 0, nullptr, 0,
                                 KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        for (const Value &v : c.stored) {
            if (v.type == REG_DWORD) {
                DWORD d = static_cast<DWORD>(std::stoul(v.data));
                RegSetValueEx(k, v.name, 0, REG_DWORD, reinterpret_cast<BYTE *>(&d), 4);
            } else {
                RegSetValueEx(k, v.name, 0, REG_SZ, reinterpret_cast<const BYTE *>(v.data.c_str()),
                              static_cast<DWORD>(v.data.size() + 1));
            }
        }
        RegCloseKey(k);
        Embedded e;
        EXPECT_EQ(e.ctrl->volume, c.volume);
        EXPECT_EQ(e.ctrl->volumeSlider.GetPos(), c.volume);
        EXPECT_EQ(e.ctrl->mute, c.mute);
        EXPECT_EQ(e.ctrl->muteButton.GetCheck(), c.mute);
        EXPECT_EQ(e.ctrl->snapDir, c.snap);
        EXPECT_EQ(e.ctrl->recordDir, c.rec);
        EXPECT_EQ(std::to_string(reg_dword("VOLUME")), c.reg_volume);
        EXPECT_EQ(reg_string("SnapDir"), c.reg_snap);
    }
}

// The read routines on their own: a read that creates the key seeds it with
// the current folder; with a key there, a missing value gets %USERPROFILE%.
TEST(RegistrySettings, ReadRoutines)
{
    cam_test::TempRoot root;
    EnsureUserFolders();
    CVexorCtrl c;
    std::string out;
    EXPECT_EQ(c.ReadSnapDirValue(&out, "C:\\seed"), ERROR_SUCCESS);
    EXPECT_EQ(out, "C:\\seed");
    EXPECT_EQ(reg_string("SnapDir"), "C:\\seed");
    EXPECT_EQ(c.ReadRecDirValue(&out, "C:\\seed"), ERROR_SUCCESS);
    EXPECT_EQ(out, "C:\\Users\\viewer");
    DWORD v = 0;
    EXPECT_EQ(c.ReadRegistryDword("Fresh", &v, 7), ERROR_SUCCESS);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(reg_dword("Fresh"), 7);
    c.WriteRegistryDword("Fresh", 9);
    EXPECT_EQ(c.ReadRegistryDword("fresh", &v, 7), ERROR_SUCCESS);
    EXPECT_EQ(v, 9u);
}

TEST(Folders, PresentDriveAndUsableTable)
{
    cam_test::TempRoot root;
    EnsureUserFolders();
    cam_test::write_file(root.path("/drive_c/file.txt"), "x");
    struct Case {
        const char *path;
        int present, usable_folder, usable_any;
    } cases[] = {
        {"C:\\Users\\viewer", 1, 1, 1},
        {"c:\\does\\not\\exist", 1, 1, 1}, // a present drive is enough
        {"Q:\\x", 0, 0, 0},                // no drive Q:
        {"C", 0, 0, 0},
        {"", 0, 0, 0},
        {"file.txt", 0, 0, 0}, // relative to C:\ after the chdir below
    };
    SetCurrentDirectoryA("C:\\");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(vidora::IsPresentDrivePath(c.path), c.present);
        EXPECT_EQ(vidora::IsUsableFolder(c.path, 1), c.usable_folder);
    }
    // A file is usable only when a folder is not required.
    EXPECT_EQ(vidora::IsUsableFolder("file.txt", 1), 0);
    EXPECT_EQ(vidora::IsUsableFolder("file.txt", 0), 1);
}

// The folder properties a script sets: absolute drive paths with at most
// one new level; the registry follows.
TEST(Folders, ScriptFolderRulesTable)
{
    cam_test::TempRoot root;
    Embedded e;
    struct Case {
        const char *path;
        HRESULT hr;
    } cases[] = {
        {"C:\\Users\\viewer\\new", S_OK}, // one new level: accepted, not made
        {"C:\\Users\\viewer", S_OK},
        {"C:\\", S_OK},
        {"C:\\Users\\viewer\\a\\b", E_INVALIDARG}, // two new levels
        {"C:\\Users\\..\\Windows", E_INVALIDARG},
        {"C:\\Users\\viewer\\x\ty", E_INVALIDARG},
        {"relative\\dir", E_INVALIDARG},
        {"\\\\server\\share", E_INVALIDARG},
        {"C:", E_INVALIDARG},
        {"", E_INVALIDARG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string before = reg_string("RecDir");
        EXPECT_EQ(e.put("RecordDir", Variant::Str(c.path)), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(reg_string("RecDir"), c.path);
            EXPECT_EQ(e.get("RecordDir"), Variant::Str(c.path));
            EXPECT_EQ(e.ctrl->recTip.GetText(), c.path);
        } else {
            EXPECT_EQ(reg_string("RecDir"), before);
        }
    }
    EXPECT_EQ(GetFileAttributesA("C:\\Users\\viewer\\new"), INVALID_FILE_ATTRIBUTES);
    // The edit keeps showing what it showed.
    EXPECT_EQ(e.ctrl->MyEdit_Rec.GetWindowText(), "C:\\Users\\viewer");
    EXPECT_EQ(e.put("SnapDir", Variant::Str("C:\\Users\\viewer\\snaps")), S_OK);
    EXPECT_EQ(reg_string("SnapDir"), "C:\\Users\\viewer\\snaps");
}

TEST(Folders, BrowseCommands)
{
    cam_test::TempRoot root;
    Embedded e;
    std::string title_seen;
    // Cancel: the current folder is still written.
    SetFolderBrowserHook([&](HWND, const std::string &title, std::string *) {
        title_seen = title;
        return false;
    });
    e.put("SnapDir", Variant::Str("C:\\Users\\viewer\\later"));
    RegSetString(HKEY_CURRENT_USER, vidora::kRegistryKey, "SnapDir", "C:\\elsewhere");
    e.ctrl->SendMessage(WM_COMMAND, MAKEWPARAM(vidora::IDC_SNAP_BROWSE, BN_CLICKED), 0);
    EXPECT_EQ(title_seen, "Select folder to store snapshots");
    EXPECT_EQ(reg_string("SnapDir"), "C:\\Users\\viewer\\later");
    // A pick on a drive that is not there: shown in the edit, but the folder
    // cannot be made, so the property becomes empty.
    SetFolderBrowserHook([&](HWND, const std::string &title, std::string *p) {
        title_seen = title;
        *p = "Q:\\videos";
        return true;
    });
    e.ctrl->SendMessage(WM_COMMAND, MAKEWPARAM(vidora::IDC_REC_BROWSE, BN_CLICKED), 0);
    EXPECT_EQ(title_seen, "Select folder to store videos");
    EXPECT_EQ(e.ctrl->MyEdit_Rec.GetWindowText(), "Q:\\videos");
    EXPECT_EQ(reg_string("RecDir"), "Q:\\videos");
    EXPECT_EQ(e.ctrl->recordDir, "");
    EXPECT_EQ(e.ctrl->recTip.GetText(), "");
    // A pick on drive C: is usable at once.
    SetFolderBrowserHook([&](HWND, const std::string &, std::string *p) {
        *p = "C:\\Users\\viewer\\clips";
        return true;
    });
    e.ctrl->SendMessage(WM_COMMAND, MAKEWPARAM(vidora::IDC_REC_BROWSE, BN_CLICKED), 0);
    EXPECT_EQ(e.ctrl->recordDir, "C:\\Users\\viewer\\clips");
    SetFolderBrowserHook(nullptr);
}
