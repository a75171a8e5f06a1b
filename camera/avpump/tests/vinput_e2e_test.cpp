// The media daemon with its video threads on the simulated capture inputs and
// H.264 encoder, streaming into spookd in dump mode. ffprobe judges the
// streams; the encoder simulator's log shows every quantiser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <cam_test/child.h>
#include <cam_test/ipc_keys.h>
#include <cam_test/root.h>
#include <cam_test/util.h>

namespace
{

using namespace std::chrono_literals;

std::string bin(const char *name)
{
    return std::string(CAM_BIN_DIR) + "/" + name;
}

using cam_test::Child;

struct Camera {
    cam_test::TempRoot root;
    std::string dump = root.path("/dump");
    int event_fd = -1;
    std::unique_ptr<Child> spookd, avpump;

    Camera()
    {
        mkdir(dump.c_str(), 0755);
        if (getenv("CAM_KEEP_ROOT"))
            fprintf(stderr, "root %s\n", root.dir().c_str());
        setenv("CAM_SYSLOG_FILE", root.path("/syslog").c_str(), 1);
        cam_test::use_private_ipc_keys();
        nvram("Properties.ImageSource.Sensor", "ov7725");
        nvram("Image.I0.Appearance1.Format", "h264");
        nvram("Image.I0.Appearance1.Resolution", "vga");
        nvram("Image.I0.RateControl1.Mode", "cbr");
        nvram("Image.I0.RateControl1.TargetBitrate", "512");
        nvram("Image.I0.Stream1.FPS", "30");
        nvram("Image.I0.MPEG1.ICount", "1");
        nvram("Image.I0.MPEG1.PCount", "30");
        nvram("Image.I0.Appearance2.Format", "h264");
        nvram("Image.I0.Appearance2.Resolution", "qvga");
        nvram("Image.I0.RateControl2.Mode", "cbr");
        nvram("Image.I0.RateControl2.TargetBitrate", "256");
        nvram("Image.I0.Stream2.FPS", "15");
        scene("max=640x480\nlevel=96\nbox=1\nbox_speed=6\nnoise=3\n");
        /* Readers of the event pipe, so that the daemon's notices land. */
        mkfifo(root.path("/tmp/event").c_str(), 0666);
        event_fd = open(root.path("/tmp/event").c_str(), O_RDONLY | O_NONBLOCK);
    }
    ~Camera()
    {
        avpump.reset();
        spookd.reset();
        if (event_fd >= 0)
            close(event_fd);
    }
    void nvram(const std::string &key, const std::string &value)
    {
        SpawnResult r = spawn({bin("nvram"), "set", key, value});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void scene(const std::string &text)
    {
        cam_test::write_file(root.path("/sim/capture/scene"), text);
    }
    void start()
    {
        spookd = std::make_unique<Child>(std::vector<std::string>{bin("spookd"), "-f", "-T", dump},
                                         root.path("/spookd.out"));
        for (int i = 0; i < 100 && access(root.path("/tmp/spook.sock").c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(20ms);
        avpump = std::make_unique<Child>(std::vector<std::string>{bin("avpump")},
                                         root.path("/avpump.out"));
    }
    void command(const char *word) { spawn({bin("nvram"), "pipe", "/tmp/stream", word}); }
    /* Every notice the pipe holds: what one read leaves behind would count
     * as a later notice. */
    std::string events()
    {
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = read(event_fd, buf, sizeof buf)) > 0)
            out.append(buf, (size_t)n);
        return out;
    }
    std::string file(const char *p) { return cam_test::read_file(root.path(p)); }
};

struct FrameRec {
    double t;
    int key, length;
};

std::vector<FrameRec> dumped(const std::string &log, int codec = 3)
{
    std::vector<FrameRec> v;
    std::istringstream in(log);
    std::string line;
    std::regex re("sec=(\\d+) usec=(\\d+) key=(\\d) codec=" + std::to_string(codec) +
                  " length=(\\d+)");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, re))
            v.push_back(
                {std::stod(m[1]) + std::stod(m[2]) / 1e6, std::stoi(m[3]), std::stoi(m[4])});
    return v;
}

/* The typical spacing of a stream's capture stamps. A profile below the
 * sensor's rate takes the captured pictures its rate is due, so its spacing
 * is never below its interval; a loaded machine that captures fewer
 * pictures only widens it. */
double median_gap(const std::vector<FrameRec> &f)
{
    std::vector<double> gaps;
    for (size_t i = 1; i < f.size(); i++)
        gaps.push_back(f[i].t - f[i - 1].t);
    if (gaps.empty())
        return 0;
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    return gaps[gaps.size() / 2];
}

/* A figure the daemon prints in its capture figures ("NAME : 12" or
 * "NAME=12.5"), -1 when absent. */
double fcap_value(const std::string &fcap, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(fcap, m, std::regex(name + " *[:=] *([0-9.]+)")))
        return -1;
    return std::stod(m[1]);
}

/* Quantisers of one encoder instance, named by its set-up line. */
std::vector<int> qps_of(const std::string &log, const std::string &size)
{
    std::smatch m;
    std::regex init("ENCODE_INIT " + size + " .* enc=(\\d+)");
    if (!std::regex_search(log, m, init))
        return {};
    std::string id = m[1];
    std::vector<int> q;
    std::istringstream in(log);
    std::string line;
    std::regex fr("^frame \\d+ qp=(\\d+) .* enc=" + id + "$");
    while (std::getline(in, line))
        if (std::regex_search(line, m, fr))
            q.push_back(std::stoi(m[1]));
    return q;
}

struct Probe {
    int width = 0, height = 0, frames = 0;
    std::vector<int> keys;
};

