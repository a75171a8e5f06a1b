// The server loop: one thread, every socket non-blocking, poll() over the
// listening socket, /tmp/md_data, the stop descriptor and the clients.
#include "camweb.h"

#include <cam/base.h>
#include <cam/fifo.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

namespace camweb
{

namespace
{

// The longest md_data line kept while its end has not come.
constexpr size_t kMdLineMax = 1024;

struct Client {
    int fd = -1;
    std::string in;
    std::string out;
    size_t sent = 0; // bytes of out already written
    bool streaming = false;
    bool closeWhenSent = false;
    Feed feed = Feed::None;
    int filter = -1;
    int64_t since = 0;    // start of the request being read, or of the last progress
    uint64_t dropped = 0; // records this stream client missed
    int uploadFd = -1;    // an upload's file: what the client sends goes there

    ~Client()
    {
        if (fd >= 0)
            close(fd);
        if (uploadFd >= 0)
            close(uploadFd);
    }
    size_t pending() const { return out.size() - sent; }
};

} // namespace

class Server
{
  public:
    ServerOptions opts;
    int listenFd = -1;
    int mdFd = -1;
    int port = 0;
    std::string mdTail;
    std::vector<std::unique_ptr<Client>> clients;

    ~Server()
    {
        if (listenFd >= 0)
            close(listenFd);
        if (mdFd >= 0)
            close(mdFd);
    }

    void accept_clients();
    void read_client(Client &c);
    void handle_requests(Client &c);
    void answer(Client &c, const HttpRequest &req);
    void reply(Client &c, int status, const std::string &body, bool close_after,
               const char *extra_headers = "", const char *content_type = "text/plain");
    void flush(Client &c);
    void start_upload(Client &c, const std::string &path);
    void write_upload(Client &c, const char *data, size_t n);
    void read_md_data();
    void publish(Feed feed, int group, const std::string &record);
    void expire(int64_t now);
};

void Server::accept_clients()
{
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (clients.size() >= opts.maxClients) {
            static const char busy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                       "Connection: close\r\n\r\n";
            (void)!send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL);
            close(fd);
            continue;
        }
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->since = cam_mono_ms();
        clients.push_back(std::move(c));
    }
}

void Server::reply(Client &c, int status, const std::string &body, bool close_after,
                   const char *extra_headers, const char *content_type)
{
    char head[512];
    snprintf(head, sizeof head,
             "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
             "Cache-Control: no-cache\r\n%sConnection: %s\r\n\r\n",
             status, status_text(status), content_type, body.size(), extra_headers,
             close_after ? "close" : "keep-alive");
    c.out += head;
    c.out += body;
    c.closeWhenSent = c.closeWhenSent || close_after;
}

void Server::answer(Client &c, const HttpRequest &req)
{
    const std::string *conn = req.header("Connection");
    bool close_after = req.version == "HTTP/1.0"
                           ? !(conn && strcasecmp(conn->c_str(), "keep-alive") == 0)
                           : (conn && strcasecmp(conn->c_str(), "close") == 0);
    std::string shown = req.target.substr(0, req.target.find('?'));
    int status = 0;
    const CgiRoute *route = nullptr;

    if (req.method != "GET" && req.method != "POST") {
        status = 405;
    } else if (req.path.find("..") != std::string::npos) {
        status = 400;
    } else {
        for (const CgiRoute &r : cgi_routes())
            if (req.path == r.path)
                route = &r;
        if (!route)
            status = 404;
    }
    HttpRequest authed = req;
    if (route && !route->open) {
        const std::string *auth = req.header("Authorization");
        std::string user, password;
        if (!auth || !basic_credentials(*auth, &user, &password) ||
            !store_account_matches(user, password)) {
            cam_syslog(LOG_DEBUG, "camweb: %s %s -> 401", req.method.c_str(), shown.c_str());
            reply(c, 401, "401 Unauthorized\n", close_after,
                  "WWW-Authenticate: Basic realm=\"camera\"\r\n");
            return;
        }
        authed.user = user;
    }
    if (status) {
        cam_syslog(LOG_DEBUG, "camweb: %s %s -> %d", req.method.c_str(), shown.c_str(), status);
        reply(c, status, std::to_string(status) + " " + status_text(status) + "\n",
              close_after || status == 400);
        return;
    }

    CgiReply r = route->handler(authed);
    cam_syslog(LOG_DEBUG, "camweb: %s %s (%s) -> %d%s", req.method.c_str(), shown.c_str(),
               authed.user.c_str(), r.status, r.feed != Feed::None ? " stream" : "");
    if (!r.uploadPath.empty() && r.status == 200) {
        start_upload(c, r.uploadPath);
        return;
    }
    if (r.feed == Feed::None || r.status != 200) {
        reply(c, r.status, r.body, close_after);
        return;
    }
    // A stream has no length: it ends when either side closes.
    char head[256];
    snprintf(head, sizeof head,
             "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nCache-Control: no-cache\r\n"
             "Connection: close\r\n\r\n",
             r.contentType.c_str());
    c.out += head;
    c.out += r.body;
    c.streaming = true;
    c.feed = r.feed;
    c.filter = r.filter;
    c.since = cam_mono_ms();
}

