// rtsp_play: plays one RTSP stream through the viewer's media source and
// tells what arrived. A diagnostic tool, and the client half of tests that
// must run in another network namespace.
//
//   rtsp_play [--transport udp|tcp|http|https|multicast] [--tunnel-port N]
//             [--user U --password P] [--pin CERT|SHA256] [--insecure]
//             [--frames N] [--seconds S] [--every-track] [--decode]
//             [--picture FILE.ppm] [--record FILE] [--memory-limit MB] URL
//
// Reads until N video frames arrived or S seconds passed; prints one line
// per stream ("H264 video 30 frames 12345 bytes 2 key") and exits 0 when the
// video count was reached. Without either, 30 frames within 20 seconds;
// --seconds alone plays for its seconds and exits 0 when a video frame came;
// --frames alone waits 20 seconds at most. --every-track also waits (within
// the seconds) for a frame of every track the stream set up, and exits 0
// only when each brought one. --decode
// decodes the streams as well and adds a line per decoder ("H264 decoded 16
// pictures 320x240 waiting 14 corrupt 0"); --picture writes the last picture;
// --record writes the tracks and frames as a fixture for FakeRtspSource.
// --memory-limit allows the process MB of data beyond what it holds when it
// starts, so that a test sees an allocation a hostile camera caused fail.
#include <vidora_rtsp/media_decoder.h>
#include <vidora_rtsp/rtsp_source.h>

#include "data_limit.h"

#include <cambase/base.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace vidora;

namespace
{

int usage()
{
    fprintf(stderr, "usage: rtsp_play [--transport udp|tcp|http|https|multicast] "
                    "[--tunnel-port N] [--user U --password P] [--pin CERT|SHA256] "
                    "[--insecure] [--frames N] [--seconds S] [--every-track] [--decode] "
                    "[--picture FILE.ppm] [--record FILE] [--memory-limit MB] URL\n"
                    "  ends after N video frames (default 30) or S seconds (default 20); "
                    "--seconds without --frames plays for S seconds\n");
    return 2;
}

struct Count {
    RtspMedia media = RtspMedia::video;
    int frames = 0, keys = 0;
    size_t bytes = 0;
};

/* What the command line asks for. */
struct PlayArgs {
    RtspOptions o;
    int want = -1, seconds = -1; /* -1: not given */
    bool decode = false, frames_given = false;
    /* --seconds alone: play for its seconds, one video frame enough */
    bool whole_time = false;
    /* --every-track: a frame of each track is wanted too */
    bool every_track = false;
    long memory_mb = 0;
    std::string picture_path, record_path;
};

bool parse_transport(const std::string &t, RtspTransport *out)
{
    if (t == "udp")
        *out = RtspTransport::udp;
    else if (t == "tcp")
        *out = RtspTransport::tcp;
    else if (t == "http")
        *out = RtspTransport::http;
    else if (t == "https")
        *out = RtspTransport::https;
    else if (t == "multicast")
        *out = RtspTransport::multicast;
    else
        return false;
    return true;
}

/* An option that takes a value, with that value: false when it is no such
 * option or its value is bad. */
bool parse_valued_option(const std::string &a, const char *v, PlayArgs *args)
{
    RtspOptions &o = args->o;
    if (a == "--transport")
        return parse_transport(v, &o.transport);
    if (a == "--tunnel-port")
        return cam_parse_int_into(v, &o.tunnel_port, 0, 65535);
    if (a == "--user") {
        o.user = v;
    } else if (a == "--password") {
        o.password = v;
    } else if (a == "--pin") {
        o.tls_verify = TlsVerify::pinned;
        o.tls_pin = v;
    } else if (a == "--frames") {
        args->frames_given = true;
        return cam_parse_int_into(v, &args->want, 0, INT_MAX);
    } else if (a == "--record") {
        args->record_path = v;
    } else if (a == "--picture") {
        args->decode = true;
        args->picture_path = v;
    } else if (a == "--seconds") {
        return cam_parse_int_into(v, &args->seconds, 0, INT_MAX);
    } else if (a == "--memory-limit") {
        /* held where the limit's bytes still fit in a long */
        return cam_parse_int_into(v, &args->memory_mb, 0, LONG_MAX >> 21);
    } else {
        return false;
    }
    return true;
}

/* The command line, with the defaults of what it leaves out; false on a
 * bad one. */
bool parse_args(int argc, char **argv, PlayArgs *args)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--insecure") {
            args->o.tls_verify = TlsVerify::none;
            continue;
        }
        if (a == "--every-track") {
            args->every_track = true;
            continue;
        }
        if (a == "--decode") {
            args->decode = true;
            continue;
        }
        if (a.rfind("--", 0) != 0) {
            args->o.url = a;
            continue;
        }
        if (!v)
            return false;
        i++;
        if (!parse_valued_option(a, v, args))
            return false;
    }
    if (args->o.url.empty())
        return false;
    args->whole_time = !args->frames_given && args->seconds >= 0;
    if (!args->frames_given)
        args->want = args->whole_time ? 1 : 30;
    if (args->seconds < 0)
        args->seconds = 20;
    return true;
}

struct Decoders {
    std::map<std::string, std::unique_ptr<VideoDecoder>> video;
    std::map<std::string, std::unique_ptr<AudioDecoder>> audio;
};

