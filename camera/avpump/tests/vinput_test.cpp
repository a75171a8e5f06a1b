// The video thread's choice of frames on the real clock: a capture that
// paces the passes the way the device does (a grab waits for the next frame,
// a pass that grabs nothing is an idle poll), and the recorder's pictures of
// an MJPEG profile counted window by window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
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
    const char *what;
    int fps, sensor_fps, rec_fps;
    int per_window; /* pictures the recorder gets in each whole window */
};

/* Runs the capture step for a little over three windows and gives the
 * recorder's pictures of every window that ran whole. */
std::vector<int> pictures_per_window(const Case &c)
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

    std::map<long, int> by_window; /* window start (ms) -> pictures */
    auto end = steady_clock::now() + milliseconds(3300);
    while (steady_clock::now() < end) {
        vinput_capture(va);
        long window = codec->win_start.tv_sec * 1000L + codec->win_start.tv_usec / 1000;
        by_window[window] += (codec->want & WANT_RECORD) ? 1 : 0;
        std::this_thread::sleep_for(milliseconds(raw->grabbed ? 1000 / c.sensor_fps : 10));
    }
    daemon_state.prebuffer = 0;
    va->codecs = nullptr;
    delete codec;
    va_context_free(va);

    std::vector<int> whole;
    for (auto it = by_window.begin(); it != by_window.end(); ++it)
        if (it != by_window.begin() && std::next(it) != by_window.end())
            whole.push_back(it->second);
    return whole;
}

TEST(VideoInputRecorderFeed, AnUnwatchedMjpegStreamFeedsTheRecorderAtItsOwnRate)
{
    const Case cases[] = {
        {"10 fps of 30, two a second: frames 0 and 5", 10, 30, 2, 2},
        {"15 fps of 30, two a second: frames 0, 7 and 14", 15, 30, 2, 3},
        {"at the sensor's rate, two a second: frames 0 and 15", 30, 30, 2, 2},
        {"5 fps of 30, five a second: every frame", 5, 30, 5, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> got = pictures_per_window(c);
        ASSERT_GE(got.size(), 2u);
        for (int n : got)
            EXPECT_EQ(n, c.per_window);
    }
}

} // namespace
