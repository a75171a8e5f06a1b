// spookd, RTSP side: requests. Which handler a request URL names (the mount
// points), the bounds on what a connection may send before it is answered,
// and the refusals past the client limit.
#include "rtsp_internal.h"

#include <cstring>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>

#include <cambase/base.h>

using namespace spook_rtsp;

namespace
{

/* Request bytes a connection may send without an answer: no request of a
 * viewer needs more. A playing client may send its RTCP reports, so for it
 * only a burst counts: that many bytes within one second. */
const uint64_t REQUEST_BYTES_MAX = 64 * 1024;
/* A refused connection that never sends its request is closed after this. */
const int64_t REFUSED_GRACE_MS = 2000;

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
gboolean request_allowed(RtspServer *srv, GstRTSPContext *ctx)
{
    GstRTSPClient *client = ctx->client;
    bool refused = false;
    {
        std::lock_guard<std::mutex> g(srv->clients_lock);
        ClientInfo *ci = client_info(srv, client);
        refused = ci && ci->refused;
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
    if (!o || o->client_id == client_id(client) || (!o->user.empty() && o->user == token_user(ctx)))
        return TRUE;
    /* Another connection names a session it did not make: it is not told the
     * session exists, and the session is none of its business (a client
     * that goes away ends the sessions it watches). */
    cam_syslog(LOG_ERR, "spookd: a request names another client's session; refused");
    gst_rtsp_client_session_filter(client, unwatch_one, ctx->session);
    answer(client, ctx, GST_RTSP_STS_SESSION_NOT_FOUND, "Session Not Found");
    return FALSE;
}

/* A newcomer that finds every place taken and as many clients already being
 * refused: answered 503 on its socket as it connects (with the CSeq of its
 * request when that is already there), and dropped without a client of its
 * own. Its request is read first, so that the close is a plain end and not a
 * reset that could overtake the answer. */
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
    GSocket *s = ctx->conn ? gst_rtsp_connection_get_read_socket(ctx->conn) : nullptr;
    if (!s)
        return true;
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
    bool http = strncmp(req, "GET ", 4) == 0 || strncmp(req, "POST ", 5) == 0 ||
                (n <= 0 && ctx->server == srv->tunnel);
    std::string a = std::string(http ? "HTTP/1.0" : "RTSP/1.0") + " 503 Service Unavailable\r\n" +
                    (cseq.empty() || http ? "" : "CSeq: " + cseq + "\r\n") +
                    "Content-Length: 0\r\nConnection: close\r\n\r\n";
    if (send(fd, a.data(), a.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        /* it goes either way */
    }
    shutdown(fd, SHUT_WR);
    if (first)
        cam_syslog(LOG_ERR, "spookd: every client place taken: newcomers are answered 503 as "
                            "they connect");
    return true;
}

/* Call with clients_lock held. */
static uint64_t bytes_received(GSocket *s)
{
    struct tcp_info ti;
    socklen_t len = sizeof ti;
    memset(&ti, 0, sizeof ti);
    if (!s || g_socket_is_closed(s) ||
        getsockopt(g_socket_get_fd(s), IPPROTO_TCP, TCP_INFO, &ti, &len) != 0)
        return 0;
    return ti.tcpi_bytes_received;
}

/* Every answer a client gets resets what it may send before the next one. */
void on_send_message(GstRTSPClient *client, GstRTSPContext *, GstRTSPMessage *, gpointer data)
{
    Entered e(data);
    RtspServer *srv = e.srv;
    if (!srv)
        return;
    std::lock_guard<std::mutex> g(srv->clients_lock);
    if (ClientInfo *ci = client_info(srv, client))
        ci->rx_at_answer = bytes_received(request_sock(*ci));
}

/* Connections that send more than a request without an answer (an endless
 * header, a body past its limit) are answered 431 and closed; refused ones
 * that never ask are closed too. */
gboolean watchdog(gpointer data)
{
    RtspServer *srv = (RtspServer *)data;
    int64_t now = cam_now_ms();
    std::vector<GstRTSPClient *> flood;
    {
        std::lock_guard<std::mutex> g(srv->clients_lock);
        for (auto &[client, ci] : srv->clients) {
            if (ci.closing)
                continue;
            if (ci.refused && now - ci.connected_ms > REFUSED_GRACE_MS) {
                end_connection(&ci);
                continue;
            }
            uint64_t rx = bytes_received(request_sock(ci));
            bool over = ci.playing ? rx - ci.rx_window > REQUEST_BYTES_MAX
                                   : rx - ci.rx_at_answer > REQUEST_BYTES_MAX;
            if (now - ci.window_ms >= 1000) {
                ci.window_ms = now;
                ci.rx_window = rx;
            }
            if (over && rx > ci.rx_at_answer + REQUEST_BYTES_MAX) {
                ci.closing = true;
                /* a client is in the table until its "closed" signal */
                flood.push_back(GST_RTSP_CLIENT(g_object_ref(client)));
            }
        }
    }
    for (GstRTSPClient *client : flood) {
        cam_syslog(LOG_ERR, "spookd: a client sent more than %u bytes without a request: closed",
                   (unsigned)REQUEST_BYTES_MAX);
        answer(client, nullptr, 431, "Request Header Fields Too Large");
        close_later(srv, client);
        g_object_unref(client);
    }
    return G_SOURCE_CONTINUE;
}

} // namespace spook_rtsp
