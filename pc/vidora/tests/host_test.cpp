// vidora-host as a page's container: registration, scripted calls, events
// and the picture.
#include <cambase/base.h>
#include <pcwin/ocx.h>

#include <cam_test/root.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{

// Runs the vidora-host program against the test's root, with the given arguments after --root, and
// returns its exit status and captured output; each run is allowed 60 seconds.
SpawnResult host(const cam_test::TempRoot &root, std::vector<std::string> args)
{
    std::vector<std::string> argv = {CAM_BIN_DIR "/vidora-host", "--root", root.dir()};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions o;
    o.timeout_ms = 60000;
    return spawn(argv, o);
}

// Registry path of the control's class key, the base for most lookups in RegisterAndUnregister.
const std::string kClass = "CLSID\\{515B35BF-9D0F-45E8-B6F2-CAE35A987675}";

} // namespace

TEST(Host, RegisterAndUnregister)
{
    // The registry the host writes lives under this root, in the file checked below, and the test
    // process reads it through the same registry calls.
    cam_test::TempRoot root;
    SpawnResult r = host(root, {"--register"});
    // Output and error text are printed only when the host fails.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    using namespace pcwin;
    std::string s;
    ASSERT_TRUE(RegGetString(HKEY_CLASSES_ROOT, kClass, "", &s));
    EXPECT_EQ(s, "KESTRO Vidora Control");
    ASSERT_TRUE(RegGetString(HKEY_CLASSES_ROOT, kClass + "\\ProgID", "", &s));
    EXPECT_EQ(s, "Vidora.VexorCtrl.1");
    ASSERT_TRUE(RegGetString(HKEY_CLASSES_ROOT, "Vidora.VexorCtrl.1\\CLSID", "", &s));
    EXPECT_EQ(s, "{515B35BF-9D0F-45E8-B6F2-CAE35A987675}");
    ASSERT_TRUE(RegGetString(HKEY_CLASSES_ROOT, kClass + "\\MiscStatus\\1", "", &s));
    EXPECT_EQ(s, "131473");
    ASSERT_TRUE(RegGetString(HKEY_CLASSES_ROOT, kClass + "\\Version", "", &s));
    EXPECT_EQ(s, "6.0");
    ASSERT_TRUE(RegGetString(HKEY_CLASSES_ROOT, kClass + "\\InprocServer32", "ThreadingModel", &s));
    EXPECT_EQ(s, "Apartment");
    // The server is the control's library, not the host program or the layer.
    ASSERT_TRUE(RegGetString(HKEY_CLASSES_ROOT, kClass + "\\InprocServer32", "", &s));
    // Only the end of the path is checked, so the library's directory may be anywhere.
    EXPECT_TRUE(s.ends_with("/libvidora.so")) << s;
    ASSERT_TRUE(RegGetString(HKEY_CLASSES_ROOT,
                             "TypeLib\\{4925F741-6FFD-49C7-ACEF-E0E4E7606CC6}\\6.0", "", &s));
    EXPECT_EQ(s, "VEXORLib");
    // Both categories must be listed under the class's Implemented Categories key.
    for (const char *cat : {pcwin::CATID_SafeForScripting, pcwin::CATID_SafeForInitializing})
        EXPECT_TRUE(RegKeyExists(HKEY_CLASSES_ROOT, kClass + "\\Implemented Categories\\" + cat));
    // The category's description is the value named 409 under its Component Categories key.
    ASSERT_TRUE(RegGetString(
        HKEY_CLASSES_ROOT, std::string("Component Categories\\") + pcwin::CATID_SafeForInitializing,
        "409", &s));
    EXPECT_EQ(s, "Controls safely initializable from persistent data");
    struct stat st;
    ASSERT_EQ(stat(root.path("/registry/HKCR.reg").c_str(), &st), 0);
    // Masking with 0777 keeps the permission bits; 0600 means the registry file is readable and
    // writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    r = host(root, {"--unregister"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, kClass));
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, "Vidora.VexorCtrl.1"));
    EXPECT_FALSE(
        RegKeyExists(HKEY_CLASSES_ROOT, "TypeLib\\{4925F741-6FFD-49C7-ACEF-E0E4E7606CC6}"));
    // Unregistering also leaves no key for this second class id.
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, "CLSID\\{81BB1AF4-E9F4-40DE-8140-86A3B4B219E5}"));
}

