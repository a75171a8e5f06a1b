// spookd, RTSP side: GStreamer's RTSP server fed from the link's frames.
// What its files share: the server record, the guard every callback enters
// through, and the functions one file offers the others.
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
//   - each client is served by a thread of its own (a small stack: one that
//     cannot be made refuses that client alone), and past `max_clients`
//     connections (fewer where the process may not open enough descriptors)
//     a new one is answered 503 and closed;
//   - a connection that has not asked anything is a stranger: it is closed
//     when its first request does not come within a few seconds, and it
//     gives its place up to a newcomer when all are taken (or all of its
//     address's strangers' places), as does one that asked and has
//     completed no request since, without a playing session (bytes that
//     make no whole request do not count; the address holding the most
//     places gives first, its longest waiting); one address holds a share
//     of the places only;
//   - a DESCRIBE never waits on a stream without frames: when the link has no
//     such stream it is answered 503 at once, and when the daemon is asked for
//     one, the wait for its first key frame is short and shared;
//   - a connection that sends more request bytes than any request needs
//     without getting an answer is answered 431 and closed (a playing one
//     is allowed its RTCP reports besides, never an endless head); an
//     address that does so again and again has its newcomers held, unread,
//     for a while: they wait in their own sends instead of having their
//     bytes read;
//   - a session answers only the connection that made it, or a request with
//     the same user's credentials; any other request naming it gets 454 and
//     leaves it alone;
//   - a client joining a stream that plays starts on a key frame: the
//     daemon is asked for one and the stream's other frames wait for it,
//     no longer than the newcomer lasts (a refused PLAY, a PAUSE, a
//     TEARDOWN or its end lets them go).
//
// Threads: the server's own GLib main context runs in one thread (listeners,
// housekeeping), clients run in the pool's threads, each pipeline in its own
// streaming threads; frames arrive from the link's thread. The feeder table,
// the per-stream state and the notice queue are guarded by `lock`, the client
// table by `clients_lock`.
//
// The files, one job each:
//   rtsp_server.cpp    create and destroy, the listeners, the client limit,
//                      the notices to the owner
//   rtsp_requests.cpp  request URL to handler (the mount points), the bounds
//                      on what a connection may send, refusals
//   rtsp_tunnel.cpp    the HTTP tunnel's two connections as one client
//   rtsp_auth.cpp      Basic/Digest checks and the checks every request passes
//   rtsp_sessions.cpp  a client's life: DESCRIBE, PLAY, its sessions, its end
//   rtsp_media.cpp     one pipeline per handler: payloaders, transports,
//                      multicast groups
//   rtsp_feed.cpp      frames into the pipelines: key frames, joins, audio
//                      time stamps
#pragma once

