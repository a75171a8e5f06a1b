// The running camera under a crowd, in one bounded run: scripts/run-camera
// in a private root (the factory settings: H.264 VGA with G.711 audio, MJPEG
// QVGA), then, together,
//   - a video-only ffmpeg viewer of the H.264 stream (20 s),
//   - 200 raw viewers that join 20 ms apart, each setting up only the video
//     track of that stream (its audio stays on) over TCP and reading all,
//   - an ffprobe of each profile while they play;
// then, with the viewers still there, a header that never ends sent through
// the HTTP tunnel, and a web client that sends requests without reading the
// answers. It prints each figure beside its bound and exits 1 when one is
// missed:
//   - every raw viewer gets >= 97 % of the frames the encoder made in a
//     10-s window (its frames are the RTP packets with the marker bit);
//   - spookd spends < 0.07 ms of CPU per client-frame over that window;
//   - each ffprobe succeeds within 5 s;
//   - the tunnel flood and the never-reading web client each leave the
//     server's RSS (spookd's, camweb's) within 20 MB of where it was.
//
//   camera_bench [VIEWERS]      (default 200)
//
// Run it on a Release or RelWithDebInfo build (not a sanitizer build), with
// `uptime` beside its figures.
#include "bench_args.h"
#include "camera_procs.h"
#include "rtsp_clients.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <cam_test/camera_env.h>
#include <cam_test/root.h>
#include <cam_test/util.h>

using namespace bench_rtsp;
using namespace bench_camera;

namespace
{

const int WINDOW_S = 10;
const double FRAMES_MIN = 0.97;
const double CPU_MS_MAX = 0.07;
const double PROBE_S_MAX = 5.0;
const long RSS_GROWTH_MAX_KB = 20 * 1024;

/* Runs attack until it returns, sampling pid's RSS; the largest growth over
 * where it was before, in kB, also after a settling second. */
long rss_growth(pid_t pid, const std::function<void()> &attack)
{
    long before = cam_test::proc_status(pid, "VmRSS:");
    std::atomic<bool> done{false};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
        while (!done) {
            long now = cam_test::proc_status(pid, "VmRSS:");
            if (now > peak)
                peak = now;
            usleep(50000);
        }
    });
    attack();
    usleep(1000000);
    done = true;
    sampler.join();
    long after = cam_test::proc_status(pid, "VmRSS:");
    return std::max(peak.load(), after) - before;
}

/* A web client that sends "GET / HTTP/1.1" again and again, never reading,
 * for at most seconds: the bytes it managed to send. */
size_t never_reading_web_client(int web_port, int seconds)
{
    int fd = connect_loopback(web_port);
    if (fd < 0)
        return 0;
    struct timeval tv = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string burst;
    for (int k = 0; k < 1000; k++)
        burst += "GET / HTTP/1.1\r\n\r\n";
    size_t sent = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        ssize_t r = send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
        if (r > 0)
            sent += (size_t)r;
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            break;
    }
    close(fd);
    return sent;
}

/* The ffmpeg viewer of the video alone, for the whole run, in a thread;
 * what it did lands in *ff once the thread is joined. */
std::thread start_ffmpeg_viewer(const std::string &url, SpawnResult *ff)
{
    return std::thread([url, ff] {
        SpawnOptions fo;
        fo.timeout_ms = 60000;
        *ff = spawn({"ffmpeg", "-nostdin", "-v", "info", "-rtsp_transport", "tcp",
                     "-allowed_media_types", "video", "-timeout", "5000000", "-i", url, "-t", "25",
                     "-f", "null", "-"},
                    fo);
    });
}

/* Joins viewers raw video-only viewers to fan, 20 ms apart, and waits for
 * every one to be past its first key frame: how many joined, and in *why
 * the first one's failure. */