Probe ffprobe(const std::string &file)
{
    Probe p;
    SpawnResult r =
        spawn({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
               "stream=width,height,nb_read_frames", "-of", "csv=p=0", file});
    sscanf(r.out.c_str(), "%d,%d,%d", &p.width, &p.height, &p.frames);
    r = spawn({"ffprobe", "-v", "error", "-show_frames", "-show_entries", "frame=key_frame", "-of",
               "csv=p=0", file});
    std::istringstream in(r.out);
    std::string line;
    for (int i = 0; std::getline(in, line); i++)
        if (line == "1")
            p.keys.push_back(i);
    return p;
}

/* NAL types before the first slice of every access unit in the dump. */
bool sps_pps_before_every_idr(const std::string &bytes, const std::vector<FrameRec> &frames)
{
    size_t off = 0;
    for (const FrameRec &f : frames) {
        std::string au = bytes.substr(off, f.length);
        off += f.length;
        std::vector<int> types;
        for (size_t i = 0; i + 3 < au.size(); i++)
            if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
                types.push_back(au[i + 3] & 0x1F);
                i += 3;
            }
        bool idr = std::find(types.begin(), types.end(), 5) != types.end();
        if (idr != (f.key == 1))
            return false;
        if (idr && (types.size() < 3 || types[0] != 7 || types[1] != 8))
            return false;
    }
    return off <=
           bytes.size(); /* the daemon is still streaming: the file may run ahead of the log */
}

