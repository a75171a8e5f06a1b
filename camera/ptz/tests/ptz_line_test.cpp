// The plug-ins on a line: ptzhost loads one and runs a script of calls,
// ptzsim receives on the far end of a pseudo-terminal and checks every frame
// with its own receiver.
#include "frames.h"

#include "cam_test/child.h"
#include "cam_test/root.h"
#include "cam_test/util.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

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

/* Starts args with its output in out_path (replaced). */
void start(cam_test::Child &c, const std::vector<std::string> &args, const std::string &out_path)
{
    // Unlike the head tests, no environment is added.
    fs::remove(out_path);
    c.start(args, out_path);
}

using cam_test::lines_of;
using cam_test::read_file;

// t is in seconds (the gap check multiplies by 1000); status is ok, bad, junk or short; bytes is
// space-separated hex.
struct SimFrame {
    double t;
    std::string status;
    std::string bytes;
};

struct LineRun {
    // Stays -1 until wait_exit returns.
    int host_status = -1;
    std::vector<std::string> results; /* ptzhost's "call -> rc" lines */
    std::vector<SimFrame> frames;     /* everything ptzsim logged */
    std::string host_out;
};

/* One line: a simulator in a private directory, ptzhost with a script. */
class Line : public testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp fills in the X's of this writable array in place.
        char tmpl[] = "/tmp/ptzlineXXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string tty() const { return dir_ + "/tty"; }

    /* Starts ptzsim on a fresh pty linked at tty(). */
    void start_sim(const std::string &mode, const std::vector<std::string> &extra)
    {
        // The mode comes first and the extra options follow the fixed ones.
        std::vector<std::string> sim = {std::string(CAM_BIN_DIR) + "/ptzsim",
                                        mode,
                                        "--link",
                                        tty(),
                                        "--log",
                                        dir_ + "/sim.log",
                                        "--lifetime",
                                        "60"};
        sim.insert(sim.end(), extra.begin(), extra.end());
        start(sim_, sim, dir_ + "/sim.out");
        EXPECT_GT(sim_.pid(), 0);
        // The simulator has up to five seconds to create its link.
        for (int i = 0; i < 500 && !fs::is_symlink(tty()); i++)
            usleep(10000);
        EXPECT_TRUE(fs::is_symlink(tty())) << "ptzsim did not come up";
    }

    /* Ends ptzsim and reads back everything it logged. */
    std::vector<SimFrame> stop_sim()
    {
        // The simulator is stopped before its log is read, so the log is complete.
        EXPECT_EQ(sim_.stop(), 0);
        std::vector<SimFrame> frames;
        for (const std::string &l : lines_of(read_file(dir_ + "/sim.log"))) {
            std::istringstream in(l);
            SimFrame f;
            std::string proto;
            in >> f.t >> proto >> f.status;
            std::getline(in, f.bytes);
            // getline keeps the space after the status; dropping it lets the bytes compare equal
            // with hex().
            if (!f.bytes.empty() && f.bytes[0] == ' ')
                f.bytes.erase(0, 1);
            frames.push_back(f);
        }
        return frames;
    }

    LineRun run(const std::string &plugin, const std::string &sim_mode, const std::string &script,
                std::vector<std::string> sim_extra = {}, std::vector<std::string> host_extra = {})
    {
        LineRun r;
        start_sim(sim_mode, sim_extra);
        std::ofstream(dir_ + "/script") << script;
        // ptzhost takes its options first and the plug-in path and line last, so the extras go in
        // before those two.
        std::vector<std::string> host = {std::string(CAM_BIN_DIR) + "/ptzhost", "--script",
                                         dir_ + "/script"};
        host.insert(host.end(), host_extra.begin(), host_extra.end());
        host.push_back(std::string(CAM_BINARY_DIR) + "/lib/libptz_" + plugin + ".so");
        host.push_back(tty());
        cam_test::Child host_run;
        start(host_run, host, dir_ + "/host.out");
        // The exit status is stored rather than asserted, so check_table can report it next to the
        // output.
        r.host_status = host_run.wait_exit(30000);
        r.frames = stop_sim();
        r.host_out = read_file(dir_ + "/host.out");
        // close_port prints a bare line with no arrow, and ClosedPortFailsEveryFrameOperation
        // expects it as the first result. Lines are kept whole, including any "(N ms)" note from
        // --timing.
        for (const std::string &l : lines_of(r.host_out))
            if (l.find(" -> ") != std::string::npos || l == "close_port")
                r.results.push_back(l);
        return r;
    }

    std::string dir_;
    cam_test::Child sim_;
};