TEST(Host, ScriptedCalls)
{
    cam_test::TempRoot root;
    // The page parameters come both as a PARAM tag and as a bare name=value line; both forms must
    // reach the control, as the rtspstream and HttpPort lines show.
    cam_test::write_file(root.path("/page.params"),
                         "<PARAM NAME=\"RTSPStream\" VALUE=\"TCP\">\nHttpPort=8080\n");
    SpawnResult r = host(root, {"--params", root.path("/page.params"),
                                "--set",    "MediaURL=rtsp://cam/live",
                                "-e",       "get MediaUsername",
                                "-e",       "get NetworkTimeout",
                                "-e",       "put NetworkTimeout 40000",
                                "-e",       "get NoSuchName",
                                "-e",       "GET mediausername",
                                "-e",       "get rtspstream",
                                "-e",       "get HttpPort",
                                "-e",       "get MediaURL",
                                "-e",       "put VOLUME 101",
                                "-e",       "call Snap",
                                "-e",       "png " + root.path("/out.png")});
    // Besides the status, the bad command leaves no line on standard output and does not stop the
    // run: every later command still prints. Refused calls print the call, the dispatch error's
    // name and its HRESULT in hex.
    ASSERT_EQ(r.status, 1) << r.out << r.err; // "GET" is no command
    EXPECT_EQ(r.out, "MediaUsername = admin\n"
                     "NetworkTimeout = 15000\n"
                     "put NetworkTimeout: DISP_E_OVERFLOW 0x8002000A\n"
                     "get NoSuchName: DISP_E_UNKNOWNNAME 0x80020006\n"
                     "rtspstream = TCP\n"
                     "HttpPort = 8080\n"
                     "MediaURL = rtsp://cam/live\n"
                     "put VOLUME: DISP_E_MEMBERNOTFOUND 0x80020003\n"
                     "Snap() = True\n"
                     "png " +
                         root.path("/out.png") + " 320x240\n");
    // The PNG signature's bytes one to three spell PNG; the size check only rules out an empty or
    // cut-short file.
    std::string png = cam_test::read_file(root.path("/out.png"));
    ASSERT_GT(png.size(), 100u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // The per-user settings the control made on its first start.
    pcwin::DWORD v;
    // VOLUME is 50, not 101: the put was refused, so the value written at first start is what
    // remains.
    ASSERT_TRUE(
        pcwin::RegGetDword(pcwin::HKEY_CURRENT_USER, "Software\\TOVIN\\Vexor", "VOLUME", &v));
    EXPECT_EQ(v, 50u);
}

TEST(Host, WaitForAnEventThatDoesNotCome)
{
    cam_test::TempRoot root;
    // The wait gives up after 200 ms; save still runs afterwards and prints each property it
    // saved.
    SpawnResult r = host(root, {"-e", "wait OnConnected 200ms", "-e", "save"});
    // Status 1 comes from the timed-out wait; find is used because other lines appear in the
    // output too.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("timeout waiting for OnConnected\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("saved MediaPassword = \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("saved NetworkTimeout = 15000\n"), std::string::npos) << r.out;
}

// The command line says what it takes and refuses what it cannot do:
// --help prints the usage, --window with it, and exits 0; a --set of a name
// the control does not have is refused before anything runs (names are
// case-insensitive, as a page's are); --window without a display says so
// and exits 1 rather than run with no window.
TEST(Host, TheCommandLineSaysWhatItTakesAndRefusesWhatItCannotDo)
{
    cam_test::TempRoot root;
    SpawnResult r = host(root, {"--help"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("[--window]"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");

    r = host(root, {"--set", "MediaURI=rtsp://cam/live", "-e", "get MediaURL"});
    // Status 2 and empty output: the misspelled name is refused before the get command runs.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--set MediaURI: no such property"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // The same name in lower case is accepted.
    r = host(root, {"--set", "mediaurl=rtsp://cam/live", "-e", "get MediaURL"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("MediaURL = rtsp://cam/live"), std::string::npos) << r.out;

    /* No display, or one that cannot be opened: the host says which and
       ends. */
    SpawnOptions o;
    o.timeout_ms = 30000;
    // Each case gives the env arguments that shape DISPLAY, either removing it or pointing it at
    // display :999, and the message the host must print.
    const struct {
        std::vector<std::string> display;
        const char *said;
    } cases[] = {
        {{"-u", "DISPLAY"}, "no display for the window (DISPLAY is not set)"},
        {{"DISPLAY=:999"}, "no display for the window (cannot open DISPLAY :999)"},
    };
    for (const auto &c : cases) {
        // env strips WAYLAND_DISPLAY and SDL_VIDEODRIVER so that values inherited from the test's
        // environment cannot take part.
        std::vector<std::string> argv = {"env", "-u", "WAYLAND_DISPLAY", "-u", "SDL_VIDEODRIVER"};
        argv.insert(argv.end(), c.display.begin(), c.display.end());
        argv.insert(argv.end(),
                    {CAM_BIN_DIR "/vidora-host", "--root", root.dir(), "--window", "-e", "quit"});
        r = spawn(argv, o);
        // A host that runs on until the 30-second timeout fails here, apart from the status and
        // message checks.
        EXPECT_FALSE(r.timed_out) << "the host ran on with no window";
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}
