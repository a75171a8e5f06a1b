// Glass to glass: from the moment the capture simulator delivers a picture
// to the moment the viewer control has drawn it into its surface, through
// the real chain on one clock: the media daemon's own video thread (its step
// table, as avpump runs it) on the capture simulator (VGA, 30 fps) and the
// H.264 encoder simulator (x264), its link to spookd (another process), RTSP
// over TCP and UDP on the loopback, the viewer's session (rtspsrc), its
// decoder sink and its display.
//
//   glass_bench [SECONDS]     (default 10 for each of TCP, UDP, ffmpeg)
//
// Each grabbed picture carries its number twice: an SEI message the encoder
// wrapper puts before the picture (the viewer's source hands it out with the
// frame), and sixteen blocks of black or white along the bottom of the
// picture itself (what a decoder outputs). Times per picture, each step
// printed: grabbed; encoded (the encoder's request returned); handed to
// spookd (the notice's time, which the link takes from the bench's clock);
// in spookd and out of its payloader (spookd's trace, SPOOKD_TRACE); out of
// the viewer's source (network, jitter buffer, depayloading); read by the
// session thread; drawn (the session thread asks for its next frame only
// once the sink has decoded, converted and drawn this one). The hop through
// the server is encoded -> read.
//
// The anchor, in the same run: ffmpeg -fflags nobuffer -flags low_delay
// -rtsp_transport tcp -i URL -f rawvideo -, its pictures' numbers read from
// the blocks, each timed when its last byte leaves ffmpeg.
//
// The goals, for each transport, at a load under 3: glass to glass p50 <= 3
// ms and p99 <= 8 ms, the hop's median <= 0.5 ms, printed beside the
// anchor's figures; the program exits 1 when one is missed, and prints the
// load average at the start and the end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <avpump/capture.h>
#include <avpump/daemon.h>
#include <avpump/streamlink.h>
#include <avpump/thread.h>
#include <avpump/vinput.h>
#include <cambase/base.h>
#include <cam_test/dispatch.h>
#include <cam_test/root.h>
#include <cam_test/spookd_harness.h>
#include <cam_test/util.h>
#include <devsim/devsim.h>
#include <devsim/favc_h264.h>
#include <vidora_rtsp/rtsp_source.h>
#include <vidora/vidora_ctrl.h>

#include "encoder_wrap.h"
#include "numbered_camera.h"

