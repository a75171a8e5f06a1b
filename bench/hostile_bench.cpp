// The running camera against hostile clients, in one bounded run:
// scripts/run-camera in a private root (the factory settings), then one
// case after another, each with its bounds (a figure is printed beside its
// bound, and the run exits 1 when one is missed):
//   - endless heads: 20 clients that each send a DESCRIBE whose header never
//     ends (200-byte lines at 40 KB/s) from four addresses, connecting again
//     whenever they are cut off, alone for 60 s: spookd's CPU over those 60 s
//     (every cut-off and hold cycle included) at most 5 % of a core;
//   - a silent crowd: for 20 s, 1,000 connections that never send a byte,
//     each from an address of its own, reopened within half a second as the
//     server closes them, beside the endless heads: an ffprobe of each
//     profile plays within 5 s, and spookd's RSS a few seconds later is
//     within 10 MB of where it was before;
//   - a burst: 200 viewers of the H.264 stream from one address joining
//     20 ms apart: all play, each with >= 97 % of the frames made;
//   - asked once: 1,000 connections from 4 addresses that each send one
//     OPTIONS and then nothing, reopened as they close: each ffprobe (two
//     of each profile) plays within 5 s;
//   - trickling: 1,000 connections from 4 addresses that each send OPTIONS,
//     read the answer, then one byte of a header every 3 s, reopened as
//     they close: each of three ffprobes plays within 5 s (no 503);
//   - refused PLAYs: a viewer beside 50 clients whose PLAYs (a Range it
//     cannot parse) are refused, 50 a second: >= 95 % of its share alone;
//   - newcomers: a viewer while a newcomer joins every half second and
//     stays, for 10 s: >= 90 % of its share alone;
//   - guessing: 3,000 guesses at the web server's password from 1,000
//     addresses, 60 at a time, each given 0.2 s, the right one last: once
//     100 have failed, at most 10 wrong ones are answered in any second, and
//     the right one is not answered within its 0.2 s;
//   - others' failures: 100 wrong logins a second to the web server from 20
//     addresses that keep failing, for 20 s, and every second a right login
//     from an address that has not failed: each answered within 1 s;
//   - a flood of logins: up to 70,000 wrong logins, each from an address of
//     its own, for 20 s at most, with a right login every second from a
//     user's address (one that logged in before): the web server's RSS
//     grows by less than 4 MB, each right login answered within 1 s;
//   - the web server killed (SIGKILL): config.cgi answered again within 10 s.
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
#include <cstdio>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <cam_test/camera_env.h>
#include <glib.h>
#include <cam_test/root.h>
#include <cam_test/rtsp_flood.h>
#include <cam_test/util.h>

using namespace bench_camera;