/* A decoder for each track that has one. */
void make_decoders(const std::vector<RtspTrack> &tracks, Decoders *d)
{
    for (const RtspTrack &t : tracks) {
        if (auto v = VideoDecoder::create(t))
            d->video[t.codec] = std::move(v);
        else if (auto a = AudioDecoder::create(t))
            d->audio[t.codec] = std::move(a);
    }
}

/* What arrived while playing. */
struct Played {
    std::map<std::string, Count> counts;
    std::vector<RtspFrame> recorded;
    DecodedPicture picture; /* the last one decoded */
    std::vector<uint8_t> pcm;
    int video = 0; /* video frames */
};

/* Counts a frame, keeps it for the fixture and decodes it. */
void take_frame(const RtspFrame &f, const PlayArgs &args, Decoders &d, Played *p)
{
    Count &c = p->counts[f.codec];
    c.media = f.media;
    c.frames++;
    c.keys += f.key;
    c.bytes += f.data.size();
    p->video += f.media == RtspMedia::video;
    if (!args.record_path.empty())
        p->recorded.push_back(f);
    if (d.video.count(f.codec)) {
        DecodedPicture pic;
        if (d.video[f.codec]->decode(f, &pic) == 1)
            p->picture = std::move(pic);
    } else if (d.audio.count(f.codec)) {
        d.audio[f.codec]->decode(f, &p->pcm);
    }
}

/* Every track the stream set up has brought a frame. */
bool every_track_came(const std::vector<RtspTrack> &tracks, const Played &p)
{
    for (const RtspTrack &t : tracks)
        if (!p.counts.count(t.codec))
            return false;
    return true;
}

/* Reads frames until enough video came (and, when asked, a frame of every
 * track) or the time is over: 0, or 1 when the source failed. */
int play(RtspSource &src, const PlayArgs &args, Decoders &d, Played *p)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(args.seconds);
    const std::vector<RtspTrack> tracks = src.tracks();
    auto enough = [&] {
        return !args.whole_time && p->video >= args.want &&
               (!args.every_track || every_track_came(tracks, *p));
    };
    while (!enough() && std::chrono::steady_clock::now() < end) {
        RtspFrame f;
        int r = src.read(&f, 200);
        if (r < 0) {
            fprintf(stderr, "rtsp_play: %s: %s\n", rtsp_error_name(src.error()),
                    src.error_text().c_str());
            return 1;
        }
        if (r > 0)
            take_frame(f, args, d, p);
    }
    return 0;
}

void print_counts(const Played &p, const Decoders &d)
{
    for (const auto &[codec, c] : p.counts)
        printf("%s %s %d frames %zu bytes %d key\n", codec.c_str(),
               c.media == RtspMedia::video ? "video" : "audio", c.frames, c.bytes, c.keys);
    for (const auto &[codec, v] : d.video) {
        const DecoderCounts &n = v->counts();
        printf("%s decoded %llu pictures %dx%d waiting %llu corrupt %llu\n", codec.c_str(),
               (unsigned long long)n.pictures, p.picture.width, p.picture.height,
               (unsigned long long)n.waiting, (unsigned long long)n.corrupt);
    }
    for (const auto &[codec, a] : d.audio)
        printf("%s decoded %llu blocks\n", codec.c_str(), (unsigned long long)a->counts().pictures);
}

/* The picture as a binary PPM (RGB). False, with the reason on stderr, when
 * the file could not be made or written whole (a full disk shows only at
 * the close). */
bool write_picture(const std::string &path, const DecodedPicture &picture)
{
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp) {
        fprintf(stderr, "rtsp_play: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::vector<uint8_t> rgb;
    rgb.reserve(picture.bgr.size());
    for (size_t i = 0; i + 2 < picture.bgr.size(); i += 3)
        rgb.insert(rgb.end(), {picture.bgr[i + 2], picture.bgr[i + 1], picture.bgr[i]});
    bool ok = fprintf(fp, "P6\n%d %d\n255\n", picture.width, picture.height) > 0 &&
              fwrite(rgb.data(), 1, rgb.size(), fp) == rgb.size();
    int err = ok ? 0 : errno;
    if (fclose(fp) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok)
        fprintf(stderr, "rtsp_play: cannot write %s: %s\n", path.c_str(), strerror(err));
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    PlayArgs args;
    if (!parse_args(argc, argv, &args))
        return usage();

    auto src = rtsp_source_create();
    if (args.memory_mb > 0) {
        if (vidora_rtsp_tools::limit_data_to_now_plus(args.memory_mb) != 0) {
            perror("rtsp_play: setrlimit");
            return 2;
        }
    }
    if (src->open(args.o, nullptr) != 0) {
        fprintf(stderr, "rtsp_play: %s: %s\n", rtsp_error_name(src->error()),
                src->error_text().c_str());
        return 1;
    }
    Decoders decoders;
    if (args.decode)
        make_decoders(src->tracks(), &decoders);
    Played played;
    int rc = play(*src, args, decoders, &played);
    std::vector<RtspTrack> tracks = src->tracks();
    src->close();
    if (!args.record_path.empty() &&
        rtsp_fixture_save(args.record_path, tracks, played.recorded) != 0) {
        fprintf(stderr, "rtsp_play: cannot write %s\n", args.record_path.c_str());
        rc = 1;
    }
    print_counts(played, decoders);
    if (!args.picture_path.empty() && played.picture.width > 0 &&
        !write_picture(args.picture_path, played.picture))
        rc = 1;
    bool whole =
        played.video >= args.want && (!args.every_track || every_track_came(tracks, played));
    return rc == 0 && whole ? 0 : 1;
}
