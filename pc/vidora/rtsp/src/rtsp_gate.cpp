// The gate in front of rtspsrc: a loopback relay per connection that holds
// the camera's replies to bounds and, for TLS, is the TLS client.
#include <cambase/base.h>
#include <vidora_rtsp/rtsp_gate.h>
#include <vidora_rtsp/rtsp_url.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vidora
{

namespace
{

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/* How often every wait of the gate looks at its closing flag. */
constexpr int kPollMs = 20;
/* What waits in either direction before the gate stops reading the side
 * that sends it. */
constexpr size_t kPendingLimit = 256 << 10;
/* The client's first request line (rtspsrc's own, through the proxy). */
constexpr size_t kRequestLineLimit = 8192;
/* Connections of one session served at a time: rtspsrc holds one, or two
 * for the HTTP tunnel, and one more for a moment while it follows a
 * redirect. */
constexpr int kConnectionLimit = 8;
/* The CSeq of the gate's own keep-alives counts on from here: rtspsrc's
 * own never get near it. */
constexpr int kKeepAliveCSeq = 1000000000;
/* The descriptors looked through for the other end of a connection. */
constexpr rlim_t kDescriptorScan = 1 << 16;

bool iequals_prefix(const std::string &s, const char *prefix)
{
    const size_t n = strlen(prefix);
    return s.size() >= n && strncasecmp(s.data(), prefix, n) == 0;
}

std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        e--;
    return s.substr(b, e - b);
}

} // namespace

ReplyFilter::ReplyFilter(GateStream kind, const ReplyLimits &limits, std::string camera_address)
    : kind_(kind), limits_(limits), camera_(std::move(camera_address))
{
}

int ReplyFilter::cut(const std::string &why)
{
    if (!failed_)
        reason_ = why;
    failed_ = true;
    return -1;
}

int ReplyFilter::check_time(int64_t now)
{
    if (failed_)
        return -1;
    if (started_ms_ >= 0 && now - started_ms_ > limits_.reply_ms)
        return cut("the camera's reply took longer than " + std::to_string(limits_.reply_ms) +
                   " ms");
    return 0;
}

/* A whole header line (with its line end) is in line_: judged, changed
 * where it must be, passed on. */
int ReplyFilter::end_header_line(std::string *out)
{
    const std::string body = trim(line_);
    if (body.empty()) { /* the end of the header */
        out->append(line_);
        line_.clear();
        first_ = false;
        if (left_ > 0) {
            state_ = State::body;
        } else {
            state_ = State::boundary;
            started_ms_ = -1;
        }
        return 0;
    }
    if (++headers_ > limits_.header_count)
        return cut("the camera's reply has more than " + std::to_string(limits_.header_count) +
                   " header lines");
    header_bytes_ += line_.size();
    if (header_bytes_ > limits_.header_bytes)
        return cut("the camera's reply header passed " + std::to_string(limits_.header_bytes) +
                   " bytes");
    if (reply_ && !placed_ && iequals_prefix(body, "CSeq:")) {
        const auto n = cam_parse_int(trim(body.substr(5)), 0, LLONG_MAX);
        if (n && std::find(own_.begin(), own_.end(), *n) != own_.end()) {
            placed_ = true;
            dropping_ = true;
            std::erase(own_waiting_, *n);
        } else if (n) {
            placed_ = true;
            place_client_reply();
        }
    }
    if (iequals_prefix(body, "Content-Length:")) {
        const std::string v = trim(body.substr(15));
        const auto n = cam_parse_int(v, 0, LLONG_MAX);
        if (!n)
            return cut("the camera's reply has an unreadable Content-Length");
        if ((unsigned long long)*n > limits_.body)
            return cut("the camera's reply announces a body of " + v + " bytes, more than " +
                       std::to_string(limits_.body));
        left_ = (size_t)*n;
    } else if (iequals_prefix(body, "Content-Type:")) {
        sdp_ = iequals_prefix(trim(body.substr(13)), "application/sdp");
    } else if (kind_ == GateStream::tunnel_get && first_ &&
               iequals_prefix(body, "x-server-ip-address:")) {
        line_.clear();
        return 0;
    } else if (iequals_prefix(body, "Transport:") && !camera_.empty()) {
        const std::string v = body.substr(10);
        if (v.find(',') == std::string::npos && v.find("server_port=") != std::string::npos &&
            v.find("multicast") == std::string::npos && v.find("source=") == std::string::npos &&
            v.find("interleaved=") == std::string::npos) {
            out->append(body + ";source=" + camera_ + "\r\n");
            line_.clear();
            return 0;
        }
    }
    out->append(line_);
    line_.clear();
    return 0;
}