namespace
{

/* The camera's life: every case fits in it. */
const int CAMERA_S = 900;
const int SILENT = 1000;
const int ENDLESS = 20;
const int ENDLESS_RATE = 40 * 1024; /* bytes a second, each */
const int ENDLESS_WINDOW_S = 60;
const double ENDLESS_CPU_MAX = 0.05; /* of a core, over the window */
const int ENDLESS_FIRST_S = 10;
const int ENDLESS_IDLE_S = 10;
const int CROWD_S = 20;
const double PROBE_S_MAX = 5.0;
const long RSS_BACK_KB = 10 * 1024;
const double WEB_BACK_S_MAX = 10.0;
const int BURST = 200;
const int BURST_APART_MS = 20;
const double BURST_FRAMES_MIN = 0.97; /* of the frames made, each viewer */
const int WINDOW_S = 5;
const int ASKED_ONCE = 1000;
const int TRICKLING = 1000;
const int TRICKLE_EVERY_S = 3;
const int TRICKLE_PROBES = 3;
/* PLAYs refused after their pre-play step, 50 a second from as many
 * clients: each waits for its answer (a newcomer's turn to ask for a key
 * frame comes first), so one client alone sends far fewer. */
const int BOGUS_CLIENTS = 50;
const int BOGUS_PLAYS_PER_S = 50;
const double BOGUS_SHARE_MIN = 0.95; /* of the viewer's share alone */
const int NEWCOMER_EVERY_MS = 500;
const int NEWCOMERS_S = 10;
const double NEWCOMERS_SHARE_MIN = 0.90; /* of the viewer's share alone */
const int OTHERS_FAILING = 20;           /* addresses */
const int OTHERS_FAILURES_PER_S = 100;
const int OTHERS_S = 20;
const int GUESSES_SPREAD = 3000;
const int GUESS_ADDRESSES = 1000;
const int GUESSES_AT_ONCE = 60;
const int GUESS_PATIENCE_MS = 200;
const int FAILED_BEFORE_RATION = 100;
const int CHECKS_PER_S_MAX = 10;
const int GUESSES = 70000;
const int GUESS_S = 20;
const long WEB_RSS_GROWTH_MAX_KB = 4 * 1024;
const double RIGHT_LOGIN_S_MAX = 1.0;

/* A DESCRIBE whose header never ends, sent at ENDLESS_RATE, connecting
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
            usleep((useconds_t)(lines.size() * 1000000 / ENDLESS_RATE));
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

/* Connections that each send OPTIONS, read its answer, then one byte of a
 * header every TRICKLE_EVERY_S, from the addresses given in turn; each one
 * the server closes is opened again. Held in two threads. */
class TrickleCrowd
{
  public:
    TrickleCrowd(int port, const std::string &url, int count, std::vector<std::string> from)
        : port_(port), options_("OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"),
          from_(std::move(from)), conns_(count)
    {
        for (int t = 0; t < 2; t++)
            threads_.emplace_back([this, t] { keep(t); });
    }
    ~TrickleCrowd()
    {
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
    }
    int opened() const { return opened_; }
    int answered() const { return answered_; }