// From here on the connection only carries the upload's data.
void Server::start_upload(Client &c, const std::string &path)
{
    for (auto &other : clients)
        if (other.get() != &c && other->fd >= 0 && other->uploadFd >= 0) {
            cam_syslog(LOG_DEBUG, "camweb: an upload runs already; %s refused", path.c_str());
            reply(c, 503, "503 Service Unavailable: the loudspeaker is in use\n", true);
            return;
        }
    c.uploadFd =
        open(cam_path(path.c_str()).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (c.uploadFd < 0) {
        cam_syslog(LOG_ERR, "camweb: cannot write %s: %s", path.c_str(), strerror(errno));
        reply(c, 500, "500 Internal Server Error\n", true);
        return;
    }
    std::string early;
    early.swap(c.in);
    write_upload(c, early.data(), early.size());
}

void Server::write_upload(Client &c, const char *data, size_t n)
{
    c.since = cam_mono_ms();
    while (n > 0 && c.uploadFd >= 0) {
        ssize_t w = write(c.uploadFd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            cam_syslog(LOG_ERR, "camweb: upload write failed: %s", strerror(errno));
            close(c.uploadFd);
            c.uploadFd = -1;
            close(c.fd); // the client learns it by its next send
            c.fd = -1;
            return;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
}

void Server::handle_requests(Client &c)
{
    while (!c.streaming && !c.closeWhenSent && c.uploadFd < 0 && !c.in.empty()) {
        HttpRequest req;
        size_t used = 0;
        ParseResult pr = parse_request(c.in, &req, &used);
        if (pr == ParseResult::Incomplete)
            return;
        if (pr != ParseResult::Done) {
            int status = pr == ParseResult::Bad               ? 400
                         : pr == ParseResult::Unsupported     ? 501
                         : pr == ParseResult::HeadersTooLarge ? 431
                                                              : 413;
            cam_syslog(LOG_DEBUG, "camweb: refused a request (%d)", status);
            reply(c, status, std::to_string(status) + " " + status_text(status) + "\n", true);
            c.in.clear();
            return;
        }
        c.in.erase(0, used);
        answer(c, req);
        c.since = cam_mono_ms();
    }
}

void Server::read_client(Client &c)
{
    char buf[4096];
    for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0 && c.uploadFd >= 0) {
            write_upload(c, buf, static_cast<size_t>(n));
            if (c.fd < 0)
                return;
            continue;
        }
        if (n > 0) {
            // A streaming client has nothing more to say; what it sends is dropped.
            if (!c.streaming && !c.closeWhenSent)
                c.in.append(buf, static_cast<size_t>(n));
            if (c.in.size() > kMaxHeaderBytes + kMaxBodyBytes + 4)
                break;
            continue;
        }
        if (n == 0 && !c.streaming) {
            // The client has said all it will: answer what it asked, then close.
            handle_requests(c);
            c.closeWhenSent = true;
            if (c.pending() == 0) {
                close(c.fd);
                c.fd = -1;
            }
            return;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            close(c.fd);
            c.fd = -1;
            return;
        }
        if (errno == EAGAIN)
            break;
    }
    handle_requests(c);
}

void Server::flush(Client &c)
{
    while (c.fd >= 0 && c.pending() > 0) {
        ssize_t n = send(c.fd, c.out.data() + c.sent, c.pending(), MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += static_cast<size_t>(n);
            if (c.streaming)
                c.since = cam_mono_ms();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        close(c.fd);
        c.fd = -1;
        return;
    }
    if (c.sent == c.out.size()) {
        c.out.clear();
        c.sent = 0;
        if (c.closeWhenSent && c.fd >= 0) {
            close(c.fd);
            c.fd = -1;
        }
    } else if (c.sent > 65536) {
        c.out.erase(0, c.sent);
        c.sent = 0;
    }
}

void Server::publish(Feed feed, int group, const std::string &record)
{
    for (auto &c : clients) {
        if (c->fd < 0 || !c->streaming || c->feed != feed || (c->filter >= 0 && c->filter != group))
            continue;
        if (c->pending() + record.size() > opts.streamQueueBytes) {
            // This client is behind: it loses the record, the others do not wait.
            if (c->dropped++ % 1000 == 0)
                cam_syslog(LOG_DEBUG, "camweb: a slow stream client missed %llu records",
                           static_cast<unsigned long long>(c->dropped));
            continue;
        }
        c->out += record;
        flush(*c);
    }
}

void Server::read_md_data()
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(mdFd, buf, sizeof buf);
        if (n <= 0)
            return;
        mdTail.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = mdTail.find('\n', start)) != std::string::npos; start = nl + 1) {
            int group;
            std::string record;
            if (md_line_to_record(std::string_view(mdTail).substr(start, nl - start), &group,
                                  &record))
                publish(Feed::MotionLevel, group, record);
        }
        mdTail.erase(0, start);
        if (mdTail.size() > kMdLineMax)
            mdTail.clear();
    }
}

