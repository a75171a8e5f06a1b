// spookd, RTSP side: GStreamer's RTSP server fed from the link's frames
// (rtsp_internal.h tells how the pieces fit). This file creates and
// destroys the server: its listeners (the RTSP port and the tunnel's), the
// client limit that fits the descriptors the process may open, and the
// notices it hands its owner.
#include "rtsp_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <malloc.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <cambase/base.h>

using namespace spook_rtsp;

namespace
{

/* How often the request bounds are checked. */
constexpr int WATCHDOG_MS = 100;

/* Descriptors one client costs: its socket and the wake-up descriptor of
 * its thread's main context; and what the daemon needs besides its clients
 * (the link, the pipelines' UDP sockets, the listeners, logs). */
const rlim_t FDS_PER_CLIENT = 2;
const rlim_t FDS_RESERVED = 128;
const int LISTEN_BACKLOG = 256;

/* Each client connection has a thread of its own (as many as there are
 * clients, which MaxClients bounds): a DESCRIBE that waits for a stream's
 * first frames then holds its own client only, never the others that would
 * share a pooled thread with it. Its stack is small, so that a thousand
 * clients take a fraction of the address space the default stacks would
 * (a 32-bit camera's whole); the sanitizers' frames need more. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const size_t CLIENT_STACK = 2u << 20;
#else
const size_t CLIENT_STACK = 512u << 10;
#endif

/* One address holds at most a quarter of the places, or all of a small
 * number of them. */
int per_address_limit(int max_clients)
{
    return std::min(max_clients, std::max(32, max_clients / 4));
}

int start_detached(void *(*run)(void *), void *arg, size_t stack)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return -1;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stack);
    pthread_t t;
    int rc = pthread_create(&t, &attr, run, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

void *run_client_thread(void *arg)
{
    GstRTSPThread *t = (GstRTSPThread *)arg;
    g_main_loop_run(t->loop);
    gst_rtsp_thread_unref(t);
    return nullptr;
}

} // namespace

/* ---- client threads: made here, so their stacks are ours to size and a
 * thread that cannot be made costs its client alone ------------------------ */

typedef struct {
    GstRTSPThreadPool parent;
    GuardPtr *guard;
} SpookThreads;

typedef struct {
    GstRTSPThreadPoolClass parent_class;
} SpookThreadsClass;

G_DEFINE_TYPE(SpookThreads, spook_threads, GST_TYPE_RTSP_THREAD_POOL)

/* A client without a thread would be served by the server's own loop, where
 * one waiting DESCRIBE would stop every listener: it is answered 503 and
 * ends there instead. */
static void refuse_threadless(RtspServer *srv, GstRTSPContext *ctx)
{
    GstRTSPClient *client = ctx ? ctx->client : nullptr;
    GstRTSPConnection *conn = client ? gst_rtsp_client_get_connection(client) : nullptr;
    std::lock_guard<std::mutex> g(srv->clients_lock);
    ClientInfo *ci = client ? client_info(srv, client) : nullptr;
    if (!ci)
        return;
    refuse_socket(conn ? gst_rtsp_connection_get_read_socket(conn) : nullptr,
                  ctx->server == srv->tunnel, false);
    ci->refused = true;
    end_connection(ci);
}

static GstRTSPThread *spook_threads_get_thread(GstRTSPThreadPool *pool, GstRTSPThreadType type,
                                               GstRTSPContext *ctx)
{
    if (type != GST_RTSP_THREAD_TYPE_CLIENT)
        return GST_RTSP_THREAD_POOL_CLASS(spook_threads_parent_class)->get_thread(pool, type, ctx);
    Entered e(((SpookThreads *)pool)->guard);
    RtspServer *srv = e.srv;
    if (!srv)
        return nullptr;
    GstRTSPThread *t = gst_rtsp_thread_new(type);
    if (srv->start_thread(run_client_thread, gst_rtsp_thread_ref(t), CLIENT_STACK) == 0)
        return t;
    cam_syslog(LOG_ERR, "spookd: no thread for a new client (%s): refused", strerror(errno));
    /* The thread object never ran: its loop is stopped by hand, which
     * releases it the way a finished thread would. */
    gst_rtsp_thread_unref(t);
    GMainContext *c = g_main_context_ref(t->context);
    gst_rtsp_thread_stop(t);
    while (g_main_context_iteration(c, FALSE)) {
    }
    g_main_context_unref(c);
    refuse_threadless(srv, ctx);
    return nullptr;
}

