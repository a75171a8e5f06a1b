// The streaming server under load: the media daemon's link (the real one,
// avpump's) hands VGA H.264 frames at 30 fps to spookd, and RTSP clients
// over TCP receive them.
//
//   spookd_bench latency [SECONDS]     one client: hand-off to the server ->
//                                      the client holds the whole frame
//   spookd_bench capture [SECONDS]     one client: capture -> the client holds
//                                      the whole frame, through the media
//                                      daemon's own video thread
//   spookd_bench fanout N [SECONDS]    N clients: the frames each one got,
//                                      spookd's CPU per client-frame, threads
//   spookd_bench burst N               N ffprobe clients start at once: how
//                                      many get their first frame, a key frame
//
// Each frame carries its number in an SEI message (user data, our UUID) put
// before its picture; a client finds it in the RTP payload and stamps the
// frame when the packet with the marker bit (its last) arrives. Sender and
// clients share one clock. In the latency, fanout and burst modes the frames
// are x264's, made before the run, and the capture and encode before the
// hand-off are not part of the figures.
//
// The capture mode runs the media daemon's video thread itself (its step
// table, as avpump runs it) on the capture simulator (VGA, 30 fps, a moving
// box with noise) and the H.264 encoder simulator (x264): the frame is timed
// when its grab returns, which is when the simulated sensor delivers it, and
// the encoder device is wrapped so that each frame carries the number of its
// grab.
//
// The fanout mode also tells how long each client waited after its PLAY for
// its first key frame, the first frame it can decode.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <x264.h>
}

#include <avpump/capture.h>
#include <avpump/daemon.h>
#include <avpump/thread.h>
#include <avpump/vinput.h>
#include <cambase/base.h>
#include <cam_test/util.h>
#include <devsim/devsim.h>
#include <devsim/favc_h264.h>
#include <cam_test/rtsp_flood.h>
#include <cam_test/spookd_harness.h>
#include <avpump/streamlink.h>

#include "encoder_wrap.h"
#include "numbered_camera.h"
#include "rtsp_clients.h"

namespace
{

using namespace bench_cam;

const uint8_t UUID[16] = {0x73, 0x70, 0x6f, 0x6f, 0x6b, 0x64, 0x2d, 0x62,
                          0x65, 0x6e, 0x63, 0x68, 0x2d, 0x73, 0x65, 0x71};

struct Frame {
    std::vector<uint8_t> bytes;
    bool key;
    size_t sei_at; /* where the numbered SEI goes: before the first picture NAL */
};

/* A moving picture with some texture, so that the frames have a camera's
 * sizes (about 2 Mbit/s). */
std::vector<Frame> encode_frames(int count)
{
    x264_param_t p;
    x264_param_default_preset(&p, "ultrafast", "zerolatency");
    p.i_width = WIDTH;
    p.i_height = HEIGHT;
    p.i_csp = X264_CSP_I420;
    p.i_threads = 1;
    p.i_log_level = X264_LOG_NONE;
    p.i_fps_num = FPS;
    p.i_fps_den = 1;
    p.i_keyint_max = GOP;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = 2000;
    x264_param_apply_profile(&p, "baseline");
    x264_t *enc = x264_encoder_open(&p);
    x264_picture_t pic, out;
    x264_picture_alloc(&pic, X264_CSP_I420, WIDTH, HEIGHT);
    std::vector<Frame> frames;
    uint32_t seed = 1;
    for (int i = 0; i < count; i++) {
        for (int y = 0; y < HEIGHT; y++)
            for (int x = 0; x < WIDTH; x++) {
                seed = seed * 1103515245u + 12345u;
                pic.img.plane[0][y * pic.img.i_stride[0] + x] =
                    (uint8_t)(x + y + i * 3 + ((seed >> 16) & 15));
            }
        memset(pic.img.plane[1], 128, (size_t)pic.img.i_stride[1] * HEIGHT / 2);
        memset(pic.img.plane[2], 128, (size_t)pic.img.i_stride[2] * HEIGHT / 2);
        pic.i_pts = i;
        x264_nal_t *nal;
        int n;
        int size = x264_encoder_encode(enc, &nal, &n, &pic, &out);
        if (size <= 0)
            continue;
        Frame f{std::vector<uint8_t>(nal[0].p_payload, nal[0].p_payload + size),
                out.b_keyframe != 0, 0};
        for (int k = 0; k < n; k++)
            if (nal[k].i_type == 1 || nal[k].i_type == 5) {
                f.sei_at = (size_t)(nal[k].p_payload - nal[0].p_payload);
                break;
            }
        frames.push_back(std::move(f));
    }
    x264_picture_clean(&pic);
    x264_encoder_close(enc);
    return frames;
}

/* ---- the daemon's side
 * ------------------------------------------------------------ */

struct Sender {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::vector<int64_t> sent_at; /* by frame number */
    std::vector<uint8_t> key;     /* by frame number */
    std::mutex lock;

