/*
 * Exercises the simulated V4L1 capture node through the dev_* calls, driving it the way a capture
 * daemon would. Cap opens the node and checks that it can capture. It maps the buffer whose size
 * VIDIOCGMBUF reports, picks raster or macroblock layout and queues a first frame; after that,
 * tests call sync, queue or grab on it. The frame content comes from a scene, written either as a
 * file under the temporary root or through devsim_scene_set, and tests read pixels straight out of
 * the shared mapping. Faults are armed by writing counts under /sim/faults, and their effect shows
 * in errno and in /sim/capture.log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <vector>

#include <cam_test/root.h>
#include <devsim/devsim.h>
#include <devsim/devsim_scene.h>
#include <devsim/fcap_v4l1.h>

namespace
{

using Clock = std::chrono::steady_clock;

// Owns one open of a capture node and its mapping. The destructor unmaps before it closes, and it
// undoes only the steps that open completed, since fd stays -1 and map stays null until their
// calls succeed.
struct Cap {
    int fd = -1;
    uint8_t *map = nullptr;
    size_t map_size = 0;
    ~Cap()
    {
        if (map)
            dev_munmap(map, map_size);
        if (fd >= 0)
            dev_close(fd);
    }
    /* Opens the node and queues the first frame the way the daemon does. */
    int open(const char *path, int w, int h, int format = FCAP_FORMAT_RASTER)
    {
        // Each failing step returns its own code: -1 open, -2 capability query or no capture type,
        // -3 buffer info, -4 mapping, -5 format. Otherwise open returns the result of queueing the
        // first frame, which is 0 on success.
        fd = dev_open(path, O_RDWR);
        if (fd < 0)
            return -1;
        struct video_capability cap;
        if (dev_ioctl(fd, VIDIOCGCAP, &cap) < 0 || !(cap.type & VID_TYPE_CAPTURE))
            return -2;
        struct video_mbuf mb;
        if (dev_ioctl(fd, VIDIOCGMBUF, &mb) < 0)
            return -3;
        // The whole buffer is mapped from offset 0, and tests read frame 0 from the start of it.
        void *p = dev_mmap(nullptr, mb.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED)
            return -4;
        // Set only after the mapping succeeded, so the destructor never unmaps MAP_FAILED.
        map = (uint8_t *)p;
        map_size = mb.size;
        // The format request takes a pointer to a 32-bit value, so the int argument is copied into
        // an int32_t first.
        int32_t v = format;
        if (dev_ioctl(fd, FCAP_SET_FORMAT, &v) < 0)
            return -5;
        return queue(w, h);
    }
    int queue(int w, int h, unsigned palette = VIDEO_PALETTE_YUV420P)
    {
        // Fills video_mmap in its field order: frame slot 0, then height, width and palette. The
        // default palette is planar YUV 4:2:0, which the tests' size arithmetic assumes.
        struct video_mmap m = {0, h, w, palette};
        return dev_ioctl(fd, VIDIOCMCAPTURE, &m);
    }
    int sync()
    {
        // Waits on slot 0, the only slot queue ever uses; a failure gives -1 with errno set by the
        // simulator.
        int frame = 0;
        return dev_ioctl(fd, VIDIOCSYNC, &frame);
    }
    // Queues a new request and then waits for it. A refused queue gives -1 without calling sync.
    int grab(int w, int h)
    {
        if (queue(w, h) < 0)
            return -1;
        return sync();
    }
};

// Rewrites the scene file under the temporary root; the test below sees the new content on the
// next grab.
void scene(cam_test::TempRoot &root, const std::string &text)
{
    cam_test::write_file(root.path("/sim/capture/scene"), text);
}

// Pins the request numbers as this build computes them. Only VIDIOCSWIN depends on pointer width.
TEST(CaptureSim, RequestNumbersFollowTheRecordSizesOfThisMachine)
{
    EXPECT_EQ(VIDIOCGCAP, 0x803C7601u);
    EXPECT_EQ(VIDIOCGMBUF, 0x80887614u);
    EXPECT_EQ(VIDIOCMCAPTURE, 0x40107613u);
    EXPECT_EQ(VIDIOCSYNC, 0x40047612u);
    /* The window record carries a pointer: 32 bytes on the camera, 40 here. */
    EXPECT_EQ(VIDIOCSWIN, sizeof(void *) == 8 ? 0x4028760Au : 0x4020760Au);
}

