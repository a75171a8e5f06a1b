// The video thread's choice of frames on the real clock: a capture that
// paces the passes the way the device does (a grab waits for the next frame,
// a pass that grabs nothing is an idle poll), and the recorder's pictures of
// an MJPEG profile and when they come.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <avpump/capture.h>
#include <avpump/thread.h>
#include <avpump/vinput.h>

namespace
{

using namespace std::chrono;

int grab_ok(RawVideoContext *)
{
    return 1;
}

struct Case {
    int fps, sensor_fps, rec_fps;
};

/* Runs the capture step for a little over three seconds and gives the
 * times (ms from the start) of the frames the recorder got. */
std::vector<long> recorder_pictures(const Case &c)
{
    VAContext *va = va_context_new(nullptr);
    RawVideoContext *raw = raw_video_create();
    raw->grab = grab_ok;
    va->raw = raw;
    va->sensor.fps = c.sensor_fps;
    snprintf(va->sensor.name, sizeof va->sensor.name, "ov7725");
    va->recorder.fps = c.rec_fps;

    ProfileParam p{};
    p.enc = VIDEO_CODEC_MJPEG;
    p.fps = p.live_fps = c.fps;
    p.outputs = OUTPUT_STREAM | OUTPUT_RECORD; /* nobody watches: the link is not running */
    auto *codec = new VACodec{};
    codec->param = &p;
    va->codecs = codec;
    daemon_state.prebuffer = 1;

    std::vector<long> taken;
    auto start = steady_clock::now();
    while (steady_clock::now() < start + milliseconds(3300)) {
        vinput_capture(va);
        if (codec->want & WANT_RECORD)
            taken.push_back(duration_cast<milliseconds>(steady_clock::now() - start).count());
        std::this_thread::sleep_for(milliseconds(raw->grabbed ? 1000 / c.sensor_fps : 10));
    }
    daemon_state.prebuffer = 0;
    va->codecs = nullptr;
    delete codec;
    va_context_free(va);
    return taken;
}

/* The recorder writes its clip at its own rate: it gets one picture every
 * 1000 / rec_fps ms of the stream, whatever the stream's rate (every frame
 * when the stream is slower), or the clip plays longer than its sound. */
TEST(VideoInputRecorderFeed, AnUnwatchedMjpegStreamFeedsTheRecorderAtItsOwnRate)
{
    const Case cases[] = {
        {15, 30, 2}, {25, 30, 2}, {7, 30, 2}, {5, 30, 2}, {30, 30, 2}, {15, 30, 3}, {5, 30, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.fps << " fps of " << c.sensor_fps << ", " << c.rec_fps << " a second");
        std::vector<long> taken = recorder_pictures(c);
        int rate = std::min(c.rec_fps, c.fps);
        EXPECT_NEAR((double)taken.size(), 3.3 * rate, 1.5) << taken.size();
        /* Evenly: never two within half an interval. */
        for (size_t i = 1; i < taken.size(); i++)
            EXPECT_GE(taken[i] - taken[i - 1], 500 / rate) << i;
    }
}

} // namespace
