// The store library's network routines: one TCP message and one HTTP
// request, each bounded in time, with which the camera's pages test a server
// before its setting is saved.
#include <nvram/nvram.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cambase/base.h>

namespace
{

/* No peer holds a test longer than this, per step (connect, send, answer). */
constexpr int io_timeout_ms = 5000;

// A signal restarts the wait with the full time-out. Error and hang-up count as ready, so the
// following send or recv reports them; only a time-out, a poll failure or an invalid descriptor
// gives false.
bool wait_for(int fd, short events)
{
    struct pollfd p = {fd, events, 0};
    int rc;
    do
        rc = poll(&p, 1, io_timeout_ms);
    while (rc < 0 && errno == EINTR);
    return rc == 1 && !(p.revents & POLLNVAL);
}

/* A connected non-blocking socket, or -1. */
int connect_to(const std::string &host, const std::string &port)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0)
        return -1;
    cam::UniqueFd fd;
    // Resolved addresses are tried in turn until one connects; a failed socket is dropped and the
    // loop goes on.
    for (struct addrinfo *a = list; a && !fd; a = a->ai_next) {
        fd.reset(
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd)
            continue;
        int err = 0;
        socklen_t len = sizeof err;
        // A non-blocking connect normally returns EINPROGRESS. Its outcome is known once the
        // socket turns writable, and SO_ERROR then holds 0 or the connect error.
        if (connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0 &&
            (errno != EINPROGRESS || !wait_for(fd.get(), POLLOUT) ||
             getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0))
            fd.reset();
    }
    freeaddrinfo(list);
    // The caller owns the descriptor; -1 when the name did not resolve or no address connected.
    return fd.release();
}

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a write to a closed peer
// an error rather than SIGPIPE.
bool send_all(int fd, const char *data, size_t n)
{
    while (n > 0) {
        if (!wait_for(fd, POLLOUT))
            return false;
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= (size_t)w;
    }
    return true;
}

/* The answer's status line, read until its line end or until the peer
 * closes, at most 1 KiB. */
std::string read_status_line(int fd)
{
    std::string line;
    char c;
    while (line.size() < 1024 && wait_for(fd, POLLIN)) {
        // One byte per recv, so nothing past the line is consumed; a carriage return before the
        // line end stays in the text.
        ssize_t r = recv(fd, &c, 1, 0);
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (r <= 0 || c == '\n')
            break;
        line += c;
    }
    return line;
}

// Base64 with '=' padding, as Basic authorization needs. "Ma" skips the loop and takes the tail
// branch, giving "TWE="; "M" gives "TQ==".
std::string base64(const std::string &in)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v =
            (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    if (i < in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        if (i + 1 < in.size())
            v |= (unsigned char)in[i + 1] << 8;
        out += {table[v >> 18], table[(v >> 12) & 63]};
        out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

/* A value that goes into the request's head holds no control character:
 * a line end would start a header, or a request, of the caller's making. */
bool header_safe(const char *s)
{
    for (; *s; s++)
        if ((unsigned char)*s < ' ' || *s == 0x7f)
            return false;
    return true;
}

// The port stays text, as getaddrinfo and the Host header take it.
struct Target {
    std::string host, port, path;
};

/* "host", "host:port", "host/path", "http://host:port/path", "[v6]:port". */
bool parse_target(const char *text, const char *default_port, Target &t)
{
    std::string s = text;
    if (!strncasecmp(s.c_str(), "http://", 7))
        s.erase(0, 7);
    size_t slash = s.find('/');
    t.path = slash == std::string::npos ? "/" : s.substr(slash);
    std::string hostport = s.substr(0, slash);
    t.port = default_port;
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string::npos)
            return false;
        t.host = hostport.substr(1, close - 1);
        if (close + 1 < hostport.size()) {
            if (hostport[close + 1] != ':')
                return false;
            t.port = hostport.substr(close + 2);
        }
    } else {
        size_t colon = hostport.find(':');
        t.host = hostport.substr(0, colon);
        if (colon != std::string::npos)
            t.port = hostport.substr(colon + 1);
    }
    if (t.host.empty() || t.port.empty() ||
        t.port.find_first_not_of("0123456789") != std::string::npos ||
        t.path.find(' ') != std::string::npos)
        return false;
    return true;
}

