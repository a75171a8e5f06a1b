// Test peers for the viewer's media source and session: rtsptestd as a
// child, a listener that never answers, small scripted servers that
// misbehave, and a pair of network namespaces for multicast. Tests and
// benchmarks use them alike.
#pragma once

#include <cam_test/child.h>
#include <cam_test/root.h>
#include <cam_test/util.h>
#include <cam_test/skip.h>

#include <arpa/inet.h>
#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace rtsp_test
{

using cam_test::read_file;
using cam_test::wait_until;

inline int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

using cam_test::Child;

/* Runs args to their end with the output in out; the exit code, or -1 when
 * it could not run or did not end within Child's bound. */
inline int run(const std::vector<std::string> &args, const std::string &out = "/dev/null")
{
    Child c;
    if (c.start(args, out) != 0)
        return -1;
    return c.wait_exit();
}

/* One rtsptestd with its log. */
struct TestServer {
    Child child;
    int port = 0, http_port = 0, tls_port = 0;
    std::string log;

    bool start(const std::string &dir, const std::string &name, std::vector<std::string> extra)
    {
        port = cam_test::free_port();
        log = dir + "/" + name + ".log";
        std::vector<std::string> args = {CAM_BIN_DIR "/rtsptestd", "--port", std::to_string(port),
                                         "--log", log};
        args.insert(args.end(), extra.begin(), extra.end());
        if (child.start(args, dir + "/" + name + ".out") != 0)
            return false;
        return wait_until([&] { return read_file(log).find("ready") != std::string::npos; }, 20000);
    }
    std::string url(const std::string &path) const
    {
        return "rtsp://127.0.0.1:" + std::to_string(port) + path;
    }
};

using cam_test::listen_loopback;

/* A listener that accepts and never says a word. */
struct SilentListener {
    int fd = -1, port = 0;
    std::vector<int> accepted;
    std::thread th;
    std::atomic<bool> done{false};

    SilentListener()
    {
        fd = listen_loopback(&port);
        th = std::thread([this] {
            while (!done) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 20) == 1) {
                    int c = accept(fd, nullptr, nullptr);
                    if (c >= 0)
                        accepted.push_back(c);
                }
            }
        });
    }
    ~SilentListener()
    {
        done = true;
        th.join();
        for (int c : accepted)
            close(c);
        close(fd);
    }
};

/* A server that speaks just enough RTSP to reach PLAY, or not even that.
 * hostile_au offers MPEG4-GENERIC (AAC-hbr) and sends, for about three
 * seconds, packets whose AU headers lie (sizes of zero, sizes that overrun
 * the packet, headers longer than the packet, interleaving, random bits)
 * between sound packets, each of which carries one AU of 20 bytes, all
 * 0xA5.
 * long_frame plays the one stream of `media` (H264, MP4V-ES, JPEG or
 * MPEG4-GENERIC with 16-bit AU sizes and no index): five small frames, then
 * one frame of frame_bytes payload in packets of 60000 bytes (an H.264
 * FU-A, the fragments of one AAC access unit) with the marker only on the
 * last, then 200 small frames (about two seconds). An AU longer than its
 * 16-bit size field can say claims 65535 bytes in every fragment. */
struct ScriptedServer {
    enum Mode {
        garbage,
        huge_header,
        truncated_rtp,
        formats,
        hostile_au,
        refuse_all,
        redirect,
        long_frame
    } mode;
    size_t frame_bytes = 0; /* long_frame */
    /* refuse_all: every request is answered 401 (Basic and Digest offered);
     * the requests are counted, with and without credentials.
     * redirect: a request without credentials is answered 401 (Basic); a
     * DESCRIBE with them 302 to `location`, except for the path /moved,
     * which plays as formats does. Requests and connections are counted. */
    std::atomic<int> requests{0}, with_credentials{0}, connections{0};
    /* formats: the OPTIONS requests that came, and how those that come
     * after PLAY are answered: once, twice (the same reply again), once
     * without a CSeq line, or never. A SETUP that asks for multicast is
     * given the group 239.255.42.1 on ports 50000-50001. */
    std::atomic<int> options{0};
    enum class Answer { once, twice, without_cseq, never } answer = Answer::once;
    bool played = false;
    std::string location;
    int fd = -1, port = 0;
    /* formats: the media lines offered, and the SETUPs that came. */
    std::string media;
    std::mutex mu;
    std::vector<std::string> setups;
    std::thread th;
    std::atomic<bool> done{false};

