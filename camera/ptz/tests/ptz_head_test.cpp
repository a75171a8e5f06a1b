// libptz_bay on a line: ptzhost drives the plug-in, ptzsim plays the pan/tilt
// head (its queries, absolute moves, presets and its boot loader) and logs
// every frame it took.
#include "frames.h"

#include "cam_test/child.h"
#include "cam_test/root.h"
#include "cam_test/util.h"

#include <fcntl.h>
#include <termios.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ptztest;
namespace fs = std::filesystem;

namespace
{

/* Starts args with its output in out_path (replaced) and its root at root. */
void start(cam_test::Child &c, const std::vector<std::string> &args, const std::string &out_path,
           const std::string &root, std::vector<std::string> env = {})
{
    // Removing the old file first means a run that writes nothing leaves nothing stale to be read
    // back.
    fs::remove(out_path);
    // env arrives by value, so the caller's list is untouched. CAM_ROOT points the child at root,
    // where the upgrade tests place their images under etc/ptz.
    env.push_back("CAM_ROOT=" + root);
    c.start(args, out_path, env);
}

using cam_test::lines_of;
using cam_test::read_file;

// What one run left behind, parsed from ptzhost's output and ptzsim's log.
struct HeadRun {
    std::vector<std::string> results; /* ptzhost's "call -> rc ..." lines */
    std::vector<std::string> frames;  /* hex of every good frame the head took */
    // The whole texts are kept so a failed expectation can print them.
    std::string sim_log;
    std::string host_out;
};

// Each test gets its own temporary directory. It holds the link to the simulated head, the script,
// both programs' output, the simulator log and the flash file; TearDown removes all of it.
class Head : public testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp fills in the X's in place, so the template must be this writable array and not a
        // string literal.
        char tmpl[] = "/tmp/ptzheadXXXXXX";
        dir_ = mkdtemp(tmpl);
        // The plug-in's image directory under the private root; UpgradeFlashesTheNewestImageOnce
        // writes its images here.
        fs::create_directories(dir_ + "/etc/ptz");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // ptzsim creates this symlink to its pseudo-terminal, and ptzhost is only started once it
    // exists.
    std::string tty() const { return dir_ + "/tty"; }

    // Runs one script against a fresh simulated head and waits up to host_timeout_ms for ptzhost.
    // The simulator is stopped only after ptzhost has exited, so every frame sent is in its log.
    HeadRun run(const std::string &script, std::vector<std::string> sim_extra = {},
                int host_timeout_ms = 60000)
    {
        // --flash names the file in which the simulated head keeps what its boot loader
        // programmed; the upgrade tests compare that file with the image.
        std::vector<std::string> sim = {std::string(CAM_BIN_DIR) + "/ptzsim",
                                        "--head",
                                        "--link",
                                        tty(),
                                        "--log",
                                        dir_ + "/sim.log",
                                        "--lifetime",
                                        "120",
                                        "--flash",
                                        dir_ + "/flash"};
        // Test-specific options, such as the head's ranges, positions and version, follow the
        // fixed ones.
        sim.insert(sim.end(), sim_extra.begin(), sim_extra.end());
        cam_test::Child sim_run;
        start(sim_run, sim, dir_ + "/sim.out", dir_);
        // Up to 500 polls of 10 ms each, so the simulator has five seconds to create its link.
        for (int i = 0; i < 500 && !fs::is_symlink(tty()); i++)
            usleep(10000);
        // EXPECT rather than ASSERT lets the run go on, so the results and logs still show what
        // happened.
        EXPECT_TRUE(fs::is_symlink(tty())) << "ptzsim did not come up";
        // The temporary stream is flushed and closed at the end of this statement, before ptzhost
        // opens the script.
        std::ofstream(dir_ + "/script") << script;
        // --timing makes ptzhost append a "(N ms)" note to each result line. call_ms reads that
        // note, and the result parsing below cuts it off.
        std::vector<std::string> host = {std::string(CAM_BIN_DIR) + "/ptzhost",
                                         "--timing",
                                         "--script",
                                         dir_ + "/script",
                                         std::string(CAM_BINARY_DIR) + "/lib/libptz_bay.so",
                                         tty()};
        cam_test::Child host_run;
        start(host_run, host, dir_ + "/host.out", dir_);
        // ptzhost must exit with 0 within the timeout; otherwise its whole output is printed.
        EXPECT_EQ(host_run.wait_exit(host_timeout_ms), 0) << read_file(dir_ + "/host.out");
        EXPECT_EQ(sim_run.stop(), 0);
        HeadRun r;
        r.host_out = read_file(dir_ + "/host.out");
        // Each "call -> rc" line is kept up to its timing note, so "home 1 -> 0 (N ms)" becomes
        // "home 1 -> 0".
        for (const std::string &l : lines_of(r.host_out))
            if (l.find(" -> ") != std::string::npos)
                r.results.push_back(l.substr(0, l.find(" (")));
        r.sim_log = read_file(dir_ + "/sim.log");
        // Only lines containing " head ok " count, so frames logged with any other status are left
        // out. The nine characters of that marker are skipped, so each entry starts at the first
        // hex byte.
        for (const std::string &l : lines_of(r.sim_log)) {
            std::string::size_type at = l.find(" head ok ");
            if (at != std::string::npos)
                r.frames.push_back(l.substr(at + 9));
        }
        return r;
    }

