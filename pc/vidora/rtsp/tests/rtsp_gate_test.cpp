// The gate's reading of what a camera sends: what keeps the bounds passes
// (whole, or with its two changes), what passes one is cut where it does.
#include <vidora_rtsp/rtsp_gate.h>

#include <gtest/gtest.h>

#include <string>

using namespace vidora;

namespace
{

const std::string kSdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.5\r\ns=x\r\nt=0 0\r\n"
                         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";

std::string describe_reply(const std::string &body)
{
    return "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

/* An SDP of n video sections. */
std::string sections(size_t n)
{
    std::string sdp = "v=0\r\ns=x\r\nt=0 0\r\n";
    for (size_t i = 0; i < n; i++)
        sdp += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    return sdp;
}

std::string frame(uint8_t channel, const std::string &payload)
{
    return std::string{'$', (char)channel, (char)(payload.size() >> 8), (char)payload.size()} +
           payload;
}

/* Feeds the whole input in one piece and byte by byte: the result and what
 * came out must not depend on how the bytes arrive. */
struct Fed {
    int rc = 0;
    std::string out, reason;
};
Fed feed(GateStream kind, const std::string &in, const ReplyLimits &limits = {})
{
    Fed whole, bytes;
    ReplyFilter a(kind, limits, "10.0.0.5"), b(kind, limits, "10.0.0.5");
    /* Every reply here answers a request of the client's. */
    for (int i = 0; i < 100; i++) {
        a.client_request();
        b.client_request();
    }
    whole.rc = a.feed((const uint8_t *)in.data(), in.size(), &whole.out, 0);
    whole.reason = a.reason();
    for (size_t i = 0; i < in.size() && bytes.rc == 0; i++)
        bytes.rc = b.feed((const uint8_t *)in.data() + i, 1, &bytes.out, 0);
    bytes.reason = b.reason();
    EXPECT_EQ(whole.rc, bytes.rc);
    EXPECT_EQ(whole.reason, bytes.reason);
    if (whole.rc == 0) {
        EXPECT_EQ(whole.out, bytes.out);
    }
    return whole;
}

} // namespace

// Sound traffic passes byte for byte: replies with and without a body,
// interleaved frames whose payload looks like RTSP, empty lines between
// messages, a request from the camera.
TEST(ReplyFilter, SoundTrafficPassesUnchanged)
{
    const std::string payload_like_rtsp = "RTSP/1.0 200 OK\r\nContent-Length: 99999999\r\n\r\n";
    const std::string cases[] = {
        describe_reply(kSdp),
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE\r\n\r\n" + describe_reply(kSdp),
        frame(0, payload_like_rtsp) + frame(1, std::string(65535, '\n')) + frame(2, "") + "\r\n" +
            describe_reply(kSdp),
        "GET_PARAMETER rtsp://10.0.0.5/live RTSP/1.0\r\nCSeq: 7\r\n\r\n",
        "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Digest realm=\"cam\", "
        "nonce=\"" +
            std::string(4000, 'n') + "\"\r\n\r\n",
    };
    for (const std::string &in : cases) {
        SCOPED_TRACE(in.substr(0, 40));
        // Frames come after the set-up; the first message starts it.
        const std::string traffic = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n" + in;
        Fed f = feed(GateStream::rtsp, traffic);
        EXPECT_EQ(f.rc, 0) << f.reason;
        EXPECT_EQ(f.out, traffic);
    }
}

// Each bound, just kept and just passed. Nothing of a reply's body is
// waited for once its announced size passes the bound.
TEST(ReplyFilter, EachBoundIsCutWhereItIsPassed)
{
    ReplyLimits l;
    auto headers = [](size_t count, size_t value_bytes) {
        std::string h;
        for (size_t i = 0; i < count; i++)
            h += "X-" + std::to_string(i) + ": " + std::string(value_bytes, 'v') + "\r\n";
        return h;
    };
    const std::string status = "RTSP/1.0 200 OK\r\n";
    struct Case {
        const char *name;
        std::string in;
        const char *cut; /* part of the reason, or nullptr: passes */
    } cases[] = {
        {"status line at the bound",
         "RTSP/1.0 200 " + std::string(l.status_line - 15, 'O') + "\r\n\r\n", nullptr},
        {"status line past it", "RTSP/1.0 200 " + std::string(l.status_line, 'O'), "status line"},
        {"endless status line", "RTSP/1.0 200 " + std::string(1 << 20, 'O'), "status line"},
        {"header line at the bound",
         status + "X-A: " + std::string(l.header_line - 5, 'a') + "\r\n\r\n", nullptr},
        {"header line past it", status + "X-A: " + std::string(l.header_line, 'a'), "header line"},
        {"header lines at the count", status + headers(l.header_count, 10) + "\r\n", nullptr},
        {"one header line more", status + headers(l.header_count + 1, 10) + "\r\n", "header lines"},
        {"header bytes past the bound", status + headers(20, 4000) + "\r\n", "header passed"},
        {"endless header lines", status + headers(1 << 14, 40), "header"},
        {"body at the bound",
         status + "Content-Length: " + std::to_string(l.body) + "\r\n\r\n" +
             std::string(l.body, 'b'),
         nullptr},
        {"body past it", status + "Content-Length: " + std::to_string(l.body + 1) + "\r\n\r\n",
         "body"},
        {"two gigabytes", status + "Content-Length: 2000000000\r\n\r\n", "body"},
        {"a length of nonsense", status + "Content-Length: 12ab\r\n\r\n", "Content-Length"},
        {"a negative length", status + "Content-Length: -1\r\n\r\n", "Content-Length"},
        {"empty lines without end", std::string(1 << 16, '\n'), "empty lines"},
        {"media sections at the bound", describe_reply(sections(l.media_sections)), nullptr},
        {"one media section more", describe_reply(sections(l.media_sections + 1)),
         "media sections"},
        {"sections in a body that is no SDP",
         status + "Content-Type: text/parameters\r\nContent-Length: " +
             std::to_string(sections(100).size()) + "\r\n\r\n" + sections(100),
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fed f = feed(GateStream::rtsp, c.in, l);
        if (c.cut) {
            EXPECT_EQ(f.rc, -1);
            EXPECT_NE(f.reason.find(c.cut), std::string::npos) << f.reason;
        } else {
            EXPECT_EQ(f.rc, 0) << f.reason;
            EXPECT_EQ(f.out, c.in);
        }
    }
}

// The tunnel's GET reply: bounded like any reply, its x-server-ip-address
// dropped (the POST goes through the gate to the same camera), and the
// RTSP replies after it read as on a plain connection.
TEST(ReplyFilter, TheTunnelReplyLosesTheServerAddressAndIsBounded)
{
    const std::string get_reply = "HTTP/1.0 200 OK\r\nServer: cam\r\nx-server-ip-address: "
                                  "192.0.2.7\r\nCache-Control: no-cache\r\n\r\n";
    Fed f = feed(GateStream::tunnel_get, get_reply + describe_reply(kSdp));
    EXPECT_EQ(f.rc, 0) << f.reason;
    EXPECT_EQ(f.out, "HTTP/1.0 200 OK\r\nServer: cam\r\nCache-Control: no-cache\r\n\r\n" +
                         describe_reply(kSdp));

    std::string endless = "HTTP/1.0 200 OK\r\n";
    for (int i = 0; i < 5000; i++)
        endless += "X-More: 0123456789abcdef0123456789abcdef\r\n";
    EXPECT_EQ(feed(GateStream::tunnel_get, endless).rc, -1);
    EXPECT_EQ(feed(GateStream::tunnel_post, endless).rc, -1);
}

// A unicast UDP transport without a source names the camera as its source,
// so that RTCP goes to the camera and not to the gate; every other
// transport passes as it is.
TEST(ReplyFilter, UnicastUdpTransportsNameTheCamera)
{
    const std::string head = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: ";
    struct Case {
        std::string transport, expected;
    } cases[] = {
        {"RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001",
         "RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001;source=10.0.0.5"},
        {"RTP/AVP/UDP;unicast;client_port=5000-5001;server_port=6000-6001;ssrc=1234",
         "RTP/AVP/UDP;unicast;client_port=5000-5001;server_port=6000-6001;ssrc=1234;"
         "source=10.0.0.5"},
        {"RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001;source=10.0.0.9",
         "RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001;source=10.0.0.9"},
        {"RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=0-1"},
        {"RTP/AVP;multicast;destination=224.2.0.1;port=5000-5001;ttl=1",
         "RTP/AVP;multicast;destination=224.2.0.1;port=5000-5001;ttl=1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.transport);
        Fed f = feed(GateStream::rtsp, head + c.transport + "\r\nSession: 1\r\n\r\n");
        EXPECT_EQ(f.rc, 0) << f.reason;
        EXPECT_EQ(f.out, head + c.expected + "\r\nSession: 1\r\n\r\n");
    }
}

// A reply may take the read time-out from its first byte to its last; the
// time between replies (a quiet stream) is not counted.
TEST(ReplyFilter, AReplyThatTakesTooLongIsCut)
{
    ReplyLimits l;
    l.reply_ms = 1000;
    ReplyFilter f(GateStream::rtsp, l, "");
    std::string out;
    const std::string whole = describe_reply(kSdp);
    ASSERT_EQ(f.feed((const uint8_t *)whole.data(), whole.size(), &out, 0), 0);
    EXPECT_EQ(f.check_time(60000), 0);
    const std::string part = "RTSP/1.0 200 OK\r\nCSeq: 3\r\n";
    ASSERT_EQ(f.feed((const uint8_t *)part.data(), part.size(), &out, 60000), 0);
    EXPECT_EQ(f.check_time(61000), 0);
    EXPECT_EQ(f.check_time(61001), -1);
    EXPECT_NE(f.reason().find("took longer"), std::string::npos) << f.reason();
    const std::string rest = "\r\n";
    EXPECT_EQ(f.feed((const uint8_t *)rest.data(), rest.size(), &out, 61002), -1);
}

// Every reply that can answer the gate's own keep-alive is read to its end,
// body and all, and passes to no one: its reply, the same again, one
// without a (readable) CSeq while the keep-alive awaits its answer. A reply
// that answers no request at all passes to no one either; every reply of
// the client's passes whole.
TEST(ReplyFilter, EveryReplyThatCanBeTheGatesOwnIsKeptBack)
{
    const std::string own = "RTSP/1.0 200 OK\r\nCSeq: 1000000001\r\nContent-Length: 5\r\n\r\nhello";
    const std::string unnumbered = "RTSP/1.0 200 OK\r\nPublic: OPTIONS\r\n\r\n";
    const std::string unreadable = "RTSP/1.0 200 OK\r\nCSeq: one\r\n\r\n";
    const std::string client = "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n";
    const std::string camera_request =
        "GET_PARAMETER rtsp://10.0.0.5/live RTSP/1.0\r\nCSeq: 9\r\n\r\n";
    struct Case {
        const char *name;
        GateStream kind;
        int client_requests;
        std::vector<std::string> in; /* the keep-alive goes before in[1] */
        std::string out;
    } cases[] = {
        {"its reply among the client's",
         GateStream::rtsp,
         2,
         {client, own, describe_reply(kSdp)},
         client + describe_reply(kSdp)},
        {"its reply twice", GateStream::rtsp, 2, {client, own, own, client}, client + client},
        {"its reply twice, the second late",
         GateStream::rtsp,
         3,
         {client, own, client, own, client},
         client + client + client},
        {"its reply without a CSeq",
         GateStream::rtsp,
         2,
         {client, unnumbered, client},
         client + client},
        {"its reply with an unreadable CSeq", GateStream::rtsp, 1, {client, unreadable}, client},
        {"one without a CSeq for the client after its own",
         GateStream::rtsp,
         2,
         {client, own, unnumbered},
         client + unnumbered},
        {"a reply to no request, then the camera's request",
         GateStream::rtsp,
         1,
         {client, client, camera_request},
         client + camera_request},
        {"a reply to no request on the tunnel",
         GateStream::tunnel_get,
         0,
         {"HTTP/1.0 200 OK\r\n\r\n", client},
         "HTTP/1.0 200 OK\r\n\r\n" + client},
    };
    for (const Case &c : cases) {
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? " byte by byte" : ""));
            ReplyFilter f(c.kind, ReplyLimits{}, "");
            for (int i = 0; i < c.client_requests; i++)
                f.client_request();
            std::string out;
            for (size_t m = 0; m < c.in.size(); m++) {
                if (m == 1 && c.kind == GateStream::rtsp)
                    f.own_request(1000000001);
                const std::string &in = c.in[m];
                for (size_t i = 0; i < in.size(); i += bytewise ? 1 : in.size())
                    ASSERT_EQ(
                        f.feed((const uint8_t *)in.data() + i, bytewise ? 1 : in.size(), &out, 0),
                        0);
            }
            EXPECT_EQ(out, c.out);
        }
    }
}