    explicit ScriptedServer(Mode m, std::string media_lines = "") : mode(m), media(media_lines)
    {
        if (m == hostile_au && media.empty())
            media = "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 MPEG4-GENERIC/8000/1\r\n"
                    "a=fmtp:96 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1588;"
                    "sizelength=13;indexlength=3;indexdeltalength=3\r\na=control:track1\r\n";
        fd = listen_loopback(&port);
        th = std::thread([this] { serve(); });
    }
    ~ScriptedServer()
    {
        done = true;
        th.join();
        close(fd);
    }

    static void send_all(int c, const std::string &s)
    {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            off += (size_t)n;
        }
    }

    /* One request, or "" when the client went away. */
    std::string request(int c)
    {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos && !done) {
            pollfd p = {c, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return "";
            req.append(buf, (size_t)n);
        }
        return req;
    }

    void serve_one(int c)
    {
        for (;;) {
            std::string req = request(c);
            if (req.empty())
                return;
            std::string cseq = "0";
            size_t p = req.find("CSeq:");
            if (p != std::string::npos)
                cseq = std::to_string(atoi(req.c_str() + p + 5));
            if (mode == garbage) {
                std::string junk;
                uint32_t x = 12345;
                for (int i = 0; i < 4096; i++) {
                    x = x * 1103515245 + 12345;
                    junk += (char)(x >> 16);
                }
                send_all(c, junk);
                return;
            }
            if (mode == huge_header) {
                send_all(c, "RTSP/1.0 200 OK\r\nCSeq: " + cseq +
                                "\r\nX-Pad: " + std::string(1 << 20, 'a') + "\r\n\r\n");
                continue;
            }
            if (mode == redirect) {
                requests++;
                const bool credentials = req.find("Authorization:") != std::string::npos;
                with_credentials += credentials;
                if (!credentials) {
                    send_all(c, "RTSP/1.0 401 Unauthorized\r\nCSeq: " + cseq +
                                    "\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n");
                    continue;
                }
                const std::string line = req.substr(0, req.find("\r\n"));
                if (line.rfind("DESCRIBE ", 0) == 0 && line.find("/moved ") == std::string::npos) {
                    send_all(c, "RTSP/1.0 302 Moved Temporarily\r\nCSeq: " + cseq +
                                    "\r\nLocation: " + location + "\r\n\r\n");
                    continue;
                }
            }
            if (mode == refuse_all) {
                requests++;
                with_credentials += req.find("Authorization:") != std::string::npos;
                send_all(c, "RTSP/1.0 401 Unauthorized\r\nCSeq: " + cseq +
                                "\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"abc\"\r\n"
                                "WWW-Authenticate: Basic realm=\"cam\"\r\n\r\n");
                continue;
            }
            std::string method = req.substr(0, req.find(' '));
            std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
            if (method == "DESCRIBE") {
                std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nc=IN IP4 0.0.0.0\r\n"
                                  "t=0 0\r\n";
                sdp += media.empty() ? "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                                       "a=control:track1\r\n"
                                     : media;
                std::string reply = head;
                reply += "Content-Type: application/sdp\r\nContent-Base: rtsp://127.0.0.1:";
                reply += std::to_string(port);
                reply += "/live/\r\nContent-Length: ";
                reply += std::to_string(sdp.size());
                reply += "\r\n\r\n";
                reply += sdp;
                send_all(c, reply);
            } else if (method == "SETUP") {
                std::string url = req.substr(6, req.find(' ', 6) - 6);
                int n;
                {
                    std::lock_guard<std::mutex> lk(mu);
                    setups.push_back(url);
                    n = (int)setups.size() - 1;
                }
                if (req.find("multicast") != std::string::npos) {
                    send_all(c, head +
                                    "Transport: RTP/AVP;multicast;destination=239.255.42.1;"
                                    "port=" +
                                    std::to_string(50000 + 2 * n) + "-" +
                                    std::to_string(50001 + 2 * n) +
                                    ";ttl=1\r\nSession: 12345678\r\n\r\n");
                    continue;
                }
                send_all(c, head + "Transport: RTP/AVP/TCP;unicast;interleaved=" +
                                std::to_string(2 * n) + "-" + std::to_string(2 * n + 1) +
                                "\r\nSession: 12345678\r\n\r\n");
            } else if (method == "PLAY") {
                send_all(c, head + "Session: 12345678\r\n\r\n");
                played = true;
                if (mode == formats || mode == redirect)
                    continue;
                if (mode == hostile_au) {
                    send_hostile_au(c);
                    return;
                }
                if (mode == long_frame) {
                    send_long_frame(c);
                    /* Open until the client hangs up: a close with its
                     * keep-alives unread would reset the connection, and
                     * a client still working through the frames it was
                     * sent (seconds on a loaded machine) would lose them. */
                    continue;
                }
                /* A truncated RTP header, a header with nothing after it, a
                 * frame whose length promises more than ever comes. */
                send_all(c, std::string("$\0\0\5\x80\x60\0\1\0", 9));
                send_all(c, std::string("$\0\0\x0c\x80\xe0\0\2\0\0\0\0\0\0\0\1", 16));
                send_all(c, std::string("$\0\xff\xff\x80\x60\0\3\0\0\0", 11));
                return;
            } else {
                options += method == "OPTIONS";
                const std::string tail = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n";
                if (!played || method != "OPTIONS" || answer == Answer::once) {
                    send_all(c, head + tail);
                } else if (answer == Answer::twice) {
                    send_all(c, head + tail);
                    send_all(c, head + tail);
                } else if (answer == Answer::never) {
                    /* heard, not answered */
                } else {
                    send_all(c, "RTSP/1.0 200 OK\r\n" + tail);
                }
            }
        }
    }

    /* One RTP packet (SSRC 0x12345678, payload type 96). */
    static std::string rtp_packet(uint16_t seq, uint32_t ts, const std::string &payload,
                                  bool marker = true)
    {
        const uint8_t h[12] = {0x80,
                               (uint8_t)(marker ? 0xe0 : 0x60),
                               (uint8_t)(seq >> 8),
                               (uint8_t)seq,
                               (uint8_t)(ts >> 24),
                               (uint8_t)(ts >> 16),
                               (uint8_t)(ts >> 8),
                               (uint8_t)ts,
                               0x12,
                               0x34,
                               0x56,
                               0x78};
        return std::string((const char *)h, 12) + payload;
    }

    /* One RTP packet on interleaved channel 0. */
    static void send_rtp(int c, uint16_t seq, uint32_t ts, const std::string &payload,
                         bool marker = true)
    {
        const std::string pkt = rtp_packet(seq, ts, payload, marker);
        send_all(c,
                 std::string({'$', 0, (char)(pkt.size() >> 8), (char)(pkt.size() & 0xff)}) + pkt);
    }

    /* AU headers of 16 bits each (13 of size, 3 of index), then data. */
    static std::string au_payload(std::initializer_list<std::pair<int, int>> headers,
                                  size_t data_bytes, int header_bits = -1)
    {
        std::string p;
        int bits = header_bits >= 0 ? header_bits : (int)headers.size() * 16;
        p += (char)(bits >> 8);
        p += (char)bits;
        for (auto [size, index] : headers) {
            uint16_t h = (uint16_t)(size << 3 | index);
            p += (char)(h >> 8);
            p += (char)h;
        }
        p += std::string(data_bytes, (char)0xa5);
        return p;
    }

    void send_hostile_au(int c)
    {
        const std::string hostile[] = {
            au_payload({{0, 0}}, 20),           /* an AU of no size */
            au_payload({{0, 0}, {0, 0}}, 0),    /* nothing but empty AUs */
            au_payload({{10, 0}, {30, 0}}, 20), /* sizes past the packet */
            au_payload({{20, 0}}, 20, 4000),    /* headers past the packet */
            au_payload({{20, 0}}, 20, 0),       /* no headers at all */
            au_payload({{20, 0}}, 20, 13),      /* half a header */
            au_payload({{10, 3}, {10, 5}}, 20), /* interleaved */
            au_payload({{8191, 0}}, 0),         /* a fragment with no data */
            au_payload({{20, 0}, {20, 0}}, 20), /* two AUs in the bytes of one */
            std::string(1, '\0'),               /* shorter than the length field */
            std::string(),                      /* no payload */
        };
        const std::string sound = au_payload({{20, 0}}, 20);
        uint32_t x = 99;
        uint16_t seq = 1;
        uint32_t ts = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (int i = 0; !done && std::chrono::steady_clock::now() < end; i++) {
            std::string p;
            if (i % 4 == 0) {
                p = sound;
            } else if (i % 4 == 1) {
                p = hostile[(size_t)(i / 4) % std::size(hostile)];
            } else {
                /* Random AU headers over random data. */
                p.resize(2 + (x >> 8) % 60);
                for (char &b : p) {
                    x = x * 1103515245 + 12345;
                    b = (char)(x >> 16);
                }
                p[0] = 0;
                p[1] = (char)((x >> 8) % 64);
            }
            send_rtp(c, seq++, ts, p);
            ts += 1024;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void send_long_frame(int c)
    {
        const std::string codec = media.find("H264") != std::string::npos      ? "H264"
                                  : media.find("MP4V-ES") != std::string::npos ? "MP4V-ES"
                                  : media.find("MPEG4-GENERIC") != std::string::npos
                                      ? "MPEG4-GENERIC"
                                      : "JPEG";
        /* The start of each packet of a frame of `total` bytes, for the
         * packet that carries payload from `offset`; `last`: the frame's
         * last packet. */
        auto head = [&codec](size_t offset, bool last, size_t total) -> std::string {
            if (codec == "MPEG4-GENERIC") { /* one AU header of 16 bits: the AU's size */
                const size_t size = std::min<size_t>(total, 65535);
                return std::string({0, 16, (char)(size >> 8), (char)size});
            }
            if (codec == "H264") /* a lone NAL unit, or an FU-A of an IDR slice */
                return offset == 0 && last ? std::string("\x65", 1)
                                           : std::string({'\x7c', (char)((offset == 0 ? 0x80
                                                                          : last      ? 0x40
                                                                                      : 0) |
                                                                         0x05)});
            if (codec == "MP4V-ES")
                return offset == 0 ? std::string("\0\0\x01\xb6", 4) : std::string();
            /* JPEG: type 1, Q 50, 320x240, the fragment offset in 24 bits */
            return std::string(
                {0, (char)(offset >> 16), (char)(offset >> 8), (char)offset, 1, 50, 40, 30});
        };
        uint16_t seq = 1;
        uint32_t ts = 0;
        auto small = [&] {
            send_rtp(c, seq++, ts += 3000, head(0, true, 100) + std::string(100, (char)0xa5));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        for (int i = 0; i < 5 && !done; i++)
            small();
        ts += 3000;
        constexpr size_t kChunk = 60000;
        for (size_t off = 0; off < frame_bytes && !done; off += kChunk) {
            const size_t n = std::min(kChunk, frame_bytes - off);
            const bool last = off + n == frame_bytes;
            send_rtp(c, seq++, ts, head(off, last, frame_bytes) + std::string(n, (char)0xa5), last);
        }
        /* A count, not two seconds of wall time: on a loaded machine the
         * sleeps between them stretch, and a reader judged on the frames
         * after the long one saw too few. */
        for (int i = 0; i < 200 && !done; i++)
            small();
    }

    void serve()
    {
        while (!done) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            int c = accept(fd, nullptr, nullptr);
            if (c < 0)
                continue;
            connections++;
            serve_one(c);
            close(c);
        }
    }
};

/* A server that never finishes an answer: after the client's first
 * request (an RTSP request, or the tunnel's GET) it sends the start of a
 * reply and then more of it, about 4 MB a second, for at most run_ms (the
 * test's bound) or until the client hangs up.
 *   header_lines  "RTSP/1.0 200 OK", then header lines without end
 *   status_line   a status line that never ends
 *   header_line   one header line that never ends
 *   tunnel_reply  the tunnel GET's "HTTP/1.0 200 OK", then header lines
 *                 without end (an RTSP request is answered likewise)
 *   huge_body     DESCRIBE answered with Content-Length 2000000000, then a
 *                 body trickling in
 *   slow_lines    "RTSP/1.0 200 OK", then a header line every 200 ms: a
 *                 reply that keeps every size bound and never ends
 * Each connection is served on a thread of its own; `hung_up` counts those
 * that ended because the client closed them. */
struct EndlessServer {
    enum Mode { header_lines, status_line, header_line, tunnel_reply, huge_body, slow_lines } mode;
    int run_ms;
    int fd = -1, port = 0;
    std::atomic<int> connections{0}, hung_up{0};
    std::atomic<int64_t> bytes_sent{0};
    std::atomic<bool> done{false};
    std::thread th;
    std::mutex mu;
    std::vector<std::thread> served;

    explicit EndlessServer(Mode m, int run_ms_ = 30000) : mode(m), run_ms(run_ms_)
    {
        fd = listen_loopback(&port);
        th = std::thread([this] { serve(); });
    }
    ~EndlessServer()
    {
        done = true;
        th.join();
        for (std::thread &t : served)
            t.join();
        close(fd);
    }

    void serve()
    {
        const int64_t end = now_ms() + run_ms;
        while (!done && now_ms() < end) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            int c = accept(fd, nullptr, nullptr);
            if (c < 0)
                continue;
            connections++;
            std::lock_guard<std::mutex> lk(mu);
            served.emplace_back([this, c, end] {
                if (!serve_one(c, end))
                    hung_up++;
                close(c);
            });
        }
    }

    /* Sends s unless the client is gone; false when it is. */
    bool put(int c, const std::string &s)
    {
        size_t off = 0;
        while (off < s.size() && !done) {
            pollfd p = {c, POLLOUT, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            ssize_t n = send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return false;
            off += (size_t)n;
            bytes_sent += n;
        }
        return !done;
    }

    /* false when the client hung up. */
    bool serve_one(int c, int64_t end)
    {
        /* The first request, whatever it is. */
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos && !done && now_ms() < end) {
            pollfd p = {c, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            req.append(buf, (size_t)n);
        }
        std::string cseq = "1";
        size_t at = req.find("CSeq:");
        if (at != std::string::npos)
            cseq = std::to_string(atoi(req.c_str() + at + 5));
        const bool http = req.compare(0, 4, "GET ") == 0;
        std::string start, unit;
        switch (mode) {
        case header_lines:
            start = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
            unit = "X-More: 0123456789abcdef0123456789abcdef\r\n";
            break;
        case status_line:
            start = "RTSP/1.0 200 ";
            unit = std::string(64, 'O');
            break;
        case header_line:
            start = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nX-Long: ";
            unit = std::string(64, 'a');
            break;
        case tunnel_reply:
            start = http ? "HTTP/1.0 200 OK\r\n" : "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
            unit = "X-More: 0123456789abcdef0123456789abcdef\r\n";
            break;
        case huge_body:
            start = "RTSP/1.0 200 OK\r\nCSeq: " + cseq +
                    "\r\nContent-Type: application/sdp\r\nContent-Length: 2000000000\r\n\r\n";
            unit = "a=x-filler:0123456789abcdef0123456789abcdef0123456789\r\n";
            break;
        case slow_lines:
            start = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
            unit = "X-Slow: 0123456789abcdef\r\n";
            break;
        }
        if (!put(c, start))
            return false;
        std::string chunk;
        while (chunk.size() < (mode == slow_lines ? 1 : 4096))
            chunk += unit;
        while (!done && now_ms() < end) {
            /* Drain what the client sends meanwhile (a POST, a TEARDOWN);
             * a client that hung up reads as the end. */
            ssize_t n;
            while ((n = recv(c, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            }
            if (n == 0 || !put(c, chunk))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(mode == slow_lines ? 200 : 1));
        }
        return true;
    }
};

/* Two network namespaces joined by a veth pair: the server in one, the
 * client (rtsp_play) in the other, since client and server on one host
 * cannot share the multicast port. */
struct NamespacePair {
    std::string server = "vrS" + std::to_string(getpid());
    std::string client = "vrC" + std::to_string(getpid());
    bool made = false;

    bool make()
    {
        std::string vs = "vrs" + std::to_string(getpid()), vc = "vrc" + std::to_string(getpid());
        made = run({"ip", "netns", "add", server}) == 0 && run({"ip", "netns", "add", client}) == 0;
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "add", vs, "type", "veth", "peer", "name", vc},
            {"ip", "link", "set", vs, "netns", server},
            {"ip", "link", "set", vc, "netns", client},
            {"ip", "-n", server, "addr", "add", "10.213.0.1/24", "dev", vs},
            {"ip", "-n", client, "addr", "add", "10.213.0.2/24", "dev", vc},
            {"ip", "-n", server, "link", "set", "lo", "up"},
            {"ip", "-n", client, "link", "set", "lo", "up"},
            {"ip", "-n", server, "link", "set", vs, "up"},
            {"ip", "-n", client, "link", "set", vc, "up"},
            {"ip", "-n", server, "route", "add", "224.0.0.0/4", "dev", vs},
            {"ip", "-n", client, "route", "add", "224.0.0.0/4", "dev", vc},
        };
        for (const auto &s : steps)
            made = made && run(s) == 0;
        return made;
    }
    ~NamespacePair()
    {
        run({"ip", "netns", "del", server});
        run({"ip", "netns", "del", client});
    }
};

