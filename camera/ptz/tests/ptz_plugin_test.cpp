// Drives the built plug-ins directly through their exported operations, with
// a fake port that records every frame and can fail, stay silent or chatter.
#include <cambase/base.h>
#include <ptzport/ccm_port.h>
#include "frames.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ptztest;
namespace fs = std::filesystem;

namespace
{

/* The plug-ins see only the ccm_port at the front. */
struct FakePort {
    ccm_port port{};
    std::vector<Bytes> frames;
    std::vector<long long> at_ms;
    int write_result = 0; /* what write_cb reports (0 as some loaders do) */
    bool chatter = false; /* the line always has another byte waiting */
    int reads = 0;

    FakePort()
    {
        port.pt_fd = 5;
        port.zoom_fd = -1;
        port.write_cb = [](ccm_port *p, const unsigned char *b, int n) {
            auto *self = reinterpret_cast<FakePort *>(p);
            self->frames.emplace_back(b, b + n);
            self->at_ms.push_back(cam_mono_ms());
            return self->write_result;
        };
        port.read_cb = [](ccm_port *p, unsigned char *buf, int max, int timeout_ms) {
            auto *self = reinterpret_cast<FakePort *>(p);
            self->reads++;
            if (!self->chatter || max < 1) {
                (void)timeout_ms;
                return 0;
            }
            usleep(10000);
            buf[0] = 0x55;
            return 1;
        };
    }
    ccm_port *operator&() { return &port; }
};

/* Each test loads its own copy of a plug-in, alone in a folder of its own,
 * so module state starts fresh. This program links no library of ours, so
 * the copy finds none already loaded either. */
class Plugin
{
  public:
    Plugin(const std::string &name, int flags = RTLD_NOW | RTLD_LOCAL)
    {
        static int serial = 0;
        char tmpl[] = "/tmp/ptzplugXXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/libptz_" + name + "." + std::to_string(serial++) + ".so";
        fs::copy_file(std::string(CAM_BINARY_DIR) + "/lib/libptz_" + name + ".so", path_);
        handle_ = dlopen(path_.c_str(), flags);
        if (!handle_)
            ADD_FAILURE() << dlerror();
    }
    ~Plugin()
    {
        if (handle_)
            dlclose(handle_);
        fs::remove_all(dir_);
    }
    template <class F> F fn(const char *symbol)
    {
        void *p = handle_ ? dlsym(handle_, symbol) : nullptr;
        EXPECT_NE(p, nullptr) << symbol;
        return reinterpret_cast<F>(p);
    }
    void *handle() { return handle_; }
    const std::string &path() const { return path_; }

    int motion(ccm_port *p, int a, int code, int ps, int ts)
    {
        return fn<ccm_motion_fn>("ccm_motion")(p, a, code, ps, ts);
    }
    int zoom(ccm_port *p, int a, int code, int s)
    {
        return fn<ccm_zoom_fn>("ccm_zoom")(p, a, code, s);
    }
    int focus(ccm_port *p, int a, int code, int s)
    {
        return fn<ccm_focus_fn>("ccm_focus")(p, a, code, s);
    }
    int preset(ccm_port *p, int a, int n) { return fn<ccm_preset_fn>("ccm_preset")(p, a, n); }

  private:
    std::string dir_, path_;
    void *handle_ = nullptr;
};

const char *const kPlugins[] = {"elm", "oak", "ash", "fir"};

} // namespace

TEST(PtzSpeed, ScalesAndFallsBack)
{
    struct {
        int speed, n, want;
    } rows[] = {
        {0, 63, 1}, {100, 63, 63}, {50, 63, 32},  {150, 63, 32}, {-5, 63, 32},  {100, 64, 64},
        {0, 64, 1}, {100, 37, 37}, {100, 48, 48}, {100, 8, 8},   {101, 63, 32},
    };
    for (auto &r : rows)
        EXPECT_EQ(ccm_speed_scale(r.speed, r.n), r.want) << r.speed << " on " << r.n;
    EXPECT_EQ(ccm_speed_zoom_focus(100), 3);
    EXPECT_EQ(ccm_speed_zoom_focus(50), 1);
    EXPECT_EQ(ccm_speed_zoom_focus(0), 0);
    EXPECT_EQ(ccm_speed_zoom_focus(-5), 1);
}