/* One call of a script with the return code and frames it must produce. */
struct Row {
    std::string call;
    int rc;
    std::vector<Bytes> frames;
};

// The rows run as one script, so state carries from row to row. The first zoom 21 100 sends speed
// frame 0x25 with 3 before 0x20, and the second sends only 0x20 because the speed is unchanged.
// Speed 100 gives 63, 50 gives 32, 0 gives 1, and 150 or -5 both give 32. Presets 1 to 255 are
// accepted, while 0 and 256 fail.
std::vector<Row> pelco_d_rows(bool honeywell)
{
    auto D = [](int c1, int c2, int d1, int d2) { return pelco_d(1, c1, c2, d1, d2); };
    Bytes stop = D(0, 0, 0, 0);
    std::vector<Row> rows = {
        {"init 1", 0, {}},
        {"power 1 1", 0, {D(0x88, 0, 0, 0)}},
        {"power 1 0", 0, {D(0x08, 0, 0, 0)}},
        {"home 1", 0, {D(0, 0x07, 0, 1)}},
        {"motion 1 1 100 0", 0, {D(0, 0x04, 0x3F, 0)}},
        {"motion 1 2 50 0", 0, {D(0, 0x02, 32, 0)}},
        {"motion 1 3 0 100", 0, {D(0, 0x08, 0, 63)}},
        {"motion 1 4 0 0", 0, {D(0, 0x10, 0, 1)}},
        {"motion 1 5 100 100", 0, {D(0, 0x0C, 63, 63)}},
        {"motion 1 6 150 -5", 0, {D(0, 0x14, 32, 32)}},
        {"motion 1 7 100 0", 0, {D(0, 0x0A, 63, 1)}},
        {"motion 1 8 0 100", 0, {D(0, 0x12, 1, 63)}},
        {"motion 1 9 0 0", 0, {stop}},
        {"motion 1 10 0 0", 0, {stop}},
        {"motion 1 11 0 0", 0, {stop}},
        {"motion 1 23 0 0", 0, {stop}},
        {"motion 1 26 0 0", 0, {stop}},
        {"motion 1 68 0 0", 0, {stop}},
        {"motion 1 12 50 50", -1, {}},
        {"preset 1 5", 0, {D(0, 0x03, 0, 5)}},
        {"preset 1 255", 0, {D(0, 0x03, 0, 255)}},
        {"preset 1 0", -1, {}},
        {"preset 1 256", -1, {}},
        {"recall 1 5", 0, {D(0, 0x07, 0, 5)}},
        {"recall 1 0", -1, {}},
        {"autopan 1 100 1", 0, {D(0, 0x04, 63, 63)}},
        {"autopan 1 100 0", 0, {stop}},
        {"zoom 1 21 100", 0, {D(0, 0x25, 0, 3), D(0, 0x20, 0, 0)}},
        {"zoom 1 21 100", 0, {D(0, 0x20, 0, 0)}},
        {"zoom 1 22 100", 0, {D(0, 0x40, 0, 0)}},
        {"zoom 1 23 100", 0, {stop}},
        {"focus 1 24 50", 0, {D(0, 0x27, 0, 1), D(0x01, 0, 0, 0)}},
        {"focus 1 25 100", 0, {D(0, 0x27, 0, 3), D(0, 0x80, 0, 0)}},
        {"focus 1 26 0", 0, {stop}},
        {"focus 1 28 0", -1, {}},
        {"autoiris 1 66", 0, {D(0x02, 0, 0, 0)}},
        {"autoiris 1 67", 0, {D(0x04, 0, 0, 0)}},
        {"autoiris 1 99", -1, {}},
        {"osd 0xff 0x01 0x00 0x00 0x00 0x00 0x01", 0, {D(0, 0, 0, 0)}},
        {"firmware_upgrade 1", -2, {}},
        {"query_status 1", -2, {}},
    };
    // These rows come last, after zooms at speed 3, so zoom 23 50 must send speed 1 before its
    // stop.
    if (!honeywell) {
        rows.push_back({"zoom 1 23 50", 0, {D(0, 0x25, 0, 1), stop}});
        rows.push_back({"focus 1 27 0", 0, {D(0, 0x2B, 0, 0)}});
        rows.push_back({"autoiris 1 57", 0, {D(0, 0x2D, 0, 1)}});
        rows.push_back({"autoiris 1 68", 0, {stop}});
        return rows;
    }
    // For Honeywell the stop sends no speed frame, so the following zoom 21 50 is the one that
    // sends speed 1. Patterns 1 to 3 and vectorscans 1 to 6 are accepted, and the next number
    // fails.
    std::vector<Row> hw = {
        {"zoom 1 23 50", 0, {stop}}, /* no speed frame for a Honeywell stop */
        {"zoom 1 21 50", 0, {D(0, 0x25, 0, 1), D(0, 0x20, 0, 0)}},
        {"focus 1 27 0", 0, {D(0, 0x07, 0, 59)}},
        {"autoiris 1 57", 0, {D(0, 0x07, 0, 60)}},
        {"autoiris 1 68", 0, {D(0, 0x03, 0, 60)}},
        {"pattern 1 1", 0, {D(0, 0x07, 0, 80)}},
        {"pattern 1 2", 0, {D(0, 0x07, 0, 81)}},
        {"pattern 1 3", 0, {D(0, 0x07, 0, 82)}},
        {"pattern 1 4", -1, {}},
        {"vectorscan 1 1", 0, {D(0, 0x07, 0, 83)}},
        {"vectorscan 1 6", 0, {D(0, 0x07, 0, 88)}},
        {"vectorscan 1 7", -1, {}},
    };
    rows.insert(rows.end(), hw.begin(), hw.end());
    return rows;
}