    /* ptzhost's time for the n-th call, from its "(N ms)" note. */
    static long call_ms(const std::string &host_out, const std::string &call)
    {
        // The first line that starts with the call and its arrow is used. stol reads the digits
        // after " (" and stops at the space before "ms". With no such line the result is -1, which
        // the tests' EXPECT_GE(ms, 0) catches.
        for (const std::string &l : lines_of(host_out))
            if (l.rfind(call + " -> ", 0) == 0 && l.find(" (") != std::string::npos)
                return std::stol(l.substr(l.find(" (") + 2));
        return -1;
    }

    // Set by SetUp and used by every path helper, Yew's included.
    std::string dir_;
};

// The head's frames as ptzsim logs them: Pelco D at address 1 with the first command byte 0, so
// only the second command byte and the two data bytes vary.
std::string H(int c2, int d1, int d2)
{
    return hex(pelco_d(1, 0, c2, d1, d2));
}

} // namespace

TEST_F(Head, InitAndAnglesFromTheHead)
{
    // The angles follow raw = (degrees + 180) / 360 * range. Pan 3107 of 4142 is 270 of 360
    // degrees, which reads as 90; tilt 1409 of 1878 works out the same way.
    HeadRun r = run("init 1\nget_axis_angle 1\nquery_info 1\nquery_status 1\n",
                    {"--pan-range", "4142", "--pan", "3107", "--tilt-range", "1878", "--tilt",
                     "1409", "--version", "5", "--status-bit"});
    // ASSERT stops the test before four results are indexed if ptzhost printed fewer.
    ASSERT_EQ(r.results.size(), 4u) << r.host_out;
    EXPECT_EQ(r.results[0], "init 1 -> 0");
    EXPECT_EQ(r.results[1], "get_axis_angle 1 -> 0 pan=90 tilt=90 zoom=9999 focus=9999 iris=9999");
    EXPECT_EQ(r.results[2], "query_info 1 -> 0 TOVIN");
    EXPECT_EQ(r.results[3], "query_status 1 -> 0 status=32") << "status bit 0 of version 5";
    // The five frames come from the four calls in order, so a query added to or dropped from any
    // of the calls changes this list.
    EXPECT_EQ(r.frames, (std::vector<std::string>{H(7, 0, 0x82), H(7, 0, 0x81), H(7, 0, 0x82),
                                                  H(7, 0, 0x81), H(7, 0, 0x80)}));
}

