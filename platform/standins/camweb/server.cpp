// The server loop: one thread, every socket non-blocking, poll() over the
// listening socket, /tmp/md_data, the stop descriptor and the clients.
#include "camweb.h"

#include <cambase/base.h>
#include <cambase/fifo.h>
#include <cambase/login_guard.h>
#include <nvram/nvram.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
    cam::UniqueFd fd;
    std::string in;
    std::string out;
    size_t sent = 0; // bytes of out already written
    bool streaming = false;
    bool closeWhenSent = false;
    // Closed only once the client ends its side, after the answer (the
    // client may still be sending an upload the answer refused: closing
    // with its data unread would reset the connection and lose the answer).
    bool linger = false;
    bool halfClosed = false;
    Feed feed = Feed::None;
    int filter = -1;
    int64_t since = 0; // start of the request being read, or of the last progress
    int64_t connected = 0;
    in_addr_t peer = 0;     // the client's address (network order)
    bool authed = false;    // it sent a good login: its place is never given up
    bool lookedAt = false;  // the loop has polled it: it has had its turn to be read
    bool asked = false;     // a whole request came
    int64_t holdUntil = 0;  // it is neither read nor answered until then (a login's turn)
    bool hadTurn = false;   // the request in front has waited for its login's turn
    bool peerEnded = false; // the client ended its side while its request waited its turn
    uint64_t dropped = 0;   // records this stream client missed
    cam::UniqueFd uploadFd; // an upload's file: what the client sends goes there
    std::string uploadPath; // its path under the root
    size_t uploadLeft = 0;  // body bytes still to come; SIZE_MAX: until the client ends
    size_t uploadBytes = 0; // written so far
    size_t uploadRate = 0;  // bytes a second of its audio
    size_t uploadMax = 0;
    int64_t uploadStart = 0;

    size_t pending() const { return out.size() - sent; }
};

} // namespace

class Server
{
  public:
    ServerOptions opts;
    cam::UniqueFd listenFd;
    cam::UniqueFd mdFd;
    int port = 0;
    std::string mdTail;
    std::vector<std::unique_ptr<Client>> clients;
    cam::LoginGuard logins;

    void accept_clients();
    void read_client(Client &c);
    void handle_requests(Client &c);
    void answer(Client &c, const HttpRequest &req);
    void reply(Client &c, int status, const std::string &body, bool close_after,
               const char *extra_headers = "", const char *content_type = "text/plain");
    void flush(Client &c);
    void start_upload(Client &c, const CgiReply &r);
    void write_upload(Client &c, const char *data, size_t n);
    void end_upload(Client &c, int status, const char *body);
    void upload_ended(Client &c);
    void read_md_data();
    void publish(Feed feed, int group, const std::string &record);
    void expire(int64_t now);
    bool wait_for_turn(Client &c, const HttpRequest &req);
    void login_failed(Client &c);
};

static std::string peer_text(in_addr_t peer)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer, text, sizeof text);
    return text;
}

// A request with credentials waits for its turn before they are compared,
// right or wrong alike (an answer that came sooner for a right one would
// tell the guesser without the wait): its address's own wait, and while
// failures pour in its place in the ration of checks. The client is neither
// read nor answered meanwhile; the request is taken up again when its turn
// comes. One whose turn is too far off is answered 503 unchecked. A
// connection that has logged in has its turn. True when the request must
// wait (or was refused) rather than be answered now.
bool Server::wait_for_turn(Client &c, const HttpRequest &req)
{
    if (c.authed || c.hadTurn || !req.header("Authorization"))
        return false;
    const CgiRoute *route = nullptr;
    for (const CgiRoute &r : cgi_routes())
        if (req.path == r.path)
            route = &r;
    if (!route || route->open)
        return false;
    int64_t now = cam_mono_ms();
    cam::LoginGuard::Turn t = logins.turn(peer_text(c.peer), now);
    if (t.refused) {
        cam_syslog(LOG_DEBUG, "camweb: a login from %s refused unchecked: too many at once",
                   peer_text(c.peer).c_str());
        reply(c, 503, "503 Service Unavailable: too many logins at once\n", true);
        c.in.clear();
        return true;
    }
    c.hadTurn = true;
    if (t.wait_ms <= 0)
        return false;
    c.holdUntil = now + t.wait_ms;
    return true;
}

