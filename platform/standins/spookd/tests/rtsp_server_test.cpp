// The RTSP side against real clients: H.264 frames from x264 go in by call
// number, ffprobe (the oracle) plays them over each transport, and the
// server's notices say when a stream is watched.
#include <gtest/gtest.h>

#include <cam_test/child.h>
#include <cam_test/root.h>
#include <cam_test/rtsp_flood.h>
#include <cam_test/util.h>

#include <algorithm>
#include <atomic>
#include <glib.h>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <chrono>
#include <csignal>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <x264.h>
}

#include <cambase/base.h>
#include "rtsp_internal.h"
#include "rtsp_server.h"
#include "spook_conf.h"

namespace
{

struct Frame {
    std::vector<uint8_t> bytes;
    bool key;
};

/* One GOP of a moving gradient at w x h, Annex B, SPS/PPS before the IDR. */
std::vector<Frame> encode_h264(int w, int h, int count, int gop)
{
    x264_param_t p;
    x264_param_default_preset(&p, "ultrafast", "zerolatency");
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_I420;
    p.i_threads = 1;
    p.i_log_level = X264_LOG_NONE;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    p.i_keyint_max = gop;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    x264_param_apply_profile(&p, "baseline");
    x264_t *enc = x264_encoder_open(&p);
    x264_picture_t pic, out;
    x264_picture_alloc(&pic, X264_CSP_I420, w, h);
    std::vector<Frame> frames;
    for (int i = 0; i < count; i++) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                pic.img.plane[0][y * pic.img.i_stride[0] + x] = (uint8_t)(x + y + i * 4);
        memset(pic.img.plane[1], 128, pic.img.i_stride[1] * h / 2);
        memset(pic.img.plane[2], 128, pic.img.i_stride[2] * h / 2);
        pic.i_pts = i;
        x264_nal_t *nal;
        int n;
        int size = x264_encoder_encode(enc, &nal, &n, &pic, &out);
        if (size > 0)
            frames.push_back({std::vector<uint8_t>(nal[0].p_payload, nal[0].p_payload + size),
                              out.b_keyframe != 0});
    }
    x264_picture_clean(&pic);
    x264_encoder_close(enc);
    return frames;
}

using cam_test::free_port;

/* What a starter of the server puts in its environment: a GLib before 2.76
 * keeps freed slices in caches of its own unless told to take them from
 * malloc. */
std::vector<std::string> server_env(const cam_test::TempRoot &root)
{
    std::vector<std::string> env = {"CAM_SYSLOG_FILE=" + root.path("/spookd.log")};
    if (glib_check_version(2, 76, 0))
        env.push_back("G_SLICE=always-malloc");
    return env;
}

const char *CONF = "Port 0;\nRtpRange 0 0;\n"
                   "Input External { Format \"h264\"; CallNumber 100; Output profile0; }\n"
                   "Input External { Format \"h264\"; CallNumber 101; Output profile1; }\n"
                   /* an audio stream that never connects leaves the video playable */
                   "Input External { Format \"g711u\"; CallNumber 201; Output audio0; }\n"
                   "RTSP-Handler Live { Path \"/media.amp\"; Alias \"/h264/media.amp\";\n"
                   "  PathProperty \"resolution\" \"vga,640x480\" 1; Default 1;\n"
                   "  Track \"profile0\"; Track \"audio0\"; }\n"
                   "RTSP-Handler Live { Path \"/media.amp\";\n"
                   "  Alias \"/h264/media.amp?resolution=qvga\";\n"
                   "  PathProperty \"resolution\" \"qvga,320x240\" 0; Track \"profile1\"; }\n";

/* A running server with a paced feeder for calls 100 (640x480) and 101
 * (320x240), and with `Audio::on` the G.711 stream 201 (a track of
 * "/h264/media.amp") connected and sending. */
enum class Audio { off, on };
/* The feeder's key frames: every 25th frame, or (as the daemon with a long
 * GOP) only the first and one for each key request the server sends, or
 * the first alone (a daemon deaf to key requests). */
enum class Keys { gop, on_request, ignored };

class RtspServerTest : public testing::Test
{
  protected:
    void start(const std::string &extra = "", Audio audio = Audio::off, Keys keys = Keys::gop)
    {
        SpookConf conf;
        std::string err;
        ASSERT_EQ(spook_conf_parse(std::string(CONF) + extra, &conf, &err), 0) << err;
        srv_ = rtsp_server_create(conf, &err);
        ASSERT_NE(srv_, nullptr) << err;
        /* the link has both video streams, as the daemon registers them */
        rtsp_server_set_present(srv_, 100, true);
        rtsp_server_set_present(srv_, 101, true);
        if (audio == Audio::on)
            rtsp_server_set_present(srv_, 201, true);
        feed_[0] = encode_h264(640, 480, 25, 25);
        feed_[1] = encode_h264(320, 240, 25, 25);
        feeder_ = std::thread([this, audio, keys] {
            bool key_asked[2] = {true, true};
            for (size_t i = 0; !stop_; i++) {
                if (keys != Keys::gop)
                    for (const RtspNotice &n : rtsp_server_take_notices(srv_))
                        if (keys == Keys::on_request && n.kind == RtspNotice::key &&
                            (n.call == 100 || n.call == 101))
                            key_asked[n.call - 100] = true;
                for (int c = 0; c < 2; c++) {
                    /* on request: the key frame, or the GOP's other frames in turn */
                    const Frame &f = keys == Keys::gop ? feed_[c][i % feed_[c].size()]
                                     : key_asked[c]    ? feed_[c][0]
                                                       : feed_[c][1 + i % (feed_[c].size() - 1)];
                    key_asked[c] = false;
                    keys_made_[c] += f.key;
                    made_[c]++;
                    rtsp_server_push(srv_, 100 + c, f.bytes.data(), f.bytes.size(), f.key);
                }
                if (audio == Audio::on) /* 40 ms of 8 kHz mu-law silence */
                    rtsp_server_push(srv_, 201, silence_.data(), silence_.size(), true);
                if (keys == Keys::on_request) {
                    /* a request is answered at once, often within the
                     * millisecond it was made in */
                    struct pollfd p = {rtsp_server_notice_fd(srv_), POLLIN, 0};
                    poll(&p, 1, 40);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(40));
                }
            }
        });
    }
    void TearDown() override
    {
        stop_ = true;
        if (feeder_.joinable())
            feeder_.join();
        rtsp_server_destroy(srv_);
    }

    /* "codec,width,height" of the first video stream, or ffprobe's error */
    std::string probe(const std::string &path, const std::string &transport,
                      const std::string &user = "", int port = 0)
    {
        std::string url = "rtsp://" + user +
                          "127.0.0.1:" + std::to_string(port ? port : rtsp_server_port(srv_)) +
                          path;
        SpawnOptions o;
        o.timeout_ms = 20000;
        SpawnResult r = spawn({"ffprobe", "-v", "error", "-rtsp_transport", transport, "-timeout",
                               "5000000", "-select_streams", "v:0", "-show_entries",
                               "stream=codec_name,width,height", "-of", "csv=p=0", url},
                              o);
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ','))
            out.pop_back();
        return r.status == 0 ? out : "failed: " + r.err;
    }

    RtspServer *srv_ = nullptr;
    std::vector<Frame> feed_[2];
    std::vector<uint8_t> silence_ = std::vector<uint8_t>(320, 0xff);
    std::thread feeder_;
    std::atomic<bool> stop_{false};
    std::atomic<int> keys_made_[2] = {0, 0}; /* key frames pushed of calls 100 and 101 */
    std::atomic<int> made_[2] = {0, 0};      /* frames pushed of calls 100 and 101 */
};

TEST_F(RtspServerTest, ServesEachHandlerOverUdpAndTcpAndTellsWhenWatched)
{
    start();
    EXPECT_EQ(rtsp_server_watched(srv_, 100), 0);
    EXPECT_EQ(probe("/h264/media.amp", "udp"), "h264,640,480");
    EXPECT_EQ(probe("/h264/media.amp", "tcp"), "h264,640,480");
    EXPECT_EQ(probe("/h264/media.amp?resolution=qvga", "udp"), "h264,320,240");
    EXPECT_EQ(probe("/media.amp?resolution=320x240", "tcp"), "h264,320,240");
    EXPECT_EQ(probe("/media.amp", "tcp"), "h264,640,480");
    EXPECT_NE(probe("/nothing", "tcp").find("failed"), std::string::npos);

    /* every client came and went: the stream is watched no more (once the
     * server has seen the last one go) */
    int up = 0, down = 0;
    cam_test::wait_until(
        [&] {
            for (const RtspNotice &x : rtsp_server_take_notices(srv_))
                if (x.kind == RtspNotice::running && x.call == 100)
                    (x.value ? up : down)++;
            return up >= 1 && up == down && rtsp_server_watched(srv_, 100) == 0 &&
                   rtsp_server_watched(srv_, 101) == 0;
        },
        10000, 20);
    EXPECT_GE(up, 1);
    EXPECT_EQ(up, down);
    EXPECT_EQ(rtsp_server_watched(srv_, 100), 0);
    EXPECT_EQ(rtsp_server_watched(srv_, 101), 0);
}

TEST_F(RtspServerTest, HttpTunnelOnItsOwnPort)
{
    int port = free_port();
    start("HttpPort " + std::to_string(port) + ";\n");
    ASSERT_EQ(rtsp_server_http_port(srv_), port);
    EXPECT_EQ(probe("/h264/media.amp?resolution=qvga", "http", "", port), "h264,320,240");
    EXPECT_EQ(probe("/h264/media.amp", "http"), "h264,640,480") << "and on the RTSP port";
}

TEST_F(RtspServerTest, BasicAndDigestRefuseStrangers)
{
    for (const char *method : {"basic", "digest"}) {
        SCOPED_TRACE(method);
        start(std::string("Auth ") + method + "; User \"viewer\" \"s3cret\";\n");
        EXPECT_NE(probe("/h264/media.amp", "tcp").find("failed"), std::string::npos);
        EXPECT_NE(probe("/h264/media.amp", "tcp", "viewer:wrong@").find("failed"),
                  std::string::npos);
        EXPECT_EQ(probe("/h264/media.amp", "tcp", "viewer:s3cret@"), "h264,640,480");
        TearDown();
        stop_ = false;
        srv_ = nullptr;
    }
}

/* One RTSP request on a connection; the reply's head and body, "" when none
 * came within the read time-out. */
std::string rtsp_ask(int fd, const std::string &request)
{
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size())
        return "";
    std::string in;
    char buf[4096];
    for (;;) {
        size_t head = in.find("\r\n\r\n");
        if (head != std::string::npos) {
            size_t len = 0, at = in.find("Content-Length: ");
            if (at != std::string::npos && at < head)
                len = strtoul(in.c_str() + at + 16, nullptr, 10);
            if (in.size() >= head + 4 + len)
                return in;
        }
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0)
            return "";
        in.append(buf, (size_t)r);
    }
}

/* A multicast handler gives each track the group of its kind: the video the
 * video group, the audio the audio group. Only the SETUP replies are read (a
 * client on the server's own host cannot receive the group). */