TEST(CaptureSim, SceneFileSteersLevelBoxAndNoise)
{
    cam_test::TempRoot root;
    scene(root, "max=640x480\nlevel=50\nbox=0\n");
    Cap c;
    ASSERT_EQ(c.open("/dev/video1", 640, 480), 0);
    ASSERT_EQ(c.sync(), 0);
    // Luma plane size, 640*480 = 307200 bytes. The two quarter-size chroma planes follow it, so
    // the frame ends at ys*3/2 = 460800.
    size_t ys = 640 * 480;
    // Samples every 997th luma byte; each one must equal the scene's level of 50.
    for (size_t i = 0; i < ys; i += 997)
        ASSERT_EQ(c.map[i], 50) << i;
    // In this flat scene the first chroma bytes and the last byte of the frame are neutral 128.
    EXPECT_EQ(c.map[ys + 5], 128);
    EXPECT_EQ(c.map[ys * 3 / 2 - 1], 128);

    /* A box moves from frame to frame; noise makes every frame differ everywhere. */
    scene(root, "max=640x480\nlevel=50\nbox=1\nbox_size=64\nbox_speed=8\nnoise=0\n");
    ASSERT_EQ(c.grab(640, 480), 0);
    std::vector<uint8_t> a(c.map, c.map + ys);
    ASSERT_EQ(c.grab(640, 480), 0);
    std::vector<uint8_t> b(c.map, c.map + ys);
    // Two grabs in a row differ because the box moved by box_speed. With noise=0 the brightest
    // pixel is exactly the box value 220.
    EXPECT_NE(a, b);
    EXPECT_EQ(*std::max_element(b.begin(), b.end()), 220);

    scene(root, "max=640x480\nlevel=128\nbox=0\nnoise=20\n# changed\n");
    ASSERT_EQ(c.grab(640, 480), 0);
    int lo = 255, hi = 0;
    for (size_t i = 0; i < ys; i++) {
        lo = std::min<int>(lo, c.map[i]);
        hi = std::max<int>(hi, c.map[i]);
    }
    // Across 307200 pixels with noise=20 around 128, some pixel reaches at least 16 away on each
    // side and none goes more than 20 away.
    EXPECT_LE(lo, 112);
    EXPECT_GE(hi, 144);
    EXPECT_GE(lo, 108);
    EXPECT_LE(hi, 148);
}

TEST(CaptureSim, SceneControlKeepsTheBoxInItsAreaAndStepsTheBrightness)
{
    cam_test::TempRoot root;
    // The later call with 0 merges into these settings, as the step comment below says. The
    // assertions below show that box_area=0,0,50,100 confines the box to the left half of the
    // frame (x < 320).
    ASSERT_EQ(devsim_scene_set("max=640x480 level=40 box=1 box_size=64 box_speed=7\n"
                               "box_area=0,0,50,100 noise=0",
                               1),
              0);
    // An unknown key and a key without a value are both refused with -1.
    ASSERT_EQ(devsim_scene_set("bogus=1", 0), -1) << "unknown keys are refused";
    ASSERT_EQ(devsim_scene_set("level", 0), -1);
    Cap c;
    ASSERT_EQ(c.open("/dev/video1", 640, 480), 0);
    for (int f = 0; f < 40; f++) {
        ASSERT_EQ(c.grab(640, 480), 0);
        int boxed = 0;
        for (int y = 0; y < 480; y++)
            for (int x = 0; x < 640; x++) {
                uint8_t v = c.map[y * 640 + x];
                // Every pixel is either background 40 or box 220, and box pixels appear only in
                // the left half. The count of 64*64 = 4096 box pixels shows that the box stays
                // whole inside its area over all 40 frames at speed 7.
                ASSERT_TRUE(v == 40 || (v == 220 && x < 320)) << x << "," << y;
                boxed += v == 220;
            }
        ASSERT_EQ(boxed, 64 * 64);
    }
    /* A flat picture that steps to 200 from its third frame after the change
     * (merged into the settings above). */
    ASSERT_EQ(devsim_scene_set("box=0 step_level=200 step_frames=2", 0), 0);
    std::vector<int> levels;
    for (int f = 0; f < 4; f++) {
        ASSERT_EQ(c.grab(640, 480), 0);
        // Samples the centre pixel, row 240 and column 320.
        levels.push_back(c.map[640 * 240 + 320]);
        // The whole luma plane equals its first byte, so each frame is flat.
        ASSERT_EQ(std::count(c.map, c.map + 640 * 480, c.map[0]), 640 * 480);
    }
    // With step_frames=2, the first two grabs after the change still show 40 and the next two show
    // 200.
    EXPECT_EQ(levels, std::vector<int>({40, 40, 200, 200}));
}

TEST(CaptureSim, SyncIsPacedAtTheSensorRate)
{
    cam_test::TempRoot root;
    scene(root, "max=320x240\nfps=25\n");
    Cap c;
    ASSERT_EQ(c.open("/dev/video1", 320, 240), 0);
    ASSERT_EQ(c.sync(), 0);
    // t0 is taken after the first sync, so timing starts partway through a 40 ms period. Ten grabs
    // therefore take at least nine full periods, 360 ms, with 2 ms of slack.
    auto t0 = Clock::now();
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(c.grab(320, 240), 0);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    /* Ten frames at 25 fps: 400 ms less the part of a period already gone. */
    EXPECT_GE(ms, 9 * 40.0 - 2);
    EXPECT_LT(ms, 2000.0);
}

