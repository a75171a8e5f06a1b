// Time from open to the first video frame of the viewer's media source, and
// from the viewer control's Play to its first drawn picture, on the loopback
// against rtsptestd and against the running camera's H.264 profile
// (scripts/run-camera in a private root), beside ffprobe's time to its first
// frame from the same server in the same run.
//
//   rtsp_first_frame [rounds] [path]     (defaults: 10 rounds, /h264)
//   rtsp_first_frame --camera [rounds]   the camera's /h264/media.amp
//
// Ours: open() to the first H.264 access unit handed out, in process; and
// Play to the first picture the control drew into its surface (the session
// thread, RTSP set-up, depayloading, decoding, conversion and drawing), the
// UI thread pumping meanwhile. Where the Play time goes is told stage by
// stage from GStreamer's own log on the same clock: connected (the first
// request sent), the answers to OPTIONS, DESCRIBE, SETUP and PLAY (rtspsrc),
// the first RTP packet into the jitter buffer, the first key frame whole in
// the depayloader, the first frame out of the source to the session thread
// (from the camera that may be the parameter sets alone, ahead of the key
// frame), the frame the first picture was decoded from, the drawn picture
// (medians).
// ffprobe: from starting the program until it has printed its first decoded
// frame and exited (process start-up included, which it would not be for a
// player; the figure is an upper bound of its own latency).
//
// The goals, for each transport: the median Play to picture within 50 ms
// against rtsptestd, within 100 ms against the camera (whose stream is
// stopped, as nobody watches it, when each round begins); and the median
// time from the first video frame out of the source to the first picture
// drawn within 5 ms (both timed on the session thread, as the control's
// source hands the frame out and as the session asks for its next one,
// having drawn). The program exits 1 when a goal is missed. It prints the load average at the start
// and the end: on a busy machine every hand-off between threads waits for a core.
#include <vidora_rtsp/rtsp_source.h>
#include <vidora/vidora_ctrl.h>

#include <cambase/base.h>
#include <cam_test/camera_env.h>
#include <cam_test/dispatch.h>
#include <cam_test/root.h>
#include <cam_test/util.h>
#include <rtsp_test/servers.h>

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_args.h"

using namespace vidora;