#include "rtsp_server.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <cambase/base.h>
#include <cambase/login_guard.h>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace spook_rtsp
{

inline constexpr char MOUNT_PREFIX[] = "/spook-h";
inline constexpr char USER_ROLE[] = "user";
inline constexpr char USER_FIELD[] = "spookd.user"; /* the user name in a token */

/* Refused clients are answered 503 on their first request, which takes a
 * client (and its descriptors) for a moment; this many may be refused at
 * once. A newcomer past them is answered 503 as it connects, without a
 * client, so that accept() never runs out of descriptors (it would fail
 * again and again on a listener that stays readable). */
inline constexpr int REFUSING_MAX = 32;
/* A stream whose last frame is older than this is not playing: its kept
 * frames are no picture of now. */
inline constexpr int64_t FRESH_MS = 3000;
/* The daemon is asked for a key frame at most once in this long per stream,
 * whatever the clients do: each one costs every viewer of the stream a large
 * frame. Newcomers share the request on its way; one that comes when the
 * last was answered a moment ago waits for its turn before it goes live. */
inline constexpr int64_t KEY_REQUEST_SPACING_MS = 1000;

/* Diagnostics, for a bench that times the server's hop: with SPOOKD_TRACE
 * naming a file, one line per video frame as its last packet leaves the
 * payloader, "frame CALL CAPTURED IN OUT": when the daemon captured it (its
 * own clock), when it reached the server and when it left the payloader
 * (the monotonic clock), in microseconds. One per video track. */
struct FrameTrace {
    std::shared_ptr<FILE> file;
    int call = 0;
    std::mutex lock;
    /* frames on their way, by the time stamp the pipeline gave them */
    std::map<GstClockTime, std::pair<int64_t, int64_t>> pending;
};

/* A client joining a pipeline that plays, since when it holds the
 * stream's frames back. */
struct Joiner {
    uint64_t client_id;
    int64_t since;
};

/* What a feeder holds references to: its appsrc and the buffers it parked.
 * They are released when it goes or another's are moved into it; a move
 * hands them over, leaving nothing to release behind. */
struct FeederRefs {
    explicit FeederRefs(GstAppSrc *src) : src(src) {}
    FeederRefs(FeederRefs &&other) noexcept;
    FeederRefs &operator=(FeederRefs &&other) noexcept;
    FeederRefs(const FeederRefs &) = delete;
    FeederRefs &operator=(const FeederRefs &) = delete;
    ~FeederRefs() { release(); }

    GstAppSrc *src; /* owned reference */
    /* A key frame that came while joining clients were not live yet, with
     * the frames after it: kept back for them (owned references). */
    std::vector<GstBuffer *> parked = {};

  private:
    void release();
};

/* The appsrc of one track of one handler's pipeline: movable, not
 * copyable, as the references it holds. */
struct Feeder : FeederRefs {
    Feeder(GstRTSPMedia *media, GstAppSrc *src, int call, bool video)
        : FeederRefs(src), media(media), call(call), video(video), waiting_key(video),
          entered(std::make_shared<std::atomic<uint64_t>>(0)),
          passed(std::make_shared<std::atomic<uint64_t>>(0))
    {
    }

    GstRTSPMedia *media; /* not owned: the key of the pipeline */
    int call;
    bool video;
    bool waiting_key; /* nothing before the first key frame */
    int plays = 0;    /* PLAYs that started the pipeline for a client so far */
    /* Its pipeline was paused (its last playing client paused): the frames
     * that come meanwhile are let go, not queued for a resume that would
     * show them late. A resume starts at a key frame. */
    bool paused = false;
    /* Joining clients the stream's video waits for, in two lists: those
     * whose PLAY is under way (not live yet), and those that are live and
     * wait for their key frame. Each one that ends, however it ends, takes
     * its entry out. */
    std::vector<Joiner> joining = {};
    std::vector<Joiner> live_awaiting_key = {};
    /* Newcomers waited the longest hold for a key frame that did not come:
     * until one comes, newcomers start without it and hold nothing back. */
    bool key_overdue = false;
    int64_t parked_since = 0;
    /* audio: the time stamp the next block continues from */
    GstClockTime next_pts = GST_CLOCK_TIME_NONE;
    /* Every time stamp of the pipeline lies this far ahead of its running
     * time: room for the kept frames it starts on, captured before it
     * began. The same for all of a pipeline's tracks. */
    GstClockTime ahead = 0;
    /* video: the place on the stream's time line (CallState::line_us) that
     * is time stamp anchor_pts in this pipeline; -1 before its first
     * frame. The last time stamp given, to keep them rising. */
    int64_t anchor_line_us = -1;
    GstClockTime anchor_pts = 0;
    GstClockTime last_pts = GST_CLOCK_TIME_NONE;
    /* frames out of the appsrc and out of the payloader (their last packet),
     * counted in the streaming thread */
    std::shared_ptr<std::atomic<uint64_t>> entered;
    std::shared_ptr<std::atomic<uint64_t>> passed;
    std::shared_ptr<FrameTrace> trace; /* video, while tracing */
};

/* What the RTSP side knows of one call's stream. */
struct CallState {
    std::vector<GstBuffer *> gop; /* key frame first; empty: none kept */
    size_t gop_bytes = 0;
    int64_t last_frame_ms = 0;
    /* Key frames that came, counted: a clock of milliseconds cannot tell
     * one that came in the same millisecond as a request from its answer. */
    uint64_t keys_came = 0;
    int probes = 0;            /* DESCRIBEs waiting for a first key frame */
    int64_t dead_until = 0;    /* asked for frames and got none: 503 at once */
    int64_t key_asked_ms = 0;  /* the daemon was last asked for a key frame */
    uint64_t keys_at_ask = 0;  /* keys_came then: one more answers the request */
    bool key_deferred = false; /* a request waits for its turn */
    /* What describes the stream without a picture, from its last key
     * frame, kept while its link connection lasts: H.264's SPS and PPS
     * (Annex B), MPEG-4's headers up to its first VOP; MJPEG its picture
     * size alone (its payloader's caps). A stream that stopped is
     * described from them at once, its encoder starting meanwhile. */
    std::string params;
    int jpeg_width = 0, jpeg_height = 0;
    /* The stream's time line, in microseconds of the server's monotonic
     * clock: where its last frame lies, when that frame was captured on the
     * daemon's clock (-1: not known) and when it came. Every pipeline of
     * the stream stamps its frames by their places on this one line. */
    int64_t line_us = -1;
    int64_t captured_us = -1;
    int64_t arrived_us = 0;
    /* The daemon connected anew: its clock is not the one before. */
    bool new_clock = true;

    /* A key frame told what describes the stream. */
    bool described() const { return !params.empty() || jpeg_width > 0; }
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
    std::string addr;     /* the peer's address */
    bool refused = false; /* over the client limit */
    bool asked = false;   /* a whole request came: no stranger */
    bool serving = false; /* a whole request came and its answer has not gone */
    int failed_logins = 0;
    bool logged_in = false;        /* its credentials passed: its requests are a viewer's */
    bool end_after_answer = false; /* too many failed logins: answered, and ends */
    bool closing = false;          /* answered for the last time; close it */
    bool playing = false;
    int64_t connected_ms = 0;
    int64_t read_seen_ms = 0;  /* when its thread was first seen to have read from it */
    uint64_t rx_at_answer = 0; /* bytes read from it when it was last answered */
    int64_t answered_ms = 0;   /* when it was last answered (or connected) */
};

/* An address whose connections flood: the floods within its time, and
 * when that time ends (each flood, and each newcomer held, renew it). */
struct Flooder {
    int floods = 0;
    int64_t until_ms = 0;
    bool holding = false; /* its newcomers are held (logged once) */
};

/* A newcomer held unread, its address, and when it is let go (closed). */
struct Held {
    cam::UniqueFd fd;
    std::string addr;
    int64_t until_ms = 0;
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
inline gpointer guard_data(const GuardPtr &g)
{
    return new GuardPtr(g);
}

inline void guard_data_free(gpointer d, GClosure *)
{
    delete (GuardPtr *)d;
}

inline GQuark client_id_quark()
{
    static GQuark q = g_quark_from_static_string("spookd-client-id");
    return q;
}

/* On a session's media: its last PLAY found it playing already. */
inline GQuark replay_quark()
{
    static GQuark q = g_quark_from_static_string("spookd-replay");
    return q;
}

inline GQuark owner_quark()
{
    static GQuark q = g_quark_from_static_string("spookd-session-owner");
    return q;
}

} // namespace spook_rtsp

struct RtspServer {
    SpookConf conf;
    spook_rtsp::GuardPtr guard = std::make_shared<spook_rtsp::Guard>();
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
    int per_address = 0; /* connections one address may hold */
    /* Starts a client's thread (a test may fail it): 0, or -1. */
    int (*start_thread)(void *(*run)(void *), void *arg, size_t stack) = nullptr;
    /* Connections in the client table, a tunnel's POST counted; read and
     * written under clients_lock. */
    int connections = 0;
    bool refusing_at_connect = false; /* logged once while it lasts; clients_lock */
    /* Connections that came since memory was last given back, when the
     * last came, and since when the table has held few; clients_lock. */
    int came_since_trim = 0;
    int64_t last_came_ms = 0;
    int64_t few_since_ms = 0;

    std::mutex lock;
    std::condition_variable key_arrived;        /* with lock */
    std::vector<spook_rtsp::Feeder> feeders;    /* guarded by lock */
    std::map<int, int> watchers;                /* call -> feeders; guarded by lock */
    std::map<int, spook_rtsp::CallState> calls; /* guarded by lock */
    std::vector<RtspNotice> notices;            /* guarded by lock */
    std::set<int> present;                      /* streams connected on the link; guarded by lock */
    std::map<int, SpookCodec> video_calls;      /* fixed at creation */
    std::map<int, SpookCodec> audio_calls;      /* fixed at creation */
    std::shared_ptr<FILE> trace;                /* SPOOKD_TRACE; fixed at creation */

    cam::LoginGuard logins; /* failed logins by address */

    std::mutex clients_lock;
    std::map<GstRTSPClient *, spook_rtsp::ClientInfo> clients; /* guarded by clients_lock */
    uint64_t next_client_id = 1;                               /* guarded by clients_lock */
    /* Addresses whose connections were cut for sending more than a request
     * without an answer: how often lately, and until when it counts;
     * clients_lock. */
    std::map<std::string, spook_rtsp::Flooder> flooders;
    /* Newcomers of the addresses that flood again and again, held open
     * and never read (a descriptor of ours each), oldest first;
     * clients_lock. */
    std::deque<spook_rtsp::Held> held;
};

namespace spook_rtsp
{

/* rtsp_server.cpp. Queues a notice for the owner (a key request through
 * key_wanted); call with lock held. */
void notice_add(RtspServer *srv, RtspNotice::Kind kind, int call, int value);
/* Queues the notice as it is; call with lock held. */
void notice_push(RtspServer *srv, RtspNotice::Kind kind, int call, int value);

/* rtsp_feed.cpp. Key frames for newcomers; call with lock held. */
/* A client needs a key frame of the call: the daemon is asked now when its
 * turn has come, the request on its way serves it when there is one, and
 * otherwise it is asked when its turn comes. */
void key_wanted(RtspServer *srv, int call);
/* A request on its way (asked, and no key frame since). */
bool key_on_its_way(const CallState &cs, int64_t now);
/* The spacing since the daemon was last asked for a key frame has passed:
 * it may be asked again. */
bool may_ask_for_key(const CallState &cs, int64_t now);
/* Requests whose turn has come are sent. */
void key_requests_due(RtspServer *srv, int64_t now);
/* Pushes the parked frames into the pipeline's appsrc (its joining clients
 * are live, or waited too long); the clients that are live go on. */
void push_parked(Feeder &f);
/* A joining client ended (its PLAY refused, a TEARDOWN or PAUSE, its
 * connection gone): what it held back goes on. */
void join_end(RtspServer *srv, uint64_t client_id);

/* rtsp_requests.cpp */
/* The mount points that turn a request URL into its handler's path. */
GstRTSPMountPoints *make_mounts(RtspServer *srv);
/* The handler a request URL names, with what follows it (a track's control
 * part) in *suffix; -1 when none. */
int handler_of(RtspServer *srv, const GstRTSPUrl *url, std::string *suffix);
ClientInfo *client_info(RtspServer *srv, GstRTSPClient *c); /* clients_lock held */
uint64_t client_id(GstRTSPClient *c);
/* The user a request's credentials name, "" without. */
std::string token_user(GstRTSPContext *ctx);
void answer(GstRTSPClient *client, GstRTSPContext *ctx, int code, const char *reason);
void end_connection(ClientInfo *ci); /* clients_lock held */
/* A newcomer's place: strangers make room for it; false when it is over the
 * client limit or its address's share. Call with clients_lock held, before
 * ci is in the table. */
bool take_place(RtspServer *srv, const ClientInfo &ci);
/* Answers 503 on a socket that gets no client of its own, and ends it. */
void refuse_socket(GSocket *s, bool tunnel, bool log_first);
void close_later(RtspServer *srv, GstRTSPClient *c);
gboolean request_allowed(RtspServer *srv, GstRTSPContext *ctx);
bool refused_at_connect(RtspServer *srv, GstRTSPContext *ctx);
/* A newcomer from an address that floods again and again is held unread
 * (true), and GStreamer drops it without a client of its own. */
bool held_at_connect(RtspServer *srv, GstRTSPContext *ctx);
void on_send_message(GstRTSPClient *client, GstRTSPContext *, GstRTSPMessage *, gpointer data);
gboolean watchdog(gpointer data);

/* rtsp_tunnel.cpp */
GSocket *request_sock(const ClientInfo &ci); /* clients_lock held */
bool tunnel_join(RtspServer *srv, GstRTSPClient *client, ClientInfo &gone);
/* The client an answer to client reaches its peer through: the GET of a
 * tunnel's POST not yet joined to it, else client itself. */
GstRTSPClient *tunnel_answerer(RtspServer *srv, GstRTSPClient *client); /* clients_lock held */

/* rtsp_auth.cpp */
GstRTSPAuth *make_auth(RtspServer *srv, const SpookConf &conf);

/* rtsp_sessions.cpp */
void on_client_connected(GstRTSPServer *, GstRTSPClient *client, gpointer data);
/* A newcomer's PLAY on a pipeline that plays: it waits for its turn to ask
 * for a key frame, and the others' frames wait for that key frame. Call in
 * the client's thread, before its PLAY takes the pipeline's lock. */
void join_begin(RtspServer *srv, GstRTSPClient *client, GstRTSPMedia *media);

/* rtsp_feed.cpp. The parameter sets (SPS and PPS) in front of the first
 * slice of an H.264 frame (Annex B), each with a 4-byte start code; ""
 * when it has none. */
std::string h264_parameter_sets(const uint8_t *data, size_t n);
/* The headers (visual object sequence, visual object, VOL) in front of the
 * first VOP of an MPEG-4 frame; "" when it has no VOL, or a VOL that does
 * not parse as a rectangular 4:2:0 picture of a size. */
std::string mpeg4_config(const uint8_t *data, size_t n);
/* Lets the stream's kept frames go (lock held). */
void gop_drop(CallState &cs);
/* A kept frame's place on the stream's time line, in microseconds. */
int64_t line_of(GstBuffer *kept);
/* The frame (or, with line_us -1, the parameter sets alone) as this
 * pipeline stamps it: a buffer of its own that shares the bytes, its time
 * stamp the frame's place on the stream's time line in the pipeline's
 * time. Lock held. */
GstBuffer *feeder_stamp(Feeder &f, GstBuffer *buf, int64_t line_us);
/* The pipeline's running time (0 until it plays) and what it lies ahead
 * of it. */
GstClockTime pipeline_now(const Feeder &f);
/* The picture size in a JPEG's frame header (SOFn); false, the sizes
 * untouched, without one. */
bool jpeg_size(const uint8_t *data, size_t n, int *width, int *height);

/* rtsp_media.cpp */
int setup_factories(RtspServer *srv, std::string *err);
/* Feeders and waiting DESCRIBEs of a call; call with lock held. */
int interest(RtspServer *srv, int call);
void unsync_sinks(GstRTSPMedia *media);

} // namespace spook_rtsp