TEST(PtzPelcoD, EdgeVectors)
{
    Plugin elm("elm");
    FakePort port;
    EXPECT_EQ(elm.motion(&port, 1, CCM_LEFT, 100, 0), 0);
    EXPECT_EQ(elm.motion(&port, 1, CCM_LEFT, 150, 0), 0); /* 150 falls back to 50: 32 */
    EXPECT_EQ(elm.preset(&port, 1, 5), 0);
    EXPECT_EQ(elm.preset(&port, 1, 0), -1);
    EXPECT_EQ(elm.preset(&port, 1, 256), -1);
    EXPECT_EQ(elm.fn<ccm_autoiris_fn>("ccm_autoiris")(&port, 1, 99, 0), -1);
    EXPECT_EQ(elm.motion(&port, 1, 12, 50, 50), -1);
    ASSERT_EQ(port.frames.size(), 3u);
    EXPECT_EQ(hex(port.frames[0]), "ff 01 00 04 3f 00 44");
    EXPECT_EQ(port.frames[1], pelco_d(1, 0, 0x04, 32, 0));
    EXPECT_EQ(hex(port.frames[2]), "ff 01 00 03 00 05 09");
}

TEST(PtzPelcoD, ZoomSpeedFrameOncePerAddress)
{
    Plugin elm("elm");
    FakePort port;
    EXPECT_EQ(elm.zoom(&port, 1, CCM_ZOOM_TELE, 100), 0);
    EXPECT_EQ(elm.zoom(&port, 1, CCM_ZOOM_TELE, 100), 0);
    /* A second camera on the same line gets its own speed frame. */
    EXPECT_EQ(elm.zoom(&port, 2, CCM_ZOOM_TELE, 100), 0);
    EXPECT_EQ(elm.zoom(&port, 1, CCM_ZOOM_TELE, 100), 0);
    std::vector<Bytes> want = {pelco_d(1, 0, 0x25, 0, 3), pelco_d(1, 0, 0x20, 0, 0),
                               pelco_d(1, 0, 0x20, 0, 0), pelco_d(2, 0, 0x25, 0, 3),
                               pelco_d(2, 0, 0x20, 0, 0), pelco_d(1, 0, 0x20, 0, 0)};
    EXPECT_EQ(port.frames, want);
}

TEST(PtzPelcoD, ZoomSpeedNotRememberedWhenItWasNotSent)
{
    Plugin elm("elm");
    FakePort port;
    port.port.pt_fd = -1;
    EXPECT_EQ(elm.zoom(&port, 1, CCM_ZOOM_TELE, 100), -1);
    port.port.pt_fd = 5;
    EXPECT_EQ(elm.zoom(&port, 1, CCM_ZOOM_TELE, 100), 0);
    ASSERT_EQ(port.frames.size(), 2u);
    EXPECT_EQ(port.frames[0], pelco_d(1, 0, 0x25, 0, 3));
}

TEST(PtzPelcoD, FocusFarPausesBetweenSpeedAndMovement)
{
    for (const char *name : {"elm", "oak"}) {
        Plugin p(name);
        FakePort port;
        EXPECT_EQ(p.focus(&port, 3, CCM_FOCUS_FAR, 50), 0);
        ASSERT_EQ(port.frames.size(), 2u) << name;
        EXPECT_EQ(port.frames[0], pelco_d(3, 0, 0x27, 0, 1));
        EXPECT_EQ(port.frames[1], pelco_d(3, 0, 0x80, 0, 0));
        /* A 300-ms pause: a loaded machine may wake it late, but a pause
         * ten times as long would be a slip, not a wait. */
        long long gap = port.at_ms[1] - port.at_ms[0];
        EXPECT_GE(gap, 300) << name;
        EXPECT_LT(gap, 3000) << name;
    }
}

