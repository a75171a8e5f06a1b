// The whole chain recorded: scripts/run-camera in a private root,
// vidora-host plays its H.264 profile, then its MJPEG profile split into
// parts, with the camera's audio and records a few seconds, and ffprobe and
// ffmpeg (the oracles) read every AVI back with both tracks, beginning and
// ending together.
#include <cambase/base.h>
#include <cam_test/camera_env.h>
#include <cam_test/root.h>
#include <cam_test/util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

using cam_test::free_port;
using cam_test::wait_until;

namespace
{

// Where a stream of a file ("v" or "a") begins and ends, in seconds, by its
// packets as ffprobe reads them (the header of an audio stream gives it no
// duration).
struct Span {
    double start = -1, end = -1;
};

Span stream_span(const std::string &path, const char *stream)
{
    SpawnResult r = spawn({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                           "packet=dts_time,duration_time", "-of", "csv=p=0", path});
    Span span;
    std::istringstream lines(r.out);
    std::string line;
    double dts = 0, duration = 0;
    while (std::getline(lines, line))
        if (sscanf(line.c_str(), "%lf,%lf", &dts, &duration) == 2) {
            if (span.start < 0)
                span.start = dts;
            span.end = dts + duration;
        }
    return span;
}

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
    struct Case {
        const char *name, *path, *codec;
        int width, height;
        const char *splitPeriod; // seconds, "" for none
    } cases[] = {
        {"H.264", "/h264/media.amp", "h264", 640, 480, ""},
        // Split every second tick: the ticks two and four seconds into the
        // recording at the latest end the first two parts, and the third
        // runs at least 0.8 s.
        {"MJPEG", "/mjpg/video.mjpg?resolution=qvga", "mjpeg", 320, 240, "2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string viewer = root_.path(std::string("/viewer_") + c.codec);
        const std::string dir = "C:\\Users\\viewer\\rec";
        std::vector<std::string> argv = {std::string(CAM_BIN_DIR) + "/vidora-host",
                                         "--root",
                                         viewer,
                                         "--set",
                                         "MediaURL=rtsp://127.0.0.1:" + std::to_string(port_) +
                                             c.path,
                                         "--set",
                                         "RTSPStream=TCP",
                                         "-e",
                                         "put RecordDir " + dir};
        if (*c.splitPeriod)
            argv.insert(argv.end(), {"-e", std::string("put VideoSplPeriod ") + c.splitPeriod});
        argv.insert(argv.end(), {"-e", "call Play", "-e", "wait OnConnected 20s", "-e", "pump 1s",
                                 "-e", "call StartRecord", "-e", "pump 4800ms", "-e",
                                 "call StopRecord", "-e", "call Stop"});
        SpawnOptions o;
        o.timeout_ms = 60000;
        SpawnResult host = spawn(argv, o);
        ASSERT_EQ(host.status, 0) << host.out << host.err;

        std::vector<std::string> files;
        std::error_code ec;
        for (const auto &e :
             std::filesystem::directory_iterator(viewer + "/drive_c/Users/viewer/rec", ec))
            files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        ASSERT_EQ(files.size(), *c.splitPeriod ? 3u : 1u) << host.out;
        for (const std::string &f : files) {
            SCOPED_TRACE(f);
            SpawnResult probe = spawn({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                       "stream=codec_name,codec_type,width,height,nb_read_frames",
                                       "-of", "csv=p=0", f});
            EXPECT_EQ(probe.err, "");
            // The camera's frames, and its 8000 samples a second in blocks
            // of its packets.
            char codec[16] = "";
            int width = 0, height = 0, frames = 0, blocks = 0;
            EXPECT_EQ(sscanf(probe.out.c_str(), "%15[^,],video,%d,%d,%d\npcm_s16le,audio,%d", codec,
                             &width, &height, &frames, &blocks),
                      5)
                << probe.out;
            EXPECT_EQ(std::string(codec), c.codec);
            EXPECT_EQ(width, c.width);
            EXPECT_EQ(height, c.height);
            EXPECT_GT(frames, 5) << probe.out;
            EXPECT_GT(blocks, 2) << probe.out;
            SpawnResult decode = spawn({"ffmpeg", "-v", "error", "-i", f, "-f", "null", "-"});
            EXPECT_EQ(decode.status, 0) << decode.err;
            // Sound and pictures begin and end together, within 100 ms.
            const Span pictures = stream_span(f, "v"), sound = stream_span(f, "a");
            EXPECT_NEAR(sound.start, pictures.start, 0.1) << sound.start << ".." << sound.end;
            EXPECT_NEAR(sound.end, pictures.end, 0.1) << sound.start << ".." << sound.end;
        }
    }
}

} // namespace