void ReplyFilter::own_request(long long cseq)
{
    own_.push_back(cseq);
    if (own_.size() > kOwnKept)
        own_.erase(own_.begin());
    own_waiting_.push_back(cseq);
}

/* The reply under way is not the gate's: the client's when it awaits one,
 * else (on a plain RTSP connection) no one's. */
void ReplyFilter::place_client_reply()
{
    if (client_waiting_ > 0)
        client_waiting_--;
    else if (kind_ == GateStream::rtsp)
        dropping_ = true;
}

/* The header of the reply under way has ended without a readable CSeq:
 * the answer to the gate's oldest request awaiting one, if any. */
void ReplyFilter::place_unnumbered_reply()
{
    placed_ = true;
    if (!own_waiting_.empty()) {
        own_waiting_.erase(own_waiting_.begin());
        dropping_ = true;
    } else {
        place_client_reply();
    }
}

/* Counts the "m=" lines of an SDP body as its bytes pass. */
int ReplyFilter::count_sections(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const uint8_t c = p[i];
        if (c == '\r' || c == '\n') {
            sdp_line_ = SdpLine::start;
        } else if (sdp_line_ == SdpLine::start) {
            sdp_line_ = c == 'm' ? SdpLine::m : SdpLine::other;
        } else if (sdp_line_ == SdpLine::m) {
            sdp_line_ = SdpLine::other;
            if (c == '=' && ++sections_ > limits_.media_sections)
                return cut("the camera's SDP describes more than " +
                           std::to_string(limits_.media_sections) + " media sections");
        }
    }
    return 0;
}

int ReplyFilter::feed(const uint8_t *p, size_t n, std::string *out, int64_t now)
{
    if (failed_)
        return -1;
    size_t i = 0;
    while (i < n) {
        switch (state_) {
        case State::boundary: {
            const uint8_t c = p[i];
            if (c == '\r' || c == '\n') {
                if (++blank_ > limits_.status_line)
                    return cut("the camera sends empty lines without end");
                out->push_back((char)c);
                i++;
                break;
            }
            blank_ = 0;
            if (c == '$' && kind_ != GateStream::tunnel_post && !first_) {
                out->push_back('$');
                i++;
                frame_head_n_ = 0;
                state_ = State::frame_head;
                break;
            }
            started_ms_ = now;
            header_bytes_ = 0;
            headers_ = 0;
            left_ = 0;
            /* Only while a reply of the gate's own is awaited are headers
             * held back to their end: otherwise each line goes on as it
             * comes, and a slow reply shows rtspsrc that it moves. */
            holding_ = false;
            dropping_ = false;
            reply_ = false;
            placed_ = false;
            held_.clear();
            sdp_ = false;
            sdp_line_ = SdpLine::start;
            sections_ = 0;
            line_.clear();
            state_ = State::start_line;
            break;
        }
        case State::start_line:
        case State::header: {
            const bool start = state_ == State::start_line;
            const size_t limit = start ? limits_.status_line : limits_.header_line;
            const uint8_t *nl = (const uint8_t *)memchr(p + i, '\n', n - i);
            const size_t take = nl ? (size_t)(nl - (p + i)) + 1 : n - i;
            if (line_.size() + take > limit + 2 /* its line end */)
                return cut(std::string("a ") + (start ? "status" : "header") +
                           " line of the camera's reply passed " + std::to_string(limit) +
                           " bytes");
            line_.append((const char *)p + i, take);
            i += take;
            if (!nl)
                break;
            if (start) {
                /* A reply is held back until its CSeq says whose it is, on a
                 * connection that can have replies that go to no one:
                 * otherwise each line goes on as it comes, and a slow reply
                 * shows rtspsrc that it moves. */
                reply_ = line_.rfind("RTSP/", 0) == 0;
                holding_ = reply_ && (kind_ == GateStream::rtsp || !own_.empty());
                header_bytes_ += line_.size();
                (holding_ ? &held_ : out)->append(line_);
                line_.clear();
                state_ = State::header;
            } else {
                if (end_header_line(holding_ ? &held_ : out) != 0)
                    return -1;
                const bool ended = state_ != State::header;
                if (ended && reply_ && !placed_)
                    place_unnumbered_reply();
                if (holding_ && (placed_ || ended)) {
                    if (!dropping_)
                        out->append(held_);
                    held_.clear();
                    holding_ = ended ? false : !placed_ || dropping_;
                }
            }
            break;
        }
        case State::body: {
            const size_t take = std::min(left_, n - i);
            if (sdp_ && count_sections(p + i, take) != 0)
                return -1;
            if (!dropping_)
                out->append((const char *)p + i, take);
            i += take;
            left_ -= take;
            if (left_ == 0) {
                state_ = State::boundary;
                started_ms_ = -1;
            }
            break;
        }
        case State::frame_head:
            frame_head_[frame_head_n_++] = p[i];
            out->push_back((char)p[i]);
            i++;
            if (frame_head_n_ == 3) {
                left_ = (size_t)frame_head_[1] << 8 | frame_head_[2];
                state_ = left_ > 0 ? State::frame : State::boundary;
            }
            break;
        case State::frame: {
            const size_t take = std::min(left_, n - i);
            out->append((const char *)p + i, take);
            i += take;
            left_ -= take;
            if (left_ == 0)
                state_ = State::boundary;
            break;
        }
        }
    }
    return 0;
}

