// The gate in front of rtspsrc: every byte the camera sends on an RTSP
// connection (plain RTSP, the HTTP tunnel's GET and POST connections, and
// their TLS forms) passes through here before GStreamer parses it.
//
//   rtspsrc ── proxy 127.0.0.1:port ──> RtspGate ──[TLS]──> camera
//
// rtspsrc reads a reply line by line for as long as the camera sends it and
// allocates whatever body size the camera announces; the gate holds every
// reply to bounds (status line, each header line, header count, header
// bytes, body size, the time a reply may take) and, past one, closes both
// sides, so that rtspsrc sees the connection end at once and its thread
// ends. rtspsrc reaches the gate as an HTTP proxy: its requests still name
// the camera (request URIs, Digest's uri, the tunnel's Host line are what
// they would be without the gate), and the gate connects to the host and
// port the first request of each connection names, which must be the
// camera's host. For TLS the gate is the TLS client and judges the camera's
// certificate: a pin alone decides when one is set, otherwise the system's
// store against the camera's name as the session was given it (sent as SNI
// too), or nothing at all when verification is off.
#pragma once

#include <vidora_rtsp/rtsp_source.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vidora
{

/* What a camera's reply may not pass. */
struct ReplyLimits {
    size_t status_line = 1024;      /* the status line (or a request line) */
    size_t header_line = 8192;      /* each header line */
    size_t header_count = 100;      /* header lines of one message */
    size_t header_bytes = 64 << 10; /* status line and header lines together */
    size_t body = 1 << 20;          /* Content-Length: the SDP and any other body */
    int64_t reply_ms = 15000;       /* from a reply's first byte to its last */
    /* Media sections ("m=" lines) of an SDP body. The viewer plays one
     * video and one audio stream; a camera offers two or three. rtspsrc
     * gives every section a stream of its own, and thousands of them kept
     * it busy at a full core for the life of the process. */
    size_t media_sections = 16;
};

/* Which connection a filter reads. */
enum class GateStream {
    rtsp,        /* replies, server requests and interleaved frames */
    tunnel_get,  /* the tunnel's GET: an HTTP reply, then as rtsp */
    tunnel_post, /* the tunnel's POST: the camera has nothing to say here */
};

/* What the camera sends on one connection, read as it comes: the bytes
 * that keep the bounds go on, changed in two places. The tunnel GET's reply
 * loses its x-server-ip-address line (the tunnel's second connection goes
 * where the first went, through the gate); a unicast UDP Transport reply
 * without a source gains the camera's address as its source, so that RTCP
 * and the first packets that open a NAT go to the camera, not to the gate.
 * Interleaved frames ('$', channel, 16-bit length) pass as they are. */
class ReplyFilter
{
  public:
    ReplyFilter(GateStream kind, const ReplyLimits &limits, std::string camera_address);

    /* Takes n bytes from the camera, received at now_ms, and appends to out
     * what may go on. 0; -1 once a bound was passed (reason() says which),
     * and nothing passes from then on. */
    int feed(const uint8_t *p, size_t n, std::string *out, int64_t now_ms);
    /* -1 when the message under way began more than reply_ms before now_ms. */
    int check_time(int64_t now_ms);
    /* The gate sent a request of its own (the keep-alive) with this CSeq.
     * Every reply that can be its answer is read and kept to the bounds like
     * any other, and passes on to no one: each reply that carries one of the
     * gate's CSeqs (a camera may answer twice), and a reply without a
     * readable CSeq while a request of the gate's awaits its answer. */
    void own_request(long long cseq);
    /* The client (rtspsrc) sent a request on this connection: the next
     * reply the gate cannot give to its own requests is the client's. A
     * plain RTSP connection's reply that answers no request at all, and
     * would reach rtspsrc as a parse error that ends its session, passes to
     * no one either. */
    void client_request() { client_waiting_++; }
    const std::string &reason() const { return reason_; }

  private:
    enum class State { boundary, start_line, header, body, frame_head, frame };
    int cut(const std::string &why);
    int end_header_line(std::string *out);
    void place_client_reply();
    void place_unnumbered_reply();
    int count_sections(const uint8_t *p, size_t n);

    GateStream kind_;
    ReplyLimits limits_;
    std::string camera_;
    State state_ = State::boundary;
    std::string line_;
    std::string held_; /* the message's header, until its end decides its way */
    /* The CSeqs of the gate's own requests (the latest kOwnKept), and
     * those of them still awaiting their reply, oldest first. */
    static constexpr size_t kOwnKept = 64;
    std::vector<long long> own_, own_waiting_;
    long long client_waiting_ = 0; /* the client's requests not yet answered */
    bool holding_ = false;         /* the message under way is held in held_ */
    bool dropping_ = false;        /* the message under way goes to no one */
    bool reply_ = false;           /* the message under way is a reply */
    bool placed_ = false;          /* its CSeq was read and judged */
    size_t blank_ = 0;             /* line ends between messages */
    size_t header_bytes_ = 0;      /* of the message under way */
    size_t headers_ = 0;
    size_t left_ = 0; /* of a body or a frame */
    uint8_t frame_head_[3] = {};
    size_t frame_head_n_ = 0;
    int64_t started_ms_ = -1; /* the message under way, or -1 */
    /* The body under way is an SDP: its media sections are counted. */
    bool sdp_ = false;
    enum class SdpLine { start, m, other } sdp_line_ = SdpLine::start;
    size_t sections_ = 0;
    bool first_ = true; /* the first message of the connection */
    bool failed_ = false;
    std::string reason_;
};

/* Why the gate gave up on a connection, the first time it did. */
enum class GateFailure {
    none,
    refused, /* the camera could not be reached */
    timeout, /* connecting to it took longer than the read time-out */
    tls,     /* the TLS handshake failed or the certificate was refused */
    bound,   /* a reply passed a bound */
    target,  /* a request named another host than the camera's */
};

struct GateOptions {
    std::string host; /* the camera, as the session was given it */
    bool tls = false;
    TlsVerify tls_verify = TlsVerify::system;
    std::string tls_pin; /* as RtspOptions::tls_pin */
    int connect_timeout_ms = 15000;
    ReplyLimits limits;
};

class RtspGate
{
  public:
    /* Listens on a free loopback port; nullptr with *error when it cannot. */
    static std::shared_ptr<RtspGate> start(const GateOptions &opt, std::string *error);
    ~RtspGate();

    int port() const { return port_; }
    GateFailure failure() const;
    std::string failure_text() const;

    /* Sends the camera an OPTIONS on the session's RTSP connection, at the
     * first moment no request of rtspsrc's is under way there, and keeps
     * the reply from rtspsrc. Returns at once. */
    void keep_alive();

    /* Closes every connection both ways and the listener, and waits a
     * bounded time (a second) for the gate's threads; safe to call twice. */
    void shut();

    struct State;

  private:
    RtspGate() = default;
    std::shared_ptr<State> state_;
    int port_ = 0;
};

} // namespace vidora
