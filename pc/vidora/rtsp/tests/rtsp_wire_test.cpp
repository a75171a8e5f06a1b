// The media source on the wire, against rtsptestd (GStreamer's RTSP server)
// and against small scripted servers that misbehave. ffprobe judges the
// pictures we hand out.
#include <vidora_rtsp/media_decoder.h>
#include <vidora_rtsp/rtsp_gate.h>
#include <vidora_rtsp/rtsp_source.h>

#include <cambase/base.h>
#include <cam_test/root.h>
#include <cam_test/rtsp_flood.h>
#include <cam_test/tone.h>
#include <cam_test/util.h>
#include <cam_test/skip.h>
#include <gtest/gtest.h>
#include <rtsp_test/cycles.h>
#include <rtsp_test/servers.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vidora;
using namespace rtsp_test;
using cam_test::count_of;
using cam_test::read_file;
using cam_test::wait_until;

namespace
{

const char *kUser = "admin";
/* Longer than 63 characters, with the characters that break naive quoting. */
const char *kPassword = "pa:ss w0rd\"@/%-that-is-rather-long-0123456789-0123456789-0123456789";

std::string g_dir;
TestServer *g_server;
std::string g_fingerprint;

class RtspWire : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/vidora_rtsp.XXXXXX";
        g_dir = mkdtemp(tmpl);
        /* A self-signed certificate for 127.0.0.1, made for this run. */
        ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                       g_dir + "/key.pem", "-out", g_dir + "/cert.pem", "-days", "2", "-subj",
                       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}),
                  0);
        ASSERT_EQ(run({"sh", "-c",
                       "openssl x509 -noout -fingerprint -sha256 -in '" + g_dir +
                           "/cert.pem' | sed 's/.*=//'"},
                      g_dir + "/fingerprint"),
                  0);
        g_fingerprint = read_file(g_dir + "/fingerprint");
        while (!g_fingerprint.empty() && isspace((unsigned char)g_fingerprint.back()))
            g_fingerprint.pop_back();

        g_server = new TestServer;
        int http = cam_test::free_port(), tls = cam_test::free_port();
        ASSERT_TRUE(
            g_server->start(g_dir, "server",
                            {"--http-port", std::to_string(http), "--tls-port", std::to_string(tls),
                             "--cert", g_dir + "/cert.pem", "--key", g_dir + "/key.pem", "--user",
                             kUser, "--password", kPassword}));
        g_server->http_port = http;
        g_server->tls_port = tls;
    }
    static void TearDownTestSuite()
    {
        delete g_server;
        g_server = nullptr;
        std::error_code ec;
        if (!getenv("CAM_KEEP_ROOT"))
            std::filesystem::remove_all(g_dir, ec);
    }

    static RtspOptions options(const std::string &path, RtspTransport t = RtspTransport::tcp)
    {
        RtspOptions o;
        o.url = g_server->url(path);
        o.transport = t;
        o.user = kUser;
        o.password = kPassword;
        if (t == RtspTransport::http)
            o.tunnel_port = g_server->http_port;
        if (t == RtspTransport::https) {
            o.tunnel_port = g_server->tls_port;
            o.tls_verify = TlsVerify::pinned;
            o.tls_pin = g_dir + "/cert.pem";
        }
        return o;
    }
};

struct Played {
    std::vector<RtspTrack> tracks;
    std::map<std::string, std::vector<RtspFrame>> frames; /* by codec */
    RtspError error = RtspError::none;
    std::string error_text;
};

/* A scripted server's stream over TCP, read with the given time-out. */
RtspOptions scripted(int port, int read_timeout_ms)
{
    RtspOptions o;
    o.url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    o.transport = RtspTransport::tcp;
    o.read_timeout_ms = read_timeout_ms;
    return o;
}

/* Hands every frame src gives over ms milliseconds to fn; stops early when
 * the source ends, or once enough() holds. */
template <typename Fn, typename Enough>
void read_until(RtspSource &src, int64_t ms, Fn fn, Enough enough)
{
    const int64_t t0 = now_ms();
    RtspFrame f;
    while (now_ms() - t0 < ms && !enough()) {
        const int r = src.read(&f, 100);
        if (r < 0)
            break;
        if (r == 1)
            fn(f);
    }
}
template <typename Fn> void read_for(RtspSource &src, int64_t ms, Fn fn)
{
    read_until(src, ms, fn, [] { return false; });
}

/* Opens, reads until every codec in want has its count, closes. */
int play(const RtspOptions &opt, const std::map<std::string, size_t> &want, Played *out)
{
    auto src = rtsp_source_create();
    std::atomic<bool> stop{false};
    if (src->open(opt, &stop) != 0) {
        out->error = src->error();
        out->error_text = src->error_text();
        return -1;
    }
    int64_t end = now_ms() + 20000;
    auto done = [&] {
        for (const auto &[codec, n] : want)
            if (out->frames[codec].size() < n)
                return false;
        return true;
    };
    int rc = 0;
    while (!done() && now_ms() < end) {
        RtspFrame f;
        int r = src->read(&f, 200);
        if (r < 0) {
            out->error = src->error();
            out->error_text = src->error_text();
            rc = -1;
            break;
        }
        if (r == 1)
            out->frames[f.codec].push_back(std::move(f));
    }
    out->tracks = src->tracks();
    src->close();
    return rc == 0 && done() ? 0 : -1;
}

/* ffprobe's view of a file of frames: "codec,width,height,frames". */
std::string probe(const std::string &path, const std::vector<std::string> &format = {})
{
    std::vector<std::string> args = {"ffprobe", "-v", "error"};
    args.insert(args.end(), format.begin(), format.end());
    for (const char *a : {"-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0"})
        args.push_back(a);
    args.push_back(path);
    std::string out = path + ".probe";
    unlink(out.c_str());
    run(args, out);
    std::string s = read_file(out);
    while (!s.empty() && isspace((unsigned char)s.back()))
        s.pop_back();
    return s;
}

std::string write_frames(const std::string &name, const std::vector<RtspFrame> &frames)
{
    std::string path = g_dir + "/" + name;
    std::string data;
    for (const RtspFrame &f : frames)
        data.append((const char *)f.data.data(), f.data.size());
    cam_test::write_file(path, data);
    return path;
}

/* Sign changes per second of 16-bit PCM: about 2000 for the 1 kHz tone. */
double crossings_per_second(const std::string &pcm)
{
    size_t n = pcm.size() / 2;
    if (n < 800)
        return 0;
    int changes = 0;
    int16_t prev = 0;
    /* Skip the decoder's first 100 ms while it adapts. */
    for (size_t i = 800; i < n; i++) {
        int16_t s;
        memcpy(&s, pcm.data() + 2 * i, 2);
        if ((s < 0) != (prev < 0))
            changes++;
        prev = s;
    }
    return changes * 8000.0 / (n - 800);
}

struct TransportCase {
    RtspTransport transport;
    const char *path;
    const char *logged;
    std::map<std::string, size_t> want;
};

TEST_F(RtspWire, EveryTransportPlaysAndTheServerSeesIt)
{
    const TransportCase cases[] = {
        {RtspTransport::udp, "/h264-pcmu", "UDP", {{"H264", 20}, {"PCMU", 10}}},
        {RtspTransport::tcp, "/mpeg4-g726", "TCP", {{"MP4V-ES", 20}, {"G726-32", 10}}},
        {RtspTransport::http, "/mjpeg", "HTTP", {{"JPEG", 10}}},
        {RtspTransport::https, "/h264", "HTTPS", {{"H264", 20}}},
    };
    for (const TransportCase &c : cases) {
        SCOPED_TRACE(c.logged);
        size_t log_at = read_file(g_server->log).size();
        Played p;
        ASSERT_EQ(play(options(c.path, c.transport), c.want, &p), 0) << p.error_text;

        std::string log = read_file(g_server->log).substr(log_at);
        EXPECT_EQ(count_of(log, std::string("SETUP ") + c.path + "/stream=0 transport=" + c.logged +
                                    " auth=Digest"),
                  1)
            << log;
        EXPECT_TRUE(wait_until(
            [&] {
                return count_of(read_file(g_server->log).substr(log_at),
                                std::string("TEARDOWN ") + c.path) == 1;
            },
            10000))
            << read_file(g_server->log).substr(log_at);

        ASSERT_EQ(p.tracks.size(), c.want.size());
        for (const RtspTrack &t : p.tracks)
            EXPECT_TRUE(c.want.count(t.codec)) << t.codec;
    }
}