const char *or_empty(const char *s)
{
    return s ? s : "";
}

} // namespace

// Sends length bytes without reading any answer. 0 with no content only tests that the server
// accepts a connection.
extern "C" int send_tcp_msg(const char *server, int port, const char *content, int length)
{
    if (!server || port <= 0 || port > 65535 || length < 0 || (length > 0 && !content))
        return -1;
    cam::UniqueFd fd(connect_to(server, std::to_string(port)));
    if (!fd)
        return -1;
    return send_all(fd.get(), content ? content : "", (size_t)length) ? 0 : -1;
}

extern "C" int send_http_message(const char *server, const char *user, const char *password,
                                 const char *content, const char *subject, const char *proxy,
                                 const char *proxy_port, const char *proxy_user,
                                 const char *proxy_password)
{
    // Null arguments count as empty, which turns their part off below.
    user = or_empty(user);
    password = or_empty(password);
    content = or_empty(content);
    subject = or_empty(subject);
    proxy = or_empty(proxy);
    proxy_port = or_empty(proxy_port);
    proxy_user = or_empty(proxy_user);
    proxy_password = or_empty(proxy_password);
    Target target;
    if (!server || !parse_target(server, "80", target))
        return -1;
    // content is not checked: it goes into the body, whose size Content-Length states.
    for (const char *v :
         {server, user, password, subject, proxy, proxy_port, proxy_user, proxy_password})
        if (!header_safe(v))
            return -1;

    bool via_proxy = *proxy != '\0';
    // A host holding ':' is an IPv6 literal and gets its brackets back; port 80 is left out of the
    // header.
    std::string host_header =
        target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    if (target.port != "80")
        host_header += ":" + target.port;
    // Through a proxy, the connection goes to the proxy, whose port defaults to 80, and the
    // request line carries the full URL.
    Target peer = target;
    if (via_proxy) {
        std::string p = std::string(proxy) + (*proxy_port ? std::string(":") + proxy_port : "");
        if (!parse_target(p.c_str(), "80", peer))
            return -1;
    }

    /* A body makes it a POST, otherwise a GET of the path. */
    std::string req = std::string(*content ? "POST " : "GET ") +
                      (via_proxy ? "http://" + host_header + target.path : target.path) +
                      " HTTP/1.0\r\nHost: " + host_header + "\r\nConnection: close\r\n";
    if (*user)
        req += "Authorization: Basic " + base64(std::string(user) + ":" + password) + "\r\n";
    if (via_proxy && *proxy_user)
        req += "Proxy-Authorization: Basic " +
               base64(std::string(proxy_user) + ":" + proxy_password) + "\r\n";
    if (*subject)
        req += std::string("Subject: ") + subject + "\r\n";
    if (*content)
        req += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(strlen(content)) +
               "\r\n";
    req += "\r\n";
    req += content;

    cam::UniqueFd fd(connect_to(peer.host, peer.port));
    if (!fd)
        return -1;
    // A failed send skips reading and leaves the status line empty.
    std::string status =
        send_all(fd.get(), req.data(), req.size()) ? read_status_line(fd.get()) : "";
    fd.reset();
    const int code = cam_http_status(status).value_or(-1);
    if (code < 0)
        return -1;
    // 407 gives -2 and 401 gives -3, so the caller can tell which login failed. Any 2xx or 3xx is
    // success, and all else is -1.
    if (code == 407)
        return -2;
    if (code == 401)
        return -3;
    return code >= 200 && code < 400 ? 0 : -1;
}