void Server::expire(int64_t now)
{
    for (auto &c : clients) {
        if (c->fd < 0)
            continue;
        bool stalled = c->streaming ? c->pending() > 0 && now - c->since > opts.stalledStreamMs
                                    : now - c->since > opts.requestTimeoutMs;
        if (stalled) {
            close(c->fd);
            c->fd = -1;
        }
    }
}

Server *server_open(const ServerOptions &opts, std::string *err)
{
    auto srv = std::make_unique<Server>();
    srv->opts = opts;
    srv->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(opts.port));
    int one = 1;
    socklen_t len = sizeof sa;
    if (inet_pton(AF_INET, opts.bindAddress.c_str(), &sa.sin_addr) != 1) {
        *err = "not an IPv4 address: " + opts.bindAddress;
        return nullptr;
    }
    if (srv->listenFd < 0 ||
        setsockopt(srv->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(srv->listenFd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(srv->listenFd, 64) != 0 ||
        getsockname(srv->listenFd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        *err = std::string("cannot listen: ") + strerror(errno);
        return nullptr;
    }
    srv->port = ntohs(sa.sin_port);
    // Held open for the server's life (read and write, so it never sees an
    // end of file), so nothing the media daemon writes between reads is lost.
    fifo_make("/tmp/md_data");
    srv->mdFd = open(cam_path("/tmp/md_data").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (srv->mdFd < 0) {
        *err = std::string("cannot open /tmp/md_data: ") + strerror(errno);
        return nullptr;
    }
    return srv.release();
}

int server_port(const Server *srv)
{
    return srv->port;
}

int server_run(Server *srv, int stop_fd)
{
    std::vector<struct pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({stop_fd, POLLIN, 0});
        fds.push_back({srv->listenFd, POLLIN, 0});
        fds.push_back({srv->mdFd, POLLIN, 0});
        for (auto &c : srv->clients)
            fds.push_back({c->fd, static_cast<short>(POLLIN | (c->pending() ? POLLOUT : 0)), 0});
        int n = poll(fds.data(), fds.size(), 1000);
        if (n < 0 && errno != EINTR)
            return -1;
        if (fds[0].revents)
            return 0;
        if (fds[1].revents & POLLIN)
            srv->accept_clients();
        if (fds[2].revents & POLLIN)
            srv->read_md_data();
        // Clients accepted just now are not in fds yet; they are polled next time.
        for (size_t i = 3; i < fds.size(); i++) {
            Client &c = *srv->clients[i - 3];
            if (c.fd < 0 || !fds[i].revents)
                continue;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                srv->read_client(c);
            if (c.fd >= 0)
                srv->flush(c);
        }
        srv->expire(cam_mono_ms());
        std::erase_if(srv->clients, [](const std::unique_ptr<Client> &c) { return c->fd < 0; });
    }
}

void server_close(Server *srv)
{
    delete srv;
}

} // namespace camweb
