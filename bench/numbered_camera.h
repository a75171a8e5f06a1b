// The camera side of the benchmarks: a profile as avpump sets one up, the
// media daemon's own video thread (its step table, as avpump runs it) on
// the capture simulator with one H.264 profile, VGA at 30 fps, and the
// numbers the latency benchmarks give their pictures in an SEI message to
// time them on the way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <avpump/capture.h>
#include <avpump/daemon.h>
#include <avpump/thread.h>
#include <avpump/vinput.h>
#include <cam_test/child.h>
#include <cam_test/root.h>
#include <cam_test/rtsp_flood.h>
#include <cam_test/util.h>
#include <devsim/devsim.h>
#include <devsim/favc_h264.h>

#include "bench_args.h"
#include "encoder_wrap.h"

namespace bench_cam
{

const int WIDTH = 640, HEIGHT = 480, FPS = 30, GOP = 30;

using bench::now_us;

/* "user data unregistered" SEI: uuid, then seq as 16 hex nibbles each with
 * 0x40 set (no byte is 0, so no start code can appear). */
inline std::vector<uint8_t> numbered_sei(const uint8_t (&uuid)[16], uint64_t seq)
{
    std::vector<uint8_t> s(7 + 16 + 16 + 1);
    const uint8_t head[7] = {0, 0, 0, 1, 0x06, 0x05, 16 + 16};
    memcpy(s.data(), head, sizeof head);
    memcpy(s.data() + 7, uuid, sizeof uuid);
    for (int i = 0; i < 16; i++)
        s[7 + 16 + i] = (uint8_t)(0x40 | ((seq >> (4 * (15 - i))) & 0xF));
    s.back() = 0x80;
    return s;
}

/* The number of a numbered_sei() with uuid within p[0..n). */
inline bool read_seq(const uint8_t (&uuid)[16], const uint8_t *p, size_t n, uint64_t *seq)
{
    const uint8_t *at = (const uint8_t *)memmem(p, n, uuid, sizeof uuid);
    if (!at || (size_t)(p + n - at) < 32)
        return false;
    uint64_t v = 0;
    for (int i = 0; i < 16; i++)
        v = (v << 4) | (at[16 + i] & 0xF);
    *seq = v;
    return true;
}

/* Puts sei before the first picture NAL of the encoded frame f; false when
 * it has none or the bitstream buffer has no room. */
inline bool insert_sei(FavcEncFrame *f, const std::vector<uint8_t> &sei)
{
    uint8_t *b = f->bitstream;
    size_t n = f->length, at = n;
    for (size_t i = 0; i + 4 < n; i++)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 &&
            ((b[i + 3] & 0x1F) == 1 || (b[i + 3] & 0x1F) == 5)) {
            at = i > 0 && b[i - 1] == 0 ? i - 1 : i;
            break;
        }
    if (at == n || n + sei.size() > f->bitstream_size)
        return false;
    memmove(b + at + sei.size(), b + at, n - at);
    memcpy(b + at, sei.data(), sei.size());
    f->length = (uint32_t)(n + sei.size());
    return true;
}

/* One profile of codec at w x h, 30 fps, GOP 30, bps, enabled for the
 * stream, on sensor's one input of that size, as avpump sets one up from
 * the store: the profile, for what a caller sets besides. */
inline ProfileParam &one_profile(VAConfig *cfg, const char *sensor, int w, int h, int codec,
                                 int bps)
{
    SensorParam &s = cfg->sensor;
    snprintf(s.name, sizeof s.name, "%s", sensor);
    s.max_width = w;
    s.max_height = h;
    s.fps = FPS;
    s.standard = VIDEO_STD_NTSC;
    s.input_count = 1;
    s.input[0] = {w, h};
    for (int i = 0; i < PROFILE_COUNT; i++)
        cfg->profile[i].index = i;
    ProfileParam &p = cfg->profile[0];
    p.enc = codec;
    p.width = w;
    p.height = h;
    p.fps = p.live_fps = FPS;
    p.gop = GOP;
    p.bps = p.live_bps = bps;
    p.quality = p.live_quality = 60;
    p.enabled = 1;
    p.outputs = OUTPUT_STREAM;
    return p;
}