TEST_F(RtspWire, FramesAreWholeAndDecodable)
{
    Played p;
    ASSERT_EQ(play(options("/h264-pcmu"), {{"H264", 40}, {"PCMU", 25}}, &p), 0) << p.error_text;
    /* The SDP's parameter sets are offered to the decoder. */
    ASSERT_FALSE(p.tracks.empty());
    EXPECT_FALSE(p.tracks[0].params["sprop-parameter-sets"].empty());
    EXPECT_EQ(p.tracks[0].clock_rate, 90000);
    auto &h264 = p.frames["H264"];
    ASSERT_TRUE(h264[0].key) << "the first access unit carries the parameter sets and an IDR";
    int keys = 0;
    for (size_t i = 0; i < h264.size(); i++) {
        keys += h264[i].key;
        if (i > 0) {
            EXPECT_GT(h264[i].time_us, h264[i - 1].time_us);
        }
    }
    EXPECT_GE(keys, 2); /* one IDR every 15 frames */
    EXPECT_EQ(probe(write_frames("bars.h264", h264)),
              "h264,320,240," + std::to_string(h264.size()));
    for (const RtspFrame &f : p.frames["PCMU"]) {
        EXPECT_EQ(f.media, RtspMedia::audio);
        EXPECT_TRUE(f.key);
    }

    Played m;
    ASSERT_EQ(play(options("/mpeg4-g726"), {{"MP4V-ES", 30}, {"G726-32", 40}}, &m), 0)
        << m.error_text;
    auto &mp4 = m.frames["MP4V-ES"];
    /* Decoding starts at the first I-VOP, as the viewer's decoder does. */
    size_t first = 0;
    while (first < mp4.size() && !mp4[first].key)
        first++;
    ASSERT_LT(first, mp4.size());
    std::vector<RtspFrame> from_key(mp4.begin() + first, mp4.end());
    std::string cfg = m.tracks[0].params["config"];
    ASSERT_FALSE(cfg.empty());
    EXPECT_EQ(probe(write_frames("bars.m4v", from_key), {"-f", "m4v"}),
              "mpeg4,320,240," + std::to_string(from_key.size()));

    /* G.726-32 as the camera packs it, first code in the high bits: decoded
     * that way it is the 1 kHz tone; read the other way round it is not. */
    std::string g726 = write_frames("tone.g726", m.frames["G726-32"]);
    for (const char *fmt : {"g726", "g726le"}) {
        std::string pcm = g726 + "." + fmt + ".pcm";
        ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-f", fmt, "-code_size", "4", "-sample_rate",
                       "8000", "-i", g726, "-f", "s16le", "-ac", "1", pcm}),
                  0);
        double x = crossings_per_second(read_file(pcm));
        if (std::string(fmt) == "g726") {
            EXPECT_NEAR(x, 2000, 100);
        } else {
            EXPECT_GT(std::abs(x - 2000), 300);
        }
    }

    Played j;
    ASSERT_EQ(play(options("/mjpeg"), {{"JPEG", 3}}, &j), 0) << j.error_text;
    EXPECT_EQ(probe(write_frames("bars.jpg", {j.frames["JPEG"][2]})), "mjpeg,320,240,1");
}

TEST_F(RtspWire, CredentialsAreCheckedAndDigestIsPreferred)
{
    RtspOptions bad = options("/mjpeg");
    bad.password = "wrong";
    Played p;
    EXPECT_EQ(play(bad, {{"JPEG", 1}}, &p), -1);
    EXPECT_EQ(p.error, RtspError::auth) << p.error_text;

    /* A server offering both schemes gets Digest; one offering only Basic
     * gets Basic. */
    for (const char *scheme : {"both", "basic"}) {
        SCOPED_TRACE(scheme);
        TestServer s;
        ASSERT_TRUE(s.start(g_dir, std::string("auth-") + scheme,
                            {"--user", kUser, "--password", kPassword, "--auth", scheme}));
        RtspOptions o = options("/mjpeg");
        o.url = s.url("/mjpeg");
        Played q;
        ASSERT_EQ(play(o, {{"JPEG", 2}}, &q), 0) << q.error_text;
        const char *used = std::string(scheme) == "both" ? "auth=Digest" : "auth=Basic";
        EXPECT_EQ(
            count_of(read_file(s.log), std::string("SETUP /mjpeg/stream=0 transport=TCP ") + used),
            1)
            << read_file(s.log);
    }

    /* Credentials in the URL serve when none are given apart. */
    RtspOptions in_url = options("/mjpeg");
    in_url.user.clear();
    in_url.password.clear();
    in_url.url = "rtsp://admin:pa%3Ass%20w0rd%22%40%2F%25-that-is-rather-long-0123456789-"
                 "0123456789-0123456789@127.0.0.1:" +
                 std::to_string(g_server->port) + "/mjpeg";
    Played r;
    EXPECT_EQ(play(in_url, {{"JPEG", 1}}, &r), 0) << r.error_text;
}

TEST_F(RtspWire, ASelfSignedCertificateIsRefusedUntilConfigured)
{
    struct Case {
        TlsVerify verify;
        std::string pin;
        bool plays;
    } cases[] = {
        {TlsVerify::system, "", false},
        {TlsVerify::pinned, std::string(64, 'a'), false},
        {TlsVerify::pinned, g_fingerprint, true},
        {TlsVerify::pinned, read_file(g_dir + "/cert.pem"), true},
        {TlsVerify::none, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pin.empty() ? std::to_string((int)c.verify) : c.pin.substr(0, 20));
        size_t log_at = read_file(g_server->log).size();
        RtspOptions o = options("/mjpeg", RtspTransport::https);
        o.tls_verify = c.verify;
        o.tls_pin = c.pin;
        Played p;
        int rc = play(o, {{"JPEG", 2}}, &p);
        if (c.plays) {
            EXPECT_EQ(rc, 0) << p.error_text;
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(p.error, RtspError::tls) << p.error_text;
            /* Refused before any request went through the tunnel. */
            EXPECT_EQ(read_file(g_server->log).substr(log_at).find("DESCRIBE"), std::string::npos);
        }
    }
    RtspOptions o = options("/mjpeg", RtspTransport::https);
    o.tls_pin = "not a certificate";
    auto src = rtsp_source_create();
    EXPECT_EQ(src->open(o, nullptr), -1);
    EXPECT_EQ(src->error(), RtspError::bad_url);
}

/* The colour at (x, y) of a BGR picture. */
struct Bgr {
    int b, g, r;
};
Bgr pixel(const DecodedPicture &p, int x, int y)
{
    const uint8_t *q = p.bgr.data() + ((size_t)y * p.width + x) * 3;
    return {q[0], q[1], q[2]};
}

/* SMPTE bars, top part: grey, yellow, cyan, green, magenta, red, blue, each
 * one seventh of the width. */
void expect_bars(const DecodedPicture &p)
{
    ASSERT_EQ(p.width, 320);
    ASSERT_EQ(p.height, 240);
    ASSERT_EQ(p.bgr.size(), 320u * 240 * 3);
    int y = 40, w = p.width / 7;
    Bgr grey = pixel(p, w / 2, y), yellow = pixel(p, w + w / 2, y),
        cyan = pixel(p, 2 * w + w / 2, y), blue = pixel(p, 6 * w + w / 2, y);
    EXPECT_GT(grey.b, 150);
    EXPECT_NEAR(grey.b, grey.r, 20);
    EXPECT_LT(yellow.b, 60);
    EXPECT_GT(yellow.g, 150);
    EXPECT_GT(yellow.r, 150);
    EXPECT_GT(cyan.b, 150);
    EXPECT_GT(cyan.g, 150);
    EXPECT_LT(cyan.r, 60);
    EXPECT_GT(blue.b, 150);
    EXPECT_LT(blue.g, 60);
    EXPECT_LT(blue.r, 60);
}

