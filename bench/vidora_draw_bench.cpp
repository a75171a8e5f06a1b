// The viewer's video path at full rate: decode, convert and draw of a
// 1280 x 1024 H.264 stream at 30 frames a second (a sliding picture with a
// noisy box, so every frame carries change), in CPU time of the session
// thread. The yardstick is the viewer's own decoder on the same frames in
// the same process: rounds alternate the decoder alone (the planes left as
// they are) and the whole sink, and the verdict is the median of the
// rounds' ratios, so that what the machine does meanwhile moves both sides
// alike. The targets: at most 1.2 times the decode alone, and under a
// quarter of a core; the exit status is 1 when either is missed. ffmpeg
// decoding the same stream to null on one thread is printed beside it as
// the anchor, and the conversion into 32-bit rows is timed apart so that
// what it and the drawing's bookkeeping add shows.
//
//   vidora_draw_bench [FRAMES [ROUNDS]]   (default 150 frames, 7 rounds)
#include <vidora_test/test_streams.h>

#include <vidora/decoder_sink.h>
#include <vidora_rtsp/media_decoder.h>
#include <vidora/vidora_ctrl.h>
#include <vidora/word_convert.h>

#include <cambase/base.h>
#include <cam_test/root.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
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

struct Round {
    double decode = 0;  // the decoder alone, seconds a frame
    double convert = 0; // the conversion into 32-bit rows alone, seconds a frame
    double viewer = 0;  // the sink: decode, conversion and drawing, seconds a frame
    double faults = 0;  // page faults of the sink a frame
};

// The decoder alone on the frames after the first, and apart from it the
// conversion of each picture into 32-bit rows as the display has it done.
void TimeDecoder(const vidora_test::TestStream &s, Round *r)
{
    auto decoder = VideoDecoder::create(s.track);
    DecodedPicture picture;
    picture.planes_only = true;
    decoder->decode(s.frames[0], &picture);
    WordConverter conv;
    std::vector<uint32_t> rows(1280 * 1024);
    double decodeCpu = 0, convertCpu = 0;
    for (size_t i = 1; i < s.frames.size(); i++) {
        const double d0 = ThreadCpuSeconds();
        const int rc = decoder->decode(s.frames[i], &picture);
        const double d1 = ThreadCpuSeconds();
        if (rc == 1)
            conv.convert(picture.planes->frame(), reinterpret_cast<uint8_t *>(rows.data()),
                         1280 * sizeof(uint32_t), false, false);
        decodeCpu += d1 - d0;
        convertCpu += ThreadCpuSeconds() - d1;
    }
    r->decode = decodeCpu / static_cast<double>(s.frames.size() - 1);
    r->convert = convertCpu / static_cast<double>(s.frames.size() - 1);
}

// A sink of the control as a session makes it; the first picture makes the
// buffers, the rest is the steady state that is timed.
void TimeViewer(CVexorCtrl &ctrl, const vidora_test::TestStream &s, Round *r)
{
    auto sink = make_decoder_sink(ctrl, s.track);
    sink->on_frame(s.frames[0]);
    PumpPending();
    const long faults0 = ThreadPageFaults();
    const double t0 = ThreadCpuSeconds();
    for (size_t i = 1; i < s.frames.size(); i++)
        sink->on_frame(s.frames[i]);
    const double cpu = ThreadCpuSeconds() - t0;
    const double n = static_cast<double>(s.frames.size() - 1);
    r->faults = static_cast<double>(ThreadPageFaults() - faults0) / n;
    r->viewer = cpu / n;
    sink.reset();
    PumpPending();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const int frames = (int)bench::arg_number(argc, argv, 1, "FRAMES", 2, 9000, 150);
    const int rounds = (int)bench::arg_number(argc, argv, 2, "ROUNDS", 1, 99, 7);
    const int fps = 30;
    const double goal = 1.2;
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

    std::vector<Round> done(static_cast<size_t>(rounds));
    std::vector<double> ratios, decodes, viewers, converts, faults;
    for (Round &r : done) {
        TimeDecoder(s, &r);
        TimeViewer(ctrl, s, &r);
        ratios.push_back(r.viewer / r.decode);
        decodes.push_back(r.decode);
        viewers.push_back(r.viewer);
        converts.push_back(r.convert);
        faults.push_back(r.faults);
    }
    ctrl.DestroyWindow();
    PumpPending();

    const std::string file = std::string(getenv("CAM_ROOT")) + "/bench.h264";
    {
        std::ofstream out(file, std::ios::binary);
        for (const RtspFrame &f : s.frames)
            out.write(reinterpret_cast<const char *>(f.data.data()),
                      static_cast<std::streamsize>(f.data.size()));
    }
    const double ff = FfmpegSeconds(file);
    const double ffPerFrame = ff >= 0 ? ff / static_cast<double>(s.frames.size()) : -1;

    const double ratio = Median(ratios), viewer = Median(viewers), decode = Median(decodes),
                 convert = Median(converts);
    const double cores = viewer * fps;
    printf("stream: %zu frames, %.0f kbit/s at %d fps; %d rounds, medians\n", s.frames.size(),
           static_cast<double>(bytes) * 8 * fps / static_cast<double>(s.frames.size()) / 1000, fps,
           rounds);
    printf(
        "viewer decode+convert+draw: %.2f ms a frame, %.3f of a core at %d fps (target < 0.25)\n",
        viewer * 1000, cores, fps);
    printf("its decoder alone:          %.2f ms a frame\n", decode * 1000);
    printf("viewer / its decode: %.2fx (goal <= %.1fx; rounds %.2f-%.2fx)\n", ratio, goal,
           *std::min_element(ratios.begin(), ratios.end()),
           *std::max_element(ratios.begin(), ratios.end()));
    printf("  conversion into 32-bit rows (timed apart): %.2f ms; the rest (the sink's and the "
           "display's bookkeeping): %.2f ms; page faults %.1f a frame\n",
           convert * 1000, (viewer - decode - convert) * 1000, Median(faults));
    if (ff >= 0)
        printf(
            "anchor: ffmpeg decode to null %.2f ms a frame (one thread, same stream); the viewer "
            "%.2fx of it\n",
            ffPerFrame * 1000, viewer / ffPerFrame);
    else
        printf("anchor: ffmpeg could not be run\n");
    const bool met = cores < 0.25 && ratio <= goal;
    printf("%s\n", met ? "within target" : "OVER TARGET");
    return met ? 0 : 1;
}
