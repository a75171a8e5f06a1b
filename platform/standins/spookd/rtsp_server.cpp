// spookd, RTSP side: GStreamer's RTSP server fed from the link's frames.
//
// Every handler is mounted under an internal path "/spook-h<N>"; the mount
// points turn each request URL (path, aliases, "/media.amp?..." properties)
// into that path, so the session's Content-Base and every SETUP that follows
// point at the handler that was chosen. Each handler has one pipeline (one
// appsrc, parser and payloader per track), shared by all of its clients: a
// frame is parsed and payloaded once and the RTP packets fan out to every
// transport (unicast UDP, TCP interleaved, the HTTP tunnel, multicast).
//
// What keeps one client from hurting the others:
//   - each client is served by a thread of its own, and past `max_clients`
//     connections (fewer where the process may not open enough descriptors)
//     a new one is answered 503 and closed;
//   - a DESCRIBE never waits on a stream without frames: when the link has no
//     such stream it is answered 503 at once, and when the daemon is asked for
//     one, the wait for its first key frame is short and shared;
//   - a connection that sends more request bytes than any request needs
//     without getting an answer is answered 431 and closed;
//   - a session answers only the connection that made it, or a request with
//     the same user's credentials; any other request naming it gets 454 and
//     leaves it alone;
//   - a client joining a stream that plays starts on a key frame: the
//     daemon is asked for one and the stream's other frames wait for it.
//
// Threads: the server's own GLib main context runs in one thread (listeners,
// housekeeping), clients run in the pool's threads, each pipeline in its own
// streaming threads; frames arrive from the link's thread. The feeder table,
// the per-stream state and the notice queue are guarded by `lock`, the client
// table by `clients_lock`.
#include "rtsp_server.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <linux/tcp.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include <cambase/base.h>

namespace
{

const char MOUNT_PREFIX[] = "/spook-h";
const char USER_ROLE[] = "user";
const char USER_FIELD[] = "spookd.user"; /* the user name in a token */

/* Descriptors one client costs: its socket and the wake-up descriptor of
 * its thread's main context; and what the daemon needs besides its clients
 * (the link, the pipelines' UDP sockets, the listeners, logs). */
const rlim_t FDS_PER_CLIENT = 2;
const rlim_t FDS_RESERVED = 128;
/* Refused clients are answered 503 on their first request, which takes a
 * client (and its descriptors) for a moment; this many may be refused at
 * once. A newcomer past them is answered 503 as it connects, without a
 * client, so that accept() never runs out of descriptors (it would fail
 * again and again on a listener that stays readable). */
const int REFUSING_MAX = 32;
const int LISTEN_BACKLOG = 256;

/* Each client connection has a thread of its own (-1: as many as there are
 * clients, which MaxClients bounds): a DESCRIBE that waits for a stream's
 * first frames then holds its own client only, never the others that would
 * share a pooled thread with it. */
const int CLIENT_THREADS = -1;
/* How long a DESCRIBE waits for the first key frame of a stream the daemon
 * was just asked for, and how long a stream that did not deliver one is
 * answered 503 without waiting again. */
const int64_t DESCRIBE_WAIT_MS = 4000;
const int64_t DEAD_STREAM_MS = 5000;
/* A stream whose last frame is older than this is not playing. */
const int64_t FRESH_MS = 3000;
/* A joining client holds the stream's frames back until the key frame it
 * asked for, at most this long. */
const int64_t JOIN_HOLD_MS = 2000;
/* ... after the frames already on their way through the pipeline have left
 * it, waited for at most this long. */
const int64_t JOIN_DRAIN_MS = 300;
/* Request bytes a connection may send without an answer: no request of a
 * viewer needs more. A playing client may send its RTCP reports, so for it
 * only a burst counts: that many bytes within one second. */
const uint64_t REQUEST_BYTES_MAX = 64 * 1024;
const guint BODY_BYTES_MAX = 64 * 1024;
const int WATCHDOG_MS = 100;
/* A refused connection that never sends its request is closed after this. */
const int64_t REFUSED_GRACE_MS = 2000;
/* The stream's frames since its last key frame, kept for the next pipeline
 * (a client that arrives finds a picture at once), within these bounds. */
const size_t GOP_BYTES_MAX = 8 << 20;
const size_t GOP_FRAMES_MAX = 600;

/* The appsrc of one track of one handler's pipeline. */
struct Feeder {
    GstRTSPMedia *media; /* not owned: the key of the pipeline */
    GstAppSrc *src;      /* owned reference */
    int call;
    bool video;
    bool waiting_key; /* nothing before the first key frame */
    int plays = 0;    /* PLAY requests on this pipeline so far */
    int hold = 0;     /* joining clients waiting for a key frame */
    int armed = 0;    /* of them, those whose key frame was asked for */
    int64_t hold_since = 0;
    /* audio: the time stamp the next block continues from */
    GstClockTime next_pts = GST_CLOCK_TIME_NONE;
    /* frames out of the appsrc and out of the payloader (their last packet),
     * counted in the streaming thread */
    std::shared_ptr<std::atomic<uint64_t>> entered = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<uint64_t>> passed = std::make_shared<std::atomic<uint64_t>>(0);
};

/* What the RTSP side knows of one call's stream. */
struct CallState {
    std::vector<GstBuffer *> gop; /* key frame first; empty: none kept */
    size_t gop_bytes = 0;
    int64_t last_frame_ms = 0;
    int64_t last_key_ms = 0;
    int probes = 0;         /* DESCRIBEs waiting for a first key frame */
    int64_t dead_until = 0; /* asked for frames and got none: 503 at once */
};

/* One connected client. */
struct ClientInfo {
    uint64_t id = 0;
    /* Its socket (a reference of ours, for TCP_INFO and shutdown): the
     * connection's last reference to a socket does not close it while we
     * hold one, so its descriptor stays this client's until "closed". */
    GSocket *sock = nullptr;
    /* An HTTP tunnel: its requests come on the POST connection, which joins
     * this (the GET) connection; the POST's socket is watched from then on. */
    GSocket *post_sock = nullptr;
    bool refused = false; /* over the client limit */
    bool closing = false; /* answered for the last time; close it */
    bool playing = false;
    int64_t connected_ms = 0;
    uint64_t rx_at_answer = 0; /* bytes received when it was last answered */
    uint64_t rx_window = 0;    /* bytes received at the start of the window */
    int64_t window_ms = 0;
};

/* Who made a session: the connection, and the user when there are users. */
struct SessionOwner {
    uint64_t client_id;
    std::string user;
};

/* GStreamer's objects (clients, pipelines, the mount points) may call back
 * after the server began to go: every callback enters through the guard and
 * finds the server, or nothing once it is being destroyed. */
struct Guard {
    std::mutex m;
    std::condition_variable idle;
    RtspServer *srv = nullptr;
    bool closing = false;
    int inflight = 0;
};
using GuardPtr = std::shared_ptr<Guard>;

class Entered
{
  public:
    explicit Entered(gpointer data) : g_(*(GuardPtr *)data)
    {
        std::lock_guard<std::mutex> l(g_->m);
        if (!g_->closing && g_->srv) {
            srv = g_->srv;
            g_->inflight++;
        }
    }
    ~Entered()
    {
        if (!srv)
            return;
        std::lock_guard<std::mutex> l(g_->m);
        if (--g_->inflight == 0)
            g_->idle.notify_all();
    }
    Entered(const Entered &) = delete;
    Entered &operator=(const Entered &) = delete;
    RtspServer *srv = nullptr;

