// The media daemon's own CPU per encoded frame on one video input, beside
// the encoder's: what the video thread spends around each frame (generation
// checks, frame scheduling, the link service, the slot, the picture and the
// encoder's frame record, rate control, the slot header, the JPEG push check
// and the notice to the streaming server), for H.264, MPEG-4 and MJPEG.
//
// The video thread's own step table (vinput_thread_fill) runs on the
// benchmark thread, one pass per iteration, against the capture simulator
// and a spookd in another process. Two things are the chip's work on the
// camera and are kept out of own_us:
//  - the encoder. With enc=0 the encoder device (/dev/f264enc, /dev/fenc,
//    /dev/mjenc) is a null device that reads no pixel and hands back a frame
//    length that falls as the quantiser rises or the quality falls (so the
//    rate control works as it does on real frames), plus a start code. With
//    enc=1 the device is the simulator on the real encoder library (x264,
//    libavcodec's mpeg4, TurboJPEG), the request timed on the thread's CPU
//    clock: encoder_us is the library's cost for the same pictures, and it
//    is subtracted from own_us;
//  - the capture hardware: the simulator draws every frame inside the grab,
//    so the grab is timed on the thread's CPU clock and subtracted (capture_us
//    shows it). This also leaves out the grab's two requests, a few
//    instructions of the daemon's own; about one thread-clock read (1-2 us
//    here) of the timing lands in the figure instead.
// Only CPU time of the benchmark thread counts; the simulator's pacing
// sleeps in VIDIOCSYNC and spookd's work are not on it.
//
//   vinput_bench [--benchmark_filter=...]
// Arguments: w, h, codec (1 MPEG-4, 2 MJPEG, 3 H.264), enc (0 null device,
// 1 the library). Counters: own_us (the figure), encoder_us, capture_us,
// all_us, per encoded frame; frames = frames encoded in the timed passes.
// Five runs of 300 frames each; the median is the figure, since other work on
// the machine only ever adds.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <time.h>

#include <avpump/capture.h>
#include <avpump/daemon.h>
#include <avpump/thread.h>
#include <avpump/vinput.h>
#include <cam_test/root.h>
#include <devsim/devsim.h>
#include <devsim/favc_h264.h>
#include <devsim/fmjpeg.h>
#include <devsim/fmpeg4.h>
#include <cam_test/spookd_harness.h>

#include "numbered_camera.h"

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

/* ---- the encoder devices: null, or the library's simulator timed -------------- */

enum NullKind { NULL_MPEG4, NULL_MJPEG, NULL_H264 };

struct NullEnc {
    NullKind kind;
    int set_up;
    int pixels;
    unsigned frames;
};
struct NullPriv {
    NullEnc *e;
};

int null_open(void *priv, const char *path, int)
{
    NullKind kind = !strcmp(path, "/dev/fenc")    ? NULL_MPEG4
                    : !strcmp(path, "/dev/mjenc") ? NULL_MJPEG
                                                  : NULL_H264;
    ((NullPriv *)priv)->e = new NullEnc{kind, 0, 0, 0};
    return 0;
}

/* A frame length about pixels / 100 bytes at the middle of the scale,
 * halving every `halve` steps of `level` (quantiser up or quality down), key
 * frames three times that, +-10 % from frame to frame. */
int null_length(NullEnc *e, double level, double halve, int key)
{
    double size = e->pixels / 100.0 * __builtin_exp2(-level / halve);
    if (key)
        size *= 3;
    size *= 0.9 + 0.2 * (double)(e->frames * 7919u % 100u) / 100.0;
    return size < 64 ? 64 : (int)size;
}

/* The frame's bytes: a start code and the length. 0, or -1 when it does not
 * fit or the device was not set up. */
int null_frame(NullEnc *e, uint8_t *out, uint32_t capacity, const uint8_t *start, int n)
{
    if (!e->set_up) {
        errno = EINVAL;
        return -1;
    }
    if ((uint32_t)n > capacity || capacity < 5) {
        errno = ENOSPC;
        return -1;
    }
    memcpy(out, start, 5);
    e->frames++;
    return 0;
}