namespace
{

using namespace bench_cam;

const uint8_t UUID[16] = {0x67, 0x6c, 0x61, 0x73, 0x73, 0x2d, 0x62, 0x65,
                          0x6e, 0x63, 0x68, 0x2d, 0x73, 0x65, 0x71, 0x31};
/* The number's blocks: 16 of 16 x 16 pixels along the bottom, most
 * significant first. */
const int BLOCK = 16, BITS = 16;

/* Times per picture number, on one clock. */
struct Times {
    std::mutex lock;
    std::map<uint64_t, int64_t> grabbed, encoded, handed, in_server, paid, received, read, drawn,
        anchor;
    void note(std::map<uint64_t, int64_t> &m, uint64_t seq, int64_t at)
    {
        std::lock_guard<std::mutex> g(lock);
        m.emplace(seq, at);
    }
};
Times times;

/* ---- the camera: the media daemon's video thread, numbering its pictures ---- */

uint64_t grabbed_seq = 0; /* the camera thread's alone */

int numbered_grab(RawVideoContext *ctx)
{
    int r = capture_grab(ctx);
    if (r >= 1)
        times.note(times.grabbed, ++grabbed_seq, now_us());
    return r;
}

/* The number in the picture's bottom blocks before the encode, and in an SEI
 * message before the first picture NAL after it. */
int numbering_ioctl(void *priv, unsigned long request, void *arg)
{
    auto *f = (FavcEncFrame *)arg;
    uint64_t seq = grabbed_seq;
    if (request == FAVC_IOCTL_ENCODE_FRAME && f->y) {
        uint8_t *y = const_cast<uint8_t *>(f->y);
        for (int b = 0; b < BITS; b++) {
            uint8_t v = ((seq >> (BITS - 1 - b)) & 1) ? 235 : 16;
            for (int row = HEIGHT - BLOCK; row < HEIGHT; row++)
                memset(y + (size_t)row * WIDTH + b * BLOCK, v, BLOCK);
        }
    }
    int r = bench_enc::inner_ioctl(priv, request, arg);
    if (r < 0 || request != FAVC_IOCTL_ENCODE_FRAME)
        return r;
    times.note(times.encoded, seq, now_us());
    insert_sei(f, numbered_sei(UUID, seq));
    return r;
}

const DevSimOps numbering_encoder = bench_enc::wrapping(numbering_ioctl);

/* The link's clock, which stamps each notice: the bench's own, so that
 * spookd's trace gives every frame's hand-off on it. */
void bench_clock(struct timeval *now)
{
    const int64_t us = now_us();
    now->tv_sec = (time_t)(us / 1000000);
    now->tv_usec = (suseconds_t)(us % 1000000);
}

/* spookd's trace: each frame's hand-off, arrival and exit from the
 * payloader, by the number of the picture encoded last before it was
 * handed off. */
void read_server_trace(const std::string &path)
{
    std::lock_guard<std::mutex> g(times.lock);
    std::map<int64_t, uint64_t> by_encoded;
    for (const auto &[seq, at] : times.encoded)
        by_encoded[at] = seq;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string word;
        int call;
        long long handed, arrived, out;
        if (!(w >> word >> call >> handed >> arrived >> out) || word != "frame")
            continue;
        auto it = by_encoded.upper_bound(handed);
        if (it == by_encoded.begin())
            continue;
        const uint64_t seq = std::prev(it)->second;
        times.handed.emplace(seq, handed);
        times.in_server.emplace(seq, arrived);
        times.paid.emplace(seq, out);
    }
}

void camera_loop(std::atomic<bool> *stop, std::atomic<bool> *ready, const cam_test::TempRoot *root)
{
    run_video_thread(*root, "glass_bench", &numbering_encoder, numbered_grab, *stop, ready);
}

/* ---- the viewer: its source, with the numbers noted ---------------------------- */

/* The session thread asks for the next frame only once the sink has drawn
 * the last one: that moment is the drawn time of the last video frame. */
class NotingSource : public vidora::RtspSource
{
  public:
    explicit NotingSource(std::unique_ptr<vidora::RtspSource> inner) : inner_(std::move(inner)) {}
    int open(const vidora::RtspOptions &opt, const std::atomic<bool> *stop) override
    {
        return inner_->open(opt, stop);
    }
    int read(vidora::RtspFrame *frame, int wait_ms) override
    {
        if (pending_) {
            times.note(times.drawn, seq_, now_us());
            pending_ = false;
        }
        int r = inner_->read(frame, wait_ms);
        if (r == 1 && frame->media == vidora::RtspMedia::video &&
            read_seq(UUID, frame->data.data(), frame->data.size(), &seq_)) {
            times.note(times.read, seq_, now_us());
            if (frame->received_us >= 0)
                times.note(times.received, seq_, frame->received_us);
            pending_ = true;
        }
        return r;
    }
    void close() override { inner_->close(); }
    const std::vector<vidora::RtspTrack> &tracks() const override { return inner_->tracks(); }
    vidora::RtspError error() const override { return inner_->error(); }
    std::string error_text() const override { return inner_->error_text(); }

  private:
    std::unique_ptr<vidora::RtspSource> inner_;
    uint64_t seq_ = 0;
    bool pending_ = false;
};

void play_for(vidora::CVexorCtrl &ctrl, const std::string &url, const char *transport, int seconds)
{
    using pcwin::Variant;
    auto put = [&](const char *name, const std::string &v) {
        cam_test::dispatch_put(ctrl, name, Variant::Str(v));
    };
    put("MediaURL", url);
    put("RTSPStream", transport);
    ctrl.Play();
    int64_t end = now_us() + (int64_t)seconds * 1000000;
    while (now_us() < end) {
        pcwin::MSG m;
        if (pcwin::GetMessageTimeout(&m, 5) == 1)
            pcwin::DispatchMessage(&m);
    }
    ctrl.Stop();
}