  private:
    GuardPtr g_;
};

/* A callback's data: a reference of its own to the guard. */
gpointer guard_data(const GuardPtr &g)
{
    return new GuardPtr(g);
}

void guard_data_free(gpointer d, GClosure *)
{
    delete (GuardPtr *)d;
}

GQuark client_id_quark()
{
    static GQuark q = g_quark_from_static_string("spookd-client-id");
    return q;
}

GQuark owner_quark()
{
    static GQuark q = g_quark_from_static_string("spookd-session-owner");
    return q;
}

} // namespace

struct RtspServer {
    SpookConf conf;
    GuardPtr guard = std::make_shared<Guard>();
    GMainContext *ctx = nullptr;
    GMainLoop *loop = nullptr;
    std::thread thread;
    GstRTSPServer *server = nullptr;
    GstRTSPServer *tunnel = nullptr; /* second listener for the HTTP tunnel */
    GstRTSPMountPoints *mounts = nullptr;
    GstRTSPSessionPool *sessions = nullptr;
    GstRTSPAuth *auth = nullptr;
    GstRTSPThreadPool *threads = nullptr;
    GstRTSPAddressPool *unicast_pool = nullptr;
    int port = 0, http_port = 0;
    int notice_fd = -1;
    int max_clients = 0; /* MaxClients, within what the process may open */
    /* Connections in the client table, a tunnel's POST counted; read and
     * written under clients_lock. */
    int connections = 0;
    bool refusing_at_connect = false; /* logged once while it lasts; clients_lock */

    std::mutex lock;
    std::condition_variable key_arrived;   /* with lock */
    std::vector<Feeder> feeders;           /* guarded by lock */
    std::map<int, int> watchers;           /* call -> feeders; guarded by lock */
    std::map<int, CallState> calls;        /* guarded by lock */
    std::vector<RtspNotice> notices;       /* guarded by lock */
    std::set<int> present;                 /* streams connected on the link; guarded by lock */
    std::set<int> video_calls;             /* fixed at creation */
    std::map<int, SpookCodec> audio_calls; /* fixed at creation */

    std::mutex clients_lock;
    std::map<GstRTSPClient *, ClientInfo> clients; /* guarded by clients_lock */
    uint64_t next_client_id = 1;                   /* guarded by clients_lock */
};

/* ---- mount points: request URL to handler ---------------------------------------- */

typedef struct {
    GstRTSPMountPoints parent;
    GuardPtr *guard;
} SpookMounts;