/* Absolute and relative moves: (call, result, frames the head must take). */
TEST_F(Head, GoAxisAndRelativeMoves)
{
    // One script line, the result line it must print and the frames it must send, in order.
    struct Row {
        std::string call;
        std::string result;
        std::vector<std::string> frames;
    };
    // go_axis_angle -180 gives raw 0 and 180 gives the full range, sent high byte then low byte;
    // 200 and -181 are out of range, fail and send nothing. Each relative move first queries the
    // position and starts from the last target. Moving x to 1000 shifts pan by 517 * 500 / 1000 =
    // 258, so 2071 becomes 1813. x = 5000 is taken as 1000, which gives 1555. y = -70 is taken as
    // 0, so tilt goes to 1207 + 268 = 1475. Preset 9 stores that position, and recalling it reads
    // back about -45 and 102 degrees.
    const std::vector<Row> rows = {
        {"home 1", "home 1 -> 0", {H(7, 0, 34)}},
        {"go_axis_angle 1 -180 -180 0 0 0 50",
         "go_axis_angle 1 -180 -180 0 0 0 50 -> 0",
         {H(0x47, 0, 0), H(0x49, 0, 0), H(7, 24, 0x83)}},
        {"get_axis_angle 1",
         "get_axis_angle 1 -> 0 pan=-180 tilt=-180 zoom=9999 focus=9999 iris=9999",
         {H(7, 0, 0x82), H(7, 0, 0x81)}},
        {"go_axis_angle 1 180 180 0 0 0 100",
         "go_axis_angle 1 180 180 0 0 0 100 -> 0",
         {H(0x47, 4142 >> 8, 4142 & 0xFF), H(0x49, 1878 >> 8, 1878 & 0xFF), H(7, 48, 0x83)}},
        {"go_axis_angle 1 200 0 0 0 0 50", "go_axis_angle 1 200 0 0 0 0 50 -> -1", {}},
        {"go_axis_angle 1 0 -181 0 0 0 50", "go_axis_angle 1 0 -181 0 0 0 50 -> -1", {}},
        {"home 1", "home 1 -> 0", {H(7, 0, 34)}},
        /* the centre of the picture: the same position again, raw speed 37 */
        {"go_relative_xy 1 500 500",
         "go_relative_xy 1 500 500 -> 0",
         {H(7, 0, 0x82), H(7, 0, 0x81), H(0x47, 2071 >> 8, 2071 & 0xFF),
          H(0x49, 939 >> 8, 939 & 0xFF), H(7, 37, 0x83)}},
        /* right edge, top: pan 2071 - 517 * 500 / 1000, tilt 939 + 268 */
        {"go_relative_xy 1 1000 0",
         "go_relative_xy 1 1000 0 -> 0",
         {H(7, 0, 0x82), H(7, 0, 0x81), H(0x47, 1813 >> 8, 1813 & 0xFF),
          H(0x49, 1207 >> 8, 1207 & 0xFF), H(7, 37, 0x83)}},
        /* beyond the picture is its edge */
        {"go_relative_xy 1 5000 -70",
         "go_relative_xy 1 5000 -70 -> 0",
         {H(7, 0, 0x82), H(7, 0, 0x81), H(0x47, 1555 >> 8, 1555 & 0xFF),
          H(0x49, 1475 >> 8, 1475 & 0xFF), H(7, 37, 0x83)}},
        {"preset 1 9", "preset 1 9 -> 0", {H(3, 0, 9)}},
        {"preset 1 256", "preset 1 256 -> -1", {}},
        {"home 1", "home 1 -> 0", {H(7, 0, 34)}},
        {"recall 1 9", "recall 1 9 -> 0", {H(7, 0, 9)}},
        {"get_axis_angle 1",
         "get_axis_angle 1 -> 0 pan=-45 tilt=102 zoom=9999 focus=9999 iris=9999",
         {H(7, 0, 0x82), H(7, 0, 0x81)}},
        {"motion 1 1 100 0", "motion 1 1 100 0 -> 0", {H(0x04, 63, 0)}},
        {"motion 1 8 0 100", "motion 1 8 0 100 -> 0", {H(0x12, 1, 63)}},
        {"motion 1 9 0 0", "motion 1 9 0 0 -> 0", {H(0, 0, 0)}},
        {"motion 1 12 0 0", "motion 1 12 0 0 -> -1", {}},
        {"autopan 1 100 3", "autopan 1 100 3 -> 0", {H(7, 0xC3, 0x33)}},
        {"autopan 1 50 0", "autopan 1 50 0 -> 0", {H(0, 0, 0)}},
    };
    // The rows run as one script, so each call starts where the previous one left the head. The
    // expected frames are checked as one flattened list.
    std::string script;
    std::vector<std::string> want_results, want_frames;
    for (const Row &r : rows) {
        script += r.call + "\n";
        want_results.push_back(r.result);
        want_frames.insert(want_frames.end(), r.frames.begin(), r.frames.end());
    }
    // These ranges match the numbers in the rows: 2071 and 939 are half of 4142 and 1878.
    HeadRun r = run(script, {"--pan-range", "4142", "--tilt-range", "1878"});
    EXPECT_EQ(r.results, want_results);
    EXPECT_EQ(r.frames, want_frames);
}

// --partial makes the simulator answer only in part. The call must then fail by a timeout shorter
// than two seconds, and the next call must still work.
TEST_F(Head, PartialReplyFailsWithinTwoSeconds)
{
    HeadRun r = run("get_axis_angle 1\nhome 1\n", {"--partial"});
    ASSERT_EQ(r.results.size(), 2u) << r.host_out;
    // The first 22 characters are exactly "get_axis_angle 1 -> -1", so any values printed after
    // the code do not matter.
    EXPECT_EQ(r.results[0].substr(0, 22), "get_axis_angle 1 -> -1");
    long ms = call_ms(r.host_out, "get_axis_angle 1");
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(r.results[1], "home 1 -> 0") << "home's reply is whole";
}

/* A 300-byte image numbered 7 on a head at version 5: two pages, the second
 * padded; the head then reports 7, and a second call sends nothing. Images
 * whose name is not a whole version from 0 to 31 are passed over. */
