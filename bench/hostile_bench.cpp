// The running camera against hostile clients, in one bounded run:
// scripts/run-camera in a private root (the factory settings), then, one
// case after another:
//   - 20 clients that each send a DESCRIBE whose header never ends (200-byte
//     lines at 200 KB/s), connecting again whenever they are cut off, alone;
//     spookd's CPU time is taken over them for 7 s once each has been cut
//     off at the request bound (and at least 3 s have passed; at most 20 s
//     are waited for it);
//   - for 20 s together, 1,000 connections that never send a byte, each from
//     an address of its own on the loopback, each one the server closes
//     opened again within half a second, the 20 endless headers, and an
//     ffprobe of each profile from the address viewers use; spookd's
//     threads and RSS before, during and after;
//   - 200 viewers of the H.264 stream from one address, each in a thread of
//     its own, joining 20 ms apart (DESCRIBE, SETUP of the video, PLAY over
//     TCP), then reading for a window;
//   - 1,000 connections from 4 addresses, each sending one OPTIONS and then
//     nothing, reopened as they close, and an ffprobe of each profile twice;
//   - a viewer alone for a window, then beside 50 clients that each send
//     DESCRIBE, SETUP, then PLAY with a Range it cannot parse, one a second
//     (50 a second together, as fast as the server answers);
//   - up to 70,000 wrong logins to the web server, each from an address of
//     its own, for 20 s at most, with a right login every second;
//   - the web server killed (SIGKILL) and asked for config.cgi until it
//     answers again.
// Each figure is printed beside its bound, and it exits 1 when one is
// missed:
//   - the endless headers alone, once each has been cut off, cost spookd at
//     most 5 % of a core;
//   - each ffprobe plays within 5 s while a crowd is there;
//   - spookd's RSS a few seconds after the silent crowd is within 10 MB of
//     where it was before it;
//   - all 200 joining viewers play (each answer within its socket's 10 s),
//     each with >= 97 % of the frames the encoder made in the window;
//   - the viewer beside the refused PLAYs keeps >= 95 % of its share of the
//     frames alone;
//   - the web server's RSS grows by less than 4 MB under the wrong logins,
//     and each right login is answered within 1 s;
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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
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

/* The camera's life: every case fits in it. */
const int CAMERA_S = 300;
const int SILENT = 1000;
const int ENDLESS = 20;
const int CROWD_S = 20;
const double PROBE_S_MAX = 5.0;
const long RSS_BACK_KB = 10 * 1024;
const double WEB_BACK_S_MAX = 10.0;
const int ENDLESS_WINDOW_S = 7;
const int ENDLESS_SETTLE_S = 3;
const int ENDLESS_SETTLE_MAX_S = 20;
const double ENDLESS_CPU_MAX = 0.05; /* of a core, once settled */
const int BURST = 200;
const int BURST_APART_MS = 20;
const double BURST_FRAMES_MIN = 0.97; /* of the frames made, each viewer */
const int WINDOW_S = 5;
const int ASKED_ONCE = 1000;
/* PLAYs refused after their pre-play step, 50 a second from as many
 * clients: each waits for its answer (a newcomer's turn to ask for a key
 * frame comes first), so one client alone sends far fewer. */
const int BOGUS_CLIENTS = 50;
const int BOGUS_PLAYS_PER_S = 50;
const double BOGUS_SHARE_MIN = 0.95; /* of the viewer's share alone */
const int GUESSES = 70000;
const int GUESS_S = 20;
const long WEB_RSS_GROWTH_MAX_KB = 4 * 1024;
const double RIGHT_LOGIN_S_MAX = 1.0;

/* A DESCRIBE whose header never ends, sent at about 200 KB/s, connecting
 * again when the server cuts it off; the times it was cut off. A send that
 * waits (the server reads nothing) is tried again. The first time it is cut
 * off, *first_cuts goes up by one. */
int endless_header(int port, const std::string &url, const std::string &from,
                   const std::atomic<bool> &stop, std::atomic<int> *first_cuts)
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
        if (cut == 1 && !stop)
            ++*first_cuts;
    }
    return cut;
}

/* The 20 endless headers start: each from one of four addresses; those
 * cut off at least once so far in *first_cuts. */
