// spookd, RTSP side: requests. Which handler a request URL names (the mount
// points), the bounds on what a connection may send before it is answered,
// and the refusals past the client limit.
#include "rtsp_internal.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>

#include <cambase/base.h>

using namespace spook_rtsp;

namespace
{

/* Request bytes a connection may send without an answer: no request of a
 * viewer needs more (a head of a few hundred bytes, a parameter body of a
 * few). A head is read a byte a system call, so this is also what a head
 * that never ends costs before it is cut. A playing client over TCP also
 * sends its RTCP reports on the connection (a few dozen bytes every few
 * seconds): it is allowed this many bytes a second of them since its last
 * answer, up to a ceiling, so that a head sent slowly stays bounded as
 * well. */
const uint64_t REQUEST_BYTES_MAX = 16 * 1024;
const uint64_t RTCP_BYTES_PER_S = 1024;
const uint64_t PLAYING_BYTES_MAX = 1024 * 1024;
/* Of a connection that has not asked yet, the bytes its thread reads before
 * those that wait unread count too: more than the head that says whose the
 * connection is (a tunnel's POST names its GET there). */
const uint64_t READ_BEFORE_UNREAD_COUNTS = 1024;
/* A refused connection that never sends its request is closed after this. */
const int64_t REFUSED_GRACE_MS = 2000;
/* A connection's first request must have come whole within this. */
constexpr int64_t FIRST_REQUEST_MS = 4000;
/* Strangers (connections that have not asked anything yet) one address may
 * hold; a newcomer past them takes the place of its address's oldest. */
constexpr int STRANGERS_PER_ADDRESS = 16;
/* An address whose connections are cut for flooding this often, each
 * within FLOOD_MEMORY_MS of the one before, floods on purpose: its
 * newcomers are held unread for HELD_MS (and the address is remembered as
 * long as they keep coming). Reading a head that never ends costs a thread
 * a system call for every few bytes; a held connection costs a descriptor
 * and a small receive buffer, and its client waits in its own send. */
constexpr int FLOODS_BEFORE_HOLD = 3;
constexpr int64_t FLOOD_MEMORY_MS = 10000;
constexpr int64_t HELD_MS = 10000;
constexpr size_t HELD_MAX = 64;
constexpr int HELD_RCVBUF = 4096;

} // namespace

/* ---- mount points: request URL to handler ---------------------------------------- */

typedef struct {
    GstRTSPMountPoints parent;
    GuardPtr *guard;
} SpookMounts;

typedef struct {
    GstRTSPMountPointsClass parent_class;
} SpookMountsClass;

G_DEFINE_TYPE(SpookMounts, spook_mounts, GST_TYPE_RTSP_MOUNT_POINTS)

int spook_rtsp::handler_of(RtspServer *srv, const GstRTSPUrl *url, std::string *suffix)
{
    std::string path = url->abspath ? url->abspath : "/";
    std::string query = url->query ? url->query : "";
    /* A client that appends the control part to a URL with a query puts it
     * inside the query: "/a.amp?resolution=qvga/stream=0". */
    size_t slash = query.find('/');
    if (slash != std::string::npos) {
        *suffix = query.substr(slash);
        query.erase(slash);
    }
    int h = spook_conf_select(srv->conf, path, query);
    if (h < 0 && suffix->empty()) {
        size_t last = path.rfind('/');
        if (last != std::string::npos && last > 0 && path.compare(last, 8, "/stream=") == 0) {
            *suffix = path.substr(last);
            h = spook_conf_select(srv->conf, path.substr(0, last), query);
        }
    }
    return h;
}

static gchar *spook_mounts_make_path(GstRTSPMountPoints *m, const GstRTSPUrl *url)
{
    Entered e(((SpookMounts *)m)->guard);
    RtspServer *srv = e.srv;
    std::string path = url->abspath ? url->abspath : "/";
    if (!srv || path.rfind(MOUNT_PREFIX, 0) == 0)
        return g_strdup(path.c_str());
    std::string suffix;
    int h = handler_of(srv, url, &suffix);
    if (h < 0)
        return g_strdup(path.c_str()); /* mounted nowhere: 404 */
    return g_strdup_printf("%s%d%s", MOUNT_PREFIX, h, suffix.c_str());
}