TEST_F(Head, UpgradeFlashesTheNewestImageOnce)
{
    // The bytes vary from position to position, so a page written to the wrong place shows up in
    // the flash comparison.
    std::string image(300, '\0');
    for (size_t i = 0; i < image.size(); i++)
        image[i] = (char)(i * 7 + 3);
    image[0] = 7; /* the simulated firmware carries its version first */
    std::ofstream(dir_ + "/etc/ptz/7.bin", std::ios::binary) << image;
    std::ofstream(dir_ + "/etc/ptz/3.bin", std::ios::binary) << "old";
    // Each of these files holds text, not firmware. 40 is above 31, and the others are not plain
    // decimal names, so flashing any of them would show in the flash file and in the "new :" line.
    for (const char *not_a_version : {"40.bin", "9x.bin", "+9.bin", " 9.bin", "9 .bin", "0x9.bin",
                                      "9.bin.bin", "99999999999999999999.bin"})
        std::ofstream(dir_ + "/etc/ptz/" + not_a_version, std::ios::binary) << "not a version";
    // The second firmware_upgrade finds the head already at version 7 and must start no
    // boot-loader session, which the counts below prove.
    HeadRun r = run("firmware_upgrade 1\nquery_status 1\nfirmware_upgrade 1\n", {"--version", "5"});
    ASSERT_EQ(r.results.size(), 3u) << r.host_out;
    EXPECT_EQ(r.results[0], "firmware_upgrade 1 -> 0") << r.host_out;
    EXPECT_EQ(r.results[2], "firmware_upgrade 1 -> 0");
    EXPECT_NE(r.host_out.find("upgrade_ptz_firmware:  old : 5 new : 7\n"), std::string::npos);
    EXPECT_NE(r.host_out.find("upgrade_ptz_firmware:  old : 7 new : 7\n"), std::string::npos);
    // 300 bytes padded with 0xFF to 512 make two pages of 256.
    std::string want = image + std::string(212, '\xFF');
    EXPECT_EQ(read_file(dir_ + "/flash"), want);
    /* one boot-loader entry, two pages */
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (const std::string &l : lines_of(r.sim_log))
            n += l.find(what) != std::string::npos;
        return n;
    };
    EXPECT_EQ(count("head isp boot loader"), 1u);
    EXPECT_EQ(count("head isp page"), 2u);
    // Exactly one erase line with this count must appear.
    EXPECT_EQ(count("head isp erased 239"), 1u);
}

TEST_F(Head, ImageTooLargeIsRefusedBeforeTheBootLoader)
{
    // The oversized file is passed by path. The upgrade must fail before the head enters its boot
    // loader, so no "isp" line may appear in the simulator log.
    std::ofstream(dir_ + "/big.bin", std::ios::binary) << std::string(70000, 'x');
    HeadRun r = run("firmware_upgrade 1 " + dir_ + "/big.bin\n");
    ASSERT_EQ(r.results.size(), 1u) << r.host_out;
    EXPECT_EQ(r.results[0], "firmware_upgrade 1 " + dir_ + "/big.bin -> -1");
    EXPECT_EQ(r.sim_log.find("isp"), std::string::npos) << "the head left its firmware";
}

/* One fault per boot-loader step: the upgrade fails with that step's
 * message. */
struct Fault {
    // The value passed to ptzsim's --fault.
    const char *step;
    // The text ptzhost's output must end a line with.
    const char *message;
};

// gtest prints the parameter through this overload, so a failure names the step rather than
// dumping the struct's bytes.
void PrintTo(const Fault &f, std::ostream *os)
{
    *os << f.step;
}

// Head's fixture, run once for each Fault.
class HeadFault : public Head, public testing::WithParamInterface<Fault>
{
};

