// The media daemon's own CPU per encoded frame on one video input, without
// the encoder: what the video thread spends around each frame (generation
// checks, frame scheduling, the link service, the slot, the picture and the
// encoder's frame record, rate control, the slot header and the notice to the
// streaming server).
//
// The video thread's own step table (vinput_thread_fill) runs on the
// benchmark thread, one pass per iteration, against the capture simulator
// and a spookd in another process. Two things are the chip's work on the
// camera and are kept out of the figure:
//  - the encoder: /dev/f264enc is answered by a null device that reads no
//    pixel and hands back a frame length that falls as the quantiser rises
//    (so the rate control works as it does on real frames), plus a NAL start;
//  - the capture hardware: the simulator draws every frame inside the grab,
//    so the grab is timed on the thread's CPU clock and subtracted (capture_us
//    shows it). This also leaves out the grab's two requests, a few
//    instructions of the daemon's own; about one thread-clock read (1-2 us
//    here) of the timing lands in the figure instead.
// Only CPU time of the benchmark thread counts; the simulator's pacing
// sleeps in VIDIOCSYNC and spookd's work are not on it.
//
//   vinput_bench [--benchmark_filter=...]
// Counters: own_us (the figure), capture_us, all_us, per encoded frame;
// frames = frames encoded in the timed passes (one per pass when no slot was
// ever busy). Five runs of 300 frames each; the median is the figure, since
// other work on the machine only ever adds.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <time.h>

#include "avpump/capture.h"
#include "avpump/daemon.h"
#include "avpump/thread.h"
#include "avpump/vinput.h"
#include "cam_test/root.h"
#include "devsim.h"
#include "favc_h264.h"
#include "spookd_harness.h"