static void spook_threads_finalize(GObject *o)
{
    delete ((SpookThreads *)o)->guard;
    G_OBJECT_CLASS(spook_threads_parent_class)->finalize(o);
}

static void spook_threads_class_init(SpookThreadsClass *k)
{
    GST_RTSP_THREAD_POOL_CLASS(k)->get_thread = spook_threads_get_thread;
    G_OBJECT_CLASS(k)->finalize = spook_threads_finalize;
}

static void spook_threads_init(SpookThreads *t)
{
    t->guard = nullptr;
}

namespace spook_rtsp
{

/* Call with lock held. */
void notice_add(RtspServer *srv, RtspNotice::Kind kind, int call, int value)
{
    if (kind == RtspNotice::key)
        key_wanted(srv, call);
    else
        notice_push(srv, kind, call, value);
}

/* Call with lock held. */
void notice_push(RtspServer *srv, RtspNotice::Kind kind, int call, int value)
{
    srv->notices.push_back({kind, call, value});
    uint64_t one = 1;
    if (write(srv->notice_fd, &one, sizeof one) < 0) {
        /* the counter is full only with notices pending: nothing is lost */
    }
}

} // namespace spook_rtsp

namespace
{

gboolean cleanup_sessions(gpointer data)
{
    RtspServer *srv = (RtspServer *)data;
    gst_rtsp_session_pool_cleanup(srv->sessions);
    return G_SOURCE_CONTINUE;
}

GstRTSPServer *make_listener(RtspServer *srv, const char *address, int port, int *bound,
                             std::string *err)
{
    GstRTSPServer *s = gst_rtsp_server_new();
    if (address)
        gst_rtsp_server_set_address(s, address);
    std::string service = std::to_string(port);
    gst_rtsp_server_set_service(s, service.c_str());
    /* Viewers that arrive together wait in the kernel's queue until they are
     * taken; past it their handshakes are dropped and they hang for seconds
     * (GStreamer's default queue holds five). */
    gst_rtsp_server_set_backlog(s, LISTEN_BACKLOG);
    gst_rtsp_server_set_mount_points(s, srv->mounts);
    gst_rtsp_server_set_session_pool(s, srv->sessions);
    gst_rtsp_server_set_thread_pool(s, srv->threads);
    gst_rtsp_server_set_auth(s, srv->auth);
    g_signal_connect_data(s, "client-connected", G_CALLBACK(on_client_connected),
                          guard_data(srv->guard), guard_data_free, (GConnectFlags)0);
    GError *e = nullptr;
    GSource *source = gst_rtsp_server_create_source(s, nullptr, &e);
    if (!source) {
        *err = "cannot listen on port " + service + ": " + (e ? e->message : "?");
        g_clear_error(&e);
        g_object_unref(s);
        return nullptr;
    }
    g_source_attach(source, srv->ctx);
    g_source_unref(source);
    *bound = gst_rtsp_server_get_bound_port(s);
    return s;
}

} // namespace

int rtsp_client_limit(int wanted, rlim_t open_files)
{
    rlim_t room = open_files > FDS_RESERVED ? (open_files - FDS_RESERVED) / FDS_PER_CLIENT : 0;
    room = room > (rlim_t)REFUSING_MAX ? room - REFUSING_MAX : 0;
    return room < (rlim_t)wanted ? (int)std::max<rlim_t>(room, 1) : wanted;
}

/* Clients past the limit are refused with 503; past the descriptors the
 * process may open, accept() would fail and the listener would spin with the
 * newcomers left waiting. So the open-file limit is raised as far as it
 * goes, and the client limit lowered below it where it still does not
 * reach. */
static int client_limit_for_this_process(int wanted)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return wanted;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < rl.rlim_max) {
        rlim_t before = rl.rlim_cur;
        rl.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &rl) == 0)
            cam_syslog(LOG_INFO, "spookd: open-file limit raised from %llu to %llu",
                       (unsigned long long)before, (unsigned long long)rl.rlim_cur);
        else
            getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur == RLIM_INFINITY)
        return wanted;
    int limit = rtsp_client_limit(wanted, rl.rlim_cur);
    if (limit < wanted)
        cam_syslog(LOG_ERR,
                   "spookd: MaxClients %d lowered to %d: the process may open %llu files, %llu "
                   "per client",
                   wanted, limit, (unsigned long long)rl.rlim_cur,
                   (unsigned long long)FDS_PER_CLIENT);
    return limit;
}