static void spook_mounts_finalize(GObject *o)
{
    delete ((SpookMounts *)o)->guard;
    G_OBJECT_CLASS(spook_mounts_parent_class)->finalize(o);
}

static void spook_mounts_class_init(SpookMountsClass *k)
{
    GST_RTSP_MOUNT_POINTS_CLASS(k)->make_path = spook_mounts_make_path;
    G_OBJECT_CLASS(k)->finalize = spook_mounts_finalize;
}

static void spook_mounts_init(SpookMounts *m)
{
    m->guard = nullptr;
}

namespace spook_rtsp
{

GstRTSPMountPoints *make_mounts(RtspServer *srv)
{
    SpookMounts *m = (SpookMounts *)g_object_new(spook_mounts_get_type(), nullptr);
    m->guard = new GuardPtr(srv->guard);
    return GST_RTSP_MOUNT_POINTS(m);
}

/* ---- clients ------------------------------------------------------------------------ */

ClientInfo *client_info(RtspServer *srv, GstRTSPClient *c) /* clients_lock held */
{
    auto it = srv->clients.find(c);
    return it == srv->clients.end() ? nullptr : &it->second;
}

uint64_t client_id(GstRTSPClient *c)
{
    return (uint64_t)GPOINTER_TO_SIZE(g_object_get_qdata(G_OBJECT(c), client_id_quark()));
}

/* The user a request's credentials name, "" without. */
std::string token_user(GstRTSPContext *ctx)
{
    const gchar *u =
        ctx && ctx->token ? gst_rtsp_token_get_string(ctx->token, USER_FIELD) : nullptr;
    return u ? u : "";
}

void answer(GstRTSPClient *client, GstRTSPContext *ctx, int code, const char *reason)
{
    GstRTSPMessage msg = {};
    gst_rtsp_message_init_response(&msg, (GstRTSPStatusCode)code, reason,
                                   ctx ? ctx->request : nullptr);
    gst_rtsp_client_send_message(client, nullptr, &msg);
    gst_rtsp_message_unset(&msg);
}

/* Call with clients_lock held. */
static void shut(GSocket *s)
{
    if (s && !g_socket_is_closed(s))
        shutdown(g_socket_get_fd(s), SHUT_RDWR);
}

/* Ends a client's connection: its own thread then meets the end of the
 * stream and closes it the ordinary way (a client is never closed from
 * another thread: GStreamer's connection is not safe for that). The answer
 * already sent goes out before the end. */
void end_connection(ClientInfo *ci)
{
    ci->closing = true;
    shut(ci->sock);
    shut(ci->post_sock);
}

void close_later(RtspServer *srv, GstRTSPClient *c)
{
    std::lock_guard<std::mutex> g(srv->clients_lock);
    if (ClientInfo *ci = client_info(srv, c))
        end_connection(ci);
}

static GstRTSPFilterResult unwatch_one(GstRTSPClient *, GstRTSPSession *sess, gpointer target)
{
    return sess == target ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
}

/* Every request passes here once it is parsed, its session (if it names
 * one) looked up: the client limit and the owner of the session. */
/* The address of a socket's peer, "" when unknown. */
static std::string peer_of(GSocket *s)
{
    std::string out;
    GSocketAddress *a = s ? g_socket_get_remote_address(s, nullptr) : nullptr;
    if (a && G_IS_INET_SOCKET_ADDRESS(a)) {
        gchar *ip =
            g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(a)));
        out = ip;
        g_free(ip);
    }
    if (a)
        g_object_unref(a);
    return out;
}

/* A tunnel's halves are joined by a cookie the client picks: a POST from
 * another host that names a GET's cookie would speak for that GET's viewer.
 * The halves of one tunnel come from one address; a tunnel whose halves do
 * not is closed before any of its requests is served. */