namespace
{

/* The simulator's sensor rate: only wall time depends on it, and a fast
 * sensor keeps the run short. The daemon is told 30 fps. */
const int SIM_FPS = 120;
const int WARMUP_PASSES = 30;

int64_t thread_cpu_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* ---- the null encoder device ------------------------------------------------ */

struct NullEnc {
    int set_up;
    int pixels;
    unsigned frames;
};
struct NullPriv {
    NullEnc *e;
};

int null_open(void *priv, const char *path, int)
{
    if (strcmp(path, "/dev/f264enc") != 0) {
        errno = ENODEV;
        return -1;
    }
    ((NullPriv *)priv)->e = new NullEnc{};
    return 0;
}

/* About pixels / 100 bytes at quantiser 26, halving every 6 steps (as H.264
 * sizes roughly go), key frames three times that, +-10 % from frame to frame. */
int null_length(NullEnc *e, int quant, int key)
{
    double size = e->pixels / 100.0 * __builtin_exp2((26 - quant) / 6.0);
    if (key)
        size *= 3;
    size *= 0.9 + 0.2 * (double)(e->frames * 7919u % 100u) / 100.0;
    return size < 64 ? 64 : (int)size;
}

int null_ioctl(void *priv, unsigned long request, void *arg)
{
    NullEnc *e = ((NullPriv *)priv)->e;
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    if (request == FAVC_IOCTL_ENCODE_INIT || request == FAVC_IOCTL_ENCODE_INIT_MB) {
        auto *p = (const FavcEncParam *)arg;
        e->set_up = 1;
        e->pixels = (int)(p->width * p->height);
        return 0;
    }
    if (request != FAVC_IOCTL_ENCODE_FRAME || !e->set_up) {
        errno = EINVAL;
        return -1;
    }
    auto *f = (FavcEncFrame *)arg;
    int key = f->force_intra ? 1 : 0;
    int n = null_length(e, (int)f->quant, key);
    if ((uint32_t)n > f->bitstream_size || f->bitstream_size < 5) {
        errno = ENOSPC;
        return -1;
    }
    static const uint8_t idr[5] = {0, 0, 0, 1, 0x65}, slice[5] = {0, 0, 0, 1, 0x41};
    memcpy(f->bitstream, key ? idr : slice, 5);
    f->length = (uint32_t)n;
    f->keyframe = (uint32_t)key;
    e->frames++;
    return 0;
}

void *null_mmap(void *, size_t, int, off_t)
{
    errno = ENODEV;
    return (void *)-1;
}

void null_close(void *priv)
{
    delete ((NullPriv *)priv)->e;
}

const DevSimOps null_encoder_ops = {
    .name = "f264enc",
    .prefix = "/dev/f264enc",
    .priv_size = sizeof(NullPriv),
    .open = null_open,
    .ioctl = null_ioctl,
    .mmap = null_mmap,
    .munmap = nullptr,
    .read = nullptr,
    .write = nullptr,
    .close = null_close,
};

/* ---- the capture hardware's share -------------------------------------------- */

int64_t grab_cpu_ns = 0;

int timed_grab(RawVideoContext *ctx)
{
    int64_t t0 = thread_cpu_ns();
    int r = capture_grab(ctx);
    grab_cpu_ns += thread_cpu_ns() - t0;
    return r;
}

void pass(ThreadContext *tc)
{
    tc->step1(tc->priv);
    tc->step2(tc->priv);
    tc->step3(tc->priv);
    tc->step4(tc->priv);
    tc->step5(tc->priv);
    tc->step6(tc->priv);
}

int encoded_frames(VAContext *va)
{
    int n = 0;
    for (VACodec *c = va->codecs; c; c = c->next)
        n += c->encoded.load(std::memory_order_relaxed);
    return n;
}

/* One H.264 CBR profile at the sensor's largest size, 30 fps, GOP 30. */
void config_fill(VAConfig *cfg, int w, int h)
{
    SensorParam &s = cfg->sensor;
    snprintf(s.name, sizeof s.name, "%s", w > 640 ? "mt9m131" : "ov7725");
    s.max_width = w;
    s.max_height = h;
    s.fps = 30;
    s.standard = VIDEO_STD_NTSC;
    s.input_count = 1;
    s.input[0] = {w, h};
    s.megapixel = w * h > 1000000;
    for (int i = 0; i < PROFILE_COUNT; i++)
        cfg->profile[i].index = i;
    ProfileParam &p = cfg->profile[0];
    p.enc = VIDEO_CODEC_H264;
    p.width = w;
    p.height = h;
    p.fps = p.live_fps = 30;
    p.gop = 30;
    p.bps = p.live_bps = w * h >= 1280 * 1024 ? 2048000 : 512000;
    p.quality = p.live_quality = 60;
    p.vbr = 0;
    p.enabled = 1;
    p.outputs = OUTPUT_STREAM;
}

void BM_VideoPipelineWithoutEncoder(benchmark::State &state)
{
    static bool registered = false;
    if (!registered) {
        devsim_register(&null_encoder_ops); /* the later registration claims the path */
        registered = true;
    }
    const int w = (int)state.range(0), h = (int)state.range(1);

    cam_test::TempRoot root;
    spookd_test::use_private_ipc_keys();
    setenv("CAM_NVRAM_DEFAULT", CAM_SOURCE_DIR "/etc/nvram.default", 1);
    setenv("CAM_SYSLOG_FILE", root.path("/avpump.log").c_str(), 1);
    cam_test::write_file(root.path("/sim/capture/scene"),
                         "max=" + std::to_string(w) + "x" + std::to_string(h) +
                             "\nfps=" + std::to_string(SIM_FPS) + "\nbox=1\nnoise=0\n");

    spookd_test::Spookd spook(root);
    if (!spook.start({"-q"})) {
        state.SkipWithError("spookd did not start");
        return;
    }

    auto *cfg = (VAConfig *)calloc(1, sizeof(VAConfig));
    pthread_mutex_init(&cfg->mutex, nullptr);
    config_fill(cfg, w, h);

    ThreadContext tc{};
    if (vinput_thread_fill(&tc, cfg) != 0) {
        state.SkipWithError("no video thread record");
        free(cfg);
        return;
    }
    auto *va = (VAContext *)tc.priv;
    bool ok = tc.init(tc.priv, "vinput0") == 0 && tc.init2(tc.priv, "vinput0") == 0 && va->codecs &&
              va->codecs->link.out && va->codecs->link.out->sock >= 0 && va->codecs->enc;
    if (ok) {
        va->raw->grab = timed_grab;
        for (int i = 0; i < WARMUP_PASSES; i++)
            pass(&tc);
        ok = encoded_frames(va) > 0;
    }
    if (!ok) {
        state.SkipWithError("video thread did not set up or encode");
    } else {
        int frames0 = encoded_frames(va);
        int64_t grab0 = grab_cpu_ns;
        int64_t cpu0 = thread_cpu_ns();
        for (auto _ : state)
            pass(&tc);
        int64_t cpu = thread_cpu_ns() - cpu0;
        int64_t grab = grab_cpu_ns - grab0;
        int frames = encoded_frames(va) - frames0;
        /* Every encoded frame must have reached the server, or the figure
         * would leave out hand-offs that never happened. */
        long want = encoded_frames(va), served = 0;
        spookd_test::wait_until(
            [&] {
                served = spook.stats(SPOOK_CALL_VIDEO)["frames"];
                return served >= want;
            },
            3000);
        if (frames <= 0) {
            state.SkipWithError("no frame encoded");
        } else if (served < want) {
            state.SkipWithError(("spookd took " + std::to_string(served) + " of " +
                                 std::to_string(want) + " frames")
                                    .c_str());
        } else {
            state.counters["frames"] = frames;
            state.counters["all_us"] = (double)cpu / frames / 1000.0;
            state.counters["capture_us"] = (double)grab / frames / 1000.0;
            state.counters["own_us"] = (double)(cpu - grab) / frames / 1000.0;
        }
    }
    if (tc.after)
        tc.after(tc.priv);
    if (tc.final)
        tc.final(tc.priv);
    tc.priv_free(tc.priv);
    pthread_mutex_destroy(&cfg->mutex);
    free(cfg);
    spook.stop();
}
BENCHMARK(BM_VideoPipelineWithoutEncoder)
    ->ArgNames({"w", "h"})
    ->Args({640, 480})
    ->Args({1280, 1024})
    ->Iterations(300)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
