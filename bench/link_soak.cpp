// Soak of the streaming-server link: fourteen video streams at 30 fps spread
// over four threads (as the video input threads hold them) and the two audio
// streams at one block per 200 ms, all against spookd, for a few minutes.
// Reports frames, slot-take failures ("queue busy "), the release round trip
// (notice sent to slot back in the free ring) and both processes' memory at
// the start and the end of the run.
//
//   link_soak [SECONDS]        (default 180, at most 900)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <cam_test/spookd_harness.h>
#include <avpump/streamlink.h>

#include "bench_args.h"

namespace
{

// The streams are dealt round-robin over the threads (see the loop that builds each thread's
// list), so threads 0 and 1 get four streams each and threads 2 and 3 get three each.
const int STREAMS = 14, THREADS = 4, FPS = 30;
const int WIDTH = 320, HEIGHT = 240;

using bench::now_us;

// Each Stream belongs to exactly one video thread, so its plain counters and timestamps need no
// atomics.
struct Stream {
    ProfileParam p = {};
    VideoLink v = {};
    // Indexed by slot number: it holds the time each slot's frame was sent, so that its later
    // release can be timed.
    int64_t sent_at[SPOOK_SLOT_COUNT] = {};
    int64_t next_due = 0;
    unsigned long frames = 0, busy = 0;
};

// The counters are atomic because every thread adds to them; rtt_us has one vector per video
// thread, and each thread writes only its own, so the samples need no lock.
struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> busy{0}, frames{0}, audio_blocks{0};
    std::vector<int64_t> rtt_us[THREADS];
};

/* One "video thread": waits on its streams' sockets until the next frame is
 * due, services the link when the server has written, sends frames on time. */
void video_thread(Shared *sh, int t, std::vector<Stream *> streams)
{
    /* Samples go into memory touched up front, so that the memory figures
     * show the link and not the measurement. */
    std::vector<int64_t> &rtt = sh->rtt_us[t];
    // The buffer holds 14 * 30 * 900 / 4 = 94500 samples per thread; samples past that are dropped
    // by the nrtt < rtt.size() test below.
    rtt.assign((size_t)STREAMS * FPS * 900 / THREADS, 0);
    size_t nrtt = 0;
    uint32_t seed = 12345u + t;
    std::vector<struct pollfd> pfd;
    while (!sh->stop.load()) {
        int64_t now = now_us(), due = INT64_MAX;
        for (Stream *s : streams)
            due = std::min(due, s->next_due);
        pfd.clear();
        for (Stream *s : streams)
            pfd.push_back({s->v.out->sock, POLLIN, 0});
        // Rounds up, so a 1500 us gap waits 2 ms and poll never wakes before the earliest frame is
        // due; an overdue frame makes the wait 0.
        int wait_ms = due > now ? (int)((due - now + 999) / 1000) : 0;
        poll(pfd.data(), pfd.size(), wait_ms);
        now = now_us();
        for (Stream *s : streams) {
            uint8_t before[SPOOK_SLOT_COUNT];
            // The slot states are copied before link_service runs, so a slot that goes from
            // SLOT_SENT to SLOT_FREE during this one call counts as a release, timed from its
            // sent_at.
            memcpy(before, s->v.out->state, sizeof before);
            link_service(&s->v);
            for (int k = 0; k < SPOOK_SLOT_COUNT; k++)
                if (before[k] == SLOT_SENT && s->v.out->state[k] == SLOT_FREE && nrtt < rtt.size())
                    rtt[nrtt++] = now_us() - s->sent_at[k];
            if (now < s->next_due)
                continue;
            // The deadline moves on by 33333 us from the schedule, not from now. A late thread
            // therefore catches up, and a tick whose slot take fails still uses up its frame.
            s->next_due += 1000000 / FPS;
            int slot;
            // When no slot is free, the frame is skipped and counted as "queue busy", both for
            // this stream and in total.
            if (slot_take(s->v.out, &slot) < 0) {
                s->busy++;
                sh->busy++;
                continue;
            }
            // A linear congruential step. It gives lengths from 2000 to 9999 bytes and a fill byte
            // taken from the seed's low bits.
            seed = seed * 1103515245u + 12345u;
            int len = 2000 + (int)(seed >> 16) % 8000;
            memset(slot_frame(&s->v, slot), (int)(seed & 0xFF), (size_t)len);
            s->v.length = len;
            // A key frame is sent every 30th frame, which is once a second at 30 fps.
            s->v.key = s->frames % 30 == 0;
            s->sent_at[slot] = now_us();
            frame_send(&s->v);
            s->frames++;
            sh->frames++;
        }
    }
    // Trims the vector to the samples actually taken, so main merges no unused zeros.
    rtt.resize(nrtt);
}

void audio_thread(Shared *sh)
{
    StreamOut *g711 = nullptr, *amr = nullptr;
    audio_stream_create(&g711, AUDIO_CODEC_G711);
    audio_stream_create(&amr, AUDIO_CODEC_AMR);
    // Each 200 ms block is 1600 bytes of PCMU, which is 8000 bytes/s, and ten 16-byte AMR packets,
    // one per 20 ms.
    std::vector<uint8_t> pcmu(1600, 0x7f), amrblk;
    for (int i = 0; i < 10; i++) {
        uint8_t pkt[16] = {14, 0, 0xF0, 0x04};
        amrblk.insert(amrblk.end(), pkt, pkt + sizeof pkt);
    }
    // Each deadline is advanced from the previous one, not from now, so lateness does not build
    // up; a late block is sent at once.
    int64_t next = now_us();
    while (!sh->stop.load()) {
        next += 200000;
        int64_t wait = next - now_us();
        if (wait > 0)
            usleep((useconds_t)wait);
        audio_commands(g711);
        audio_commands(amr);
        audio_send(g711, pcmu.data(), pcmu.size());
        audio_send(amr, amrblk.data(), amrblk.size());
        sh->audio_blocks++;
    }
    audio_stream_destroy(&g711);
    audio_stream_destroy(&amr);
}

} // namespace