/* ---- the anchor ------------------------------------------------------------------ */

void ffmpeg_for(const std::string &url, int seconds)
{
    std::string cmd = "exec ffmpeg -nostdin -v error -fflags nobuffer -flags low_delay "
                      "-rtsp_transport tcp -i '" +
                      url + "' -t " + std::to_string(seconds) +
                      " -f rawvideo -pix_fmt gray - 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return;
    std::vector<uint8_t> pic((size_t)WIDTH * HEIGHT);
    while (fread(pic.data(), 1, pic.size(), p) == pic.size()) {
        int64_t at = now_us();
        uint64_t seq = 0;
        for (int b = 0; b < BITS; b++)
            seq = (seq << 1) |
                  (pic[(size_t)(HEIGHT - BLOCK / 2) * WIDTH + b * BLOCK + BLOCK / 2] > 128);
        times.note(times.anchor, seq, at);
    }
    pclose(p);
}

/* ---- figures --------------------------------------------------------------------- */

double pct(std::vector<int64_t> v, double q)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return (double)v[(size_t)(q * (double)(v.size() - 1))] / 1000.0;
}

/* Differences to - from over the numbers in [lo, hi] that both hold. */
std::vector<int64_t> spans(const std::map<uint64_t, int64_t> &from,
                           const std::map<uint64_t, int64_t> &to, uint64_t lo, uint64_t hi)
{
    std::vector<int64_t> out;
    for (auto it = to.lower_bound(lo); it != to.end() && it->first <= hi; ++it) {
        auto f = from.find(it->first);
        if (f != from.end() && it->second >= f->second)
            out.push_back(it->second - f->second);
    }
    return out;
}

struct Figures {
    double p50 = -1, p99 = -1;
    double hop = -1; /* median, encoded -> read by the session thread */
};

Figures report(const char *name, uint64_t lo, uint64_t hi, bool viewer)
{
    std::lock_guard<std::mutex> g(times.lock);
    const auto &end = viewer ? times.drawn : times.anchor;
    std::vector<int64_t> all = spans(times.grabbed, end, lo, hi);
    Figures f{pct(all, 0.5), pct(all, 0.99)};
    printf("%-12s capture -> %s: p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms  (%zu pictures)\n", name,
           viewer ? "drawn" : "out of ffmpeg", f.p50, f.p99, pct(all, 1.0), all.size());
    if (!viewer)
        return f;
    /* Each step's median and 99th percentile over the pictures that have
     * both of its times. */
    struct Step {
        const char *what;
        const std::map<uint64_t, int64_t> &from, &to;
    } steps[] = {
        {"capture -> encoded", times.grabbed, times.encoded},
        {"encoded -> handed to spookd", times.encoded, times.handed},
        {"handed -> in spookd", times.handed, times.in_server},
        {"in spookd -> out of its payloader", times.in_server, times.paid},
        {"payloader -> out of the viewer's source (network, jitter buffer, depayloading)",
         times.paid, times.received},
        {"out of the source -> read by the session", times.received, times.read},
        {"read -> drawn (decode, convert, draw)", times.read, times.drawn},
    };
    for (const Step &k : steps) {
        std::vector<int64_t> v = spans(k.from, k.to, lo, hi);
        printf("             %-82s p50 %5.2f  p99 %5.2f ms (%zu)\n", k.what, pct(v, 0.5),
               pct(v, 0.99), v.size());
    }
    std::vector<int64_t> hop = spans(times.encoded, times.read, lo, hi);
    f.hop = pct(hop, 0.5);
    printf("             the hop, encoded -> read: p50 %.2f  p99 %.2f ms\n", f.hop, pct(hop, 0.99));
    return f;
}

