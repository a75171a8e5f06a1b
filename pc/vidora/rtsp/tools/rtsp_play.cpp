// rtsp_play: plays one RTSP stream through the viewer's media source and
// tells what arrived. A diagnostic tool, and the client half of tests that
// must run in another network namespace.
//
//   rtsp_play [--transport udp|tcp|http|https|multicast] [--tunnel-port N]
//             [--user U --password P] [--pin CERT|SHA256] [--insecure]
//             [--frames N] [--seconds S] URL
//
// Reads until N video frames arrived (default 30) or S seconds passed
// (default 20); prints one line per stream ("H264 video 30 frames 12345
// bytes 2 key") and exits 0 when the video count was reached.
#include <vidora/rtsp_source.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

using namespace vidora;

namespace
{

int usage()
{
    fprintf(stderr, "usage: rtsp_play [--transport udp|tcp|http|https|multicast] "
                    "[--tunnel-port N] [--user U --password P] [--pin CERT|SHA256] "
                    "[--insecure] [--frames N] [--seconds S] URL\n");
    return 2;
}

struct Count {
    RtspMedia media = RtspMedia::video;
    int frames = 0, keys = 0;
    size_t bytes = 0;
};

} // namespace

int main(int argc, char **argv)
{
    RtspOptions o;
    int want = 30, seconds = 20;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--insecure") {
            o.tls_verify = TlsVerify::none;
            continue;
        }
        if (a.rfind("--", 0) != 0) {
            o.url = a;
            continue;
        }
        if (!v)
            return usage();
        i++;
        if (a == "--transport") {
            std::string t = v;
            if (t == "udp")
                o.transport = RtspTransport::udp;
            else if (t == "tcp")
                o.transport = RtspTransport::tcp;
            else if (t == "http")
                o.transport = RtspTransport::http;
            else if (t == "https")
                o.transport = RtspTransport::https;
            else if (t == "multicast")
                o.transport = RtspTransport::multicast;
            else
                return usage();
        } else if (a == "--tunnel-port") {
            o.tunnel_port = atoi(v);
        } else if (a == "--user") {
            o.user = v;
        } else if (a == "--password") {
            o.password = v;
        } else if (a == "--pin") {
            o.tls_verify = TlsVerify::pinned;
            o.tls_pin = v;
        } else if (a == "--frames") {
            want = atoi(v);
        } else if (a == "--seconds") {
            seconds = atoi(v);
        } else {
            return usage();
        }
    }
    if (o.url.empty())
        return usage();

    auto src = rtsp_source_create();
    if (src->open(o, nullptr) != 0) {
        fprintf(stderr, "rtsp_play: %s: %s\n", rtsp_error_name(src->error()),
                src->error_text().c_str());
        return 1;
    }
    std::map<std::string, Count> counts;
    int video = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int rc = 0;
    while (video < want && std::chrono::steady_clock::now() < end) {
        RtspFrame f;
        int r = src->read(&f, 200);
        if (r < 0) {
            fprintf(stderr, "rtsp_play: %s: %s\n", rtsp_error_name(src->error()),
                    src->error_text().c_str());
            rc = 1;
            break;
        }
        if (r == 0)
            continue;
        Count &c = counts[f.codec];
        c.media = f.media;
        c.frames++;
        c.keys += f.key;
        c.bytes += f.data.size();
        video += f.media == RtspMedia::video;
    }
    src->close();
    for (const auto &[codec, c] : counts)
        printf("%s %s %d frames %zu bytes %d key\n", codec.c_str(),
               c.media == RtspMedia::video ? "video" : "audio", c.frames, c.bytes, c.keys);
    return rc == 0 && video >= want ? 0 : 1;
}