int main(int argc, char **argv)
{
    // Argument 1 is limited to the range 1 to 900, with 180 as the default.
    const int seconds = (int)bench::arg_number(argc, argv, 1, "SECONDS", 1, 900, 180);
    cam_test::TempRoot root;
    spookd_test::use_private_ipc_keys();
    if (!getenv("CAM_NVRAM_DEFAULT"))
        setenv("CAM_NVRAM_DEFAULT", CAM_SOURCE_DIR "/etc/nvram.default", 1);

    spookd_test::Spookd d(root);
    if (!d.start({"-q"})) {
        fprintf(stderr, "link_soak: spookd did not start\n");
        return 1;
    }

    std::vector<Stream> streams(STREAMS);
    for (int i = 0; i < STREAMS; i++) {
        Stream &s = streams[i];
        s.p.index = i;
        s.p.width = WIDTH;
        s.p.height = HEIGHT;
        s.p.fps = s.p.live_fps = FPS;
        s.p.bps = s.p.live_bps = 1024 * 1024;
        s.p.enc = VIDEO_CODEC_H264;
        if (stream_out_create(&s.v, &s.p) != 0 || s.v.out->sock < 0) {
            fprintf(stderr, "link_soak: stream %d did not connect\n", i);
            return 1;
        }
        s.v.out->header = 1;
        // Start times are spread over one frame period: stream 1 starts 2380 us after stream 0
        // (1000000 / 30 / 14), and stream 13 starts 30952 us after it.
        s.next_due = now_us() + i * 1000000 / FPS / STREAMS;
    }

    Shared sh;
    std::vector<std::thread> th;
    for (int t = 0; t < THREADS; t++) {
        std::vector<Stream *> mine;
        for (int i = t; i < STREAMS; i += THREADS)
            mine.push_back(&streams[i]);
        th.emplace_back(video_thread, &sh, t, mine);
    }
    th.emplace_back(audio_thread, &sh);

    // The memory and busy baselines are taken after this warm-up, so they leave out the cost of
    // setting up.
    const int warmup = seconds < 20 ? 2 : 10;
    sleep((unsigned)warmup);
    long spook_start = cam_test::proc_status(d.pid(), "VmRSS:"),
         self_start = cam_test::proc_status(getpid(), "VmRSS:");
    unsigned long busy_start = sh.busy.load();
    // Sleeps for the rest of the run, and at least 1 s. For example, 180 gives 170 s more; 1 gives
    // 2 s of warm-up and then 1 s.
    sleep((unsigned)(seconds - warmup > 0 ? seconds - warmup : 1));
    // Memory is read before stop is set, while every thread is still running.
    long spook_end = cam_test::proc_status(d.pid(), "VmRSS:"),
         self_end = cam_test::proc_status(getpid(), "VmRSS:");
    sh.stop = true;
    for (auto &t : th)
        t.join();

    std::vector<int64_t> rtt;
    for (auto &r : sh.rtt_us)
        rtt.insert(rtt.end(), r.begin(), r.end());
    std::sort(rtt.begin(), rtt.end());
    // Nearest rank by truncation: with 1000 samples, q = 0.99 picks index 989.
    auto pct = [&](double q) {
        return rtt.empty() ? 0L : (long)rtt[(size_t)(q * (double)(rtt.size() - 1))];
    };

    // spookd's own counts are summed over the call numbers SPOOK_CALL_VIDEO + i, one per stream.
    long spook_frames = 0, spook_bad = 0;
    for (int i = 0; i < STREAMS; i++) {
        auto st = d.stats(SPOOK_CALL_VIDEO + i);
        spook_frames += st["frames"];
        spook_bad += st["bad"];
    }
    auto a1 = d.stats(SPOOK_CALL_AUDIO), a2 = d.stats(SPOOK_CALL_AMR);

    printf("\nlink_soak: %d s, %d video streams %dx%d at %d fps over %d threads, 2 audio streams\n",
           seconds, STREAMS, WIDTH, HEIGHT, FPS, THREADS);
    printf("  frames sent        %lu (spookd took %ld, refused %ld)\n", sh.frames.load(),
           spook_frames, spook_bad);
    printf("  queue busy         %lu (after warm-up %lu)\n", sh.busy.load(),
           sh.busy.load() - busy_start);
    printf("  release round trip p50 %ld us, p99 %ld us, max %ld us (%zu releases)\n", pct(0.50),
           pct(0.99), rtt.empty() ? 0L : (long)rtt.back(), rtt.size());
    printf("  audio              %lu blocks; spookd took %ld G.711 and %ld AMR records\n",
           sh.audio_blocks.load(), a1["audio"], a2["audio"]);
    printf("  memory (VmRSS)     spookd %ld -> %ld kB, link %ld -> %ld kB\n", spook_start,
           spook_end, self_start, self_end);

    for (auto &s : streams)
        stream_out_destroy(&s.v);
    d.stop();
    // The exit status is 0 only when no slot take failed and spookd refused no frame.
    return sh.busy.load() == 0 && spook_bad == 0 ? 0 : 1;
}