/* Writes the picture where a person can look at it (CAM_KEEP_ROOT keeps
 * the directory). */
void save_ppm(const DecodedPicture &p, const std::string &name)
{
    std::string head =
        "P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
    std::string body(p.bgr.size(), 0);
    for (size_t i = 0; i + 2 < p.bgr.size(); i += 3) {
        body[i] = (char)p.bgr[i + 2];
        body[i + 1] = (char)p.bgr[i + 1];
        body[i + 2] = (char)p.bgr[i];
    }
    cam_test::write_file(g_dir + "/" + name, head + body);
}

const RtspTrack *track_of(const Played &p, const char *codec)
{
    for (const RtspTrack &t : p.tracks)
        if (t.codec == codec)
            return &t;
    return nullptr;
}

TEST_F(RtspWire, H264DecodesFromTheSdpAndWaitsForAnIdr)
{
    Played p;
    ASSERT_EQ(play(options("/h264"), {{"H264", 40}}, &p), 0) << p.error_text;
    const RtspTrack *t = track_of(p, "H264");
    ASSERT_NE(t, nullptr);
    const auto &frames = p.frames["H264"];
    /* The second IDR, and the P frames before it. */
    size_t second_idr = 1;
    while (second_idr < frames.size() && !frames[second_idr].key)
        second_idr++;
    ASSERT_LT(second_idr, frames.size());

    /* Started mid-stream with the SDP's parameter sets: the P frames are
     * dropped, the IDR and everything after it decode. */
    auto dec = VideoDecoder::create(*t);
    ASSERT_TRUE(dec);
    DecodedPicture pic;
    int pictures = 0;
    for (size_t i = 1; i < frames.size(); i++) {
        int rc = dec->decode(frames[i], &pic);
        ASSERT_GE(rc, 0);
        if (i < second_idr) {
            EXPECT_EQ(rc, 0) << i;
        }
        pictures += rc;
        if (rc == 1 && pictures == 1) {
            EXPECT_EQ(pic.time_us, frames[i].time_us);
            expect_bars(pic);
            save_ppm(pic, "h264.ppm");
        }
    }
    EXPECT_EQ(dec->counts().waiting, second_idr - 1);
    EXPECT_EQ(pictures, (int)(frames.size() - second_idr));
    EXPECT_EQ(dec->counts().corrupt, 0u);

    /* Without them, it waits for the parameter sets in the stream, which
     * the camera sends in front of every IDR. */
    RtspTrack bare = *t;
    bare.params.clear();
    auto dec2 = VideoDecoder::create(bare);
    EXPECT_EQ(dec2->decode(frames[1], &pic), 0);
    EXPECT_EQ(dec2->decode(frames[second_idr], &pic), 1);
    expect_bars(pic);

    /* A damaged frame is dropped and counted; the next IDR brings the
     * pictures back. */
    auto dec3 = VideoDecoder::create(*t);
    ASSERT_EQ(dec3->decode(frames[0], &pic), 1);
    RtspFrame broken = frames[1];
    for (size_t i = broken.data.size() / 3; i < broken.data.size(); i++)
        broken.data[i] = (uint8_t)(i * 37);
    broken.data.resize(broken.data.size() * 2 / 3);
    EXPECT_EQ(dec3->decode(broken, &pic), 0);
    RtspFrame garbage = frames[2];
    garbage.data.assign({0, 0, 0, 1, 0x41, 0xff, 0xff, 0xff, 0xff, 0xff});
    EXPECT_EQ(dec3->decode(garbage, &pic), 0);
    EXPECT_GE(dec3->counts().corrupt, 1u);
    EXPECT_EQ(dec3->decode(frames[second_idr], &pic), 1);
    expect_bars(pic);
}

TEST_F(RtspWire, ARecordedFixtureReplaysThroughTheFake)
{
    std::string fixture = g_dir + "/h264-pcmu.fixture";
    std::string out = g_dir + "/record.out";
    ASSERT_EQ(run({CAM_BIN_DIR "/rtsp_play", "--transport", "tcp", "--user", kUser, "--password",
                   kPassword, "--frames", "20", "--record", fixture, g_server->url("/h264-pcmu")},
                  out),
              0)
        << read_file(out);
    FakeRtspSource fake;
    ASSERT_EQ(rtsp_fixture_load(fixture, &fake.fixture_tracks, &fake.fixture_frames), 0);
    ASSERT_EQ(fake.open(RtspOptions{}, nullptr), 0);
    ASSERT_EQ(fake.tracks().size(), 2u);
    auto dec = VideoDecoder::create(fake.tracks()[0]);
    ASSERT_TRUE(dec);
    RtspFrame f;
    DecodedPicture pic;
    int video = 0, audio = 0, pictures = 0;
    while (fake.read(&f, 10) == 1) {
        if (f.media == RtspMedia::video) {
            video++;
            pictures += dec->decode(f, &pic);
        } else {
            audio++;
        }
    }
    EXPECT_EQ(video, 20);
    EXPECT_GT(audio, 0);
    EXPECT_EQ(pictures, 20);
    expect_bars(pic);
}

/* Rows of a picture 360 wide are not a multiple of 16 pixels long: a
 * conversion to BGR that rounds a row up to 16 pixels writes past the end
 * of the picture, and the player dies in malloc within the first pictures. */
TEST_F(RtspWire, APictureOfAnOddWidthPlaysInThePlayer)
{
    std::string out = g_dir + "/narrow.out";
    ASSERT_EQ(run({CAM_BIN_DIR "/rtsp_play", "--transport", "tcp", "--user", kUser, "--password",
                   kPassword, "--decode", "--seconds", "5", "--picture", g_dir + "/narrow.ppm",
                   g_server->url("/mjpeg360")},
                  out),
              0)
        << read_file(out);
    std::string said = read_file(out);
    EXPECT_NE(said.find("pictures 360x240"), std::string::npos) << said;
    EXPECT_NE(said.find("corrupt 0"), std::string::npos) << said;
    EXPECT_EQ(read_file(g_dir + "/narrow.ppm").rfind("P6\n360 240\n", 0), 0u);

    /* A picture that cannot be written whole (a full disk) is no success. */
    ASSERT_EQ(run({CAM_BIN_DIR "/rtsp_play", "--transport", "tcp", "--user", kUser, "--password",
                   kPassword, "--decode", "--seconds", "2", "--picture", "/dev/full",
                   g_server->url("/mjpeg360")},
                  out),
              1)
        << read_file(out);
    said = read_file(out);
    EXPECT_NE(said.find("rtsp_play: cannot write /dev/full: No space left on device"),
              std::string::npos)
        << said;
}