    /* Call with lock held. */
    void note(uint64_t seq, int64_t at, bool is_key)
    {
        if (sent_at.size() <= seq) {
            sent_at.resize(seq + 4096);
            key.resize(seq + 4096);
        }
        sent_at[seq] = at;
        key[seq] = is_key;
    }
    bool was_key(uint64_t seq)
    {
        std::lock_guard<std::mutex> g(lock);
        return seq < key.size() && key[seq];
    }
};

void send_loop(Sender *sh, const std::vector<Frame> *frames)
{
    ProfileParam p = {};
    p.index = 0;
    p.width = WIDTH;
    p.height = HEIGHT;
    p.fps = p.live_fps = FPS;
    p.bps = p.live_bps = 2000 * 1024;
    p.enc = VIDEO_CODEC_H264;
    VideoLink v = {};
    if (stream_out_create(&v, &p) != 0 || !v.out || v.out->sock < 0) {
        fprintf(stderr, "spookd_bench: the link did not connect\n");
        exit(1);
    }
    v.out->header = 1;
    size_t next = 0;
    uint64_t seq = 0;
    int64_t due = now_us();
    while (!sh->stop.load()) {
        int64_t wait = due - now_us();
        if (wait > 0)
            usleep((useconds_t)wait);
        due += 1000000 / FPS;
        link_service(&v);
        if (!v.out->running)
            continue;
        if (v.force_key) { /* as the encoder does: the next frame is a key frame */
            v.force_key = 0;
            while (!(*frames)[next].key)
                next = (next + 1) % frames->size();
        }
        int slot;
        if (slot_take(v.out, &slot) < 0)
            continue;
        const Frame &f = (*frames)[next];
        next = (next + 1) % frames->size();
        std::vector<uint8_t> sei = numbered_sei(UUID, seq);
        uint8_t *dst = slot_frame(&v, slot);
        memcpy(dst, f.bytes.data(), f.sei_at);
        memcpy(dst + f.sei_at, sei.data(), sei.size());
        memcpy(dst + f.sei_at + sei.size(), f.bytes.data() + f.sei_at, f.bytes.size() - f.sei_at);
        v.length = (int)(f.bytes.size() + sei.size());
        v.key = f.key;
        {
            std::lock_guard<std::mutex> g(sh->lock);
            sh->note(seq, now_us(), f.key);
        }
        frame_send(&v);
        seq++;
        sh->sent = seq;
    }
    stream_out_destroy(&v);
}

/* ---- the media daemon's video thread, capture to hand-off
 * ---------------------------------- */

/* The frame number of the latest grab, and the encoder simulator that the
 * wrapper hands every request to. Used by the camera thread alone. */
uint64_t grabbed_seq = 0;
Sender *camera_sender = nullptr;
std::atomic<bool> camera_ready{false};

int stamped_grab(RawVideoContext *ctx)
{
    int r = capture_grab(ctx);
    if (r >= 1) {
        grabbed_seq++;
        std::lock_guard<std::mutex> g(camera_sender->lock);
        camera_sender->note(grabbed_seq, now_us(), false);
    }
    return r;
}

/* An encoded frame gets the numbered SEI before its first picture NAL. */
int numbering_ioctl(void *priv, unsigned long request, void *arg)
{
    int r = bench_enc::inner_ioctl(priv, request, arg);
    if (r < 0 || request != FAVC_IOCTL_ENCODE_FRAME)
        return r;
    auto *f = (FavcEncFrame *)arg;
    if (!insert_sei(f, numbered_sei(UUID, grabbed_seq)))
        return r;
    {
        std::lock_guard<std::mutex> g(camera_sender->lock);
        camera_sender->note(grabbed_seq, camera_sender->sent_at[grabbed_seq], f->keyframe != 0);
    }
    return r;
}

const DevSimOps numbering_encoder = bench_enc::wrapping(numbering_ioctl);

/* Runs the video thread's passes until stop; sent counts the frames the
 * thread handed to the server. */
void camera_loop(Sender *sh, const cam_test::TempRoot *root)
{
    camera_sender = sh;
    run_video_thread(*root, "spookd_bench", &numbering_encoder, stamped_grab, sh->stop,
                     &camera_ready, [sh](VAContext *va) {
                         if (va->raw->grabbed && va->codecs && va->codecs->link.length > 0)
                             sh->sent = grabbed_seq + 1;
                     });
}

/* ---- RTSP clients over TCP
 * -------------------------------------------------------------- */

struct Client {
    cam::UniqueFd fd;
    std::string in;
    uint64_t seq = UINT64_MAX; /* frame being received */
    uint64_t first = UINT64_MAX, last = 0;
    unsigned long frames = 0; /* whole frames while counting */
    int64_t played_at = 0;    /* PLAY answered */
    int64_t key_at = -1;      /* the first key frame held */
};

using bench_rtsp::answer;
using bench_rtsp::cpu_seconds;
using bench_rtsp::header_of;
using bench_rtsp::send_all;

/* DESCRIBE, SETUP over TCP, PLAY: a connected socket, or -1. */
int play(int port)
{
    cam::UniqueFd fd(cam_test::connect_loopback(port));
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    if (!fd || !send_all(fd.get(), "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"))
        return -1;
    std::string d = answer(fd.get());
    std::string base = header_of(d, "Content-Base");
    if (base.empty())
        base = url + "/";
    if (!send_all(fd.get(), "SETUP " + base +
                                "stream=0 RTSP/1.0\r\nCSeq: 2\r\n"
                                "Transport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n"))
        return -1;
    std::string session = header_of(answer(fd.get()), "Session");
    if (session.empty() ||
        !send_all(fd.get(),
                  "PLAY " + base + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n"))
        return -1;
    if (answer(fd.get()).rfind("RTSP/1.0 200", 0) != 0)
        return -1;
    return fd.release();
}

/* Takes the whole interleaved packets of c's buffer. on_frame(seq) runs for
 * each frame's last packet. */
template <typename F> void take_packets(Client &c, F on_frame)
{
    bench_rtsp::take_interleaved(c.in, [&](int channel, const uint8_t *rtp, size_t n) {
        if (channel != 0 || n <= 12)
            return;
        uint64_t seq;
        /* the number rides in a small packet of its own (or the first of a
         * frame): only those are searched */
        if (n < 200 && read_seq(UUID, rtp + 12, n - 12, &seq))
            c.seq = seq;
        if ((rtp[1] & 0x80) && c.seq != UINT64_MAX)
            on_frame(c.seq);
    });
}

/* A client that plays and leaves: the stream is served. */
bool play_probe(int port)
{
    int fd = play(port);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

/* Sets up n clients and reads them, in up to four threads (as many clients
 * on a machine would), from the moment each plays; after the last one plays
 * and a warm-up, counts for the given time. Latency samples (us) of client 0,
 * the frames each client completed while counting. */
int run_clients(std::vector<Client> &clients, int port, Sender &sh, int seconds, int warmup,
                std::vector<int64_t> *latency, uint64_t *window_first, uint64_t *window_last,
                double *setup_s, const std::function<void()> &at_count)
{
    std::atomic<int64_t> end{INT64_MAX};
    std::atomic<bool> counting{false};
    size_t nthreads = std::min<size_t>(4, clients.size());
    std::vector<cam::UniqueFd> eps;
    for (size_t t = 0; t < nthreads; t++)
        eps.emplace_back(epoll_create1(EPOLL_CLOEXEC));
    std::vector<std::thread> th;
    for (size_t t = 0; t < nthreads; t++)
        th.emplace_back([&, t] {
            std::vector<struct epoll_event> evs(256);
            std::vector<char> buf(1 << 18);
            while (now_us() < end.load()) {
                int n = epoll_wait(eps[t].get(), evs.data(), (int)evs.size(), 100);
                bool count = counting.load();
                for (int k = 0; k < n; k++) {
                    Client &c = clients[evs[k].data.u64];
                    for (;;) {
                        ssize_t r = recv(c.fd.get(), buf.data(), buf.size(), 0);
                        if (r <= 0)
                            break;
                        c.in.append(buf.data(), (size_t)r);
                    }
                    int64_t at = now_us();
                    bool first_client = &c == &clients[0];
                    take_packets(c, [&](uint64_t seq) {
                        if (c.key_at < 0 && sh.was_key(seq))
                            c.key_at = at;
                        if (!count)
                            return;
                        c.frames++;
                        c.first = std::min(c.first, seq);
                        c.last = std::max(c.last, seq);
                        if (first_client && latency) {
                            std::lock_guard<std::mutex> g(sh.lock);
                            if (seq < sh.sent_at.size())
                                latency->push_back(at - sh.sent_at[seq]);
                        }
                    });
                }
            }
        });
    int rc = 0;
    int64_t t0 = now_us();
    size_t ready = 0;
    for (size_t i = 0; i < clients.size(); i++) {
        int fd = play(port);
        if (fd < 0) {
            fprintf(stderr, "spookd_bench: client %zu did not play\n", i);
            rc = 1;
            break;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        clients[i].played_at = now_us();
        clients[i].fd.reset(fd);
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(eps[i % nthreads].get(), EPOLL_CTL_ADD, fd, &ev);
        ready = i + 1;
    }
    *setup_s = (double)(now_us() - t0) / 1e6;
    int64_t count_from = now_us() + (int64_t)warmup * 1000000;
    end = count_from + (int64_t)seconds * 1000000;
    while (now_us() < count_from)
        usleep(10000);
    *window_first = sh.sent.load();
    at_count();
    counting = true;
    while (now_us() < end.load())
        usleep(10000);
    *window_last = sh.sent.load();
    for (std::thread &t : th)
        t.join();
    eps.clear();
    clients.resize(ready);
    return rc;
}

long pct(std::vector<int64_t> v, double q)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return (long)v[(size_t)(q * (double)(v.size() - 1))];
}

/* What a run is asked to do: its mode, its clients, how long it counts. */
struct Args {
    std::string mode = "latency";
    int n = 1, seconds = 20;
};

/* The mode and its numbers from the command line; false (after the usage)
 * for a mode it does not know. */
bool parse_args(int argc, char **argv, Args *a)
{
    a->mode = argc > 1 ? argv[1] : "latency";
    if (a->mode == "latency" || a->mode == "capture") {
        a->seconds = (int)bench::arg_number(argc, argv, 2, "SECONDS", 1, 600, 20);
    } else if (a->mode == "fanout" || a->mode == "burst") {
        a->n = (int)bench::arg_number(argc, argv, 2, "N", 1, 5000, a->mode == "fanout" ? 500 : 100);
        a->seconds = (int)bench::arg_number(argc, argv, 3, "SECONDS", 1, 600, 20);
    } else {
        fprintf(stderr, "usage: spookd_bench latency [SECONDS] | capture [SECONDS] | fanout N "
                        "[SECONDS] | burst N\n");
        return false;
    }
    return true;
}

/* n ffprobe clients at once: 0 when every one started. */
int run_burst(int port, int n)
{
    std::vector<std::thread> th;
    std::atomic<int> started{0}, on_key{0};
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    int64_t t0 = now_us();
    for (int i = 0; i < n; i++)
        th.emplace_back([&] {
            SpawnOptions o;
            o.timeout_ms = 60000;
            SpawnResult r = spawn({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout",
                                   "10000000", "-read_intervals", "%+#5", "-show_entries",
                                   "packet=flags", "-of", "csv=p=0", url},
                                  o);
            if (r.status == 0 && r.out.size() >= 2) {
                started++;
                on_key += r.out[0] == 'K';
            }
        });
    for (std::thread &t : th)
        t.join();
    printf("burst: %d ffprobe clients at once: %d started (%d on a key frame) "
           "in %.1f s\n",
           n, started.load(), on_key.load(), (double)(now_us() - t0) / 1e6);
    return started == n ? 0 : 1;
}

/* Until the link has registered with spookd (the sender's first frame, or
 * a stream that plays). */
void wait_for_link(const std::string &mode, const Sender &sh, int port)
{
    if (mode == "capture")
        cam_test::wait_until([&] { return camera_ready.load(); }, 10000, 50);
    else
        cam_test::wait_until([&] { return sh.sent.load() > 0 || play_probe(port); }, 10000, 200);
}

/* What the counting window of the TCP clients saw. */
struct Window {
    double setup_s = 0, cpu = 0;
    std::vector<int64_t> latency;
    uint64_t expected = 1; /* frames sent in the window */
};

/* Prints the frames each client got, spookd's cost, the latency (but for a
 * fan-out) and how long each client waited for its first key frame. */
void print_figures(const Args &a, const std::vector<Client> &clients, const Window &w,
                   const std::vector<Frame> &frames, pid_t spookd)
{
    std::vector<int64_t> got;
    for (const Client &c : clients)
        got.push_back((int64_t)c.frames);
    std::sort(got.begin(), got.end());
    int under = 0;
    for (int64_t g : got)
        under += g * 100 < (int64_t)w.expected * 97;
    size_t bytes = 0;
    for (const Frame &f : frames)
        bytes += f.bytes.size();
    printf("%s: %zu TCP client(s), VGA %d fps, %d s (set-up %.1f s)\n", a.mode.c_str(),
           clients.size(), FPS, a.seconds, w.setup_s);
    if (!frames.empty())
        printf("  %.1f KB per frame\n", (double)bytes / (double)frames.size() / 1024);
    if (!got.empty())
        printf("  frames sent %llu; per client min %lld (%.1f %%), median %lld; "
               "%d under 97 %%\n",
               (unsigned long long)w.expected, (long long)got.front(),
               100.0 * (double)got.front() / (double)w.expected, (long long)got[got.size() / 2],
               under);
    printf("  spookd: %.2f cores, %.4f ms CPU per client-frame, %ld threads, "
           "RSS %ld MB\n",
           w.cpu / a.seconds, 1000.0 * w.cpu / ((double)w.expected * (double)clients.size()),
           cam_test::proc_status(spookd, "Threads:"),
           cam_test::proc_status(spookd, "VmRSS:") / 1024);
    if (a.mode != "fanout")
        printf("  %s -> whole frame at the client: p50 %.2f ms, p99 %.2f ms, max "
               "%.2f ms "
               "(%zu frames)\n",
               a.mode == "capture" ? "capture" : "hand-off", pct(w.latency, 0.5) / 1000.0,
               pct(w.latency, 0.99) / 1000.0, pct(w.latency, 1.0) / 1000.0, w.latency.size());
    std::vector<int64_t> join;
    for (const Client &c : clients)
        join.push_back(c.key_at < 0 ? INT64_MAX : c.key_at - c.played_at);
    long late = std::count_if(join.begin(), join.end(), [](int64_t j) { return j > 1000000; });
    printf("  PLAY -> first key frame: p50 %.0f ms, p99 %.0f ms, max %.0f ms; "
           "%ld of %zu "
           "clients later than 1 s or never\n",
           pct(join, 0.5) / 1000.0, pct(join, 0.99) / 1000.0, pct(join, 1.0) / 1000.0, late,
           join.size());
}

/* n TCP clients counted for a window once the link is up, and their
 * figures printed: run_clients' result. */
int run_streaming(const Args &a, int port, Sender &sh, pid_t spookd,
                  const std::vector<Frame> &frames)
{
    std::vector<Client> clients(a.n);
    wait_for_link(a.mode, sh, port);
    Window w;
    uint64_t first = 0, last = 0;
    double cpu0 = 0;
    const int warmup = 3;
    /* spookd's CPU is taken over the counting window only */
    int rc =
        run_clients(clients, port, sh, a.seconds, warmup, a.mode != "fanout" ? &w.latency : nullptr,
                    &first, &last, &w.setup_s, [&] { cpu0 = cpu_seconds(spookd); });
    w.cpu = cpu_seconds(spookd) - cpu0;
    w.expected = last > first ? last - first : 1;
    print_figures(a, clients, w, frames, spookd);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    Args a;
    if (!parse_args(argc, argv, &a))
        return 2;
    signal(SIGPIPE, SIG_IGN);
    cam_test::TempRoot root;
    spookd_test::use_private_ipc_keys();
    if (!getenv("CAM_NVRAM_DEFAULT"))
        setenv("CAM_NVRAM_DEFAULT", CAM_SOURCE_DIR "/etc/nvram.default", 1);
    int port = cam_test::free_port();
    cam_test::Child spookd;
    if (!start_spookd(root, port, a.n + 100, &spookd)) {
        fprintf(stderr, "spookd_bench: spookd did not start\n");
        return 1;
    }
    std::vector<Frame> frames;
    if (a.mode != "capture")
        frames = encode_frames(3 * GOP);
    Sender sh;
    std::thread sender = a.mode == "capture" ? std::thread(camera_loop, &sh, &root)
                                             : std::thread(send_loop, &sh, &frames);
    const int rc =
        a.mode == "burst" ? run_burst(port, a.n) : run_streaming(a, port, sh, spookd.pid(), frames);
    sh.stop = true;
    sender.join();
    spookd.stop();
    if (getenv("SPOOKD_BENCH_LOG"))
        fputs(cam_test::read_file(root.path("/spookd.log")).c_str(), stderr);
    return rc;
}
