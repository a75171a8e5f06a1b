/*
 * Exercises the raw capture context's open, grab and close against a simulated capture driver. A
 * scene file sets the driver's maximum size and pixel level, and fault files under /sim/faults
 * make single calls fail. Each Fixture writes the scene, sends the daemon's syslog to a file, and
 * fills in the width, height, device and sensor of a context from raw_video_create before open is
 * called. The checks read back both the syslog and the driver's own call log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <avpump/capture.h>
#include <cam_test/root.h>

namespace
{

// ctx is created in its member initializer, so it exists before the constructor body sets its
// fields.
struct Fixture {
    cam_test::TempRoot root;
    RawVideoContext *ctx = raw_video_create();
    // Defaults to /dev/video1 and sensor 12, which the first case's driver log lines check.
    explicit Fixture(const std::string &scene, int w, int h, const char *dev = "/dev/video1",
                     int sensor_id = 12)
    {
        cam_test::write_file(root.path("/sim/capture/scene"), scene);
        setenv("CAM_SYSLOG_FILE", root.path("/syslog").c_str(), 1);
        ctx->width = w;
        ctx->height = h;
        snprintf(ctx->device, sizeof ctx->device, "%s", dev);
        ctx->sensor_id = sensor_id;
    }
    // Frees the context, and with it anything open, then drops the syslog redirection so later
    // tests log normally.
    ~Fixture()
    {
        raw_video_free(ctx);
        unsetenv("CAM_SYSLOG_FILE");
    }
    /* What the capture reported, through the daemon's one channel. */
    std::string syslog() { return cam_test::read_file(root.path("/syslog")); }
    // The simulated driver's record of the calls it got, one line per call.
    std::string log() { return cam_test::read_file(root.path("/sim/capture.log")); }
    bool logged(const std::string &s) { return log().find(s) != std::string::npos; }
};

TEST(Capture, OpenSettingsFollowTheInputWidth)
{
    {
        // level=77 fills the frame with that byte, which is checked at frame[1000]. The frame size
        // is 640*480*3/2 = 460800.
        Fixture f("max=640x480\nlevel=77\nbox=0\n", 640, 480);
        ASSERT_EQ(f.ctx->open(f.ctx), 0);
        EXPECT_EQ(f.syslog(), "");
        EXPECT_EQ(f.ctx->frame_size, 640 * 480 * 3 / 2);
        EXPECT_TRUE(f.logged("video1 FORMAT 0"));
        EXPECT_TRUE(f.logged("video1 SENSOR_ID 12"));
        // A 640-wide input takes format 0 and no STD_SIZE call.
        EXPECT_FALSE(f.logged("STD_SIZE"));
        EXPECT_TRUE(f.logged("VIDIOCSWIN 640x480 at 0,0 chromakey=0xFFFFFFFF clips=0"));
        ASSERT_EQ(f.ctx->grab(f.ctx), 640 * 480 * 3 / 2);
        // The grab hands back a pointer into the mapping itself, not a copy, for frame 0.
        EXPECT_EQ(f.ctx->frame, f.ctx->map);
        EXPECT_EQ(f.ctx->frame[1000], 77);
    }
    {
        // A 1280-wide input switches to format 2 and reports it at info level.
        Fixture f("max=1280x1024\n", 1280, 1024);
        ASSERT_EQ(f.ctx->open(f.ctx), 0);
        EXPECT_NE(f.syslog().find("info: grab h264 2D format 1280x1024\n"), std::string::npos);
        EXPECT_TRUE(f.logged("video1 FORMAT 2"));
    }
    {
        /* A sensor missing from the table still tells the driver: -1. */
        Fixture f("max=704x480\n", 704 >> 1, 480 >> 1, "/dev/video3", -1);
        // A 352x240 input, half of 704x480, takes STD_SIZE 1 and palette 15.
        ASSERT_EQ(f.ctx->open(f.ctx), 0);
        EXPECT_TRUE(f.logged("video3 STD_SIZE 1"));
        EXPECT_TRUE(f.logged("video3 SENSOR_ID -1"));
        EXPECT_TRUE(f.logged("VIDIOCMCAPTURE frame=0 352x240 palette=15"));
    }
}

TEST(Capture, OpenFailuresLeaveNothingOpen)
{
    // Both faults must leave fd at -1 and nothing mapped. Only "nocap" has a syslog message to
    // check.
    for (const char *fault : {"open", "nocap"}) {
        Fixture f("max=640x480\n", 640, 480);
        cam_test::write_file(f.root.path(std::string("/sim/faults/capture.") + fault), "");
        EXPECT_EQ(f.ctx->open(f.ctx), -1) << fault;
        if (std::string(fault) == "nocap") {
            EXPECT_NE(f.syslog().find("err: Fatal: grab device does not handle capture\n"),
                      std::string::npos);
        }
        EXPECT_EQ(f.ctx->fd, -1);
        EXPECT_EQ(f.ctx->mapped, 0);
    }
    /* An input larger than the driver's buffer is refused, not overrun. */
    Fixture f("max=320x240\n", 640, 480);
    // The driver's buffer, sized for 320x240, is smaller than the 460800 bytes a 640x480 frame
    // needs.
    EXPECT_EQ(f.ctx->open(f.ctx), -1);
    EXPECT_NE(f.syslog().find("VIDIOCGMBUF: buffer of"), std::string::npos);
    EXPECT_EQ(f.ctx->fd, -1);
}

TEST(Capture, GrabFailures)
{
    Fixture f("max=320x240\n", 320, 240);
    ASSERT_EQ(f.ctx->open(f.ctx), 0);
    cam_test::write_file(f.root.path("/sim/faults/capture.mcapture"), "1");
    // With the mcapture fault set, one grab fails with CAPTURE_GRAB_FAIL and the next one
    // succeeds.
    EXPECT_EQ(f.ctx->grab(f.ctx), CAPTURE_GRAB_FAIL);
    EXPECT_NE(f.syslog().find("err: Cannot Sync\n"), std::string::npos);
    ASSERT_GT(f.ctx->grab(f.ctx), 0);

    /* A driver that keeps timing out: the grab gives up after a little more than 5 s. */
    cam_test::write_file(f.root.path("/sim/faults/capture.sync"), "");
    // A window of 5 to 7 s: a shorter wait gave up too soon, and a longer one would hang the video
    // thread.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(f.ctx->grab(f.ctx), CAPTURE_SYNC_TIMEOUT);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string err = f.syslog();
    EXPECT_GT(s, 5.0);
    EXPECT_LT(s, 7.0);
    EXPECT_NE(err.find("sync timeout -----\n"), std::string::npos);
    EXPECT_NE(err.find("=============================== timeout ==============\n"),
              std::string::npos);
    f.ctx->close(f.ctx);
    f.ctx->close(f.ctx); /* safe twice */
    EXPECT_EQ(f.ctx->fd, -1);
}

} // namespace