namespace
{

/* ffprobe's output, in the bench's private root. */
std::string g_ffprobe_out;

double now_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

/* Stages of one set-up from rtspsrc's log, in ms on our clock. */
std::mutex g_events_mu;
std::vector<std::pair<std::string, double>> g_events;

/* The first of each stage, noted once per set-up. */
void note_first(const char *what)
{
    std::lock_guard<std::mutex> g(g_events_mu);
    for (auto &e : g_events)
        if (e.first == what)
            return;
    g_events.emplace_back(what, now_ms());
}

void on_gst_log(GstDebugCategory *cat, GstDebugLevel, const gchar *, const gchar *, gint, GObject *,
                GstDebugMessage *msg, gpointer)
{
    const char *category = gst_debug_category_get_name(cat);
    const gchar *m = gst_debug_message_get(msg);
    if (!m)
        return;
    if (strcmp(category, "rtpjitterbuffer") == 0) {
        /* the first RTP packet, on either transport */
        if (strstr(m, "Received packet #"))
            note_first("first RTP");
        return;
    }
    if (strcmp(category, "rtph264depay") == 0) {
        /* the first key frame whole in the depayloader (a camera's new
         * stream may begin with its parameter sets alone) */
        if (strstr(m, "handle NAL type 5"))
            note_first("key frame in");
        return;
    }
    if (strcmp(category, "rtspsrc") != 0)
        return;
    if (strstr(m, "sending message")) {
        note_first("connected");
    } else if (strstr(m, "got response message")) {
        static const char *const names[] = {"OPTIONS", "DESCRIBE", "SETUP", "PLAY"};
        std::lock_guard<std::mutex> g(g_events_mu);
        size_t n = 0;
        for (auto &e : g_events)
            for (const char *name : names)
                n += e.first == name;
        if (n < 4)
            g_events.emplace_back(names[n], now_ms());
    }
}

void clear_events()
{
    std::lock_guard<std::mutex> g(g_events_mu);
    g_events.clear();
}

/* Each stage's time since t0 in this round, by name. */
std::map<std::string, double> stages(double t0)
{
    std::lock_guard<std::mutex> g(g_events_mu);
    std::map<std::string, double> out;
    for (auto &[what, at] : g_events)
        if (!out.count(what))
            out[what] = at - t0;
    return out;
}

double first_frame_ours(const std::string &url, RtspTransport t)
{
    auto src = rtsp_source_create();
    RtspOptions o;
    o.url = url;
    o.transport = t;
    double t0 = now_ms();
    if (src->open(o, nullptr) != 0) {
        fprintf(stderr, "open: %s\n", src->error_text().c_str());
        return -1;
    }
    RtspFrame f;
    for (;;) {
        int r = src->read(&f, 5000);
        if (r < 0 || (r == 0 && now_ms() - t0 > 10000))
            return -1;
        if (r == 1 && f.media == RtspMedia::video)
            break;
    }
    double ms = now_ms() - t0;
    src->close();
    return ms;
}

/* The control's source, timed on the session thread: the first video frame
 * it hands out, the frame the first picture came from, and the picture
 * drawn (the session thread asks for its next frame only once the sink has
 * decoded and drawn the last one). */
struct SourceTimes {
    std::atomic<double> first_frame{-1}, picture_frame{-1}, drawn{-1};
};

class TimingSource : public RtspSource
{
  public:
    TimingSource(std::unique_ptr<RtspSource> inner, const vidora::CVexorCtrl &ctrl,
                 SourceTimes *times)
        : inner_(std::move(inner)), ctrl_(ctrl), times_(times)
    {
    }
    int open(const RtspOptions &opt, const std::atomic<bool> *stop) override
    {
        return inner_->open(opt, stop);
    }
    int read(RtspFrame *frame, int wait_ms) override
    {
        if (times_->drawn.load() < 0 && ctrl_.display.firstPicture.load()) {
            times_->drawn = now_ms();
            times_->picture_frame = last_video_;
        }
        int r = inner_->read(frame, wait_ms);
        if (r == 1 && frame->media == RtspMedia::video) {
            last_video_ = now_ms();
            if (times_->first_frame.load() < 0)
                times_->first_frame = last_video_;
        }
        return r;
    }
    void close() override { inner_->close(); }
    const std::vector<RtspTrack> &tracks() const override { return inner_->tracks(); }
    RtspError error() const override { return inner_->error(); }
    std::string error_text() const override { return inner_->error_text(); }

