// linemix: each option writes its command number into the codec's control
// file under the root, in the order given.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <cambase/base.h>
#include <cam_test/root.h>

namespace
{

// The codec's control file, relative to the test root; imode() reads it back after each run to see
// what the last option wrote.
const char *const IMODE = "/proc/asound/card0/wm8731/imode";

class Linemix : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Each test gets a fresh root, so the codec's directory is made in place under it before
        // linemix runs.
        std::filesystem::create_directories(root.path("/proc/asound/card0/wm8731"));
    }
    // Runs the built linemix with args, pointed at this test's root and a syslog file inside it,
    // and returns its exit status and output.
    SpawnResult run(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {std::string(CAM_BIN_DIR) + "/linemix"};
        argv.insert(argv.end(), args.begin(), args.end());
        SpawnOptions opts;
        opts.timeout_ms = 20000;
        opts.env = {"CAM_ROOT=" + root.dir(), "CAM_SYSLOG_FILE=" + root.path("/syslog.txt")};
        return spawn(argv, opts);
    }
    // Returns the file's whole text, line end included, which is why every expected value ends in
    // "\n".
    std::string imode() { return cam_test::read_file(root.path(IMODE)); }
    cam_test::TempRoot root;
};

TEST_F(Linemix, EachOptionWritesItsCommandNumber)
{
    // Each case runs one option alone. -g adds its value to 1000 after clamping to 0..100: 50
    // gives 1050, 250 and 99999999999 give 1100, -5 gives 1000. -v adds to 2000 clamped to 1..100:
    // 0 and -3 give 2001, 150 gives 2100.
    struct {
        std::vector<std::string> args;
        const char *written;
    } cases[] = {
        {{"-r", "line"}, "1\n"},
        {{"-r", "LINE"}, "1\n"},
        {{"-r", "MIC"}, "0\n"},
        {{"-X", "20"}, "2\n"},
        {{"-X", "0"}, "3\n"},
        {{"-M", "1"}, "4\n"},
        {{"-M", "0"}, "5\n"},
        {{"-L", "1"}, "6\n"},
        {{"-L", "0"}, "7\n"},
        {{"-g", "50"}, "1050\n"},
        {{"-g", "250"}, "1100\n"},
        {{"-g", "-5"}, "1000\n"},
        {{"-v", "0"}, "2001\n"},
        {{"-v", "1"}, "2001\n"},
        {{"-v", "150"}, "2100\n"},
        {{"-v", "-3"}, "2001\n"},
        {{"-g", "99999999999"}, "1100\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        SpawnResult r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(imode(), c.written);
    }
}

TEST_F(Linemix, OptionsRunInOrderAndAnUnknownOneStopsWithTheUsage)
{
    // -h comes third: -g 30 and then -r mic are written, so the file ends holding mic's 0, and -L
    // 1 after -h never runs.
    SpawnResult r = run({"-g", "30", "-r", "mic", "-h", "-L", "1"});
    EXPECT_EQ(r.status, 0) << "asked for";
    // Only the first 30 characters, the usage's first line, are compared.
    EXPECT_EQ(r.out.substr(0, 30), "USAGE: linemix [options | -h]\n");
    EXPECT_EQ(imode(), "0\n") << "the options before it were applied, none after";

    /* A mistake is not a success: a script must learn that the rest was
     * not set. */
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-r", "line", "-q", "-L", "1"}, {"-r", "line", "-L"}}) {
        // args[2] is the faulty option: an unknown -q, or -L with no value.
        SCOPED_TRACE(args[2]);
        SpawnResult bad = run(args);
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(bad.out.substr(0, 30), "USAGE: linemix [options | -h]\n");
        // -r line ran before the mistake, so the file holds 1; a -L 1 that ran would have left 6.
        EXPECT_EQ(imode(), "1\n");
    }
}

TEST_F(Linemix, TextThatIsNotAWholeNumberStopsWithTheUsageAndNeverReachesTheShellLine)
{
    for (const char *bad : {"5; touch PWNED", "", "12dB", " 7", "0x10"}) {
        std::string arg = bad;
        // Puts the marker under the root, so a command that did run would leave a file the last
        // check can find.
        if (auto at = arg.find("PWNED"); at != std::string::npos)
            arg.replace(at, 5, root.path("/pwned"));
        SCOPED_TRACE(arg);
        // The bad value sits between two good options: -L 1 must be written and -M 1, which would
        // write 4, must not.
        SpawnResult r = run({"-L", "1", "-g", arg, "-M", "1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.substr(0, 30), "USAGE: linemix [options | -h]\n");
        EXPECT_EQ(imode(), "6\n") << "the option before it was applied, none after";
    }
    EXPECT_FALSE(std::filesystem::exists(root.path("/pwned")));
}

TEST_F(Linemix, APathUnderARootWithABlankAndASemicolonStaysInsideIt)
{
    /* Unquoted, the line would write "<root>/lm" and run the rest as a command
     * in the working directory (the test's root). */
    std::string weird = root.path("/lm root;touch INJECTED;x");
    std::filesystem::create_directories(weird + "/proc/asound/card0/wm8731");
    std::vector<std::string> argv = {std::string(CAM_BIN_DIR) + "/linemix", "-r", "line"};
    SpawnOptions opts;
    opts.timeout_ms = 20000;
    opts.env = {"CAM_ROOT=" + weird, "CAM_SYSLOG_FILE=" + root.path("/syslog.txt")};
    std::filesystem::path here = std::filesystem::current_path();
    // A split command would create INJECTED and lm in the working directory, so it is the root
    // here; it is restored right after the run so later tests keep theirs.
    std::filesystem::current_path(root.dir());
    SpawnResult r = spawn(argv, opts);
    std::filesystem::current_path(here);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(cam_test::read_file(weird + IMODE), "1\n");
    EXPECT_FALSE(std::filesystem::exists(root.path("/INJECTED")));
    EXPECT_FALSE(std::filesystem::exists(root.path("/lm")));
}

} // namespace