RtspServer *rtsp_server_create(const SpookConf &conf, std::string *err, const char *address)
{
    std::string scratch;
    if (!err)
        err = &scratch;
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    /* Every client has a thread; the allocator would give each busy one an
     * arena of its own (64 MB of address space, and memory freed in many
     * arenas stays with them). A few shared arenas serve a server that
     * mostly waits on its sockets. */
    mallopt(M_ARENA_MAX, 4);
    RtspServer *srv = new RtspServer;
    srv->conf = conf;
    srv->max_clients = client_limit_for_this_process(conf.max_clients);
    srv->per_address = per_address_limit(srv->max_clients);
    srv->start_thread = start_detached;
    for (const SpookInput &in : conf.inputs)
        if (spook_codec_is_video(in.codec))
            srv->video_calls[in.call] = in.codec;
        else if (in.codec != SpookCodec::none)
            srv->audio_calls[in.call] = in.codec;
    if (const char *trace = getenv("SPOOKD_TRACE")) {
        if (FILE *f = fopen(trace, "a")) {
            setvbuf(f, nullptr, _IOLBF, 0);
            srv->trace.reset(f, fclose);
        }
    }
    srv->guard->srv = srv;
    srv->notice_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    srv->ctx = g_main_context_new();
    srv->loop = g_main_loop_new(srv->ctx, FALSE);
    srv->mounts = make_mounts(srv);
    srv->sessions = gst_rtsp_session_pool_new();
    srv->auth = make_auth(srv, conf);
    SpookThreads *threads = (SpookThreads *)g_object_new(spook_threads_get_type(), nullptr);
    threads->guard = new GuardPtr(srv->guard);
    srv->threads = GST_RTSP_THREAD_POOL(threads);
    if (srv->notice_fd < 0 || setup_factories(srv, err) != 0) {
        rtsp_server_destroy(srv);
        return nullptr;
    }
    srv->server = make_listener(srv, address, conf.port, &srv->port, err);
    if (srv->server && conf.http_port > 0)
        srv->tunnel = make_listener(srv, address, conf.http_port, &srv->http_port, err);
    if (!srv->server || (conf.http_port > 0 && !srv->tunnel)) {
        rtsp_server_destroy(srv);
        return nullptr;
    }
    GSource *t = g_timeout_source_new_seconds(2);
    g_source_set_callback(t, cleanup_sessions, srv, nullptr);
    g_source_attach(t, srv->ctx);
    g_source_unref(t);
    GSource *w = g_timeout_source_new(WATCHDOG_MS);
    g_source_set_callback(w, watchdog, srv, nullptr);
    g_source_attach(w, srv->ctx);
    g_source_unref(w);

    srv->thread = std::thread([srv] {
        g_main_context_push_thread_default(srv->ctx);
        g_main_loop_run(srv->loop);
        g_main_context_pop_thread_default(srv->ctx);
    });
    cam_syslog(LOG_DEBUG, "spookd: RTSP on port %d%s", srv->port,
               srv->http_port ? (", HTTP tunnel on port " + std::to_string(srv->http_port)).c_str()
                              : "");
    return srv;
}