static bool tunnel_halves_apart(RtspServer *srv, GstRTSPClient *client)
{
    GstRTSPConnection *conn = gst_rtsp_client_get_connection(client);
    GSocket *in = conn ? gst_rtsp_connection_get_read_socket(conn) : nullptr;
    GSocket *out = conn ? gst_rtsp_connection_get_write_socket(conn) : nullptr;
    if (!in || !out || in == out)
        return false;
    std::string post = peer_of(in), get = peer_of(out);
    if (post == get)
        return false;
    cam_syslog(LOG_ERR, "spookd: a tunnel's POST from %s names the GET of %s: closed", post.c_str(),
               get.c_str());
    std::lock_guard<std::mutex> g(srv->clients_lock);
    shut(in);
    if (ClientInfo *ci = client_info(srv, client))
        end_connection(ci);
    return true;
}

/* A PLAY is checked here in its own thread, before it takes its pipeline's
 * lock (which every other client of the pipeline needs for its requests):
 * a newcomer waits here for its turn to join, holding up no one else. A
 * PLAY of a session that plays already is no newcomer. */
static void before_play(RtspServer *srv, GstRTSPContext *ctx)
{
    if (!ctx->session || !ctx->uri || !ctx->request ||
        gst_rtsp_message_get_type(ctx->request) != GST_RTSP_MESSAGE_REQUEST ||
        ctx->request->type_data.request.method != GST_RTSP_PLAY)
        return;
    /* the path the PLAY looks its session's media up by */
    const GstRTSPUrl *u = ctx->uri;
    std::string path = u->query ? std::string(u->abspath) + "?" + u->query
                                : std::string(u->abspath[0] ? u->abspath : "/");
    gint matched = 0;
    GstRTSPSessionMedia *sm = gst_rtsp_session_get_media(ctx->session, path.c_str(), &matched);
    if (!sm || path[matched] != '\0' ||
        gst_rtsp_session_media_get_rtsp_state(sm) == GST_RTSP_STATE_PLAYING)
        return;
    join_begin(srv, ctx->client, gst_rtsp_session_media_get_media(sm));
}

gboolean request_allowed(RtspServer *srv, GstRTSPContext *ctx)
{
    GstRTSPClient *client = ctx->client;
    if (tunnel_halves_apart(srv, client))
        return FALSE;
    bool refused = false;
    {
        std::lock_guard<std::mutex> g(srv->clients_lock);
        ClientInfo *ci = client_info(srv, client);
        /* answered for the last time: what it asks next is not served */
        if (ci && ci->end_after_answer) {
            end_connection(ci);
            return FALSE;
        }
        refused = ci && ci->refused;
        if (ci)
            ci->asked = ci->serving = true;
    }
    if (refused) {
        answer(client, ctx, GST_RTSP_STS_SERVICE_UNAVAILABLE, "Too Many Clients");
        close_later(srv, client);
        return FALSE;
    }
    if (!ctx->session)
        return TRUE;
    const SessionOwner *o =
        (const SessionOwner *)g_object_get_qdata(G_OBJECT(ctx->session), owner_quark());
    if (!o || o->client_id == client_id(client) ||
        (!o->user.empty() && o->user == token_user(ctx))) {
        before_play(srv, ctx);
        return TRUE;
    }
    /* Another connection names a session it did not make: it is not told the
     * session exists, and the session is none of its business (a client
     * that goes away ends the sessions it watches). */
    cam_syslog(LOG_ERR, "spookd: a request names another client's session; refused");
    gst_rtsp_client_session_filter(client, unwatch_one, ctx->session);
    answer(client, ctx, GST_RTSP_STS_SESSION_NOT_FOUND, "Session Not Found");
    return FALSE;
}

static uint64_t bytes_read(GSocket *s);
static int unread_bytes(GSocket *s);
static uint64_t bytes_sent(const ClientInfo &ci);
static bool is_tunnel(GstRTSPClient *client);

/* A connection that asked and plays nothing keeps its place only while it
 * makes progress: while a request of its is being served, or while one
 * that came whole waits unread for its thread (which starts late on a
 * loaded machine), for as long as a first request is given. Bytes that
 * make no whole request do not count: a connection that trickles a head
 * that never ends is idle since its last answer, like one that says
 * nothing. Call with clients_lock held. */