typedef struct {
    GstRTSPMountPointsClass parent_class;
} SpookMountsClass;

G_DEFINE_TYPE(SpookMounts, spook_mounts, GST_TYPE_RTSP_MOUNT_POINTS)

/* The handler a request URL names, with what follows it (a track's control
 * part) in *suffix; -1 when none. */
static int handler_of(RtspServer *srv, const GstRTSPUrl *url, std::string *suffix)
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

namespace
{
std::string launch_line(RtspServer *srv, const SpookHandler &h);
}

/* ---- media factory: one pipeline per handler ------------------------------------- */

typedef struct {
    GstRTSPMediaFactory parent;
    GuardPtr *guard;
    int handler;
} SpookFactory;

typedef struct {
    GstRTSPMediaFactoryClass parent_class;
} SpookFactoryClass;

G_DEFINE_TYPE(SpookFactory, spook_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

static GstElement *spook_factory_create_element(GstRTSPMediaFactory *f, const GstRTSPUrl *)
{
    SpookFactory *sf = (SpookFactory *)f;
    Entered in(sf->guard);
    if (!in.srv)
        return nullptr;
    std::string launch = launch_line(in.srv, in.srv->conf.handlers[sf->handler]);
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

/* Every URL that leads to a handler (its path, aliases and properties) shares
 * the handler's one pipeline. */
static gchar *spook_factory_gen_key(GstRTSPMediaFactory *f, const GstRTSPUrl *)
{
    return g_strdup_printf("handler-%d", ((SpookFactory *)f)->handler);
}

static void spook_factory_finalize(GObject *o)
{
    delete ((SpookFactory *)o)->guard;
    G_OBJECT_CLASS(spook_factory_parent_class)->finalize(o);
}

static void spook_factory_class_init(SpookFactoryClass *k)
{
    G_OBJECT_CLASS(k)->finalize = spook_factory_finalize;
    GST_RTSP_MEDIA_FACTORY_CLASS(k)->create_element = spook_factory_create_element;
    GST_RTSP_MEDIA_FACTORY_CLASS(k)->gen_key = spook_factory_gen_key;
}

static void spook_factory_init(SpookFactory *f)
{
    f->guard = nullptr;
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
        /* A track nobody set up has nothing after its payloader: a client
         * may take the video alone. Its data then meets an unlinked pad, and
         * without the tee's "not linked is fine" the whole shared pipeline
         * would stop on that error and answer 503 to everyone. */
        out += "appsrc name=call" + std::to_string(in->call) + " caps=\"" + t.caps +
               "\" ! tee allow-not-linked=true ! ";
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
    GuardPtr guard;
    int handler;
};

/* Call with lock held. The running notice follows the feeders and the
 * DESCRIBEs that wait for a first frame. */
int interest(RtspServer *srv, int call)
{
    auto w = srv->watchers.find(call);
    auto c = srv->calls.find(call);
    return (w == srv->watchers.end() ? 0 : w->second) +
           (c == srv->calls.end() ? 0 : c->second.probes);
}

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
            srv->watchers[it->call]--;
            if (interest(srv, it->call) == 0) {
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
    Entered e(data);
    if (e.srv)
        media_gone(e.srv, media);
}

void on_media_finalized(gpointer data, GObject *where)
{
    {
        Entered e(data);
        if (e.srv)
            media_gone(e.srv, (GstRTSPMedia *)where);
    }
    delete (GuardPtr *)data;
}

/* Sinks push each packet as it comes: nothing in the server waits on the
 * clock (the frames are stamped as they arrive, and the clients' jitter
 * buffers keep the pace). The server makes its sinks as transports are set
 * up and has them sync, so this runs on every PLAY. */
void unsync_sinks(GstRTSPMedia *media)
{
    GstElement *bin = gst_rtsp_media_get_element(media);
    GstObject *pipeline = bin ? gst_object_get_parent(GST_OBJECT(bin)) : nullptr;
    if (pipeline && GST_IS_BIN(pipeline)) {
        GstIterator *it = gst_bin_iterate_recurse(GST_BIN(pipeline));
        GValue v = G_VALUE_INIT;
        while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
            GstElement *child = GST_ELEMENT(g_value_get_object(&v));
            if (GST_IS_BASE_SINK(child))
                g_object_set(child, "sync", FALSE, nullptr);
            g_value_reset(&v);
        }
        g_value_unset(&v);
        gst_iterator_free(it);
    }
    if (pipeline)
        gst_object_unref(pipeline);
    if (bin)
        gst_object_unref(bin);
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

bool ends_frame(GstBuffer *b)
{
    guint8 h[2];
    return b && gst_buffer_extract(b, 0, h, 2) == 2 && (h[1] & 0x80);
}

GstPadProbeReturn count_frames_in(GstPad *, GstPadProbeInfo *, gpointer data)
{
    (**(std::shared_ptr<std::atomic<uint64_t>> *)data)++;
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn count_frames_out(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstBuffer *last = nullptr;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList *l = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        guint n = gst_buffer_list_length(l);
        last = n ? gst_buffer_list_get(l, n - 1) : nullptr;
    } else {
        last = GST_PAD_PROBE_INFO_BUFFER(info);
    }
    if (ends_frame(last))
        (**(std::shared_ptr<std::atomic<uint64_t>> *)data)++;
    return GST_PAD_PROBE_OK;
}

void on_media_configure(GstRTSPMediaFactory *, GstRTSPMedia *media, gpointer data)
{
    FactoryData *fd = (FactoryData *)data;
    Entered e(&fd->guard);
    RtspServer *srv = e.srv;
    if (!srv)
        return;
    const SpookHandler &h = srv->conf.handlers[fd->handler];
    GstElement *bin = gst_rtsp_media_get_element(media);
    std::vector<Feeder> added;
    for (size_t k = 0; k < h.tracks.size(); k++) {
        const SpookInput *in = spook_conf_input(srv->conf, h.tracks[k]);
        std::string name = "call" + std::to_string(in->call);
        GstElement *e = gst_bin_get_by_name(GST_BIN(bin), name.c_str());
        if (!e)
            continue;
        bool video = spook_codec_is_video(in->codec);
        /* Live: the daemon paces its frames. Video is stamped on arrival;
         * audio by its sample count (rtsp_server_push), since the blocks of
         * AMR frames arrive ten at once. */
        g_object_set(e, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", video,
                     "min-latency", (gint64)0, nullptr);
        set_if_exists(G_OBJECT(e), "max-bytes", 4 << 20);
        set_if_exists(G_OBJECT(e), "leaky-type", 2); /* a stalled pipeline loses old frames */
        added.push_back({media, GST_APP_SRC(e), in->call, video, video});
    }

    /* A frame has left the pipeline when its last packet (the one with the
     * marker bit) leaves the payloader. */
    for (size_t k = 0; k < added.size(); k++) {
        if (!added[k].video)
            continue;
        GstPad *in = gst_element_get_static_pad(GST_ELEMENT(added[k].src), "src");
        if (in) {
            gst_pad_add_probe(
                in, GST_PAD_PROBE_TYPE_BUFFER, count_frames_in,
                new std::shared_ptr<std::atomic<uint64_t>>(added[k].entered),
                [](gpointer d) { delete (std::shared_ptr<std::atomic<uint64_t>> *)d; });
            gst_object_unref(in);
        }
        std::string pay = "pay" + std::to_string(k);
        GstElement *pe = gst_bin_get_by_name(GST_BIN(bin), pay.c_str());
        GstPad *pad = pe ? gst_element_get_static_pad(pe, "src") : nullptr;
        if (pad)
            gst_pad_add_probe(
                pad, (GstPadProbeType)(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                count_frames_out, new std::shared_ptr<std::atomic<uint64_t>>(added[k].passed),
                [](gpointer d) { delete (std::shared_ptr<std::atomic<uint64_t>> *)d; });
        if (pad)
            gst_object_unref(pad);
        if (pe)
            gst_object_unref(pe);
    }

    /* Stream k is the k-th track in the pipeline ("pay<k>"). */
    if (!h.multicast.empty())
        for (guint k = 0; k < added.size() && k < gst_rtsp_media_n_streams(media); k++) {
            GstRTSPAddressPool *pool = multicast_pool(h, added[k].video ? 0 : 1);
            gst_rtsp_stream_set_address_pool(gst_rtsp_media_get_stream(media, k), pool);
            g_object_unref(pool);
        }

    gst_object_unref(bin);
    g_signal_connect_data(media, "unprepared", G_CALLBACK(on_unprepared), guard_data(srv->guard),
                          guard_data_free, (GConnectFlags)0);
    g_object_weak_ref(G_OBJECT(media), on_media_finalized, guard_data(srv->guard));

    std::vector<std::pair<GstAppSrc *, GstBuffer *>> prefill;
    {
        std::lock_guard<std::mutex> g(srv->lock);
        for (Feeder &f : added) {
            int before = interest(srv, f.call);
            srv->watchers[f.call]++;
            if (before == 0) {
                notice_add(srv, RtspNotice::running, f.call, 1);
                cam_syslog(LOG_DEBUG, "spookd: call %d: a client plays", f.call);
            } else if (f.video) {
                notice_add(srv, RtspNotice::key, f.call, 1);
            }
            /* The stream's frames since its last key frame start the new
             * pipeline: its first client has a picture at once. */
            CallState &cs = srv->calls[f.call];
            if (f.video && !cs.gop.empty()) {
                for (GstBuffer *b : cs.gop)
                    prefill.emplace_back(GST_APP_SRC(gst_object_ref(f.src)), gst_buffer_ref(b));
                f.waiting_key = false;
            }
            srv->feeders.push_back(f);
        }
    }
    for (auto &[src, buf] : prefill) {
        gst_app_src_push_buffer(src, buf);
        gst_object_unref(src);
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
        sf->guard = new GuardPtr(srv->guard);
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
        gst_rtsp_media_factory_set_shared(f, TRUE);
        gst_rtsp_media_factory_set_suspend_mode(f, GST_RTSP_SUSPEND_MODE_NONE);
        if (mcast) {
            /* each stream's own pool replaces this one as the media is configured */
            GstRTSPAddressPool *pool = multicast_pool(h, 0);
            gst_rtsp_media_factory_set_address_pool(f, pool);
            g_object_unref(pool);
        } else if (srv->unicast_pool) {
            gst_rtsp_media_factory_set_address_pool(f, srv->unicast_pool);
        }
        if (conf.auth != SpookAuth::none)
            gst_rtsp_media_factory_add_role(
                f, USER_ROLE, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
        FactoryData *fd = new FactoryData{srv->guard, (int)i};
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

/* The socket a client's requests arrive on (clients_lock held). */
GSocket *request_sock(const ClientInfo &ci)
{
    return ci.post_sock ? ci.post_sock : ci.sock;
}

/* Call with clients_lock held. */
void shut(GSocket *s)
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

GstRTSPFilterResult unwatch_one(GstRTSPClient *, GstRTSPSession *sess, gpointer target)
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

} // namespace

/* ---- authentication: the configured method, plus the checks above ------------------ */

typedef struct {
    GstRTSPAuth parent;
    GuardPtr *guard;
    gboolean enforce; /* users and a method are configured */
} SpookAuthObj;

typedef struct {
    GstRTSPAuthClass parent_class;
} SpookAuthObjClass;

G_DEFINE_TYPE(SpookAuthObj, spook_auth_obj, GST_TYPE_RTSP_AUTH)

static gboolean spook_auth_check(GstRTSPAuth *auth, GstRTSPContext *ctx, const gchar *check)
{
    SpookAuthObj *a = (SpookAuthObj *)auth;
    GstRTSPAuthClass *parent = GST_RTSP_AUTH_CLASS(spook_auth_obj_parent_class);
    /* Without users everyone may do everything, as with no authentication. */
    if (a->enforce && !parent->check(auth, ctx, check))
        return FALSE;
    if (g_str_equal(check, GST_RTSP_AUTH_CHECK_CONNECT)) {
        Entered e(a->guard);
        return e.srv && !refused_at_connect(e.srv, ctx);
    }
    if (g_str_equal(check, GST_RTSP_AUTH_CHECK_URL) && ctx->client) {
        Entered e(a->guard);
        return e.srv ? request_allowed(e.srv, ctx) : FALSE;
    }
    return TRUE;
}

static void spook_auth_obj_finalize(GObject *o)
{
    delete ((SpookAuthObj *)o)->guard;
    G_OBJECT_CLASS(spook_auth_obj_parent_class)->finalize(o);
}

static void spook_auth_obj_class_init(SpookAuthObjClass *k)
{
    GST_RTSP_AUTH_CLASS(k)->check = spook_auth_check;
    G_OBJECT_CLASS(k)->finalize = spook_auth_obj_finalize;
}

static void spook_auth_obj_init(SpookAuthObj *a)
{
    a->guard = nullptr;
    a->enforce = FALSE;
}

namespace
{

GstRTSPAuth *make_auth(RtspServer *srv, const SpookConf &conf)
{
    SpookAuthObj *a = (SpookAuthObj *)g_object_new(spook_auth_obj_get_type(), nullptr);
    a->guard = new GuardPtr(srv->guard);
    GstRTSPAuth *auth = GST_RTSP_AUTH(a);
    if (conf.auth == SpookAuth::none)
        return auth;
    a->enforce = TRUE;
    gst_rtsp_auth_set_supported_methods(auth, conf.auth == SpookAuth::digest ? GST_RTSP_AUTH_DIGEST
                                                                             : GST_RTSP_AUTH_BASIC);
    gst_rtsp_auth_set_realm(auth, conf.realm.c_str());
    for (const SpookUser &u : conf.users) {
        GstRTSPToken *token =
            gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, USER_ROLE,
                               USER_FIELD, G_TYPE_STRING, u.name.c_str(), nullptr);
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

/* ---- per-client signals ---------------------------------------------------------------- */

/* A DESCRIBE is answered at once: a stream that plays, or one whose first key
 * frame comes within a short wait, is described; one the link does not have,
 * or that did not deliver when last asked, gets 503. */
GstRTSPStatusCode on_pre_describe(GstRTSPClient *, GstRTSPContext *ctx, gpointer data)
{
    Entered e(data);
    RtspServer *srv = e.srv;
    if (!srv)
        return GST_RTSP_STS_OK;
    /* The credentials are checked only after this signal (by the factory's
     * check, which turns a stranger away before any waiting): a viewer's
     * are checked here already, or a viewer would wait without an answer
     * for a stream that never delivers. */
    if (srv->conf.auth != SpookAuth::none && token_user(ctx).empty()) {
        GstRTSPAuthClass *k = GST_RTSP_AUTH_GET_CLASS(srv->auth);
        if (!k->authenticate || !k->authenticate(srv->auth, ctx) || token_user(ctx).empty())
            return GST_RTSP_STS_OK;
    }
    std::string suffix;
    int h = ctx->uri ? handler_of(srv, ctx->uri, &suffix) : -1;
    if (h < 0)
        return GST_RTSP_STS_OK;
    int call = -1;
    for (const std::string &t : srv->conf.handlers[h].tracks) {
        const SpookInput *in = spook_conf_input(srv->conf, t);
        if (in && spook_codec_is_video(in->codec)) {
            call = in->call;
            break;
        }
    }
    if (call < 0)
        return GST_RTSP_STS_OK;

    std::unique_lock<std::mutex> g(srv->lock);
    CallState &cs = srv->calls[call];
    int64_t now = cam_now_ms();
    if (!cs.gop.empty() && now - cs.last_frame_ms < FRESH_MS)
        return GST_RTSP_STS_OK;
    if (!srv->present.count(call) || now < cs.dead_until) {
        cam_syslog(LOG_DEBUG, "spookd: call %d has no frames: DESCRIBE answered 503", call);
        return GST_RTSP_STS_SERVICE_UNAVAILABLE;
    }
    /* Ask the daemon and wait a little: it starts with a key frame. */
    int64_t asked = now;
    if (interest(srv, call) == 0)
        notice_add(srv, RtspNotice::running, call, 1);
    else
        notice_add(srv, RtspNotice::key, call, 1);
    cs.probes++;
    bool got = srv->key_arrived.wait_for(g, std::chrono::milliseconds(DESCRIBE_WAIT_MS),
                                         [&] { return srv->calls[call].last_key_ms >= asked; });
    CallState &after = srv->calls[call];
    after.probes--;
    if (got)
        return GST_RTSP_STS_OK;
    after.dead_until = cam_now_ms() + DEAD_STREAM_MS;
    if (interest(srv, call) == 0)
        notice_add(srv, RtspNotice::running, call, 0);
    cam_syslog(LOG_ERR, "spookd: call %d: no key frame within %d ms: DESCRIBE answered 503", call,
               (int)DESCRIBE_WAIT_MS);
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
}

/* A client joining a pipeline that already plays: the pipeline's video waits
 * for a key frame from here on, so that the newcomer starts on one. */
GstRTSPStatusCode on_pre_play(GstRTSPClient *, GstRTSPContext *ctx, gpointer data)
{
    Entered e(data);
    RtspServer *srv = e.srv;
    if (!srv)
        return GST_RTSP_STS_OK;
    if (!ctx->media)
        return GST_RTSP_STS_OK;
    struct InFlight {
        GstAppSrc *src;
        std::shared_ptr<std::atomic<uint64_t>> entered, passed;
    };
    std::vector<InFlight> in_flight;
    {
        std::lock_guard<std::mutex> g(srv->lock);
        for (Feeder &f : srv->feeders) {
            if (f.media != ctx->media || !f.video)
                continue;
            if (f.plays++ > 0) {
                if (f.hold++ == 0)
                    f.hold_since = cam_now_ms();
                in_flight.push_back({GST_APP_SRC(gst_object_ref(f.src)), f.entered, f.passed});
            }
        }
    }
    /* Frames pushed before the hold are still on their way (queued in the
     * appsrc, or between it and the payloader): the newcomer's transports go
     * live once they have left. */
    int64_t until = cam_now_ms() + JOIN_DRAIN_MS;
    for (InFlight &f : in_flight) {
        while ((gst_app_src_get_current_level_buffers(f.src) > 0 ||
                f.entered->load() > f.passed->load()) &&
               cam_now_ms() < until)
            usleep(2000);
        gst_object_unref(f.src);
    }
    return GST_RTSP_STS_OK;
}

/* Its transports are live now: ask the daemon for the key frame. */
void on_play(GstRTSPClient *client, GstRTSPContext *ctx, gpointer data)
{
    Entered e(data);
    RtspServer *srv = e.srv;
    if (!srv)
        return;
    {
        std::lock_guard<std::mutex> g(srv->clients_lock);
        if (ClientInfo *ci = client_info(srv, client))
            ci->playing = true;
    }
    if (!ctx->media)
        return;
    unsync_sinks(ctx->media);
    std::lock_guard<std::mutex> g(srv->lock);
    for (Feeder &f : srv->feeders)
        if (f.media == ctx->media && f.video && f.hold > f.armed) {
            /* this client's own key frame: one that was on its way before
             * its transports were live may have missed it */
            f.armed++;
            notice_add(srv, RtspNotice::key, f.call, 1);
        }
}

void on_new_session(GstRTSPClient *client, GstRTSPSession *session, gpointer)
{
    SessionOwner *o =
        new SessionOwner{client_id(client), token_user(gst_rtsp_context_get_current())};
    g_object_set_qdata_full(G_OBJECT(session), owner_quark(), o,
                            [](gpointer p) { delete (SessionOwner *)p; });
}

/* Call with clients_lock held. */
uint64_t bytes_received(GSocket *s)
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

void on_closed(GstRTSPClient *client, gpointer data)
{
    Entered e(data);
    RtspServer *srv = e.srv;
    if (!srv)
        return;
    GstRTSPConnection *conn = gst_rtsp_client_get_connection(client);
    const gchar *tunnel = conn ? gst_rtsp_connection_get_tunnelid(conn) : nullptr;
    std::lock_guard<std::mutex> g(srv->clients_lock);
    auto it = srv->clients.find(client);
    if (it == srv->clients.end())
        return;
    ClientInfo &gone = it->second;
    /* A tunnel's POST ends here as a client of its own, but its socket lives
     * on in the GET's connection (the GET's session cookie, set before the
     * POST could join it): the GET's bound counts what comes on it. */
    bool joined = false;
    if (tunnel && *tunnel && gone.sock && !gone.closing)
        for (auto &[other, ci] : srv->clients) {
            GstRTSPConnection *c = other != client && !ci.post_sock && ci.sock
                                       ? gst_rtsp_client_get_connection(other)
                                       : nullptr;
            const gchar *id = c ? gst_rtsp_connection_get_tunnelid(c) : nullptr;
            if (id && g_str_equal(id, tunnel)) {
                ci.post_sock = gone.sock;
                gone.sock = nullptr;
                ci.rx_at_answer = ci.rx_window = 0;
                joined = true;
                break;
            }
        }
    if (gone.sock)
        g_object_unref(gone.sock);
    if (gone.post_sock)
        g_object_unref(gone.post_sock);
    srv->connections -= joined ? 0 : gone.post_sock ? 2 : 1;
    srv->clients.erase(it);
}

void on_client_connected(GstRTSPServer *, GstRTSPClient *client, gpointer data)
{
    Entered e(data);
    RtspServer *srv = e.srv;
    if (!srv)
        return;
    ClientInfo ci;
    ci.connected_ms = ci.window_ms = cam_now_ms();
    GstRTSPConnection *conn = gst_rtsp_client_get_connection(client);
    if (conn) /* a body past this is refused (the client's own limit is read too early) */
        gst_rtsp_connection_set_content_length_limit(conn, BODY_BYTES_MAX);
    GSocket *sock = conn ? gst_rtsp_connection_get_read_socket(conn) : nullptr;
    if (sock) {
        ci.sock = G_SOCKET(g_object_ref(sock));
        /* A frame's last packet goes out at once, not after the peer's
         * acknowledgement of the ones before it. */
        g_socket_set_option(sock, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    }
    int count;
    {
        std::lock_guard<std::mutex> g(srv->clients_lock);
        ci.id = srv->next_client_id++;
        count = ++srv->connections;
        ci.refused = count > srv->max_clients;
        srv->clients[client] = ci;
    }
    if (ci.refused)
        cam_syslog(LOG_ERR, "spookd: %d clients, more than %d: the newest is refused", count,
                   srv->max_clients);
    g_object_set_qdata(G_OBJECT(client), client_id_quark(), GSIZE_TO_POINTER((gsize)ci.id));
    g_signal_connect_data(client, "closed", G_CALLBACK(on_closed), guard_data(srv->guard),
                          guard_data_free, (GConnectFlags)0);
    g_signal_connect_data(client, "new-session", G_CALLBACK(on_new_session), guard_data(srv->guard),
                          guard_data_free, (GConnectFlags)0);
    g_signal_connect_data(client, "pre-describe-request", G_CALLBACK(on_pre_describe),
                          guard_data(srv->guard), guard_data_free, (GConnectFlags)0);
    g_signal_connect_data(client, "pre-play-request", G_CALLBACK(on_pre_play),
                          guard_data(srv->guard), guard_data_free, (GConnectFlags)0);
    g_signal_connect_data(client, "play-request", G_CALLBACK(on_play), guard_data(srv->guard),
                          guard_data_free, (GConnectFlags)0);
    g_signal_connect_data(client, "send-message", G_CALLBACK(on_send_message),
                          guard_data(srv->guard), guard_data_free, (GConnectFlags)0);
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
    RtspServer *srv = new RtspServer;
    srv->conf = conf;
    srv->max_clients = client_limit_for_this_process(conf.max_clients);
    for (const SpookInput &in : conf.inputs)
        if (spook_codec_is_video(in.codec))
            srv->video_calls.insert(in.call);
        else if (in.codec != SpookCodec::none)
            srv->audio_calls[in.call] = in.codec;
    srv->guard->srv = srv;
    srv->notice_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    srv->ctx = g_main_context_new();
    srv->loop = g_main_loop_new(srv->ctx, FALSE);
    SpookMounts *m = (SpookMounts *)g_object_new(spook_mounts_get_type(), nullptr);
    m->guard = new GuardPtr(srv->guard);
    srv->mounts = GST_RTSP_MOUNT_POINTS(m);
    srv->sessions = gst_rtsp_session_pool_new();
    srv->auth = make_auth(srv, conf);
    srv->threads = gst_rtsp_thread_pool_new();
    gst_rtsp_thread_pool_set_max_threads(srv->threads, CLIENT_THREADS);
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

int rtsp_server_port(const RtspServer *srv)
{
    return srv ? srv->port : 0;
}

int rtsp_server_http_port(const RtspServer *srv)
{
    return srv ? srv->http_port : 0;
}

/* Keeps the stream's frames since its last key frame (lock held). */
static void gop_keep(CallState &cs, GstBuffer *buf, size_t n, bool key)
{
    if (key) {
        for (GstBuffer *b : cs.gop)
            gst_buffer_unref(b);
        cs.gop.clear();
        cs.gop_bytes = 0;
    } else if (cs.gop.empty()) {
        return; /* no key frame to start from */
    }
    if (cs.gop.size() >= GOP_FRAMES_MAX || cs.gop_bytes + n > GOP_BYTES_MAX) {
        for (GstBuffer *b : cs.gop)
            gst_buffer_unref(b);
        cs.gop.clear();
        cs.gop_bytes = 0;
        return;
    }
    cs.gop.push_back(gst_buffer_ref(buf));
    cs.gop_bytes += n;
}

namespace
{

/* Samples (at 8000 Hz) in one audio record of a codec. */
uint64_t audio_samples(SpookCodec codec, size_t n)
{
    switch (codec) {
    case SpookCodec::pcmu:
        return n;
    case SpookCodec::g726_24:
        return n * 8 / 3;
    case SpookCodec::g726_32:
        return n * 2;
    case SpookCodec::amr:
        return 160; /* one 20-ms frame per record */
    case SpookCodec::aac:
        return 1024;
    default:
        return 0;
    }
}

/* An audio stream runs on its own sample clock; it is tied back to the
 * pipeline's clock when it has drifted away from it (a gap in the stream,
 * a slow sender). */
constexpr GstClockTime AUDIO_RESYNC = 300 * GST_MSECOND;

GstClockTime running_time(GstAppSrc *src)
{
    GstClock *clock = gst_element_get_clock(GST_ELEMENT(src));
    if (!clock)
        return GST_CLOCK_TIME_NONE;
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstClockTime base = gst_element_get_base_time(GST_ELEMENT(src));
    return now > base ? now - base : 0;
}

/* Call with lock held. */
GstBuffer *audio_stamp(Feeder &f, GstBuffer *buf, GstClockTime duration)
{
    GstClockTime now = running_time(f.src);
    if (!GST_CLOCK_TIME_IS_VALID(now))
        return gst_buffer_ref(buf);
    if (!GST_CLOCK_TIME_IS_VALID(f.next_pts) || f.next_pts + AUDIO_RESYNC < now ||
        f.next_pts > now + AUDIO_RESYNC)
        f.next_pts = now;
    GstBuffer *b = gst_buffer_copy(buf); /* the memory is shared; the stamps are not */
    GST_BUFFER_PTS(b) = f.next_pts;
    GST_BUFFER_DURATION(b) = duration;
    f.next_pts += duration;
    return b;
}

} // namespace

void rtsp_server_push(RtspServer *srv, int call, const uint8_t *data, size_t n, bool key)
{
    if (!srv || !data || n == 0)
        return;
    auto audio = srv->audio_calls.find(call);
    if (audio != srv->audio_calls.end() && audio->second == SpookCodec::amr) {
        /* The record is the codec mode request and a storage frame; the
         * payloader takes the frame alone. */
        if (n < 2)
            return;
        data++;
        n--;
    }
    GstBuffer *buf = gst_buffer_new_memdup(data, n);
    if (!key)
        GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    std::vector<std::pair<GstAppSrc *, GstBuffer *>> targets;
    {
        std::lock_guard<std::mutex> g(srv->lock);
        int64_t now = cam_now_ms();
        for (Feeder &f : srv->feeders) {
            if (f.call != call)
                continue;
            if (f.waiting_key && !key)
                continue;
            f.waiting_key = false;
            if (f.hold > 0) {
                if (key && f.armed > 0) {
                    /* the key frame the newcomers asked for: everyone goes on */
                    f.hold -= f.armed;
                    f.armed = 0;
                } else if (!key && now - f.hold_since < JOIN_HOLD_MS) {
                    continue;
                } else if (!key) {
                    f.hold = f.armed = 0; /* it never came: stop waiting */
                }
            }
            GstBuffer *b = gst_buffer_ref(buf);
            if (audio != srv->audio_calls.end()) {
                gst_buffer_unref(b);
                b = audio_stamp(
                    f, buf,
                    gst_util_uint64_scale(audio_samples(audio->second, n), GST_SECOND, 8000));
            }
            targets.emplace_back(GST_APP_SRC(gst_object_ref(f.src)), b);
        }
        if (srv->video_calls.count(call)) {
            CallState &cs = srv->calls[call];
            cs.last_frame_ms = now;
            if (key)
                cs.last_key_ms = now;
            gop_keep(cs, buf, n, key);
        }
    }
    if (key)
        srv->key_arrived.notify_all();
    for (auto &[s, b] : targets) {
        gst_app_src_push_buffer(s, b);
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
}