/* ------------------------------------------------------------------ */

struct RtspGate::State {
    GateOptions opt;
    cam::UniqueFd listen_fd;
    std::atomic<bool> closing{false};
    /* Keep-alives asked for (keep_alive()); each RTSP connection sends
     * those asked after it began. */
    std::atomic<int> keepalives{0};

    std::mutex mu;
    std::condition_variable cv;
    int alive = 0; /* threads that have not yet ended */
    std::vector<std::thread> threads;
    GateFailure failure = GateFailure::none;
    std::string failure_text;

    /* The pin, when the gate's TLS is pinned. */
    TlsPin pin;

    void fail(GateFailure f, const std::string &text)
    {
        std::lock_guard<std::mutex> lk(mu);
        if (failure == GateFailure::none) {
            failure = f;
            failure_text = text;
        }
    }
};

namespace
{

using GateState = RtspGate::State;

/* A socket of one connection: shut down both ways as it goes, so the peer
 * sees the end at once, and closed by its owner. */
struct Socket {
    cam::UniqueFd fd;
    explicit Socket(int f) : fd(f) {}
    ~Socket()
    {
        if (fd)
            shutdown(fd.get(), SHUT_RDWR);
    }
};

/* Waits for events on fd until the deadline or the gate closes; the
 * revents, 0 on time-out, -1 when closing. */
int wait_fd(GateState &st, int fd, short events, int64_t deadline)
{
    for (;;) {
        if (st.closing)
            return -1;
        const int64_t left = deadline - now_ms();
        if (left <= 0)
            return 0;
        pollfd p = {fd, events, 0};
        const int r = poll(&p, 1, (int)std::min<int64_t>(left, kPollMs));
        if (r > 0)
            return p.revents;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

/* The host and port a request names: "rtsp://host:port/path" or
 * "http://host:port/path", read by the library's one URL parser (the host
 * judged here is the one the rest of the viewer sees); the path with its
 * query in *path. */
bool parse_target(const std::string &uri, std::string *host, int *port, std::string *path)
{
    UrlParts u;
    if (ParseUrl(uri, &u) != 0 || u.scheme.empty() || u.host.empty() || u.port < 0)
        return false;
    *host = u.host;
    *path = u.path.empty() ? "/" : u.path;
    *port = u.port > 0 ? u.port : strcasecmp(u.scheme.c_str(), "http") == 0 ? 80 : 554;
    return true;
}

std::string strip_brackets(const std::string &h)
{
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        return h.substr(1, h.size() - 2);
    return h;
}

bool is_ip_literal(const std::string &host)
{
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string peer_address(int fd)
{
    sockaddr_storage sa = {};
    socklen_t len = sizeof sa;
    char text[INET6_ADDRSTRLEN] = "";
    if (getpeername(fd, (sockaddr *)&sa, &len) != 0)
        return "";
    if (sa.ss_family == AF_INET)
        inet_ntop(AF_INET, &((sockaddr_in *)&sa)->sin_addr, text, sizeof text);
    else if (sa.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &((sockaddr_in6 *)&sa)->sin6_addr, text, sizeof text);
    return text;
}

/* A connected, non-blocking socket to host:port, or -1 with the failure
 * recorded. */
int connect_camera(GateState &st, const std::string &host, int port, int64_t deadline)
{
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *res = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
        st.fail(GateFailure::refused, "cannot resolve " + host);
        return -1;
    }
    int fd = -1;
    GateFailure why = GateFailure::refused;
    std::string text = "could not connect to " + host + ":" + service;
    for (addrinfo *a = res; a && fd < 0 && !st.closing; a = a->ai_next) {
        int s = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0)
            continue;
        if (connect(s, a->ai_addr, a->ai_addrlen) == 0) {
            fd = s;
            break;
        }
        if (errno != EINPROGRESS) {
            text += std::string(": ") + strerror(errno);
            ::close(s);
            continue;
        }
        const int ev = wait_fd(st, s, POLLOUT, deadline);
        int err = 0;
        socklen_t len = sizeof err;
        if (ev > 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
            fd = s;
            break;
        }
        if (ev == 0) {
            why = GateFailure::timeout;
            text = "connecting to ";
            text += host;
            text += ":";
            text += service;
            text += " timed out";
        } else if (err) {
            text += std::string(": ") + strerror(err);
        }
        ::close(s);
        if (ev <= 0)
            break;
    }
    freeaddrinfo(res);
    if (fd < 0 && !st.closing)
        st.fail(why, text);
    if (fd >= 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

/* TLS over memory buffers: the gate moves the encrypted bytes itself, so
 * one loop serves plain and TLS connections alike and no write can raise
 * SIGPIPE. */
struct Tls {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    BIO *in = nullptr;  /* from the camera, to OpenSSL */
    BIO *out = nullptr; /* from OpenSSL, to the camera */
    ~Tls()
    {
        if (ssl)
            SSL_free(ssl); /* frees both BIOs */
        if (ctx)
            SSL_CTX_free(ctx);
    }
    /* Moves what OpenSSL wrote into raw. */
    void drain(std::string *raw)
    {
        char buf[16384];
        int n;
        while ((n = BIO_read(out, buf, sizeof buf)) > 0)
            raw->append(buf, (size_t)n);
    }
};

/* Sends all of raw within the deadline; false when it cannot. */
bool send_all(GateState &st, int fd, std::string *raw, int64_t deadline)
{
    while (!raw->empty()) {
        const ssize_t n = send(fd, raw->data(), raw->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            raw->erase(0, (size_t)n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (wait_fd(st, fd, POLLOUT, deadline) <= 0)
            return false;
    }
    return true;
}

/* The handshake with the camera and the judgement of its certificate. */
std::unique_ptr<Tls> start_tls(GateState &st, int fd, const std::string &host, int64_t deadline)
{
    auto t = std::make_unique<Tls>();
    const GateOptions &o = st.opt;
    t->ctx = SSL_CTX_new(TLS_client_method());
    if (!t->ctx) {
        st.fail(GateFailure::tls, "cannot set up TLS");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(t->ctx, TLS1_2_VERSION);
    if (o.tls_verify == TlsVerify::system) {
        SSL_CTX_set_default_verify_paths(t->ctx);
        SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(t->ctx, SSL_VERIFY_NONE, nullptr);
    }
    t->ssl = SSL_new(t->ctx);
    t->in = BIO_new(BIO_s_mem());
    t->out = BIO_new(BIO_s_mem());
    if (!t->ssl || !t->in || !t->out) {
        BIO_free(t->in);
        BIO_free(t->out);
        t->in = t->out = nullptr;
        st.fail(GateFailure::tls, "cannot set up TLS");
        return nullptr;
    }
    SSL_set_bio(t->ssl, t->in, t->out);
    SSL_set_connect_state(t->ssl);
    if (!is_ip_literal(host))
        SSL_set_tlsext_host_name(t->ssl, host.c_str());
    if (o.tls_verify == TlsVerify::system) {
        if (is_ip_literal(host))
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t->ssl), host.c_str());
        else
            SSL_set1_host(t->ssl, host.c_str());
    }
    std::string raw;
    char buf[16384];
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(t->ssl);
        t->drain(&raw);
        if (!send_all(st, fd, &raw, deadline)) {
            st.fail(GateFailure::tls, "the TLS handshake with the camera did not complete");
            return nullptr;
        }
        if (r == 1)
            break;
        const int e = SSL_get_error(t->ssl, r);
        if (e != SSL_ERROR_WANT_READ) {
            std::string text = "the TLS handshake with the camera failed";
            const long v = SSL_get_verify_result(t->ssl);
            if (v != X509_V_OK)
                text = std::string("the camera's certificate was refused: ") +
                       X509_verify_cert_error_string(v);
            st.fail(GateFailure::tls, text);
            return nullptr;
        }
        const int ev = wait_fd(st, fd, POLLIN, deadline);
        const ssize_t n = ev > 0 ? recv(fd, buf, sizeof buf, MSG_DONTWAIT) : -1;
        if (n < 0 && ev > 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0) {
            st.fail(ev == 0 ? GateFailure::timeout : GateFailure::tls,
                    "the TLS handshake with the camera did not complete");
            return nullptr;
        }
        BIO_write(t->in, buf, (int)n);
    }
    if (o.tls_verify == TlsVerify::pinned) {
        X509 *peer = SSL_get1_peer_certificate(t->ssl);
        const std::vector<uint8_t> der = tls_cert_der(peer);
        X509_free(peer);
        if (!tls_pin_matches(st.pin, der)) {
            st.fail(GateFailure::tls, "the camera's certificate is not the pinned one");
            return nullptr;
        }
    }
    return t;
}

/* Bytes waiting to go one way. What was sent is skipped, not erased from
 * the front: the room is given back only once the sent part is more than
 * half, so a slow peer costs no copying of what still waits. */
class Pending
{
  public:
    const char *data() const { return buf_.data() + sent_; }
    size_t size() const { return buf_.size() - sent_; }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return {data(), size()}; }
    /* The buffer itself, sent bytes still at its front: new bytes are
     * appended to it, after what waits; nothing else may change it. */
    std::string *raw_buffer() { return &buf_; }
    void append(const char *p, size_t n) { buf_.append(p, n); }
    void consume(size_t n)
    {
        sent_ += n;
        if (sent_ == buf_.size()) {
            buf_.clear();
            sent_ = 0;
        } else if (sent_ > buf_.size() / 2) {
            buf_.erase(0, sent_);
            sent_ = 0;
        }
    }

  private:
    std::string buf_;
    size_t sent_ = 0;
};

/* Reads from the client until its first line has come: the request line
 * that names the camera. false when it does not come in time, is too long,
 * or the client goes. */
bool read_request_line(GateState &st, int fd, int64_t deadline, std::string *head)
{
    char buf[4096];
    while (head->find('\n') == std::string::npos) {
        if (head->size() > kRequestLineLimit)
            return false;
        if (wait_fd(st, fd, POLLIN, deadline) <= 0)
            return false;
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return false;
        }
        head->append(buf, (size_t)n);
    }
    /* the last read may have carried the line past the bound */
    return head->find('\n') <= kRequestLineLimit;
}

/* What the client's first request asks for. */
struct Target {
    GateStream kind = GateStream::rtsp;
    std::string uri, host, path;
    int port = 0;
};

/* Judges the request line that head begins with: a URL of the camera's
 * host, else the gate fails. The tunnel's requests, made to an HTTP proxy
 * for the whole URL, are rewritten in head to ask the camera for its path. */
bool check_target(GateState &st, std::string *head, Target *t)
{
    const size_t eol = head->find('\n');
    const std::string line = trim(head->substr(0, eol));
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) {
        st.fail(GateFailure::target, "an unreadable request: " + line);
        return false;
    }
    const std::string method = line.substr(0, sp1);
    t->uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (!parse_target(t->uri, &t->host, &t->port, &t->path)) {
        st.fail(GateFailure::target, "a request without a usable URL: " + line);
        return false;
    }
    if (strcasecmp(t->host.c_str(), strip_brackets(st.opt.host).c_str()) != 0) {
        st.fail(GateFailure::target, "a request for another host than the camera's: " + t->host);
        return false;
    }
    if (method == "GET" || method == "POST") {
        t->kind = method == "GET" ? GateStream::tunnel_get : GateStream::tunnel_post;
        *head = method + " " + t->path + line.substr(sp2) + "\r\n" + head->substr(eol + 1);
    }
    return true;
}

/* Counts the requests a client sends on an RTSP connection, between the
 * interleaved frames (its RTCP) it may send there. */
class RequestCounter
{
  public:
    /* The requests whose header ended in these bytes. */
    int feed(const char *p, size_t n)
    {
        int ended = 0;
        for (size_t i = 0; i < n; i++) {
            const char c = p[i];
            switch (state_) {
            case State::boundary:
                if (c == '$') {
                    state_ = State::frame_head;
                    head_n_ = 0;
                    left_ = 0;
                } else if (c != '\r' && c != '\n') {
                    state_ = State::header;
                    line_.assign(1, c);
                    length_ = 0;
                }
                break;
            case State::frame_head: /* channel, then a 16-bit length */
                if (head_n_ > 0)
                    left_ = left_ << 8 | (uint8_t)c;
                if (++head_n_ == 3)
                    state_ = left_ > 0 ? State::skip : State::boundary;
                break;
            case State::header:
                if (c != '\n') {
                    if (line_.size() < kRequestLineLimit)
                        line_.push_back(c);
                    break;
                }
                if (trim(line_).empty()) {
                    ended++;
                    left_ = length_;
                    state_ = left_ > 0 ? State::skip : State::boundary;
                } else if (iequals_prefix(line_, "Content-Length:")) {
                    length_ = cam_parse_int(trim(line_.substr(15)), 0, INT_MAX).value_or(0);
                }
                line_.clear();
                break;
            case State::skip: {
                const size_t take = std::min(left_, n - i);
                i += take - 1;
                left_ -= take;
                if (left_ == 0)
                    state_ = State::boundary;
                break;
            }
            }
        }
        return ended;
    }