TEST(PtzHoneywell, ReservedPresetsAndStopWithoutSpeed)
{
    Plugin oak("oak");
    FakePort port;
    auto pattern = oak.fn<ccm_pattern_fn>("ccm_pattern");
    auto scan = oak.fn<ccm_vectorscan_fn>("ccm_vectorscan");
    EXPECT_EQ(pattern(&port, 1, 2), 0);
    EXPECT_EQ(pattern(&port, 1, 4), -1);
    EXPECT_EQ(scan(&port, 1, 6), 0);
    EXPECT_EQ(scan(&port, 1, 7), -1);
    EXPECT_EQ(oak.zoom(&port, 1, CCM_ZOOM_STOP, 80), 0);
    std::vector<Bytes> want = {pelco_d(1, 0, 7, 0, 81), pelco_d(1, 0, 7, 0, 88),
                               pelco_d(1, 0, 0, 0, 0)};
    EXPECT_EQ(port.frames, want);
}

/* Honeywell and Pelco-P read away pending input before each frame; a line
 * that never stops chattering must not hold the call. */
TEST(PtzDrain, BoundedOnAChatteringLine)
{
    for (const char *name : {"oak", "ash"}) {
        Plugin p(name);
        FakePort port;
        port.chatter = true;
        long long t0 = cam_mono_ms();
        EXPECT_EQ(p.motion(&port, 1, CCM_RIGHT, 50, 50), 0) << name;
        EXPECT_LT(cam_mono_ms() - t0, 1500) << name;
        EXPECT_LE(port.reads, 20) << name;
        EXPECT_GE(port.reads, 2) << name;
        EXPECT_EQ(port.frames.size(), 1u) << name;
    }
    Plugin elm("elm"); /* plain Pelco-D reads nothing */
    FakePort port;
    port.chatter = true;
    EXPECT_EQ(elm.motion(&port, 1, CCM_RIGHT, 50, 50), 0);
    EXPECT_EQ(port.reads, 0);
}

TEST(PtzPelcoP, VectorsAndAddressCheck)
{
    Plugin ash("ash");
    FakePort port;
    EXPECT_EQ(ash.fn<ccm_home_position_fn>("ccm_home_position")(&port, 1), 0);
    EXPECT_EQ(ash.motion(&port, 1, CCM_RIGHT, 100, 100), 0);
    EXPECT_EQ(ash.fn<ccm_autoiris_fn>("ccm_autoiris")(&port, 5, 0, 1), 0);
    EXPECT_EQ(ash.focus(&port, 1, CCM_FOCUS_AUTO, 50), -1);
    ASSERT_EQ(port.frames.size(), 3u);
    EXPECT_EQ(hex(port.frames[0]), "a0 00 00 07 00 22 af 2a");
    EXPECT_EQ(hex(port.frames[1]), "a0 00 00 02 40 3f af 72");
    EXPECT_EQ(port.frames[2], pelco_p(4, 0x04, 0, 0, 0));

    port.frames.clear();
    for (int address : {0, -1, 257}) {
        EXPECT_EQ(ash.motion(&port, address, CCM_LEFT, 50, 50), -1) << address;
        EXPECT_EQ(ash.zoom(&port, address, CCM_ZOOM_TELE, 50), -1) << address;
        EXPECT_EQ(ash.fn<ccm_power_fn>("ccm_power")(&port, address, 1), -1) << address;
    }
    EXPECT_TRUE(port.frames.empty());
}

TEST(PtzPelcoP, FocusNearPausesFarDoesNot)
{
    Plugin ash("ash");
    FakePort port;
    EXPECT_EQ(ash.focus(&port, 1, CCM_FOCUS_NEAR, 100), 0);
    EXPECT_EQ(ash.focus(&port, 1, CCM_FOCUS_FAR, 100), 0);
    ASSERT_EQ(port.frames.size(), 4u);
    EXPECT_EQ(port.frames[1], pelco_p(0, 0x02, 0, 0, 0));
    EXPECT_EQ(port.frames[3], pelco_p(0, 0x01, 0, 0, 0));
    EXPECT_GE(port.at_ms[1] - port.at_ms[0], 300);
    /* no pause: sooner than one, however late a loaded machine runs it */
    EXPECT_LT(port.at_ms[3] - port.at_ms[2], 300);
}