void rtsp_server_destroy(RtspServer *srv)
{
    if (!srv)
        return;
    if (srv->thread.joinable()) {
        g_main_loop_quit(srv->loop);
        srv->thread.join();
    }
    /* Clients and pipelines still up: end them so the feeders go before the
     * server; whatever of GStreamer's finishes later finds the guard closed. */
    {
        std::lock_guard<std::mutex> g(srv->clients_lock);
        for (auto &[client, ci] : srv->clients)
            end_connection(&ci);
    }
    if (srv->sessions) {
        gst_rtsp_session_pool_filter(
            srv->sessions,
            [](GstRTSPSessionPool *, GstRTSPSession *, gpointer) { return GST_RTSP_FILTER_REMOVE; },
            nullptr);
    }
    {
        std::unique_lock<std::mutex> l(srv->guard->m);
        srv->guard->closing = true;
        srv->key_arrived.notify_all();
        srv->guard->idle.wait(l, [&] { return srv->guard->inflight == 0; });
        srv->guard->srv = nullptr;
    }
    {
        std::lock_guard<std::mutex> g(srv->lock);
        srv->feeders.clear();
    }
    if (srv->tunnel)
        g_object_unref(srv->tunnel);
    if (srv->server)
        g_object_unref(srv->server);
    if (srv->mounts)
        g_object_unref(srv->mounts);
    if (srv->sessions)
        g_object_unref(srv->sessions);
    if (srv->auth)
        g_object_unref(srv->auth);
    if (srv->threads)
        g_object_unref(srv->threads);
    {
        std::lock_guard<std::mutex> g(srv->lock);
        for (auto &[call, cs] : srv->calls)
            for (GstBuffer *b : cs.gop)
                gst_buffer_unref(b);
        srv->calls.clear();
    }
    {
        std::lock_guard<std::mutex> g(srv->clients_lock);
        for (auto &[client, ci] : srv->clients) {
            if (ci.sock)
                g_object_unref(ci.sock);
            if (ci.post_sock)
                g_object_unref(ci.post_sock);
        }
        srv->clients.clear();
    }
    if (srv->unicast_pool)
        g_object_unref(srv->unicast_pool);
    if (srv->loop)
        g_main_loop_unref(srv->loop);
    if (srv->ctx)
        g_main_context_unref(srv->ctx);
    if (srv->notice_fd >= 0)
        close(srv->notice_fd);
    delete srv;
}

int rtsp_server_adopt(RtspServer *srv, int fd, bool tunnel)
{
    GstRTSPServer *s = !srv ? nullptr : tunnel ? srv->tunnel : srv->server;
    GSocket *sock = s ? g_socket_new_from_fd(fd, nullptr) : nullptr;
    if (!sock) {
        close(fd);
        return -1;
    }
    /* The server's own path for a socket taken over from elsewhere: a
     * client like an accepted one, on the server's thread pool. */
    return gst_rtsp_server_transfer_connection(s, sock, "127.0.0.1", 0, nullptr) ? 0 : -1;
}

void rtsp_server_set_thread_starter(RtspServer *srv,
                                    int (*start)(void *(*run)(void *), void *arg, size_t stack))
{
    if (srv)
        srv->start_thread = start ? start : start_detached;
}

int rtsp_server_port(const RtspServer *srv)
{
    return srv ? srv->port : 0;
}

int rtsp_server_http_port(const RtspServer *srv)
{
    return srv ? srv->http_port : 0;
}

int rtsp_server_notice_fd(const RtspServer *srv)
{
    return srv ? srv->notice_fd : -1;
}

std::vector<RtspNotice> rtsp_server_take_notices(RtspServer *srv)
{
    std::vector<RtspNotice> out;
    if (!srv)
        return out;
    uint64_t count;
    if (read(srv->notice_fd, &count, sizeof count) < 0) {
        /* nothing pending */
    }
    std::lock_guard<std::mutex> g(srv->lock);
    out.swap(srv->notices);
    return out;
}

int rtsp_server_watched(RtspServer *srv, int call)
{
    if (!srv)
        return 0;
    std::lock_guard<std::mutex> g(srv->lock);
    return interest(srv, call) > 0 ? 1 : 0;
}

void rtsp_server_wake(RtspServer *srv)
{
    if (!srv)
        return;
    uint64_t one = 1;
    if (write(srv->notice_fd, &one, sizeof one) < 0) {
        /* already readable */
    }
}

void rtsp_server_set_present(RtspServer *srv, int call, bool present)
{
    if (!srv)
        return;
    std::lock_guard<std::mutex> g(srv->lock);
    if (present)
        srv->present.insert(call);
    else
        srv->present.erase(call);
    /* A stream that connects anew may come with another picture size or
     * profile: nothing kept of its earlier connection describes it. Its
     * capture clock is another daemon's, maybe started anew. */
    auto cs = srv->calls.find(call);
    if (cs != srv->calls.end()) {
        cs->second.new_clock = true;
        gop_drop(cs->second);
        cs->second.params.clear();
        cs->second.jpeg_width = cs->second.jpeg_height = 0;
    }
}