double load_now()
{
    double load[1] = {-1};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

uint64_t last_grab()
{
    std::lock_guard<std::mutex> g(times.lock);
    return times.grabbed.empty() ? 0 : times.grabbed.rbegin()->first;
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = (int)bench::arg_number(argc, argv, 1, "SECONDS", 2, 600, 10);
    signal(SIGPIPE, SIG_IGN);
    cam_test::TempRoot root;
    spookd_test::use_private_ipc_keys();
    if (!getenv("CAM_NVRAM_DEFAULT"))
        setenv("CAM_NVRAM_DEFAULT", CAM_SOURCE_DIR "/etc/nvram.default", 1);
    int port = cam_test::free_port();
    cam_test::Child spookd;
    const std::string trace = root.path("/spookd.trace");
    link_set_clock(bench_clock);
    if (!start_spookd(root, port, 0, &spookd, {"SPOOKD_TRACE=" + trace})) {
        fprintf(stderr, "glass_bench: spookd did not start\n");
        return 1;
    }
    std::atomic<bool> stop{false}, ready{false};
    std::thread camera(camera_loop, &stop, &ready, &root);
    cam_test::wait_until([&] { return ready.load(); }, 10000, 50);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";

    pcwin::EnsureUserFolders();
    auto ctrl = std::make_unique<vidora::CVexorCtrl>();
    ctrl->SetControlSize(WIDTH, HEIGHT);
    pcwin::PropertyBag bag;
    bag.Set("StretchToFit", "0");
    ctrl->LoadProperties(bag);
    if (!ctrl->CreateControlWindow(0, pcwin::RECT{0, 0, WIDTH, HEIGHT})) {
        fprintf(stderr, "glass_bench: no control window\n");
        return 1;
    }
    ctrl->rtspSourceFactory = [] {
        return std::make_unique<NotingSource>(vidora::rtsp_source_create());
    };

    printf("glass to glass, VGA H.264 30 fps, %d s each (the first second not counted)\n", seconds);
    const double load_start = load_now();
    struct Run {
        const char *name;
        uint64_t lo, hi;
        bool viewer;
    };
    std::vector<Run> runs;
    for (const char *t : {"TCP", "UDP"}) {
        uint64_t lo = last_grab() + FPS;
        play_for(*ctrl, url, t, seconds);
        runs.push_back({t, lo, last_grab(), true});
    }
    uint64_t lo = last_grab() + FPS;
    ffmpeg_for(url, seconds);
    runs.push_back({"ffmpeg TCP", lo, last_grab(), false});
    read_server_trace(trace);
    std::vector<Figures> figures;
    for (const Run &r : runs)
        figures.push_back(report(r.name, r.lo, r.hi, r.viewer));
    /* The goals for each transport of the viewer, beside ffmpeg's figures. */
    const double goal_p50 = 3, goal_p99 = 8, goal_hop = 0.5;
    const Figures &anchor = figures.back();
    bool met = true;
    for (size_t k = 0; k + 1 < runs.size(); k++) {
        const Figures &f = figures[k];
        const bool ok = f.p50 >= 0 && f.p50 <= goal_p50 && f.p99 >= 0 && f.p99 <= goal_p99 &&
                        f.hop >= 0 && f.hop <= goal_hop;
        met = met && ok;
        printf("%s: p50 %.2f ms, p99 %.2f ms, the hop %.2f ms beside ffmpeg's %.2f / %.2f ms: goal "
               "p50 <= %.0f ms, p99 <= %.0f ms, the hop <= %.1f ms %s\n",
               runs[k].name, f.p50, f.p99, f.hop, anchor.p50, anchor.p99, goal_p50, goal_p99,
               goal_hop, ok ? "met" : "MISSED");
    }
    printf("load %.1f at the start, %.1f at the end (the goal holds at a load under 3)\n",
           load_start, load_now());

    ctrl->DestroyWindow();
    ctrl.reset();
    stop = true;
    camera.join();
    spookd.stop();
    return met ? 0 : 1;
}
