// Raw TCP clients of the camera's servers on the loopback, for the tests and
// benchmarks that misbehave on purpose: connect, send, read a head, a header
// that never ends sent through the RTSP-over-HTTP tunnel, and a crowd of
// connections that never say anything.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>

namespace cam_test
{

/* How connect_loopback ends: once connected, or as soon as the connection
 * is begun (a non-blocking socket whose outcome, refused or not, is left to
 * the peer: a crowd that must not wait on a busy listener). */
enum class ConnectMode { wait, begin_only };

/* A connected TCP socket to the loopback's port whose reads give up after
 * 10 s of silence, -1 when the connection fails; from a local address of
 * the loopback's when given ("127.0.0.9": the server sees another host). */
inline int connect_loopback(int port, const std::string &from = "",
                            ConnectMode mode = ConnectMode::wait)
{
    const int nonblock = mode == ConnectMode::begin_only ? SOCK_NONBLOCK : 0;
    cam::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | nonblock, 0));
    if (!fd)
        return -1;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    /* the port is picked as the connection is made, as without the bind: a
     * port bound alone would be one no other test may listen on */
    int one = 1;
    if (!from.empty() &&
        (inet_pton(AF_INET, from.c_str(), &sa.sin_addr) != 1 ||
         setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) != 0 ||
         bind(fd.get(), (struct sockaddr *)&sa, sizeof sa) != 0))
        return -1;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)port);
    struct timeval tv = {10, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd.get(), (struct sockaddr *)&sa, sizeof sa) != 0 && mode == ConnectMode::wait)
        return -1;
    return fd.release();
}

inline bool send_all(int fd, const std::string &t);
inline std::string read_head(int fd);
inline int status_of(const std::string &head);

/* Connections that never send a byte, spread over addresses, kept open for
 * as long as the crowd lives; with reopen, each one the server closes is
 * opened again on the next look, every reopen_ms (a hostile client that
 * keeps its places). With a request, each connection sends it once as it
 * opens and reads its answer's head, and says nothing more. */