int join_viewers(FanOut *fan, int port, const std::string &url, int viewers, std::string *why)
{
    int joined = 0;
    for (int i = 0; i < viewers; i++) {
        auto t = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        std::string err;
        int fd = play_video_tcp(port, url, &err);
        if (fd >= 0) {
            fan->add(fd);
            joined++;
        } else if (why->empty()) {
            *why = "viewer " + std::to_string(i) + ": " + err;
        }
        std::this_thread::sleep_until(t);
    }
    usleep(2000000);
    return joined;
}

/* What the counted window saw: the encoder's frames, spookd's CPU seconds
 * and threads, and each profile's ffprobe (seconds, -1 when it failed, and
 * what it printed). */
struct Window {
    long frames = 0;
    double cpu = 0;
    long threads = 0;
    std::vector<std::string> paths;
    std::vector<double> probe_s;
    std::vector<std::string> probe_err;
};

/* Counts WINDOW_S seconds of the viewers' frames while an ffprobe of each
 * profile plays. */
Window count_window(const cam_test::TempRoot &root, pid_t spookd, const std::string &base,
                    FanOut *fan)
{
    Window w;
    long enc0 = encoded(root);
    double cpu0 = cpu_seconds(spookd);
    fan->count(true);
    w.paths = profile_paths(root);
    w.probe_s.assign(w.paths.size(), -1);
    w.probe_err.resize(w.paths.size());
    std::vector<std::thread> probes;
    for (size_t k = 0; k < w.paths.size(); k++)
        probes.emplace_back([&, k] {
            SpawnOptions po;
            po.timeout_ms = 20000;
            auto t0 = std::chrono::steady_clock::now();
            SpawnResult r =
                spawn({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "10000000",
                       "-show_entries", "stream=codec_name", "-of", "csv=p=0", base + w.paths[k]},
                      po);
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            w.probe_s[k] = r.status == 0 && !r.out.empty() ? s : -1;
            w.probe_err[k] = r.status == 0 ? r.out : r.err;
        });
    usleep(WINDOW_S * 1000000);
    fan->count(false);
    w.cpu = cpu_seconds(spookd) - cpu0;
    w.frames = encoded(root) - enc0;
    for (std::thread &t : probes)
        t.join();
    w.threads = cam_test::proc_status(spookd, "Threads:");
    return w;
}

/* What the misbehaving clients did and cost the servers' RSS (kB; -1: no
 * web server found). */
struct Misbehaviour {
    int tunnel_status = 0;
    long spookd_growth = 0;
    size_t web_sent = 0;
    long camweb_growth = -1;
};

/* The misbehaving clients, one after the other, the viewers still there. */
Misbehaviour misbehave(pid_t spookd, pid_t camweb, const CameraPorts &ports,
                       const std::string &base)
{
    Misbehaviour m;
    m.spookd_growth = rss_growth(spookd, [&] {
        m.tunnel_status = cam_test::tunnel_header_flood(ports.http, base, "/h264/media.amp");
    });
    if (camweb > 0)
        m.camweb_growth =
            rss_growth(camweb, [&] { m.web_sent = never_reading_web_client(ports.web, 10); });
    return m;
}

/* The frames ffmpeg's last progress line counted, -1 when it printed none. */
long ffmpeg_frames(const SpawnResult &ff)
{
    size_t at = ff.err.rfind("frame=");
    return at == std::string::npos ? -1 : atol(ff.err.c_str() + at + 6);
}