// Camera n goes out as address byte n - 1: camera 1 as 0, and "autoiris 5 66 1" as 4. Unlike Pelco
// D, motion code 68 and camera 0 fail here, and pan speed 100 goes as 0x40 while tilt 100 goes as
// 0x3F.
std::vector<Row> pelco_p_rows()
{
    auto P = [](int d1, int d2, int d3, int d4) { return pelco_p(0, d1, d2, d3, d4); };
    Bytes stop = P(0, 0, 0, 0);
    std::vector<Row> rows = {
        {"init 1", 0, {}},
        {"power 1 1", 0, {P(0x50, 0, 0, 0)}},
        {"power 1 2", 0, {P(0x10, 0, 0, 0)}},
        {"home 1", 0, {P(0, 0x07, 0, 0x22)}},
        {"motion 1 2 100 100", 0, {P(0, 0x02, 0x40, 0x3F)}},
        {"motion 1 9 0 0", 0, {stop}},
        {"motion 1 10 0 0", 0, {stop}},
        {"motion 1 11 0 0", 0, {stop}},
        {"motion 1 23 0 0", 0, {stop}},
        {"motion 1 26 0 0", 0, {stop}},
        {"motion 1 68 0 0", -1, {}},
        {"motion 0 1 50 50", -1, {}},
        {"preset 1 7", 0, {P(0, 0x03, 0, 7)}},
        {"preset 1 256", -1, {}},
        {"recall 1 7", 0, {P(0, 0x07, 0, 7)}},
        {"recall 1 0", -1, {}},
        {"autopan 1 100 1", 0, {P(0, 0x04, 64, 64)}},
        {"autopan 1 100 0", 0, {stop}},
        {"zoom 1 21 100", 0, {P(0, 0x25, 0, 3), P(0, 0x20, 0, 0)}},
        {"zoom 1 22 100", 0, {P(0, 0x40, 0, 0)}},
        {"zoom 1 23 50", 0, {P(0, 0x25, 0, 1), stop}},
        {"zoom 1 24 50", -1, {}},
        {"focus 1 24 100", 0, {P(0, 0x27, 0, 3), P(0x02, 0, 0, 0)}},
        {"focus 1 25 50", 0, {P(0, 0x27, 0, 1), P(0x01, 0, 0, 0)}},
        {"focus 1 26 0", 0, {stop}},
        {"focus 1 27 0", -1, {}},
        {"autoiris 1 57 1", 0, {P(0x04, 0, 0, 0)}},
        {"autoiris 1 57 0", 0, {P(0x08, 0, 0, 0)}},
        {"autoiris 5 66 1", 0, {pelco_p(4, 0x04, 0, 0, 0)}},
        {"firmware_upgrade 1", -2, {}},
        {"query_status 1", -2, {}},
    };
    // The second command byte for motion codes 1 to 8, in order. Each code is tried with pan speed
    // 0, sent as 1, and tilt speed 50, sent as 32.
    const int bits[] = {0x04, 0x02, 0x08, 0x10, 0x0C, 0x14, 0x0A, 0x12};
    for (int code = 1; code <= 8; code++)
        rows.push_back(
            {"motion 1 " + std::to_string(code) + " 0 50", 0, {P(0, bits[code - 1], 1, 32)}});
    return rows;
}