TEST(VideoInputE2E, TwoH264ProfilesStreamAtTheirRatesAndFollowReconfiguration)
{
    Camera cam;
    auto started = std::chrono::steady_clock::now();
    cam.start();
    /* Long enough for the rate control to settle over the last 10 s judged
     * below, and for the capture figures of all profiles. */
    auto span_of = [](const std::vector<FrameRec> &f) {
        return f.size() < 2 ? 0.0 : f.back().t - f.front().t;
    };
    EXPECT_TRUE(cam_test::wait_until(
        [&] {
            std::string fcap = cam.file("/tmp/fcap_numbers");
            return span_of(dumped(cam.file("/dump/stream-100.log"))) >= 18 &&
                   span_of(dumped(cam.file("/dump/stream-101.log"))) >= 18 &&
                   qps_of(cam.file("/sim/f264enc.log"), "640x480").size() > 500 &&
                   fcap.find("ProfileFps0=") != std::string::npos &&
                   fcap.find("ProfileFps1=") != std::string::npos &&
                   fcap.find("640x480 CaptureFps") != std::string::npos;
        },
        60000, 200));
    ASSERT_TRUE(cam.avpump->alive()) << cam.file("/avpump.out");
    const std::string fcap_then = cam.file("/tmp/fcap_numbers");

    /* Profile 1: 640x480 at 30 fps, key frames every 30th, SPS/PPS before each.
     * The streams go on while ffprobe reads, so both dumps are copied at
     * one moment first (logs before data: the data may only run ahead), and
     * the frame counts are judged against the time the logs span. */
    auto f100 = dumped(cam.file("/dump/stream-100.log"));
    auto f101 = dumped(cam.file("/dump/stream-101.log"));
    double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto snapshot = [&](const char *name) {
        std::string to = cam.root.path(std::string("/snap-") + name);
        std::filesystem::copy_file(cam.dump + "/" + name, to,
                                   std::filesystem::copy_options::overwrite_existing);
        return to;
    };
    std::string snap1 = snapshot("stream-100.bin"), snap2 = snapshot("stream-101.bin");
    Probe p1 = ffprobe(snap1);
    Probe p2 = ffprobe(snap2);
    EXPECT_EQ(p1.width, 640);
    EXPECT_EQ(p1.height, 480);
    EXPECT_EQ(p2.width, 320);
    ASSERT_GE(f100.size(), 2u);
    ASSERT_GE(f101.size(), 2u);
    double span1 = f100.back().t - f100.front().t, span2 = f101.back().t - f101.front().t;
    /* The daemon's start-up (sensor, encoders) takes about a second alone
     * and several on a loaded machine under the sanitizers; the bound only
     * catches a start that hung on something (a time-out, a retry). */
    EXPECT_NEAR(span1, ran, 30) << "streaming began long after start";
    /* Profile 2 (15 fps) never runs faster than asked (that each profile
     * takes every picture its input captured is judged below, against the
     * daemon's counts), and every frame the logs name is in the data
     * ffprobe reads (the data may run ahead of the logs by the frames sent
     * while they were copied). */
    EXPECT_GE(median_gap(f101), 0.85 / 15) << span2;
    EXPECT_GE(p1.frames, (int)f100.size());
    EXPECT_GE(p2.frames, (int)f101.size());
    /* Every 30th frame is a key frame; a picture the rate control had
     * encoded again (one that would have taken the stream too far over its
     * rate) is one too, out of turn, and rare on this scene. */
    size_t extra = 0;
    for (size_t i = 0; i < f100.size(); i++) {
        if (i % 30 == 0)
            EXPECT_EQ(f100[i].key, 1) << i;
        else
            extra += f100[i].key;
    }
    EXPECT_LE(extra, f100.size() / 150);
    /* ffprobe sees the same key frames: 30 apart, or an interval split by
     * one out of turn. */
    ASSERT_GE(p1.keys.size(), 2u);
    size_t split = 0;
    for (size_t i = 1; i < p1.keys.size(); i++) {
        EXPECT_LE(p1.keys[i] - p1.keys[i - 1], 30);
        split += p1.keys[i] - p1.keys[i - 1] < 30;
    }
    EXPECT_LE(split, 2 * extra + 2);
    EXPECT_TRUE(sps_pps_before_every_idr(cam.file("/dump/stream-100.bin"), f100));

    /* Profile 1 holds 512 kbit/s every second once the first 2 s have set
     * the quantiser: each second's key frame and the moving box still sway
     * a second by up to a third either way, but the quantiser never swings
     * between its ends (that would make seconds of a few kbit/s and of
     * several times the target), and it never sits at its top. Seconds of
     * frames, not wall time: the controller budgets per frame at the
     * profile's rate; the frame rate is judged above. */
    std::string enclog = cam.file("/sim/f264enc.log");
    std::vector<int> q = qps_of(enclog, "640x480");
    for (size_t first = 60; first + 30 <= f100.size(); first += 30) {
        double bytes = 0;
        std::string sizes;
        for (size_t i = first; i < first + 30; i++) {
            bytes += f100[i].length;
            sizes += std::to_string(f100[i].length) + (f100[i].key ? "K " : " ");
        }
        std::string qs;
        for (size_t i = 0; i < q.size() && i < first + 30; i++)
            qs += std::to_string(q[i]) + (i % 30 == 29 ? "\n" : " ");
        EXPECT_NEAR(bytes * 8 / (512 * 1024), 1.0, 0.4)
            << "second " << first / 30 << ": " << sizes << "\nquantisers:\n"
            << qs;
    }

    /* The quantiser never sits at its top for a second once the first 2 s
     * are past: frames there pay back a key frame or a frame of the box
     * that came out big, for a few frames. */
    ASSERT_GT(q.size(), 500u);
    int run = 0, longest = 0;
    for (size_t i = 60; i < q.size(); i++) {
        run = q[i] == 51 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_LT(longest, 30) << [&] {
        std::string t;
        for (size_t i = 60; i < q.size(); i++)
            t += std::to_string(q[i]) + (i % 30 == 29 ? "\n" : " ");
        return t;
    }();

    /* The capture figures agree with what the daemon did: since the figures
     * read above, each profile encoded every picture its input captured
     * (profile 0 from the 640x480 input, profile 1 from the 320x240 one),
     * and each profile's rate follows its input's. A rate is measured over
     * the last frames, so it is judged against the capture's, which the
     * machine's load moves alike, never against the clock. */
    auto count_since = [&](const std::string &now, const char *name) {
        return fcap_value(now, name) - fcap_value(fcap_then, name);
    };
    std::string fcap;
    ASSERT_TRUE(cam_test::wait_until(
        [&] {
            fcap = cam.file("/tmp/fcap_numbers");
            return count_since(fcap, "640x480 CaptureFrames") >= 60 &&
                   count_since(fcap, "320x240 CaptureFrames") >= 30;
        },
        60000, 200))
        << fcap_then << "\n"
        << fcap;
    const double vga = count_since(fcap, "640x480 CaptureFrames");
    const double qvga = count_since(fcap, "320x240 CaptureFrames");
    EXPECT_NEAR(count_since(fcap, "ProfileFrames0"), vga, vga * 0.05 + 3) << fcap;
    EXPECT_NEAR(count_since(fcap, "ProfileFrames1"), qvga, qvga * 0.05 + 3) << fcap;
    const double cap0 = fcap_value(fcap, "640x480 CaptureFps");
    const double cap1 = fcap_value(fcap, "320x240 CaptureFps");
    const double fps0 = fcap_value(fcap, "ProfileFps0"), fps1 = fcap_value(fcap, "ProfileFps1");
    ASSERT_GT(cap0, 0) << fcap;
    ASSERT_GT(cap1, 0) << fcap;
    EXPECT_LE(cap0, 31) << "faster than the sensor's 30 fps: " << fcap;
    EXPECT_LE(fps1, 15 * 1.15) << "faster than the profile's 15 fps: " << fcap;
    EXPECT_NEAR(fps0 / cap0, 1.0, 0.15) << fcap;
    EXPECT_NEAR(fps1 / cap1, 1.0, 0.15) << fcap;

    /* A new bit rate is taken live by the same daemon, and the stream
     * follows it. (That the encoder restarts its controller from the
     * profile's initial quantiser is the encoder test's: here the quantiser
     * sweeps past that value on its own, so a restart cannot be told from
     * the log.) */
    auto updates = [&] { return cam_test::count_of(cam.file("/syslog"), "Profile 0 update"); };
    const int updates_before = updates();
    cam.events();
    cam.nvram("Image.I0.RateControl1.TargetBitrate", "64");
    cam.command("reConfig");
    auto last_4s_bits = [&] {
        f100 = dumped(cam.file("/dump/stream-100.log"));
        double last = f100.back().t, b = 0;
        for (const FrameRec &f : f100)
            if (f.t > last - 4)
                b += f.length;
        return b * 8 / 4;
    };
    /* Judged where it is first met: read again, a key frame at the window's
     * end may lift the last 4 s back over the line for a moment. */
    double bits = 0;
    EXPECT_TRUE(cam_test::wait_until(
        [&] {
            bits = last_4s_bits();
            return updates() > updates_before && bits < 0.5 * 512 * 1024;
        },
        30000, 200))
        << updates() << " updates, " << bits << " bit/s over the last 4 s";
    ASSERT_TRUE(cam.avpump->alive());
    EXPECT_EQ(cam.events().find("streamReset"), std::string::npos);

    /* A new picture size needs a new daemon. */
    cam.events();
    cam.nvram("Image.I0.Appearance1.Resolution", "qvga");
    cam.command("reConfig");
    /* its end, sanitized and on a loaded machine, takes seconds: the bound
     * only guards against a daemon that stays */
    EXPECT_TRUE(cam.avpump->wait_end(60000));
    EXPECT_NE(cam.events().find("streamReset"), std::string::npos);
}

TEST(VideoInputE2E, CaptureThatNeverSyncsStopsTheDaemon)
{
    Camera cam;
    cam.start();
    /* Capture runs before it is made to fail. */
    EXPECT_TRUE(cam_test::wait_until(
        [&] { return !dumped(cam.file("/dump/stream-100.log")).empty(); }, 20000, 50));
    ASSERT_TRUE(cam.avpump->alive());
    cam_test::write_file(cam.root.path("/sim/faults/capture.sync"), "");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(cam.avpump->wait_end(60000));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(s, 4.5);
    EXPECT_NE(cam.file("/syslog").find("Capture fail !!!!!!!!!!!!!!!!!!!"), std::string::npos);
}

/* One line of the encoder simulator's log: a frame of one encoder. */
struct EncFrame {
    int enc;
    char type;
    bool dropped; /* over the slot's capacity: nothing came out */
};

std::vector<EncFrame> enc_frames(const std::string &log)
{
    std::vector<EncFrame> v;
    std::istringstream in(log);
    std::string line;
    std::regex re("^frame \\d+ qp=\\d+ type=([IP]) size=\\d+ enc=(\\d+)(: over capacity)?");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, re))
            v.push_back({std::stoi(m[2]), m[1].str()[0], m[3].matched});
    return v;
}

