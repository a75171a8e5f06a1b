// spookd, RTSP side: GStreamer's RTSP server fed from the link's frames.
//
// Every handler is mounted under an internal path "/spook-h<N>"; the mount
// points turn each request URL (path, aliases, "/media.amp?..." properties)
// into that path, so the session's Content-Base and every SETUP that follows
// point at the handler that was chosen. Each client gets a pipeline of its
// own (one appsrc and payloader per track); a handler with multicast lines
// shares one pipeline among its clients so that they all receive the group.
//
// Threads: the server runs its own GLib main context in one thread; frames
// arrive from the link's thread. The feeder table, the watch counts and the
// notice queue are guarded by `lock`; GStreamer objects are thread-safe for
// what is done to them here (pushing buffers, reading properties).
#include "rtsp_server.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <sys/eventfd.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "cam/base.h"

namespace
{

const char MOUNT_PREFIX[] = "/spook-h";
const char USER_ROLE[] = "user";

/* One appsrc of one client's pipeline. */
struct Feeder {
    GstRTSPMedia *media; /* not owned: the key of the pipeline */
    GstAppSrc *src;      /* owned reference */
    int call;
    bool video;
    bool waiting_key; /* nothing before the first key frame */
};

} // namespace

struct RtspServer {
    SpookConf conf;
    GMainContext *ctx = nullptr;
    GMainLoop *loop = nullptr;
    std::thread thread;
    GstRTSPServer *server = nullptr;
    GstRTSPServer *tunnel = nullptr; /* second listener for the HTTP tunnel */
    GstRTSPMountPoints *mounts = nullptr;
    GstRTSPSessionPool *sessions = nullptr;
    GstRTSPAuth *auth = nullptr;
    GstRTSPAddressPool *unicast_pool = nullptr;
    int port = 0, http_port = 0;
    int notice_fd = -1;

    std::mutex lock;
    std::vector<Feeder> feeders;     /* guarded by lock */
    std::map<int, int> watchers;     /* call -> feeders; guarded by lock */
    std::vector<RtspNotice> notices; /* guarded by lock */
    std::set<int> present;           /* audio calls connected; guarded by lock */
};

/* ---- mount points: request URL to handler ---------------------------------------- */

typedef struct {
    GstRTSPMountPoints parent;
    RtspServer *owner;
} SpookMounts;

typedef struct {
    GstRTSPMountPointsClass parent_class;
} SpookMountsClass;

G_DEFINE_TYPE(SpookMounts, spook_mounts, GST_TYPE_RTSP_MOUNT_POINTS)

static gchar *spook_mounts_make_path(GstRTSPMountPoints *m, const GstRTSPUrl *url)
{
    RtspServer *srv = ((SpookMounts *)m)->owner;
    std::string path = url->abspath ? url->abspath : "/";
    std::string query = url->query ? url->query : "";
    if (path.rfind(MOUNT_PREFIX, 0) == 0)
        return g_strdup(path.c_str());
    /* A client that appends the control part to a URL with a query puts it
     * inside the query: "/a.amp?resolution=qvga/stream=0". */
    std::string suffix;
    size_t slash = query.find('/');
    if (slash != std::string::npos) {
        suffix = query.substr(slash);
        query.erase(slash);
    }
    int h = spook_conf_select(srv->conf, path, query);
    if (h < 0 && suffix.empty()) {
        size_t last = path.rfind('/');
        if (last != std::string::npos && last > 0 && path.compare(last, 8, "/stream=") == 0) {
            suffix = path.substr(last);
            h = spook_conf_select(srv->conf, path.substr(0, last), query);
        }
    }
    if (h < 0)
        return g_strdup(path.c_str()); /* mounted nowhere: 404 */
    return g_strdup_printf("%s%d%s", MOUNT_PREFIX, h, suffix.c_str());
}

static void spook_mounts_class_init(SpookMountsClass *k)
{
    GST_RTSP_MOUNT_POINTS_CLASS(k)->make_path = spook_mounts_make_path;
}

static void spook_mounts_init(SpookMounts *m)
{
    m->owner = nullptr;
}

namespace
{
std::string launch_line(RtspServer *srv, const SpookHandler &h);
}

/* ---- media factory: a pipeline built per client ---------------------------------- */

typedef struct {
    GstRTSPMediaFactory parent;
    RtspServer *srv;
    int handler;
} SpookFactory;