int null_h264(NullEnc *e, unsigned long request, void *arg)
{
    if (request == FAVC_IOCTL_ENCODE_INIT || request == FAVC_IOCTL_ENCODE_INIT_MB) {
        auto *p = (const FavcEncParam *)arg;
        e->pixels = (int)(p->width * p->height);
        e->set_up = 1;
        return 0;
    }
    if (request != FAVC_IOCTL_ENCODE_FRAME) {
        errno = EINVAL;
        return -1;
    }
    static const uint8_t idr[5] = {0, 0, 0, 1, 0x65}, slice[5] = {0, 0, 0, 1, 0x41};
    auto *f = (FavcEncFrame *)arg;
    int key = f->force_intra ? 1 : 0;
    int n = null_length(e, (double)f->quant - 26, 6, key);
    if (null_frame(e, f->bitstream, f->bitstream_size, key ? idr : slice, n) < 0)
        return -1;
    f->length = (uint32_t)n;
    f->keyframe = (uint32_t)key;
    return 0;
}

int null_mpeg4(NullEnc *e, unsigned long request, void *arg)
{
    if (request == FMPEG4_IOCTL_ENCODE_INIT) {
        auto *p = (const Fmpeg4EncParam *)arg;
        e->pixels = (int)(p->width * p->height);
        e->set_up = 1;
        return 0;
    }
    if (request != FMPEG4_IOCTL_ENCODE_FRAME) {
        errno = EINVAL;
        return -1;
    }
    static const uint8_t vo[5] = {0, 0, 1, 0, 0}, vop[5] = {0, 0, 1, 0xB6, 0x50};
    auto *f = (Fmpeg4EncFrame *)arg;
    int key = f->intra ? 1 : 0;
    int n = null_length(e, (double)f->quant - 8, 4, key);
    if (null_frame(e, f->bitstream, f->bitstream_size, key ? vo : vop, n) < 0)
        return -1;
    f->length = (uint32_t)n;
    return 0;
}

int null_mjpeg(NullEnc *e, unsigned long request, void *arg)
{
    if (request == FMJPEG_IOCTL_ENCODE_CREATE) {
        auto *p = (const FmjpegEncParam *)arg;
        e->pixels = (int)(p->width * p->height);
        e->set_up = 1;
        return 0;
    }
    if (request != FMJPEG_IOCTL_ENCODE_ONE) {
        errno = EINVAL;
        return -1;
    }
    static const uint8_t soi[5] = {0xFF, 0xD8, 0xFF, 0xDB, 0};
    auto *f = (FmjpegEncFrame *)arg;
    int n = null_length(e, 60.0 - f->quality, 20, 1);
    if (null_frame(e, f->bitstream, f->bitstream_size, soi, n) < 0)
        return -1;
    f->length = (uint32_t)n;
    return 0;
}

int null_ioctl(void *priv, unsigned long request, void *arg)
{
    NullEnc *e = ((NullPriv *)priv)->e;
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    switch (e->kind) {
    case NULL_MPEG4:
        return null_mpeg4(e, request, arg);
    case NULL_MJPEG:
        return null_mjpeg(e, request, arg);
    default:
        return null_h264(e, request, arg);
    }
}

void null_close(void *priv)
{
    delete ((NullPriv *)priv)->e;
}

const DevSimOps null_encoder_ops = {
    .name = "nullenc",
    .prefix = "/dev/",
    .priv_size = sizeof(NullPriv),
    .open = null_open,
    .ioctl = null_ioctl,
    .mmap = nullptr,
    .munmap = nullptr,
    .read = nullptr,
    .write = nullptr,
    .close = null_close,
};

/* The encoder paths, each served by the null device or by the simulator that
 * claimed the path before, as the run asks; the simulator's requests are
 * timed on the thread's CPU clock. */
const char *const ENCODER_PATHS[] = {"/dev/fenc", "/dev/mjenc", "/dev/f264enc"};
const DevSimOps *library_sim[3];
bool use_library = false;
int64_t encoder_cpu_ns = 0;

struct SwitchPriv {
    const DevSimOps *impl;
    void *priv;
};

int switch_open(void *priv, const char *path, int flags)
{
    auto *sp = (SwitchPriv *)priv;
    sp->impl = &null_encoder_ops;
    for (int i = 0; i < 3; i++)
        if (!strcmp(path, ENCODER_PATHS[i]) && use_library)
            sp->impl = library_sim[i];
    if (!sp->impl) {
        errno = ENODEV;
        return -1;
    }
    sp->priv = calloc(1, sp->impl->priv_size ? sp->impl->priv_size : 1);
    if (!sp->priv || sp->impl->open(sp->priv, path, flags) < 0) {
        free(sp->priv);
        sp->priv = nullptr;
        return -1;
    }
    return 0;
}