TEST(VideoInputE2E, FramesTooBigForTheirSlotAreDroppedAndTheNextFrameIsAKeyFrame)
{
    Camera cam;
    /* A loop of 24 VGA frames: 22 flat ones and two of black and white
     * noise in every plane. A constant-bit-rate stream far above what the
     * flat frames need drives the quantiser down, until the noise takes more
     * than a slot. */
    const int w = 640, h = 480, fs = w * h * 3 / 2;
    std::string frames;
    uint32_t rng = 12345;
    for (int k = 0; k < 24; k++) {
        std::string f(fs, (char)128);
        std::fill(f.begin(), f.begin() + w * h, (char)100);
        if (k == 10 || k == 11)
            for (char &b : f) {
                rng = rng * 1103515245u + 12345u;
                b = (char)((rng >> 16) & 1 ? 255 : 0);
            }
        frames += f;
    }
    cam_test::write_file(cam.root.path("/noise.yuv"), frames);
    cam.nvram("Image.I0.RateControl1.TargetBitrate", "10240");
    cam.scene("max=640x480\nfile=" + cam.root.path("/noise.yuv") + "\n");
    cam.start();
    /* The frames of the VGA encoder, and how many of them were dropped with
     * a frame after them. */
    std::vector<EncFrame> mine;
    int dropped = 0;
    auto count_drops = [&] {
        std::string enclog = cam.file("/sim/f264enc.log");
        std::smatch m;
        mine.clear();
        dropped = 0;
        if (!std::regex_search(enclog, m, std::regex("ENCODE_INIT 640x480 .* enc=(\\d+)")))
            return false;
        int vga = std::stoi(m[1]);
        for (const EncFrame &f : enc_frames(enclog))
            if (f.enc == vga)
                mine.push_back(f);
        for (size_t i = 0; i + 1 < mine.size(); i++)
            dropped += mine[i].dropped;
        return true;
    };
    cam_test::wait_until(
        [&] {
            return count_drops() && dropped >= 4 &&
                   dumped(cam.file("/dump/stream-100.log")).size() > 30;
        },
        30000, 200);
    ASSERT_TRUE(cam.avpump->alive()) << cam.file("/avpump.out");
    cam.avpump->stop();

    const int capacity = fs - 28;
    auto sent = dumped(cam.file("/dump/stream-100.log"));
    ASSERT_GT(sent.size(), 30u);
    for (const FrameRec &f : sent)
        EXPECT_LE(f.length, capacity);

    /* A picture that did not fit goes again as a key frame at a higher
     * quantiser, until it fits: the server gets every picture, and the
     * frame after one the encoder refused is a key frame. */
    ASSERT_TRUE(count_drops()) << "no VGA encoder";
    for (size_t i = 0; i + 1 < mine.size(); i++) {
        if (mine[i].dropped) {
            EXPECT_EQ(mine[i + 1].type, 'I') << "frame " << i + 1 << " follows a dropped frame";
        }
    }
    EXPECT_GE(dropped, 4) << "the noise never filled a slot";
    EXPECT_EQ(cam.file("/syslog").find("encoder fail"), std::string::npos);
}

TEST(VideoInputE2E, DisabledProfileStopsStreamingEnabledAgainItResumesAndRoiOnRestarts)
{
    Camera cam;
    cam.start();
    auto frames_of = [&](const char *log) { return dumped(cam.file(log)).size(); };
    /* The bounds below only guard against a hang: the pace is the loaded
     * machine's, and the spans are counted in the other profile's frames. */
    ASSERT_TRUE(
        cam_test::wait_until([&] { return frames_of("/dump/stream-101.log") > 15; }, 60000));

    cam.nvram("Image.I0.Appearance2.Enabled", "no");
    cam.command("reConfig");
    EXPECT_TRUE(cam_test::wait_until(
        [&] { return cam.file("/syslog").find("Profile 1 disabled") != std::string::npos; }, 60000,
        50));
    /* A frame already under way when the notice was written may still land:
     * it has, once the other profile has made a few more. */
    size_t other = frames_of("/dump/stream-100.log");
    ASSERT_TRUE(cam_test::wait_until([&] { return frames_of("/dump/stream-100.log") >= other + 5; },
                                     60000));
    size_t off = frames_of("/dump/stream-101.log");
    other = frames_of("/dump/stream-100.log");
    /* Silence can only be seen over a span: three seconds of the other
     * profile's frames (15 a second). */
    ASSERT_TRUE(cam_test::wait_until(
        [&] { return frames_of("/dump/stream-100.log") >= other + 45; }, 60000))
        << "the enabled profile stopped streaming too";
    EXPECT_EQ(frames_of("/dump/stream-101.log"), off) << "a disabled profile still streams";
    ASSERT_TRUE(cam.avpump->alive());

    cam.nvram("Image.I0.Appearance2.Enabled", "yes");
    cam.command("reConfig");
    EXPECT_TRUE(
        cam_test::wait_until([&] { return frames_of("/dump/stream-101.log") > off + 15; }, 60000));
    ASSERT_TRUE(cam.avpump->alive());
    std::string log = cam.file("/syslog");
    EXPECT_NE(log.find("Profile 1 disabled"), std::string::npos);
    EXPECT_NE(log.find("Profile 1 enabled"), std::string::npos);

    /* A region of interest turned on for the full-size profile changes what
     * is encoded: that needs a new daemon, as a new region size does. */
    cam.events();
    cam.nvram("Image.I0.Appearance1.Type", "ROI");
    cam.command("reConfig");
    EXPECT_TRUE(cam.avpump->wait_end(60000));
    EXPECT_NE(cam.events().find("streamReset"), std::string::npos);
}