void start_endless(std::vector<std::thread> *endless, std::atomic<int> *cut, int port,
                   const std::string &url, const std::atomic<bool> &stop,
                   std::atomic<int> *first_cuts)
{
    for (int i = 0; i < ENDLESS; i++)
        endless->emplace_back([=, &stop] {
            *cut += endless_header(port, url, "127.0.0." + std::to_string(10 + i % 4), stop,
                                   first_cuts);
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

/* 200 viewers of url from one address, joining together: each in a thread
 * of its own started BURST_APART_MS after the one before, every answer
 * bounded by the socket's 10 s. How many play, the slowest join, and each
 * one's frames in a window once all have joined, beside the encoder's. */
struct Burst {
    int playing = 0;
    double slowest_s = 0;
    std::string why;
    long made = 0;
    std::vector<long> got;
};

Burst viewer_burst(const cam_test::TempRoot &root, int port, const std::string &url)
{
    Burst b;
    bench_rtsp::FanOut fan;
    fan.start(4);
    std::mutex m;
    std::vector<std::thread> joins;
    for (int i = 0; i < BURST; i++) {
        joins.emplace_back([&, i] {
            auto t0 = std::chrono::steady_clock::now();
            std::string err;
            int fd = bench_rtsp::play_video_tcp(port, url, &err);
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::lock_guard<std::mutex> g(m);
            if (fd >= 0) {
                fan.add(fd);
                b.playing++;
                b.slowest_s = std::max(b.slowest_s, s);
            } else if (b.why.empty()) {
                b.why = "viewer " + std::to_string(i) + ": " + err;
            }
        });
        usleep(BURST_APART_MS * 1000);
    }
    for (std::thread &t : joins)
        t.join();
    usleep(2000000); /* every viewer past its first key frame */
    long made0 = encoded(root);
    fan.count(true);
    usleep(WINDOW_S * 1000000);
    fan.count(false);
    b.made = encoded(root) - made0;
    b.got = fan.stop();
    std::sort(b.got.begin(), b.got.end());
    return b;
}

/* A client whose PLAY is refused after GStreamer's pre-play step: DESCRIBE,
 * SETUP of the video, then PLAY with a Range it cannot parse, one every
 * period_ms at most, five on each connection; the 400s it gets are counted
 * in *refused. */
void bogus_player(int port, const std::string &url, int period_ms, std::atomic<int> *refused,
                  const std::atomic<bool> &stop)
{
    while (!stop) {
        cam::UniqueFd fd(cam_test::connect_loopback(port));
        std::string d;
        if (fd && cam_test::send_all(fd.get(), "DESCRIBE " + url +
                                                   " RTSP/1.0\r\nCSeq: 1\r\nAccept: "
                                                   "application/sdp\r\n\r\n"))
            d = bench_rtsp::answer(fd.get());
        std::string base = cam_test::header_of(d, "Content-Base");
        if (cam_test::status_of(d) != 200 || base.empty()) {
            usleep(100000);
            continue;
        }
        std::string session;
        if (cam_test::send_all(fd.get(), "SETUP " + base +
                                             "stream=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: "
                                             "RTP/AVP/TCP;interleaved=0-1\r\n\r\n"))
            session = cam_test::header_of(bench_rtsp::answer(fd.get()), "Session");
        for (int k = 0; k < 5 && !stop && !session.empty(); k++) {
            auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(period_ms);
            if (!cam_test::send_all(fd.get(),
                                    "PLAY " + base + " RTSP/1.0\r\nCSeq: " + std::to_string(3 + k) +
                                        "\r\nSession: " + session + "\r\nRange: npt=bogus\r\n\r\n"))
                break;
            *refused += cam_test::status_of(bench_rtsp::answer(fd.get())) == 400;
            std::this_thread::sleep_until(next);
        }
    }
}

/* The credentials of an HTTP Basic header. */
std::string basic(const std::string &user, const std::string &password)
{
    return cam_test::base64_of(user + ":" + password);
}

/* One address of a crowd of many, on the loopback (any 127/8 source). */
std::string crowd_address(int second, int i)
{
    return "127." + std::to_string(second + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
           std::to_string(i % 250 + 1);
}

/* Seconds a right login took to be answered 200 by the web server, -1 when
 * it was not within 10 s (why in *why). */
double right_login(int web_port, std::string *why)
{
    auto t0 = std::chrono::steady_clock::now();
    cam::UniqueFd fd(cam_test::connect_loopback(web_port));
    if (!fd || !cam_test::send_all(
                   fd.get(),
                   "GET /param.cgi?action=list&group=Motion.M0 HTTP/1.0\r\nAuthorization: Basic " +
                       basic("admin", "admin") + "\r\n\r\n")) {
        *why = "no connection";
        return -1;
    }
    std::string head = cam_test::read_head(fd.get());
    if (head.rfind("HTTP/1.1 200", 0) != 0) {
        *why = head.empty() ? "closed or 10 s without an answer" : head.substr(0, head.find('\r'));
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/* Wrong logins to the web server, each from an address of its own, sent
 * and not waited for (a guesser has no need of the answer), from four
 * threads until GUESSES have gone or GUESS_S have passed: how many went. */
int wrong_logins(int web_port, const std::atomic<bool> &stop)
{
    std::atomic<int> next{0}, sent{0};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(GUESS_S);
    std::vector<std::thread> guessers;
    for (int t = 0; t < 4; t++)
        guessers.emplace_back([&] {
            for (int i;
                 !stop && (i = next++) < GUESSES && std::chrono::steady_clock::now() < end;) {
                cam::UniqueFd fd(cam_test::connect_loopback(web_port, crowd_address(40, i)));
                sent += fd && cam_test::send_all(fd.get(),
                                                 "GET /config.cgi HTTP/1.0\r\nAuthorization: "
                                                 "Basic " +
                                                     basic("admin", "guess" + std::to_string(i)) +
                                                     "\r\n\r\n");
            }
        });
    for (std::thread &t : guessers)
        t.join();
    return sent;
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
    if (!bench_camera::start_bench_camera("hostile_bench", root, env, ports, &cam, CAMERA_S))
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
    std::atomic<int> first_cuts{0};
    double endless_cpu;
    int settle_s = 0, settled_cuts = 0;
    {
        printf("hostile_bench: %d endless headers alone, for %d s once each has been cut off\n",
               ENDLESS, ENDLESS_WINDOW_S);
        fflush(stdout);
        /* The first seconds read each flood up to the request bound (all
         * 20 at once); from then on their addresses' newcomers are held,
         * and that is what a flood that goes on costs. The window opens
         * only once every one of them has been cut off: before that it
         * would measure the reading, however long a loaded machine makes
         * it. */
        double start = bench_rtsp::cpu_seconds(spookd);
        start_endless(&endless, &cut, port, base + "/h264/media.amp", stop, &first_cuts);
        while (settle_s < ENDLESS_SETTLE_S ||
               (first_cuts < ENDLESS && settle_s < ENDLESS_SETTLE_MAX_S)) {
            usleep(1000000);
            settle_s++;
        }
        settled_cuts = first_cuts;
        double settled = bench_rtsp::cpu_seconds(spookd);
        usleep(ENDLESS_WINDOW_S * 1000000);
        double end = bench_rtsp::cpu_seconds(spookd);
        endless_cpu = (end - settled) / ENDLESS_WINDOW_S;
        printf("endless headers alone: %d of %d cut off within their first %d s, which took "
               "%.1f s of CPU\n",
               settled_cuts, ENDLESS, settle_s, settled - start);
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
        start_endless(&endless, &cut, port, base + "/h264/media.amp", stop, &first_cuts);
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

    const std::string h264 = base + "/h264/media.amp";
    printf("hostile_bench: %d viewers of %s from one address, joining %d ms apart\n", BURST,
           h264.c_str(), BURST_APART_MS);
    fflush(stdout);
    Burst burst = viewer_burst(root, port, h264);
    usleep(1000000); /* their connections gone */

    printf("hostile_bench: %d connections from 4 addresses, each asking OPTIONS once, then "
           "idle, reopened as they close\n",
           ASKED_ONCE);
    fflush(stdout);
    std::vector<std::string> idle_probe_path;
    std::vector<double> idle_probe_s;
    std::vector<std::string> idle_probe_err;
    int idle_opened, idle_asked;
    {
        cam_test::SilentCrowd crowd(port, ASKED_ONCE,
                                    {"127.0.0.20", "127.0.0.21", "127.0.0.22", "127.0.0.23"}, true,
                                    20, "OPTIONS " + h264 + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        usleep(2000000);
        for (int round = 0; round < 2; round++)
            for (const std::string &path : paths) {
                std::string said;
                idle_probe_path.push_back(path);
                idle_probe_s.push_back(probe(base + path, &said));
                std::replace(said.begin(), said.end(), '\n', ' ');
                idle_probe_err.push_back(said);
            }
        idle_opened = crowd.opened();
        idle_asked = crowd.asked();
    }
    usleep(1000000);

    printf("hostile_bench: a viewer of %s alone for %d s, then beside %d clients whose PLAYs "
           "are refused, up to %d a second\n",
           h264.c_str(), WINDOW_S, BOGUS_CLIENTS, BOGUS_PLAYS_PER_S);
    fflush(stdout);
    double share_alone = -1, share_bogus = -1, bogus_rate = 0;
    std::atomic<int> bogus_refused{0};
    {
        std::string err;
        cam::UniqueFd fd(bench_rtsp::play_video_tcp(port, h264, &err));
        std::atomic<long> frames{0};
        std::atomic<bool> done{false};
        std::thread reader([&] {
            struct timeval tv = {0, 200000};
            setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string in;
            std::vector<char> buf(1 << 16);
            while (fd && !done) {
                ssize_t r = recv(fd.get(), buf.data(), buf.size(), 0);
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
                    break;
                if (r > 0)
                    in.append(buf.data(), (size_t)r);
                bench_rtsp::take_interleaved(in, [&](int channel, const uint8_t *rtp, size_t n) {
                    frames += channel == 0 && n > 12 && (rtp[1] & 0x80);
                });
            }
        });
        auto share = [&] {
            long got0 = frames, made0 = encoded(root);
            usleep(WINDOW_S * 1000000);
            long made = encoded(root) - made0;
            return made > 0 ? (double)(frames - got0) / (double)made : 0.0;
        };
        if (fd) {
            usleep(2000000); /* past its first key frame */
            share_alone = share();
            std::atomic<bool> stop_bogus{false};
            std::vector<std::thread> bogus;
            for (int i = 0; i < BOGUS_CLIENTS; i++)
                bogus.emplace_back([&] {
                    bogus_player(port, h264, 1000 * BOGUS_CLIENTS / BOGUS_PLAYS_PER_S,
                                 &bogus_refused, stop_bogus);
                });
            usleep(1000000);
            int refused0 = bogus_refused;
            share_bogus = share();
            bogus_rate = (double)(bogus_refused - refused0) / WINDOW_S;
            stop_bogus = true;
            for (std::thread &t : bogus)
                t.join();
        } else {
            printf("  the viewer did not play: %s\n", err.c_str());
        }
        done = true;
        reader.join();
    }

    pid_t web = (pid_t)atol(cam_test::read_file(root.path("/var/run/camweb.pid")).c_str());
    printf("hostile_bench: up to %d wrong logins to the web server, each from an address of its "
           "own, for %d s at most\n",
           GUESSES, GUESS_S);
    fflush(stdout);
    long web_rss0 = cam_test::proc_status(web, "VmRSS:"), web_rss_peak = web_rss0;
    double web_cpu0 = bench_rtsp::cpu_seconds(web), guess_s = 0;
    double login_during = 0, login_after;
    int logins_tried = 0, logins_answered = 0;
    std::string login_why;
    int guesses = 0;
    {
        std::atomic<bool> guessing{true}, stop_guessing{false};
        auto t0 = std::chrono::steady_clock::now();
        std::thread guesser([&] {
            guesses = wrong_logins(web_port, stop_guessing);
            guessing = false;
        });
        while (guessing) {
            usleep(1000000);
            web_rss_peak = std::max(web_rss_peak, cam_test::proc_status(web, "VmRSS:"));
            double s = right_login(web_port, &login_why);
            logins_tried++;
            logins_answered += s >= 0;
            login_during = std::max(login_during, s < 0 ? 10.0 : s);
        }
        guesser.join();
        guess_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    double web_cpu = bench_rtsp::cpu_seconds(web) - web_cpu0;
    usleep(1000000);
    std::string after_why;
    login_after = right_login(web_port, &after_why);
    long web_rss_after = cam_test::proc_status(web, "VmRSS:");
    printf("web server: %d wrong logins in %.1f s (%.0f a second), %.2f cores; RSS %.1f MB "
           "before, %.1f MB at most, %.1f MB after\n",
           guesses, guess_s, guesses / std::max(guess_s, 0.001), web_cpu / std::max(guess_s, 0.001),
           web_rss0 / 1024.0, web_rss_peak / 1024.0, web_rss_after / 1024.0);

    /* the web server killed: the supervisor brings it back */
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
    v.line(endless_cpu <= ENDLESS_CPU_MAX && settled_cuts == ENDLESS,
           "spookd under %d endless headers alone, over %d s once %d of them had been cut off "
           "(after %d s): %.1f %% of a core (bound %.0f %%, each cut off first)",
           ENDLESS, ENDLESS_WINDOW_S, settled_cuts, settle_s, endless_cpu * 100,
           ENDLESS_CPU_MAX * 100);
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
    long least = burst.got.empty() ? 0 : burst.got.front();
    int under = 0;
    for (long g : burst.got)
        under += (double)g < BURST_FRAMES_MIN * (double)burst.made;
    v.line(burst.playing == BURST,
           "viewers joining %d ms apart from one address, each answer bounded by 10 s: %d of %d "
           "playing, the slowest in %.2f s%s%s",
           BURST_APART_MS, burst.playing, BURST, burst.slowest_s, burst.why.empty() ? "" : "; ",
           burst.why.c_str());
    v.line(under == 0 && burst.playing > 0,
           "their frames over %d s: the least %ld of %ld made (%.1f %%); %d under %.0f %% (bound: "
           "none under)",
           WINDOW_S, least, burst.made,
           burst.made ? 100.0 * (double)least / (double)burst.made : 0.0, under,
           100 * BURST_FRAMES_MIN);
    printf("  connections that asked once, then idle: %d opened, %d answered 200\n", idle_opened,
           idle_asked);
    for (size_t k = 0; k < idle_probe_s.size(); k++)
        v.line(idle_probe_s[k] >= 0 && idle_probe_s[k] < PROBE_S_MAX,
               "ffprobe %s among %d that asked once, then idle: %.2f s (bound %.0f s): %s",
               idle_probe_path[k].c_str(), ASKED_ONCE, idle_probe_s[k], PROBE_S_MAX,
               idle_probe_err[k].c_str());
    v.line(share_alone > 0 && share_bogus >= BOGUS_SHARE_MIN * share_alone,
           "a viewer beside %d clients sending PLAYs refused after pre-play (%.1f refused a "
           "second over the window, %d in all): %.1f %% of the frames made, alone %.1f %% (bound "
           "%.0f %% of alone)",
           BOGUS_CLIENTS, bogus_rate, bogus_refused.load(), 100 * share_bogus, 100 * share_alone,
           100 * BOGUS_SHARE_MIN);
    v.line(web_rss_peak - web_rss0 < WEB_RSS_GROWTH_MAX_KB,
           "web server under %d wrong logins from as many addresses: RSS grew %.1f MB at most "
           "(bound %.0f MB)",
           guesses, (web_rss_peak - web_rss0) / 1024.0, WEB_RSS_GROWTH_MAX_KB / 1024.0);
    v.line(logins_answered == logins_tried && login_during < RIGHT_LOGIN_S_MAX,
           "right logins among them, one a second: %d of %d answered, the slowest in %.2f s (a "
           "miss counted 10 s; bound %.0f s)%s%s",
           logins_answered, logins_tried, login_during, RIGHT_LOGIN_S_MAX,
           login_why.empty() ? "" : "; a miss: ", login_why.c_str());
    v.line(login_after >= 0 && login_after < RIGHT_LOGIN_S_MAX,
           "a right login after them: answered in %.2f s (bound %.0f s)%s%s", login_after,
           RIGHT_LOGIN_S_MAX, after_why.empty() ? "" : ": ", after_why.c_str());
    v.line(web_back >= 0 && web_back < WEB_BACK_S_MAX,
           "web server after SIGKILL: config.cgi answered again in %.1f s (bound %.0f s)", web_back,
           WEB_BACK_S_MAX);
    printf("%s\n",
           v.missed ? "hostile_bench: a bound was missed" : "hostile_bench: every bound met");
    cam.stop(60000);
    return v.missed ? 1 : 0;
}