TEST(PtzKzm, FramesAndMotionWithoutPanTilt)
{
    Plugin fir("fir");
    FakePort port;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fir.motion(&port, 1, CCM_LEFT, 50, 50), 0);
    EXPECT_EQ(fir.zoom(&port, 1, CCM_ZOOM_TELE, 0), 0);
    EXPECT_EQ(fir.focus(&port, 1, CCM_FOCUS_AUTO, 0), 0);
    EXPECT_EQ(fir.focus(&port, 1, CCM_FOCUS_STOP, 0), 0);
    EXPECT_EQ(fir.zoom(&port, 1, CCM_FOCUS_NEAR, 0), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ccm_motion : 1\n"), std::string::npos);
    ASSERT_EQ(port.frames.size(), 3u);
    EXPECT_EQ(hex(port.frames[0]), "02 21 45 01 00 00 00 00 00 00 00 00 00 00 00 00 03 94");
    EXPECT_EQ(hex(port.frames[1]), "02 21 45 09 01 00 00 00 00 00 00 00 00 00 00 00 03 8b");
    /* focus stop differs from near (5) and far (4) and still sums to zero */
    EXPECT_NE(port.frames[2][3], 4);
    EXPECT_NE(port.frames[2][3], 5);
    unsigned sum = 0;
    for (uint8_t b : port.frames[2])
        sum += b;
    EXPECT_EQ(sum % 256, 0u);
    EXPECT_NE(out.find("02 21 45 01 00 00 00 00 00 00 00 00 00 00 00 00 03 94 \n"),
              std::string::npos);

    int *current_dir = static_cast<int *>(dlsym(fir.handle(), "current_dir"));
    ASSERT_NE(current_dir, nullptr);
    EXPECT_EQ(*current_dir, 0);
}

/* The operations every one of the four offers, on an open and a closed line. */
TEST(PtzCommon, ClosedPortFailedWriteAndQueries)
{
    struct {
        const char *plugin, *name;
    } names[] = {
        {"elm", "Pelco-D"}, {"oak", "Honeywell"}, {"ash", "Pelco-P"}, {"fir", "K-ZM23E1N"}};
    for (auto &n : names) {
        Plugin p(n.plugin);
        FakePort port;
        char buf[CCM_PROTOCOL_NAME_MIN];
        EXPECT_EQ(p.fn<ccm_query_protocol_fn>("ccm_query_protocol")(&port, 1, buf), 0);
        EXPECT_STREQ(buf, n.name);
        const char *info = nullptr;
        EXPECT_EQ(p.fn<ccm_query_info_fn>("ccm_query_info")(&port, 1, &info), 0);
        EXPECT_STREQ(info, n.name);
        unsigned char status = 7;
        EXPECT_EQ(p.fn<ccm_query_status_fn>("ccm_query_status")(&port, 1, &status), -2);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(p.fn<ccm_firmware_upgrade_fn>("ccm_firmware_upgrade")(&port, 1, nullptr), -2);
        EXPECT_EQ(p.fn<ccm_init_fn>("ccm_init")(&port, 1), 0);

        /* A write the loader reports as failed is not a success. */
        port.write_result = -1;
        EXPECT_EQ(p.zoom(&port, 1, CCM_ZOOM_WIDE, 50), -1) << n.plugin;

        port.port.pt_fd = -1;
        size_t before = port.frames.size();
        EXPECT_EQ(p.zoom(&port, 1, CCM_ZOOM_TELE, 20), -1) << n.plugin;
        EXPECT_EQ(p.focus(&port, 1, CCM_FOCUS_NEAR, 20), -1) << n.plugin;
        EXPECT_EQ(p.motion(&port, 1, CCM_STOP_3, 0, 0), -1) << n.plugin;
        const unsigned char osd[] = {1, 2, 3};
        EXPECT_EQ(p.fn<ccm_osdcontrol_fn>("ccm_osdcontrol")(&port, osd, 3), 0) << n.plugin;
        EXPECT_EQ(port.frames.size(), before) << n.plugin;
    }
}