/* Prints each figure beside its bound: whether one was missed. */
bool report(int viewers, int joined, const std::string &why, std::vector<long> got, const Window &w,
            const SpawnResult &ff, const Misbehaviour &m)
{
    std::sort(got.begin(), got.end());
    long min = got.empty() ? 0 : got.front();
    int under = 0;
    for (long g : got)
        under += (double)g < FRAMES_MIN * (double)w.frames;
    long ff_frames = ffmpeg_frames(ff);
    int clients = joined + 1;
    double per = w.frames > 0 ? 1000.0 * w.cpu / ((double)w.frames * clients) : 1e9;

    printf("window %d s: the encoder made %ld frames; spookd %.2f cores, %ld threads\n", WINDOW_S,
           w.frames, w.cpu / WINDOW_S, w.threads);
    Verdict v;
    v.line(joined == viewers, "viewers playing: %d of %d%s%s", joined, viewers,
           why.empty() ? "" : "; ", why.c_str());
    v.line(under == 0 && joined > 0,
           "frames per viewer: min %ld (%.1f %%), median %ld; %d under %.0f %% (bound: none under)",
           min, w.frames ? 100.0 * (double)min / (double)w.frames : 0.0,
           got.empty() ? 0 : got[got.size() / 2], under, 100 * FRAMES_MIN);
    v.line(per < CPU_MS_MAX, "spookd CPU per client-frame: %.4f ms (bound %.2f ms, %d clients)",
           per, CPU_MS_MAX, clients);
    v.line(ff.status == 0 && ff_frames > 0, "ffmpeg video-only viewer: status %d, %ld frames%s%s",
           ff.status, ff_frames, ff.status == 0 ? "" : ": ",
           ff.status == 0 ? ""
                          : ff.err.substr(ff.err.size() > 300 ? ff.err.size() - 300 : 0).c_str());
    for (size_t k = 0; k < w.paths.size(); k++) {
        std::string what = w.probe_err[k];
        std::replace(what.begin(), what.end(), '\n', ' ');
        v.line(w.probe_s[k] >= 0 && w.probe_s[k] < PROBE_S_MAX,
               "ffprobe %s: %.2f s (bound %.0f s): %s", w.paths[k].c_str(), w.probe_s[k],
               PROBE_S_MAX, what.c_str());
    }
    v.line(m.spookd_growth < RSS_GROWTH_MAX_KB,
           "tunnel header flood: answered %d; spookd RSS grew %.1f MB (bound 20 MB)",
           m.tunnel_status, m.spookd_growth / 1024.0);
    v.line(m.camweb_growth >= 0 && m.camweb_growth < RSS_GROWTH_MAX_KB,
           "never-reading web client: sent %.1f MB; camweb RSS grew %.1f MB (bound 20 MB)",
           (double)m.web_sent / 1e6, m.camweb_growth / 1024.0);
    printf("%s\n", v.missed ? "camera_bench: a bound was missed" : "camera_bench: every bound met");
    return v.missed;
}

} // namespace

int main(int argc, char **argv)
{
    const int viewers = (int)bench::arg_number(argc, argv, 1, "VIEWERS", 1, 2000, 200);
    signal(SIGPIPE, SIG_IGN);
    cam_test::TempRoot root;
    std::vector<std::string> env = cam_test::camera_env(root);
    const CameraPorts ports;
    cam_test::Child cam; /* run-camera and its daemons, stopped with it */
    if (!start_bench_camera("camera_bench", root, env, ports, &cam))
        return 1;
    pid_t spookd = (pid_t)atol(cam_test::read_file(root.path("/var/run/spook.pid")).c_str());
    pid_t camweb = find_process({"camweb", "--port", std::to_string(ports.web)});
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(ports.rtsp);
    const std::string url = base + "/h264/media.amp";
    printf("camera_bench: %d raw video-only TCP viewers of %s (its audio on), 20 ms apart\n",
           viewers, url.c_str());
    fflush(stdout);

    SpawnResult ff;
    std::thread ffmpeg = start_ffmpeg_viewer(url, &ff);
    FanOut fan;
    fan.start(4);
    std::string why;
    const int joined = join_viewers(&fan, ports.rtsp, url, viewers, &why);
    const Window w = count_window(root, spookd, base, &fan);
    const Misbehaviour m = misbehave(spookd, camweb, ports, base);
    std::vector<long> got = fan.stop();
    ffmpeg.join();
    const bool missed = report(viewers, joined, why, std::move(got), w, ff, m);
    cam.stop(60000);
    return missed ? 1 : 0;
}
