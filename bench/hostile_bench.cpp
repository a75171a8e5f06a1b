// The running camera against hostile clients, in one bounded run:
// scripts/run-camera in a private root (the factory settings), then, for
// 20 s together,
//   - 1,000 connections that never send a byte, each from an address of
//     its own on the loopback, each one the server closes opened again
//     within half a second,
//   - 20 clients that each send a DESCRIBE whose header never ends (200-byte
//     lines at 200 KB/s), connecting again whenever they are cut off,
//   - an ffprobe of each profile, from the address viewers use;
// and, once they are gone, the web server killed (SIGKILL) and asked for
// config.cgi until it answers again. Before the crowd, the 20 endless
// headers come alone for 10 s, and spookd's CPU time is taken over them
// once their first 3 s (each read up to the request bound) are past.
// spookd's threads and RSS are printed before, during and after the crowd.
// Each figure is printed beside its bound, and it exits 1 when one is
// missed:
//   - the endless headers alone, after their first 3 s, cost spookd at
//     most 5 % of a core;
//   - each ffprobe plays within 5 s while the crowd is there;
//   - spookd's RSS a few seconds after the crowd is within 10 MB of where it
//     was before it;
//   - the web server answers config.cgi within 10 s of its kill.
//
//   hostile_bench
//
// Before the ffprobes, a raw client times the steps of one play of each
// profile on the server's side (DESCRIBE, PLAY, first video packet), alone
// and in the crowd: where the time goes that ffprobe does not show.
//
// Run it on a Release or RelWithDebInfo build (not a sanitizer build).
#include "camera_procs.h"
#include "rtsp_clients.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <cam_test/camera_env.h>
#include <cam_test/root.h>
#include <cam_test/rtsp_flood.h>
#include <cam_test/util.h>

using namespace bench_camera;

