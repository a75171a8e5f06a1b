// spookd, RTSP side: media. One pipeline per handler, shared by all of its
// clients: an appsrc, parser and payloader per track, whose RTP packets
// GStreamer's server sends on every transport (UDP, TCP interleaved, the
// HTTP tunnel, multicast groups); what a new pipeline starts from, and what
// its end tells the owner.
#include "rtsp_internal.h"

#include <syslog.h>

#include <algorithm>

#include <cambase/base.h>

using namespace spook_rtsp;

namespace spook_rtsp
{
namespace
{
std::string launch_line(RtspServer *srv, const SpookHandler &h);
}
} // namespace spook_rtsp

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

namespace spook_rtsp
{

namespace
{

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

} // namespace

/* Call with lock held. The running notice follows the feeders and the
 * DESCRIBEs that wait for a first frame. */
int interest(RtspServer *srv, int call)
{
    auto w = srv->watchers.find(call);
    auto c = srv->calls.find(call);
    return (w == srv->watchers.end() ? 0 : w->second) +
           (c == srv->calls.end() ? 0 : c->second.probes);
}

namespace
{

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
            drop.push_back(GST_APP_SRC(gst_object_ref(it->src)));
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

} // namespace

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

namespace
{

/* The groups of one kind of track (audio 0: video). Each stream gets a pool
 * of its own kind: a pool tries its ranges in no order we control (the last
 * added first), so with both kinds in one pool the video could be given
 * the audio group. */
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

/* What the probe at a payloader's output counts into. */
struct PayOut {
    std::shared_ptr<std::atomic<uint64_t>> passed;
    std::shared_ptr<FrameTrace> trace;
};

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
    if (!ends_frame(last))
        return GST_PAD_PROBE_OK;
    const PayOut *out = (const PayOut *)data;
    (*out->passed)++;
    if (FrameTrace *t = out->trace.get()) {
        const int64_t now = g_get_monotonic_time();
        std::lock_guard<std::mutex> g(t->lock);
        auto it = t->pending.find(GST_BUFFER_PTS(last));
        if (it != t->pending.end())
            fprintf(t->file.get(), "frame %d %lld %lld %lld\n", t->call,
                    (long long)it->second.first, (long long)it->second.second, (long long)now);
        /* with it go the frames before it that never came out */
        t->pending.erase(t->pending.begin(), it == t->pending.end() ? it : std::next(it));
    }
    return GST_PAD_PROBE_OK;
}

/* The feeders of a new pipeline, one per track whose appsrc it has, their
 * appsrcs set up. Live: the daemon paces its frames. Every buffer comes
 * stamped (rtsp_server_push): video by its place on the stream's time line,
 * audio by its sample count, since the blocks of AMR frames arrive ten at
 * once. */
std::vector<Feeder> make_feeders(RtspServer *srv, const SpookHandler &h, GstRTSPMedia *media,
                                 GstElement *bin)
{
    std::vector<Feeder> added;
    for (size_t k = 0; k < h.tracks.size(); k++) {
        const SpookInput *in = spook_conf_input(srv->conf, h.tracks[k]);
        std::string name = "call" + std::to_string(in->call);
        GstElement *e = gst_bin_get_by_name(GST_BIN(bin), name.c_str());
        if (!e)
            continue;
        bool video = spook_codec_is_video(in->codec);
        g_object_set(e, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE,
                     "min-latency", (gint64)0, nullptr);
        set_if_exists(G_OBJECT(e), "max-bytes", 4 << 20);
        set_if_exists(G_OBJECT(e), "leaky-type", 2); /* a stalled pipeline loses old frames */
        Feeder &f = added.emplace_back(media, GST_APP_SRC(e), in->call, video);
        if (video && srv->trace) {
            f.trace = std::make_shared<FrameTrace>();
            f.trace->file = srv->trace;
            f.trace->call = in->call;
        }
    }
    return added;
}

/* Counts each video track's frames into its appsrc and out of its
 * payloader ("pay<k>" for the k-th track). A frame has left the pipeline
 * when its last packet (the one with the marker bit) leaves the payloader. */
void count_video_frames(GstElement *bin, const std::vector<Feeder> &added)
{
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
                count_frames_out, new PayOut{added[k].passed, added[k].trace},
                [](gpointer d) { delete (PayOut *)d; });
        if (pad)
            gst_object_unref(pad);
        if (pe)
            gst_object_unref(pe);
    }
}