typedef struct {
    GstRTSPMediaFactoryClass parent_class;
} SpookFactoryClass;

G_DEFINE_TYPE(SpookFactory, spook_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

static GstElement *spook_factory_create_element(GstRTSPMediaFactory *f, const GstRTSPUrl *)
{
    SpookFactory *sf = (SpookFactory *)f;
    std::string launch = launch_line(sf->srv, sf->srv->conf.handlers[sf->handler]);
    GError *e = nullptr;
    GstElement *el =
        gst_parse_launch_full(launch.c_str(), nullptr, GST_PARSE_FLAG_PLACE_IN_BIN, &e);
    if (e) {
        cam_syslog(LOG_ERR, "spookd: pipeline \"%s\": %s", launch.c_str(), e->message);
        g_clear_error(&e);
        if (el)
            gst_object_unref(el);
        return nullptr;
    }
    return el;
}

static void spook_factory_class_init(SpookFactoryClass *k)
{
    GST_RTSP_MEDIA_FACTORY_CLASS(k)->create_element = spook_factory_create_element;
}

static void spook_factory_init(SpookFactory *f)
{
    f->srv = nullptr;
    f->handler = -1;
}

namespace
{

/* ---- notices ------------------------------------------------------------------------ */

/* Call with lock held. */
void notice_add(RtspServer *srv, RtspNotice::Kind kind, int call, int value)
{
    srv->notices.push_back({kind, call, value});
    uint64_t one = 1;
    if (write(srv->notice_fd, &one, sizeof one) < 0) {
        /* the counter is full only with notices pending: nothing is lost */
    }
}

/* ---- pipelines ------------------------------------------------------------------------ */

struct TrackChain {
    const char *caps;
    const char *chain; /* between appsrc and the payloader */
    const char *pay;   /* payloader with its options */
    int pt;            /* 0: dynamic */
};

TrackChain chain_of(SpookCodec c)
{
    switch (c) {
    case SpookCodec::h264:
        /* SPS and PPS ride with every key frame so a client may join at any one */
        return {"video/x-h264,stream-format=byte-stream,alignment=au", "h264parse",
                "rtph264pay config-interval=-1", 0};
    case SpookCodec::mpeg4:
        return {"video/mpeg,mpegversion=4,systemstream=false", "mpeg4videoparse",
                "rtpmp4vpay config-interval=-1", 0};
    case SpookCodec::mjpeg:
        return {"image/jpeg", "jpegparse", "rtpjpegpay", 26};
    case SpookCodec::pcmu:
        return {"audio/x-mulaw,rate=8000,channels=1", nullptr, "rtppcmupay", 0 + 1000};
    case SpookCodec::g726_24:
        /* force-aal2 (the default) keeps the camera's packing, most significant bits first */
        return {"audio/x-adpcm,layout=g726,bitrate=24000,rate=8000,channels=1", nullptr,
                "rtpg726pay", 0};
    case SpookCodec::g726_32:
        return {"audio/x-adpcm,layout=g726,bitrate=32000,rate=8000,channels=1", nullptr,
                "rtpg726pay", 0};
    case SpookCodec::amr:
        return {"audio/AMR,rate=8000,channels=1", nullptr, "rtpamrpay", 0};
    case SpookCodec::aac:
        return {"audio/mpeg,mpegversion=4,stream-format=adts", "aacparse", "rtpmp4gpay", 0};
    case SpookCodec::none:
        break;
    }
    return {nullptr, nullptr, nullptr, 0};
}

/* The pipeline of one client. Video tracks are always there (a client's
 * arrival asks the daemon for them); an audio track only while its stream is
 * connected, since a track that never receives data would hold the whole
 * session back. */
std::string launch_line(RtspServer *srv, const SpookHandler &h)
{
    std::string out = "( ";
    int dynamic = 96;
    int k = 0;
    for (const std::string &track : h.tracks) {
        const SpookInput *in = spook_conf_input(srv->conf, track);
        bool video = spook_codec_is_video(in->codec);
        if (!video) {
            std::lock_guard<std::mutex> g(srv->lock);
            if (!srv->present.count(in->call))
                continue;
        }
        TrackChain t = chain_of(in->codec);
        int pt = t.pt == 1000 ? 0 : t.pt ? t.pt : dynamic++;
        out += "appsrc name=call" + std::to_string(in->call) + " caps=\"" + t.caps + "\" ! ";
        if (t.chain)
            out += std::string(t.chain) + " ! ";
        out += std::string(t.pay) + " name=pay" + std::to_string(k++) +
               " pt=" + std::to_string(pt) + " ";
    }
    return out + ")";
}

void set_if_exists(GObject *o, const char *prop, guint64 value)
{
    GParamSpec *ps = g_object_class_find_property(G_OBJECT_GET_CLASS(o), prop);
    if (!ps)
        return;
    GValue v = G_VALUE_INIT;
    g_value_init(&v, ps->value_type);
    if (ps->value_type == G_TYPE_UINT64)
        g_value_set_uint64(&v, value);
    else if (ps->value_type == G_TYPE_UINT)
        g_value_set_uint(&v, (guint)value);
    else if (G_TYPE_IS_ENUM(ps->value_type))
        g_value_set_enum(&v, (gint)value);
    else {
        g_value_unset(&v);
        return;
    }
    g_object_set_property(o, prop, &v);
    g_value_unset(&v);
}

struct FactoryData {
    RtspServer *srv;
    int handler;
};

void media_gone(RtspServer *srv, GstRTSPMedia *media)
{
    std::vector<GstAppSrc *> drop;
    {
        std::lock_guard<std::mutex> g(srv->lock);
        for (auto it = srv->feeders.begin(); it != srv->feeders.end();) {
            if (it->media != media) {
                ++it;
                continue;
            }
            drop.push_back(it->src);
            if (--srv->watchers[it->call] == 0) {
                notice_add(srv, RtspNotice::running, it->call, 0);
                cam_syslog(LOG_DEBUG, "spookd: call %d: no client", it->call);
            }
            it = srv->feeders.erase(it);
        }
    }
    for (GstAppSrc *s : drop)
        gst_object_unref(s);
}

void on_unprepared(GstRTSPMedia *media, gpointer data)
{
    media_gone((RtspServer *)data, media);
}

struct MediaRef {
    RtspServer *srv;
};

void on_media_finalized(gpointer data, GObject *where)
{
    MediaRef *ref = (MediaRef *)data;
    media_gone(ref->srv, (GstRTSPMedia *)where);
    delete ref;
}

/* The groups of one kind of track (audio 0: video). Each stream gets a pool
 * of its own kind: a pool tries its ranges in no order we control (the last
 * added first), so with both kinds in one pool the video went to the audio
 * group. */
GstRTSPAddressPool *multicast_pool(const SpookHandler &h, int audio)
{
    GstRTSPAddressPool *pool = gst_rtsp_address_pool_new();
    for (const SpookMulticast &m : h.multicast)
        if (m.audio == audio)
            gst_rtsp_address_pool_add_range(pool, m.address.c_str(), m.address.c_str(),
                                            (guint16)m.port, (guint16)(m.port + 1), (guint8)m.ttl);
    return pool;
}

void on_media_configure(GstRTSPMediaFactory *, GstRTSPMedia *media, gpointer data)
{
    FactoryData *fd = (FactoryData *)data;
    RtspServer *srv = fd->srv;
    const SpookHandler &h = srv->conf.handlers[fd->handler];
    GstElement *bin = gst_rtsp_media_get_element(media);
    std::vector<Feeder> added;
    for (size_t k = 0; k < h.tracks.size(); k++) {
        const SpookInput *in = spook_conf_input(srv->conf, h.tracks[k]);
        std::string name = "call" + std::to_string(in->call);
        GstElement *e = gst_bin_get_by_name(GST_BIN(bin), name.c_str());
        if (!e)
            continue;
        /* Live, stamped on arrival: the daemon paces its frames. */
        g_object_set(e, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
                     "min-latency", (gint64)0, nullptr);
        set_if_exists(G_OBJECT(e), "max-bytes", 4 << 20);
        set_if_exists(G_OBJECT(e), "leaky-type", 2); /* a stalled client loses old frames */
        added.push_back({media, GST_APP_SRC(e), in->call, spook_codec_is_video(in->codec),
                         spook_codec_is_video(in->codec)});
    }
    gst_object_unref(bin);

    /* Stream k is the k-th track in the pipeline ("pay<k>"). */
    if (!h.multicast.empty())
        for (guint k = 0; k < added.size() && k < gst_rtsp_media_n_streams(media); k++) {
            GstRTSPAddressPool *pool = multicast_pool(h, added[k].video ? 0 : 1);
            gst_rtsp_stream_set_address_pool(gst_rtsp_media_get_stream(media, k), pool);
            g_object_unref(pool);
        }

    g_signal_connect(media, "unprepared", G_CALLBACK(on_unprepared), srv);
    g_object_weak_ref(G_OBJECT(media), on_media_finalized, new MediaRef{srv});

    std::lock_guard<std::mutex> g(srv->lock);
    for (Feeder &f : added) {
        int before = srv->watchers[f.call]++;
        if (before == 0) {
            notice_add(srv, RtspNotice::running, f.call, 1);
            cam_syslog(LOG_DEBUG, "spookd: call %d: a client plays", f.call);
        } else if (f.video) {
            notice_add(srv, RtspNotice::key, f.call, 1);
        }
        srv->feeders.push_back(f);
    }
}

gboolean cleanup_sessions(gpointer data)
{
    RtspServer *srv = (RtspServer *)data;
    gst_rtsp_session_pool_cleanup(srv->sessions);
    return G_SOURCE_CONTINUE;
}

int setup_factories(RtspServer *srv, std::string *err)
{
    const SpookConf &conf = srv->conf;
    if (conf.rtp_min > 0 && conf.rtp_max > conf.rtp_min) {
        srv->unicast_pool = gst_rtsp_address_pool_new();
        gst_rtsp_address_pool_add_range(srv->unicast_pool, GST_RTSP_ADDRESS_POOL_ANY_IPV4,
                                        GST_RTSP_ADDRESS_POOL_ANY_IPV4, (guint16)conf.rtp_min,
                                        (guint16)conf.rtp_max, 0);
    }
    for (size_t i = 0; i < conf.handlers.size(); i++) {
        const SpookHandler &h = conf.handlers[i];
        if (h.tracks.empty())
            continue;
        SpookFactory *sf = (SpookFactory *)g_object_new(spook_factory_get_type(), nullptr);
        sf->srv = srv;
        sf->handler = (int)i;
        GstRTSPMediaFactory *f = GST_RTSP_MEDIA_FACTORY(sf);
        bool mcast = !h.multicast.empty();
        bool only_mcast = false;
        for (const SpookMulticast &m : h.multicast)
            only_mcast = only_mcast || m.always;
        GstRTSPLowerTrans protocols =
            (GstRTSPLowerTrans)(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP);
        if (mcast)
            protocols = (GstRTSPLowerTrans)(protocols | GST_RTSP_LOWER_TRANS_UDP_MCAST);
        if (only_mcast)
            protocols = GST_RTSP_LOWER_TRANS_UDP_MCAST;
        gst_rtsp_media_factory_set_protocols(f, protocols);
        gst_rtsp_media_factory_set_shared(f, mcast);
        gst_rtsp_media_factory_set_suspend_mode(f, GST_RTSP_SUSPEND_MODE_NONE);
        if (mcast) {
            /* each stream's own pool replaces this one as the media is configured */
            GstRTSPAddressPool *pool = multicast_pool(h, 0);
            gst_rtsp_media_factory_set_address_pool(f, pool);
            g_object_unref(pool);
        } else if (srv->unicast_pool) {
            gst_rtsp_media_factory_set_address_pool(f, srv->unicast_pool);
        }
        if (srv->auth)
            gst_rtsp_media_factory_add_role(
                f, USER_ROLE, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
        FactoryData *fd = new FactoryData{srv, (int)i};
        g_signal_connect_data(
            f, "media-configure", G_CALLBACK(on_media_configure), fd,
            [](gpointer d, GClosure *) { delete (FactoryData *)d; }, (GConnectFlags)0);
        std::string mount = MOUNT_PREFIX + std::to_string(i);
        gst_rtsp_mount_points_add_factory(srv->mounts, mount.c_str(), f);
        cam_syslog(LOG_DEBUG, "spookd: handler %zu (%s): %zu tracks", i, h.path.c_str(),
                   h.tracks.size());
    }
    (void)err;
    return 0;
}

GstRTSPAuth *make_auth(const SpookConf &conf)
{
    if (conf.auth == SpookAuth::none)
        return nullptr;
    GstRTSPAuth *auth = gst_rtsp_auth_new();
    gst_rtsp_auth_set_supported_methods(auth, conf.auth == SpookAuth::digest ? GST_RTSP_AUTH_DIGEST
                                                                             : GST_RTSP_AUTH_BASIC);
    gst_rtsp_auth_set_realm(auth, conf.realm.c_str());
    for (const SpookUser &u : conf.users) {
        GstRTSPToken *token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING,
                                                 USER_ROLE, nullptr);
        if (conf.auth == SpookAuth::digest) {
            gst_rtsp_auth_add_digest(auth, u.name.c_str(), u.password.c_str(), token);
        } else {
            gchar *basic = gst_rtsp_auth_make_basic(u.name.c_str(), u.password.c_str());
            gst_rtsp_auth_add_basic(auth, basic, token);
            g_free(basic);
        }
        gst_rtsp_token_unref(token);
    }
    return auth;
}

GstRTSPServer *make_listener(RtspServer *srv, int port, int *bound, std::string *err)
{
    GstRTSPServer *s = gst_rtsp_server_new();
    std::string service = std::to_string(port);
    gst_rtsp_server_set_service(s, service.c_str());
    gst_rtsp_server_set_mount_points(s, srv->mounts);
    gst_rtsp_server_set_session_pool(s, srv->sessions);
    if (srv->auth)
        gst_rtsp_server_set_auth(s, srv->auth);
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

RtspServer *rtsp_server_create(const SpookConf &conf, std::string *err)
{
    std::string scratch;
    if (!err)
        err = &scratch;
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    RtspServer *srv = new RtspServer;
    srv->conf = conf;
    srv->notice_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    srv->ctx = g_main_context_new();
    srv->loop = g_main_loop_new(srv->ctx, FALSE);
    SpookMounts *m = (SpookMounts *)g_object_new(spook_mounts_get_type(), nullptr);
    m->owner = srv;
    srv->mounts = GST_RTSP_MOUNT_POINTS(m);
    srv->sessions = gst_rtsp_session_pool_new();
    srv->auth = make_auth(conf);
    if (srv->notice_fd < 0 || setup_factories(srv, err) != 0) {
        rtsp_server_destroy(srv);
        return nullptr;
    }
    srv->server = make_listener(srv, conf.port, &srv->port, err);
    if (srv->server && conf.http_port > 0)
        srv->tunnel = make_listener(srv, conf.http_port, &srv->http_port, err);
    if (!srv->server || (conf.http_port > 0 && !srv->tunnel)) {
        rtsp_server_destroy(srv);
        return nullptr;
    }
    GSource *t = g_timeout_source_new_seconds(2);
    g_source_set_callback(t, cleanup_sessions, srv, nullptr);
    g_source_attach(t, srv->ctx);
    g_source_unref(t);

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
    /* Pipelines still up: end them so the feeders go before the server. */
    if (srv->sessions) {
        gst_rtsp_session_pool_filter(
            srv->sessions,
            [](GstRTSPSessionPool *, GstRTSPSession *, gpointer) { return GST_RTSP_FILTER_REMOVE; },
            nullptr);
    }
    {
        std::lock_guard<std::mutex> g(srv->lock);
        for (Feeder &f : srv->feeders)
            gst_object_unref(f.src);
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

int rtsp_server_port(const RtspServer *srv)
{
    return srv ? srv->port : 0;
}

int rtsp_server_http_port(const RtspServer *srv)
{
    return srv ? srv->http_port : 0;
}

void rtsp_server_push(RtspServer *srv, int call, const uint8_t *data, size_t n, bool key)
{
    if (!srv || !data || n == 0)
        return;
    std::vector<GstAppSrc *> targets;
    {
        std::lock_guard<std::mutex> g(srv->lock);
        for (Feeder &f : srv->feeders) {
            if (f.call != call)
                continue;
            if (f.waiting_key && !key)
                continue;
            f.waiting_key = false;
            targets.push_back(GST_APP_SRC(gst_object_ref(f.src)));
        }
    }
    if (targets.empty())
        return;
    GstBuffer *buf = gst_buffer_new_memdup(data, n);
    if (!key)
        GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    for (GstAppSrc *s : targets) {
        gst_app_src_push_buffer(s, gst_buffer_ref(buf));
        gst_object_unref(s);
    }
    gst_buffer_unref(buf);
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
    auto it = srv->watchers.find(call);
    return it != srv->watchers.end() && it->second > 0 ? 1 : 0;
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
}
