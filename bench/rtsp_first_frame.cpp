// Time from open to the first video frame of the viewer's media source, and
// from the viewer control's Play to its first decoded picture, on the
// loopback against rtsptestd, beside ffprobe's time to its first frame from
// the same server in the same run.
//
//   rtsp_first_frame [rounds] [path]     (defaults: 10 rounds, /h264)
//
// Ours: open() to the first H.264 access unit handed out, in process; and
// Play to the first picture the control's sink decoded (the session thread,
// RTSP set-up, depayloading and decoding), the UI thread pumping meanwhile.
// ffprobe: from starting the program until it has printed its first decoded
// frame and exited (process start-up included, which it would not be for a
// player; the figure is an upper bound of its own latency).
#include <vidora/rtsp_source.h>
#include <vidora/vexor_ctrl.h>

#include <cam_test/root.h>
#include <rtsp_test/servers.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vidora;

namespace
{

const char *const kFfprobeOut = "/tmp/rtsp_first_frame.ffprobe";

double now_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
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

double first_picture_control(vidora::CVexorCtrl &ctrl, const std::string &url, const char *stream)
{
    using pcwin::Variant;
    auto put = [&](const char *name, const std::string &v) {
        pcwin::DISPID id;
        if (SUCCEEDED(ctrl.GetIDOfName(name, &id)))
            ctrl.Invoke(id, pcwin::DISPATCH_PROPERTYPUT, {Variant::Str(v)}, nullptr);
    };
    put("MediaURL", url);
    put("RTSPStream", stream);
    double t0 = now_ms();
    ctrl.Play();
    double ms = -1;
    while (now_ms() - t0 < 10000) {
        if (ctrl.session.stats.pictureWidth.load() > 0) {
            ms = now_ms() - t0;
            break;
        }
        pcwin::MSG m;
        if (pcwin::GetMessageTimeout(&m, 1) == 1)
            pcwin::DispatchMessage(&m);
    }
    ctrl.Stop();
    return ms;
}

double first_frame_ffprobe(const std::string &url, const char *transport)
{
    double t0 = now_ms();
    /* Probing kept to a minimum: by default ffprobe analyses seconds of
     * stream before it shows anything. */
    if (rtsp_test::run({"ffprobe", "-v", "error", "-analyzeduration", "0", "-probesize", "32",
                        "-rtsp_transport", transport, "-select_streams", "v:0", "-show_entries",
                        "frame=pts_time", "-read_intervals", "%+#1", "-of", "csv=p=0", url},
                       kFfprobeOut) != 0)
        return -1;
    return now_ms() - t0;
}

void report(const char *name, std::vector<double> v)
{
    v.erase(std::remove(v.begin(), v.end(), -1.0), v.end());
    if (v.empty()) {
        printf("%-22s failed\n", name);
        return;
    }
    std::sort(v.begin(), v.end());
    printf("%-22s median %7.1f ms   min %7.1f   max %7.1f   (%zu runs)\n", name, v[v.size() / 2],
           v.front(), v.back(), v.size());
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 10;
    std::string path = argc > 2 ? argv[2] : "/h264";
    unlink("/tmp/rtsp_first_frame.log");
    unlink(kFfprobeOut);
    rtsp_test::TestServer server; /* stopped with its process group at the end */
    if (!server.start("/tmp", "rtsp_first_frame", {})) {
        fprintf(stderr, "rtsptestd did not start\n");
        return 1;
    }
    std::string url = server.url(path);
    printf("to the first video frame or picture, %s, %d rounds\n", url.c_str(), rounds);

    // The control embedded as a page would, in a private root.
    cam_test::TempRoot root;
    pcwin::EnsureUserFolders();
    auto ctrl = std::make_unique<vidora::CVexorCtrl>();
    ctrl->SetControlSize(320, 240);
    if (!ctrl->CreateControlWindow(0, pcwin::RECT{0, 0, 320, 240})) {
        fprintf(stderr, "the control's window could not be made\n");
        return 1;
    }

    std::vector<double> ours_tcp, ours_udp, play_tcp, play_udp, probe_tcp, probe_udp;
    for (int i = 0; i < rounds; i++) {
        ours_tcp.push_back(first_frame_ours(url, RtspTransport::tcp));
        play_tcp.push_back(first_picture_control(*ctrl, url, "TCP"));
        probe_tcp.push_back(first_frame_ffprobe(url, "tcp"));
        ours_udp.push_back(first_frame_ours(url, RtspTransport::udp));
        play_udp.push_back(first_picture_control(*ctrl, url, "UDP"));
        probe_udp.push_back(first_frame_ffprobe(url, "udp"));
    }
    report("RtspSource TCP", ours_tcp);
    report("Play to picture TCP", play_tcp);
    report("ffprobe TCP", probe_tcp);
    report("RtspSource UDP", ours_udp);
    report("Play to picture UDP", play_udp);
    report("ffprobe UDP", probe_udp);
    ctrl->DestroyWindow();
    ctrl.reset();
    return 0;
}