  private:
    std::unique_ptr<RtspSource> inner_;
    const vidora::CVexorCtrl &ctrl_;
    SourceTimes *times_;
    double last_video_ = -1;
};

SourceTimes g_source_times;

double first_picture_control(vidora::CVexorCtrl &ctrl, const std::string &url, const char *stream,
                             std::vector<std::map<std::string, double>> *timeline)
{
    using pcwin::Variant;
    auto put = [&](const char *name, const std::string &v) {
        cam_test::dispatch_put(ctrl, name, Variant::Str(v));
    };
    put("MediaURL", url);
    put("RTSPStream", stream);
    clear_events();
    SourceTimes &t = g_source_times;
    t.first_frame = t.picture_frame = t.drawn = -1;
    double t0 = now_ms();
    ctrl.Play();
    double ms = -1;
    while (now_ms() - t0 < 10000) {
        if (ctrl.display.firstPicture.load()) {
            ms = now_ms() - t0;
            break;
        }
        pcwin::MSG m;
        if (pcwin::GetMessageTimeout(&m, 1) == 1)
            pcwin::DispatchMessage(&m);
    }
    /* the session thread notes the drawn time as it asks for its next frame */
    while (ms >= 0 && t.drawn.load() < 0 && now_ms() - t0 < 10000) {
        pcwin::MSG m;
        if (pcwin::GetMessageTimeout(&m, 1) == 1)
            pcwin::DispatchMessage(&m);
    }
    ctrl.Stop();
    if (ms >= 0 && t.drawn.load() >= 0) {
        std::map<std::string, double> st = stages(t0);
        st["first frame"] = t.first_frame - t0;
        st["picture's frame"] = t.picture_frame - t0;
        st["drawn"] = t.drawn - t0;
        timeline->push_back(st);
        ms = t.drawn - t0;
    }
    return ms;
}

/* Runs args (looked up on PATH) to its end with its output in out; its exit
 * code, or -1 when it could not run or took more than a minute. Spawned, not
 * forked: a fork marks every page of this process copy-on-write until the
 * child has exec'd, and the control's next session would then pay a fault
 * for each page of its back buffer it writes, a cost no viewer has. */
int run_spawned(const std::vector<std::string> &args, const char *out)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    const double end = now_ms() + 60000;
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, WNOHANG)) == 0 && now_ms() < end)
        usleep(2000);
    if (got != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double first_frame_ffprobe(const std::string &url, const char *transport)
{
    double t0 = now_ms();
    /* Probing kept to a minimum: by default ffprobe analyses seconds of
     * stream before it shows anything. */
    if (run_spawned({"ffprobe", "-v", "error", "-analyzeduration", "0", "-probesize", "32",
                     "-rtsp_transport", transport, "-select_streams", "v:0", "-show_entries",
                     "frame=pts_time", "-read_intervals", "%+#1", "-of", "csv=p=0", url},
                    g_ffprobe_out.c_str()) != 0)
        return -1;
    return now_ms() - t0;
}

/* Median of each stage over the rounds, in the order of a set-up. */
void report_stages(const char *name, const std::vector<std::map<std::string, double>> &rounds)
{
    static const char *const order[] = {
        "connected", "OPTIONS",      "DESCRIBE",    "SETUP",           "PLAY",
        "first RTP", "key frame in", "first frame", "picture's frame", "drawn"};
    printf("  %s, median ms since Play:", name);
    double prev = 0;
    for (const char *stage : order) {
        std::vector<double> v;
        for (const auto &r : rounds)
            if (r.count(stage))
                v.push_back(r.at(stage));
        if (v.empty())
            continue;
        std::sort(v.begin(), v.end());
        double m = v[v.size() / 2];
        printf(" %s %.1f (+%.1f)", stage, m, m - prev);
        prev = m;
    }
    printf("\n");
}

/* Prints the runs' median, min and max; the median, or -1 when every run
 * failed. */
double report(const char *name, std::vector<double> v)
{
    v.erase(std::remove(v.begin(), v.end(), -1.0), v.end());
    if (v.empty()) {
        printf("%-22s failed\n", name);
        return -1;
    }
    std::sort(v.begin(), v.end());
    printf("%-22s median %7.1f ms   min %7.1f   max %7.1f   (%zu runs)\n", name, v[v.size() / 2],
           v.front(), v.back(), v.size());
    return v[v.size() / 2];
}

/* The median over the rounds of the time from the first frame out of the
 * source to the first picture drawn; -1 without rounds. */
double frame_to_drawn(const std::vector<std::map<std::string, double>> &rounds)
{
    std::vector<double> v;
    for (const auto &r : rounds)
        if (r.count("first frame") && r.count("drawn"))
            v.push_back(r.at("drawn") - r.at("first frame"));
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double load_now()
{
    double load[1] = {-1};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

} // namespace

int main(int argc, char **argv)
{
    bool camera = argc > 1 && strcmp(argv[1], "--camera") == 0;
    if (camera) {
        argv++;
        argc--;
    }
    int rounds = (int)bench::arg_number(argc, argv, 1, "rounds", 1, 1000, 10);
    std::string path = argc > 2 ? argv[2] : "/h264";
    gst_init(nullptr, nullptr);
    /* the messages of the stages come to us alone, not to standard error */
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(on_gst_log, nullptr, nullptr);
    gst_debug_set_threshold_for_name("rtspsrc", GST_LEVEL_DEBUG);
    gst_debug_set_threshold_for_name("rtpjitterbuffer", GST_LEVEL_DEBUG);
    gst_debug_set_threshold_for_name("rtph264depay", GST_LEVEL_DEBUG);

    // The control embedded as a page would, and the camera, in a private root.
    cam_test::TempRoot root;
    g_ffprobe_out = root.path("/ffprobe.out");
    rtsp_test::TestServer server; /* stopped with its process group at the end */
    std::string url;
    cam_test::Child cam; /* run-camera and its daemons, stopped with it */
    if (camera) {
        int port = cam_test::free_port();
        if (!cam_test::start_camera(root, cam_test::camera_env(root),
                                    {"--seconds", "600", "--port", std::to_string(port),
                                     "--http-port", std::to_string(cam_test::free_port()),
                                     "--web-port", std::to_string(cam_test::free_port())},
                                    &cam, {}, 60000) ||
            /* up is not playing: run-camera's own client must have played */
            cam_test::read_file(root.path("/log/run-camera.out")).find("checked ") ==
                std::string::npos) {
            fprintf(stderr, "the camera did not start: %s\n",
                    cam_test::read_file(root.path("/log/run-camera.out")).c_str());
            return 1;
        }
        url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    } else {
        if (!server.start(root.path(""), "rtsp_first_frame", {})) {
            fprintf(stderr, "rtsptestd did not start\n");
            return 1;
        }
        url = server.url(path);
    }
    printf("to the first video frame or picture, %s, %d rounds\n", url.c_str(), rounds);

    pcwin::EnsureUserFolders();
    auto ctrl = std::make_unique<vidora::CVexorCtrl>();
    ctrl->SetControlSize(320, 240);
    if (!ctrl->CreateControlWindow(0, pcwin::RECT{0, 0, 320, 240})) {
        fprintf(stderr, "the control's window could not be made\n");
        return 1;
    }
    vidora::CVexorCtrl *shown = ctrl.get();
    ctrl->rtspSourceFactory = [shown] {
        return std::make_unique<TimingSource>(rtsp_source_create(), *shown, &g_source_times);
    };

    const double load_start = load_now();
    std::vector<double> ours_tcp, ours_udp, play_tcp, play_udp, probe_tcp, probe_udp;
    std::vector<std::map<std::string, double>> stages_tcp, stages_udp;
    for (int i = 0; i < rounds; i++) {
        ours_tcp.push_back(first_frame_ours(url, RtspTransport::tcp));
        play_tcp.push_back(first_picture_control(*ctrl, url, "TCP", &stages_tcp));
        probe_tcp.push_back(first_frame_ffprobe(url, "tcp"));
        ours_udp.push_back(first_frame_ours(url, RtspTransport::udp));
        play_udp.push_back(first_picture_control(*ctrl, url, "UDP", &stages_udp));
        probe_udp.push_back(first_frame_ffprobe(url, "udp"));
    }
    /* The goals: Play to the picture drawn, and the first frame out of the
     * source to the picture drawn, medians of the rounds. */
    const double goal_ms = camera ? 100 : 50;
    const double drawn_goal_ms = 5;
    bool met = true;
    struct Transport {
        const char *name;
        const std::vector<double> &ours, &play, &probe;
        const std::vector<std::map<std::string, double>> &stages;
    };
    const Transport transports[] = {{"TCP", ours_tcp, play_tcp, probe_tcp, stages_tcp},
                                    {"UDP", ours_udp, play_udp, probe_udp, stages_udp}};
    std::string verdicts;
    for (const Transport &t : transports) {
        report((std::string("RtspSource ") + t.name).c_str(), t.ours);
        const double play = report((std::string("Play to picture ") + t.name).c_str(), t.play);
        report_stages(t.name, t.stages);
        const double probe = report((std::string("ffprobe ") + t.name).c_str(), t.probe);
        const double drawn = frame_to_drawn(t.stages);
        const bool ok = play >= 0 && play <= goal_ms;
        const bool drawn_ok = drawn >= 0 && drawn <= drawn_goal_ms;
        met = met && ok && drawn_ok;
        char line[320];
        snprintf(line, sizeof line,
                 "%s: Play to picture %.1f ms beside ffprobe's %.1f ms: goal %.0f ms %s; first "
                 "frame to picture drawn %.1f ms: goal %.0f ms %s\n",
                 t.name, play, probe, goal_ms, ok ? "met" : "MISSED", drawn, drawn_goal_ms,
                 drawn_ok ? "met" : "MISSED");
        verdicts += line;
    }
    printf("%sload %.1f at the start, %.1f at the end\n", verdicts.c_str(), load_start, load_now());
    ctrl->DestroyWindow();
    ctrl.reset();
    cam.stop(60000);
    return met ? 0 : 1;
}