// Only zoom, focus and motion codes 11, 23 and 26 put frames on the line; the other movement calls
// return 0 and send nothing.
std::vector<Row> kzm_rows()
{
    const int focus_stop = 0x06; /* see the plug-in: not confirmed on a module */
    return {
        {"init 1", 0, {}},
        {"power 1 1", 0, {}},
        {"home 1", 0, {}},
        {"preset 1 5", 0, {}},
        {"recall 1 5", 0, {}},
        {"autopan 1 50 1", 0, {}},
        {"zoom 1 21 0", 0, {kzm(1, 0)}},
        {"zoom 1 22 0", 0, {kzm(0, 0)}},
        {"zoom 1 23 0", 0, {kzm(2, 0)}},
        {"zoom 1 24 0", -1, {}},
        {"focus 1 24 0", 0, {kzm(5, 0)}},
        {"focus 1 25 0", 0, {kzm(4, 0)}},
        {"focus 1 26 0", 0, {kzm(focus_stop, 0)}},
        {"focus 1 27 0", 0, {kzm(9, 1)}},
        {"focus 1 21 0", -1, {}},
        {"motion 1 1 50 50", 0, {}},
        {"motion 1 9 0 0", 0, {}},
        {"motion 1 11 0 0", 0, {kzm(2, 0)}},
        {"motion 1 23 0 0", 0, {kzm(2, 0)}},
        {"motion 1 26 0 0", 0, {kzm(focus_stop, 0)}},
        {"autoiris 1 57", -1, {}},
        {"firmware_upgrade 1", -2, {}},
        {"query_status 1", -2, {}},
    };
}

// Compares the result lines and the frames with the table, and requires the simulator to have
// judged every frame ok.
void check_table(const LineRun &r, const std::vector<Row> &rows, const std::string &name)
{
    EXPECT_EQ(r.host_status, 0) << name << "\n" << r.host_out;
    std::vector<std::string> want_results, want_frames, got_frames;
    for (const Row &row : rows) {
        want_results.push_back(row.call + " -> " + std::to_string(row.rc));
        for (const Bytes &f : row.frames)
            want_frames.push_back(hex(f));
    }
    std::vector<std::string> got_results;
    for (const std::string &l : r.results) {
        /* drop the values some calls print after the code */
        size_t arrow = l.find(" -> ");
        size_t extra = l.find(' ', arrow + 4);
        got_results.push_back(extra == std::string::npos ? l : l.substr(0, extra));
    }
    EXPECT_EQ(got_results, want_results) << name;
    for (const SimFrame &f : r.frames) {
        EXPECT_EQ(f.status, "ok") << name << ": " << f.bytes;
        got_frames.push_back(f.bytes);
    }
    EXPECT_EQ(got_frames, want_frames) << name;
}

std::string script_of(const std::vector<Row> &rows)
{
    std::string s;
    for (const Row &r : rows)
        s += r.call + "\n";
    return s;
}

} // namespace

TEST_F(Line, PelcoDTable)
{
    auto rows = pelco_d_rows(false);
    check_table(run("elm", "--pelco-d", script_of(rows)), rows, "elm");
}

/* The head answers every frame here; the Honeywell plug-in reads the answers
 * away before its next frame. */
TEST_F(Line, HoneywellTableWithAnswers)
{
    // --ack makes the simulator answer every frame.
    auto rows = pelco_d_rows(true);
    check_table(run("oak", "--pelco-d", script_of(rows), {"--ack"}), rows, "oak");
}

TEST_F(Line, PelcoPTable)
{
    auto rows = pelco_p_rows();
    check_table(run("ash", "--pelco-p", script_of(rows)), rows, "ash");
}

