// spookd, RTSP side: sessions. A client's life from its connection to its
// end: DESCRIBE (answered at once, or, for a stream whose parameter sets
// are not known, after a short shared wait for its first key frame), PLAY (a newcomer starts on a
// key frame), the owner of each session it makes, and the client table.
#include "rtsp_internal.h"

#include <algorithm>
#include <chrono>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <syslog.h>
#include <unistd.h>

#include <cambase/base.h>

namespace spook_rtsp
{

namespace
{

/* How long a DESCRIBE waits for the first key frame of a stream the daemon
 * was just asked for, and how long a stream that did not deliver one is
 * answered 503 without waiting again. */
const int64_t DESCRIBE_WAIT_MS = 4000;
const int64_t DEAD_STREAM_MS = 5000;
/* The largest request body a connection may send. */
constexpr guint BODY_BYTES_MAX = 64 * 1024;
/* A client joining a stream that plays goes live once the frames already on
 * their way through the pipeline have left it, waited for at most this long. */
const int64_t JOIN_DRAIN_MS = 300;

/* A DESCRIBE is answered at once: a stream that plays or whose parameter
 * sets are known, or one whose first key frame comes within a short wait, is
 * described; one the link does not have, or that did not deliver when last
 * asked, gets 503. */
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
    /* A stream that stopped but told its parameter sets (or, MJPEG, sent a
     * picture) earlier on this connection is described from them: its
     * pipeline starts on them while the daemon, asked for the stream as the
     * pipeline is made, encodes its first key frame, which is on its way by
     * the client's PLAY. */
    if (srv->present.count(call) && cs.described() && now >= cs.dead_until)
        return GST_RTSP_STS_OK;
    if (!srv->present.count(call) || now < cs.dead_until) {
        cam_syslog(LOG_DEBUG, "spookd: call %d has no frames: DESCRIBE answered 503", call);
        return GST_RTSP_STS_SERVICE_UNAVAILABLE;
    }
    /* Ask the daemon and wait a little: it starts with a key frame. */
    const uint64_t keys = cs.keys_came;
    if (interest(srv, call) == 0)
        notice_add(srv, RtspNotice::running, call, 1);
    else
        notice_add(srv, RtspNotice::key, call, 1);
    cs.probes++;
    bool got = srv->key_arrived.wait_for(g, std::chrono::milliseconds(DESCRIBE_WAIT_MS),
                                         [&] { return srv->calls[call].keys_came > keys; });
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

/* Its PLAY is answered under the pipeline's lock, which every other
 * client of the pipeline needs for its own requests: nothing waits here. A
 * PLAY of a session that plays already changes nothing (its frames are not
 * held back, nor is a key frame asked for). */
GstRTSPStatusCode on_pre_play(GstRTSPClient *, GstRTSPContext *ctx, gpointer data)
{
    Entered e(data);
    if (!e.srv || !ctx->sessmedia)
        return GST_RTSP_STS_OK;
    bool again = gst_rtsp_session_media_get_rtsp_state(ctx->sessmedia) == GST_RTSP_STATE_PLAYING;
    g_object_set_qdata(G_OBJECT(ctx->sessmedia), replay_quark(), GINT_TO_POINTER(again));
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
    if (ctx->media) {
        std::lock_guard<std::mutex> g(srv->lock);
        for (Feeder &f : srv->feeders)
            if (f.media == ctx->media)
                f.paused = false;
    }
    if (!ctx->media ||
        (ctx->sessmedia && g_object_get_qdata(G_OBJECT(ctx->sessmedia), replay_quark())))
        return;
    unsync_sinks(ctx->media);
    const uint64_t id = client_id(client);
    std::lock_guard<std::mutex> g(srv->lock);
    for (Feeder &f : srv->feeders) {
        if (f.media != ctx->media || !f.video)
            continue;
        f.plays++;
        auto j = std::find_if(f.joining.begin(), f.joining.end(),
                              [&](const Joiner &x) { return x.client_id == id; });
        if (j == f.joining.end())
            continue;
        f.live_awaiting_key.push_back(*j);
        f.joining.erase(j);
        if (f.parked.empty())
            key_wanted(srv, f.call); /* the one asked for may have gone before it was live */
        else if (f.joining.empty())
            push_parked(f); /* the key frame that waited for the newcomers */
    }
}

/* A joining client that stops before its key frame came holds the others'
 * frames back no longer. */
void on_stop(GstRTSPClient *client, GstRTSPContext *, gpointer data)
{
    Entered e(data);
    if (e.srv)
        join_end(e.srv, client_id(client));
}

/* A live pipeline that its last playing client paused: what comes until a
 * PLAY resumes it would only reach that client late, queued in its
 * sources. Its feeders let the frames go and wait for a key frame (the
 * resuming PLAY asks for one). */
void on_pause(GstRTSPClient *client, GstRTSPContext *ctx, gpointer data)
{
    Entered e(data);
    RtspServer *srv = e.srv;
    if (!srv)
        return;
    join_end(srv, client_id(client));
    GstRTSPMedia *media = ctx && ctx->sessmedia ? gst_rtsp_session_media_get_media(ctx->sessmedia)
                          : ctx                 ? ctx->media
                                                : nullptr;
    if (!media)
        return;
    GstElement *bin = gst_rtsp_media_get_element(media);
    GstObject *pipeline = bin ? gst_object_get_parent(GST_OBJECT(bin)) : nullptr;
    bool paused = false;
    if (pipeline && GST_IS_ELEMENT(pipeline)) {
        GST_OBJECT_LOCK(pipeline);
        paused = GST_STATE_TARGET(pipeline) == GST_STATE_PAUSED;
        GST_OBJECT_UNLOCK(pipeline);
    }
    if (pipeline)
        gst_object_unref(pipeline);
    if (bin)
        gst_object_unref(bin);
    if (!paused)
        return;
    std::lock_guard<std::mutex> g(srv->lock);
    for (Feeder &f : srv->feeders)
        if (f.media == media) {
            f.paused = true;
            f.waiting_key = f.video;
        }
}

void on_new_session(GstRTSPClient *client, GstRTSPSession *session, gpointer)
{
    SessionOwner *o =
        new SessionOwner{client_id(client), token_user(gst_rtsp_context_get_current())};
    g_object_set_qdata_full(G_OBJECT(session), owner_quark(), o,
                            [](gpointer p) { delete (SessionOwner *)p; });
}

void on_closed(GstRTSPClient *client, gpointer data)
{
    Entered e(data);
    RtspServer *srv = e.srv;
    if (!srv)
        return;
    std::unique_lock<std::mutex> g(srv->clients_lock);
    auto it = srv->clients.find(client);
    if (it == srv->clients.end())
        return;
    ClientInfo &gone = it->second;
    bool joined = tunnel_join(srv, client, gone);
    if (gone.sock)
        g_object_unref(gone.sock);
    if (gone.post_sock)
        g_object_unref(gone.post_sock);
    srv->connections -= joined ? 0 : gone.post_sock ? 2 : 1;
    srv->clients.erase(it);
    g.unlock();
    join_end(srv, client_id(client));
}

} // namespace

/* A span of the scaled clock (cam_now_ms) as the real time a wait takes. */
static std::chrono::microseconds real_span(int64_t scaled_ms)
{
    return std::chrono::microseconds((int64_t)((double)scaled_ms * cam_time_scale() * 1000.0));
}

/* A client joining a pipeline that already plays: the pipeline's video waits
 * for a key frame from here on, so that the newcomer starts on one. Runs in
 * the client's own thread before its PLAY takes the pipeline's lock. */
void join_begin(RtspServer *srv, GstRTSPClient *client, GstRTSPMedia *media)
{
    struct InFlight {
        GstAppSrc *src;
        std::shared_ptr<std::atomic<uint64_t>> entered, passed;
    };
    std::vector<InFlight> in_flight;
    {
        std::unique_lock<std::mutex> g(srv->lock);
        /* A newcomer to a pipeline that plays goes live when a key frame may
         * be asked for (or one is on its way): its hold on the others'
         * frames then lasts only as long as the daemon takes to answer. */
        int call = -1;
        for (const Feeder &f : srv->feeders)
            if (f.media == media && f.video && f.plays > 0)
                call = f.call;
        if (call < 0)
            return;
        for (int64_t t0 = cam_now_ms(), now = t0; now - t0 < 2 * KEY_REQUEST_SPACING_MS;
             now = cam_now_ms()) {
            const CallState &cs = srv->calls[call];
            if (key_on_its_way(cs, now) || may_ask_for_key(cs, now))
                break;
            srv->key_arrived.wait_for(g, real_span(cs.key_asked_ms + KEY_REQUEST_SPACING_MS - now));
        }
        /* The key frame is asked for as the hold begins: when it comes
         * before the newcomer is live it waits for it (parked), so the
         * others lose no frame to the daemon's answer time. */
        const uint64_t id = client_id(client);
        const int64_t now = cam_now_ms();
        for (Feeder &f : srv->feeders) {
            if (f.media != media || !f.video || f.plays == 0)
                continue;
            if (!f.key_overdue && std::none_of(f.joining.begin(), f.joining.end(),
                                               [&](const Joiner &j) { return j.client_id == id; }))
                f.joining.push_back({id, now});
            key_wanted(srv, f.call);
            in_flight.push_back({GST_APP_SRC(gst_object_ref(f.src)), f.entered, f.passed});
        }
    }
    /* Frames pushed before the hold are still on their way (queued in the
     * appsrc, or between it and the payloader): the newcomer's transports go
     * live once they have left. */
    /* the pipeline's own work: on the real clock */
    int64_t until = cam_mono_ms() + JOIN_DRAIN_MS;
    for (InFlight &f : in_flight) {
        auto on_its_way = [&] {
            return gst_app_src_get_current_level_buffers(f.src) > 0 ||
                   f.entered->load() > f.passed->load();
        };
        while (on_its_way() && cam_mono_ms() < until)
            usleep(2000);
        if (on_its_way())
            cam_syslog(LOG_DEBUG,
                       "spookd: frames still on their way %d ms after a newcomer's PLAY: it may "
                       "start on one that is no key frame",
                       (int)JOIN_DRAIN_MS);
        gst_object_unref(f.src);
    }
}

void on_client_connected(GstRTSPServer *, GstRTSPClient *client, gpointer data)
{
    Entered e(data);
    RtspServer *srv = e.srv;
    if (!srv)
        return;
    ClientInfo ci;
    ci.connected_ms = ci.answered_ms = cam_now_ms();
    GstRTSPConnection *conn = gst_rtsp_client_get_connection(client);
    if (const gchar *ip = conn ? gst_rtsp_connection_get_ip(conn) : nullptr)
        ci.addr = ip;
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
        srv->came_since_trim++;
        srv->last_came_ms = ci.connected_ms;
        ci.refused = !take_place(srv, ci);
        srv->clients[client] = ci;
    }
    if (ci.refused)
        cam_syslog(LOG_ERR,
                   "spookd: %d clients (at most %d, %d from one address): the newest, from %s, "
                   "is refused",
                   count, srv->max_clients, srv->per_address, ci.addr.c_str());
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
    g_signal_connect_data(client, "pause-request", G_CALLBACK(on_pause), guard_data(srv->guard),
                          guard_data_free, (GConnectFlags)0);
    g_signal_connect_data(client, "teardown-request", G_CALLBACK(on_stop), guard_data(srv->guard),
                          guard_data_free, (GConnectFlags)0);
    g_signal_connect_data(client, "send-message", G_CALLBACK(on_send_message),
                          guard_data(srv->guard), guard_data_free, (GConnectFlags)0);
}

} // namespace spook_rtsp