  private:
    enum class State { boundary, frame_head, header, skip } state_ = State::boundary;
    std::string line_;
    size_t left_ = 0, length_ = 0;
    int head_n_ = 0;
};

/* Sends what waits in out to fd as far as it goes. false when fd has failed. */
bool send_pending(int fd, Pending *out)
{
    const ssize_t n = send(fd, out->data(), out->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
        out->consume((size_t)n);
    return n >= 0 || errno == EAGAIN || errno == EINTR;
}

/* The bytes of one connection both ways, until either side ends or the
 * camera's reply passes a bound. */
class Pump
{
  public:
    Pump(GateState &st, const Target &t, int client_fd, int camera_fd, Tls *tls,
         const std::string &head)
        : st_(st), target_(t), client_(client_fd), camera_(camera_fd), tls_(tls),
          filter_(t.kind, st.opt.limits, peer_address(camera_fd)),
          keepalives_sent_(st.keepalives.load()),
          client_tail_(head.size() >= 4 ? head.substr(head.size() - 4) : head),
          post_head_(tls && t.kind == GateStream::tunnel_post)
    {
        to_camera_.append(head.data(), head.size());
        count_requests(head.data(), head.size());
    }

    void run()
    {
        for (;;) {
            if (st_.closing)
                return;
            queue_keepalive();
            if (!encode_to_camera())
                return; /* the camera's TLS has ended */
            if (client_eof_ && raw_out_.empty() && (to_camera_.empty() || post_head_))
                return;
            if (camera_eof_ && to_client_.empty())
                return;
            pollfd p[2] = {{client_, 0, 0}, {camera_, 0, 0}};
            if (!client_eof_ && to_camera_.size() < kPendingLimit)
                p[0].events |= POLLIN;
            if (!to_client_.empty())
                p[0].events |= POLLOUT;
            if (!camera_eof_ && to_client_.size() < kPendingLimit)
                p[1].events |= POLLIN;
            if (!raw_out_.empty())
                p[1].events |= POLLOUT;
            /* A side with nothing to do is not watched (a hung-up socket
             * would wake the loop without pause). */
            for (pollfd &q : p)
                if (q.events == 0)
                    q.fd = -1;
            const int r = poll(p, 2, kPollMs);
            if (r < 0 && errno != EINTR)
                return;
            const int64_t now = now_ms();
            if (filter_.check_time(now) != 0)
                return st_.fail(GateFailure::bound, filter_.reason());
            if (r <= 0)
                continue;
            if (p[0].revents & (POLLERR | POLLNVAL))
                return;
            if (p[1].revents & (POLLERR | POLLNVAL))
                camera_eof_ = true;
            if (p[0].revents & (POLLIN | POLLHUP))
                read_client();
            if ((p[1].revents & (POLLIN | POLLHUP)) && !read_camera(now))
                return st_.fail(GateFailure::bound, filter_.reason());
            /* What was just read goes on at once, without a further turn
             * of the loop to learn that the other side takes it: the send
             * does not block, and what it leaves waits for POLLOUT. */
            if (!camera_eof_ && !raw_out_.empty() && !send_pending(camera_, &raw_out_))
                return;
            if (!to_client_.empty() && !send_pending(client_, &to_client_))
                return;
        }
    }

  private:
    /* Keep-alives go between rtspsrc's requests, never into one: only when
     * all it sent has been passed on and that ended a request header.
     * rtspsrc writes each request whole and sends none with a body while a
     * multicast session plays. */
    void queue_keepalive()
    {
        if (target_.kind != GateStream::rtsp || keepalives_sent_ == st_.keepalives.load() ||
            !to_camera_.empty() || client_tail_ != "\r\n\r\n")
            return;
        const std::string cseq = std::to_string(kKeepAliveCSeq + ++keepalives_sent_);
        const std::string request =
            "OPTIONS " + target_.uri + " RTSP/1.0\r\nCSeq: " + cseq + "\r\n\r\n";
        to_camera_.append(request.data(), request.size());
        filter_.own_request(kKeepAliveCSeq + keepalives_sent_);
    }

    void count_requests(const char *p, size_t n)
    {
        if (target_.kind != GateStream::rtsp)
            return;
        for (int i = requests_.feed(p, n); i > 0; i--)
            filter_.client_request();
    }

    /* Plain text towards the camera becomes its bytes. false when the
     * camera's TLS has ended. */
    bool encode_to_camera()
    {
        if (to_camera_.empty() || raw_out_.size() >= kPendingLimit)
            return true;
        if (!tls_) {
            raw_out_.append(to_camera_.data(), to_camera_.size());
            to_camera_.consume(to_camera_.size());
            return true;
        }
        /* The POST's header goes in TLS records of its own: a server that
         * joins the POST to its GET after reading the header reads the
         * tunnel from the next record on, and what came in the header's
         * record would be lost. */
        size_t take = to_camera_.size();
        if (post_head_) {
            const size_t end = to_camera_.view().find("\r\n\r\n");
            take = end == std::string_view::npos ? 0 : end + 4;
            post_head_ = take == 0;
        }
        const int n = take ? SSL_write(tls_->ssl, to_camera_.data(), (int)take) : 0;
        if (n > 0)
            to_camera_.consume((size_t)n);
        else if (take)
            return false;
        tls_->drain(raw_out_.raw_buffer());
        return true;
    }

    void read_client()
    {
        const ssize_t n = recv(client_, buf_, sizeof buf_, MSG_DONTWAIT);
        if (n > 0) {
            to_camera_.append(buf_, (size_t)n);
            count_requests(buf_, (size_t)n);
            client_tail_.append(buf_, (size_t)n);
            client_tail_.erase(0, client_tail_.size() - std::min<size_t>(client_tail_.size(), 4));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            client_eof_ = true;
        }
    }

    /* Reads what the camera sent and passes it through the filter. false
     * when the reply passed a bound. */
    bool read_camera(int64_t now)
    {
        const ssize_t n = recv(camera_, buf_, sizeof buf_, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            camera_eof_ = true;
        if (n <= 0)
            return true;
        if (!tls_)
            return filter_.feed((const uint8_t *)buf_, (size_t)n, to_client_.raw_buffer(), now) ==
                   0;
        BIO_write(tls_->in, buf_, (int)n);
        for (;;) {
            const int m = SSL_read(tls_->ssl, plain_, sizeof plain_);
            if (m <= 0) {
                const int e = SSL_get_error(tls_->ssl, m);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                    camera_eof_ = true;
                break;
            }
            if (filter_.feed((const uint8_t *)plain_, (size_t)m, to_client_.raw_buffer(), now) != 0)
                return false;
        }
        tls_->drain(raw_out_.raw_buffer());
        return true;
    }

    GateState &st_;
    const Target &target_;
    const int client_, camera_;
    Tls *const tls_; /* null for a plain connection */
    ReplyFilter filter_;
    RequestCounter requests_; /* the client's, on an RTSP connection */
    int keepalives_sent_;
    std::string client_tail_; /* the last four bytes from the client */
    bool post_head_;          /* the tunnel's POST header is still to be sent */
    Pending to_camera_;       /* plain text, not yet written */
    Pending raw_out_;         /* bytes for the camera's socket */
    Pending to_client_;       /* what passed the filter */
    bool camera_eof_ = false, client_eof_ = false;
    /* One read's bytes, either side's, and the camera's decrypted ones:
     * held here rather than set up on the stack for every read. */
    char buf_[65536];
    char plain_[16384];
};

/* One connection of rtspsrc's, from its first request to the end. */
void serve(GateState &st, int client_fd)
{
    Socket client(client_fd);
    const int64_t deadline = now_ms() + st.opt.connect_timeout_ms;
    std::string head;
    Target target;
    if (!read_request_line(st, client.fd.get(), deadline, &head) ||
        !check_target(st, &head, &target))
        return;
    Socket camera(connect_camera(st, target.host, target.port, deadline));
    if (!camera.fd)
        return;
    std::unique_ptr<Tls> tls;
    if (st.opt.tls) {
        tls = start_tls(st, camera.fd.get(), target.host, deadline);
        if (!tls)
            return;
    }
    Pump(st, target, client.fd.get(), camera.fd.get(), tls.get(), head).run();
}

/* Runs fn on a thread of the gate, counted while it runs; the thread
 * keeps the gate's state alive for as long as it needs it. false when the
 * gate closes or no thread can be had (the system's or the user's limit):
 * the caller then drops what the thread was for, and the host lives on. */
template <typename Fn> bool spawn(const std::shared_ptr<GateState> &st, Fn fn)
{
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->closing)
        return false;
    try {
        st->threads.emplace_back([st, fn] {
            fn(st);
            std::lock_guard<std::mutex> lk2(st->mu);
            st->alive--;
            st->cv.notify_all();
        });
    } catch (const std::system_error &) {
        return false;
    }
    st->alive++;
    return true;
}

/* Whether the connection accepted as c was made by this process: one of its
 * own sockets is the other end (that socket's address is c's peer, and its
 * peer is the gate). rtspsrc runs in this process; every other program on
 * the machine can reach the loopback too, and is a stranger: it must not
 * reach the camera through the session's connection, nor take the gate's
 * threads, nor have its nonsense counted as the session's failure. */
bool from_this_process(int c)
{
    sockaddr_storage peer = {}, self = {};
    socklen_t peer_len = sizeof peer, self_len = sizeof self;
    if (getpeername(c, (sockaddr *)&peer, &peer_len) != 0 ||
        getsockname(c, (sockaddr *)&self, &self_len) != 0)
        return false;
    rlimit rl = {};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return false;
    const int limit = (int)std::min<rlim_t>(rl.rlim_cur, kDescriptorScan);
    /* One poll a batch tells the open descriptors from the others. */
    constexpr int kBatch = 1024;
    pollfd batch[kBatch];
    for (int base = 0; base < limit; base += kBatch) {
        const int n = std::min(kBatch, limit - base);
        for (int i = 0; i < n; i++)
            batch[i] = {base + i, 0, 0};
        if (poll(batch, (nfds_t)n, 0) < 0)
            return false;
        for (int i = 0; i < n; i++) {
            const int fd = batch[i].fd;
            if (fd == c || (batch[i].revents & POLLNVAL))
                continue;
            sockaddr_storage a = {}, b = {};
            socklen_t a_len = sizeof a, b_len = sizeof b;
            if (getsockname(fd, (sockaddr *)&a, &a_len) == 0 && a_len == peer_len &&
                memcmp(&a, &peer, a_len) == 0 && getpeername(fd, (sockaddr *)&b, &b_len) == 0 &&
                b_len == self_len && memcmp(&b, &self, b_len) == 0)
                return true;
        }
    }
    return false;
}

/* Accepts rtspsrc's connections, each served on a thread of its own, until
 * the gate closes. A stranger's connection is closed at once; past
 * kConnectionLimit at a time, so is one of this process's own. */
void listen_loop(const std::shared_ptr<GateState> &st)
{
    while (!st->closing) {
        pollfd p = {st->listen_fd.get(), POLLIN, 0};
        if (poll(&p, 1, kPollMs) != 1)
            continue;
        const int c = accept4(st->listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        int busy;
        {
            std::lock_guard<std::mutex> lk(st->mu);
            busy = st->alive - 1; /* this thread is counted too */
        }
        if (busy >= kConnectionLimit || !from_this_process(c)) {
            ::close(c);
            continue;
        }
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!spawn(st, [c](const std::shared_ptr<GateState> &s) { serve(*s, c); }))
            ::close(c);
    }
    st->listen_fd.reset();
}

} // namespace

std::shared_ptr<RtspGate> RtspGate::start(const GateOptions &opt, std::string *error)
{
    auto st = std::make_shared<State>();
    st->opt = opt;
    if (opt.tls && opt.tls_verify == TlsVerify::pinned) {
        st->pin = tls_pin_load(opt.tls_pin);
        if (!st->pin.pem.empty()) {
            if (tls_pin_der(st->pin).empty()) {
                *error = "unusable pinned certificate";
                return nullptr;
            }
        } else if (st->pin.sha256.empty()) {
            *error = "the pinned certificate is neither PEM nor a SHA-256 fingerprint";
            return nullptr;
        }
    }
    st->listen_fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    const int fd = st->listen_fd.get();
    if (fd < 0 || bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, (sockaddr *)&sa, &len) != 0) {
        *error = std::string("cannot listen on the loopback: ") + strerror(errno);
        return nullptr;
    }
    std::shared_ptr<RtspGate> gate(new RtspGate);
    gate->state_ = st;
    gate->port_ = ntohs(sa.sin_port);
    if (!spawn(st, listen_loop)) {
        *error = "cannot start the gate's thread";
        return nullptr;
    }
    return gate;
}

void RtspGate::keep_alive()
{
    state_->keepalives++;
}

GateFailure RtspGate::failure() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->failure;
}

std::string RtspGate::failure_text() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->failure_text;
}

void RtspGate::shut()
{
    State &s = *state_;
    s.closing = true;
    std::vector<std::thread> threads;
    bool ended;
    {
        std::unique_lock<std::mutex> lk(s.mu);
        ended = s.cv.wait_for(lk, std::chrono::seconds(1), [&] { return s.alive == 0; });
        threads.swap(s.threads);
    }
    /* A thread still in a system call that ignores the flag (a name
     * lookup) goes on alone; it holds the state it uses. */
    for (std::thread &t : threads) {
        if (ended)
            t.join();
        else
            t.detach();
    }
}

RtspGate::~RtspGate()
{
    shut();
}

} // namespace vidora