TEST_F(Line, KzmTable)
{
    auto rows = kzm_rows();
    LineRun r = run("fir", "--kzm", script_of(rows));
    check_table(r, rows, "fir");
    // The fir plug-in prints this line for the motion calls it accepts without sending a frame.
    EXPECT_NE(r.host_out.find("ccm_motion : 1\n"), std::string::npos);
}

TEST_F(Line, PelcoDVectorsAndFocusGapOnTheWire)
{
    LineRun r = run("elm", "--pelco-d", "motion 1 1 100 0\npreset 1 5\nfocus 1 25 50\n");
    ASSERT_EQ(r.frames.size(), 4u) << r.host_out;
    // The checksums are 1+4+63 = 0x44, 1+3+5 = 0x09, 1+0x27+1 = 0x29 and 1+0x80 = 0x81.
    EXPECT_EQ(r.frames[0].bytes, "ff 01 00 04 3f 00 44");
    EXPECT_EQ(r.frames[1].bytes, "ff 01 00 03 00 05 09");
    EXPECT_EQ(r.frames[2].bytes, "ff 01 00 27 00 01 29");
    EXPECT_EQ(r.frames[3].bytes, "ff 01 00 80 00 00 81");
    /* The 300 ms pause is on the wire. Each time here is when the simulator
     * read the frame: on a loaded machine it may read the frame before the
     * pause late (210 ms of 300 seen), which shortens the gap it sees, so
     * the lower bound only tells a pause from none. The pause's length is
     * checked to the millisecond at the port in the plug-in tests. */
    double gap_ms = (r.frames[3].t - r.frames[2].t) * 1000;
    EXPECT_GE(gap_ms, 100);
    /* Only a pause taken twice or on a wrong scale: a loaded machine may
     * hand the frame over late. */
    EXPECT_LE(gap_ms, 1000);
    /* the plug-in prints what it sends */
    EXPECT_NE(r.host_out.find("ff 01 00 04 3f 00 44 \n"), std::string::npos);
}

TEST_F(Line, ChatteringLineDoesNotHoldACall)
{
    // oak runs against a Pelco D simulator and ash against a Pelco P one; each run gets a fresh
    // simulator.
    for (const char *plugin : {"oak", "ash"}) {
        bool pelco_d = std::string(plugin) == "oak";
        LineRun r =
            run(plugin, pelco_d ? "--pelco-d" : "--pelco-p",
                "sleep 100\nmotion 1 2 50 50\nmotion 1 9 0 0\n", {"--chatter", "10"}, {"--timing"});
        ASSERT_EQ(r.results.size(), 2u) << r.host_out;
        for (const std::string &l : r.results) {
            // The timing note follows the last "(" on the line, and atoi stops at " ms".
            int ms = atoi(l.substr(l.rfind('(') + 1).c_str());
            EXPECT_LT(ms, 1500) << plugin << ": " << l;
            EXPECT_NE(l.find(" -> 0 "), std::string::npos) << l;
        }
        // Only the two motion calls may put frames on the line.
        ASSERT_EQ(r.frames.size(), 2u) << plugin;
        EXPECT_EQ(r.frames[0].status, "ok");
    }
}