/* A plug-in copied alone into a folder loads and carries its own SLEEP: a
 * select() with that time-out, returning its result. Nothing of ours comes
 * into the process with it. */
TEST(PtzCommon, EachPluginLoadsAloneWithItsOwnSleep)
{
    using SleepFn = int (*)(long, long);
    for (const char *name : {"elm", "oak", "ash", "fir", "bay"}) {
        Plugin p(name);
        ASSERT_NE(p.handle(), nullptr) << name;
        SleepFn sleep_fn = p.fn<SleepFn>("SLEEP");
        ASSERT_NE(sleep_fn, nullptr) << name;
        Dl_info where{};
        ASSERT_NE(dladdr(reinterpret_cast<void *>(sleep_fn), &where), 0) << name;
        EXPECT_EQ(std::string(where.dli_fname), p.path()) << name;
        long long t0 = cam_mono_ms();
        EXPECT_EQ(sleep_fn(0, 20000), 0) << name;
        EXPECT_GE(cam_mono_ms() - t0, 15) << name;
    }
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        EXPECT_EQ(line.find(std::string(CAM_BINARY_DIR) + "/lib/"), std::string::npos) << line;
}

/* Loaded side by side with RTLD_GLOBAL the plug-ins keep their own state and
 * their own code: nothing of one interposes on another. */
TEST(PtzCommon, FourPluginsGlobalKeepSeparateState)
{
    std::vector<std::unique_ptr<Plugin>> loaded;
    for (const char *name : kPlugins)
        loaded.push_back(std::make_unique<Plugin>(name, RTLD_NOW | RTLD_GLOBAL));
    FakePort port;
    const char *want[] = {"Pelco-D", "Honeywell", "Pelco-P", "K-ZM23E1N"};
    for (size_t i = 0; i < loaded.size(); i++) {
        const char *info = nullptr;
        loaded[i]->fn<ccm_query_info_fn>("ccm_query_info")(&port, 1, &info);
        EXPECT_STREQ(info, want[i]);
        /* each its own SLEEP, even with the others global */
        Dl_info where{};
        ASSERT_NE(dladdr(dlsym(loaded[i]->handle(), "SLEEP"), &where), 0) << want[i];
        EXPECT_EQ(std::string(where.dli_fname), loaded[i]->path()) << want[i];
    }
    Plugin &elm = *loaded[0], &oak = *loaded[1], &ash = *loaded[2];
    EXPECT_EQ(elm.zoom(&port, 1, CCM_ZOOM_TELE, 100), 0);
    EXPECT_EQ(oak.zoom(&port, 1, CCM_ZOOM_TELE, 100), 0);
    EXPECT_EQ(ash.zoom(&port, 1, CCM_ZOOM_TELE, 100), 0);
    EXPECT_EQ(elm.zoom(&port, 1, CCM_ZOOM_TELE, 100), 0);
    EXPECT_EQ(oak.zoom(&port, 1, CCM_ZOOM_STOP, 30), 0);
    std::vector<Bytes> frames = {
        pelco_d(1, 0, 0x25, 0, 3), pelco_d(1, 0, 0x20, 0, 0), /* elm: first, with speed */
        pelco_d(1, 0, 0x25, 0, 3), pelco_d(1, 0, 0x20, 0, 0), /* oak: its own memory */
        pelco_p(0, 0, 0x25, 0, 3), pelco_p(0, 0, 0x20, 0, 0), /* ash: its own memory */
        pelco_d(1, 0, 0x20, 0, 0),                            /* elm remembers */
        pelco_d(1, 0, 0, 0, 0),                               /* Honeywell stop */
    };
    EXPECT_EQ(port.frames, frames);
}