namespace
{

const int SILENT = 1000;
const int ENDLESS = 20;
const int CROWD_S = 20;
const double PROBE_S_MAX = 5.0;
const long RSS_BACK_KB = 10 * 1024;
const double WEB_BACK_S_MAX = 10.0;
const int ENDLESS_ALONE_S = 10;
const int ENDLESS_SETTLE_S = 3;
const double ENDLESS_CPU_MAX = 0.05; /* of a core, once settled */

/* A DESCRIBE whose header never ends, sent at about 200 KB/s, connecting
 * again when the server cuts it off; the times it was cut off. A send that
 * waits (the server reads nothing) is tried again. */
int endless_header(int port, const std::string &url, const std::string &from,
                   const std::atomic<bool> &stop)
{
    std::string lines;
    for (int k = 0; k < 50; k++)
        lines += "X-Endless: " + std::string(188, 'e') + "\r\n";
    int cut = 0;
    while (!stop) {
        cam::UniqueFd fd(cam_test::connect_loopback(port, from));
        if (!fd || !cam_test::send_all(fd.get(), "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n")) {
            usleep(100000);
            continue;
        }
        struct timeval tv = {0, 500000};
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        while (!stop) {
            ssize_t n = send(fd.get(), lines.data(), lines.size(), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n <= 0)
                break;
            usleep(50000);
        }
        cut += !stop;
    }
    return cut;
}

/* The 20 endless headers start: each from one of four addresses. */
void start_endless(std::vector<std::thread> *endless, std::atomic<int> *cut, int port,
                   const std::string &url, const std::atomic<bool> &stop)
{
    for (int i = 0; i < ENDLESS; i++)
        endless->emplace_back([=, &stop] {
            *cut += endless_header(port, url, "127.0.0." + std::to_string(10 + i % 4), stop);
        });
}

struct Sample {
    long threads, rss_kb;
};

Sample sample(pid_t pid)
{
    return {cam_test::proc_status(pid, "Threads:"), cam_test::proc_status(pid, "VmRSS:")};
}

/* Seconds an ffprobe of url took to play it, -1 when it did not; what it
 * said in *said. */
double probe(const std::string &url, std::string *said)
{
    SpawnOptions po;
    po.timeout_ms = 20000;
    auto t0 = std::chrono::steady_clock::now();
    SpawnResult r = spawn({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout",
                           "10000000", "-show_entries", "stream=codec_name", "-of", "csv=p=0", url},
                          po);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (said)
        *said = r.status == 0 ? r.out : r.err;
    return r.status == 0 && !r.out.empty() ? s : -1;
}

/* Where a play's time goes on the server's side, in seconds from the
 * start: connected, DESCRIBE answered (the stream started when it was
 * stopped), PLAY answered, first video packet; -1 for a step not reached. */
struct PlaySteps {
    double connected = -1, described = -1, played = -1, first_packet = -1;
};

PlaySteps play_steps(int port, const std::string &url)
{
    PlaySteps t;
    auto t0 = std::chrono::steady_clock::now();
    auto since = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    cam::UniqueFd fd(cam_test::connect_loopback(port));
    if (!fd)
        return t;
    struct timeval tv = {10, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    t.connected = since();
    auto ask = [&](const std::string &req, std::string *head) {
        if (!cam_test::send_all(fd.get(), req))
            return false;
        *head = cam_test::read_head(fd.get());
        size_t at = head->find("Content-Length: ");
        std::string body(at == std::string::npos ? 0 : atoi(head->c_str() + at + 16), '\0');
        return cam_test::status_of(*head) == 200 &&
               (body.empty() ||
                recv(fd.get(), body.data(), body.size(), MSG_WAITALL) == (ssize_t)body.size());
    };
    std::string head;
    if (!ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n", &head))
        return t;
    t.described = since();
    size_t cb = head.find("Content-Base: ");
    std::string base =
        cb == std::string::npos ? url + "/" : head.substr(cb + 14, head.find('\r', cb) - cb - 14);
    if (!ask("SETUP " + base +
                 "stream=0 RTSP/1.0\r\nCSeq: 2\r\n"
                 "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
             &head))
        return t;
    size_t at = head.find("Session: ");
    std::string session =
        at == std::string::npos ? "" : head.substr(at + 9, head.find_first_of(";\r", at) - at - 9);
    if (!ask("PLAY " + base + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n", &head))
        return t;
    t.played = since();
    for (;;) { /* interleaved packets: '$', channel, length */
        uint8_t h[4];
        if (recv(fd.get(), h, 4, MSG_WAITALL) != 4 || h[0] != '$')
            return t;
        std::string skip((h[2] << 8) | h[3], '\0');
        if (!skip.empty() && recv(fd.get(), skip.data(), skip.size(), MSG_WAITALL) <= 0)
            return t;
        if (h[1] == 0) {
            t.first_packet = since();
            return t;
        }
    }
}

void print_steps(const char *when, const std::string &path, const PlaySteps &t)
{
    printf("  %s %s: connected %.2f s, DESCRIBE answered %.2f s, PLAY answered %.2f s, first "
           "video packet %.2f s\n",
           when, path.c_str(), t.connected, t.described, t.played, t.first_packet);
}

bool web_answers(int port)
{
    cam::UniqueFd fd(cam_test::connect_loopback(port));
    return fd && cam_test::send_all(fd.get(), "GET /config.cgi HTTP/1.0\r\n\r\n") &&
           cam_test::read_head(fd.get()).rfind("HTTP/1.1 ", 0) == 0;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    cam_test::TempRoot root;
    std::vector<std::string> env = cam_test::camera_env(root);
    const bench_camera::CameraPorts ports;
    const int port = ports.rtsp, web_port = ports.web;
    cam_test::Child cam; /* run-camera and its daemons, stopped with it */
    if (!bench_camera::start_bench_camera("hostile_bench", root, env, ports, &cam))
        return 1;
    pid_t spookd = (pid_t)atol(cam_test::read_file(root.path("/var/run/spook.pid")).c_str());
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> paths = profile_paths(root);
    /* Each profile played once first: a stream's first play loads its
     * plugins and makes its pipeline, which is no cost of the crowd. */
    std::vector<double> alone_s(paths.size(), -1);
    for (size_t k = 0; k < paths.size(); k++)
        alone_s[k] = probe(base + paths[k], nullptr);
    usleep(2000000);
    printf("hostile_bench: a play's steps on the server's side\n");
    for (const std::string &path : paths) {
        print_steps("alone", path, play_steps(port, base + path));
        usleep(1000000);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> cut{0};
    std::vector<std::thread> endless;
    double endless_cpu;
    {
        printf("hostile_bench: %d endless headers alone for %d s\n", ENDLESS, ENDLESS_ALONE_S);
        fflush(stdout);
        /* The first seconds read each flood up to the request bound (all
         * 20 at once); from then on their addresses' newcomers are held,
         * and that is what a flood that goes on costs. */
        double start = bench_rtsp::cpu_seconds(spookd), settled = 0;
        start_endless(&endless, &cut, port, base + "/h264/media.amp", stop);
        for (int s = 1; s <= ENDLESS_ALONE_S; s++) {
            usleep(1000000);
            if (s == ENDLESS_SETTLE_S)
                settled = bench_rtsp::cpu_seconds(spookd);
        }
        double end = bench_rtsp::cpu_seconds(spookd);
        endless_cpu = (end - settled) / (ENDLESS_ALONE_S - ENDLESS_SETTLE_S);
        printf("endless headers alone: their first %d s took %.1f s of CPU\n", ENDLESS_SETTLE_S,
               settled - start);
        stop = true;
        for (std::thread &t : endless)
            t.join();
        endless.clear();
        stop = false;
        printf("endless headers alone: cut off %d times\n", cut.exchange(0));
        usleep(1000000);
    }

    Sample before = sample(spookd);
    printf("hostile_bench: %d silent connections and %d endless headers against %s for %d s\n",
           SILENT, ENDLESS, base.c_str(), CROWD_S);
    printf("spookd before: %ld threads, RSS %.1f MB\n", before.threads, before.rss_kb / 1024.0);
    fflush(stdout);

    Sample during{0, 0};
    std::vector<double> probe_s(paths.size(), -1);
    std::vector<std::string> probe_err(paths.size());
    int opened = 0;
    {
        /* each from an address of its own (the loopback takes any source
         * of 127/8): the share one address may hold bounds nothing here */
        std::vector<std::string> strangers;
        for (int a = 0; a < SILENT; a++)
            strangers.push_back("127.1." + std::to_string(a / 250) + "." +
                                std::to_string(a % 250 + 1));
        cam_test::SilentCrowd crowd(port, SILENT, strangers, true, 500);
        start_endless(&endless, &cut, port, base + "/h264/media.amp", stop);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(CROWD_S);
        usleep(3000000); /* the crowd is in place */
        for (const std::string &path : paths) {
            print_steps("in the crowd", path, play_steps(port, base + path));
            usleep(1000000);
        }
        for (size_t k = 0; k < paths.size(); k++) {
            probe_s[k] = probe(base + paths[k], &probe_err[k]);
            Sample now = sample(spookd);
            during.threads = std::max(during.threads, now.threads);
            during.rss_kb = std::max(during.rss_kb, now.rss_kb);
        }
        while (std::chrono::steady_clock::now() < end) {
            Sample now = sample(spookd);
            during.threads = std::max(during.threads, now.threads);
            during.rss_kb = std::max(during.rss_kb, now.rss_kb);
            usleep(250000);
        }
        stop = true;
        for (std::thread &t : endless)
            t.join();
        opened = crowd.opened();
    }
    usleep(6000000); /* past the server's first-request time */
    Sample after = sample(spookd);
    printf("spookd during (largest): %ld threads, RSS %.1f MB\n", during.threads,
           during.rss_kb / 1024.0);
    printf("spookd after: %ld threads, RSS %.1f MB\n", after.threads, after.rss_kb / 1024.0);
    printf("silent connections opened: %d; endless headers cut off: %d\n", opened, cut.load());

    /* the web server killed: the supervisor brings it back */
    pid_t web = (pid_t)atol(cam_test::read_file(root.path("/var/run/camweb.pid")).c_str());
    double web_back = -1;
    if (web > 0 && kill(web, SIGKILL) == 0) {
        auto t0 = std::chrono::steady_clock::now();
        while (web_answers(web_port) &&
               std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
            usleep(20000);
        if (cam_test::wait_until([&] { return web_answers(web_port); }, 20000, 100))
            web_back = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

    Verdict v;
    v.line(endless_cpu <= ENDLESS_CPU_MAX,
           "spookd under %d endless headers alone, after their first %d s: %.1f %% of a core "
           "(bound %.0f %%)",
           ENDLESS, ENDLESS_SETTLE_S, endless_cpu * 100, ENDLESS_CPU_MAX * 100);
    for (size_t k = 0; k < paths.size(); k++) {
        std::string what = probe_err[k];
        std::replace(what.begin(), what.end(), '\n', ' ');
        v.line(probe_s[k] >= 0 && probe_s[k] < PROBE_S_MAX,
               "ffprobe %s in the crowd: %.2f s (alone %.2f s; bound %.0f s): %s", paths[k].c_str(),
               probe_s[k], alone_s[k], PROBE_S_MAX, what.c_str());
    }
    v.line(after.rss_kb - before.rss_kb < RSS_BACK_KB,
           "spookd RSS after the crowd: %+.1f MB from before (bound 10 MB)",
           (after.rss_kb - before.rss_kb) / 1024.0);
    v.line(web_back >= 0 && web_back < WEB_BACK_S_MAX,
           "web server after SIGKILL: config.cgi answered again in %.1f s (bound %.0f s)", web_back,
           WEB_BACK_S_MAX);
    printf("%s\n",
           v.missed ? "hostile_bench: a bound was missed" : "hostile_bench: every bound met");
    cam.stop(60000);
    return v.missed ? 1 : 0;
}