TEST_P(HeadFault, StepFailsWithItsMessage)
{
    const Fault f = GetParam();
    // Every byte is 7, so the first byte marks the image as version 7.
    std::string image(300, '\x07');
    std::ofstream(dir_ + "/7.bin", std::ios::binary) << image;
    HeadRun r = run("firmware_upgrade 1 " + dir_ + "/7.bin\n", {"--fault", f.step});
    ASSERT_EQ(r.results.size(), 1u) << r.host_out;
    EXPECT_EQ(r.results[0], "firmware_upgrade 1 " + dir_ + "/7.bin -> -1") << r.host_out;
    // The message must end its line. This tells the reset step's "ISP receive program ok notice
    // fail" apart from the program-ok step's line, which carries " 0" after the same text.
    EXPECT_NE(r.host_out.find(std::string(f.message) + "\n"), std::string::npos) << r.host_out;
    // With no flash file, the simulator finished no programming.
    EXPECT_FALSE(fs::exists(dir_ + "/flash")) << "nothing finished";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HeadFault,
    testing::Values(Fault{"entry", "ISP receive version fail"},
                    Fault{"version", "ISP receive version fail"},
                    Fault{"erase-notice", "ISP receive erase notice fail 21"},
                    Fault{"erase-echo", "ISP receive erase notice fail 04"},
                    Fault{"erase-ok", "ISP receive erase ok notice fail 00"},
                    Fault{"program-start", "ISP receive program start notice fail 00"},
                    Fault{"page-echo", "ISP receive program notice fail 7"},
                    Fault{"program-ok", "ISP receive program ok notice fail 0"},
                    Fault{"checksum", "ISP receive checksum start notice fail 0"},
                    Fault{"reset", "ISP receive program ok notice fail"}),
    [](const testing::TestParamInfo<Fault> &p) {
        // gtest test names may hold only letters, digits and underscores, so "erase-notice"
        // becomes "erase_notice".
        std::string n = p.param.step;
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

/* ---- libptz_yew: the head with its zoom module on a second line ---- */

namespace
{

// What a run over two lines, head and zoom module, left behind.
struct YewRun {
    std::vector<std::string> results;
    std::vector<std::string> head_frames; /* good head frames, hex */
    std::vector<std::string> zoom_frames; /* module frames it answered, hex */
    std::string zoom_log;
    std::string host_out;
    std::string parity;     /* what the plug-in last asked for on the module's line */
    // Stays 0 when the module line cannot be opened or read.
    speed_t zoom_speed = 0; /* the module line's speed after the run */
};

// Adds a second simulator for the zoom module and reuses Head's directory, tty() and call_ms; its
// run hides Head::run.
class Yew : public Head
{
  protected:
    // The module simulator's link, handed to ptzhost through --zoom.
    std::string zoom_tty() const { return dir_ + "/zoomtty"; }

    // Starts one ptzsim with its own link and log and waits up to five seconds for the link to
    // appear.
    void start_sim(cam_test::Child &c, const std::vector<std::string> &args,
                   const std::string &link, const std::string &log)
    {
        std::vector<std::string> sim = {std::string(CAM_BIN_DIR) + "/ptzsim",
                                        "--link",
                                        link,
                                        "--log",
                                        log,
                                        "--lifetime",
                                        "120"};
        // The mode options go right after the program path, ahead of --link.
        sim.insert(sim.begin() + 1, args.begin(), args.end());
        // Output goes beside the log, as head.log.out or zoom.log.out.
        start(c, sim, log + ".out", dir_);
        for (int i = 0; i < 500 && !fs::is_symlink(link); i++)
            usleep(10000);
        EXPECT_TRUE(fs::is_symlink(link)) << "ptzsim did not come up";
    }

    /* zoom_sim: the module's ptzsim arguments (or a silent line). */
    YewRun run(const std::string &script, const std::vector<std::string> &zoom_sim,
               const std::vector<std::string> &head_extra = {})
    {
        // Starts both simulators and runs ptzhost with the parity shim preloaded. It then reads
        // the module line's speed, stops the simulators and parses the host output and both logs.
        std::vector<std::string> head = {"--head"};
        head.insert(head.end(), head_extra.begin(), head_extra.end());
        cam_test::Child head_run, zoom_run, host_run;
        start_sim(head_run, head, tty(), dir_ + "/head.log");
        std::vector<std::string> zoom = zoom_sim;
        // The shim writes the requested parity to this file and the module simulator reads it
        // there, since the pseudo-terminal keeps no parity bits.
        zoom.insert(zoom.end(), {"--parity-file", dir_ + "/parity"});
        start_sim(zoom_run, zoom, zoom_tty(), dir_ + "/zoom.log");
        std::ofstream(dir_ + "/script") << script;
        std::vector<std::string> host = {std::string(CAM_BIN_DIR) + "/ptzhost",
                                         "--timing",
                                         "--script",
                                         dir_ + "/script",
                                         "--zoom",
                                         zoom_tty(),
                                         std::string(CAM_BINARY_DIR) + "/lib/libptz_yew.so",
                                         tty()};
        /* The interposed tcsetattr reports the parity asked for. */
        const char *asan = getenv("ASAN_OPTIONS");
        // verify_asan_link_order=0 keeps an AddressSanitizer build of ptzhost from refusing to
        // start when the preloaded shim comes before the ASan runtime. Any ASAN_OPTIONS already
        // set stay in front. The two PTZ_ variables name the line the shim watches and the file it
        // writes.
        start(host_run, host, dir_ + "/host.out", dir_,
              {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0",
               "LD_PRELOAD=" + std::string(CAM_BINARY_DIR) + "/lib/libptz_parity_shim.so",
               "PTZ_PARITY_TTY=" + zoom_tty(), "PTZ_PARITY_FILE=" + dir_ + "/parity"});
        EXPECT_EQ(host_run.wait_exit(60000), 0) << read_file(dir_ + "/host.out");

        YewRun r;
        // The pseudo-terminal keeps the speed the plug-in last set, so reading it after ptzhost
        // exits and before the simulators stop shows where the plug-in left the line. O_NONBLOCK
        // keeps open from waiting, and O_NOCTTY keeps the line from becoming the test's
        // controlling terminal.
        int fd = open(zoom_tty().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        struct termios tio;
        if (fd >= 0 && tcgetattr(fd, &tio) == 0)
            r.zoom_speed = cfgetospeed(&tio);
        if (fd >= 0)
            close(fd);
        EXPECT_EQ(head_run.stop(), 0);
        EXPECT_EQ(zoom_run.stop(), 0);
        r.host_out = read_file(dir_ + "/host.out");
        for (const std::string &l : lines_of(r.host_out))
            if (l.find(" -> ") != std::string::npos)
                r.results.push_back(l.substr(0, l.find(" (")));
        // The same " head ok " parse as Head::run.
        for (const std::string &l : lines_of(read_file(dir_ + "/head.log")))
            if (l.find(" head ok ") != std::string::npos)
                r.head_frames.push_back(l.substr(l.find(" head ok ") + 9));
        r.zoom_log = read_file(dir_ + "/zoom.log");
        std::vector<std::string> zl = lines_of(r.zoom_log);
        // A " zoom ok " line followed by a " zoom deaf " line is a frame the module took but did
        // not answer. Such frames are left out, so zoom_frames holds only answered ones.
        for (size_t i = 0; i < zl.size(); i++) {
            std::string::size_type at = zl[i].find(" zoom ok ");
            bool deaf = i + 1 < zl.size() && zl[i + 1].find(" zoom deaf ") != std::string::npos;
            if (at != std::string::npos && !deaf)
                r.zoom_frames.push_back(zl[i].substr(at + 9));
        }
        // Holds "none\n", "even\n" or "odd\n", whichever the shim wrote last.
        r.parity = read_file(dir_ + "/parity");
        return r;
    }
};

// The module's six-byte frame as the simulator logs it: 0xA0, the command, three data bytes, then
// 0xAF.
std::string Z(int cmd, int d1, int d2, int d3)
{
    return hex(Bytes{0xA0, (uint8_t)cmd, (uint8_t)d1, (uint8_t)d2, (uint8_t)d3, 0xAF});
}

} // namespace

/* The module at 9600 with even parity: found after the settings before it
 * (no parity at every speed, then even from 38400), and the line stays
 * there; raw bytes such as 0x0a, 0x11 and 0x13 pass intact after set-up. */
TEST_F(Yew, AutodetectFindsTheModulesSpeedAndParity)
{
    // osd sends its bytes as given. 0x0a, 0x11 and 0x13 are newline, XON and XOFF, which a line
    // left in canonical or software flow-control mode would change or swallow.
    YewRun r = run("init 1\nosd 0xA0 0x0A 0x11 0x13 0x00 0xAF\n",
                   {"--zoom-module", "--zoom-speed", "9600", "--zoom-parity", "even"});
    ASSERT_EQ(r.results.size(), 2u) << r.host_out;
    EXPECT_EQ(r.results[0], "init 1 -> 0");
    EXPECT_NE(r.host_out.find("*** TOVIN 10 Zoom - Try 3 1\n"), std::string::npos);
    EXPECT_NE(r.host_out.find("*** TOVIN 10 Zoom - Success"), std::string::npos) << r.host_out;
    // Detection stops at the first setting that answers, so no later attempt may appear.
    EXPECT_EQ(r.host_out.find("*** TOVIN 10 Zoom - Try 4 1"), std::string::npos);
    EXPECT_EQ(r.zoom_speed, B9600);
    EXPECT_EQ(r.parity, "even\n");
    ASSERT_GE(r.zoom_frames.size(), 2u) << r.zoom_log;
    EXPECT_EQ(r.zoom_frames[0], Z(0x80, 0, 0, 0));
    EXPECT_EQ(r.zoom_frames[1], Z(0x1E, 0, 0x24, 0));
    EXPECT_EQ(r.zoom_frames.back(), "a0 0a 11 13 00 af");
}

/* Both parity modes of the autodetect are even: a module set to odd parity
 * is not found, and the line is left plain. */
TEST_F(Yew, AutodetectNeverTriesOddParity)
{
    YewRun r = run("init 1\n", {"--zoom-module", "--zoom-speed", "9600", "--zoom-parity", "odd"});
    ASSERT_EQ(r.results.size(), 1u) << r.host_out;
    EXPECT_EQ(r.results[0], "init 1 -> 0");
    EXPECT_NE(r.host_out.find("*** TOVIN 10 Zoom - Try 3 2\n"), std::string::npos) << r.host_out;
    EXPECT_EQ(r.host_out.find("*** TOVIN 10 Zoom - Success"), std::string::npos) << r.host_out;
    EXPECT_NE(r.host_out.find("init_zoom_module fail /dev/ttyS4 \n"), std::string::npos);
    // With no module found, the line is set back to no parity.
    EXPECT_EQ(r.parity, "none\n");
}

/* An absolute move whose pan or tilt is out of range still sends the zoom
 * module its targets, leaves the head alone and succeeds. */
TEST_F(Yew, ZoomOnlyAbsoluteMoveReachesTheModule)
{
    // Full zoom 9999 goes to the module as 0x0496 = 1174. Zoom 5000 goes as 0x024B = 587, which is
    // 1174 * 5000 / 9999 rounded down.
    YewRun r = run("init 1\ngo_axis_angle 1 200 0 9999 -1 -1 100\n"
                   "go_axis_angle 1 0 -181 5000 -1 -1 100\n",
                   {"--zoom-module"});
    EXPECT_EQ(r.results,
              (std::vector<std::string>{"init 1 -> 0", "go_axis_angle 1 200 0 9999 -1 -1 100 -> 0",
                                        "go_axis_angle 1 0 -181 5000 -1 -1 100 -> 0"}))
        << r.host_out;
    EXPECT_NE(std::find(r.zoom_frames.begin(), r.zoom_frames.end(), Z(0x12, 0x04, 0x96, 0)),
              r.zoom_frames.end())
        << r.zoom_log;
    EXPECT_NE(std::find(r.zoom_frames.begin(), r.zoom_frames.end(), Z(0x12, 0x02, 0x4B, 0)),
              r.zoom_frames.end())
        << r.zoom_log;
    // No absolute pan (0x47) or tilt (0x49) frame may reach the head.
    for (const std::string &f : r.head_frames)
        EXPECT_TRUE(f.rfind("ff 01 00 47 ", 0) != 0 && f.rfind("ff 01 00 49 ", 0) != 0)
            << "the head was moved: " << f;
}

TEST_F(Yew, SilentModuleFailsInTimeAndLeavesThePlainLine)
{
    /* A line that takes frames and never answers. */
    YewRun r = run("init 1\n", {"--pelco-d"});
    ASSERT_EQ(r.results.size(), 1u) << r.host_out;
    EXPECT_EQ(r.results[0], "init 1 -> 0");
    EXPECT_NE(r.host_out.find("init_zoom_module fail /dev/ttyS4 \n"), std::string::npos);
    EXPECT_NE(r.host_out.find("*** TOVIN 10 Zoom - Try 5 2\n"), std::string::npos);
    long ms = call_ms(r.host_out, "init 1");
    EXPECT_GE(ms, 0);
    // The whole detection, every attempt included, must finish within 6.5 seconds.
    EXPECT_LT(ms, 6500);
    // After the failure the line is left at 38400 with no parity.
    EXPECT_EQ(r.zoom_speed, B38400);
    EXPECT_EQ(r.parity, "none\n");
}

/* Module operations and the zoom factor: (call, result) and the frames the
 * module and the head took. */
TEST_F(Yew, ModuleOperationsAndTheZoomFactor)
{
    YewRun r = run("init 1\n"
                   "zoom 1 21 0\nzoom 1 22 50\nzoom 1 99 100\nzoom 1 23 0\n"
                   "icr 1 7\nreverse 1 1 0\n"
                   "focus 1 24 0\nmotion 1 2 100 0\n"
                   "go_axis_angle 1 0 0 9999 100 5000 100\nmotion 1 2 100 0\n"
                   "get_axis_angle 1\n",
                   {"--zoom-module"});
    std::vector<std::string> want = {
        "init 1 -> 0",           "zoom 1 21 0 -> 0",
        "zoom 1 22 50 -> 0",     "zoom 1 99 100 -> 0",
        "zoom 1 23 0 -> 0",      "icr 1 7 -> 0",
        "reverse 1 1 0 -> 0",    "focus 1 24 0 -> 0",
        "motion 1 2 100 0 -> 0", "go_axis_angle 1 0 0 9999 100 5000 100 -> 0",
        "motion 1 2 100 0 -> 0", "get_axis_angle 1 -> 0 pan=0 tilt=0 zoom=9999 focus=93 iris=4999",
    };
    EXPECT_EQ(r.results, want) << r.host_out;
    // True when seq appears within all in this order, with any other frames allowed in between.
    // Only the listed frames and their order are tested.
    auto has_in_order = [](const std::vector<std::string> &all,
                           const std::vector<std::string> &seq) {
        size_t at = 0;
        for (const std::string &f : all)
            if (at < seq.size() && f == seq[at])
                at++;
        return at == seq.size();
    };
    EXPECT_TRUE(
        has_in_order(r.zoom_frames,
                     {Z(0x11, 0, 1, 0), Z(0x11, 1, 4, 0), Z(0x11, 1, 8, 0), Z(0x10, 0, 0, 0),
                      Z(0x27, 2, 0, 0), Z(0x44, 0, 1, 0), Z(0x1C, 0, 0x80, 0x08), Z(0x1A, 0, 0, 0),
                      /* the pan move restores the automatic focus */
                      Z(0x82, 0, 0, 0), Z(0x1C, 1, 0x80, 0x08), Z(0x12, 0x04, 0x96, 0),
                      Z(0x1B, 0, 11, 0), Z(0x23, 1, 50, 0)}))
        << r.zoom_log;
    /* At zoom 1174 the factor is 5: a pan speed of 100 becomes 20, the head
     * gets 13; at zoom 0 it is 1 and the head gets 63. */
    std::vector<std::string> moves;
    // Keeps only the head frames whose second command byte is 0x02, the byte that motion code 2
    // sends.
    for (const std::string &f : r.head_frames)
        if (f.rfind("ff 01 00 02 ", 0) == 0)
            moves.push_back(f);
    EXPECT_EQ(moves, (std::vector<std::string>{H(2, 63, 0), H(2, 13, 0)}));
}

/* Presets, recall, home, auto-pan and the firmware upgrade through
 * libptz_yew: the head and the module each take their frames, in order. */
TEST_F(Yew, PresetRecallHomeAutopanAndUpgrade)
{
    // A different byte pattern from the head-only test; byte 0 again carries version 7.
    std::string image(300, '\0');
    for (size_t i = 0; i < image.size(); i++)
        image[i] = (char)(i * 5 + 1);
    image[0] = 7;
    std::ofstream(dir_ + "/etc/ptz/7.bin", std::ios::binary) << image;
    // The head simulator gets version 5 and the flash file; the module simulator gets only its
    // mode.
    YewRun r = run("init 1\n"
                   "preset 1 5\nrecall 1 5\nhome 1\n"
                   "autopan 1 20 3\nautopan 1 100 40\n"
                   "go_axis_angle 1 0 0 9999 100 5000 100\nmotion 1 2 100 0\n"
                   "autopan 1 100 3\nautopan 1 100 0\n"
                   "preset 1 256\n"
                   "firmware_upgrade 1\n",
                   {"--zoom-module"}, {"--version", "5", "--flash", dir_ + "/flash"});
    std::vector<std::string> want = {
        "init 1 -> 0",
        "preset 1 5 -> 0",
        "recall 1 5 -> 0",
        "home 1 -> 0",
        "autopan 1 20 3 -> 0",
        "autopan 1 100 40 -> 0",
        "go_axis_angle 1 0 0 9999 100 5000 100 -> 0",
        "motion 1 2 100 0 -> 0",
        "autopan 1 100 3 -> 0",
        "autopan 1 100 0 -> 0",
        "preset 1 256 -> -1",
        "firmware_upgrade 1 -> 0",
    };
    EXPECT_EQ(r.results, want) << r.host_out;

    std::vector<std::string> head;
    // Keeps the preset (0x03), recall-5, home (0x22 = 34, as in H(7, 0, 34)), auto-pan (0x51) and
    // stop frames.
    for (const std::string &f : r.head_frames)
        if (f.rfind("ff 01 00 03 ", 0) == 0 || f.rfind("ff 01 00 07 00 05", 0) == 0 ||
            f.rfind("ff 01 00 07 00 22", 0) == 0 || f.rfind("ff 01 00 51 ", 0) == 0 ||
            f == H(0, 0, 0))
            head.push_back(f);
    // Preset, recall and home, then three auto-pan frames and the stop sent by autopan 1 100 0.
    ASSERT_EQ(head.size(), 7u) << r.host_out;
    EXPECT_EQ(head[0], H(0x03, 0, 5));
    EXPECT_EQ(head[1], H(0x07, 0, 5));
    EXPECT_EQ(head[2], H(0x07, 0, 34));
    /* Speed 20 at zoom 0 (factor 1) and 100 at full zoom (factor 5) are the
     * same auto-pan speed; a count above 30 goes as 255. */
    std::string slow = head[3].substr(15, 2);
    // The expected frame is rebuilt from that speed, so this checks the count byte 3 and the
    // checksum whatever speed the plug-in maps 20 to.
    EXPECT_EQ(head[3], H(0x51, 3, std::stoi(slow, nullptr, 16)));
    EXPECT_EQ(head[4].substr(0, 15), "ff 01 00 51 ff ");
    EXPECT_NE(head[4].substr(15, 2), slow) << "speed 100 at factor 1 is faster";
    EXPECT_EQ(head[5], head[3]);
    EXPECT_EQ(head[6], H(0, 0, 0)) << "count 0 stops";

    std::vector<std::string> zoom;
    // Only module frames with command 0x45, 0x46 or 0x31 are kept; preset 256 must add none of
    // them.
    for (const std::string &f : r.zoom_frames)
        if (f.rfind("a0 45 ", 0) == 0 || f.rfind("a0 46 ", 0) == 0 || f.rfind("a0 31 ", 0) == 0)
            zoom.push_back(f);
    EXPECT_EQ(zoom,
              (std::vector<std::string>{Z(0x45, 5, 0, 0), Z(0x46, 5, 0, 0), Z(0x31, 0, 0, 0)}));
    EXPECT_NE(r.host_out.find("upgrade_ptz_firmware:  old : 5 new : 7\n"), std::string::npos)
        << r.host_out;
    // The same 300 bytes padded to 512 as in the head-only upgrade.
    EXPECT_EQ(read_file(dir_ + "/flash"), image + std::string(212, '\xFF'));
}

/* A module that does not answer: recall fails before the head is asked. */
TEST_F(Yew, RecallFailsOnAShortModuleReplyBeforeTheHead)
{
    // The module line never answers, so the recall finds no module reply.
    YewRun r = run("init 1\nrecall 1 5\n", {"--pelco-d"});
    ASSERT_EQ(r.results.size(), 2u) << r.host_out;
    EXPECT_EQ(r.results[1], "recall 1 5 -> -1");
    // The recall frame for preset 5 must never reach the head.
    for (const std::string &f : r.head_frames)
        EXPECT_NE(f, H(0x07, 0, 5)) << "the head was sent to the preset";
}