/* The size djpeg decodes a JPEG to, "WxH", or why it could not. */
std::string jpeg_size(const cam_test::TempRoot &root, const std::string &jpeg)
{
    std::string f = root.path("/one.jpg");
    cam_test::write_file(f, jpeg);
    SpawnResult r = spawn({"djpeg", "-pnm", f});
    int w = 0, h = 0;
    if (r.status != 0 || sscanf(r.out.c_str(), "P6 %d %d", &w, &h) != 2)
        return "undecodable: " + r.err;
    return std::to_string(w) + "x" + std::to_string(h);
}

TEST(VideoInputE2E, MjpegProfilesStreamPicturesDjpegDecodesAndFeedAWaitingReader)
{
    Camera cam;
    cam.nvram("Image.I0.Appearance2.Format", "mjpeg"); /* the factory QVGA profile */
    cam.nvram("Image.I0.Appearance3.Enabled", "yes");
    cam.nvram("Image.I0.Appearance3.Format", "mjpeg");
    cam.nvram("Image.I0.Appearance3.Resolution", "vga");
    cam.nvram("Image.I0.Appearance3.Compression", "0");
    cam.nvram("Image.I0.Stream3.FPS", "15");
    cam.start();
    /* The rates below are judged over several seconds of each stream, so
     * that the start-up does not weigh on them. */
    auto streamed = [&](const char *log) {
        auto f = dumped(cam.file(log), 2);
        return f.size() >= 30 && f.back().t - f.front().t >= 7;
    };
    EXPECT_TRUE(cam_test::wait_until(
        [&] { return streamed("/dump/stream-101.log") && streamed("/dump/stream-102.log"); }, 30000,
        200));
    ASSERT_TRUE(cam.avpump->alive()) << cam.file("/avpump.out");

    /* A reader of the 640-wide push area gets a picture within 2 s. */
    std::string pulled = cam.root.path("/pulled.jpg");
    SpawnResult r = spawn({bin("jpegpull"), "640", pulled, "2000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(jpeg_size(cam.root, cam.file("/pulled.jpg")), "640x480");

    /* A reader killed while it holds the area's semaphore (taken with undo,
     * as the readers' library takes it) stops neither capture nor the next
     * reader. */
    int semid = semget(cam_ipc_key(0x3FF0), 1, 0);
    ASSERT_GE(semid, 0);
    int up[2];
    ASSERT_EQ(pipe(up), 0);
    pid_t holder = fork();
    if (holder == 0) {
        struct sembuf op = {0, -1, SEM_UNDO};
        if (semop(semid, &op, 1) == 0 && write(up[1], "h", 1) == 1)
            pause();
        _exit(1);
    }
    char c = 0;
    ASSERT_EQ(read(up[0], &c, 1), 1);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(up[0]);
    close(up[1]);
    remove(pulled.c_str());
    r = spawn({bin("jpegpull"), "640", pulled, "2000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(jpeg_size(cam.root, cam.file("/pulled.jpg")), "640x480");

    /* The rates the daemon captured each input at, as it reports them. */
    std::string fcap;
    ASSERT_TRUE(cam_test::wait_until(
        [&] {
            fcap = cam.file("/tmp/fcap_numbers");
            return fcap_value(fcap, "320x240 CaptureFps") > 0 &&
                   fcap_value(fcap, "640x480 CaptureFps") > 0;
        },
        30000, 100))
        << fcap;

    struct Stream {
        const char *name;
        const char *size;
    } streams[] = {{"stream-101", "320x240"}, {"stream-102", "640x480"}};
    for (const Stream &st : streams) {
        SCOPED_TRACE(st.name);
        auto frames = dumped(cam.file((std::string("/dump/") + st.name + ".log").c_str()), 2);
        std::string bytes = cam.file((std::string("/dump/") + st.name + ".bin").c_str());
        ASSERT_GE(frames.size(), 30u);
        /* 15 fps of the sensor's 30: never faster, and no slower than
         * its input's capture allowed. */
        const double gap = median_gap(frames);
        const double captured = fcap_value(fcap, std::string(st.size) + " CaptureFps");
        EXPECT_GE(gap, 0.85 / 15);
        EXPECT_LE(gap, 1.2 * std::max(1.0 / 15, 1.0 / captured)) << fcap;
        size_t off = 0;
        for (size_t i = 0; i < frames.size() && off + frames[i].length <= bytes.size(); i++) {
            EXPECT_EQ(frames[i].key, 1) << i;
            if (i % 10 == 0) {
                EXPECT_EQ(jpeg_size(cam.root, bytes.substr(off, frames[i].length)), st.size) << i;
            }
            off += frames[i].length;
        }
    }
    std::string log = cam.file("/sim/mjenc.log");
    EXPECT_NE(log.find("quality=50 "), std::string::npos) << "quality 0 is encoded at 50";
    EXPECT_EQ(cam.file("/syslog").find("encoder fail"), std::string::npos);
}

TEST(VideoInputE2E, Mpeg4ProfileStreamsKeyFramesWithTheStoredHeaderThatDecodeFromAnyKey)
{
    Camera cam;
    cam.nvram("Image.I0.Appearance1.Format", "mpeg4");
    cam.start();
    EXPECT_TRUE(cam_test::wait_until(
        [&] { return dumped(cam.file("/dump/stream-100.log"), 1).size() >= 90; }, 30000, 200));
    ASSERT_TRUE(cam.avpump->alive()) << cam.file("/avpump.out");
    auto frames = dumped(cam.file("/dump/stream-100.log"), 1);
    std::string bytes = cam.file("/dump/stream-100.bin");
    ASSERT_GE(frames.size(), 90u);
    const std::string head("\x00\x00\x01\xB0\x01\x00\x00\x01\xB5\x89\x13\x00\x00\x01\x00", 15);
    size_t off = 0, second_key = 0;
    int keys = 0;
    for (size_t i = 0; i < frames.size() && off + frames[i].length <= bytes.size(); i++) {
        EXPECT_EQ(frames[i].key, i % 30 == 0 ? 1 : 0) << i;
        EXPECT_EQ(bytes.compare(off, head.size(), head) == 0, frames[i].key == 1) << i;
        if (frames[i].key && ++keys == 2)
            second_key = off;
        off += frames[i].length;
    }
    ASSERT_GT(second_key, 0u);
    /* The whole stream, and the stream from its second key frame on (a client
     * that joins there), decode without a complaint. */
    for (size_t from : {(size_t)0, second_key}) {
        std::string f = cam.root.path("/from.m4v");
        cam_test::write_file(f, bytes.substr(from, off - from));
        SpawnResult r =
            spawn({"ffprobe", "-v", "error", "-f", "m4v", "-count_frames", "-show_entries",
                   "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", f});
        EXPECT_EQ(r.err, "") << from;
        EXPECT_EQ(r.out.rfind("mpeg4,640,480,", 0), 0u) << r.out;
    }
    EXPECT_EQ(cam.file("/syslog").find("encoder fail"), std::string::npos);
}

/* A loop of frames, flat but for `noisy` frames of black and white noise in
 * every plane: the hardest pictures there are for an encoder. */
std::string noise_loop(int w, int h, int count, std::initializer_list<int> noisy)
{
    const int fs = w * h * 3 / 2;
    std::string frames;
    uint32_t rng = 12345;
    for (int k = 0; k < count; k++) {
        std::string f(fs, (char)128);
        std::fill(f.begin(), f.begin() + w * h, (char)100);
        if (std::find(noisy.begin(), noisy.end(), k) != noisy.end())
            for (char &b : f) {
                rng = rng * 1103515245u + 12345u;
                b = (char)((rng >> 16) & 1 ? 255 : 0);
            }
        frames += f;
    }
    return frames;
}

TEST(VideoInputE2E, MjpegNoiseAtTheHighestQualityDropsWhatDoesNotFitItsSlot)
{
    Camera cam;
    const int w = 640, h = 480;
    cam_test::write_file(cam.root.path("/noise.yuv"), noise_loop(w, h, 12, {4, 5, 6}));
    cam.nvram("Image.I0.Appearance1.Format", "mjpeg");
    cam.nvram("Image.I0.Appearance1.Compression", "100");
    cam.nvram("Image.I0.Stream1.FPS", "15");
    cam.nvram("Image.I0.Appearance2.Enabled", "no");
    cam.scene("max=640x480\nfile=" + cam.root.path("/noise.yuv") + "\n");
    cam.start();
    cam_test::wait_until(
        [&] {
            std::string log = cam.file("/sim/mjenc.log");
            return cam_test::count_of(log, "quality=100 ") >= 30 &&
                   cam_test::count_of(log, "dropped") >= 3 &&
                   dumped(cam.file("/dump/stream-100.log"), 2).size() > 20;
        },
        30000, 200);
    /* An encoder writing past its slot ends the daemon under AddressSanitizer. */
    ASSERT_TRUE(cam.avpump->alive()) << cam.file("/avpump.out");
    cam.avpump->stop();
    EXPECT_EQ(cam.file("/avpump.out").find("AddressSanitizer"), std::string::npos);

    std::string log = cam.file("/sim/mjenc.log");
    EXPECT_GE(cam_test::count_of(log, "quality=100 "), 30) << log;
    EXPECT_GE(cam_test::count_of(log, "dropped"), 3) << "the noise never filled a slot";
    auto frames = dumped(cam.file("/dump/stream-100.log"), 2);
    std::string bytes = cam.file("/dump/stream-100.bin");
    ASSERT_GT(frames.size(), 20u);
    size_t off = 0;
    for (size_t i = 0; i < frames.size() && off + frames[i].length <= bytes.size(); i++) {
        EXPECT_LE(frames[i].length, w * h * 3 / 2 - 28) << i;
        if (i % 10 == 0) {
            EXPECT_EQ(jpeg_size(cam.root, bytes.substr(off, frames[i].length)), "640x480") << i;
        }
        off += frames[i].length;
    }
}

/* Pictures 1024 pixels wide or more come from the capture driver in its
 * macroblock layout: the MPEG-4 and MJPEG encoders and the largest push area
 * at 1280x1024. */
TEST(VideoInputE2E, SxgaMpeg4AndMjpegProfilesEncodeTheMacroblockLayout)
{
    Camera cam;
    cam.nvram("Properties.ImageSource.Sensor", "mt9m131");
    cam.nvram("Image.I0.Appearance1.Format", "mpeg4");
    cam.nvram("Image.I0.Appearance1.Resolution", "sxga");
    cam.nvram("Image.I0.RateControl1.TargetBitrate", "2048");
    cam.nvram("Image.I0.Stream1.FPS", "5");
    cam.nvram("Image.I0.MPEG1.PCount", "10");
    cam.nvram("Image.I0.Appearance2.Format", "mjpeg");
    cam.nvram("Image.I0.Appearance2.Resolution", "sxga");
    cam.nvram("Image.I0.Stream2.FPS", "5");
    cam.scene("max=1280x1024\nlevel=96\nbox=1\nbox_speed=6\nnoise=3\n");
    cam.start();
    EXPECT_TRUE(cam_test::wait_until(
        [&] {
            return dumped(cam.file("/dump/stream-101.log"), 2).size() >= 10 &&
                   dumped(cam.file("/dump/stream-100.log"), 1).size() >= 20;
        },
        30000, 200));
    ASSERT_TRUE(cam.avpump->alive()) << cam.file("/avpump.out");

    std::string pulled = cam.root.path("/pulled.jpg");
    SpawnResult r = spawn({bin("jpegpull"), "1280", pulled, "3000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(jpeg_size(cam.root, cam.file("/pulled.jpg")), "1280x1024");

    auto jpegs = dumped(cam.file("/dump/stream-101.log"), 2);
    std::string jbytes = cam.file("/dump/stream-101.bin");
    ASSERT_GE(jpegs.size(), 10u);
    ASSERT_GE(jbytes.size(), (size_t)jpegs[0].length);
    EXPECT_EQ(jpeg_size(cam.root, jbytes.substr(0, jpegs[0].length)), "1280x1024");

    auto frames = dumped(cam.file("/dump/stream-100.log"), 1);
    std::string bytes = cam.file("/dump/stream-100.bin");
    ASSERT_GE(frames.size(), 20u);
    size_t off = 0;
    for (size_t i = 0; i < frames.size() && off + frames[i].length <= bytes.size(); i++)
        off += frames[i].length;
    std::string f = cam.root.path("/sxga.m4v");
    cam_test::write_file(f, bytes.substr(0, off));
    r = spawn({"ffprobe", "-v", "error", "-f", "m4v", "-count_frames", "-show_entries",
               "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", f});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("mpeg4,1280,1024,", 0), 0u) << r.out;
    EXPECT_EQ(cam.file("/syslog").find("encoder fail"), std::string::npos);
}

/* Holds a FIFO of the root open for reading, as the outside readers do, and
 * takes what arrived. */
struct FifoReader {
    int fd = -1;
    FifoReader(Camera &cam, const char *path)
    {
        mkfifo(cam.root.path(path).c_str(), 0666);
        fd = open(cam.root.path(path).c_str(), O_RDONLY | O_NONBLOCK);
    }
    ~FifoReader()
    {
        if (fd >= 0)
            close(fd);
    }
    std::string take()
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            out.append(buf, (size_t)n);
        return out;
    }
};

TEST(VideoInputE2E, MotionWindowsSeeABoxMovingInTheLeftHalf)
{
    Camera cam;
    /* The motion input is the 160x120 one; the box moves in its left half. */
    cam.scene("max=640x480\nlevel=96\nbox=1\nbox_level=220\nbox_size=160\nbox_speed=8\n"
              "box_area=0,0,50,100\nnoise=2\n");
    const char *windows[][3] = {{"0", "0", "5000"}, {"1", "5000", "10000"}};
    for (auto &w : windows) {
        std::string g = std::string("Motion.M") + w[0] + ".";
        cam.nvram(g + "WindowType", "include");
        cam.nvram(g + "Name", std::string("half") + w[0]);
        cam.nvram(g + "Left", w[1]);
        cam.nvram(g + "Right", w[2]);
        cam.nvram(g + "Top", "0");
        cam.nvram(g + "Bottom", "10000");
        cam.nvram(g + "Sensitivity", "50");
        cam.nvram(g + "ObjectSize", "4");
    }
    FifoReader md(cam, "/tmp/md_data");
    cam.start();
    std::string lines, events;
    auto end = std::chrono::steady_clock::now() + 30s;
    int m0_motion = 0;
    while (std::chrono::steady_clock::now() < end && m0_motion < 4) {
        std::this_thread::sleep_for(200ms);
        lines += md.take();
        events += cam.events();
        m0_motion = cam_test::count_of(lines, ",r=1\n");
    }
    ASSERT_TRUE(cam.avpump->alive()) << cam.file("/avpump.out");
    std::regex line_re("^m=(\\d),s=50,o=4,l=(\\d+),r=(\\d)$");
    std::istringstream in(lines);
    std::string l;
    int m0 = 0, m1 = 0;
    while (std::getline(in, l)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line_re)) << l;
        int level = std::stoi(m[2]), flag = std::stoi(m[3]);
        if (m[1] == "0") {
            m0++;
            EXPECT_EQ(flag, level > 4 ? 1 : 0) << l;
        } else {
            m1++;
            EXPECT_EQ(level, 0) << l;
            EXPECT_EQ(flag, 0) << l;
        }
    }
    EXPECT_GE(m0_motion, 4) << lines;
    EXPECT_EQ(m0, m1) << "one line per window and frame";
    EXPECT_NE(events.find("motion0Occur"), std::string::npos);
    EXPECT_EQ(events.find("motion1Occur"), std::string::npos);

    /* An exclude window over the left half takes the box away from M0. The
     * motion input's thread takes new windows between two frames and then
     * logs "MD update": every line and notice of a frame judged by the old
     * windows is in the pipes by then, and what comes after is the new
     * windows' alone. */
    auto md_updates = [&] { return cam_test::count_of(cam.file("/syslog"), "MD update"); };
    const int updates_before = md_updates();
    cam.nvram("Motion.M2.WindowType", "exclude");
    cam.nvram("Motion.M2.Name", "hide");
    cam.nvram("Motion.M2.Left", "0");
    cam.nvram("Motion.M2.Right", "5000");
    cam.nvram("Motion.M2.Top", "0");
    cam.nvram("Motion.M2.Bottom", "10000");
    cam.command("reConfig_md");
    ASSERT_TRUE(cam_test::wait_until([&] { return md_updates() > updates_before; }, 20000, 50))
        << cam.file("/syslog");
    md.take();
    cam.events();
    std::string after;
    EXPECT_TRUE(cam_test::wait_until(
        [&] {
            after += md.take();
            return cam_test::count_of(after, "m=0,") >= 3;
        },
        20000, 200))
        << after;
    EXPECT_GE(cam_test::count_of(after, "m=0,s=50,o=4,l=0,r=0\n"), 3) << after;
    EXPECT_EQ(cam_test::count_of(after, "m=0,"),
              cam_test::count_of(after, "m=0,s=50,o=4,l=0,r=0\n"))
        << after;
    EXPECT_EQ(after.find("m=2"), std::string::npos) << "exclude windows make no line";
    EXPECT_EQ(cam.events().find("motion"), std::string::npos);
}

TEST(VideoInputE2E, LuminanceSamplesOfAFlatSceneFollowMoreAndLessLum)
{
    Camera cam;
    cam.scene("max=640x480\nlevel=128\nbox=0\nnoise=0\n");
    FifoReader icr(cam, "/tmp/icr_pipe");
    cam.start();
    /* Samples of 160x128 pixels at 128: 80 blocks of 16 x 128. */
    ASSERT_TRUE(cam_test::wait_until(
        [&] { return icr.take().find("lum=5015") != std::string::npos; }, 20000, 50))
        << cam.file("/avpump.out");
    auto count_for = [&](std::chrono::milliseconds span) {
        icr.take();
        std::this_thread::sleep_for(span);
        std::string got = icr.take();
        EXPECT_EQ(got.find_first_not_of("lum=5015"), std::string::npos) << got;
        return cam_test::count_of(got, "lum=5015");
    };
    /* The motion input is grabbed at least every 500 ms: eight samples in
     * four seconds, one fewer when the loaded machine delays a frame. */
    int normal = count_for(4000ms);
    EXPECT_GE(normal, 7);
    EXPECT_LE(normal, 10);
    cam.command("more_lum");
    std::this_thread::sleep_for(300ms);
    int more = count_for(4000ms);
    EXPECT_GE(more, normal * 3 / 2) << normal;
    EXPECT_LE(more, 41) << "never more often than every 100 ms";
    cam.command("less_lum");
    std::this_thread::sleep_for(300ms);
    int less = count_for(4000ms);
    EXPECT_LE(less, 10);
    EXPECT_GE(less, 7);
    ASSERT_TRUE(cam.avpump->alive());
}

/* The recorder in the running daemon: MJPEG pictures at the recorder's 2 a
 * second out of a 15 fps stream and the simulated microphone's PCM, 20 s
 * queued, then
 * "bufferRecord" with a pre-trigger of 5 s and a best effort of 15 s. */
TEST(VideoInputE2E, BufferedRecordingOfMjpegAndPcmLandsAsAnAviClip)
{
    Camera cam;
    cam.nvram("Recorder.Type", "jpeg");
    cam.nvram("Image.I0.Appearance1.Format", "mjpeg");
    cam.nvram("Image.I0.Stream1.FPS", "15");
    cam.nvram("Image.I0.Appearance2.Enabled", "no");
    cam.nvram("Properties.Audio.Audio", "yes");
    cam.nvram("Audio.A0.Enabled", "yes");
    cam_test::write_file(cam.root.path("/sim/dsp/source"), "source=tone\nfreq=1000\nlevel=8000\n");
    cam_test::write_file(cam.root.path("/tmp/venc_info/prebuffer"), "");
    cam.start();
    /* The queue holds well over the pre-trigger time before the trigger. */
    EXPECT_TRUE(cam_test::wait_until(
        [&] {
            auto f = dumped(cam.file("/dump/stream-100.log"), 2);
            return f.size() >= 2 && f.back().t - f.front().t >= 15;
        },
        60000, 200));
    ASSERT_TRUE(cam.avpump->alive()) << cam.file("/avpump.out");
    cam.command("bufferRecord");
    std::string events;
    ASSERT_TRUE(cam_test::wait_until(
        [&] {
            events += cam.events();
            return events.find("recordReady") != std::string::npos;
        },
        60000, 100))
        << cam.file("/avpump.out");
    EXPECT_TRUE(cam.avpump->alive());

    std::vector<std::string> clips;
    for (auto &e : std::filesystem::directory_iterator(cam.root.path("/tmp")))
        if (std::regex_match(e.path().filename().string(), std::regex("[0-9]{13}\\.avi")))
            clips.push_back(e.path().string());
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(cam.root.path("/tmp/tmp.rec")));
    SpawnResult s = spawn({"ffprobe", "-v", "error", "-show_entries",
                           "stream=codec_name,codec_tag_string,sample_rate,channels", "-of",
                           "csv=p=0", clips[0]});
    EXPECT_NE(s.out.find("mjpeg,MJPG"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("pcm_s16le,[1][0][0][0],8000,1"), std::string::npos) << s.out;
    SpawnResult v = spawn({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "packet=dts_time,flags", "-of", "csv=p=0", clips[0]});
    std::istringstream in(v.out);
    std::string first, line, last;
    std::getline(in, first);
    last = first;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    EXPECT_NE(first.find(",K"), std::string::npos) << first;
    /* 15 s from the first picture, which was taken 7 s before the trigger. */
    double end = std::stod(last) + 0.5;
    EXPECT_GT(end, 13.0) << v.out;
    EXPECT_LE(end, 15.5) << v.out;
    /* The pictures play for the 15 s recorded, beside as much sound: one
     * picture per interval of the recorder's rate, whatever the stream's own
     * rate (the sound may end up to a picture's interval early, as the
     * recorder pads the pictures to the sound it has taken). */
    SpawnResult video = spawn({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=duration", "-of", "csv=p=0", clips[0]});
    SpawnResult sound = spawn({"ffmpeg", "-nostdin", "-v", "error", "-i", clips[0], "-map", "0:a",
                               "-f", "s16le", "-ac", "1", "-ar", "8000", "-"});
    double video_s = atof(video.out.c_str()), audio_s = sound.out.size() / 16000.0;
    EXPECT_GT(audio_s, 13.0) << sound.err;
    EXPECT_NEAR(video_s, 15.0, 0.5) << video.out;
    EXPECT_NEAR(video_s, audio_s, 0.75) << video.out;
    SpawnResult d = spawn({"ffmpeg", "-nostdin", "-v", "error", "-i", clips[0], "-f", "null", "-"});
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.err, "");
}

} // namespace