/* rtsptestd serving multicast on 10.213.0.1:8554 inside the server's
 * namespace, its log and output in dir. */
inline bool start_multicast_server(TestServer *srv, const NamespacePair &ns, const std::string &dir)
{
    srv->port = 8554;
    srv->log = dir + "/server.log";
    if (srv->child.start({"ip", "netns", "exec", ns.server, CAM_BIN_DIR "/rtsptestd", "--address",
                          "10.213.0.1", "--port", "8554", "--multicast", "--log", srv->log},
                         dir + "/server.out") != 0)
        return false;
    return wait_until([&] { return read_file(srv->log).find("ready") != std::string::npos; },
                      20000);
}

/* A multicast test: the test server multicasting from the server's
 * namespace of a pair, the viewer to run in ns.client, a private folder
 * dir for their logs. Skipped where namespaces cannot be made. */
class MulticastTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            CAM_SKIP_WITHOUT_NAMESPACE() << "network namespaces need root";
        char tmpl[] = "/tmp/vidora_mcast.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        if (!ns.make())
            CAM_SKIP_WITHOUT_NAMESPACE() << "cannot make network namespaces here";
        ASSERT_TRUE(start_multicast_server(&srv, ns, dir));
    }
    void TearDown() override
    {
        srv.child.stop();
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
    /* The server sent both tracks to the group and saw the session torn
     * down once. */
    void expect_multicast_session()
    {
        std::string log = read_file(srv.log);
        EXPECT_EQ(cam_test::count_of(log, "transport=MULTICAST"), 2) << log;
        EXPECT_TRUE(wait_until(
            [&] { return cam_test::count_of(read_file(srv.log), "TEARDOWN /h264-pcmu") == 1; },
            10000));
    }

    std::string dir;
    NamespacePair ns;
    TestServer srv;
};