TEST(CaptureSim, FramesAreSizedPerInputAndRequestsChecked)
{
    cam_test::TempRoot root;
    scene(root, "max=640x480\n");
    Cap c;
    /* /dev/video3 carries input 1: half the sensor's size. */
    ASSERT_EQ(c.open("/dev/video3", 320, 240), 0);
    // Input 1 is 320x240, so asking for the full 640x480 fails with EINVAL.
    EXPECT_EQ(c.queue(640, 480), -1);
    EXPECT_EQ(errno, EINVAL);
    // A palette other than VIDEO_PALETTE_YUV420P is refused.
    EXPECT_EQ(c.queue(320, 240, 4), -1);
    EXPECT_EQ(c.queue(328, 240), -1); /* not a multiple of 16 */
    EXPECT_EQ(c.grab(320, 240), 0);
    EXPECT_EQ(c.grab(160, 128), 0); /* smaller is fine */
}

TEST(CaptureSim, MacroblockLayoutHoldsTheSamePicture)
{
    cam_test::TempRoot root;
    const int w = 1280, h = 1024;
    // The picture is 1280*1024*3/2 = 1966080 bytes of planar 4:2:0.
    std::vector<uint8_t> pic((size_t)w * h * 3 / 2);
    for (size_t i = 0; i < pic.size(); i++)
        pic[i] = (uint8_t)(i * 7 + i / 1280);
    cam_test::write_file(root.path("/pic.yuv"), std::string(pic.begin(), pic.end()));
    scene(root, "max=1280x1024\nfile=" + root.path("/pic.yuv") + "\n");

    // Two opens of the same node, each with its own mapping and its own layout.
    Cap raster, mb;
    ASSERT_EQ(raster.open("/dev/video1", w, h, FCAP_FORMAT_RASTER), 0);
    ASSERT_EQ(mb.open("/dev/video1", w, h, FCAP_FORMAT_MACROBLOCK), 0);
    ASSERT_EQ(raster.sync(), 0);
    ASSERT_EQ(mb.sync(), 0);
    // The raster frame matches the file byte for byte. The macroblock offsets below skip one
    // macroblock, whose 16x16 luma block takes 256 bytes.
    EXPECT_EQ(0, memcmp(raster.map, pic.data(), pic.size()));
    /* Second macroblock of the first row: its first luma row is x 16..31 of row 0. */
    EXPECT_EQ(0, memcmp(mb.map + 256, pic.data() + 16, 16));
    /* Its second row is x 16..31 of row 1. */
    EXPECT_EQ(0, memcmp(mb.map + 256 + 16, pic.data() + w + 16, 16));
    std::vector<uint8_t> back(pic.size());
    // A last argument of 0 converts macroblock layout back to raster, as the comparison with pic
    // shows.
    fcap_picture_tile(back.data(), mb.map, w, h, 0);
    EXPECT_EQ(back, pic);
}

TEST(CaptureSim, InjectedFaults)
{
    cam_test::TempRoot root;
    scene(root, "max=320x240\n");
    {
        // A count of 1 arms the open fault for one firing; open then fails at its first step with
        // ENODEV.
        cam_test::write_file(root.path("/sim/faults/capture.open"), "1");
        Cap c;
        EXPECT_EQ(c.open("/dev/video1", 320, 240), -1);
        EXPECT_EQ(errno, ENODEV);
    }
    {
        // With this fault the capability query reports type 0, so open stops at the capture check
        // and returns -2.
        cam_test::write_file(root.path("/sim/faults/capture.nocap"), "1");
        Cap c;
        EXPECT_EQ(c.open("/dev/video1", 320, 240), -2);
    }
    Cap c;
    ASSERT_EQ(c.open("/dev/video1", 320, 240), 0);
    cam_test::write_file(root.path("/sim/faults/capture.mcapture"), "1");
    // The queue fault fires once with EAGAIN, and the retry that follows succeeds.
    EXPECT_EQ(c.queue(320, 240), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(c.queue(320, 240), 0);
    cam_test::write_file(root.path("/sim/faults/capture.sync"), "1");
    auto t0 = Clock::now();
    EXPECT_EQ(c.sync(), -1);
    EXPECT_EQ(errno, EAGAIN);
    /* Like the driver, the simulator waits before it gives up on a frame. */
    double waited = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    EXPECT_GE(waited, 450.0);
    // A second sync succeeds without a new queue.
    EXPECT_EQ(c.sync(), 0);

    // The log records the open fault, the capability type seen and the sync fault.
    std::string log = cam_test::read_file(root.path("/sim/capture.log"));
    EXPECT_NE(log.find("open /dev/video1: fault, ENODEV"), std::string::npos);
    EXPECT_NE(log.find("VIDIOCGCAP type=0"), std::string::npos);
    EXPECT_NE(log.find("VIDIOCSYNC 0: fault, EAGAIN"), std::string::npos);
}

} // namespace