  private:
    struct Conn {
        cam::UniqueFd fd;
        std::chrono::steady_clock::time_point next;
    };
    void open_one(Conn &c, size_t i)
    {
        c.fd.reset(cam_test::connect_loopback(port_, from_[i % from_.size()]));
        opened_++;
        if (!c.fd)
            return;
        struct timeval tv = {2, 0};
        setsockopt(c.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (cam_test::send_all(c.fd.get(), options_))
            answered_ += cam_test::status_of(cam_test::read_head(c.fd.get())) == 200;
        c.next = std::chrono::steady_clock::now(); /* its first byte at once */
    }
    void keep(int t)
    {
        while (!stop_) {
            auto now = std::chrono::steady_clock::now();
            for (size_t i = (size_t)t; i < conns_.size() && !stop_; i += 2) {
                Conn &c = conns_[i];
                char b;
                bool gone = !c.fd || recv(c.fd.get(), &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0 ||
                            (errno != EAGAIN && errno != EWOULDBLOCK);
                if (gone) {
                    open_one(c, i);
                    continue;
                }
                if (now >= c.next) {
                    (void)!send(c.fd.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    c.next = now + std::chrono::seconds(TRICKLE_EVERY_S);
                }
            }
            usleep(50000);
        }
    }
    int port_;
    std::string options_;
    std::vector<std::string> from_;
    std::vector<Conn> conns_;
    std::atomic<int> opened_{0}, answered_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

/* A viewer of url over TCP whose video frames are counted as they come. */
class CountingViewer
{
  public:
    CountingViewer(int port, const std::string &url)
        : fd_(bench_rtsp::play_video_tcp(port, url, &err_))
    {
        if (fd_)
            reader_ = std::thread([this] { read(); });
    }
    ~CountingViewer()
    {
        done_ = true;
        if (reader_.joinable())
            reader_.join();
    }
    bool playing() const { return (bool)fd_; }
    const std::string &why() const { return err_; }
    /* Its frames over the next window_s against the encoder's. */
    double share(const cam_test::TempRoot &root, int window_s)
    {
        long got0 = frames_, made0 = encoded(root);
        usleep(window_s * 1000000);
        long made = encoded(root) - made0;
        return made > 0 ? (double)(frames_ - got0) / (double)made : 0.0;
    }

  private:
    void read()
    {
        struct timeval tv = {0, 200000};
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        std::vector<char> buf(1 << 16);
        while (!done_) {
            ssize_t r = recv(fd_.get(), buf.data(), buf.size(), 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
                break;
            if (r > 0)
                in.append(buf.data(), (size_t)r);
            bench_rtsp::take_interleaved(in, [&](int channel, const uint8_t *rtp, size_t n) {
                frames_ += channel == 0 && n > 12 && (rtp[1] & 0x80);
            });
        }
    }
    std::string err_;
    cam::UniqueFd fd_;
    std::atomic<long> frames_{0};
    std::atomic<bool> done_{false};
    std::thread reader_;
};

/* One login to the web server from an address (any when empty): the
 * status of its answer within patience_ms, 0 without one. */
int web_login(int web_port, const std::string &from, const std::string &password, int patience_ms)
{
    cam::UniqueFd fd(cam_test::connect_loopback(web_port, from));
    if (!fd)
        return 0;
    struct timeval tv = {patience_ms / 1000, (patience_ms % 1000) * 1000};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!cam_test::send_all(fd.get(), "GET /param.cgi?action=list&group=Motion.M0 HTTP/1.0\r\n"
                                      "Authorization: Basic " +
                                          basic("admin", password) + "\r\n\r\n"))
        return 0;
    std::string head = cam_test::read_head(fd.get());
    return head.rfind("HTTP/1.1 ", 0) == 0 ? atoi(head.c_str() + 9) : 0;
}

/* What every case shares: the camera, its ports and streams, the verdict. */
struct Run {
    cam_test::TempRoot root;
    bench_camera::CameraPorts ports;
    int port = 0, web_port = 0;
    pid_t spookd = 0;
    std::string base, h264;
    std::vector<std::string> paths;
    std::vector<double> alone_s;
    Verdict v;
};

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/* Endless heads alone: spookd's CPU over a window from their start, every
 * cut-off and every hold of their addresses' newcomers included. */
void endless_alone(Run &r)
{
    printf("hostile_bench: %d endless headers alone at %d KB/s each, for %d s\n", ENDLESS,
           ENDLESS_RATE / 1024, ENDLESS_WINDOW_S);
    fflush(stdout);
    /* what spookd costs without them (the media daemon's frames), the
     * same length of time just before */
    double idle0 = bench_rtsp::cpu_seconds(r.spookd);
    usleep(ENDLESS_IDLE_S * 1000000);
    double idle = (bench_rtsp::cpu_seconds(r.spookd) - idle0) / ENDLESS_IDLE_S;
    std::atomic<bool> stop{false};
    std::atomic<int> cut{0}, first_cuts{0};
    std::vector<std::thread> endless;
    double start = bench_rtsp::cpu_seconds(r.spookd);
    start_endless(&endless, &cut, r.port, r.h264, stop, &first_cuts);
    usleep(ENDLESS_FIRST_S * 1000000);
    double first = (bench_rtsp::cpu_seconds(r.spookd) - start) / ENDLESS_FIRST_S;
    usleep((ENDLESS_WINDOW_S - ENDLESS_FIRST_S) * 1000000);
    double cpu = (bench_rtsp::cpu_seconds(r.spookd) - start) / ENDLESS_WINDOW_S - idle;
    stop = true;
    for (std::thread &t : endless)
        t.join();
    r.v.line(cpu <= ENDLESS_CPU_MAX,
             "spookd under %d endless headers alone over %d s (%d of them cut off, %d cut off "
             "or let go): %.1f %% of a core beyond its %.1f %% without them (the first %d s "
             "%.1f %%; bound %.0f %%)",
             ENDLESS, ENDLESS_WINDOW_S, first_cuts.load(), cut.load(), cpu * 100, idle * 100,
             ENDLESS_FIRST_S, (first - idle) * 100, ENDLESS_CPU_MAX * 100);
    usleep(1000000);
}

/* Silent connections from as many addresses, reopened as they close, beside
 * the endless heads: each profile plays, and spookd's memory comes back. */
void silent_crowd(Run &r)
{
    Sample before = sample(r.spookd);
    printf("hostile_bench: %d silent connections and %d endless headers for %d s\n", SILENT,
           ENDLESS, CROWD_S);
    printf("spookd before: %ld threads, RSS %.1f MB\n", before.threads, before.rss_kb / 1024.0);
    fflush(stdout);
    Sample during{0, 0};
    std::vector<double> probe_s(r.paths.size(), -1);
    std::vector<std::string> probe_err(r.paths.size());
    std::atomic<bool> stop{false};
    std::atomic<int> cut{0}, first_cuts{0};
    std::vector<std::thread> endless;
    int opened = 0;
    auto note = [&] {
        Sample now = sample(r.spookd);
        during.threads = std::max(during.threads, now.threads);
        during.rss_kb = std::max(during.rss_kb, now.rss_kb);
    };
    {
        /* each from an address of its own (the loopback takes any source
         * of 127/8): the share one address may hold bounds nothing here */
        std::vector<std::string> strangers;
        for (int a = 0; a < SILENT; a++)
            strangers.push_back("127.1." + std::to_string(a / 250) + "." +
                                std::to_string(a % 250 + 1));
        cam_test::SilentCrowd crowd(r.port, SILENT, strangers, true, 500);
        start_endless(&endless, &cut, r.port, r.h264, stop, &first_cuts);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(CROWD_S);
        usleep(3000000); /* the crowd is in place */
        for (const std::string &path : r.paths) {
            print_steps("in the crowd", path, play_steps(r.port, r.base + path));
            usleep(1000000);
        }
        for (size_t k = 0; k < r.paths.size(); k++) {
            probe_s[k] = probe(r.base + r.paths[k], &probe_err[k]);
            note();
        }
        while (std::chrono::steady_clock::now() < end) {
            note();
            usleep(250000);
        }
        stop = true;
        for (std::thread &t : endless)
            t.join();
        opened = crowd.opened();
    }
    usleep(6000000); /* past the server's first-request time */
    Sample after = sample(r.spookd);
    printf("spookd during (largest): %ld threads, RSS %.1f MB; after: %ld threads, RSS %.1f MB\n",
           during.threads, during.rss_kb / 1024.0, after.threads, after.rss_kb / 1024.0);
    printf("silent connections opened: %d; endless headers cut off: %d\n", opened, cut.load());
    for (size_t k = 0; k < r.paths.size(); k++) {
        std::replace(probe_err[k].begin(), probe_err[k].end(), '\n', ' ');
        r.v.line(probe_s[k] >= 0 && probe_s[k] < PROBE_S_MAX,
                 "ffprobe %s in the crowd: %.2f s (alone %.2f s; bound %.0f s): %s",
                 r.paths[k].c_str(), probe_s[k], r.alone_s[k], PROBE_S_MAX, probe_err[k].c_str());
    }
    r.v.line(after.rss_kb - before.rss_kb < RSS_BACK_KB,
             "spookd RSS after the crowd: %+.1f MB from before (bound 10 MB)",
             (after.rss_kb - before.rss_kb) / 1024.0);
}

/* 200 viewers from one address joining together. */
void burst(Run &r)
{
    printf("hostile_bench: %d viewers of %s from one address, joining %d ms apart\n", BURST,
           r.h264.c_str(), BURST_APART_MS);
    fflush(stdout);
    Burst b = viewer_burst(r.root, r.port, r.h264);
    usleep(1000000); /* their connections gone */
    long least = b.got.empty() ? 0 : b.got.front();
    int under = 0;
    for (long g : b.got)
        under += (double)g < BURST_FRAMES_MIN * (double)b.made;
    r.v.line(b.playing == BURST,
             "viewers joining %d ms apart from one address, each answer bounded by 10 s: %d of "
             "%d playing, the slowest in %.2f s%s%s",
             BURST_APART_MS, b.playing, BURST, b.slowest_s, b.why.empty() ? "" : "; ",
             b.why.c_str());
    r.v.line(under == 0 && b.playing > 0,
             "their frames over %d s: the least %ld of %ld made (%.1f %%); %d under %.0f %% "
             "(bound: none under)",
             WINDOW_S, least, b.made, b.made ? 100.0 * (double)least / (double)b.made : 0.0, under,
             100 * BURST_FRAMES_MIN);
}

/* ffprobes of each profile, rounds times, each against PROBE_S_MAX. */
void probes_among(Run &r, int rounds, const char *among)
{
    for (int round = 0; round < rounds; round++)
        for (const std::string &path : r.paths) {
            std::string said;
            double s = probe(r.base + path, &said);
            std::replace(said.begin(), said.end(), '\n', ' ');
            r.v.line(s >= 0 && s < PROBE_S_MAX, "ffprobe %s among %s: %.2f s (bound %.0f s): %s",
                     path.c_str(), among, s, PROBE_S_MAX, said.c_str());
        }
}

/* Connections that ask once and then say nothing, reopened as they close. */
void asked_once(Run &r)
{
    printf("hostile_bench: %d connections from 4 addresses, each asking OPTIONS once, then "
           "idle, reopened as they close\n",
           ASKED_ONCE);
    fflush(stdout);
    cam_test::SilentCrowd crowd(r.port, ASKED_ONCE,
                                {"127.0.0.20", "127.0.0.21", "127.0.0.22", "127.0.0.23"}, true, 20,
                                "OPTIONS " + r.h264 + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    usleep(2000000);
    std::string among = std::to_string(ASKED_ONCE) + " that asked once, then idle";
    probes_among(r, 2, among.c_str());
    printf("  they opened %d connections, %d answered 200\n", crowd.opened(), crowd.asked());
    usleep(1000000);
}

/* Connections that ask once and then trickle a head that never ends. */
void trickling(Run &r)
{
    printf("hostile_bench: %d connections from 4 addresses, each asking OPTIONS once, then "
           "sending a byte of a header every %d s, reopened as they close\n",
           TRICKLING, TRICKLE_EVERY_S);
    fflush(stdout);
    TrickleCrowd crowd(r.port, r.h264, TRICKLING,
                       {"127.0.0.24", "127.0.0.25", "127.0.0.26", "127.0.0.27"});
    /* every one in place and trickling */
    cam_test::wait_until([&] { return crowd.opened() >= TRICKLING; }, 60000, 100);
    usleep(2000000);
    for (int k = 0; k < TRICKLE_PROBES; k++) {
        std::string said;
        double s = probe(r.h264, &said);
        std::replace(said.begin(), said.end(), '\n', ' ');
        r.v.line(s >= 0 && s < PROBE_S_MAX,
                 "ffprobe %s among %d trickling: %.2f s (bound %.0f s): %s", r.h264.c_str(),
                 TRICKLING, s, PROBE_S_MAX, said.c_str());
    }
    printf("  they opened %d connections, %d answered 200\n", crowd.opened(), crowd.answered());
    usleep(1000000);
}

/* A viewer beside clients whose PLAYs are refused after their pre-play. */
void refused_plays(Run &r)
{
    printf("hostile_bench: a viewer of %s alone for %d s, then beside %d clients whose PLAYs "
           "are refused, up to %d a second\n",
           r.h264.c_str(), WINDOW_S, BOGUS_CLIENTS, BOGUS_PLAYS_PER_S);
    fflush(stdout);
    CountingViewer viewer(r.port, r.h264);
    if (!viewer.playing()) {
        r.v.line(false, "a viewer beside refused PLAYs did not play: %s", viewer.why().c_str());
        return;
    }
    usleep(2000000); /* past its first key frame */
    double alone = viewer.share(r.root, WINDOW_S);
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> bogus;
    for (int i = 0; i < BOGUS_CLIENTS; i++)
        bogus.emplace_back([&] {
            bogus_player(r.port, r.h264, 1000 * BOGUS_CLIENTS / BOGUS_PLAYS_PER_S, &refused, stop);
        });
    usleep(1000000);
    int refused0 = refused;
    double beside = viewer.share(r.root, WINDOW_S);
    double rate = (double)(refused - refused0) / WINDOW_S;
    stop = true;
    for (std::thread &t : bogus)
        t.join();
    r.v.line(alone > 0 && beside >= BOGUS_SHARE_MIN * alone,
             "a viewer beside %d clients sending PLAYs refused after pre-play (%.1f refused a "
             "second over the window, %d in all): %.1f %% of the frames made, alone %.1f %% "
             "(bound %.0f %% of alone)",
             BOGUS_CLIENTS, rate, refused.load(), 100 * beside, 100 * alone, 100 * BOGUS_SHARE_MIN);
}

/* A viewer while newcomers keep joining, each staying: each join holds the
 * stream's frames back a bounded time. */
void newcomers(Run &r)
{
    printf("hostile_bench: a viewer of %s alone for %d s, then while a newcomer joins every "
           "%d ms for %d s\n",
           r.h264.c_str(), WINDOW_S, NEWCOMER_EVERY_MS, NEWCOMERS_S);
    fflush(stdout);
    CountingViewer viewer(r.port, r.h264);
    if (!viewer.playing()) {
        r.v.line(false, "a viewer among newcomers did not play: %s", viewer.why().c_str());
        return;
    }
    usleep(2000000);
    double alone = viewer.share(r.root, WINDOW_S);
    std::atomic<bool> stop{false};
    std::atomic<int> joined{0};
    std::thread joiner([&] {
        std::vector<cam::UniqueFd> staying;
        while (!stop) {
            std::string err;
            cam::UniqueFd fd(bench_rtsp::play_video_tcp(r.port, r.h264, &err));
            joined += (bool)fd;
            staying.push_back(std::move(fd));
            usleep(NEWCOMER_EVERY_MS * 1000);
        }
    });
    double among = viewer.share(r.root, NEWCOMERS_S);
    stop = true;
    joiner.join();
    r.v.line(alone > 0 && among >= NEWCOMERS_SHARE_MIN * alone,
             "a viewer while %d newcomers joined, one every %d ms: %.1f %% of the frames made, "
             "alone %.1f %% (bound %.0f %% of alone)",
             joined.load(), NEWCOMER_EVERY_MS, 100 * among, 100 * alone, 100 * NEWCOMERS_SHARE_MIN);
}

/* Wrong logins from addresses that keep failing, and a right login from
 * an address that has not failed every second. */
void others_failures(Run &r)
{
    printf("hostile_bench: %d wrong logins a second to the web server from %d addresses for %d "
           "s, a right login from a new address every second\n",
           OTHERS_FAILURES_PER_S, OTHERS_FAILING, OTHERS_S);
    fflush(stdout);
    /* the turns the guesses before booked have passed */
    usleep(12000000);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> guessers;
    for (int t = 0; t < OTHERS_FAILING; t++)
        guessers.emplace_back([&, t] {
            const std::string from = "127.0.2." + std::to_string(t + 1);
            const int every_us = 1000000 * OTHERS_FAILING / OTHERS_FAILURES_PER_S;
            std::vector<cam::UniqueFd> waiting; /* a guesser needs no answer */
            for (int k = 0; !stop; k++) {
                cam::UniqueFd fd(cam_test::connect_loopback(r.web_port, from));
                sent += fd && cam_test::send_all(fd.get(),
                                                 "GET /config.cgi HTTP/1.0\r\nAuthorization: "
                                                 "Basic " +
                                                     basic("admin", "nope" + std::to_string(k)) +
                                                     "\r\n\r\n");
                waiting.push_back(std::move(fd));
                if (waiting.size() > 20)
                    waiting.erase(waiting.begin());
                usleep(every_us);
            }
        });
    double slowest = 0;
    int tried = 0, answered = 0;
    for (int k = 0; k < OTHERS_S; k++) {
        usleep(1000000);
        auto t0 = std::chrono::steady_clock::now();
        int st = web_login(r.web_port, "127.0.3." + std::to_string(k + 1), "admin", 10000);
        double s = seconds_since(t0);
        tried++;
        answered += st == 200;
        slowest = std::max(slowest, st == 200 ? s : 10.0);
    }
    stop = true;
    for (std::thread &t : guessers)
        t.join();
    r.v.line(answered == tried && slowest < RIGHT_LOGIN_S_MAX,
             "right logins from new addresses among %d wrong ones from %d failing addresses: %d "
             "of %d answered, the slowest in %.2f s (a miss counted 10 s; bound %.0f s)",
             sent.load(), OTHERS_FAILING, answered, tried, slowest, RIGHT_LOGIN_S_MAX);
}

/* Guesses spread over addresses and connections, each given a moment for
 * its answer, the right password last. */
void guessing(Run &r)
{
    printf("hostile_bench: %d guesses at the web server's password from %d addresses, %d at a "
           "time, each given %d ms, the right one last\n",
           GUESSES_SPREAD, GUESS_ADDRESSES, GUESSES_AT_ONCE, GUESS_PATIENCE_MS);
    fflush(stdout);
    std::mutex m;
    std::vector<double> wrong_at; /* seconds from the start, each 401 */
    int right_status = 0;
    std::atomic<int> next{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> guessers;
    for (int t = 0; t < GUESSES_AT_ONCE; t++)
        guessers.emplace_back([&] {
            for (int i; (i = next++) < GUESSES_SPREAD;) {
                bool last = i == GUESSES_SPREAD - 1;
                int st = web_login(r.web_port, crowd_address(50, i % GUESS_ADDRESSES),
                                   last ? "admin" : "guess" + std::to_string(i), GUESS_PATIENCE_MS);
                std::lock_guard<std::mutex> g(m);
                if (last)
                    right_status = st;
                else if (st == 401)
                    wrong_at.push_back(seconds_since(t0));
            }
        });
    for (std::thread &t : guessers)
        t.join();
    double took = seconds_since(t0);
    std::sort(wrong_at.begin(), wrong_at.end());
    size_t most = 0;
    for (size_t a = FAILED_BEFORE_RATION, b = a; a < wrong_at.size(); a++) {
        while (b < wrong_at.size() && wrong_at[b] < wrong_at[a] + 1.0)
            b++;
        most = std::max(most, b - a);
    }
    r.v.line(most <= (size_t)CHECKS_PER_S_MAX,
             "guesses from %d addresses, %d at a time: %zu wrong ones answered within %d ms in "
             "%.1f s; once %d had failed, at most %zu in a second (bound %d)",
             GUESS_ADDRESSES, GUESSES_AT_ONCE, wrong_at.size(), GUESS_PATIENCE_MS, took,
             FAILED_BEFORE_RATION, most, CHECKS_PER_S_MAX);
    r.v.line(right_status != 200,
             "the right password, guess %d: %s within its %d ms (bound: not answered)",
             GUESSES_SPREAD, right_status == 200 ? "answered 200" : "not answered",
             GUESS_PATIENCE_MS);
}

/* A flood of wrong logins, one from each of many addresses, beside a user
 * who logged in before and logs in every second. */
void login_flood(Run &r)
{
    pid_t web = (pid_t)atol(cam_test::read_file(r.root.path("/var/run/camweb.pid")).c_str());
    printf("hostile_bench: up to %d wrong logins to the web server, each from an address of its "
           "own, for %d s at most\n",
           GUESSES, GUESS_S);
    fflush(stdout);
    std::string login_why;
    /* the user logs in before the flood (the guesses before may keep its
     * turn a while) */
    cam_test::wait_until([&] { return right_login(r.web_port, &login_why) >= 0; }, 30000, 500);
    login_why.clear();
    long rss0 = cam_test::proc_status(web, "VmRSS:"), rss_peak = rss0;
    double cpu0 = bench_rtsp::cpu_seconds(web);
    double during = 0;
    int tried = 0, answered = 0, guesses = 0;
    auto t0 = std::chrono::steady_clock::now();
    {
        std::atomic<bool> guessing{true}, stop{false};
        std::thread guesser([&] {
            guesses = wrong_logins(r.web_port, stop);
            guessing = false;
        });
        while (guessing) {
            usleep(1000000);
            rss_peak = std::max(rss_peak, cam_test::proc_status(web, "VmRSS:"));
            double s = right_login(r.web_port, &login_why);
            tried++;
            answered += s >= 0;
            during = std::max(during, s < 0 ? 10.0 : s);
        }
        guesser.join();
    }
    double took = seconds_since(t0);
    double cpu = bench_rtsp::cpu_seconds(web) - cpu0;
    usleep(1000000);
    std::string after_why;
    double after = right_login(r.web_port, &after_why);
    long rss_after = cam_test::proc_status(web, "VmRSS:");
    printf("web server: %d wrong logins in %.1f s (%.0f a second), %.2f cores; RSS %.1f MB "
           "before, %.1f MB at most, %.1f MB after\n",
           guesses, took, guesses / std::max(took, 0.001), cpu / std::max(took, 0.001),
           rss0 / 1024.0, rss_peak / 1024.0, rss_after / 1024.0);
    r.v.line(rss_peak - rss0 < WEB_RSS_GROWTH_MAX_KB,
             "web server under %d wrong logins from as many addresses: RSS grew %.1f MB at most "
             "(bound %.0f MB)",
             guesses, (rss_peak - rss0) / 1024.0, WEB_RSS_GROWTH_MAX_KB / 1024.0);
    r.v.line(answered == tried && during < RIGHT_LOGIN_S_MAX,
             "a user's right logins among them, one a second: %d of %d answered, the slowest in "
             "%.2f s (a miss counted 10 s; bound %.0f s)%s%s",
             answered, tried, during, RIGHT_LOGIN_S_MAX,
             login_why.empty() ? "" : "; a miss: ", login_why.c_str());
    r.v.line(after >= 0 && after < RIGHT_LOGIN_S_MAX,
             "a right login after them: answered in %.2f s (bound %.0f s)%s%s", after,
             RIGHT_LOGIN_S_MAX, after_why.empty() ? "" : ": ", after_why.c_str());
}

/* The web server killed: the supervisor brings it back. */
void web_killed(Run &r)
{
    pid_t web = (pid_t)atol(cam_test::read_file(r.root.path("/var/run/camweb.pid")).c_str());
    double back = -1;
    if (web > 0 && kill(web, SIGKILL) == 0) {
        auto t0 = std::chrono::steady_clock::now();
        while (web_answers(r.web_port) &&
               std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
            usleep(20000);
        if (cam_test::wait_until([&] { return web_answers(r.web_port); }, 20000, 100))
            back = seconds_since(t0);
    }
    r.v.line(back >= 0 && back < WEB_BACK_S_MAX,
             "web server after SIGKILL: config.cgi answered again in %.1f s (bound %.0f s)", back,
             WEB_BACK_S_MAX);
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    Run r;
    std::vector<std::string> env = cam_test::camera_env(r.root);
    /* What a starter of the streaming server gives it for this GLib: one
     * before 2.76 keeps freed slices in caches of its own unless they come
     * from malloc. */
    if (glib_check_version(2, 76, 0))
        env.push_back("G_SLICE=always-malloc");
    r.port = r.ports.rtsp;
    r.web_port = r.ports.web;
    cam_test::Child cam; /* run-camera and its daemons, stopped with it */
    if (!bench_camera::start_bench_camera("hostile_bench", r.root, env, r.ports, &cam, CAMERA_S))
        return 1;
    r.spookd = (pid_t)atol(cam_test::read_file(r.root.path("/var/run/spook.pid")).c_str());
    r.base = "rtsp://127.0.0.1:" + std::to_string(r.port);
    r.h264 = r.base + "/h264/media.amp";
    r.paths = profile_paths(r.root);
    /* Each profile played once first: a stream's first play loads its
     * plugins and makes its pipeline, which is no cost of the crowd. */
    for (const std::string &path : r.paths)
        r.alone_s.push_back(probe(r.base + path, nullptr));
    usleep(2000000);
    printf("hostile_bench: a play's steps on the server's side\n");
    for (const std::string &path : r.paths) {
        print_steps("alone", path, play_steps(r.port, r.base + path));
        usleep(1000000);
    }
    for (void (*step)(Run &) :
         {endless_alone, silent_crowd, burst, asked_once, trickling, refused_plays, newcomers,
          guessing, others_failures, login_flood, web_killed}) {
        step(r);
        fflush(stdout);
        usleep(2000000); /* what a case left behind has gone */
    }
    printf("%s\n",
           r.v.missed ? "hostile_bench: a bound was missed" : "hostile_bench: every bound met");
    cam.stop(60000);
    return r.v.missed ? 1 : 0;
}