TEST_F(RtspWire, Mpeg4AndJpegDecodeToBars)
{
    Played m;
    ASSERT_EQ(play(options("/mpeg4"), {{"MP4V-ES", 40}}, &m), 0) << m.error_text;
    const auto &frames = m.frames["MP4V-ES"];
    auto dec = VideoDecoder::create(*track_of(m, "MP4V-ES"));
    ASSERT_TRUE(dec);
    DecodedPicture pic;
    int pictures = 0;
    /* From the second frame on: decoding waits for the next configuration. */
    for (size_t i = 1; i < frames.size(); i++)
        pictures += dec->decode(frames[i], &pic);
    EXPECT_GT(dec->counts().waiting, 0u);
    EXPECT_GT(pictures, 0);
    EXPECT_EQ(pictures + dec->counts().waiting, frames.size() - 1);
    EXPECT_EQ(dec->counts().corrupt, 0u);
    expect_bars(pic);
    save_ppm(pic, "mpeg4.ppm");

    Played j;
    ASSERT_EQ(play(options("/mjpeg"), {{"JPEG", 5}}, &j), 0) << j.error_text;
    auto jdec = VideoDecoder::create(*track_of(j, "JPEG"));
    for (const RtspFrame &f : j.frames["JPEG"])
        EXPECT_EQ(jdec->decode(f, &pic), 1);
    expect_bars(pic);
    save_ppm(pic, "mjpeg.ppm");
    RtspFrame cut = j.frames["JPEG"][0];
    cut.data.resize(cut.data.size() / 4);
    EXPECT_EQ(jdec->decode(cut, &pic), 0);
    EXPECT_EQ(jdec->counts().corrupt, 1u);

    EXPECT_FALSE(VideoDecoder::create(RtspTrack{RtspMedia::video, "H263", 90000, {}}));
}

TEST_F(RtspWire, AudioDecodesToTheTone)
{
    Played p;
    ASSERT_EQ(play(options("/mpeg4-g726"), {{"G726-32", 40}}, &p), 0) << p.error_text;
    Played u;
    ASSERT_EQ(play(options("/pcmu"), {{"PCMU", 40}}, &u), 0) << u.error_text;
    struct Case {
        Played *played;
        const char *codec;
        int code;
        size_t per_byte;
    } cases[] = {{&p, "G726-32", 98, 4}, {&u, "PCMU", 0, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codec);
        auto dec = AudioDecoder::create(*track_of(*c.played, c.codec));
        ASSERT_TRUE(dec);
        EXPECT_EQ(dec->codec_code(), c.code);
        std::string all;
        std::vector<uint8_t> pcm;
        for (const RtspFrame &f : c.played->frames[c.codec]) {
            EXPECT_EQ(dec->decode(f, &pcm), (int)(f.data.size() * c.per_byte));
            all.append((const char *)pcm.data(), pcm.size());
        }
        EXPECT_NEAR(crossings_per_second(all), 2000, 100);
        RtspFrame empty;
        EXPECT_EQ(dec->decode(empty, &pcm), 0);
    }
}

/* AAC from GStreamer's encoder and payloader at 8 and 16 kHz: the SDP's
 * config sets the decoder up, and the tone comes out at 8 kHz either way.
 * Set up for 8 kHz mono instead (no config), the 16 kHz stream is not the
 * tone. */
TEST_F(RtspWire, AacDecodesToTheToneAtTheRateTheSdpGives)
{
    for (const char *path : {"/h264-aac", "/h264-aac16"}) {
        SCOPED_TRACE(path);
        Played p;
        ASSERT_EQ(play(options(path), {{"H264", 5}, {"MPEG4-GENERIC", 25}}, &p), 0) << p.error_text;
        const RtspTrack *t = track_of(p, "MPEG4-GENERIC");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->media, RtspMedia::audio);
        ASSERT_FALSE(t->params.at("config").empty());
        const bool sixteen = std::string(path) == "/h264-aac16";
        EXPECT_EQ(t->clock_rate, sixteen ? 16000 : 8000);
        RtspTrack bare = *t;
        bare.params.erase("config");
        for (const RtspTrack *track : {t, (const RtspTrack *)&bare}) {
            auto dec = AudioDecoder::create(*track);
            ASSERT_TRUE(dec);
            EXPECT_EQ(dec->codec_code(), 103);
            std::string all;
            std::vector<uint8_t> pcm;
            for (const RtspFrame &f : p.frames["MPEG4-GENERIC"]) {
                EXPECT_GE(dec->decode(f, &pcm), 0);
                all.append((const char *)pcm.data(), pcm.size());
            }
            const double tone = cam_test::energy_at(cam_test::samples_of(all), 1000);
            if (track == t || !sixteen) {
                EXPECT_EQ(dec->counts().corrupt, 0u);
                EXPECT_GE(tone, 0.9);
                /* 1024 samples a frame at the camera's rate, 8000 out. */
                EXPECT_NEAR((double)all.size() / 2,
                            p.frames["MPEG4-GENERIC"].size() * 1024.0 * 8000 /
                                (sixteen && track == t ? 16000 : 8000),
                            1024);
            } else {
                EXPECT_LT(tone, 0.5);
            }
        }
    }
}