int switch_ioctl(void *priv, unsigned long request, void *arg)
{
    auto *sp = (SwitchPriv *)priv;
    int64_t t0 = thread_cpu_ns();
    int r = sp->impl->ioctl(sp->priv, request, arg);
    if (sp->impl != &null_encoder_ops)
        encoder_cpu_ns += thread_cpu_ns() - t0;
    return r;
}

void *switch_mmap(void *priv, size_t length, int prot, off_t offset)
{
    auto *sp = (SwitchPriv *)priv;
    if (!sp->impl->mmap) {
        errno = ENODEV;
        return (void *)-1;
    }
    return sp->impl->mmap(sp->priv, length, prot, offset);
}

void switch_close(void *priv)
{
    auto *sp = (SwitchPriv *)priv;
    sp->impl->close(sp->priv);
    free(sp->priv);
}

#define SWITCH_OPS(ident, path)                                                                    \
    const DevSimOps ident = {                                                                      \
        .name = "bench",                                                                           \
        .prefix = path,                                                                            \
        .priv_size = sizeof(SwitchPriv),                                                           \
        .open = switch_open,                                                                       \
        .ioctl = switch_ioctl,                                                                     \
        .mmap = switch_mmap,                                                                       \
        .munmap = nullptr,                                                                         \
        .read = nullptr,                                                                           \
        .write = nullptr,                                                                          \
        .close = switch_close,                                                                     \
    }
SWITCH_OPS(switch_fenc, "/dev/fenc");
SWITCH_OPS(switch_mjenc, "/dev/mjenc");
SWITCH_OPS(switch_f264enc, "/dev/f264enc");

void encoders_install()
{
    static bool done = false;
    if (done)
        return;
    for (int i = 0; i < 3; i++)
        library_sim[i] = devsim_claimant(ENCODER_PATHS[i]);
    /* The later registration claims the path. */
    devsim_register(&switch_fenc);
    devsim_register(&switch_mjenc);
    devsim_register(&switch_f264enc);
    done = true;
}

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

/* One profile at the sensor's largest size, 30 fps, GOP 30: H.264 and MPEG-4
 * at a constant bit rate, MJPEG at its quality with the JPEG push, as the
 * daemon sets them up. */
void config_fill(VAConfig *cfg, int w, int h, int codec)
{
    ProfileParam &p = bench_cam::one_profile(cfg, w > 640 ? "mt9m131" : "ov7725", w, h, codec,
                                             w * h >= 1280 * 1024 ? 2048000 : 512000);
    cfg->sensor.megapixel = w * h > 1000000;
    p.vbr = codec == VIDEO_CODEC_MJPEG ? 1 : 0;
    p.outputs = OUTPUT_STREAM | (codec == VIDEO_CODEC_MJPEG ? OUTPUT_JPEG_PUSH : 0);
}

void BM_VideoPipeline(benchmark::State &state)
{
    encoders_install();
    const int w = (int)state.range(0), h = (int)state.range(1), codec = (int)state.range(2);
    use_library = state.range(3) != 0;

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
    config_fill(cfg, w, h, codec);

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
        int64_t grab0 = grab_cpu_ns, enc0 = encoder_cpu_ns;
        int64_t cpu0 = thread_cpu_ns();
        for (auto _ : state)
            pass(&tc);
        int64_t cpu = thread_cpu_ns() - cpu0;
        int64_t grab = grab_cpu_ns - grab0, enc = encoder_cpu_ns - enc0;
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
            state.counters["encoder_us"] = (double)enc / frames / 1000.0;
            state.counters["own_us"] = (double)(cpu - grab - enc) / frames / 1000.0;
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
BENCHMARK(BM_VideoPipeline)
    ->ArgNames({"w", "h", "codec", "enc"})
    ->Apply([](benchmark::internal::Benchmark *b) {
        for (auto [w, h] : {std::pair{640, 480}, std::pair{1280, 1024}})
            for (int codec : {VIDEO_CODEC_MPEG4, VIDEO_CODEC_MJPEG, VIDEO_CODEC_H264})
                for (int enc : {0, 1})
                    b->Args({w, h, codec, enc});
    })
    ->Iterations(300)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