/* One H.264 profile, VGA at 30 fps, 2 Mbit/s, GOP 30, on the capture
 * simulator's VGA input. */
inline void camera_config(VAConfig *cfg)
{
    one_profile(cfg, "ov7725", WIDTH, HEIGHT, VIDEO_CODEC_H264, 2000 * 1024);
}

/* Runs the video thread's passes on root's capture simulator (a moving box
 * with noise) until stop, its encoder device numbering (which wraps the
 * simulator through bench_enc) and its grab grab. ready is set once it is
 * set up; after_pass sees the thread's context after each pass. A thread
 * that cannot be set up ends the benchmark named bench. */
inline void run_video_thread(const cam_test::TempRoot &root, const char *bench,
                             const DevSimOps *numbering, int (*grab)(RawVideoContext *),
                             const std::atomic<bool> &stop, std::atomic<bool> *ready,
                             const std::function<void(VAContext *)> &after_pass = {})
{
    cam_test::write_file(root.path("/sim/capture/scene"),
                         "max=640x480\nfps=30\nlevel=96\nbox=1\nbox_speed=6\nnoise=3\n");
    bench_enc::inner = devsim_claimant("/dev/f264enc");
    if (!bench_enc::inner) {
        fprintf(stderr, "%s: no H.264 encoder simulator\n", bench);
        exit(1);
    }
    devsim_register(numbering); /* the later registration claims the path */
    auto *cfg = (VAConfig *)calloc(1, sizeof(VAConfig));
    pthread_mutex_init(&cfg->mutex, nullptr);
    camera_config(cfg);
    ThreadContext tc{};
    if (vinput_thread_fill(&tc, cfg) != 0 || tc.init(tc.priv, "vinput0") != 0 ||
        tc.init2(tc.priv, "vinput0") != 0) {
        fprintf(stderr, "%s: the video thread did not set up\n", bench);
        exit(1);
    }
    auto *va = (VAContext *)tc.priv;
    va->raw->grab = grab;
    *ready = true;
    while (!stop.load()) {
        for (auto step : {tc.step1, tc.step2, tc.step3, tc.step4, tc.step5, tc.step6})
            step(tc.priv);
        if (after_pass)
            after_pass(va);
    }
    tc.after(tc.priv);
    tc.final(tc.priv);
    tc.priv_free(tc.priv);
    pthread_mutex_destroy(&cfg->mutex);
    free(cfg);
}

/* Starts spookd for root in *spookd: port, one H.264 input (call number
 * 100) served as /h264/media.amp, at most max_clients at once (0: its
 * default), its log in root's /spookd.log, with env added to its
 * environment. true once its link socket is there and its RTSP port
 * answers; a spookd that never makes its socket is stopped. */
inline bool start_spookd(const cam_test::TempRoot &root, int port, int max_clients,
                         cam_test::Child *spookd, std::vector<std::string> env = {})
{
    std::string conf = root.path("/tmp/spook.conf");
    cam_test::write_file(
        conf, "Port " + std::to_string(port) + ";\n" +
                  (max_clients > 0 ? "MaxClients " + std::to_string(max_clients) + ";\n" : "") +
                  "Input External { Format \"h264\"; CallNumber 100; Output profile0; }\n"
                  "RTSP-Handler Live { Path \"/media.amp\"; Alias \"/h264/media.amp\"; "
                  "Track \"profile0\"; Default 1; }\n");
    env.push_back("CAM_SYSLOG_FILE=" + root.path("/spookd.log"));
    if (spookd->start({std::string(CAM_BIN_DIR) + "/spookd", "-f", "-c", conf}, "", env) != 0)
        return false;
    std::string sock = root.path("/tmp/spook.sock");
    if (!cam_test::wait_until([&] { return access(sock.c_str(), F_OK) == 0; }, 10000, 50)) {
        spookd->stop();
        return false;
    }
    return cam_test::wait_until(
        [&] {
            int fd = cam_test::connect_loopback(port);
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        },
        10000, 50);
}

} // namespace bench_cam