class SilentCrowd
{
  public:
    SilentCrowd(int port, int count, std::vector<std::string> from, bool reopen, int reopen_ms = 20,
                std::string request = "")
        : port_(port), from_(std::move(from)), reopen_ms_(reopen_ms), request_(std::move(request))
    {
        for (int i = 0; i < count; i++)
            fds_.push_back(open_one(i));
        if (reopen)
            keeper_ = std::thread([this] { keep(); });
    }
    ~SilentCrowd()
    {
        stop_ = true;
        if (keeper_.joinable())
            keeper_.join();
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    SilentCrowd(const SilentCrowd &) = delete;
    SilentCrowd &operator=(const SilentCrowd &) = delete;

    /* Connections the server has ended (read as an end, a reset or any
     * answer), of those still open. Not while reopening. */
    int ended()
    {
        int n = 0;
        for (int fd : fds_) {
            char c;
            ssize_t r = fd < 0 ? 0 : recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
            n += r == 0 || r == 1 || (r < 0 && errno != EAGAIN);
        }
        return n;
    }
    /* Connections opened so far, reopenings counted. */
    int opened() const { return opened_; }
    /* Of them, those whose request was answered 200. */
    int asked() const { return asked_; }

  private:
    int open_one(int i)
    {
        int fd = connect_loopback(port_, from_.empty() ? "" : from_[i % from_.size()]);
        opened_ += fd >= 0;
        if (fd >= 0 && !request_.empty()) {
            asked_ += send_all(fd, request_) && status_of(read_head(fd)) == 200;
        }
        return fd;
    }
    void keep()
    {
        while (!stop_) {
            for (size_t i = 0; i < fds_.size() && !stop_; i++) {
                char c;
                ssize_t r = fds_[i] < 0 ? 0 : recv(fds_[i], &c, 1, MSG_DONTWAIT | MSG_PEEK);
                if (r >= 0 || errno != EAGAIN) {
                    if (fds_[i] >= 0)
                        close(fds_[i]);
                    fds_[i] = open_one((int)i);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(reopen_ms_));
        }
    }

    int port_;
    std::vector<std::string> from_;
    int reopen_ms_;
    std::string request_;
    std::vector<int> fds_;
    std::atomic<int> opened_{0}, asked_{0};
    std::atomic<bool> stop_{false};
    std::thread keeper_;
};

inline bool send_all(int fd, const std::string &t)
{
    return send(fd, t.data(), t.size(), MSG_NOSIGNAL) == (ssize_t)t.size();
}

/* One head up to its blank line, "" when the peer closes or the read times
 * out first. */
inline std::string read_head(int fd)
{
    std::string in;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        in += c;
        if (in.size() >= 4 && in.compare(in.size() - 4, 4, "\r\n\r\n") == 0)
            return in;
    }
    return "";
}

/* The status code of an answer's head, 0 when it has none. */
inline int status_of(const std::string &head)
{
    return head.size() > 12 ? atoi(head.c_str() + 9) : 0;
}

/* The value of header name in an answer's head, up to a ';' or the line's
 * end; "" when the head has no such header. */
inline std::string header_of(const std::string &head, const std::string &name)
{
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    return head.substr(at, head.find_first_of(";\r", at) - at);
}

/* Base64 of text, its last group padded with '='. */
inline std::string base64_of(const std::string &text)
{
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        size_t n = std::min<size_t>(3, text.size() - i);
        uint32_t v = (uint8_t)text[i] << 16;
        if (n > 1)
            v |= (uint8_t)text[i + 1] << 8;
        if (n > 2)
            v |= (uint8_t)text[i + 2];
        for (size_t k = 0; k < 4; k++)
            out += k <= n ? abc[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

/* Bounds of a tunnel header flood: it ends after seconds, after max_bytes of
 * base64, or once *stop holds, whichever comes first. */
struct FloodLimits {
    int seconds = 10;
    size_t max_bytes = SIZE_MAX;
    const std::atomic<bool> *stop = nullptr;
};

/* A header that never ends, sent through the HTTP tunnel of the server on
 * http_port: a GET of path opens the tunnel and, as a real client does, the
 * POST follows its answer, carrying in base64 a DESCRIBE of rtsp_base + path
 * and then "X-Flood" lines without end. The status of the RTSP answer the GET
 * gets (431 from a server that bounds its heads), 0 when none comes within
 * two seconds of the flood's end, -1 when the tunnel does not open. */
inline int tunnel_header_flood(int http_port, const std::string &rtsp_base, const std::string &path,
                               const FloodLimits &limits = {})
{
    cam::UniqueFd get(connect_loopback(http_port)), post(connect_loopback(http_port));
    if (!get || !post)
        return -1;
    const std::string cookie = "camtesttunnelflood";
    struct timeval tv = {limits.seconds + 2, 0};
    setsockopt(get.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send_all(get.get(), "GET " + path + " HTTP/1.0\r\nx-sessioncookie: " + cookie +
                            "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n");
    /* a POST that overtakes its GET finds no tunnel to join */
    const std::string tunnel_head = read_head(get.get());
    if (tunnel_head.rfind("HTTP/", 0) != 0 || tunnel_head.find(" 200 ") == std::string::npos)
        return -1;
    send_all(post.get(), "POST " + path + " HTTP/1.0\r\nx-sessioncookie: " + cookie +
                             "\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                             "Content-Length: 32767\r\n\r\n");
    /* the request line and CSeq padded to whole base64 groups, so the
     * flood's groups decode on their own */
    std::string first = "DESCRIBE " + rtsp_base + path + " RTSP/1.0\r\nCSeq: 1\r\n";
    while (first.size() % 3)
        first.insert(first.size() - 2, " ");
    std::string chunk;
    for (int k = 0; k < 50; k++)
        chunk += "X-Flood: " + std::string(200, 'x') + "\r\n";
    const std::string piece = base64_of(chunk.substr(0, chunk.size() - chunk.size() % 3));
    std::atomic<bool> answered{false};
    std::thread writer([&] {
        /* A server busy with other clients may leave the POST unread for a
         * while on a loaded machine; a flood that gave up then would never
         * reach the bound it is meant to test. */
        struct timeval patience = {10, 0};
        setsockopt(post.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        if (!send_all(post.get(), base64_of(first)))
            return;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limits.seconds);
        for (size_t sent = 0; !answered && !(limits.stop && *limits.stop) &&
                              sent < limits.max_bytes && std::chrono::steady_clock::now() < end &&
                              send_all(post.get(), piece);)
            sent += piece.size();
    });
    std::string answer;
    do /* past any further head of the tunnel's own */
        answer = read_head(get.get());
    while (answer.rfind("HTTP/", 0) == 0);
    answered = true;
    shutdown(post.get(), SHUT_RDWR);
    writer.join();
    return status_of(answer);
}

} // namespace cam_test