TEST_F(RtspServerTest, MulticastTracksTakeTheGroupOfTheirKind)
{
    start("RTSP-Handler Live { Path \"/mc.amp\"; Track \"profile0\"; Track \"audio0\";\n"
          "  Multicast 1 0 \"239.255.78.2\" 15 51102;\n"
          "  Multicast 0 0 \"239.255.78.1\" 15 51100; }\n");
    /* the audio stream is connected and sends */
    rtsp_server_set_present(srv_, 201, true);
    std::atomic<bool> quiet{false};
    std::thread audio([&] {
        std::vector<uint8_t> block(160, 0xff);
        while (!quiet) {
            rtsp_server_push(srv_, 201, block.data(), block.size(), true);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    cam::UniqueFd conn(cam_test::connect_loopback(rtsp_server_port(srv_)));
    const int fd = conn.get();
    std::string url = "rtsp://127.0.0.1:" + std::to_string(rtsp_server_port(srv_)) + "/mc.amp";
    std::string sdp, video, audio_reply;
    if (fd >= 0) {
        sdp = rtsp_ask(fd, "DESCRIBE " + url +
                               " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
        size_t base = sdp.find("Content-Base: ");
        std::string content_base = base == std::string::npos
                                       ? url + "/"
                                       : sdp.substr(base + 14, sdp.find("\r\n", base) - base - 14);
        video = rtsp_ask(fd, "SETUP " + content_base +
                                 "stream=0 RTSP/1.0\r\nCSeq: 2\r\n"
                                 "Transport: RTP/AVP;multicast\r\n\r\n");
        size_t at = video.find("Session: ");
        std::string session = at == std::string::npos
                                  ? ""
                                  : video.substr(at + 9, video.find_first_of(";\r", at) - at - 9);
        audio_reply = rtsp_ask(fd, "SETUP " + content_base +
                                       "stream=1 RTSP/1.0\r\nCSeq: 3\r\n"
                                       "Transport: RTP/AVP;multicast\r\nSession: " +
                                       session + "\r\n\r\n");
    }
    conn.reset();
    quiet = true;
    audio.join();

    ASSERT_NE(sdp.find("m=audio"), std::string::npos) << sdp;
    EXPECT_NE(video.find("destination=239.255.78.1;ttl=15;port=51100-51101"), std::string::npos)
        << video;
    EXPECT_NE(audio_reply.find("destination=239.255.78.2;ttl=15;port=51102-51103"),
              std::string::npos)
        << audio_reply;
}

/* ---- hostile clients ---------------------------------------------------------------- */

/* A raw RTSP connection: requests written as given, answers read whole,
 * interleaved data counted and skipped; Digest answered when asked for. */
class RawRtsp
{
  public:
    ~RawRtsp() { shut(); }
    /* from: the local address to connect from ("127.0.0.9"), or any. */
    bool open(int port, const char *from = nullptr)
    {
        fd_ = cam_test::connect_loopback(port, from ? from : "");
        if (fd_ < 0)
            return false;
        /* An answer that never comes ends a read after 30 s: a stall's
         * guard, far past what a loaded machine takes to answer. */
        struct timeval rcv = {30, 0}, snd = {10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
        return true;
    }
    void shut()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    bool send_text(const std::string &t)
    {
        return send(fd_, t.data(), t.size(), MSG_NOSIGNAL) == (ssize_t)t.size();
    }
    /* A send that waits longer than ms fails. */
    void send_timeout(int ms)
    {
        struct timeval snd = {ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
    }
    /* The next answer's head and body; "" on a closed connection or time-out
     * (within_ms when given, however much interleaved data comes). */
    std::string answer(int within_ms = -1)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms);
        if (within_ms >= 0) {
            struct timeval tv = {0, 100000};
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        for (;;) {
            if (!in_.empty() && in_[0] == '$') {
                if (in_.size() >= 4) {
                    size_t n = ((uint8_t)in_[2] << 8) | (uint8_t)in_[3];
                    if (in_.size() >= 4 + n) {
                        take_packet(n);
                        continue;
                    }
                }
            } else {
                size_t head = in_.find("\r\n\r\n");
                if (head != std::string::npos) {
                    size_t len = 0, at = in_.find("Content-Length: ");
                    if (at != std::string::npos && at < head)
                        len = strtoul(in_.c_str() + at + 16, nullptr, 10);
                    if (in_.size() >= head + 4 + len) {
                        std::string out = in_.substr(0, head + 4 + len);
                        in_.erase(0, head + 4 + len);
                        return out;
                    }
                }
            }
            if (within_ms < 0 ? !fill() : !fill_or_wait(end))
                return "";
        }
    }
    /* The peer ended the connection within ms (after any answer). */
    bool ended(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        struct timeval tv = {0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        while (std::chrono::steady_clock::now() < end) {
            ssize_t r = recv(fd_, buf, sizeof buf, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
                return true;
        }
        return false;
    }
    /* Reads for ms and counts the interleaved bytes. */
    size_t drain(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        struct timeval tv = {0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        size_t before = data_bytes;
        while (std::chrono::steady_clock::now() < end) {
            if (fill())
                while (!in_.empty() && in_[0] == '$' && in_.size() >= 4) {
                    size_t n = ((uint8_t)in_[2] << 8) | (uint8_t)in_[3];
                    if (in_.size() < 4 + n)
                        break;
                    take_packet(n);
                }
        }
        return data_bytes - before;
    }
    /* One request; with credentials, a 401 is answered with Digest once. */
    std::string ask(const std::string &method, const std::string &url,
                    const std::string &headers = "", const std::string &user = "",
                    const std::string &password = "")
    {
        std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                          "\r\n" + auth_line(method, url, user, password) + headers + "\r\n";
        if (!send_text(req))
            return "";
        std::string a = answer();
        if (a.rfind("RTSP/1.0 401", 0) == 0 && !user.empty()) {
            size_t r = a.find("realm=\""), n = a.find("nonce=\"");
            if (r == std::string::npos || n == std::string::npos)
                return a;
            realm_ = a.substr(r + 7, a.find('"', r + 7) - r - 7);
            nonce_ = a.substr(n + 7, a.find('"', n + 7) - n - 7);
            return ask(method, url, headers, user, password);
        }
        return a;
    }
    /* Nothing came, nor is waiting to be read. */
    bool unanswered()
    {
        struct pollfd p = {fd_, POLLIN, 0};
        return in_.empty() && poll(&p, 1, 0) == 0;
    }
    static int status(const std::string &a) { return cam_test::status_of(a); }
    static std::string header(const std::string &a, const std::string &name)
    {
        return cam_test::header_of(a, name);
    }

    size_t data_bytes = 0;
    size_t frames = 0; /* RTP packets with the marker bit on channel 0: video frames */
    /* With keep_stamps: each video frame's RTP time stamp and when it came. */
    bool keep_stamps = false;
    std::vector<std::pair<uint32_t, std::chrono::steady_clock::time_point>> stamps;

  private:
    /* The interleaved packet of n bytes at the front of what came. */
    void take_packet(size_t n)
    {
        data_bytes += n;
        if (in_[1] == 0 && n >= 12 && ((uint8_t)in_[5] & 0x80)) {
            frames++;
            if (keep_stamps) {
                const auto *p = (const uint8_t *)in_.data() + 8;
                stamps.emplace_back((uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3],
                                    std::chrono::steady_clock::now());
            }
        }
        in_.erase(0, 4 + n);
    }
    /* false once the connection ended or the time is up */
    bool fill_or_wait(std::chrono::steady_clock::time_point end)
    {
        while (std::chrono::steady_clock::now() < end) {
            char buf[65536];
            ssize_t r = recv(fd_, buf, sizeof buf, 0);
            if (r > 0) {
                in_.append(buf, (size_t)r);
                return true;
            }
            if (r == 0 || (errno != EAGAIN && errno != EINTR))
                return false;
        }
        return false;
    }
    bool fill()
    {
        char buf[65536];
        ssize_t r = recv(fd_, buf, sizeof buf, 0);
        if (r <= 0)
            return false;
        in_.append(buf, (size_t)r);
        return true;
    }
    static std::string md5(const std::string &s)
    {
        gchar *h = g_compute_checksum_for_string(G_CHECKSUM_MD5, s.c_str(), -1);
        std::string out = h;
        g_free(h);
        return out;
    }
    std::string auth_line(const std::string &method, const std::string &url,
                          const std::string &user, const std::string &password)
    {
        if (user.empty() || nonce_.empty())
            return "";
        std::string response = md5(md5(user + ":" + realm_ + ":" + password) + ":" + nonce_ + ":" +
                                   md5(method + ":" + url));
        return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm_ +
               "\", nonce=\"" + nonce_ + "\", uri=\"" + url + "\", response=\"" + response +
               "\"\r\n";
    }

    int fd_ = -1;
    std::string in_;
    int cseq_ = 0;
    std::string realm_, nonce_;
};

/* A client that plays over TCP: DESCRIBE, SETUP of the video, PLAY. The
 * session id, or "" when any step failed. */
std::string play_tcp(RawRtsp &c, const std::string &url, const std::string &user = "",
                     const std::string &password = "", std::string *why = nullptr,
                     std::string *content_base = nullptr)
{
    std::string scratch;
    if (!why)
        why = &scratch;
    std::string d = c.ask("DESCRIBE", url, "Accept: application/sdp\r\n", user, password);
    *why = "DESCRIBE: " + d;
    if (RawRtsp::status(d) != 200)
        return "";
    std::string base = RawRtsp::header(d, "Content-Base");
    if (base.empty())
        base = url + "/";
    if (content_base)
        *content_base = base;
    std::string s = c.ask("SETUP", base + "stream=0", "Transport: RTP/AVP/TCP;interleaved=0-1\r\n",
                          user, password);
    *why = "SETUP: " + s;
    std::string session = RawRtsp::header(s, "Session");
    if (RawRtsp::status(s) != 200 || session.empty())
        return "";
    std::string p = c.ask("PLAY", base, "Session: " + session + "\r\n", user, password);
    *why = "PLAY: " + p;
    return RawRtsp::status(p) == 200 ? session : "";
}

/* One good client keeps playing while others stall, flood and never read:
 * DESCRIBEs of a stream the link has, but that sends nothing, end in 503; a
 * header that never ends ends in 431; viewers that stop reading lose their
 * own packets; the good client is served all along. */
TEST_F(RtspServerTest, HostileClientsDoNotHoldAGoodClientBack)
{
    start("Input External { Format \"h264\"; CallNumber 102; Output still; }\n"
          "RTSP-Handler Live { Path \"/still.amp\"; Track \"still\"; }\n");
    int port = rtsp_server_port(srv_);
    std::string still = "rtsp://127.0.0.1:" + std::to_string(port) + "/still.amp";
    std::string live = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";

    /* a stream the link does not have: 503 at once */
    {
        RawRtsp c;
        ASSERT_TRUE(c.open(port));
        EXPECT_EQ(RawRtsp::status(c.ask("DESCRIBE", still)), 503);
    }
    /* the link has it now, but it sends no frame */
    rtsp_server_set_present(srv_, 102, true);

    std::atomic<bool> stop{false};
    std::vector<std::thread> hostile;
    std::atomic<int> stalled_503{0}, flood_431{0}, viewers{0};
    for (int i = 0; i < 5; i++)
        hostile.emplace_back([&] {
            RawRtsp c;
            if (c.open(port) && RawRtsp::status(c.ask("DESCRIBE", still)) == 503)
                stalled_503++;
        });
    hostile.emplace_back([&] {
        RawRtsp c;
        if (!c.open(port) || !c.send_text("DESCRIBE " + live + " RTSP/1.0\r\nCSeq: 1\r\n"))
            return;
        std::string line = "X-Flood: " + std::string(200, 'x') + "\r\n";
        std::string chunk;
        for (int k = 0; k < 50; k++)
            chunk += line;
        while (!stop && c.send_text(chunk)) {
        }
        if (RawRtsp::status(c.answer()) == 431)
            flood_431++;
    });
    std::vector<std::unique_ptr<RawRtsp>> idle;
    std::string why;
    for (int i = 0; i < 20; i++) {
        idle.push_back(std::make_unique<RawRtsp>());
        if (idle.back()->open(port) && !play_tcp(*idle.back(), live, "", "", &why).empty())
            viewers++; /* and never reads again */
        else
            ADD_FAILURE() << "viewer " << i << ": " << why;
    }

    EXPECT_EQ(probe("/h264/media.amp", "tcp"), "h264,640,480");
    EXPECT_EQ(probe("/h264/media.amp", "udp"), "h264,640,480");
    stop = true;
    for (std::thread &t : hostile)
        t.join();
    EXPECT_EQ(stalled_503, 5);
    EXPECT_EQ(flood_431, 1);
    EXPECT_EQ(viewers, 20);
}

/* With users, a viewer's DESCRIBE is answered like everyone's: 503 at once
 * for a stream the link does not have, and 503 after the short wait for one
 * it has that sends nothing; never left without an answer. */
TEST_F(RtspServerTest, AViewerIsToldOfAStreamThatCannotPlay)
{
    gchar *b64 = g_base64_encode((const guchar *)"viewer:s3cret", 13);
    const std::string basic = b64;
    g_free(b64);
    for (const char *method : {"basic", "digest"}) {
        SCOPED_TRACE(method);
        start(std::string("Auth ") + method + "; User \"viewer\" \"s3cret\";\n" +
              "Input External { Format \"h264\"; CallNumber 102; Output still; }\n"
              "RTSP-Handler Live { Path \"/still.amp\"; Track \"still\"; }\n");
        std::string still =
            "rtsp://127.0.0.1:" + std::to_string(rtsp_server_port(srv_)) + "/still.amp";
        for (bool present : {false, true}) {
            rtsp_server_set_present(srv_, 102, present);
            RawRtsp c;
            ASSERT_TRUE(c.open(rtsp_server_port(srv_)));
            std::string a = method == std::string("basic")
                                ? c.ask("DESCRIBE", still, "Authorization: Basic " + basic + "\r\n")
                                : c.ask("DESCRIBE", still, "", "viewer", "s3cret");
            EXPECT_EQ(RawRtsp::status(a), 503) << (present ? "present, silent" : "absent");
        }
        TearDown();
        stop_ = false;
        srv_ = nullptr;
    }
}

/* Viewers that set up only the video of a stream with audio: ten that join
 * an idle stream together and an ffmpeg viewer all play, and meanwhile the
 * stream answers everyone else (all tracks, any of its addresses). */
TEST_F(RtspServerTest, VideoOnlyViewersOfAStreamWithAudioLeaveItToEveryone)
{
    start("", Audio::on);
    int port = rtsp_server_port(srv_);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";

    const int JOINERS = 10;
    std::vector<std::unique_ptr<RawRtsp>> joiners;
    std::vector<std::string> why(JOINERS);
    std::vector<int> played(JOINERS, 0);
    std::vector<std::thread> starts;
    for (int i = 0; i < JOINERS; i++) {
        joiners.push_back(std::make_unique<RawRtsp>());
        starts.emplace_back([&, i] {
            played[i] =
                joiners[i]->open(port) && !play_tcp(*joiners[i], url, "", "", &why[i]).empty();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread &t : starts)
        t.join();
    for (int i = 0; i < JOINERS; i++)
        EXPECT_TRUE(played[i]) << "joiner " << i << ": " << why[i];

    SpawnResult ff;
    std::thread viewer([&] {
        SpawnOptions o;
        o.timeout_ms = 30000;
        ff = spawn({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                    "-allowed_media_types", "video", "-timeout", "5000000", "-i", url, "-t", "5",
                    "-f", "null", "-"},
                   o);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(probe("/h264/media.amp", "tcp"), "h264,640,480");
    EXPECT_EQ(probe("/media.amp", "udp"), "h264,640,480");
    viewer.join();
    EXPECT_EQ(ff.status, 0) << ff.err;
    for (int i = 0; i < JOINERS; i++)
        EXPECT_TRUE(!played[i] || joiners[i]->drain(500) > 0) << "joiner " << i;
}

/* A client thread that starts MS late, as on a loaded machine. */
template <int MS> static int start_late(void *(*run)(void *), void *arg, size_t)
{
    std::thread([run, arg] {
        std::this_thread::sleep_for(std::chrono::milliseconds(MS));
        run(arg);
    }).detach();
    return 0;
}

/* The request bound holds whichever transport carries the requests: a
 * header that never ends, sent base64 on an HTTP tunnel's POST, is answered
 * 431 on its GET, and the tunnel is closed. Also when the POST's flood
 * passes the bound before the server has joined the POST to its GET (its
 * thread starts late). */
TEST_F(RtspServerTest, AnEndlessHeaderThroughTheTunnelIsRefused)
{
    start();
    int port = rtsp_server_port(srv_);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    /* base64 of whole groups of three bytes runs on from one piece to the next */
    auto b64 = [](std::string text) {
        while (text.size() % 3)
            text.insert(text.size() - 2, " ");
        gchar *e = g_base64_encode((const guchar *)text.data(), text.size());
        std::string out = e;
        g_free(e);
        return out;
    };
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "the POST's thread starts late" : "the POST's thread starts at once");
        const std::string cookie = late ? "floodtunnel0002" : "floodtunnel0001";
        RawRtsp get, post;
        ASSERT_TRUE(get.open(port));
        ASSERT_TRUE(get.send_text("GET /h264/media.amp HTTP/1.0\r\nx-sessioncookie: " + cookie +
                                  "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n"));
        ASSERT_EQ(get.answer().rfind("HTTP/1.0 200", 0), 0u);
        if (late)
            rtsp_server_set_thread_starter(srv_, start_late<600>);
        ASSERT_TRUE(post.open(port));
        ASSERT_TRUE(post.send_text("POST /h264/media.amp HTTP/1.0\r\nx-sessioncookie: " + cookie +
                                   "\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                                   "Content-Length: 32767\r\n\r\n"));
        std::atomic<bool> stop{false};
        std::atomic<size_t> sent{0};
        std::thread flood([&] {
            std::string chunk;
            for (int k = 0; k < 50; k++)
                chunk += "X-Flood: " + std::string(200, 'x') + "\r\n";
            std::string piece = b64(chunk);
            if (!post.send_text(b64("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n")))
                return;
            /* far past the bound, and bounded */
            while (!stop && sent < (32u << 20) && post.send_text(piece))
                sent += piece.size();
        });
        std::string a = get.answer();
        stop = true;
        post.shut();
        flood.join();
        rtsp_server_set_thread_starter(srv_, nullptr);
        EXPECT_EQ(RawRtsp::status(a), 431) << a << " after " << sent << " bytes";
        EXPECT_EQ(get.answer(), "") << "the tunnel is closed";
    }
    /* the server goes on */
    EXPECT_EQ(probe("/h264/media.amp", "tcp"), "h264,640,480");
}

/* More DESCRIBEs wait for a silent stream than the server has client threads:
 * another client is answered meanwhile, while they all still wait, and they
 * end in 503. */
TEST_F(RtspServerTest, WaitsForASilentStreamHoldNoOtherClient)
{
    start("Input External { Format \"h264\"; CallNumber 102; Output still; }\n"
          "RTSP-Handler Live { Path \"/still.amp\"; Track \"still\"; }\n");
    rtsp_server_set_present(srv_, 102, true); /* on the link, but it sends nothing */
    int port = rtsp_server_port(srv_);
    std::string still = "rtsp://127.0.0.1:" + std::to_string(port) + "/still.amp";
    const int STALLS = 12;
    const long threads = cam_test::proc_status(getpid(), "Threads:");
    std::vector<std::unique_ptr<RawRtsp>> stalls;
    for (int i = 0; i < STALLS; i++) {
        stalls.push_back(std::make_unique<RawRtsp>());
        ASSERT_TRUE(stalls.back()->open(port));
        ASSERT_TRUE(stalls.back()->send_text("DESCRIBE " + still + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    }
    /* the daemon is asked for the stream (once: the waits share the key
     * frame they ask for), and the DESCRIBEs wait for it */
    int asked = 0;
    ASSERT_TRUE(cam_test::wait_until(
        [&] {
            for (const RtspNotice &n : rtsp_server_take_notices(srv_))
                asked += n.call == 102 && n.value == 1;
            return asked >= 1;
        },
        10000));
    /* Every stall taken up (each client has a thread of its own) before the
     * OPTIONS comes; a server that makes them share threads never gets there,
     * and its OPTIONS then waits behind them. */
    cam_test::wait_until(
        [&] { return cam_test::proc_status(getpid(), "Threads:") >= threads + STALLS; }, 2000);
    RawRtsp other;
    ASSERT_TRUE(other.open(port));
    EXPECT_EQ(RawRtsp::status(other.ask("OPTIONS", still)), 200);
    int waiting = 0;
    for (auto &c : stalls)
        waiting += c->unanswered();
    EXPECT_EQ(waiting, STALLS) << "the OPTIONS came after the stalls' answers";
    for (auto &c : stalls)
        EXPECT_EQ(RawRtsp::status(c->answer()), 503);
}

/* The value of a format parameter (name=value in its fmtp line) an SDP
 * gives, "" without one. */
std::string sdp_param(const std::string &describe, const std::string &name)
{
    size_t at = describe.find(name + "=");
    if (at == std::string::npos)
        return "";
    at += name.size() + 1;
    return describe.substr(at, describe.find_first_of(";\r\n", at) - at);
}

/* The sprop-parameter-sets a frame carries: its SPS and PPS (NAL types 7
 * and 8) in base64, comma-separated, as an SDP gives them. */

std::string frame_sprop(const std::vector<uint8_t> &f)
{
    std::vector<size_t> starts; /* of each NAL unit, after its 00 00 01 */
    for (size_t i = 0; i + 3 <= f.size(); i++)
        if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1)
            starts.push_back(i + 3);
    std::string out;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : f.size();
        while (end > starts[k] && f[end - 1] == 0)
            end--;
        int type = f[starts[k]] & 0x1f;
        if (type != 7 && type != 8)
            continue;
        gchar *b64 = g_base64_encode(f.data() + starts[k], end - starts[k]);
        out += (out.empty() ? "" : ",") + std::string(b64);
        g_free(b64);
    }
    return out;
}

/* A stream that played and stopped is described at once from the parameter
 * sets it sent, and the daemon is asked for it on that DESCRIBE; what the
 * daemon then sends plays in ffprobe. Parameter sets of a connection that
 * ended describe nothing: after the stream connects again, its DESCRIBE
 * waits for its own key frame (here of another size) and gives its sets. */
TEST_F(RtspServerTest, AStoppedStreamIsDescribedAtOnceFromItsParameterSets)
{
    start("Input External { Format \"h264\"; CallNumber 102; Output still; }\n"
          "RTSP-Handler Live { Path \"/still.amp\"; Track \"still\"; }\n");
    rtsp_server_set_present(srv_, 102, true);
    const std::vector<Frame> qvga = encode_h264(320, 240, 25, 25);
    const std::vector<Frame> vga = encode_h264(640, 480, 25, 25);
    ASSERT_TRUE(qvga[0].key && vga[0].key);
    ASSERT_NE(frame_sprop(qvga[0].bytes), frame_sprop(vga[0].bytes));
    /* It ran once, and stopped longer ago than a kept picture stays fresh. */
    rtsp_server_push(srv_, 102, qvga[0].bytes.data(), qvga[0].bytes.size(), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    rtsp_server_take_notices(srv_);

    /* The daemon's side: asked for the stream, it sends `feed` from a key
     * frame on, its first frame a while later (an encoder that starts), and
     * none before the first DESCRIBE below has its answer. */
    std::atomic<const std::vector<Frame> *> feed{&qvga};
    std::atomic<int> asked{0};
    std::atomic<bool> done{false};
    std::atomic<bool> described{false};
    std::thread daemon([&] {
        bool running = false;
        auto first = std::chrono::steady_clock::now();
        for (size_t i = 0; !done; std::this_thread::sleep_for(std::chrono::milliseconds(40))) {
            for (const RtspNotice &n : rtsp_server_take_notices(srv_))
                if (n.kind == RtspNotice::running && n.call == 102) {
                    running = n.value == 1;
                    asked += running;
                    i = 0;
                    first = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
                }
            if (!running || !described || std::chrono::steady_clock::now() < first)
                continue;
            const Frame &f = (*feed)[i++ % feed.load()->size()];
            rtsp_server_push(srv_, 102, f.bytes.data(), f.bytes.size(), f.key);
        }
    });
    const std::string still =
        "rtsp://127.0.0.1:" + std::to_string(rtsp_server_port(srv_)) + "/still.amp";
    {
        /* Answered before the daemon's first frame: one that waited for a
         * key frame would end in 503 (none comes before its answer). */
        RawRtsp c;
        ASSERT_TRUE(c.open(rtsp_server_port(srv_)));
        std::string d = c.ask("DESCRIBE", still);
        described = true;
        EXPECT_EQ(RawRtsp::status(d), 200) << "the DESCRIBE waited for a key frame: " << d;
        EXPECT_EQ(sdp_param(d, "sprop-parameter-sets"), frame_sprop(qvga[0].bytes));
        EXPECT_TRUE(cam_test::wait_until([&] { return asked >= 1; }, 2000))
            << "the daemon was not asked for the stream";
    }
    EXPECT_EQ(probe("/still.amp", "tcp"), "h264,320,240");
    EXPECT_EQ(probe("/still.amp", "udp"), "h264,320,240");

    /* The daemon restarted with another picture size. */
    rtsp_server_set_present(srv_, 102, false);
    rtsp_server_set_present(srv_, 102, true);
    feed = &vga;
    RawRtsp c;
    ASSERT_TRUE(c.open(rtsp_server_port(srv_)));
    std::string d = c.ask("DESCRIBE", still);
    EXPECT_EQ(RawRtsp::status(d), 200) << d;
    EXPECT_EQ(sdp_param(d, "sprop-parameter-sets"), frame_sprop(vga[0].bytes));
    c.shut();
    EXPECT_EQ(probe("/still.amp", "tcp"), "h264,640,480");
    done = true;
    daemon.join();
}

/* Elementary frames of ffmpeg's test picture at 320x240, 25 fps, one a
 * frame: "mpeg4" (headers before each key frame's VOP) or "mjpeg". */
std::vector<Frame> encode_ffmpeg(const std::string &codec, int count)
{
    std::vector<std::string> argv = {"ffmpeg",
                                     "-v",
                                     "error",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc=size=320x240:rate=25",
                                     "-frames:v",
                                     std::to_string(count),
                                     "-c:v",
                                     codec};
    if (codec == "mpeg4")
        argv.insert(argv.end(), {"-g", "25", "-f", "m4v", "-"});
    else
        argv.insert(argv.end(),
                    {"-huffman", "default", "-pix_fmt", "yuvj420p", "-f", "mjpeg", "-"});
    SpawnOptions o;
    o.timeout_ms = 20000;
    const std::string out = spawn(argv, o).out;
    const auto *d = (const uint8_t *)out.data();
    /* A frame begins at a JPEG's start of image, or at an MPEG-4 start code
     * that follows a VOP (B6; its first two bits 0: an intra VOP). */
    std::vector<size_t> starts;
    bool after_vop = true;
    for (size_t i = 0; i + 4 <= out.size(); i++) {
        if (codec == "mjpeg") {
            if (d[i] == 0xFF && d[i + 1] == 0xD8 && d[i + 2] == 0xFF)
                starts.push_back(i);
        } else if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            if (after_vop)
                starts.push_back(i);
            after_vop = d[i + 3] == 0xB6;
        }
    }
    std::vector<Frame> frames;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : out.size();
        Frame f{std::vector<uint8_t>(d + starts[k], d + end), codec == "mjpeg"};
        for (size_t i = 0; !f.key && i + 5 <= f.bytes.size(); i++)
            if (f.bytes[i] == 0 && f.bytes[i + 1] == 0 && f.bytes[i + 2] == 1 &&
                f.bytes[i + 3] == 0xB6)
                f.key = (f.bytes[i + 4] >> 6) == 0;
        frames.push_back(std::move(f));
    }
    return frames;
}

/* The MPEG-4 config a key frame carries, in hex as an SDP gives it: its
 * headers before the first VOP. */
std::string frame_config(const std::vector<uint8_t> &f)
{
    std::string hex;
    for (size_t i = 0; i + 4 <= f.size(); i++) {
        if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1 && f[i + 3] == 0xB6)
            break;
        char b[3];
        snprintf(b, sizeof b, "%02x", f[i]);
        hex += b;
    }
    return hex;
}

/* An MPEG-4 video object layer header (after its start code), field by
 * field, and the frame it leads: a VOP's start code follows. */
std::vector<uint8_t> mpeg4_frame_with_vol(int chroma, int width, int height, size_t cut = 0)
{
    std::vector<uint8_t> out = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x20};
    uint32_t acc = 0;
    int used = 0;
    auto put = [&](uint32_t v, int bits) {
        for (int i = bits - 1; i >= 0; i--) {
            acc = acc << 1 | ((v >> i) & 1);
            if (++used == 8) {
                out.push_back((uint8_t)acc);
                acc = used = 0;
            }
        }
    };
    put(0, 1);      /* random_accessible_vol */
    put(1, 8);      /* simple object */
    put(0, 1);      /* no object layer identifier */
    put(1, 4);      /* square pixels */
    put(1, 1);      /* vol_control_parameters */
    put(chroma, 2); /* chroma_format */
    put(1, 1);      /* low_delay */
    put(0, 1);      /* no vbv_parameters */
    put(0, 2);      /* rectangular */
    put(1, 1);
    put(25, 16); /* vop_time_increment_resolution */
    put(1, 1);
    put(0, 1); /* no fixed_vop_rate */
    put(1, 1);
    put(width, 13);
    put(1, 1);
    put(height, 13);
    put(1, 1);
    put(0, 1); /* interlaced */
    put(1, 1); /* obmc_disable */
    while (used)
        put(1, 1);
    if (cut)
        out.resize(out.size() - cut);
    for (uint8_t b : {0, 0, 1, 0xB6, 0x10, 0x20})
        out.push_back(b);
    return out;
}

/* The headers of an MPEG-4 key frame describe the stream (an SDP's
 * config) only when its video object layer parses as a picture a player
 * can decode; otherwise the stream waits for the next key frame. */
TEST(Mpeg4Config, OnlyHeadersThatParseAsAVideoObjectLayerDescribeTheStream)
{
    const std::vector<uint8_t> made = encode_ffmpeg("mpeg4", 1).at(0).bytes;
    const size_t vop =
        std::string((const char *)made.data(), made.size()).find(std::string("\0\0\1\xb6", 4));
    EXPECT_EQ(spook_rtsp::mpeg4_config(made.data(), made.size()),
              std::string((const char *)made.data(), vop))
        << "ffmpeg's key frame";
    struct Case {
        const char *what;
        std::vector<uint8_t> frame;
        bool described;
    };
    const std::vector<Case> cases = {
        {"a 320x240 4:2:0 layer", mpeg4_frame_with_vol(1, 320, 240), true},
        {"chroma format 0", mpeg4_frame_with_vol(0, 320, 240), false},
        {"chroma format 3", mpeg4_frame_with_vol(3, 320, 240), false},
        {"no width", mpeg4_frame_with_vol(1, 0, 240), false},
        {"no height", mpeg4_frame_with_vol(1, 320, 0), false},
        {"a layer cut short", mpeg4_frame_with_vol(1, 320, 240, 3), false},
        {"no layer at all", {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB6, 0x10}, false},
    };
    for (const Case &c : cases) {
        std::string config = spook_rtsp::mpeg4_config(c.frame.data(), c.frame.size());
        EXPECT_EQ(!config.empty(), c.described) << c.what;
        if (c.described) {
            EXPECT_EQ(config.size(), c.frame.size() - 6) << c.what;
        }
    }
}

/* A stream of each codec that played and stopped is described at once,
 * before the daemon, asked for it on that DESCRIBE, sends a frame: H.264
 * from its parameter sets, MPEG-4 from its headers (the SDP's config),
 * MJPEG from nothing at all; what the daemon then sends plays in ffprobe. */
TEST_F(RtspServerTest, AStoppedStreamOfEachCodecIsDescribedAtOnce)
{
    struct Case {
        std::string format;
        int call;
        std::vector<Frame> frames;
        std::string probed;
    };
    std::vector<Case> cases = {{"h264", 102, encode_h264(320, 240, 25, 25), "h264,320,240"},
                               {"mpeg4", 103, encode_ffmpeg("mpeg4", 25), "mpeg4,320,240"},
                               {"mjpeg", 104, encode_ffmpeg("mjpeg", 25), "mjpeg,320,240"}};
    std::string conf;
    for (const Case &c : cases) {
        ASSERT_GE(c.frames.size(), 3u) << c.format;
        ASSERT_TRUE(c.frames[0].key) << c.format;
        const std::string n = std::to_string(c.call);
        conf += "Input External { Format \"" + c.format + "\"; CallNumber " + n + "; Output s" + n +
                "; }\nRTSP-Handler Live { Path \"/s" + n + ".amp\"; Track \"s" + n + "\"; }\n";
    }
    start(conf);
    /* Each ran once, and stopped longer ago than a kept picture stays fresh. */
    for (const Case &c : cases) {
        rtsp_server_set_present(srv_, c.call, true);
        for (int i = 0; i < 3; i++)
            rtsp_server_push(srv_, c.call, c.frames[i].bytes.data(), c.frames[i].bytes.size(),
                             c.frames[i].key);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    rtsp_server_take_notices(srv_);

    /* The daemon's side: a stream asked for is sent from its key frame on,
     * none before its DESCRIBE below has its answer. */
    std::atomic<bool> done{false};
    std::atomic<int> described{-1}; /* the cases up to this one have their answer */
    std::thread daemon([&] {
        std::map<int, bool> running;
        for (size_t i = 0; !done; i++, std::this_thread::sleep_for(std::chrono::milliseconds(40))) {
            for (const RtspNotice &n : rtsp_server_take_notices(srv_))
                if (n.kind == RtspNotice::running)
                    running[n.call] = n.value == 1;
            for (int k = 0; k <= described && k < (int)cases.size(); k++) {
                const Case &c = cases[k];
                const Frame &f = c.frames[i % c.frames.size()];
                if (running[c.call])
                    rtsp_server_push(srv_, c.call, f.bytes.data(), f.bytes.size(), f.key);
            }
        }
    });
    for (size_t k = 0; k < cases.size(); k++) {
        const Case &c = cases[k];
        const std::string path = "/s" + std::to_string(c.call) + ".amp";
        RawRtsp raw;
        ASSERT_TRUE(raw.open(rtsp_server_port(srv_)));
        const std::string d = raw.ask(
            "DESCRIBE", "rtsp://127.0.0.1:" + std::to_string(rtsp_server_port(srv_)) + path);
        described = (int)k;
        EXPECT_EQ(RawRtsp::status(d), 200)
            << c.format << ": the DESCRIBE waited for a key frame: " << d;
        if (c.format == "mpeg4") {
            EXPECT_EQ(sdp_param(d, "config"), frame_config(c.frames[0].bytes));
        }
        EXPECT_EQ(probe(path, "tcp"), c.probed);
    }
    done = true;
    daemon.join();
}

/* The client limit stays within the descriptors the process may open (two
 * a client, past what the daemon needs besides): the server raises its soft
 * open-file limit to the hard one, and lowers the client limit below what
 * still does not reach (the clients past it get 503, as past MaxClients). */
TEST_F(RtspServerTest, TheClientLimitFitsTheOpenFileLimit)
{
    EXPECT_EQ(rtsp_client_limit(1000, 20000), 1000);
    EXPECT_EQ(rtsp_client_limit(1000, 1024), 416);
    EXPECT_EQ(rtsp_client_limit(1000, 256), 32);
    EXPECT_EQ(rtsp_client_limit(1000, 134), 1);
    EXPECT_EQ(rtsp_client_limit(1000, 10), 1);

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max > 256) {
        struct rlimit low = {256, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0) << strerror(errno);
        start();
        struct rlimit now;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
        EXPECT_EQ(now.rlim_cur, saved.rlim_max);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
}

/* spookd through its own main under prlimit's limit of open files ("soft:hard";
 * prlimit execs it, so the pid is the server's; its output is the test's
 * own), serving one H.264 input at /media.amp for up to 1000 clients. The
 * URL, or empty when it could not be started. */
std::string start_spookd_main(const cam_test::TempRoot &root, int port, const std::string &nofile,
                              cam_test::Child *spookd)
{
    std::string conf = root.path("/spook.conf");
    cam_test::write_file(conf,
                         "Port " + std::to_string(port) +
                             ";\nMaxClients 1000;\n"
                             "Input External { Format \"h264\"; CallNumber 100; Output p0; }\n"
                             "RTSP-Handler Live { Path \"/media.amp\"; Track \"p0\"; }\n");
    if (spookd->start({"prlimit", "--nofile=" + nofile, "--", std::string(CAM_BIN_DIR) + "/spookd",
                       "-f", "-c", conf},
                      "", server_env(root)) != 0)
        return "";
    return "rtsp://127.0.0.1:" + std::to_string(port) + "/media.amp";
}

/* spookd under a hard limit of 256 open files, which it cannot raise: it
 * says so and lowers MaxClients to what fits; each client then costs at most
 * two descriptors (its socket and its thread's wake-up), and newcomers past
 * the limit, even many at once, are answered 503 at once instead of waiting
 * on a listener that has run out of descriptors (and spins). A place that
 * frees is taken again. */
TEST(SpookdOpenFiles, PastTheLimitNewcomersGet503AtOnce)
{
    cam_test::TempRoot root;
    int port = free_port();
    cam_test::Child spookd;
    std::string url = start_spookd_main(root, port, "256:256", &spookd);
    ASSERT_FALSE(url.empty());
    ASSERT_TRUE(cam_test::wait_until(
        [&] {
            RawRtsp c;
            return c.open(port) && RawRtsp::status(c.ask("OPTIONS", url)) == 200;
        },
        60000));
    std::string log = cam_test::read_file(root.path("/spookd.log"));
    ASSERT_NE(log.find("MaxClients 1000 lowered to 32"), std::string::npos) << log;

    std::this_thread::sleep_for(std::chrono::milliseconds(300)); /* the probe has gone */
    int before = cam_test::open_descriptors(spookd.pid());
    const int LIMIT = 32;
    std::vector<std::unique_ptr<RawRtsp>> in;
    /* each one the GET of a tunnel (it asked, and its requests are to come
     * on its POST): no stranger, nor idle, so its place is its own */
    for (int i = 0; i < LIMIT; i++) {
        in.push_back(std::make_unique<RawRtsp>());
        ASSERT_TRUE(in.back()->open(port));
        ASSERT_TRUE(in.back()->send_text("GET /media.amp HTTP/1.0\r\nx-sessioncookie: held" +
                                         std::to_string(i) +
                                         "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n"));
        std::string a = in.back()->answer();
        ASSERT_EQ(a.rfind("HTTP/1.0 200", 0), 0u) << "client " << i << ": " << a;
    }
    int per_client_x10 = (cam_test::open_descriptors(spookd.pid()) - before) * 10 / LIMIT;
    EXPECT_LE(per_client_x10, 20) << "descriptors per client x10";

    /* twice as many newcomers as there are places, all at once: those that
     * find as many already being refused are answered as they connect */
    const int NEWCOMERS = 2 * LIMIT;
    std::vector<std::unique_ptr<RawRtsp>> out;
    for (int i = 0; i < NEWCOMERS; i++) {
        out.push_back(std::make_unique<RawRtsp>());
        ASSERT_TRUE(out.back()->open(port));
    }
    /* They ask once the server has taken them in: on a loaded machine its
     * accepts lag behind the connects, and a refused newcomer that asked
     * would be answered and gone before the last ones are counted. */
    EXPECT_TRUE(cam_test::wait_until(
        [&] {
            return cam_test::read_file(root.path("/spookd.log"))
                       .find("newcomers are answered 503 as they connect") != std::string::npos;
        },
        60000))
        << cam_test::read_file(root.path("/spookd.log"));
    for (auto &c : out)
        c->send_text("OPTIONS " + url + " RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    int refused = 0;
    for (auto &c : out) {
        std::string a = c->answer();
        refused += RawRtsp::status(a) == 503;
    }
    EXPECT_EQ(refused, NEWCOMERS) << cam_test::read_file(root.path("/spookd.log"));
    out.clear();
    /* a place that frees is taken */
    in.pop_back();
    EXPECT_TRUE(cam_test::wait_until(
        [&] {
            RawRtsp again;
            return again.open(port) && RawRtsp::status(again.ask("OPTIONS", url)) == 200;
        },
        60000));
}

/* The server as its starter runs it, through its own main: the memory a
 * crowd of a thousand connections took goes back to the system once the
 * crowd has gone. Not built under the address sanitizer, whose allocator
 * keeps what was freed in a quarantine of its own. */
#if !defined(__SANITIZE_ADDRESS__)
TEST(SpookdMemory, ACrowdThatCameAndWentGivesItsMemoryBack)
{
    cam_test::TempRoot root;
    int port = free_port();
    cam_test::Child spookd;
    const std::string url = start_spookd_main(root, port, "4096:4096", &spookd);
    ASSERT_FALSE(url.empty());
    auto asks = [&] {
        RawRtsp c;
        return c.open(port) && RawRtsp::status(c.ask("OPTIONS", url)) == 200;
    };
    ASSERT_TRUE(cam_test::wait_until(asks, 60000));
    const long before = cam_test::proc_status(spookd.pid(), "VmRSS:");
    long peak = before;
    {
        std::vector<std::unique_ptr<RawRtsp>> crowd;
        for (int i = 0; i < 1000; i++) {
            crowd.push_back(std::make_unique<RawRtsp>());
            const std::string from = "127.0.1." + std::to_string(1 + i % 200);
            ASSERT_TRUE(crowd.back()->open(port, from.c_str()));
            ASSERT_EQ(RawRtsp::status(crowd.back()->ask("OPTIONS", url)), 200) << "client " << i;
        }
        peak = std::max(peak, cam_test::proc_status(spookd.pid(), "VmRSS:"));
    }
    ASSERT_GT(peak - before, 4096) << "kB the crowd took: too few to tell";
    /* Given back once the crowd has gone: within a quarter of what it took. */
    long after = peak;
    EXPECT_TRUE(cam_test::wait_until(
        [&] {
            after = cam_test::proc_status(spookd.pid(), "VmRSS:");
            return (after - before) * 4 < peak - before;
        },
        30000, 100))
        << "VmRSS " << before << " kB before, " << peak << " kB with the crowd, " << after
        << " kB after it";
    EXPECT_TRUE(asks());
}
#endif

/* Past the client limit a new connection is answered 503; the clients
 * already there are served as before, and a place that frees is taken. */
TEST_F(RtspServerTest, ClientsPastTheLimitAreRefused)
{
    start("MaxClients 3;\n");
    int port = rtsp_server_port(srv_);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    RawRtsp a, b, c, extra;
    std::string why;
    for (RawRtsp *x : {&a, &b, &c}) { /* playing: none gives its place up */
        ASSERT_TRUE(x->open(port));
        EXPECT_FALSE(play_tcp(*x, url, "", "", &why).empty()) << why;
    }
    ASSERT_TRUE(extra.open(port));
    EXPECT_EQ(RawRtsp::status(extra.ask("OPTIONS", url)), 503);
    EXPECT_EQ(RawRtsp::status(a.ask("OPTIONS", url)), 200);
    c.shut();
    EXPECT_TRUE(cam_test::wait_until(
        [&] {
            RawRtsp again;
            return again.open(port) && RawRtsp::status(again.ask("OPTIONS", url)) == 200;
        },
        10000));
    EXPECT_EQ(RawRtsp::status(b.ask("OPTIONS", url)), 200);
}

/* Connections that never ask anything, from four addresses and more than
 * there are places, reopened as they close: a viewer is served all along,
 * each silent connection is closed within a few seconds, and one costs a
 * small stack, not a default thread's. */
TEST_F(RtspServerTest, SilentConnectionsShutNoViewerOut)
{
    start("MaxClients 40;\n");
    int port = rtsp_server_port(srv_);
    const std::vector<std::string> strangers = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    long before = cam_test::proc_status(getpid(), "VmSize:");
    const long threads = cam_test::proc_status(getpid(), "Threads:");
    {
        cam_test::SilentCrowd held(port, 40, strangers, false);
        /* measured once each connection has its thread */
        EXPECT_TRUE(cam_test::wait_until(
            [&] { return cam_test::proc_status(getpid(), "Threads:") >= threads + 40; }, 60000))
            << cam_test::proc_status(getpid(), "Threads:") - threads
            << " threads for 40 silent connections";
        long per_connection_kb = (cam_test::proc_status(getpid(), "VmSize:") - before) / 40;
        EXPECT_LT(per_connection_kb, 4096) << "address space per silent connection";
        EXPECT_TRUE(cam_test::wait_until([&] { return held.ended() == 40; }, 60000))
            << held.ended() << " of 40 silent connections closed";
    }
    cam_test::SilentCrowd flood(port, 160, strangers, true);
    /* every place taken and the flood reopening what the server ends */
    EXPECT_TRUE(cam_test::wait_until([&] { return flood.opened() > 160; }, 60000))
        << "the flood reopened what was closed";
    for (const char *transport : {"tcp", "udp"})
        EXPECT_EQ(probe("/h264/media.amp", transport), "h264,640,480") << transport;
}

/* Connections that ask once (an OPTIONS, which needs no credentials) and
 * then say nothing, from four addresses and more than there are places,
 * reopened as they close: a viewer is served all along, the connections
 * idle longest giving their places up. */
TEST_F(RtspServerTest, IdleConnectionsShutNoViewerOut)
{
    start("MaxClients 64;\n"); /* 32 from one address */
    int port = rtsp_server_port(srv_);
    const std::string options = "OPTIONS rtsp://127.0.0.1:" + std::to_string(port) +
                                "/h264/media.amp RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    cam_test::SilentCrowd flood(port, 128, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
                                true, 20, options);
    EXPECT_GE(flood.asked(), 64) << "every place taken by a connection that asked";
    EXPECT_TRUE(cam_test::wait_until([&] { return flood.opened() > 128; }, 10000))
        << "the flood reopened what was closed";
    for (const char *transport : {"tcp", "udp"})
        EXPECT_EQ(probe("/h264/media.amp", transport), "h264,640,480") << transport;
}

/* Connections that ask once and then send a head that never ends (all of
 * it at once, or a byte at a time as the reported crowd did) make no
 * progress: every place taken so, a viewer is still served, bytes that make
 * no whole request keeping no place. */
class TricklingCrowdTest : public RtspServerTest, public testing::WithParamInterface<bool>
{
};

TEST_P(TricklingCrowdTest, ShutsNoViewerOut)
{
    const bool trickle = GetParam();
    start("MaxClients 64;\n"); /* 16 from each of four addresses */
    int port = rtsp_server_port(srv_);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    const std::string unfinished = "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: ";
    std::vector<std::unique_ptr<RawRtsp>> crowd;
    for (int i = 0; i < 64; i++) {
        crowd.push_back(std::make_unique<RawRtsp>());
        const std::string from = "127.0.0." + std::to_string(2 + i % 4);
        ASSERT_TRUE(crowd.back()->open(port, from.c_str()));
        ASSERT_EQ(RawRtsp::status(crowd.back()->ask("OPTIONS", url)), 200) << "client " << i;
        ASSERT_TRUE(crowd.back()->send_text(trickle ? "x" : unfinished));
    }
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        while (trickle && !stop) {
            for (auto &c : crowd)
                c->send_text("x");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    for (const char *transport : {"tcp", "udp"})
        EXPECT_EQ(probe("/h264/media.amp", transport), "h264,640,480") << transport;
    stop = true;
    trickler.join();
}

INSTANTIATE_TEST_SUITE_P(HeadCutShortOrTrickled, TricklingCrowdTest, testing::Bool());

/* A connection whose request came at once but waits unread, its thread
 * starting late on a loaded machine, is no silent stranger: it is served,
 * not closed. */
TEST_F(RtspServerTest, ARequestThatWaitsForALateThreadIsServed)
{
    start();
    rtsp_server_set_thread_starter(srv_, start_late<5000>);
    int port = rtsp_server_port(srv_);
    RawRtsp c;
    ASSERT_TRUE(c.open(port));
    EXPECT_EQ(RawRtsp::status(
                  c.ask("OPTIONS", "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp")),
              200);
    rtsp_server_set_thread_starter(srv_, nullptr);
}

/* One address holds a share of the places only: past it a newcomer from it
 * is refused, while one from elsewhere is served. */
TEST_F(RtspServerTest, OneAddressHoldsAShareOfThePlaces)
{
    start("MaxClients 128;\n"); /* a quarter: 32 */
    int port = rtsp_server_port(srv_);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    std::vector<std::unique_ptr<RawRtsp>> in;
    for (int i = 0; i < 32; i++) {
        in.push_back(std::make_unique<RawRtsp>());
        ASSERT_TRUE(in.back()->open(port, "127.0.0.7"));
        ASSERT_EQ(RawRtsp::status(in.back()->ask("OPTIONS", url)), 200) << "client " << i;
    }
    RawRtsp more, other;
    ASSERT_TRUE(more.open(port, "127.0.0.7"));
    EXPECT_EQ(RawRtsp::status(more.ask("OPTIONS", url)), 503);
    ASSERT_TRUE(other.open(port, "127.0.0.8"));
    EXPECT_EQ(RawRtsp::status(other.ask("OPTIONS", url)), 200);
}

/* A client whose thread cannot be made is refused; the server goes on
 * accepting and serving, over both ports. */
static std::atomic<int> threads_to_fail{0};
static int failing_start(void *(*run)(void *), void *arg, size_t stack)
{
    if (threads_to_fail > 0) {
        threads_to_fail--;
        errno = EAGAIN;
        return -1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stack);
    pthread_t t;
    int rc = pthread_create(&t, &attr, run, arg);
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

TEST_F(RtspServerTest, AClientWithoutAThreadIsRefusedAndTheServerGoesOn)
{
    int http = free_port();
    start("HttpPort " + std::to_string(http) + ";\n");
    rtsp_server_set_thread_starter(srv_, failing_start);
    int port = rtsp_server_port(srv_);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    threads_to_fail = 3;
    for (int i = 0; i < 3; i++) {
        RawRtsp c;
        ASSERT_TRUE(c.open(port));
        std::string a = c.ask("OPTIONS", url);
        EXPECT_TRUE(a.empty() || RawRtsp::status(a) == 503) << a;
        EXPECT_TRUE(c.ended(3000)) << "client " << i;
    }
    EXPECT_EQ(threads_to_fail, 0);
    RawRtsp c;
    ASSERT_TRUE(c.open(port));
    EXPECT_EQ(RawRtsp::status(c.ask("OPTIONS", url)), 200);
    EXPECT_EQ(probe("/h264/media.amp", "tcp"), "h264,640,480");
    EXPECT_EQ(probe("/h264/media.amp", "http", "", http), "h264,640,480");
    rtsp_server_set_thread_starter(srv_, nullptr);
}

/* A client that plays may send its RTCP reports, but a request head that
 * never ends is refused however slowly it comes: here 40 KB a second,
 * under any per-second bound. */
TEST_F(RtspServerTest, APlayingClientsEndlessHeaderIsRefused)
{
    start();
    int port = rtsp_server_port(srv_);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    RawRtsp c;
    ASSERT_TRUE(c.open(port));
    std::string why;
    ASSERT_FALSE(play_tcp(c, url, "", "", &why).empty()) << why;
    std::atomic<bool> stop{false};
    std::thread slow([&] {
        if (!c.send_text("GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 9\r\n"))
            return;
        std::string lines;
        for (int k = 0; k < 20; k++)
            lines += "X-Slow: " + std::string(190, 'y') + "\r\n"; /* 4 KB */
        for (int i = 0; i < 150 && !stop && c.send_text(lines); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    std::string a = c.answer(12000);
    stop = true;
    slow.join();
    EXPECT_EQ(RawRtsp::status(a), 431) << a;
    EXPECT_TRUE(c.ended(3000));
}

/* A client that sends heads that never end again and again, connecting
 * anew each time it is cut, would cost a thread reading its bytes a few at
 * a time for as long as it goes on: after a few cuts its address's
 * newcomers are held open and unread, and it waits in its own send. A
 * viewer from another address plays meanwhile. */
TEST_F(RtspServerTest, AnAddressThatFloodsAgainAndAgainIsHeldUnread)
{
    start();
    int port = rtsp_server_port(srv_);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    std::string lines;
    for (int k = 0; k < 64; k++)
        lines += "X-Endless: " + std::string(188, 'e') + "\r\n"; /* 12.8 KB */
    /* Sends an endless DESCRIBE from the flooding address; the answer that
     * came within ms ("" for none), and whether the connection still stood
     * after it. */
    auto flood = [&](int ms, bool *open_after) {
        RawRtsp c;
        if (!c.open(port, "127.0.0.77"))
            return std::string("not connected");
        c.send_timeout(200);
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            if (!c.send_text("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n"))
                return;
            while (!stop) {
                c.send_text(lines);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        std::string a = c.answer(ms);
        *open_after = !c.ended(500);
        stop = true;
        sender.join();
        return a;
    };
    bool open_after = false;
    for (int i = 0; i < 3; i++) {
        std::string a = flood(10000, &open_after);
        EXPECT_EQ(RawRtsp::status(a), 431) << "flood " << i << ": " << a;
    }
    std::string a = flood(2000, &open_after);
    EXPECT_EQ(a, "") << "the flood went on being read";
    EXPECT_TRUE(open_after) << "the flood was closed, not held";
    /* Its held newcomer let go (after 10 s), the address is still one that
     * floods: its next newcomer is held too, not read up to the request
     * bound again, however long the flood goes on. */
    std::this_thread::sleep_for(std::chrono::milliseconds(10500));
    a = flood(2000, &open_after);
    EXPECT_EQ(a, "") << "the flood was read again once its held newcomer was let go";
    EXPECT_TRUE(open_after) << "the flood was closed, not held";
    EXPECT_EQ(probe("/h264/media.amp", "tcp"), "h264,640,480");
}

/* The core a lagging client thread runs on (start_lagging). */
static std::atomic<int> lagging_core{0};

/* A client thread that gets almost no processor time, as on a loaded
 * machine: of the lowest class (SCHED_IDLE), on one core where the test's
 * spinners run. */
static int start_lagging(void *(*run)(void *), void *arg, size_t)
{
    std::thread([run, arg] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(lagging_core.load(), &one);
        struct sched_param p = {};
        if (sched_setaffinity(0, sizeof one, &one) != 0 ||
            sched_setscheduler(0, SCHED_IDLE, &p) != 0)
            ADD_FAILURE() << "the client thread cannot be made to lag: " << strerror(errno);
        run(arg);
    }).detach();
    return 0;
}

/* Threads that keep one core busy for as long as they live. */
class Spinners
{
  public:
    Spinners(int core, int count)
    {
        for (int i = 0; i < count; i++)
            threads_.emplace_back([this, core] {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(core, &one);
                pthread_setaffinity_np(pthread_self(), sizeof one, &one);
                while (!stop_) {
                }
            });
    }
    ~Spinners()
    {
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

/* A head that never ends is cut once its client has sent more than a
 * request, also when the thread that reads it falls behind (it reads a few
 * bytes at a time, and on a loaded machine it gets little time): cut by
 * what the reader has got through, it would be read for as long as it
 * takes the reader to get there. */
TEST_F(RtspServerTest, AnEndlessHeaderIsCutAsItComesWhileItsReaderLags)
{
    start();
    int port = rtsp_server_port(srv_);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int core = 0;
    while (core < CPU_SETSIZE - 1 && !CPU_ISSET(core, &allowed))
        core++;
    lagging_core = core;
    Spinners spinners(core, 2);
    rtsp_server_set_thread_starter(srv_, start_lagging);
    RawRtsp c;
    ASSERT_TRUE(c.open(port));
    c.send_timeout(200);
    std::string lines;
    for (int k = 0; k < 64; k++)
        lines += "X-Endless: " + std::string(188, 'e') + "\r\n";
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
        if (!c.send_text("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n"))
            return;
        while (!stop && sent < (8u << 20)) {
            if (c.send_text(lines))
                sent += lines.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::string a = c.answer(60000); /* a hang's guard */
    stop = true;
    sender.join();
    rtsp_server_set_thread_starter(srv_, nullptr);
    EXPECT_EQ(RawRtsp::status(a), 431) << "after " << sent << " bytes sent: " << a;
}

/* Key frames cost every viewer of a stream: a PLAY repeated on a session
 * that plays asks for none, nor holds the others' frames back. */
TEST_F(RtspServerTest, RepeatedPlaysDoNotForceKeyFrames)
{
    start();
    int port = rtsp_server_port(srv_);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    /* Key requests for at least ms, and on until enough (at most 60 s). */
    auto key_requests = [&](int ms, const std::function<bool()> &enough) {
        int n = 0;
        auto start = std::chrono::steady_clock::now();
        auto end = start + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end ||
               (!enough() && std::chrono::steady_clock::now() < start + std::chrono::seconds(60))) {
            for (const RtspNotice &x : rtsp_server_take_notices(srv_))
                n += x.kind == RtspNotice::key && x.call == 100;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return n;
    };
    RawRtsp viewer, player;
    std::string why;
    ASSERT_TRUE(viewer.open(port));
    ASSERT_FALSE(play_tcp(viewer, url, "", "", &why).empty()) << why;
    ASSERT_TRUE(player.open(port));
    std::string base;
    std::string session = play_tcp(player, url, "", "", &why, &base);
    ASSERT_FALSE(session.empty()) << why;
    key_requests(1500, [] { return true; }); /* the join's own */

    std::atomic<bool> stop{false};
    std::atomic<int> plays{0};
    std::thread again([&] {
        while (!stop) {
            if (RawRtsp::status(player.ask("PLAY", base, "Session: " + session + "\r\n")) == 200)
                plays++;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    size_t seen = viewer.drain(100);
    /* a few seconds and a good many PLAYs, however slow the machine */
    int asked = key_requests(3000, [&] { return plays >= 10; });
    seen = viewer.drain(500);
    stop = true;
    again.join();
    EXPECT_GE(plays, 10);
    EXPECT_EQ(asked, 0) << "key requests from " << plays << " repeated PLAYs";
    EXPECT_GT(seen, 0u) << "the viewer's frames were held back";
}

/* A newcomer starts on a key frame the daemon makes for it, and each one
 * costs every viewer of the stream a large frame: clients that open a
 * session and PLAY every 20 ms raise another viewer's bytes by no more than
 * one key frame a second, and a newcomer among them still starts on a key
 * frame (ffprobe's packet flags). */
TEST_F(RtspServerTest, NewcomersShareKeyFramesOfTheirStream)
{
    start("", Audio::off, Keys::on_request);
    int port = rtsp_server_port(srv_);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    const size_t key_bytes = feed_[0][0].bytes.size();
    RawRtsp viewer;
    std::string why;
    ASSERT_TRUE(viewer.open(port));
    ASSERT_FALSE(play_tcp(viewer, url, "", "", &why).empty()) << why;
    viewer.drain(1500);
    const int WINDOW_MS = 4000;
    size_t quiet = viewer.drain(WINDOW_MS);

    std::atomic<bool> stop{false};
    std::atomic<int> joins{0};
    std::vector<std::thread> crowd;
    for (int i = 0; i < 5; i++)
        crowd.emplace_back([&] {
            while (!stop) {
                RawRtsp c;
                joins += c.open(port) && !play_tcp(c, url).empty();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    std::string newcomer;
    std::thread probe([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        SpawnOptions o;
        o.timeout_ms = 20000;
        SpawnResult r = spawn({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout",
                               "5000000", "-select_streams", "v:0", "-read_intervals", "%+#3",
                               "-show_entries", "packet=flags", "-of", "csv=p=0", url},
                              o);
        newcomer = r.status == 0 ? r.out : "failed: " + r.err;
    });
    viewer.drain(500);
    int keys_before = keys_made_[0];
    size_t crowded = viewer.drain(WINDOW_MS);
    int keys = keys_made_[0] - keys_before;
    probe.join();
    stop = true;
    for (std::thread &t : crowd)
        t.join();

    printf("%d joins, %d key frames of %zu bytes; the viewer's bytes in %d ms: %zu quiet, %zu in "
           "the crowd\n",
           joins.load(), keys, key_bytes, WINDOW_MS, quiet, crowded);
    EXPECT_GE(joins, 10);
    EXPECT_LE(keys, WINDOW_MS / 1000 + 1) << joins << " joins";
    /* the stream's own frames, one key frame a second, and a little for the
     * RTP headers of the packets they make */
    EXPECT_LE(crowded, quiet + (WINDOW_MS / 1000 + 1) * key_bytes * 11 / 10)
        << joins << " joins, " << keys << " key frames of " << key_bytes << " bytes; " << quiet
        << " bytes in the quiet window";
    EXPECT_GT(crowded, quiet / 4) << "the viewer's frames were held back";
    EXPECT_EQ(newcomer.substr(0, 2), "K_") << newcomer;
}

/* A tunnel's halves are joined by the cookie the client picks: a POST from
 * another host naming a GET's cookie speaks for nobody, and the GET hears
 * nothing of what it asks; halves from one address are joined as ever. */
TEST_F(RtspServerTest, TunnelHalvesJoinOnlyFromOneAddress)
{
    start();
    int port = rtsp_server_port(srv_);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    for (const char *from : {"127.0.0.9", "127.0.0.1"}) {
        SCOPED_TRACE(from);
        bool same = std::string(from) == "127.0.0.1";
        const std::string cookie = std::string("halves") + (same ? "same" : "apart");
        RawRtsp get, post;
        ASSERT_TRUE(get.open(port));
        ASSERT_TRUE(post.open(port, from));
        ASSERT_TRUE(get.send_text("GET /h264/media.amp HTTP/1.0\r\nx-sessioncookie: " + cookie +
                                  "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n"));
        ASSERT_EQ(get.answer().rfind("HTTP/1.0 200", 0), 0u);
        std::string options = "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
        gchar *b64 = g_base64_encode((const guchar *)options.data(), options.size());
        ASSERT_TRUE(post.send_text("POST /h264/media.amp HTTP/1.0\r\nx-sessioncookie: " + cookie +
                                   "\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                                   "Content-Length: 32767\r\n\r\n" +
                                   b64));
        g_free(b64);
        std::string a = get.answer(3000);
        if (same)
            EXPECT_EQ(RawRtsp::status(a), 200) << a;
        else
            EXPECT_EQ(a, "") << "the GET heard the stranger's request";
    }
}

/* Wrong Digest answers: a connection that keeps failing is closed after
 * the answer to its third; past a few failures the address's answers wait,
 * while a user at another address is served. */
TEST_F(RtspServerTest, FailedLoginsAreSlowedAndEndTheConnection)
{
    start("Auth digest; User \"viewer\" \"s3cret\";\n");
    int port = rtsp_server_port(srv_);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    auto wrong = [&](RawRtsp &c) {
        std::string ask = c.ask("DESCRIBE", url);
        size_t r = ask.find("realm=\""), n = ask.find("nonce=\"");
        if (r == std::string::npos || n == std::string::npos)
            return std::string();
        std::string realm = ask.substr(r + 7, ask.find('"', r + 7) - r - 7);
        std::string nonce = ask.substr(n + 7, ask.find('"', n + 7) - n - 7);
        return "Authorization: Digest username=\"viewer\", realm=\"" + realm + "\", nonce=\"" +
               nonce + "\", uri=\"" + url + "\", response=\"" + std::string(32, '0') + "\"\r\n";
    };
    RawRtsp c;
    ASSERT_TRUE(c.open(port, "127.0.0.9"));
    std::string bad = wrong(c);
    ASSERT_FALSE(bad.empty());
    int refused = 0;
    for (int i = 0; i < 6; i++) {
        std::string req = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(10 + i);
        req.append("\r\n").append(bad).append("\r\n");
        if (!c.send_text(req) || RawRtsp::status(c.answer(8000)) != 401)
            break;
        refused++;
    }
    EXPECT_EQ(refused, 3);
    EXPECT_TRUE(c.ended(2000));

    RawRtsp again;
    ASSERT_TRUE(again.open(port, "127.0.0.9"));
    bad = wrong(again);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(again.send_text("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 20\r\n" + bad + "\r\n"));
    EXPECT_EQ(RawRtsp::status(again.answer(8000)), 401);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400))
        << "the fourth failure from the address was answered at once";

    RawRtsp user;
    ASSERT_TRUE(user.open(port));
    EXPECT_EQ(RawRtsp::status(user.ask("DESCRIBE", url, "", "viewer", "s3cret")), 200);
}

/* Wrong logins from many parallel connections of addresses that keep
 * failing: each waits its turn before its password is compared, so the
 * failures a second are bounded however many connections guess at once
 * (they sleep in their own threads), and a right viewer from an address
 * that has not failed is answered as fast as without them, not after the
 * others' waits (frames the feeder made meanwhile tell; a wait of a
 * second is 25). */
TEST_F(RtspServerTest, ParallelGuessesAreRationedAndDelayNoRightViewer)
{
    start("Auth basic; User \"viewer\" \"s3cret\";\n");
    int port = rtsp_server_port(srv_);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    auto describe = [&](const std::string &password, int cseq) {
        return "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
               "\r\nAuthorization: Basic " + cam_test::base64_of("viewer:" + password) + "\r\n\r\n";
    };
    /* The frames made while a DESCRIBE of the prepared stream is answered
     * without any guessing: what the exchange itself takes here. */
    RawRtsp first;
    ASSERT_TRUE(first.open(port));
    ASSERT_TRUE(first.send_text(describe("s3cret", 1)));
    ASSERT_EQ(RawRtsp::status(first.answer(30000)), 200);
    auto frames_while_described = [&](const char *from) {
        RawRtsp viewer;
        const int made_before = made_[0];
        EXPECT_TRUE(viewer.open(port, from));
        EXPECT_TRUE(viewer.send_text(describe("s3cret", 1)));
        EXPECT_EQ(RawRtsp::status(viewer.answer(30000)), 200) << from;
        return made_[0] - made_before;
    };
    const int alone = frames_while_described("127.0.0.2");

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> guessers;
    for (int i = 0; i < 80; i++)
        guessers.emplace_back([&, i] {
            const std::string from = "127.0.9." + std::to_string(1 + i % 20);
            while (!stop) {
                RawRtsp c;
                if (!c.open(port, from.c_str()))
                    continue;
                for (int k = 0; k < 3 && !stop; k++) {
                    int st = c.send_text(describe("guess" + std::to_string(k), k + 1))
                                 ? RawRtsp::status(c.answer(30000))
                                 : 0;
                    failures += st == 401;
                    if (st != 401)
                        break;
                }
            }
        });
    EXPECT_TRUE(cam_test::wait_until([&] { return failures >= 200; }, 120000, 50))
        << failures << " failures";
    /* once rationed: two rations of five a second */
    const int before = failures;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const int in_window = failures - before;
    EXPECT_LE(in_window, 5 * 10 + 2) << "wrong passwords checked in 5 s";

    /* A wait behind the others' turns costs 25 frames a second; 80 guessing
     * threads on a loaded machine cost the exchange a few frames more than
     * alone, never a second's. */
    const int made = frames_while_described("127.0.0.3");
    EXPECT_LT(made, alone + 20) << "frames made while the right viewer waited among " << failures
                                << " failures of others (" << alone << " without them)";
    stop = true;
    for (std::thread &t : guessers)
        t.join();
}

/* A newcomer holds the stream's frames back until its key frame comes, and
 * lets them go however it ends: a PLAY refused after its pre-play step (a
 * Range that does not parse), a PAUSE, a TEARDOWN. Clients whose PLAYs are
 * refused over and over, and one that pauses and plays again and again,
 * leave a viewer's frame rate within 5 % of its rate alone. */
TEST_F(RtspServerTest, NewcomersThatStopOrAreRefusedHoldNoViewerBack)
{
    start("", Audio::off, Keys::on_request);
    int port = rtsp_server_port(srv_);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    RawRtsp viewer;
    std::string why;
    ASSERT_TRUE(viewer.open(port));
    ASSERT_FALSE(play_tcp(viewer, url, "", "", &why).empty()) << why;
    viewer.drain(1500);
    /* The viewer's share of the frames made in a window: the feeder's own
     * pace on a loaded machine is no concern of this test. */
    const int WINDOW_MS = 5000;
    auto share = [&](size_t *got, int *made) {
        size_t before = viewer.frames;
        int made_before = made_[0];
        viewer.drain(WINDOW_MS);
        *got = viewer.frames - before;
        *made = made_[0] - made_before;
        return *made > 0 ? (double)*got / *made : 0.0;
    };
    size_t alone_got;
    int alone_made;
    const double alone = share(&alone_got, &alone_made);

    std::atomic<bool> stop{false};
    std::atomic<int> refused{0}, cycles{0}, stops{0};
    std::thread refusals([&] {
        while (!stop) {
            RawRtsp c;
            std::string d = c.open(port) ? c.ask("DESCRIBE", url) : "";
            std::string base = RawRtsp::header(d, "Content-Base");
            if (RawRtsp::status(d) != 200 || base.empty())
                continue;
            std::string s =
                c.ask("SETUP", base + "stream=0", "Transport: RTP/AVP/TCP;interleaved=0-1\r\n");
            std::string session = RawRtsp::header(s, "Session");
            for (int k = 0; k < 5 && !stop; k++) {
                refused +=
                    RawRtsp::status(c.ask(
                        "PLAY", base, "Session: " + session + "\r\nRange: npt=bogus\r\n")) == 400;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    });
    std::thread pauser([&] {
        RawRtsp c;
        std::string base, w;
        std::string session = c.open(port) ? play_tcp(c, url, "", "", &w, &base) : "";
        while (!stop && !session.empty()) {
            std::string h = "Session: " + session + "\r\n";
            if (RawRtsp::status(c.ask("PAUSE", base, h)) == 200 &&
                RawRtsp::status(c.ask("PLAY", base, h)) == 200)
                cycles++;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::thread stopper([&] {
        while (!stop) { /* joins and stops before its key frame can come */
            RawRtsp c;
            std::string base, w;
            std::string session = c.open(port) ? play_tcp(c, url, "", "", &w, &base) : "";
            if (!session.empty() &&
                RawRtsp::status(c.ask("TEARDOWN", base, "Session: " + session + "\r\n")) == 200)
                stops++;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    viewer.drain(1000);
    size_t crowded_got;
    int crowded_made;
    const double crowded = share(&crowded_got, &crowded_made);
    stop = true;
    refusals.join();
    pauser.join();
    stopper.join();
    printf("the viewer's frames in %d ms: %zu of %d alone, %zu of %d among %d refused PLAYs, %d "
           "PAUSE/PLAY cycles, %d TEARDOWNs\n",
           WINDOW_MS, alone_got, alone_made, crowded_got, crowded_made, refused.load(),
           cycles.load(), stops.load());
    /* Joins take turns for their key frames, one turn a second: a few of
     * each kind fit in the window. */
    EXPECT_GE(refused, 2);
    EXPECT_GE(cycles, 2);
    EXPECT_GE(stops, 2);
    EXPECT_GE(crowded, alone * 0.95) << "frames held back";
}

/* The one client of a stream that pauses it pauses its pipeline: the
 * frames that come meanwhile hold neither the thread that brings every
 * stream's frames nor another stream's viewer back. */
TEST_F(RtspServerTest, APausedStreamHoldsNoOtherStreamBack)
{
    start();
    int port = rtsp_server_port(srv_);
    std::string vga = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    RawRtsp viewer, pauser;
    std::string why, base;
    ASSERT_TRUE(viewer.open(port));
    ASSERT_FALSE(play_tcp(viewer, vga, "", "", &why).empty()) << why;
    ASSERT_TRUE(pauser.open(port));
    std::string session = play_tcp(pauser, vga + "?resolution=qvga", "", "", &why, &base);
    ASSERT_FALSE(session.empty()) << why;
    pauser.drain(500);
    ASSERT_GT(pauser.frames, 0u);
    viewer.drain(500);
    const int WINDOW_MS = 3000;
    auto share = [&] {
        size_t before = viewer.frames;
        int made_before = made_[0];
        viewer.drain(WINDOW_MS);
        int made = made_[0] - made_before;
        return made > 0 ? (double)(viewer.frames - before) / made : 0.0;
    };
    const double alone = share();
    ASSERT_TRUE(pauser.send_text("PAUSE " + base + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + session +
                                 "\r\n\r\n"));
    const double paused = share();
    EXPECT_GE(paused, alone * 0.95) << "frames held back";
}

/* RTP packets on a UDP port pair of the loopback: the video frames (the
 * packets with the marker bit) counted. */
class UdpReceiver
{
  public:
    ~UdpReceiver()
    {
        for (int fd : fd_)
            if (fd >= 0)
                close(fd);
    }
    /* Binds an even port and the one after it; the RTP port, or -1. */
    int open()
    {
        for (int tries = 0; tries < 50; tries++) {
            int rtp = bound(0);
            int port = rtp >= 0 ? local_port(rtp) : -1;
            int rtcp = port > 0 && port % 2 == 0 ? bound(port + 1) : -1;
            if (rtcp >= 0) {
                fd_[0] = rtp;
                fd_[1] = rtcp;
                return port;
            }
            if (rtp >= 0)
                close(rtp);
        }
        return -1;
    }
    /* Reads for ms and counts the video frames. */
    void drain(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            struct pollfd p = {fd_[0], POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            uint8_t buf[65536];
            ssize_t n = recv(fd_[0], buf, sizeof buf, 0);
            if (n >= 12 && (buf[1] & 0x80))
                frames++;
        }
    }
    size_t frames = 0;

  private:
    static int bound(int port)
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)port);
        if (fd >= 0 && bind(fd, (struct sockaddr *)&sa, sizeof sa) == 0)
            return fd;
        if (fd >= 0)
            close(fd);
        return -1;
    }
    static int local_port(int fd)
    {
        struct sockaddr_in sa = {};
        socklen_t len = sizeof sa;
        return getsockname(fd, (struct sockaddr *)&sa, &len) == 0 ? ntohs(sa.sin_port) : -1;
    }
    int fd_[2] = {-1, -1};
};

/* Every request is answered whatever the stream's pipeline does: a PAUSE
 * of a live stream is answered 200 and stops that client's packets, and
 * its PLAY afterwards starts them again, live (the frames made while it
 * was paused are not sent late). Over TCP and UDP, for the only client of
 * the stream and for one of two, and for a PAUSE that comes before the
 * client took any frame. */
struct PauseCase {
    const char *name;
    bool udp;
    bool companion; /* another client plays the stream all along */
    bool at_once;   /* paused right after its PLAY, before any frame */
};

class PauseTest : public RtspServerTest, public testing::WithParamInterface<PauseCase>
{
};

TEST_P(PauseTest, IsAnsweredAndPlayResumes)
{
    const PauseCase &pc = GetParam();
    start();
    int port = rtsp_server_port(srv_);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    std::string why;
    RawRtsp companion;
    if (pc.companion) {
        ASSERT_TRUE(companion.open(port));
        ASSERT_FALSE(play_tcp(companion, url, "", "", &why).empty()) << why;
    }
    RawRtsp c;
    UdpReceiver udp;
    ASSERT_TRUE(c.open(port));
    std::string d = c.ask("DESCRIBE", url, "Accept: application/sdp\r\n");
    ASSERT_EQ(RawRtsp::status(d), 200) << d;
    std::string base = RawRtsp::header(d, "Content-Base");
    std::string transport = "RTP/AVP/TCP;interleaved=0-1";
    if (pc.udp) {
        int rtp = udp.open();
        ASSERT_GT(rtp, 0);
        transport =
            "RTP/AVP;unicast;client_port=" + std::to_string(rtp) + "-" + std::to_string(rtp + 1);
    }
    std::string s = c.ask("SETUP", base + "stream=0", "Transport: " + transport + "\r\n");
    std::string session = RawRtsp::header(s, "Session");
    ASSERT_EQ(RawRtsp::status(s), 200) << s;
    session = session.substr(0, session.find(';'));
    const std::string h = "Session: " + session + "\r\n";
    auto frames = [&] { return pc.udp ? udp.frames : c.frames; };
    /* frames for ms; over TCP the answers to come are kept */
    auto drain = [&](int ms) {
        size_t before = frames();
        if (pc.udp)
            udp.drain(ms);
        else
            c.drain(ms);
        return frames() - before;
    };
    /* bound only against a hang */
    int cseq = 10;
    auto ask = [&](const char *method) {
        if (!c.send_text(std::string(method) + " " + base +
                         " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" + h + "\r\n"))
            return std::string();
        return c.answer(15000);
    };
    std::string p = ask("PLAY");
    ASSERT_EQ(RawRtsp::status(p), 200) << p;
    if (!pc.at_once) {
        size_t got = 0;
        for (int i = 0; i < 40 && got == 0; i++)
            got += drain(250);
        ASSERT_GT(got, 0u) << "no frame before the PAUSE";
    }
    p = ask("PAUSE");
    ASSERT_EQ(RawRtsp::status(p), 200) << "PAUSE: " << p;
    /* what was on its way goes, then nothing comes while the feeder makes frames */
    drain(500);
    const int made_before = made_[0];
    const size_t paused = drain(2000);
    EXPECT_EQ(paused, 0u) << "frames while paused, " << made_[0] - made_before << " made";
    EXPECT_GT(made_[0] - made_before, 0);
    if (pc.companion) {
        EXPECT_GT(companion.drain(500), 0u) << "the other client's packets stopped";
    }

    /* live from here on: what was made while it was paused is not sent
     * late; what is made once the PLAY is on its way may come (its answer
     * can take a while on a loaded machine, the frames with it) */
    const int made_at_play = made_[0];
    p = ask("PLAY");
    ASSERT_EQ(RawRtsp::status(p), 200) << "PLAY after PAUSE: " << p;
    const size_t first = drain(300);
    EXPECT_LE(first, (size_t)(made_[0] - made_at_play) + 3)
        << "frames made while paused came after the PLAY";
    size_t resumed = 0;
    for (int i = 0; i < 40 && resumed == 0; i++)
        resumed += drain(250);
    EXPECT_GT(resumed, 0u) << "no frame after the PLAY that follows the PAUSE";
    p = ask("TEARDOWN");
    EXPECT_EQ(RawRtsp::status(p), 200) << "TEARDOWN: " << p;
}

INSTANTIATE_TEST_SUITE_P(
    Transports, PauseTest,
    testing::Values(PauseCase{"OnlyClientTcp", false, false, false},
                    PauseCase{"OnlyClientUdp", true, false, false},
                    PauseCase{"OneOfTwoTcp", false, true, false},
                    PauseCase{"OneOfTwoUdp", true, true, false},
                    PauseCase{"OnlyClientTcpBeforeAnyFrame", false, false, true},
                    PauseCase{"OnlyClientUdpBeforeAnyFrame", true, false, true}),
    [](const testing::TestParamInfo<PauseCase> &i) { return std::string(i.param.name); });

/* Against a daemon deaf to key requests, newcomers that keep coming (one
 * every half second, each staying) hold the viewer's frames back no longer
 * than one join's hold: the hold bounds each viewer's wait, whatever comes
 * after it. */
TEST_F(RtspServerTest, NewcomersThatKeepComingHoldTheFramesBackABoundedTime)
{
    start("", Audio::off, Keys::ignored);
    int port = rtsp_server_port(srv_);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    RawRtsp viewer;
    std::string why;
    ASSERT_TRUE(viewer.open(port));
    ASSERT_FALSE(play_tcp(viewer, url, "", "", &why).empty()) << why;
    viewer.drain(500);
    std::atomic<bool> stop{false};
    std::atomic<int> joined{0};
    std::thread newcomers([&] {
        std::vector<std::unique_ptr<RawRtsp>> staying;
        while (!stop) {
            staying.push_back(std::make_unique<RawRtsp>());
            std::string w;
            joined +=
                staying.back()->open(port) && !play_tcp(*staying.back(), url, "", "", &w).empty();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    /* The hold (2 s) is a share of the window; the feeder's own pace on a
     * loaded machine is no concern of this test. */
    const int WINDOW_MS = 6000;
    const size_t before = viewer.frames;
    const int made_before = made_[0];
    viewer.drain(WINDOW_MS);
    const size_t got = viewer.frames - before;
    const int made = made_[0] - made_before;
    stop = true;
    newcomers.join();
    EXPECT_GE(joined, 4);
    EXPECT_GE(got * 100, (size_t)made * 50)
        << got << " of the " << made << " frames made while newcomers kept joining";
}

/* A newcomer's turn to ask for a key frame is a span of the server's
 * clock, which CAM_TIME_SCALE compresses: on a clock 100 times fast, the
 * newcomers whose PLAYs come together wait a hundredth of the spacing
 * (1 s of real time, 25 of the feeder's frames), as the frames made
 * meanwhile tell. Run in a child of this test program with the scale set
 * (RtspServerScaledClock below). */
TEST_F(RtspServerTest, DISABLED_NewcomersWaitForTheirTurnOnTheServersClock)
{
    ASSERT_NE(cam_time_scale(), 1.0) << "run with CAM_TIME_SCALE=0.01 by RtspServerScaledClock";
    start("", Audio::off, Keys::on_request);
    int port = rtsp_server_port(srv_);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    RawRtsp first;
    std::string why;
    ASSERT_TRUE(first.open(port));
    ASSERT_FALSE(play_tcp(first, url, "", "", &why).empty()) << why;
    const int NEWCOMERS = 4;
    RawRtsp c[NEWCOMERS];
    std::string base[NEWCOMERS], session[NEWCOMERS];
    for (int i = 0; i < NEWCOMERS; i++) {
        ASSERT_TRUE(c[i].open(port));
        base[i] = RawRtsp::header(c[i].ask("DESCRIBE", url), "Content-Base");
        session[i] = RawRtsp::header(
            c[i].ask("SETUP", base[i] + "stream=0", "Transport: RTP/AVP/TCP;interleaved=0-1\r\n"),
            "Session");
        ASSERT_FALSE(session[i].empty()) << "newcomer " << i;
    }
    const int made_before = made_[0];
    std::atomic<int> played{0};
    std::vector<std::thread> plays;
    for (int i = 0; i < NEWCOMERS; i++)
        plays.emplace_back([&, i] {
            played += RawRtsp::status(
                          c[i].ask("PLAY", base[i], "Session: " + session[i] + "\r\n")) == 200;
        });
    for (std::thread &t : plays)
        t.join();
    const int made = made_[0] - made_before;
    EXPECT_EQ(played, NEWCOMERS);
    EXPECT_LT(made, 12) << "frames made while " << NEWCOMERS << " newcomers' PLAYs were answered";
}

TEST(RtspServerScaledClock, NewcomersWaitForTheirTurnOnTheServersClock)
{
    SpawnOptions o;
    o.env = {"CAM_TIME_SCALE=0.01"};
    o.timeout_ms = 120000;
    SpawnResult r =
        spawn({"/proc/self/exe", "--gtest_also_run_disabled_tests",
               "--gtest_filter=RtspServerTest.DISABLED_NewcomersWaitForTheirTurnOnTheServersClock"},
              o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

/* A newcomer whose turn to ask for a key frame has not come waits for it,
 * holding up no other client's requests: a DESCRIBE sent while it waits is
 * answered before its PLAY. And a crowd of viewers from one address that
 * joins at once all plays, each getting its frames once all have joined. */
TEST_F(RtspServerTest, ACrowdJoiningAtOnceAllPlays)
{
    start("", Audio::off, Keys::on_request);
    int port = rtsp_server_port(srv_);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    RawRtsp first, second;
    std::string why;
    ASSERT_TRUE(first.open(port));
    ASSERT_FALSE(play_tcp(first, url, "", "", &why).empty()) << why;
    {
        RawRtsp waiter, other;
        ASSERT_TRUE(waiter.open(port));
        ASSERT_TRUE(other.open(port));
        std::string d = waiter.ask("DESCRIBE", url);
        std::string base = RawRtsp::header(d, "Content-Base");
        std::string session = RawRtsp::header(
            waiter.ask("SETUP", base + "stream=0", "Transport: RTP/AVP/TCP;interleaved=0-1\r\n"),
            "Session");
        ASSERT_FALSE(session.empty()) << d;
        /* a join asks for a key frame: the next one's turn is a while off */
        ASSERT_TRUE(second.open(port));
        const int keys_before = keys_made_[0];
        ASSERT_FALSE(play_tcp(second, url, "", "", &why).empty()) << why;
        EXPECT_TRUE(cam_test::wait_until([&] { return keys_made_[0] > keys_before; }, 30000))
            << "the join's key frame came";
        std::atomic<int> order{0};
        std::atomic<bool> play_sent{false};
        int play_done = 0;
        std::thread join([&] {
            std::string play =
                "PLAY " + base + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + session + "\r\n\r\n";
            play_sent = waiter.send_text(play);
            if (play_sent && RawRtsp::status(waiter.answer()) == 200)
                play_done = ++order;
        });
        /* the PLAY is on its way (it waits for its turn) before the DESCRIBE */
        EXPECT_TRUE(cam_test::wait_until([&] { return play_sent.load(); }, 30000));
        int describe_done = RawRtsp::status(other.ask("DESCRIBE", url)) == 200 ? ++order : 0;
        join.join();
        EXPECT_GT(describe_done, 0);
        EXPECT_GT(play_done, 0);
        EXPECT_LT(describe_done, play_done) << "the DESCRIBE waited for the newcomer's turn";
    }

    const int VIEWERS = 200;
    /* Far past what a loaded machine (or a sanitizer build) takes to answer
     * a crowd's requests one after another; a request queued behind the
     * newcomers' waits for their turns takes longer. */
    const int ANSWER_MS = 30000;
    enum Phase { joining, playing, done };
    std::atomic<int> phase{joining}, started{0}, ended{0};
    using Stamps = decltype(RawRtsp::stamps);
    std::vector<Stamps> stamps(VIEWERS);
    std::vector<std::string> failed(VIEWERS);
    std::vector<std::thread> crowd;
    for (int i = 0; i < VIEWERS; i++)
        crowd.emplace_back([&, i] {
            RawRtsp c;
            int cseq = 0;
            auto ask = [&](const std::string &method, const std::string &u,
                           const std::string &headers) {
                std::string a;
                if (c.send_text(method + " " + u + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) +
                                "\r\n" + headers + "\r\n"))
                    a = c.answer(ANSWER_MS);
                if (RawRtsp::status(a) != 200 && failed[i].empty())
                    failed[i] = method + ": " + (a.empty() ? "no answer" : a);
                return a;
            };
            if (!c.open(port, "127.0.0.9")) {
                failed[i] = "connect";
            } else {
                std::string d = ask("DESCRIBE", url, "Accept: application/sdp\r\n");
                std::string base = RawRtsp::header(d, "Content-Base");
                std::string s = failed[i].empty()
                                    ? ask("SETUP", base + "stream=0",
                                          "Transport: RTP/AVP/TCP;interleaved=0-1\r\n")
                                    : "";
                std::string session = RawRtsp::header(s, "Session");
                if (failed[i].empty())
                    ask("PLAY", base, "Session: " + session + "\r\n");
            }
            started += failed[i].empty();
            ended++;
            c.keep_stamps = true;
            while (failed[i].empty() && phase < done)
                c.drain(50);
            stamps[i] = std::move(c.stamps);
        });
    EXPECT_TRUE(cam_test::wait_until([&] { return ended == VIEWERS; }, 4 * ANSWER_MS));
    phase = playing;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000)); /* settling */
    const auto from = std::chrono::steady_clock::now();
    const int made_before = made_[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    const auto to = std::chrono::steady_clock::now();
    const int made = made_[0] - made_before;
    /* A reader a loaded machine left behind finds its frames waiting. */
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    phase = done;
    for (std::thread &t : crowd)
        t.join();
    EXPECT_EQ(started, VIEWERS);

    /* The window's frames are those the first of the crowd got within it:
     * each viewer is judged by the frames it got of them, whenever its own
     * thread came to read them. */
    std::map<uint32_t, std::chrono::steady_clock::time_point> first_seen;
    for (const Stamps &v : stamps)
        for (const auto &[stamp, at] : v)
            if (auto [it, added] = first_seen.emplace(stamp, at); !added)
                it->second = std::min(it->second, at);
    std::set<uint32_t> window;
    for (const auto &[stamp, at] : first_seen)
        if (at >= from && at < to)
            window.insert(stamp);
    EXPECT_GE(window.size() * 100, (size_t)made * 95)
        << "of the " << made << " frames made, the crowd got " << window.size();
    int short_of_frames = 0;
    for (int i = 0; i < VIEWERS; i++) {
        EXPECT_TRUE(failed[i].empty()) << "viewer " << i << ": " << failed[i];
        size_t got = std::count_if(stamps[i].begin(), stamps[i].end(),
                                   [&](const auto &s) { return window.count(s.first) > 0; });
        if (failed[i].empty() && got * 100 < window.size() * 97)
            short_of_frames++;
    }
    EXPECT_EQ(short_of_frames, 0) << "viewers with fewer than 97 % of the window's "
                                  << window.size() << " frames";
}

/* A session answers only the connection that made it: another connection
 * that names it (with no credentials, or none at all) is told it does not
 * exist, and when that connection goes the session plays on. */
TEST_F(RtspServerTest, ASessionAnswersOnlyTheConnectionThatMadeIt)
{
    for (const char *auth : {"", "Auth digest; User \"viewer\" \"s3cret\";\n"}) {
        SCOPED_TRACE(*auth ? "digest" : "no authentication");
        start(auth);
        int port = rtsp_server_port(srv_);
        std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
        bool digest = *auth != '\0';
        RawRtsp victim;
        ASSERT_TRUE(victim.open(port));
        std::string why;
        std::string session =
            play_tcp(victim, url, digest ? "viewer" : "", digest ? "s3cret" : "", &why);
        ASSERT_FALSE(session.empty()) << why;
        EXPECT_GT(victim.drain(1000), 0u);

        for (const char *method : {"PLAY", "PAUSE", "GET_PARAMETER", "OPTIONS", "TEARDOWN"}) {
            SCOPED_TRACE(method);
            RawRtsp thief;
            ASSERT_TRUE(thief.open(port));
            std::string a = thief.ask(method, url, "Session: " + session + "\r\n");
            EXPECT_NE(RawRtsp::status(a), 200) << a;
            thief.shut();
            /* the victim plays on */
            EXPECT_GT(victim.drain(700), 0u);
        }
        TearDown();
        stop_ = false;
        srv_ = nullptr;
    }
}

/* ---- time stamps across a restart of the media daemon ---------------------------------- */

/* The feed's capture clock: 25 frames a second. */
const int64_t FRAME_US = 40000;
const int64_t FRAME_TICKS = 3600; /* of RTP's 90 kHz clock */

/* One video packet as a viewer gets it: its time stamp in 90 kHz ticks
 * (-1: none) and whether it is a key frame. */
struct Stamp {
    int64_t pts;
    bool key;
};

/* The video packets that ffprobe, a viewer that starts now, gets over TCP:
 * the first n, or those that came before the stream ended. */
std::vector<Stamp> probe_stamps(int port, const std::string &path, int n)
{
    SpawnOptions o;
    o.timeout_ms = 90000;
    SpawnResult r = spawn({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout",
                           "10000000", "-select_streams", "v:0", "-read_intervals",
                           "%+#" + std::to_string(n), "-show_entries", "packet=pts,flags", "-of",
                           "csv=p=0", "rtsp://127.0.0.1:" + std::to_string(port) + path},
                          o);
    std::vector<Stamp> out;
    std::istringstream lines(r.out);
    std::string l;
    while (std::getline(lines, l)) {
        size_t comma = l.find(',');
        if (comma == std::string::npos)
            continue;
        const std::string pts = l.substr(0, comma);
        out.push_back({pts == "N/A" ? -1 : std::stoll(pts), l[comma + 1] == 'K'});
    }
    return out;
}

/* What is wrong with a viewer's time stamps ("" when nothing): every packet
 * has one, the first is a key frame, and each lies later than the one
 * before by whole frame times of the capture (a frame the viewer missed
 * leaves a gap of two), except for at most `bridges` steps across a
 * restart, where the new daemon's clock starts anew: those stay within
 * the pause the restart took. ffmpeg's H.264 parser gives the first frame
 * of a network stream no time, whatever came with it (its first packet
 * has no byte position to find the time by): with `h264` the first
 * packet's time is not asked for. */
std::string stamp_faults(const std::vector<Stamp> &s, bool h264, int bridges, int64_t pause_ticks)
{
    std::ostringstream why;
    if (s.empty())
        return "no packets";
    if (!s[0].key)
        why << "the first packet is no key frame; ";
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i].pts < 0 && !(h264 && i == 0)) {
            why << "packet " << i << (s[i].key ? " (a key frame)" : "") << " has no time; ";
            continue;
        }
        if (s[i].pts < 0 || i == 0 || s[i - 1].pts < 0)
            continue;
        const int64_t d = s[i].pts - s[i - 1].pts;
        const int64_t off = d % FRAME_TICKS;
        if (d > 0 && (off <= 2 || off >= FRAME_TICKS - 2))
            continue;
        if (d > 0 && d <= pause_ticks && bridges-- > 0)
            continue;
        why << "packet " << i << " steps " << d << " ticks from " << s[i - 1].pts << "; ";
    }
    return why.str();
}

std::string stamps_text(const std::vector<Stamp> &s)
{
    std::string out;
    for (const Stamp &x : s)
        out += std::to_string(x.pts) + (x.key ? "K " : " ");
    return out;
}

/* The media daemon's side of a stream: its frames in turn, each stamped by
 * a capture clock of its own that runs FRAME_US a frame, and sent twice as
 * fast as that (a daemon catching up after a slow moment): a viewer's time
 * stamps show whether they are spaced as captured or as they came. */
class TimedDaemon
{
  public:
    TimedDaemon(RtspServer *srv, int call, const std::vector<Frame> &frames, int64_t clock_us)
        : srv_(srv), call_(call), frames_(frames), clock_us_(clock_us)
    {
        rtsp_server_set_present(srv_, call_, true);
        thread_ = std::thread([this] {
            for (size_t i = 0; !stop_; i++) {
                const Frame &f = frames_[i % frames_.size()];
                rtsp_server_push(srv_, call_, f.bytes.data(), f.bytes.size(), f.key,
                                 clock_us_ + (int64_t)i * FRAME_US);
                sent_++;
                rtsp_server_take_notices(srv_);
                std::this_thread::sleep_for(std::chrono::microseconds(FRAME_US / 2));
            }
        });
    }
    /* The daemon ends: its connection goes. */
    ~TimedDaemon()
    {
        stop_ = true;
        thread_.join();
        rtsp_server_set_present(srv_, call_, false);
    }
    int sent() const { return sent_; }

  private:
    RtspServer *srv_;
    int call_;
    const std::vector<Frame> &frames_;
    int64_t clock_us_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

std::string timeline_conf(const std::string &format)
{
    std::string conf = "Port 0;\nRtpRange 0 0;\nInput External { Format \"" + format +
                       "\"; CallNumber 100; Output p0; }\n";
    for (const char *path : {"/a.amp", "/b.amp", "/c.amp"})
        conf += std::string("RTSP-Handler Live { Path \"") + path + "\"; Track \"p0\"; }\n";
    return conf;
}

RtspServer *timeline_server(const std::string &format)
{
    SpookConf conf;
    std::string err;
    if (spook_conf_parse(timeline_conf(format), &conf, &err) != 0)
        return nullptr;
    return rtsp_server_create(conf, &err);
}

/* Every viewer's time stamps run on one line across a restart of the media
 * daemon, spaced as the frames were captured, whatever the new daemon's
 * clock says: viewer A plays from before the restart (each handler has a
 * pipeline of its own), B's DESCRIBE comes while the new daemon has
 * connected and sent nothing yet, and C joins once the new daemon's key
 * frame and the frames after it are kept (it starts on them, in a burst).
 * With a new codec the server itself is restarted beside the daemon, as the
 * camera does; A's stream then ends at the restart. ffprobe judges. */
TEST(RtspTimeLine, EveryViewerKeepsOneTimeLineAcrossADaemonRestart)
{
    const std::vector<Frame> h264 = encode_h264(320, 240, 25, 25);
    const std::vector<Frame> mpeg4 = encode_ffmpeg("mpeg4", 25);
    ASSERT_GE(mpeg4.size(), 25u);
    ASSERT_TRUE(h264[0].key && mpeg4[0].key);
    struct Case {
        const char *what;
        const char *format; /* after the restart */
        const std::vector<Frame> &frames;
    } cases[] = {{"same codec, the server lives on", "h264", h264},
                 {"a new codec, a new server", "mpeg4", mpeg4}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        RtspServer *srv = timeline_server("h264");
        ASSERT_NE(srv, nullptr);
        const bool new_server = std::string(k.format) != "h264";
        std::vector<Stamp> a, b, c;
        std::thread viewer_a;
        {
            TimedDaemon old(srv, 100, h264, 1700000000LL * 1000000);
            int port = rtsp_server_port(srv);
            viewer_a = std::thread([&a, port] { a = probe_stamps(port, "/a.amp", 120); });
            EXPECT_TRUE(
                cam_test::wait_until([&] { return rtsp_server_watched(srv, 100) == 1; }, 60000));
            const int at = old.sent();
            EXPECT_TRUE(cam_test::wait_until([&] { return old.sent() >= at + 40; }, 60000));
        }
        const auto ended = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        if (new_server) {
            rtsp_server_destroy(srv);
            viewer_a.join();
            srv = timeline_server(k.format);
            ASSERT_NE(srv, nullptr);
        }
        const int port = rtsp_server_port(srv);
        int64_t pause_ticks = 0;
        {
            /* The new daemon's clock starts anew, far behind the old one's. */
            rtsp_server_set_present(srv, 100, true);
            std::thread viewer_b([&b, port] { b = probe_stamps(port, "/b.amp", 60); });
            auto describing = [&] {
                std::lock_guard<std::mutex> g(srv->lock);
                return srv->calls[100].probes > 0;
            };
            EXPECT_TRUE(cam_test::wait_until(describing, 60000));
            /* A's one step across the restart: no longer than the pause, and a
             * second for a slow moment of the machine */
            pause_ticks = (std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - ended)
                               .count() +
                           1000) *
                          90;
            TimedDaemon fresh(srv, 100, k.frames, 5 * 1000000);
            /* mid-way through a group of pictures: the kept frames follow a key frame */
            EXPECT_TRUE(cam_test::wait_until([&] { return fresh.sent() >= 12; }, 60000));
            std::thread viewer_c([&c, port] { c = probe_stamps(port, "/c.amp", 60); });
            viewer_b.join();
            viewer_c.join();
            if (!new_server)
                viewer_a.join();
        }
        rtsp_server_destroy(srv);
        EXPECT_GE(a.size(), 10u) << stamps_text(a);
        EXPECT_GE(b.size(), 10u) << stamps_text(b);
        EXPECT_GE(c.size(), 10u) << stamps_text(c);
        const bool h264_after = !new_server;
        EXPECT_EQ(stamp_faults(a, true, new_server ? 0 : 1, pause_ticks), "") << stamps_text(a);
        EXPECT_EQ(stamp_faults(b, h264_after, 0, 0), "") << stamps_text(b);
        EXPECT_EQ(stamp_faults(c, h264_after, 0, 0), "") << stamps_text(c);
    }
}

} // namespace