/* Each stream its multicast pool, by its kind. Stream k is the k-th track
 * in the pipeline ("pay<k>"). */
void give_multicast_pools(const SpookHandler &h, GstRTSPMedia *media,
                          const std::vector<Feeder> &added)
{
    if (h.multicast.empty())
        return;
    for (guint k = 0; k < added.size() && k < gst_rtsp_media_n_streams(media); k++) {
        GstRTSPAddressPool *pool = multicast_pool(h, added[k].video ? 0 : 1);
        gst_rtsp_stream_set_address_pool(gst_rtsp_media_get_stream(media, k), pool);
        g_object_unref(pool);
    }
}

/* The media's end (unprepared, or finalized without) takes its feeders
 * out of the table. */
void watch_media_end(RtspServer *srv, GstRTSPMedia *media)
{
    g_signal_connect_data(media, "unprepared", G_CALLBACK(on_unprepared), guard_data(srv->guard),
                          guard_data_free, (GConnectFlags)0);
    g_object_weak_ref(G_OBJECT(media), on_media_finalized, guard_data(srv->guard));
}

/* What a new pipeline's tracks start from, given them once the lock is
 * let go (each with a reference of its own to the appsrc). */
struct TrackStart {
    std::vector<std::pair<GstAppSrc *, GstBuffer *>> prefill;
    /* tracks made ready by their caps and a gap, with those caps */
    std::vector<std::pair<GstAppSrc *, GstCaps *>> gaps;
    /* the sound tracks, made ready by a gap */
    std::vector<GstAppSrc *> sound;
};

/* One more feeder watches the call: the owner is told when it is the
 * first interest. The interest before it; call with lock held. */
int add_watcher(RtspServer *srv, int call)
{
    const int before = interest(srv, call);
    srv->watchers[call]++;
    if (before == 0) {
        notice_add(srv, RtspNotice::running, call, 1);
        cam_syslog(LOG_DEBUG, "spookd: call %d: a client plays", call);
    }
    return before;
}

/* The caps that make an MPEG-4 or MJPEG track ready without a picture:
 * MPEG-4's with its headers as codec data (which the payloader gives the
 * SDP), MJPEG's with the picture size its payloader asks for; nullptr
 * when the appsrc has no caps. */
GstCaps *caps_from_params(GstAppSrc *src, const CallState &cs, SpookCodec codec)
{
    GstCaps *caps = gst_app_src_get_caps(src);
    if (!caps)
        return nullptr;
    GstCaps *own = gst_caps_copy(caps);
    gst_caps_unref(caps);
    if (codec == SpookCodec::mjpeg) {
        gst_caps_set_simple(own, "width", G_TYPE_INT, cs.jpeg_width, "height", G_TYPE_INT,
                            cs.jpeg_height, nullptr);
    } else {
        GstBuffer *data = gst_buffer_new_memdup(cs.params.data(), cs.params.size());
        gst_caps_set_simple(own, "codec_data", GST_TYPE_BUFFER, data, nullptr);
        gst_buffer_unref(data);
    }
    return own;
}

/* Kept frames a new pipeline may start on: frames of a stream that stopped
 * a while ago would show an old picture first. */
bool kept_fresh(const CallState &cs)
{
    return !cs.gop.empty() && cam_now_ms() - cs.last_frame_ms < FRESH_MS;
}

/* What a new pipeline's video track starts from. The stream's frames since
 * its last key frame: its first client has a picture at once. Frames of a
 * stream that stopped a while ago would show an old picture first, with a
 * jump in time to the live ones: they are let go, and the client starts at
 * the key frame the daemon begins with. Call with lock held. */