TEST_F(RtspWire, StopDuringDescribeReturnsAtOnce)
{
    for (RtspTransport t : {RtspTransport::tcp, RtspTransport::http}) {
        SilentListener silent;
        RtspOptions o;
        o.url = "rtsp://127.0.0.1:" + std::to_string(silent.port) + "/live";
        o.transport = t;
        auto src = rtsp_source_create();
        std::atomic<bool> stop{false};
        std::atomic<int64_t> returned{0};
        int rc = 0;
        std::thread th([&] {
            rc = src->open(o, &stop);
            returned = now_ms();
        });
        /* Well inside the wait for the answer. */
        ASSERT_TRUE(wait_until([&] { return !silent.accepted.empty(); }, 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int64_t stopped_at = now_ms();
        stop = true;
        th.join();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(src->error(), RtspError::stopped);
        /* at once: not at the end of the wait for the answer (15 s) */
        EXPECT_LE(returned - stopped_at, 3000) << "Stop waited for the answer";
        int64_t t0 = now_ms();
        src->close();
        EXPECT_LE(now_ms() - t0, 3000) << "close waited for the answer";
    }
}

TEST_F(RtspWire, ASilentServerTimesOutAfterTheReadTimeout)
{
    SilentListener silent;
    RtspOptions o = scripted(silent.port, 1000);
    auto src = rtsp_source_create();
    int64_t t0 = now_ms();
    EXPECT_EQ(src->open(o, nullptr), -1);
    EXPECT_EQ(src->error(), RtspError::timeout) << src->error_text();
    EXPECT_GE(now_ms() - t0, 900);
    EXPECT_LT(now_ms() - t0, 10000);

    /* And nobody listening at all. */
    o.url = "rtsp://127.0.0.1:" + std::to_string(cam_test::free_port()) + "/live";
    EXPECT_EQ(src->open(o, nullptr), -1);
    EXPECT_EQ(src->error(), RtspError::refused) << src->error_text();
}

TEST_F(RtspWire, OpenCloseCyclesLeaveNothingBehind)
{
    auto cycle = [&] {
        auto src = rtsp_source_create();
        ASSERT_EQ(src->open(options("/mjpeg"), nullptr), 0) << src->error_text();
        RtspFrame f;
        int r = 0;
        for (int i = 0; i < 100 && r == 0; i++)
            r = src->read(&f, 100);
        ASSERT_EQ(r, 1) << src->error_text();
        src->close();
    };
    expect_cycles_leave_nothing(cycle);
}

TEST_F(RtspWire, OnlyTheFormatsTheViewerPlaysAreSetUp)
{
    /* AMR audio beside H.264 video: the video alone is set up. */
    {
        ScriptedServer s(
            ScriptedServer::formats,
            "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\na=fmtp:97 octet-align=1\r\n"
            "a=control:track1\r\n"
            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track2\r\n");
        RtspOptions o = scripted(s.port, 3000);
        auto src = rtsp_source_create();
        ASSERT_EQ(src->open(o, nullptr), 0) << src->error_text();
        ASSERT_EQ(src->tracks().size(), 1u);
        EXPECT_EQ(src->tracks()[0].codec, "H264");
        src->close();
        std::lock_guard<std::mutex> lk(s.mu);
        ASSERT_EQ(s.setups.size(), 1u);
        EXPECT_NE(s.setups[0].find("track2"), std::string::npos) << s.setups[0];
    }
    /* MPEG audio alone: nothing to play. */
    {
        ScriptedServer s(ScriptedServer::formats,
                         "m=audio 0 RTP/AVP 14\r\na=rtpmap:14 MPA/90000\r\na=control:track1\r\n");
        RtspOptions o = scripted(s.port, 3000);
        auto src = rtsp_source_create();
        EXPECT_EQ(src->open(o, nullptr), -1);
        EXPECT_EQ(src->error(), RtspError::no_media) << src->error_text();
        std::lock_guard<std::mutex> lk(s.mu);
        EXPECT_TRUE(s.setups.empty());
    }
}

TEST_F(RtspWire, MisbehavingServersGiveErrorsNotCrashes)
{
    for (auto mode :
         {ScriptedServer::garbage, ScriptedServer::huge_header, ScriptedServer::truncated_rtp}) {
        SCOPED_TRACE((int)mode);
        ScriptedServer s(mode);
        RtspOptions o = scripted(s.port, 2000);
        auto src = rtsp_source_create();
        int64_t t0 = now_ms();
        int rc = src->open(o, nullptr);
        if (mode != ScriptedServer::truncated_rtp) {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(src->error(), RtspError::none);
        } else {
            /* The set-up itself was fine; the stream then ends in an error
             * without a single frame. */
            ASSERT_EQ(rc, 0) << src->error_text();
            RtspFrame f;
            int r = 0;
            while (r == 0 && now_ms() - t0 < 30000)
                r = src->read(&f, 100);
            EXPECT_EQ(r, -1);
            EXPECT_NE(src->error(), RtspError::none);
        }
        src->close();
        /* Bounded, not fast: a megabyte of header is slow to parse under
         * the sanitizers. */
        EXPECT_LT(now_ms() - t0, 60000);
    }
}

// AU headers that lie never reach the depayloader (which trusts them and
// crashed on some): the stream plays on, and the sound AUs between them
// come out whole; the AAC decoder takes them (garbage as sound) in its
// stride.
TEST_F(RtspWire, HostileAacHeadersAreDroppedBeforeTheDepayloader)
{
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE(run);
        ScriptedServer s(ScriptedServer::hostile_au);
        RtspOptions o = scripted(s.port, 2000);
        auto src = rtsp_source_create();
        ASSERT_EQ(src->open(o, nullptr), 0) << src->error_text();
        ASSERT_EQ(src->tracks().size(), 1u);
        auto dec = AudioDecoder::create(src->tracks()[0]);
        ASSERT_TRUE(dec);
        std::vector<uint8_t> pcm;
        int whole = 0, frames = 0;
        read_for(*src, 5000, [&](const RtspFrame &f) {
            frames++;
            EXPECT_EQ(f.codec, "MPEG4-GENERIC");
            whole += f.data == std::vector<uint8_t>(20, 0xa5);
            EXPECT_GE(dec->decode(f, &pcm), 0);
        });
        EXPECT_GT(whole, 100) << frames << " frames";
        src->close();
    }
}

// A frame that runs on without its marker packet (an H.264 FU-A, an MPEG-4
// or JPEG frame, the fragments of an AAC access unit) is dropped once it
// passes its bound, whole up to and with its marker, and the frames after
// it play; a frame just below the bound plays whole. No frame above the
// bound ever reaches the reader.
struct LongFrame {
    const char *codec;
    const char *rtpmap;
    size_t frame_bytes;
    bool dropped;
};

/* A case for each frame: the long ones take many seconds each in a
 * sanitizer build on a loaded machine, more than one case's time-out for
 * all of them. */
class RtspWireLongFrame : public RtspWire, public testing::WithParamInterface<LongFrame>
{
};

void PrintTo(const LongFrame &f, std::ostream *os)
{
    *os << f.codec << ", " << f.frame_bytes << " bytes";
}

TEST_P(RtspWireLongFrame, AFrameThatDoesNotEndIsDroppedAtTheBound)
{
    const LongFrame &c = GetParam();
    const bool aac = std::string(c.codec) == "MPEG4-GENERIC";
    ScriptedServer s(ScriptedServer::long_frame,
                     std::string(aac ? "m=audio" : "m=video") + " 0 RTP/AVP 96\r\na=rtpmap:96 " +
                         c.rtpmap + "\r\n" +
                         (aac ? "a=fmtp:96 streamtype=5;mode=AAC-hbr;config=1588;"
                                "sizelength=16;indexlength=0;indexdeltalength=0\r\n"
                              : "") +
                         "a=control:track1\r\n");
    s.frame_bytes = c.frame_bytes;
    RtspOptions o = scripted(s.port, 60000); /* against a hang only */
    auto src = rtsp_source_create();
    ASSERT_EQ(src->open(o, nullptr), 0) << src->error_text();
    size_t largest = 0;
    int small = 0; /* five before the long frame, the rest after it */
    /* Until frames after the long one have played: a sanitizer build on
     * a loaded machine takes many seconds over a 16 MB frame. */
    read_until(
        *src, 120000,
        [&](const RtspFrame &f) {
            EXPECT_EQ(f.codec, c.codec);
            largest = std::max(largest, f.data.size());
            small += f.data.size() < 4096;
        },
        [&] { return small > 25; });
    const std::string ended = src->error_text();
    src->close();
    EXPECT_LE(largest, aac ? kRtspAuByteLimit : kRtspFrameByteLimit);
    EXPECT_GT(small, 25) << ended;
    if (c.dropped) {
        EXPECT_LT(largest, 4096u);
        EXPECT_GE(src->oversized_bytes_dropped(), 2 * kRtspFrameByteLimit);
    } else {
        EXPECT_GE(largest, c.frame_bytes);
        EXPECT_EQ(src->oversized_bytes_dropped(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, RtspWireLongFrame,
    testing::Values(LongFrame{"H264", "H264/90000", kRtspFrameByteLimit - 65536, false},
                    LongFrame{"H264", "H264/90000", 3 * kRtspFrameByteLimit, true},
                    LongFrame{"MP4V-ES", "MP4V-ES/90000", kRtspFrameByteLimit - 65536, false},
                    LongFrame{"MP4V-ES", "MP4V-ES/90000", 3 * kRtspFrameByteLimit, true},
                    LongFrame{"JPEG", "JPEG/90000", kRtspFrameByteLimit - 65536, false},
                    LongFrame{"JPEG", "JPEG/90000", 3 * kRtspFrameByteLimit, true},
                    LongFrame{"MPEG4-GENERIC", "MPEG4-GENERIC/8000/1", 65535, false},
                    LongFrame{"MPEG4-GENERIC", "MPEG4-GENERIC/8000/1", 3 * kRtspFrameByteLimit,
                              true}),
    [](const testing::TestParamInfo<LongFrame> &i) {
        std::string name = i.param.codec;
        for (char &ch : name)
            if (ch == '-')
                ch = '_';
        return name + (i.param.dropped ? "_past_the_bound" : "_below_the_bound");
    });

/* A camera whose RTP reaches the viewer over UDP, some packets out of order:
 * after the PLAY answer it sends `frames` H.264 frames of one packet each
 * (a lone IDR slice carrying its index), sequence numbers from 1, 10 ms
 * apart: the first ten in order while the viewer's pipeline takes shape,
 * then in each four the first 30 ms late (..., 9, 11, 12, 13, 10, 15, ...). */
struct ReorderingCamera {
    int fd = -1, port = 0;
    int frames = 42;
    std::thread th;
    std::atomic<bool> done{false};

    ReorderingCamera()
    {
        fd = listen_loopback(&port);
        th = std::thread([this] { serve(); });
    }
    ~ReorderingCamera()
    {
        done = true;
        th.join();
        close(fd);
    }

    void serve()
    {
        pollfd p = {fd, POLLIN, 0};
        while (!done && poll(&p, 1, 20) != 1) {
        }
        const int c = done ? -1 : accept(fd, nullptr, nullptr);
        if (c < 0)
            return;
        const int rtp = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string got;
        char buf[4096];
        while (!done) {
            size_t end = got.find("\r\n\r\n");
            if (end == std::string::npos) {
                pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 50) != 1)
                    continue;
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                got.append(buf, (size_t)n);
                continue;
            }
            const std::string req = got.substr(0, end + 4);
            got.erase(0, end + 4);
            const std::string method = req.substr(0, req.find(' '));
            const size_t cseq = req.find("CSeq:");
            std::string head =
                "RTSP/1.0 200 OK\r\nCSeq: " +
                std::to_string(cseq == std::string::npos ? 0 : atoi(req.c_str() + cseq + 5)) +
                "\r\n";
            if (method == "DESCRIBE") {
                const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\n"
                                        "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                                        "a=rtpmap:96 H264/90000\r\na=control:track1\r\n";
                ScriptedServer::send_all(
                    c, head + "Content-Type: application/sdp\r\nContent-Base: rtsp://127.0.0.1:" +
                           std::to_string(port) + "/live/\r\nContent-Length: " +
                           std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
            } else if (method == "SETUP") {
                const size_t at = req.find("client_port=");
                const int client = at == std::string::npos ? 0 : atoi(req.c_str() + at + 12);
                to.sin_port = htons((uint16_t)client);
                ScriptedServer::send_all(
                    c, head + "Transport: RTP/AVP;unicast;client_port=" + std::to_string(client) +
                           "-" + std::to_string(client + 1) + "\r\nSession: 12345678\r\n\r\n");
            } else if (method == "PLAY") {
                ScriptedServer::send_all(c, head + "Session: 12345678\r\n\r\n");
                for (int k = 0; k < frames && !done; k++) {
                    const int i = k < 10 ? k : 10 + (k - 10) / 4 * 4 + (k - 10 + 1) % 4;
                    const uint16_t seq = (uint16_t)(1 + i);
                    const uint32_t ts = (uint32_t)i * 3000;
                    const std::string pkt = ScriptedServer::rtp_packet(
                        seq, ts, std::string("\x65\x88\x80", 3) + (char)i);
                    sendto(rtp, pkt.data(), pkt.size(), 0, (const sockaddr *)&to, sizeof to);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            } else {
                ScriptedServer::send_all(c, head + "Public: OPTIONS, DESCRIBE, SETUP, PLAY, "
                                                   "TEARDOWN\r\n\r\n");
            }
        }
        close(rtp);
        close(c);
    }
};

// Packets that come out of order over UDP are put back in order before the
// depayloader: every frame comes out, in the order the camera made them.
TEST_F(RtspWire, ReorderedUdpPacketsComeOutInOrder)
{
    ReorderingCamera cam;
    RtspOptions o = scripted(cam.port, 5000);
    o.transport = RtspTransport::udp;
    /* A late packet is waited for as long as the viewer is told to wait: the
     * camera's "30 ms late" stretches when a loaded machine stalls its
     * sender, and a packet later than the wait is lost by design. The wait
     * here is far past any such stall. */
    o.latency_ms = 5000;
    auto src = rtsp_source_create();
    ASSERT_EQ(src->open(o, nullptr), 0) << src->error_text();
    std::vector<int> order;
    /* Until every frame the camera made has come (the bound only guards
     * against a hang). */
    read_until(
        *src, 60000,
        [&](const RtspFrame &f) {
            if (!f.data.empty())
                order.push_back(f.data.back());
        },
        [&] { return (int)order.size() >= cam.frames; });
    src->close();
    std::vector<int> made(cam.frames);
    for (int i = 0; i < cam.frames; i++)
        made[i] = i;
    EXPECT_EQ(order, made);
}

// A camera's redirect is followed only to its own host, a few times at most,
// and the credentials go only where the session began: another port is
// another origin. Every case ends within seconds.
TEST_F(RtspWire, RedirectsStayOnTheHostAndKeepTheCredentialsAtHome)
{
    ScriptedServer other(ScriptedServer::refuse_all);
    const std::string elsewhere = ":" + std::to_string(other.port) + "/live";
    struct Case {
        const char *name;
        std::string location; /* where the camera sends the viewer; "" itself */
        int opens;            /* 0: the open succeeds */
        RtspError error;
        bool other_asked; /* the server on the other port saw requests */
    } cases[] = {
        {"same origin", "/moved", 0, RtspError::none, false},
        {"another port", "rtsp://127.0.0.1" + elsewhere, -1, RtspError::auth, true},
        {"another host", "rtsp://localhost" + elsewhere, -1, RtspError::protocol, false},
        {"a loop", "", -1, RtspError::protocol, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int asked_before = other.requests;
        ScriptedServer s(ScriptedServer::redirect);
        const std::string self = "rtsp://127.0.0.1:" + std::to_string(s.port);
        s.location = c.location.empty()              ? self + "/live"
                     : c.location.rfind("/", 0) == 0 ? self + c.location
                                                     : c.location;
        RtspOptions o;
        o.url = self + "/live";
        o.transport = RtspTransport::tcp;
        o.user = kUser;
        o.password = kPassword;
        o.read_timeout_ms = 3000;
        auto src = rtsp_source_create();
        const int64_t t0 = now_ms();
        EXPECT_EQ(src->open(o, nullptr), c.opens) << src->error_text();
        if (c.opens != 0) {
            EXPECT_EQ(src->error(), c.error) << src->error_text();
        }
        EXPECT_LT(now_ms() - t0, 10000);
        src->close();
        /* The camera got the credentials it asked for; nobody else did. */
        EXPECT_GT(s.with_credentials.load(), 0);
        EXPECT_EQ(other.with_credentials.load(), 0);
        EXPECT_EQ(other.requests > asked_before, c.other_asked);
        /* The first connection and at most three redirects; the fourth is
         * refused as it connects, before anything is sent on it. */
        EXPECT_LE(s.connections.load(), 5);
    }
}

// A wrong password costs one authenticated request per Play: a camera that
// locks an account after a few failures does not lock it on one attempt.
TEST_F(RtspWire, AWrongPasswordIsTriedOnce)
{
    for (auto transport : {RtspTransport::tcp, RtspTransport::udp}) {
        ScriptedServer s(ScriptedServer::refuse_all);
        RtspOptions o;
        o.url = "rtsp://127.0.0.1:" + std::to_string(s.port) + "/live";
        o.transport = transport;
        o.user = "admin";
        o.password = "wrong";
        o.read_timeout_ms = 2000;
        auto src = rtsp_source_create();
        EXPECT_EQ(src->open(o, nullptr), -1);
        EXPECT_EQ(src->error(), RtspError::auth) << src->error_text();
        src->close();
        EXPECT_EQ(s.with_credentials.load(), 1) << s.requests.load() << " requests";
        EXPECT_LE(s.requests.load(), 2);
    }
}

// rtsp_play --seconds alone plays for its seconds (no frame count of its
// own ends it early) and succeeds on the video that came.
TEST_F(RtspWire, RtspPlayWithSecondsAlonePlaysForItsSeconds)
{
    const std::string out = g_dir + "/seconds.out";
    const int64_t t0 = now_ms();
    EXPECT_EQ(run({CAM_BIN_DIR "/rtsp_play", "--transport", "tcp", "--user", kUser, "--password",
                   kPassword, "--seconds", "3", g_server->url("/h264")},
                  out),
              0)
        << read_file(out);
    EXPECT_GE(now_ms() - t0, 3000) << read_file(out);
    EXPECT_NE(read_file(out).find("H264 video"), std::string::npos) << read_file(out);
}

class RtspMulticast : public MulticastTest
{
};

TEST_F(RtspMulticast, ReceivesFramesBetweenTwoNamespaces)
{
    Child client;
    ASSERT_EQ(client.start({"ip", "netns", "exec", ns.client, CAM_BIN_DIR "/rtsp_play",
                            "--transport", "multicast", "--frames", "20", "--every-track",
                            "--seconds", "60", "rtsp://10.213.0.1:8554/h264-pcmu"},
                           dir + "/client.out"),
              0);
    EXPECT_EQ(client.wait_exit(), 0) << read_file(dir + "/client.out");
    std::string out = read_file(dir + "/client.out");
    EXPECT_NE(out.find("H264 video"), std::string::npos) << out;
    EXPECT_NE(out.find("PCMU audio"), std::string::npos) << out;
    expect_multicast_session();
}

} // namespace

// A camera that never finishes a reply (an endless status line, header line,
// run of header lines or tunnel GET reply) or announces a body of two
// gigabytes is cut off where its reply passes a bound: the open fails at
// once with an error that says which, the camera sees every connection
// closed, and nothing of the session goes on reading after close().
TEST_F(RtspWire, RepliesPastTheirBoundsAreCutOff)
{
    struct Case {
        EndlessServer::Mode mode;
        RtspTransport transport;
        const char *reason;
    } cases[] = {
        {EndlessServer::header_lines, RtspTransport::tcp, "header lines"},
        {EndlessServer::status_line, RtspTransport::tcp, "status line"},
        {EndlessServer::header_line, RtspTransport::tcp, "header line"},
        {EndlessServer::tunnel_reply, RtspTransport::http, "header lines"},
        {EndlessServer::huge_body, RtspTransport::tcp, "body of 2000000000 bytes"},
        {EndlessServer::huge_body, RtspTransport::http, "body of 2000000000 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string((int)c.mode) + " " + std::to_string((int)c.transport));
        EndlessServer s(c.mode, 20000);
        RtspOptions o;
        o.url = "rtsp://127.0.0.1:" + std::to_string(s.port) + "/live";
        o.transport = c.transport;
        if (c.transport == RtspTransport::http)
            o.tunnel_port = s.port;
        o.read_timeout_ms = 5000;
        auto src = rtsp_source_create();
        const int64_t t0 = now_ms();
        EXPECT_EQ(src->open(o, nullptr), -1);
        EXPECT_EQ(src->error(), RtspError::protocol) << src->error_text();
        EXPECT_NE(src->error_text().find(c.reason), std::string::npos) << src->error_text();
        /* The bounds are passed within milliseconds at the server's pace,
         * long before the server stops sending (20 s). */
        EXPECT_LT(now_ms() - t0, 10000) << "the reply was read past its bound";
        const int64_t t1 = now_ms();
        src->close();
        src.reset();
        EXPECT_LE(now_ms() - t1, 3000) << "close waited for the endless reply";
        EXPECT_GE(s.connections.load(), 1);
        EXPECT_TRUE(wait_until([&] { return s.hung_up.load() == s.connections.load(); }, 10000))
            << s.hung_up.load() << " of " << s.connections.load() << " connections closed";
        /* Not a byte more is read than the bounds let through (and what the
         * sockets hold). */
        const int64_t sent = s.bytes_sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(s.bytes_sent.load(), sent);
        EXPECT_LT(sent, 8 << 20);
    }
}

// A reply that keeps every size bound but never ends: Stop returns at once
// during it, and left alone it is cut at the read time-out.
TEST_F(RtspWire, AReplyThatNeverEndsIsCutAtTheReadTimeout)
{
    for (bool stop_it : {true, false}) {
        SCOPED_TRACE(stop_it ? "stopped" : "left alone");
        EndlessServer s(EndlessServer::slow_lines, 20000);
        /* Stopped, it returns long before its time-out would cut it. */
        RtspOptions o = scripted(s.port, stop_it ? 15000 : 2000);
        auto src = rtsp_source_create();
        std::atomic<bool> stop{false};
        std::atomic<int64_t> returned{0};
        int rc = 0;
        const int64_t t0 = now_ms();
        std::thread th([&] {
            rc = src->open(o, &stop);
            returned = now_ms();
        });
        ASSERT_TRUE(wait_until([&] { return s.bytes_sent.load() > 0; }, 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const int64_t stopped_at = now_ms();
        stop = stop_it;
        th.join();
        EXPECT_EQ(rc, -1);
        if (stop_it) {
            EXPECT_EQ(src->error(), RtspError::stopped);
            EXPECT_LE(returned - stopped_at, 3000) << "Stop waited for the time-out";
        } else {
            EXPECT_EQ(src->error(), RtspError::protocol) << src->error_text();
            EXPECT_NE(src->error_text().find("took longer"), std::string::npos)
                << src->error_text();
            EXPECT_GE(returned - t0, 1900);
            EXPECT_LT(returned - t0, 12000) << "cut by the server's end (20 s), not the time-out";
        }
        const int64_t t1 = now_ms();
        src->close();
        src.reset();
        EXPECT_LE(now_ms() - t1, 5000) << "close waited for the endless reply";
        EXPECT_TRUE(wait_until([&] { return s.hung_up.load() == s.connections.load(); }, 10000));
    }
}

// The same cameras against a player that may hold little memory: a body of
// two gigabytes is never allocated, and the player reports the bound.
TEST_F(RtspWire, HostileRepliesCostNoMemory)
{
    const struct {
        EndlessServer::Mode mode;
        const char *reason;
    } cases[] = {
        {EndlessServer::huge_body, "body of 2000000000 bytes"},
        {EndlessServer::header_lines, "header lines"},
        {EndlessServer::tunnel_reply, "header lines"},
    };
    for (const auto &[mode, reason] : cases) {
        SCOPED_TRACE((int)mode);
        EndlessServer s(mode, 20000);
        const std::string out = g_dir + "/hostile-" + std::to_string((int)mode) + ".out";
        const bool tunnel = mode == EndlessServer::tunnel_reply;
        Child player;
        ASSERT_EQ(player.start({CAM_BIN_DIR "/rtsp_play", "--memory-limit", "256", "--transport",
                                tunnel ? "http" : "tcp", "--tunnel-port", std::to_string(s.port),
                                "--seconds", "10",
                                "rtsp://127.0.0.1:" + std::to_string(s.port) + "/live"},
                               out),
                  0);
        EXPECT_EQ(player.wait_exit(), 1) << read_file(out);
        EXPECT_NE(read_file(out).find(std::string("rtsp_play: ") +
                                      rtsp_error_name(RtspError::protocol) + ": "),
                  std::string::npos)
            << read_file(out);
        EXPECT_NE(read_file(out).find(reason), std::string::npos) << read_file(out);
    }
}

namespace
{

/* Sends one request on a connection of this process to the gate and reads
 * what comes back until the connection ends or ms pass. */
std::string own_request(int port, const std::string &request, int ms = 3000)
{
    cam::UniqueFd fd(cam_test::connect_loopback(port));
    if (!fd)
        return "no connection";
    send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    const int64_t end = now_ms() + ms;
    char buf[4096];
    while (now_ms() < end && got.find("\r\n\r\n") == std::string::npos) {
        pollfd p = {fd.get(), POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

int own_threads()
{
    return thread_count(getpid());
}

} // namespace

// The gate relays this process's own connections (rtspsrc's) and no other
// program's: a stranger's request never reaches the camera, gets nothing
// back and is not the session's failure. Idle connections of its own take
// no more than the gate's bound of threads, and the host a request names is
// the one the library's URL parser reads.
TEST_F(RtspWire, TheGateRelaysThisProcessAloneAndWithinItsBound)
{
    ScriptedServer server(ScriptedServer::formats);
    GateOptions go;
    go.host = "127.0.0.1";
    go.connect_timeout_ms = 20000;
    std::string error;
    auto gate = RtspGate::start(go, &error);
    ASSERT_TRUE(gate) << error;
    const std::string camera = "rtsp://127.0.0.1:" + std::to_string(server.port);

    const std::string out = g_dir + "/stranger.out";
    EXPECT_EQ(
        stranger_request(gate->port(), "OPTIONS " + camera + "/x RTSP/1.0\r\nCSeq: 1\r\n\r\n", out),
        0);
    EXPECT_EQ(read_file(out), "");
    EXPECT_EQ(server.connections.load(), 0);
    EXPECT_EQ(gate->failure(), GateFailure::none) << gate->failure_text();

    /* Forty idle connections of this process. */
    const int before = own_threads();
    std::vector<cam::UniqueFd> idle;
    for (int i = 0; i < 40; i++) {
        idle.emplace_back(cam_test::connect_loopback(gate->port()));
        ASSERT_TRUE(idle.back()) << "connection " << i;
    }
    /* Once the gate has taken all forty up: those past its bound are closed. */
    auto closed_by_gate = [&] {
        int n = 0;
        for (const cam::UniqueFd &fd : idle) {
            char c;
            n += recv(fd.get(), &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
        }
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return closed_by_gate() >= 40 - 8; }, 10000))
        << closed_by_gate() << " of 40 idle connections closed";
    EXPECT_LE(own_threads() - before, 8);
    idle.clear();
    ASSERT_TRUE(wait_until([&] { return own_threads() <= before; }, 10000));

    /* Its own request goes through once the idle ones are gone. */
    EXPECT_EQ(own_request(gate->port(), "OPTIONS " + camera + "/x RTSP/1.0\r\nCSeq: 1\r\n\r\n")
                  .rfind("RTSP/1.0 200 OK", 0),
              0u);
    EXPECT_EQ(server.connections.load(), 1);

    /* "?" ends the host: this names evil.invalid, not the camera. */
    own_request(gate->port(), "OPTIONS rtsp://evil.invalid?x@127.0.0.1:" +
                                  std::to_string(server.port) + "/ RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(server.connections.load(), 1);
    EXPECT_EQ(gate->failure(), GateFailure::target);
    EXPECT_NE(gate->failure_text().find("evil.invalid"), std::string::npos) << gate->failure_text();

    /* A request line past the gate's bound (8 KB) reaches no camera, even
     * when its end came in the same read as the bound. */
    EXPECT_EQ(own_request(gate->port(), "OPTIONS " + camera + "/" + std::string(9000, 'a') +
                                            " RTSP/1.0\r\nCSeq: 1\r\n\r\n"),
              "");
    EXPECT_EQ(server.connections.load(), 1);
}

namespace
{

/* CPU time this process has used, in milliseconds. */
int64_t cpu_ms()
{
    rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    return (int64_t)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
}

} // namespace

// A camera that offers thousands of media sections is refused at its SDP:
// the error comes at once, close is quick and nothing keeps a core busy
// afterwards. Of a few sections, only the first video and the first audio
// are set up.
TEST_F(RtspWire, OnlyOneVideoAndOneAudioSectionAreSetUpAndThousandsAreRefused)
{
    {
        ScriptedServer s(ScriptedServer::formats, media_sections(4000, 1000));
        auto src = rtsp_source_create();
        const int64_t t0 = now_ms();
        EXPECT_EQ(src->open(scripted(s.port, 20000), nullptr), -1);
        EXPECT_EQ(src->error(), RtspError::protocol) << src->error_text();
        EXPECT_NE(src->error_text().find("media sections"), std::string::npos) << src->error_text();
        /* at once: not after a time-out (20 s) */
        EXPECT_LT(now_ms() - t0, 10000) << "the refusal waited";
        const int64_t t1 = now_ms();
        src->close();
        src.reset();
        EXPECT_LE(now_ms() - t1, 5000) << "close waited";
        const int64_t c0 = cpu_ms();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_LT(cpu_ms() - c0, 200) << "ms of CPU in 2 s after close";
        std::lock_guard<std::mutex> lk(s.mu);
        EXPECT_TRUE(s.setups.empty());
    }
    {
        ScriptedServer s(ScriptedServer::formats, media_sections(3, 3));
        auto src = rtsp_source_create();
        ASSERT_EQ(src->open(scripted(s.port, 3000), nullptr), 0) << src->error_text();
        ASSERT_EQ(src->tracks().size(), 2u);
        EXPECT_EQ(src->tracks()[0].codec, "H264");
        EXPECT_EQ(src->tracks()[1].codec, "PCMU");
        src->close();
        std::lock_guard<std::mutex> lk(s.mu);
        ASSERT_EQ(s.setups.size(), 2u);
        EXPECT_TRUE(s.setups[0].ends_with("/track1")) << s.setups[0];
        EXPECT_TRUE(s.setups[1].ends_with("/track4")) << s.setups[1];
    }
}

namespace
{

/* Plays the scripted camera over t, sends three keep-alives, each answered
 * as `answer` says, and reads on: no error ends the session. */
void expect_the_session_lives(RtspTransport t, ScriptedServer::Answer answer)
{
    ScriptedServer s(ScriptedServer::formats);
    s.answer = answer;
    auto src = rtsp_source_create();
    RtspOptions o = scripted(s.port, 15000);
    o.transport = t;
    ASSERT_EQ(src->open(o, nullptr), 0) << src->error_text();
    const int before = s.options.load();
    for (int i = 1; i <= 3; i++) {
        src->keep_alive();
        EXPECT_TRUE(wait_until([&] { return s.options.load() == before + i; }, 10000)) << i;
    }
    RtspFrame f;
    const int64_t t0 = now_ms();
    int r = 0;
    while (r == 0 && now_ms() - t0 < 1500)
        r = src->read(&f, 100);
    EXPECT_EQ(r, 0) << src->error_text();
    EXPECT_EQ(src->error(), RtspError::none) << src->error_text();
    src->close();
}

} // namespace

// The keep-alive goes out on the session's RTSP connection as an OPTIONS of
// the gate's own; its reply reaches no one, and the session plays on.
TEST_F(RtspWire, AKeepAliveReachesTheCameraAndItsReplyStaysInTheGate)
{
    expect_the_session_lives(RtspTransport::tcp, ScriptedServer::Answer::once);
}

// A camera that answers the gate's keep-alive twice, or without a CSeq:
// every reply that can be the keep-alive's stays in the gate, and the
// session plays on. One that never answers it: the next keep-alives still
// go out, and the session plays on and closes.
TEST(RtspKeepAlive, RepliesThatCanBeTheKeepAlivesStayInTheGate)
{
    for (auto a : {ScriptedServer::Answer::twice, ScriptedServer::Answer::without_cseq,
                   ScriptedServer::Answer::never}) {
        SCOPED_TRACE((int)a);
        expect_the_session_lives(RtspTransport::tcp, a);
    }
}

// The same over multicast, the transport that lives on keep-alives. The
// test runs again in a network namespace of its own whose loopback carries
// the group, so that joining it sends nothing onto the machine's network.
TEST(RtspKeepAlive, AMulticastSessionLivesOnThroughOddKeepAliveReplies)
{
    if (!getenv("VIDORA_TEST_OWN_NETNS")) {
        if (geteuid() != 0)
            CAM_SKIP_WITHOUT_NAMESPACE() << "a network namespace needs root";
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        ASSERT_GT(n, 0);
        exe[n] = 0;
        /* A file of this run's own: two runs on one machine never share it. */
        char out_name[] = "/tmp/vidora_mcast_keepalive.XXXXXX";
        const int out_fd = mkstemp(out_name);
        ASSERT_GE(out_fd, 0);
        close(out_fd);
        const std::string out = out_name;
        setenv("VIDORA_TEST_OWN_NETNS", "1", 1);
        const int rc =
            run({"unshare", "-n", "sh", "-c",
                 "ip link set lo up && ip link set lo multicast on && "
                 "ip route add 224.0.0.0/4 dev lo && exec \"$0\" "
                 "--gtest_filter=RtspKeepAlive.AMulticastSessionLivesOnThroughOddKeepAliveReplies",
                 exe},
                out);
        unsetenv("VIDORA_TEST_OWN_NETNS");
        const std::string text = read_file(out);
        unlink(out.c_str());
        EXPECT_EQ(rc, 0) << text;
        EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
        return;
    }
    for (auto a : {ScriptedServer::Answer::twice, ScriptedServer::Answer::without_cseq,
                   ScriptedServer::Answer::never}) {
        SCOPED_TRACE((int)a);
        expect_the_session_lives(RtspTransport::multicast, a);
    }
}