static bool idle(GstRTSPClient *client, const ClientInfo &ci, int64_t now)
{
    if (!ci.asked || ci.playing || ci.serving || ci.post_sock || is_tunnel(client))
        return false;
    GSocket *s = request_sock(ci);
    if (!s || g_socket_is_closed(s))
        return false;
    bool waits_unread = unread_bytes(s) > 0 && bytes_read(s) == ci.rx_at_answer;
    return !waits_unread || now - ci.answered_ms >= FIRST_REQUEST_MS;
}

/* A connection that has asked nothing: no whole request read (a tunnel's
 * GET is one), and none waiting unread for its thread (which starts late
 * on a loaded machine: a crowd that connects at once has its requests
 * there, unread, for a while). Call with clients_lock held. */
static bool stranger(GstRTSPClient *client, const ClientInfo &ci)
{
    return !ci.asked && !ci.post_sock && !is_tunnel(client) && unread_bytes(request_sock(ci)) == 0;
}

/* Strangers make room for a newcomer: past its address's strangers the
 * oldest of them goes, and when every place is taken the oldest stranger of
 * all, or with none the connection without a playing session that has been
 * idle longest (of the address holding the most places). A viewer that asks at once is never the
 * oldest, nor idle for long, so a flood of connections that say nothing (or ask once, then nothing)
 * cannot keep it out; it only hurts the flood's own. */
bool take_place(RtspServer *srv, const ClientInfo &ci)
{
    /* The counts come from the table alone: the kernel is asked whose
     * request waits unread only when places are short (every one taken, or
     * the address past its strangers), not for each connection on every
     * connect. */
    int live = 0, same = 0, unasked_here = 0;
    for (auto &[c, other] : srv->clients) {
        if (other.closing || other.refused)
            continue;
        live++;
        if (other.addr != ci.addr)
            continue;
        same++;
        unasked_here += !other.asked && !other.post_sock;
    }
    if (unasked_here >= STRANGERS_PER_ADDRESS) {
        int strangers_here = 0;
        ClientInfo *oldest_here = nullptr;
        for (auto &[c, other] : srv->clients) {
            if (other.closing || other.refused || other.addr != ci.addr || !stranger(c, other))
                continue;
            strangers_here++;
            if (!oldest_here || other.connected_ms < oldest_here->connected_ms)
                oldest_here = &other;
        }
        if (strangers_here >= STRANGERS_PER_ADDRESS) {
            end_connection(oldest_here);
            live--;
            same--;
        }
    }
    ClientInfo *oldest = nullptr;
    if (live >= srv->max_clients) {
        /* Strangers, and connections that asked and went idle since their
         * last answer: the address holding the most places gives one up
         * first, the one that waited longest, so that a crowd that keeps
         * coming back churns its own places, never a viewer's that has
         * just come or is between two of its requests. */
        std::map<std::string, int> places;
        const int64_t now = cam_now_ms();
        for (auto &[c, other] : srv->clients)
            if (!other.closing && !other.refused)
                places[other.addr]++;
        int most = 0;
        int64_t oldest_since = 0;
        for (auto &[c, other] : srv->clients) {
            if (other.closing || other.refused)
                continue;
            bool silent = stranger(c, other);
            if (!silent && !idle(c, other, now))
                continue;
            int n = places[other.addr];
            int64_t since = silent ? other.connected_ms : other.answered_ms;
            if (!oldest || n > most || (n == most && since < oldest_since)) {
                oldest = &other;
                most = n;
                oldest_since = since;
            }
        }
    }
    if (live >= srv->max_clients && oldest) {
        end_connection(oldest);
        live--;
        same -= oldest->addr == ci.addr;
    }
    return live < srv->max_clients && same < srv->per_address;
}

/* The answer goes out as the socket ends: its request (when already there) is
 * read first, so that the close is a plain end and not a reset that could
 * overtake the answer. */
