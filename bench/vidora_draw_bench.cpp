// The viewer's video path at full rate: decode, convert and draw of a
// 1280 x 1024 H.264 stream at 30 frames a second (a sliding picture with a
// noisy box, so every frame carries change), in CPU time of the session
// thread, beside ffmpeg decoding the same stream to null on one thread in
// the same run. The targets: under a quarter of a core, and at most 1.4
// times ffmpeg's decode; the exit status is 1 when either is missed (or
// ffmpeg, the anchor, cannot be run). The media decoder alone (decode, the
// planes left as they are) is timed on the same frames, so that what the
// conversion into the surface and the blit to the window add shows apart.
//
//   vidora_draw_bench [FRAMES]   (default 150, five seconds of video)
#include <vidora_test/test_streams.h>

#include <vidora/decoder_sink.h>
#include <vidora_rtsp/bgr_convert.h>
#include <vidora_rtsp/media_decoder.h>
#include <vidora/vidora_ctrl.h>

#include <cambase/base.h>
#include <cam_test/root.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>
#include <sys/resource.h>

#include "bench_args.h"

using namespace pcwin;
using namespace vidora;

namespace
{

// Minor page faults of the calling thread so far.
long ThreadPageFaults()
{
    rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_minflt;
}

double ThreadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ffmpeg's user CPU seconds to decode the file to null on one thread; -1
// when ffmpeg is missing or fails.
double FfmpegSeconds(const std::string &file)
{
    SpawnResult r = spawn({"ffmpeg", "-hide_banner", "-nostdin", "-benchmark", "-threads", "1",
                           "-f", "h264", "-i", file, "-f", "null", "-"});
    const size_t u = r.err.rfind("utime=");
    if (r.status != 0 || u == std::string::npos)
        return -1;
    return atof(r.err.c_str() + u + 6);
}

} // namespace

int main(int argc, char **argv)
{
    const int frames = (int)bench::arg_number(argc, argv, 1, "FRAMES", 1, 9000, 150);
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
    // The media decoder alone (decode, the planes handed over unconverted
    // as the sink takes them), and apart from it the conversion of each
    // picture into 32-bit rows as the display has it done.
    double decoderPerFrame = 0, convertPerFrame = 0;
    {
        auto decoder = VideoDecoder::create(s.track);
        DecodedPicture picture;
        picture.planes_only = true;
        decoder->decode(s.frames[0], &picture);
        BgrConverter conv;
        std::vector<uint32_t> rows(1280 * 1024);
        double decodeCpu = 0, convertCpu = 0;
        for (size_t i = 1; i < s.frames.size(); i++) {
            const double d0 = ThreadCpuSeconds();
            const int rc = decoder->decode(s.frames[i], &picture);
            const double d1 = ThreadCpuSeconds();
            if (rc == 1)
                conv.convert(picture.planes->frame(), PixelLayout::bgr32,
                             reinterpret_cast<uint8_t *>(rows.data()), 1280 * sizeof(uint32_t),
                             false, false);
            decodeCpu += d1 - d0;
            convertCpu += ThreadCpuSeconds() - d1;
        }
        decoderPerFrame = decodeCpu / static_cast<double>(s.frames.size() - 1);
        convertPerFrame = convertCpu / static_cast<double>(s.frames.size() - 1);
    }

    auto sink = make_decoder_sink(ctrl, s.track);
    // The first picture makes the buffers; the rest is the steady state.
    sink->on_frame(s.frames[0]);
    PumpPending();
    const long faults0 = ThreadPageFaults();
    const double t0 = ThreadCpuSeconds();
    for (size_t i = 1; i < s.frames.size(); i++)
        sink->on_frame(s.frames[i]);
    const double cpu = ThreadCpuSeconds() - t0;
    const double faultsPerFrame = static_cast<double>(ThreadPageFaults() - faults0) /
                                  static_cast<double>(s.frames.size() - 1);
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

    const double ffPerFrame = ff >= 0 ? ff / static_cast<double>(s.frames.size()) : -1;
    printf("stream: %zu frames, %.0f kbit/s at %d fps\n", s.frames.size(),
           static_cast<double>(bytes) * 8 * fps / static_cast<double>(s.frames.size()) / 1000, fps);
    printf(
        "viewer decode+convert+draw: %.2f ms a frame, %.3f of a core at %d fps (target < 0.25)\n",
        perFrame * 1000, cores, fps);
    if (ff >= 0)
        printf("ffmpeg decode to null:      %.2f ms a frame, %.3f of a core at %d fps (anchor, "
               "one thread, same stream)\n",
               ffPerFrame * 1000, ffPerFrame * fps, fps);
    else
        printf("ffmpeg decode to null:      not measured (ffmpeg could not be run)\n");
    printf("  of which decode alone: %.2f ms; conversion into 32-bit rows (timed apart): %.2f ms; "
           "the rest (the blit to the window, the sink's bookkeeping): %.2f ms\n",
           decoderPerFrame * 1000, convertPerFrame * 1000,
           (perFrame - decoderPerFrame - convertPerFrame) * 1000);
    printf("  page faults of the session thread: %.1f a frame\n", faultsPerFrame);
    const double ratio = ff > 0 ? perFrame / ffPerFrame : -1;
    if (ratio > 0)
        printf("viewer / ffmpeg: %.2fx (goal <= 1.4x)\n", ratio);
    const bool met = cores < 0.25 && ratio > 0 && ratio <= 1.4;
    printf("%s\n", met ? "within target" : "OVER TARGET");
    return met ? 0 : 1;
}