void plan_video_start(RtspServer *srv, Feeder &f, CallState &cs, TrackStart *start)
{
    if (!kept_fresh(cs))
        gop_drop(cs);
    if (!cs.gop.empty()) {
        /* The newest kept frame lies at the pipeline's start, the others
         * before it as they were captured (the pipeline's time lies ahead
         * of its running time by as much). */
        f.anchor_line_us = line_of(cs.gop.back());
        f.anchor_pts = pipeline_now(f);
        for (GstBuffer *b : cs.gop)
            start->prefill.emplace_back(GST_APP_SRC(gst_object_ref(f.src)),
                                        feeder_stamp(f, b, line_of(b)));
        f.waiting_key = false;
    } else if (cs.described() && srv->video_calls[f.call] == SpookCodec::h264) {
        /* No picture to start from, but the parameter sets: they alone
         * give the pipeline its caps (the SDP is made from them) and reach
         * the client ahead of the first key frame, which shows no picture. */
        GstBuffer *params = gst_buffer_new_memdup(cs.params.data(), cs.params.size());
        GST_BUFFER_FLAG_SET(params, GST_BUFFER_FLAG_HEADER);
        start->prefill.emplace_back(GST_APP_SRC(gst_object_ref(f.src)),
                                    feeder_stamp(f, params, -1));
        gst_buffer_unref(params);
    } else if (cs.described()) {
        /* MPEG-4's parser keeps headers alone back until a VOP follows, and
         * MJPEG has none: the caps and a gap make the track ready, as for
         * sound. */
        if (GstCaps *own = caps_from_params(f.src, cs, srv->video_calls[f.call]))
            start->gaps.emplace_back(GST_APP_SRC(gst_object_ref(f.src)), own);
    }
}

/* The longest time that the kept frames of one of a new pipeline's video
 * tracks span, from the first one's capture to the last one's: the
 * pipeline starts on them, so its time stamps lie that far ahead of its
 * running time, on every track alike. Lock held. */
GstClockTime kept_span(RtspServer *srv, const std::vector<Feeder> &added)
{
    GstClockTime span = 0;
    for (const Feeder &f : added) {
        if (!f.video)
            continue;
        const CallState &cs = srv->calls[f.call];
        if (kept_fresh(cs))
            span = std::max(span, (GstClockTime)(line_of(cs.gop.back()) - line_of(cs.gop.front())) *
                                      GST_USECOND);
    }
    return span;
}

/* Pushes what the tracks start from. The SDP is made once every track has
 * passed something through its payloader; a sound stream sends a block
 * every 200 ms. A gap says "no sound yet" and makes the track ready without
 * sending the clients anything. */
void start_tracks(TrackStart &start)
{
    for (auto &[src, buf] : start.prefill) {
        gst_app_src_push_buffer(src, buf);
        gst_object_unref(src);
    }
    for (auto &[src, caps] : start.gaps) {
        gst_app_src_set_caps(src, caps);
        gst_caps_unref(caps);
        gst_element_send_event(GST_ELEMENT(src), gst_event_new_gap(0, 0));
        gst_object_unref(src);
    }
    for (GstAppSrc *src : start.sound) {
        gst_element_send_event(GST_ELEMENT(src), gst_event_new_gap(0, 0));
        gst_object_unref(src);
    }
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
    std::vector<Feeder> added = make_feeders(srv, h, media, bin);
    count_video_frames(bin, added);
    give_multicast_pools(h, media, added);
    gst_object_unref(bin);
    watch_media_end(srv, media);

    TrackStart start;
    for (const Feeder &f : added)
        if (!f.video)
            start.sound.push_back(GST_APP_SRC(gst_object_ref(f.src)));
    {
        std::lock_guard<std::mutex> g(srv->lock);
        const GstClockTime ahead = kept_span(srv, added);
        for (Feeder &f : added)
            f.ahead = ahead;
        for (Feeder &f : added) {
            const int before = add_watcher(srv, f.call);
            CallState &cs = srv->calls[f.call];
            if (f.video)
                plan_video_start(srv, f, cs, &start);
            /* without kept frames it starts at the next key frame */
            if (before > 0 && f.waiting_key)
                key_wanted(srv, f.call);
            srv->feeders.push_back(std::move(f));
        }
    }
    start_tracks(start);
}

} // namespace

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

} // namespace spook_rtsp