TEST_F(Line, ClosedPortFailsEveryFrameOperation)
{
    struct {
        const char *plugin, *mode, *calls;
    } cases[] = {
        {"elm", "--pelco-d",
         "power 1 1\nhome 1\nmotion 1 1 50 50\nmotion 1 9 0 0\npreset 1 5\nrecall 1 5\n"
         "autopan 1 50 1\nzoom 1 21 50\nfocus 1 24 50\nfocus 1 27 0\nautoiris 1 66\n"},
        {"oak", "--pelco-d",
         "power 1 1\nhome 1\nmotion 1 1 50 50\npreset 1 5\nrecall 1 5\npattern 1 1\n"
         "vectorscan 1 1\nautopan 1 50 1\nzoom 1 23 50\nfocus 1 25 50\nautoiris 1 57\n"},
        {"ash", "--pelco-p",
         "power 1 1\nhome 1\nmotion 1 1 50 50\npreset 1 5\nrecall 1 5\nautopan 1 50 1\n"
         "zoom 1 21 50\nfocus 1 24 50\nfocus 1 25 50\nautoiris 1 57 1\n"},
        {"fir", "--kzm",
         "zoom 1 21 0\nfocus 1 24 0\nfocus 1 27 0\nmotion 1 11 0 0\nmotion 1 26 0 0\n"},
    };
    for (auto &c : cases) {
        // close_port runs first, so every call after it runs on a closed port; the osd at the end
        // must still return 0.
        std::string script = std::string("close_port\n") + c.calls + "osd 1 2 3\n";
        LineRun r = run(c.plugin, c.mode, script);
        ASSERT_GE(r.results.size(), 2u) << r.host_out;
        EXPECT_EQ(r.results.front(), "close_port");
        // Checks only the results between close_port and the closing osd.
        for (size_t i = 1; i + 1 < r.results.size(); i++)
            EXPECT_NE(r.results[i].find(" -> -1"), std::string::npos)
                << c.plugin << ": " << r.results[i];
        EXPECT_EQ(r.results.back(), "osd 1 2 3 -> 0") << c.plugin;
        // Nothing may reach the simulator once the port is closed.
        EXPECT_TRUE(r.frames.empty()) << c.plugin;
    }
}

/* The simulator is the judge of every table above: it must itself tell good
 * frames from corrupt, stray and cut-off ones, and answer as a head does,
 * however the bytes are split between its reads (one write, or one write a
 * frame). */
TEST_F(Line, SimulatorJudgesFramesOnItsOwn)
{
    struct {
        const char *mode;
        Bytes good;
        bool one_write;
    } cases[] = {
        {"--pelco-d", pelco_d(3, 0, 0x04, 0x20, 0), false},
        {"--pelco-p", pelco_p(2, 0, 0x02, 0x20, 0x10), false},
        {"--kzm", kzm(1, 0), false},
        {"--pelco-d", pelco_d(3, 0, 0x04, 0x20, 0), true},
        {"--pelco-p", pelco_p(2, 0, 0x02, 0x20, 0x10), true},
        {"--kzm", kzm(1, 0), true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.one_write ? "in one write" : "a write a frame");
        start_sim(c.mode, {"--ack"});
        // O_NONBLOCK lets the read below return whatever answers are waiting instead of blocking.
        int fd = open(tty().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        struct termios tio;
        tcgetattr(fd, &tio);
        // A raw line passes every byte unchanged, frame bytes included.
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
        Bytes corrupt = c.good;
        // Flipping one bit of byte 4 spoils the checksum in all three protocols: Pelco D sums
        // bytes 1 to 5, Pelco P XORs bytes 0 to 6, and the KZM frame sums all 18 bytes.
        corrupt[4] ^= 0x01;
        Bytes stray = {0x11, 0x22};
        // The good frame without its last two bytes.
        Bytes cut(c.good.begin(), c.good.end() - 2);
        Bytes all;
        // Both write modes use the same order: good, corrupt, stray, good, cut.
        for (const Bytes *b : {&c.good, &corrupt, &stray, &c.good, &cut}) {
            if (c.one_write) {
                all.insert(all.end(), b->begin(), b->end());
                continue;
            }
            ASSERT_EQ(write(fd, b->data(), b->size()), (ssize_t)b->size());
            // The 20 ms pause between writes lets each piece arrive in a read of its own.
            usleep(20000);
        }
        if (c.one_write) {
            ASSERT_EQ(write(fd, all.data(), all.size()), (ssize_t)all.size());
        }
        usleep(600000); /* let the cut-off frame go stale */
        unsigned char answer[16] = {};
        ssize_t n = read(fd, answer, sizeof answer);
        close(fd);
        std::vector<SimFrame> frames = stop_sim();
        std::vector<std::string> got;
        for (const SimFrame &f : frames)
            got.push_back(f.status + " " + f.bytes);
        std::vector<std::string> want = {"ok " + hex(c.good), "bad " + hex(corrupt), "junk 11 22",
                                         "ok " + hex(c.good), "short " + hex(cut)};
        EXPECT_EQ(got, want) << c.mode;
        if (std::string(c.mode) == "--pelco-d") {
            /* the general response, once per good frame */
            ASSERT_EQ(n, 8);
            EXPECT_EQ(hex(Bytes(answer, answer + 4)), "ff 03 00 03");
        }
    }
}