// A wrong password counts against its address.
void Server::login_failed(Client &c)
{
    std::string addr = peer_text(c.peer);
    if (logins.note_failure_starts_waits(addr, cam_mono_ms()))
        cam_syslog(LOG_NOTICE, "camweb: repeated failed logins from %s: its checks are delayed",
                   addr.c_str());
}

// Every place taken (or every place of the newcomer's address): the oldest
// connection that has not logged in gives its place up, so that strangers
// that hold connections open never keep a user out; only when every place is
// a user's is the newcomer refused. A connection gives its place up only once
// it has had its turn to be read: one accepted in this pass (a user's request
// may be waiting on it) is never pushed out by those accepted behind it;
// while every place that could be given up is such a one, the rest wait in
// the kernel's backlog until the next turn.
void Server::accept_clients()
{
    for (;;) {
        size_t live = 0;
        bool unread = false;
        Client *oldest = nullptr;
        for (auto &c : clients) {
            if (!c->fd)
                continue;
            live++;
            if (c->authed || c->uploadFd)
                continue;
            if (!c->lookedAt)
                unread = true;
            else if (!oldest || c->connected < oldest->connected)
                oldest = c.get();
        }
        if (live >= opts.maxClients && !oldest && unread)
            return;
        struct sockaddr_in sa = {};
        socklen_t len = sizeof sa;
        cam::UniqueFd fd(accept4(listenFd.get(), reinterpret_cast<sockaddr *>(&sa), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd)
            return;
        size_t same = 0;
        Client *oldest_here = nullptr;
        for (auto &c : clients) {
            if (!c->fd || c->peer != sa.sin_addr.s_addr)
                continue;
            same++;
            if (c->authed || c->uploadFd || !c->lookedAt)
                continue;
            if (!oldest_here || c->connected < oldest_here->connected)
                oldest_here = c.get();
        }
        Client *evict = same >= opts.maxClientsPerAddress ? oldest_here
                        : live >= opts.maxClients         ? oldest
                                                          : nullptr;
        if (evict) {
            cam_syslog(LOG_DEBUG, "camweb: a connection without a login gave its place up");
            evict->fd.reset();
        } else if (live >= opts.maxClients || same >= opts.maxClientsPerAddress) {
            static const char busy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                       "Connection: close\r\n\r\n";
            (void)!send(fd.get(), busy, sizeof busy - 1, MSG_NOSIGNAL);
            continue;
        }
        auto c = std::make_unique<Client>();
        c->fd = std::move(fd);
        c->peer = sa.sin_addr.s_addr;
        c->since = c->connected = cam_mono_ms();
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
    // An upload's body follows its head: whatever is answered instead of
    // taking it, the connection ends there.
    if (route && route->upload)
        close_after = true;
    HttpRequest authed = req;
    if (route && !route->open) {
        const std::string *auth = req.header("Authorization");
        std::string user, password;
        if (!auth || !basic_credentials(*auth, &user, &password) ||
            !store_account_matches(user, password)) {
            // Closed after the answer: a connection that keeps asking without
            // a login would otherwise hold one of the server's places.
            cam_syslog(LOG_DEBUG, "camweb: %s %s -> 401", req.method.c_str(), shown.c_str());
            if (auth)
                login_failed(c);
            reply(c, 401, "401 Unauthorized\n", true,
                  "WWW-Authenticate: Basic realm=\"camera\"\r\n");
            return;
        }
        authed.user = user;
        c.authed = true;
        logins.succeeded(peer_text(c.peer), cam_mono_ms());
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
        start_upload(c, r);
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

// From here on the connection only carries the upload's data, until its
// stated length or the client's end, and then its answer.
void Server::start_upload(Client &c, const CgiReply &r)
{
    const std::string &path = r.uploadPath;
    for (auto &other : clients)
        if (other.get() != &c && other->fd && other->uploadFd) {
            cam_syslog(LOG_DEBUG, "camweb: an upload runs already; %s refused", path.c_str());
            reply(c, 503, "503 Service Unavailable: the loudspeaker is in use\n", true);
            return;
        }
    // Not through a link planted in its place, and only onto a plain file
    // (a FIFO there would not block the server either: O_NONBLOCK). It is
    // emptied only once it is known to be the loudspeaker's own file.
    cam::UniqueFd fd(open(cam_path(path.c_str()).c_str(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd.get(), 0) != 0) {
        cam_syslog(LOG_ERR, "camweb: cannot write %s: %s", path.c_str(),
                   !fd ? strerror(errno) : "not a regular file, or not emptied");
        reply(c, 500, "500 Internal Server Error\n", true);
        return;
    }
    c.uploadFd = std::move(fd);
    c.uploadPath = path;
    c.uploadBytes = 0;
    c.uploadRate = r.uploadRate;
    c.uploadMax = r.uploadMaxBytes;
    c.uploadStart = cam_mono_ms();
    std::string early;
    early.swap(c.in);
    write_upload(c, early.data(), early.size());
}

// The upload is over: its file is closed and the client answered.
void Server::end_upload(Client &c, int status, const char *body)
{
    c.uploadFd.reset();
    cam_syslog(status == 200 ? LOG_DEBUG : LOG_ERR, "camweb: upload of %zu bytes ended: %d",
               c.uploadBytes, status);
    c.in.clear();
    c.linger = true;
    reply(c, status, body, true);
}

// The client ended its side: an upload without a length is whole; one with
// a length is not.
void Server::upload_ended(Client &c)
{
    if (c.uploadLeft == SIZE_MAX)
        end_upload(c, 200, "OK\n");
    else
        end_upload(c, 400, "Error: the upload ended before its length\n");
}

void Server::write_upload(Client &c, const char *data, size_t n)
{
    int64_t now = cam_mono_ms();
    c.since = now;
    if (!c.uploadFd)
        return;
    if (c.uploadLeft != SIZE_MAX)
        n = std::min(n, c.uploadLeft);
    bool too_long = c.uploadBytes + n > c.uploadMax;
    if (too_long)
        n = c.uploadMax - c.uploadBytes;
    // The loudspeaker plays in real time: an upload may run a little ahead
    // of its audio's time, not fill the camera's memory at network speed.
    size_t allowed =
        c.uploadRate * static_cast<size_t>(now - c.uploadStart + opts.uploadAheadMs) / 1000;
    if (c.uploadBytes + n > allowed) {
        end_upload(c, 429, "Error: the audio comes faster than it plays\n");
        return;
    }
    if (c.uploadLeft != SIZE_MAX)
        c.uploadLeft -= n;
    c.uploadBytes += n;
    while (n > 0 && c.uploadFd) {
        ssize_t w = write(c.uploadFd.get(), data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            int e = w < 0 ? errno : ENOSPC;
            cam_syslog(LOG_ERR, "camweb: upload write failed: %s", strerror(e));
            // What was written is no whole message: the loudspeaker must not
            // play it.
            if (ftruncate(c.uploadFd.get(), 0) != 0 ||
                unlink(cam_path(c.uploadPath.c_str()).c_str()) != 0)
                cam_syslog(LOG_ERR, "camweb: cannot remove the partial %s", c.uploadPath.c_str());
            end_upload(c, e == ENOSPC || e == EDQUOT ? 507 : 500,
                       "Error: the audio cannot be stored\n");
            return;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    if (!c.uploadFd)
        return;
    if (too_long)
        end_upload(c, 413, "Error: the audio is longer than the loudspeaker takes\n");
    else if (c.uploadLeft == 0)
        end_upload(c, 200, "OK\n");
}

void Server::handle_requests(Client &c)
{
    // Answers wait while the client does not read them; so do its requests,
    // and a request waiting for its login's turn.
    if (c.holdUntil > cam_mono_ms())
        return;
    while (!c.streaming && !c.closeWhenSent && !c.uploadFd && !c.in.empty() &&
           c.pending() < opts.answerQueueBytes) {
        HttpRequest req;
        size_t used = 0, body = 0;
        bool has_length = false;
        // An upload's body is no part of its request: it is not read with it
        // nor bounded like one.
        ParseResult pr = parse_head(c.in, &req, &used, &body, &has_length);
        bool upload = false;
        if (pr == ParseResult::Done)
            for (const CgiRoute &r : cgi_routes())
                upload = upload || (r.upload && req.path == r.path);
        if (upload)
            c.uploadLeft = has_length ? body : SIZE_MAX;
        else
            pr = parse_request(c.in, &req, &used);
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
        if (wait_for_turn(c, req))
            return;
        c.in.erase(0, used);
        c.asked = true;
        c.hadTurn = false;
        answer(c, req);
        c.since = cam_mono_ms();
    }
}

void Server::read_client(Client &c)
{
    char buf[4096];
    for (;;) {
        ssize_t n = recv(c.fd.get(), buf, sizeof buf, 0);
        if (n > 0 && c.uploadFd) {
            write_upload(c, buf, static_cast<size_t>(n));
            if (!c.fd)
                return;
            continue;
        }
        if (n == 0 && c.uploadFd) {
            upload_ended(c);
            return;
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
            if (c.uploadFd) { // what it said was an upload, whole by now
                upload_ended(c);
                return;
            }
            if (c.holdUntil > cam_mono_ms()) { // answered when its turn comes
                c.peerEnded = true;
                return;
            }
            c.closeWhenSent = true;
            if (c.pending() == 0)
                c.fd.reset();
            return;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            c.fd.reset();
            return;
        }
        if (errno == EAGAIN)
            break;
    }
    handle_requests(c);
}

void Server::flush(Client &c)
{
    if (c.holdUntil && cam_mono_ms() < c.holdUntil)
        return;
    while (c.fd && c.pending() > 0) {
        ssize_t n = send(c.fd.get(), c.out.data() + c.sent, c.pending(), MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += static_cast<size_t>(n);
            c.since = cam_mono_ms();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        c.fd.reset();
        return;
    }
    if (c.sent == c.out.size()) {
        c.out.clear();
        c.sent = 0;
        if (c.closeWhenSent && c.fd && c.linger) {
            if (!c.halfClosed)
                shutdown(c.fd.get(), SHUT_WR);
            c.halfClosed = true;
        } else if (c.closeWhenSent) {
            c.fd.reset();
        }
    } else if (c.sent > 65536) {
        c.out.erase(0, c.sent);
        c.sent = 0;
    }
}

void Server::publish(Feed feed, int group, const std::string &record)
{
    for (auto &c : clients) {
        if (!c->fd || !c->streaming || c->feed != feed || (c->filter >= 0 && c->filter != group))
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
        ssize_t n = read(mdFd.get(), buf, sizeof buf);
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
        // one whose request waits for its login's turn is not late
        if (!c->fd || c->holdUntil > now)
            continue;
        bool stalled = c->streaming ? c->pending() > 0 && now - c->since > opts.stalledStreamMs
                                    : now - c->since > opts.requestTimeoutMs;
        if (c->uploadFd) {
            // After a moment to start, at least half of its time's worth.
            int64_t late = now - c->uploadStart - opts.uploadGraceMs;
            if (late > 0 && c->uploadBytes < c->uploadRate * static_cast<size_t>(late) / 2000)
                end_upload(*c, 408, "Error: the audio comes slower than it plays\n");
            continue;
        }
        // Only a stream lives as long as it is read.
        if (!c->streaming && now - c->connected > opts.connectionLifeMs)
            stalled = true;
        if (!c->asked && now - c->connected > opts.firstRequestMs)
            stalled = true;
        if (stalled)
            c->fd.reset();
    }
}

Server *server_open(const ServerOptions &opts, std::string *err)
{
    auto srv = std::make_unique<Server>();
    srv->opts = opts;
    srv->listenFd.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(opts.port));
    int one = 1;
    socklen_t len = sizeof sa;
    if (inet_pton(AF_INET, opts.bindAddress.c_str(), &sa.sin_addr) != 1) {
        *err = "not an IPv4 address: " + opts.bindAddress;
        return nullptr;
    }
    int lfd = srv->listenFd.get();
    if (lfd < 0 || setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd, 64) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        *err = std::string("cannot listen: ") + strerror(errno);
        return nullptr;
    }
    srv->port = ntohs(sa.sin_port);
    // Held open for the server's life (read and write, so it never sees an
    // end of file), so nothing the media daemon writes between reads is lost.
    fifo_make("/tmp/md_data");
    srv->mdFd.reset(open(cam_path("/tmp/md_data").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!srv->mdFd) {
        *err = std::string("cannot open /tmp/md_data: ") + strerror(errno);
        return nullptr;
    }
    return srv.release();
}

int server_port(const Server *srv)
{
    return srv->port;
}

// A count of the loop's turns, at most one a heartbeat period: it moves as
// long as the server serves.
static void heartbeat(const ServerOptions &opts, int64_t now, int64_t *last, long *beats)
{
    if (opts.heartbeatMs <= 0 || (*beats > 0 && now - *last < opts.heartbeatMs))
        return;
    *last = now;
    if (nvram_set_no_modify_flag("httpd_alive", std::to_string(++*beats).c_str()) != 0)
        cam_syslog(LOG_ERR, "camweb: cannot write its heartbeat");
}

int server_run(Server *srv, int stop_fd)
{
    std::vector<struct pollfd> fds;
    int64_t last_beat = 0;
    long beats = 0;
    for (;;) {
        heartbeat(srv->opts, cam_mono_ms(), &last_beat, &beats);
        fds.clear();
        fds.push_back({stop_fd, POLLIN, 0});
        fds.push_back({srv->listenFd.get(), POLLIN, 0});
        fds.push_back({srv->mdFd.get(), POLLIN, 0});
        int timeout = 1000;
        int64_t now = cam_mono_ms();
        for (auto &c : srv->clients) {
            // A client whose answers wait is not read (its upload is); one
            // held back is not looked at until its time.
            bool reading = c->streaming || c->uploadFd || c->pending() < srv->opts.answerQueueBytes;
            bool held = c->holdUntil > now;
            if (held)
                timeout = std::min<int64_t>(timeout, c->holdUntil - now);
            fds.push_back({c->fd.get(),
                           static_cast<short>(
                               held ? 0 : (reading ? POLLIN : 0) | (c->pending() ? POLLOUT : 0)),
                           0});
        }
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR)
            return -1;
        if (fds[0].revents)
            return 0;
        if (fds[2].revents & POLLIN)
            srv->read_md_data();
        for (size_t i = 3; i < fds.size(); i++) {
            Client &c = *srv->clients[i - 3];
            c.lookedAt = true;
            if (c.fd && c.holdUntil && c.holdUntil <= cam_mono_ms()) {
                c.holdUntil = 0; // its turn has come
                c.since = cam_mono_ms();
                srv->handle_requests(c);
                c.closeWhenSent = c.closeWhenSent || c.peerEnded;
                srv->flush(c);
            }
            if (!c.fd || !fds[i].revents)
                continue;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                srv->read_client(c);
            if (c.fd)
                srv->flush(c);
            // Requests held back while the answers waited.
            if (c.fd && !c.in.empty() && c.pending() < srv->opts.answerQueueBytes) {
                srv->handle_requests(c);
                srv->flush(c);
            }
        }
        // After the clients polled with it have had their turn; those
        // accepted now are polled next time.
        if (fds[1].revents & POLLIN)
            srv->accept_clients();
        srv->expire(cam_mono_ms());
        std::erase_if(srv->clients, [](const std::unique_ptr<Client> &c) { return !c->fd; });
    }
}

void server_close(Server *srv)
{
    delete srv;
}

} // namespace camweb