void refuse_socket(GSocket *s, bool tunnel, bool log_first)
{
    if (!s)
        return;
    int fd = g_socket_get_fd(s);
    char req[2048];
    ssize_t n = recv(fd, req, sizeof req - 1, MSG_DONTWAIT);
    req[n > 0 ? n : 0] = '\0';
    std::string cseq;
    if (const char *at = strcasestr(req, "\r\nCSeq:")) {
        at += 7;
        while (*at == ' ')
            at++;
        while (*at >= '0' && *at <= '9' && cseq.size() < 10)
            cseq += *at++;
    }
    bool http = strncmp(req, "GET ", 4) == 0 || strncmp(req, "POST ", 5) == 0 || (n <= 0 && tunnel);
    std::string a = std::string(http ? "HTTP/1.0" : "RTSP/1.0") + " 503 Service Unavailable\r\n" +
                    (cseq.empty() || http ? "" : "CSeq: " + cseq + "\r\n") +
                    "Content-Length: 0\r\nConnection: close\r\n\r\n";
    if (send(fd, a.data(), a.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        /* it goes either way */
    }
    shutdown(fd, SHUT_WR);
    if (log_first)
        cam_syslog(LOG_ERR, "spookd: every client place taken: newcomers are answered 503 as "
                            "they connect");
}

/* A newcomer that finds every place taken and as many clients already being
 * refused: answered 503 on its socket as it connects (with the CSeq of its
 * request when that is already there), and dropped without a client of its
 * own. */
bool refused_at_connect(RtspServer *srv, GstRTSPContext *ctx)
{
    bool first;
    {
        std::lock_guard<std::mutex> g(srv->clients_lock);
        if (srv->connections < srv->max_clients + REFUSING_MAX) {
            srv->refusing_at_connect = false;
            return false;
        }
        first = !srv->refusing_at_connect;
        srv->refusing_at_connect = true;
    }
    refuse_socket(ctx->conn ? gst_rtsp_connection_get_read_socket(ctx->conn) : nullptr,
                  ctx->server == srv->tunnel, first);
    return true;
}

/* Lets the oldest held newcomer go. Its address is remembered as one that
 * floods for a while from then on, not from when it came: a flood that
 * goes on reconnects as its held connection is let go, and is held again
 * rather than read up to the request bound again. Call with clients_lock
 * held. */
static void release_held(RtspServer *srv, int64_t now)
{
    auto it = srv->flooders.find(srv->held.front().addr);
    if (it != srv->flooders.end())
        it->second.until_ms = std::max(it->second.until_ms, now + FLOOD_MEMORY_MS);
    srv->held.pop_front();
}

bool held_at_connect(RtspServer *srv, GstRTSPContext *ctx)
{
    GstRTSPConnection *conn = ctx->conn;
    const gchar *ip = conn ? gst_rtsp_connection_get_ip(conn) : nullptr;
    GSocket *s = conn ? gst_rtsp_connection_get_read_socket(conn) : nullptr;
    if (!ip || !s)
        return false;
    int64_t now = cam_now_ms();
    bool first;
    {
        std::lock_guard<std::mutex> g(srv->clients_lock);
        auto it = srv->flooders.find(ip);
        if (it == srv->flooders.end() || it->second.until_ms <= now ||
            it->second.floods < FLOODS_BEFORE_HOLD)
            return false;
        Flooder &f = it->second;
        f.until_ms = now + FLOOD_MEMORY_MS;
        first = !f.holding;
        f.holding = true;
        /* GStreamer closes its descriptor; ours keeps the connection open */
        cam::UniqueFd fd(fcntl(g_socket_get_fd(s), F_DUPFD_CLOEXEC, 0));
        if (fd) {
            int small = HELD_RCVBUF;
            setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            if (srv->held.size() >= HELD_MAX)
                release_held(srv, now);
            srv->held.push_back({std::move(fd), ip, now + HELD_MS});
        }
    }
    if (first)
        cam_syslog(LOG_ERR,
                   "spookd: %s sent endless requests again and again: its newcomers are "
                   "held unread",
                   ip);
    return true;
}

/* The bytes the server has read from a socket: what came, less what still
 * waits unread. Bytes not read yet cost no more than the kernel's buffer,
 * and until a connection's thread has read its head no one knows whose they
 * are: a tunnel's POST names its GET there, and on a loaded machine that
 * thread may start late. Call with clients_lock held. */
static uint64_t bytes_read(GSocket *s)
{
    struct tcp_info ti;
    socklen_t len = sizeof ti;
    memset(&ti, 0, sizeof ti);
    if (!s || g_socket_is_closed(s))
        return 0;
    if (getsockopt(g_socket_get_fd(s), IPPROTO_TCP, TCP_INFO, &ti, &len) != 0)
        return 0;
    uint64_t unread = (uint64_t)unread_bytes(s);
    return ti.tcpi_bytes_received - std::min<uint64_t>(ti.tcpi_bytes_received, unread);
}

/* What a client has sent on its requests' socket, against what it may send
 * without an answer: what came, read or waiting unread, so that a flood is
 * cut as it comes however far its reader has got (the reader takes a system
 * call for every few bytes, and on a loaded machine it falls behind: cut by
 * what it has read, the flood would cost it that long). Only what was read
 * counts until the connection has asked or its thread has read past the
 * head that says whose it is. Bytes that came before an answer and wait
 * unread count against the allowance after it: a request's worth at most
 * for a client that waits for its answers. Call with clients_lock held. */
static uint64_t bytes_sent(const ClientInfo &ci)
{
    GSocket *s = request_sock(ci);
    uint64_t read = bytes_read(s);
    if (!ci.asked && read < READ_BEFORE_UNREAD_COUNTS)
        return read;
    return read + (uint64_t)unread_bytes(s);
}

/* Bytes that came on a socket and wait unread. Call with clients_lock
 * held. */
static int unread_bytes(GSocket *s)
{
    int unread = 0;
    if (!s || g_socket_is_closed(s) || ioctl(g_socket_get_fd(s), SIOCINQ, &unread) != 0)
        return 0;
    return unread;
}

/* Every answer a client gets resets what it may send before the next one.
 * A PLAY refused (after its pre-play step, or before) lets go of the
 * others' frames it held back. */
void on_send_message(GstRTSPClient *client, GstRTSPContext *ctx, GstRTSPMessage *msg, gpointer data)
{
    Entered e(data);
    RtspServer *srv = e.srv;
    if (!srv)
        return;
    bool play = ctx && ctx->request && msg &&
                gst_rtsp_message_get_type(ctx->request) == GST_RTSP_MESSAGE_REQUEST &&
                gst_rtsp_message_get_type(msg) == GST_RTSP_MESSAGE_RESPONSE &&
                ctx->request->type_data.request.method == GST_RTSP_PLAY;
    bool played = play && msg->type_data.response.code == GST_RTSP_STS_OK;
    {
        std::lock_guard<std::mutex> g(srv->clients_lock);
        if (ClientInfo *ci = client_info(srv, client)) {
            if (msg && gst_rtsp_message_get_type(msg) == GST_RTSP_MESSAGE_RESPONSE)
                ci->serving = false;
            ci->rx_at_answer = bytes_read(request_sock(*ci));
            ci->answered_ms = cam_now_ms();
            /* It plays from the moment it can know it does: GStreamer's
             * play-request comes only after this answer has gone, and a
             * client that asked and seems idle meanwhile could lose its
             * place to a newcomer. */
            if (played)
                ci->playing = true;
        }
    }
    if (play && !played)
        join_end(srv, client_id(client));
}

/* Bytes a client may have sent since its last answer. Call with
 * clients_lock held. */
static uint64_t request_allowance(const ClientInfo &ci, int64_t now)
{
    if (!ci.playing)
        return REQUEST_BYTES_MAX;
    uint64_t since = now > ci.answered_ms ? (uint64_t)(now - ci.answered_ms) : 0;
    return std::min(REQUEST_BYTES_MAX + since * RTCP_BYTES_PER_S / 1000, PLAYING_BYTES_MAX);
}

/* A tunnel's GET has asked already: its requests come on its POST. Call
 * with clients_lock held. */
static bool is_tunnel(GstRTSPClient *client)
{
    GstRTSPConnection *conn = gst_rtsp_client_get_connection(client);
    const gchar *id = conn ? gst_rtsp_connection_get_tunnelid(conn) : nullptr;
    return id && *id;
}

/* A crowd of clients that came and went (a flood of connections, or many
 * short ones one after another) leaves its memory free but held by the
 * allocator, spread over the arenas of the threads that served it: it is
 * handed back to the system once the crowd has gone. Gone is when no one
 * has come for a while and the table has held few for as long: the threads
 * of the last ones free what they held as they end, after their
 * connections, and a trim before that would leave it held. */
static void give_memory_back(RtspServer *srv, int64_t now)
{
    const int CROWD = 64;
    const int FEW = CROWD / 8;
    const int64_t GONE_MS = 1000;
    {
        std::lock_guard<std::mutex> g(srv->clients_lock);
        if (srv->connections > FEW) {
            srv->few_since_ms = 0;
            return;
        }
        if (!srv->few_since_ms)
            srv->few_since_ms = now;
        if (srv->came_since_trim < CROWD || now - srv->few_since_ms < GONE_MS ||
            now - srv->last_came_ms < GONE_MS)
            return;
        srv->came_since_trim = 0;
    }
    malloc_trim(0);
}

/* Connections that send more than a request without an answer (an endless
 * header, a body past its limit) are answered 431 and closed; refused ones
 * that never ask, and strangers whose first request does not come, are
 * closed too. */
gboolean watchdog(gpointer data)
{
    RtspServer *srv = (RtspServer *)data;
    int64_t now = cam_now_ms();
    /* who floods, and the client its 431 goes out on */
    std::vector<std::pair<GstRTSPClient *, GstRTSPClient *>> flood;
    int silent = 0;
    {
        std::lock_guard<std::mutex> g(srv->clients_lock);
        for (auto &[client, ci] : srv->clients) {
            if (ci.closing)
                continue;
            if (ci.end_after_answer || (ci.refused && now - ci.connected_ms > REFUSED_GRACE_MS)) {
                end_connection(&ci);
                continue;
            }
            if (!ci.asked && !ci.read_seen_ms && bytes_read(request_sock(ci)) > 0)
                ci.read_seen_ms = now;
            if (!ci.asked && now - ci.connected_ms > FIRST_REQUEST_MS) {
                if (!ci.post_sock && !is_tunnel(client)) {
                    /* Bytes that wait unread, or that its thread read only
                     * lately: the delay is this server's (its thread started
                     * late, and has not made out the request it read yet),
                     * not the stranger's. A stranger has as long from its
                     * thread's first read as from its connection. */
                    bool read_lately = ci.read_seen_ms && now - ci.read_seen_ms <= FIRST_REQUEST_MS;
                    if (!unread_bytes(request_sock(ci)) && !read_lately) {
                        end_connection(&ci);
                        silent++;
                        continue;
                    }
                } else {
                    ci.asked = true;
                }
            }
            if (bytes_sent(ci) > ci.rx_at_answer + request_allowance(ci, now)) {
                ci.closing = true;
                Flooder &f = srv->flooders[ci.addr];
                if (f.until_ms <= now)
                    f = Flooder{};
                f.floods++;
                f.until_ms = now + FLOOD_MEMORY_MS;
                GstRTSPClient *to = tunnel_answerer(srv, client);
                if (to != client)
                    client_info(srv, to)->closing = true;
                /* a client is in the table until its "closed" signal */
                flood.emplace_back(GST_RTSP_CLIENT(g_object_ref(client)),
                                   GST_RTSP_CLIENT(g_object_ref(to)));
            }
        }
        while (!srv->held.empty() && srv->held.front().until_ms <= now)
            release_held(srv, now);
        std::erase_if(srv->flooders, [now](const auto &f) { return f.second.until_ms <= now; });
    }
    {
        std::lock_guard<std::mutex> g(srv->lock);
        key_requests_due(srv, now);
    }
    give_memory_back(srv, now);
    if (silent)
        cam_syslog(LOG_DEBUG, "spookd: %d connections sent no request within %d ms: closed", silent,
                   (int)FIRST_REQUEST_MS);
    for (auto [client, to] : flood) {
        cam_syslog(LOG_ERR, "spookd: a client sent more than a request without an answer: closed");
        answer(to, nullptr, 431, "Request Header Fields Too Large");
        close_later(srv, to);
        if (to != client)
            close_later(srv, client);
        g_object_unref(client);
        g_object_unref(to);
    }
    return G_SOURCE_CONTINUE;
}

} // namespace spook_rtsp
