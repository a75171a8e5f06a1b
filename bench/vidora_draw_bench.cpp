// The viewer's video path at full rate: decode, convert and draw of a
// 1280 x 1024 H.264 stream at 30 frames a second (a sliding picture with a
// noisy box, so every frame carries change), in CPU time of the session
// thread, beside ffmpeg decoding the same stream to null on one thread in
// the same run. The targets: under a quarter of a core, and at most 1.4
// times ffmpeg's decode. The media decoder alone (decode and conversion to
// BGR) is timed on the same frames, so that what the sink and the display
// add (the turned copy, the bitmap's conversion into the surface, the blit
// to the window) shows apart.
//
//   vidora_draw_bench [FRAMES]   (default 150, five seconds of video)
#include <vidora_test/test_streams.h>

#include <vidora/decoder_sink.h>
#include <vidora_rtsp/media_decoder.h>
#include <vidora/vidora_ctrl.h>

#include <cam_test/root.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

using namespace pcwin;
using namespace vidora;

namespace
{

double ThreadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ffmpeg's user CPU seconds to decode the file to null on one thread; -1
// when ffmpeg is missing.
double FfmpegSeconds(const std::string &file)
{
    std::string cmd = "ffmpeg -hide_banner -nostdin -benchmark -threads 1 -f h264 -i '" + file +
                      "' -f null - 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char line[512];
    double utime = -1;
    while (fgets(line, sizeof line, p)) {
        const char *u = strstr(line, "utime=");
        if (u)
            utime = atof(u + 6);
    }
    pclose(p);
    return utime;
}

} // namespace

int main(int argc, char **argv)
{
    const int frames = argc > 1 ? atoi(argv[1]) : 150;
    const int fps = 30;
    cam_test::TempRoot root;
    EnsureUserFolders();
    printf("encoding %d frames of 1280x1024 H.264...\n", frames);
    vidora_test::TestStream s =
        vidora_test::EncodeBars("H264", 1280, 1024, frames, 30, vidora_test::Motion::moving);
    size_t bytes = 0;
    for (const RtspFrame &f : s.frames)
        bytes += f.data.size();

    CVexorCtrl ctrl;
    ctrl.SetControlSize(1280, 1024);
    PropertyBag bag;
    bag.Set("StretchToFit", "0");
    ctrl.LoadProperties(bag);
    if (!ctrl.CreateControlWindow(0, RECT{0, 0, 1280, 1024})) {
        fprintf(stderr, "no control window\n");
        return 1;
    }
    // The media decoder alone: decode and conversion to BGR.
    double decoderPerFrame = 0;
    {
        auto decoder = VideoDecoder::create(s.track);
        DecodedPicture picture;
        decoder->decode(s.frames[0], &picture);
        const double d0 = ThreadCpuSeconds();
        for (size_t i = 1; i < s.frames.size(); i++)
            decoder->decode(s.frames[i], &picture);
        decoderPerFrame = (ThreadCpuSeconds() - d0) / static_cast<double>(s.frames.size() - 1);
    }

    auto sink = make_decoder_sink(ctrl, s.track);
    // The first picture makes the buffers; the rest is the steady state.
    sink->on_frame(s.frames[0]);
    PumpPending();
    const double t0 = ThreadCpuSeconds();
    for (size_t i = 1; i < s.frames.size(); i++)
        sink->on_frame(s.frames[i]);
    const double cpu = ThreadCpuSeconds() - t0;
    PumpPending();
    const double perFrame = cpu / static_cast<double>(s.frames.size() - 1);
    const double cores = perFrame * fps;

    const std::string file = std::string(getenv("CAM_ROOT")) + "/bench.h264";
    {
        std::ofstream out(file, std::ios::binary);
        for (const RtspFrame &f : s.frames)
            out.write(reinterpret_cast<const char *>(f.data.data()),
                      static_cast<std::streamsize>(f.data.size()));
    }
    const double ff = FfmpegSeconds(file);
    ctrl.DestroyWindow();
    PumpPending();

    printf("stream: %zu frames, %.0f kbit/s at %d fps\n", s.frames.size(),
           static_cast<double>(bytes) * 8 * fps / static_cast<double>(s.frames.size()) / 1000, fps);
    printf(
        "viewer decode+convert+draw: %.2f ms a frame, %.3f of a core at %d fps (target < 0.25)\n",
        perFrame * 1000, cores, fps);
    if (ff >= 0)
        printf("ffmpeg decode to null:      %.2f ms a frame, %.3f of a core at %d fps\n",
               ff * 1000 / static_cast<double>(s.frames.size()),
               ff / static_cast<double>(s.frames.size()) * fps, fps);
    printf("  of which the media decoder (decode, conversion to BGR): %.2f ms; the sink and "
           "the display (turned copy, conversion into the surface, blit): %.2f ms\n",
           decoderPerFrame * 1000, (perFrame - decoderPerFrame) * 1000);
    double ratio = -1;
    if (ff >= 0)
        ratio = perFrame / (ff / static_cast<double>(s.frames.size()));
    if (ratio > 0)
        printf("viewer / ffmpeg: %.2fx (goal <= 1.4x)\n", ratio);
    printf("%s\n", cores < 0.25 && ratio > 0 && ratio <= 1.4 ? "within target" : "OVER TARGET");
    return 0;
}