/* The media lines of an SDP that offers `video` H.264 sections and then
 * `audio` PCMU ones, each with a control of its own (track1, track2, ...):
 * with thousands of them, a camera that would keep a client busy setting up
 * streams it never plays. */
inline std::string media_sections(int video, int audio)
{
    std::string m;
    m.reserve((size_t)(video + audio) * 80);
    for (int i = 0; i < video + audio; i++) {
        const bool v = i < video;
        m += v ? "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
               : "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
        m += "a=control:track" + std::to_string(i + 1) + "\r\n";
    }
    return m;
}

/* Another program on the machine: a shell that connects to 127.0.0.1:port,
 * sends `request` and writes whatever comes back into `out` until the
 * connection ends (at most wait_s seconds). Its exit code, or -1. */
inline int stranger_request(int port, const std::string &request, const std::string &out,
                            int wait_s = 5)
{
    return run({"bash", "-c",
                "trap '' PIPE; exec 3<>/dev/tcp/127.0.0.1/$0 || exit 9; printf '%s' \"$1\" >&3 "
                "2>/dev/null; "
                "timeout $2 cat <&3 2>/dev/null; exit 0",
                std::to_string(port), request, std::to_string(wait_s)},
               out);
}

/* The ports process pid listens on at 127.0.0.1 (its sockets, found by the
 * inodes of its descriptors in the table of its network namespace). */
inline std::vector<int> loopback_listeners(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::vector<std::string> inodes;
    if (DIR *d = opendir((proc + "/fd").c_str())) {
        while (dirent *e = readdir(d)) {
            char link[256];
            const ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), link, sizeof link - 1);
            if (n > 9 && strncmp(link, "socket:[", 8) == 0)
                inodes.emplace_back(link + 8, (size_t)n - 9);
        }
        closedir(d);
    }
    std::vector<int> ports;
    std::istringstream table(read_file(proc + "/net/tcp"));
    std::string line;
    std::getline(table, line); /* the heading */
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (state != "0A" || local.rfind("0100007F:", 0) != 0)
            continue;
        if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end())
            ports.push_back((int)strtol(local.c_str() + 9, nullptr, 16));
    }
    return ports;
}

/* The threads of process pid now. */
inline int thread_count(pid_t pid)
{
    return (int)cam_test::proc_status(pid, "Threads:");
}

} // namespace rtsp_test
