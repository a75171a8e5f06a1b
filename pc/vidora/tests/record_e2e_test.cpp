// The whole chain recorded: scripts/run-camera in a private root,
// vidora-host plays its H.264 profile with the camera's audio and records a
// few seconds, and ffprobe and ffmpeg (the oracles) read the AVI back with
// both tracks.
#include <cambase/base.h>
#include <cam_test/camera_env.h>
#include <cam_test/root.h>
#include <cam_test/util.h>
#include <gtest/gtest.h>

#include <filesystem>

using cam_test::free_port;
using cam_test::wait_until;

namespace
{

class ViewerRecord : public testing::Test
{
  protected:
    void SetUp() override
    {
        env_ = cam_test::camera_env(root_);
        port_ = free_port();
    }
    void TearDown() override { cam_test::stop_camera(&camera_); }

    std::string out() const { return cam_test::read_file(root_.path("/log/run-camera.out")); }

    cam_test::TempRoot root_;
    std::vector<std::string> env_;
    int port_ = 0;
    cam_test::Child camera_;
};

TEST_F(ViewerRecord, ARecordingOfTheRunningCameraPlaysWithBothTracks)
{
    ASSERT_TRUE(cam_test::run_camera(root_, env_,
                                     {"--seconds", "170", "--port", std::to_string(port_),
                                      "--http-port", std::to_string(free_port()), "--web-port",
                                      std::to_string(free_port())},
                                     &camera_));
    ASSERT_TRUE(wait_until([&] { return out().find("checked ") != std::string::npos; }, 90000))
        << out();

    // The viewer in a root of its own, recording into the user's profile
    // (set by script: the folder of the registry wins over the page's).
    const std::string viewer = root_.path("/viewer");
    const std::string dir = "C:\\Users\\viewer\\rec";
    SpawnOptions o;
    o.timeout_ms = 60000;
    SpawnResult host =
        spawn({std::string(CAM_BIN_DIR) + "/vidora-host",
               "--root",
               viewer,
               "--set",
               "MediaURL=rtsp://127.0.0.1:" + std::to_string(port_) + "/h264/media.amp",
               "--set",
               "RTSPStream=TCP",
               "-e",
               "put RecordDir " + dir,
               "-e",
               "call Play",
               "-e",
               "wait OnConnected 20s",
               "-e",
               "pump 1s",
               "-e",
               "call StartRecord",
               "-e",
               "pump 4s",
               "-e",
               "call StopRecord",
               "-e",
               "call Stop"},
              o);
    ASSERT_EQ(host.status, 0) << host.out << host.err;

    std::vector<std::string> files;
    std::error_code ec;
    for (const auto &e :
         std::filesystem::directory_iterator(viewer + "/drive_c/Users/viewer/rec", ec))
        files.push_back(e.path().string());
    ASSERT_EQ(files.size(), 1u) << host.out;
    SpawnResult probe = spawn({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                               "stream=codec_name,codec_type,width,height,nb_read_frames", "-of",
                               "csv=p=0", files[0]});
    EXPECT_EQ(probe.err, "");
    // About four seconds of the camera's 30 frames a second, and its 8000
    // samples a second in blocks of its packets.
    int frames = 0, blocks = 0;
    EXPECT_EQ(
        sscanf(probe.out.c_str(), "h264,video,640,480,%d\npcm_s16le,audio,%d", &frames, &blocks), 2)
        << probe.out;
    EXPECT_GT(frames, 30) << probe.out;
    EXPECT_GT(blocks, 10) << probe.out;
    SpawnResult decode = spawn({"ffmpeg", "-v", "error", "-i", files[0], "-f", "null", "-"});
    EXPECT_EQ(decode.status, 0) << decode.err;
}

} // namespace
