// rtsp_play: plays one RTSP stream through the viewer's media source and
// tells what arrived. A diagnostic tool, and the client half of tests that
// must run in another network namespace.
//
//   rtsp_play [--transport udp|tcp|http|https|multicast] [--tunnel-port N]
//             [--user U --password P] [--pin CERT|SHA256] [--insecure]
//             [--frames N] [--seconds S] [--decode] [--picture FILE.ppm]
//             [--record FILE] [--memory-limit MB] URL
//
// Reads until N video frames arrived or S seconds passed; prints one line
// per stream ("H264 video 30 frames 12345 bytes 2 key") and exits 0 when the
// video count was reached. Without either, 30 frames within 20 seconds;
// --seconds alone plays for its seconds and exits 0 when a video frame came;
// --frames alone waits 20 seconds at most. --decode
// decodes the streams as well and adds a line per decoder ("H264 decoded 16
// pictures 320x240 waiting 14 corrupt 0"); --picture writes the last picture;
// --record writes the tracks and frames as a fixture for FakeRtspSource.
// --memory-limit allows the process MB of data beyond what it holds when it
// starts, so that a test sees an allocation a hostile camera caused fail.
#include <vidora_rtsp/media_decoder.h>
#include <vidora_rtsp/rtsp_source.h>

#include "data_limit.h"

#include <cambase/base.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

using namespace vidora;

namespace
{

int usage()
{
    fprintf(stderr, "usage: rtsp_play [--transport udp|tcp|http|https|multicast] "
                    "[--tunnel-port N] [--user U --password P] [--pin CERT|SHA256] "
                    "[--insecure] [--frames N] [--seconds S] [--decode] [--picture FILE.ppm] "
                    "[--record FILE] [--memory-limit MB] URL\n"
                    "  ends after N video frames (default 30) or S seconds (default 20); "
                    "--seconds without --frames plays for S seconds\n");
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
    int want = -1, seconds = -1; /* -1: not given */
    bool decode = false, frames_given = false;
    long memory_mb = 0;
    std::string picture_path, record_path;
    std::vector<RtspFrame> recorded;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--insecure") {
            o.tls_verify = TlsVerify::none;
            continue;
        }
        if (a == "--decode") {
            decode = true;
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
            if (!cam_parse_int_into(v, &o.tunnel_port, 0, 65535))
                return usage();
        } else if (a == "--user") {
            o.user = v;
        } else if (a == "--password") {
            o.password = v;
        } else if (a == "--pin") {
            o.tls_verify = TlsVerify::pinned;
            o.tls_pin = v;
        } else if (a == "--frames") {
            if (!cam_parse_int_into(v, &want, 0, INT_MAX))
                return usage();
            frames_given = true;
        } else if (a == "--record") {
            record_path = v;
        } else if (a == "--picture") {
            decode = true;
            picture_path = v;
        } else if (a == "--seconds") {
            if (!cam_parse_int_into(v, &seconds, 0, INT_MAX))
                return usage();
        } else if (a == "--memory-limit") {
            /* held where the limit's bytes still fit in a long */
            if (!cam_parse_int_into(v, &memory_mb, 0, LONG_MAX >> 21))
                return usage();
        } else {
            return usage();
        }
    }
    if (o.url.empty())
        return usage();
    /* --seconds alone plays for its seconds, and one video frame is enough
     * for success. */
    const bool whole_time = !frames_given && seconds >= 0;
    if (!frames_given)
        want = whole_time ? 1 : 30;
    if (seconds < 0)
        seconds = 20;

    auto src = rtsp_source_create();
    if (memory_mb > 0) {
        if (vidora_rtsp_tools::limit_data_to_now_plus(memory_mb) != 0) {
            perror("rtsp_play: setrlimit");
            return 2;
        }
    }
    if (src->open(o, nullptr) != 0) {
        fprintf(stderr, "rtsp_play: %s: %s\n", rtsp_error_name(src->error()),
                src->error_text().c_str());
        return 1;
    }
    std::map<std::string, Count> counts;
    std::map<std::string, std::unique_ptr<VideoDecoder>> video_decoders;
    std::map<std::string, std::unique_ptr<AudioDecoder>> audio_decoders;
    if (decode) {
        for (const RtspTrack &t : src->tracks()) {
            if (auto v = VideoDecoder::create(t))
                video_decoders[t.codec] = std::move(v);
            else if (auto a = AudioDecoder::create(t))
                audio_decoders[t.codec] = std::move(a);
        }
    }
    DecodedPicture picture;
    std::vector<uint8_t> pcm;
    int video = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int rc = 0;
    while ((whole_time || video < want) && std::chrono::steady_clock::now() < end) {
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
        if (!record_path.empty())
            recorded.push_back(f);
        if (video_decoders.count(f.codec)) {
            DecodedPicture pic;
            if (video_decoders[f.codec]->decode(f, &pic) == 1)
                picture = std::move(pic);
        } else if (audio_decoders.count(f.codec)) {
            audio_decoders[f.codec]->decode(f, &pcm);
        }
    }
    std::vector<RtspTrack> tracks = src->tracks();
    src->close();
    if (!record_path.empty() && rtsp_fixture_save(record_path, tracks, recorded) != 0) {
        fprintf(stderr, "rtsp_play: cannot write %s\n", record_path.c_str());
        rc = 1;
    }
    for (const auto &[codec, c] : counts)
        printf("%s %s %d frames %zu bytes %d key\n", codec.c_str(),
               c.media == RtspMedia::video ? "video" : "audio", c.frames, c.bytes, c.keys);
    for (const auto &[codec, d] : video_decoders) {
        const DecoderCounts &n = d->counts();
        printf("%s decoded %llu pictures %dx%d waiting %llu corrupt %llu\n", codec.c_str(),
               (unsigned long long)n.pictures, picture.width, picture.height,
               (unsigned long long)n.waiting, (unsigned long long)n.corrupt);
    }
    for (const auto &[codec, d] : audio_decoders)
        printf("%s decoded %llu blocks\n", codec.c_str(), (unsigned long long)d->counts().pictures);
    if (!picture_path.empty() && picture.width > 0) {
        FILE *fp = fopen(picture_path.c_str(), "wb");
        if (fp) {
            fprintf(fp, "P6\n%d %d\n255\n", picture.width, picture.height);
            for (size_t i = 0; i + 2 < picture.bgr.size(); i += 3) {
                const uint8_t rgb[3] = {picture.bgr[i + 2], picture.bgr[i + 1], picture.bgr[i]};
                fwrite(rgb, 1, 3, fp);
            }
            fclose(fp);
        }
    }
    return rc == 0 && video >= want ? 0 : 1;
}
