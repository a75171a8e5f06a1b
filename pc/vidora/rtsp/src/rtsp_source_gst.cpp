// RtspSource on GStreamer: rtspsrc, one depayloader per stream, appsink.
//
//   rtspsrc ─┬─ rtph264depay ─ appsink ─┐
//            └─ rtppcmudepay ─ appsink ─┴─> frame queue ─> read()
//
// rtspsrc runs the RTSP conversation on its own task thread and the media on
// streaming threads; the appsinks' callbacks copy each frame into one queue
// that read() takes from. The jitter buffer passes packets on as soon as they
// are in order, so a frame leaves as soon as its last packet (the one with
// the marker bit) arrives: no frame of added delay. Stopping is setting the
// pipeline to NULL, which makes rtspsrc cancel whatever network wait is under
// way and join its threads. That can take as long as the server keeps
// talking (rtspsrc reads a reply that never ends to its end), so close()
// hands the pipeline to a thread of its own and waits a bounded time: the
// callbacks reach the source through a link that close() cuts first, and a
// pipeline still going down afterwards goes on without it.
//
// rtspsrc itself never talks to the camera: it reaches it through the gate
// (rtsp_gate.h), a loopback relay given to it as its proxy, which holds
// every reply to bounds and does the TLS of the HTTPS tunnel. A camera that
// never ends a reply, or announces a body of gigabytes, is cut off there,
// and rtspsrc sees its connection end.
#include "rtsp_caps.h"

#include <vidora_rtsp/rtsp_gate.h>
#include <vidora_rtsp/rtsp_source.h>
#include <vidora_rtsp/rtsp_url.h>

#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/rtsp/gstrtspmessage.h>
#include <gst/rtsp/gstrtsptransport.h>
#include <gst/rtsp/gstrtspurl.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vidora
{

namespace
{

/* Frames beyond these wait unread: the oldest are dropped and counted, the
 * pipeline never waits for a slow reader. The byte bound holds a few
 * seconds of the largest pictures. */
constexpr size_t kQueueLimit = 512;
constexpr size_t kQueueByteLimit = 64u << 20;
/* How long close() waits for the pipeline to go down before it leaves it
 * to finish on its own: the TEARDOWN wait and some room. */
constexpr int kCloseWaitMs = 1500;
/* A busy server (or a slow TLS tunnel) answers TEARDOWN later than
 * rtspsrc's default of 100 ms; the wait stays short enough for Stop. */
constexpr int kTeardownWaitMs = 500;
/* How often a wait looks at the caller's stop flag. */
constexpr int kPollMs = 10;
/* Redirects followed in one session before it is given up. */
constexpr int kMaxRedirects = 3;

struct Depay {
    const char *codec;
    const char *element;
    const char *caps; /* what the appsink asks for, or nullptr */
    bool frames;      /* gathers packets into a frame up to the marker packet */
};

/* The formats the viewer decodes. G.726 keeps the camera's packing (first
 * code in the high bits): rtpg726depay copies the payload as it is under
 * its default force-aal2. */
const Depay kDepays[] = {
    {"H264", "rtph264depay", "video/x-h264,stream-format=byte-stream,alignment=au", true},
    {"MP4V-ES", "rtpmp4vdepay", nullptr, true},
    {"JPEG", "rtpjpegdepay", nullptr, true},
    {"PCMU", "rtppcmudepay", nullptr, false},
    {"G726-32", "rtpg726depay", nullptr, false},
    {"MPEG4-GENERIC", "rtpmp4gdepay", nullptr, false},
};

const Depay *find_depay(const std::string &codec)
{
    for (const Depay &d : kDepays)
        if (codec == d.codec)
            return &d;
    return nullptr;
}

GstPadProbeReturn on_au_packet(GstPad *, GstPadProbeInfo *info, gpointer layout)
{
    const AuLayout &l = *(const AuLayout *)layout;
    auto sound = [&l](GstBuffer *buf) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp))
            return false;
        const bool ok = au_payload_sound(l, (const uint8_t *)gst_rtp_buffer_get_payload(&rtp),
                                         gst_rtp_buffer_get_payload_len(&rtp));
        gst_rtp_buffer_unmap(&rtp);
        return ok;
    };
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
        return sound(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList *list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        for (guint i = gst_buffer_list_length(list); i-- > 0;)
            if (!sound(gst_buffer_list_get(list, i)))
                gst_buffer_list_remove(list, i, 1);
        GST_PAD_PROBE_INFO_DATA(info) = list;
        return gst_buffer_list_length(list) > 0 ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

/* A video depayloader keeps every packet of a frame until the frame's
 * marker packet, and a peer that never sends one would have it grow
 * without end. kRtspFrameByteLimit (16 MB) is above any frame of a picture
 * the viewer shows (4096 x 4096 at most, a few MB even as a JPEG of the
 * finest quality; an RTP JPEG frame cannot pass 16 MB at all): past it,
 * the packets are dropped up to and with the next marker packet, and the
 * gap in sequence numbers makes the depayloader throw away what it held.
 * A sound stream with one broken frame plays on from the next one. The AAC
 * depayloader gathers the fragments of an access unit the same way, up to
 * the marker on its last fragment; an AU is at most 65535 bytes (its size
 * field has at most 16 bits), so kRtspAuByteLimit (128 KB, room for the AU
 * headers) holds any sound one. */
struct FrameBound {
    std::shared_ptr<std::atomic<uint64_t>> dropped;
    size_t limit;
    size_t gathered = 0; /* payload since the last marker packet */
    bool dropping = false;
};

GstPadProbeReturn on_frame_packet(GstPad *, GstPadProbeInfo *info, gpointer bound)
{
    auto &b = *(FrameBound *)bound;
    /* Whether the packet goes on to the depayloader. */
    auto pass = [&b](GstBuffer *buf) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp))
            return true; /* the depayloader drops what is not RTP */
        const size_t n = gst_rtp_buffer_get_payload_len(&rtp);
        const bool marker = gst_rtp_buffer_get_marker(&rtp);
        gst_rtp_buffer_unmap(&rtp);
        b.gathered += n;
        if (b.gathered > b.limit)
            b.dropping = true;
        const bool ok = !b.dropping;
        if (!ok)
            *b.dropped += n;
        if (marker) {
            b.gathered = 0;
            b.dropping = false;
        }
        return ok;
    };
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
        return pass(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList *list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        for (guint i = 0; i < gst_buffer_list_length(list);) {
            if (pass(gst_buffer_list_get(list, i)))
                i++;
            else
                gst_buffer_list_remove(list, i, 1);
        }
        GST_PAD_PROBE_INFO_DATA(info) = list;
        return gst_buffer_list_length(list) > 0 ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

void init_gstreamer()
{
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool stopped(const std::atomic<bool> *stop)
{
    return stop && stop->load(std::memory_order_relaxed);
}

} // namespace

namespace
{

class GstRtspSource;
struct SessionTarget;

/* How GStreamer's threads reach the source. close() clears owner, under
 * mu, before it lets the pipeline go: a callback holds mu while it uses the
 * source, so none runs on, or starts with, a source that close() has left.
 * Recursive: a callback may post a bus message that comes back on the same
 * thread. */
struct Link {
    std::recursive_mutex mu;
    GstRtspSource *owner;
    /* Set by close() for a session that played: its TEARDOWN may still go
     * out, nothing else. */
    bool teardown = false;
};
using LinkRef = std::shared_ptr<Link>;

void free_link_ref(gpointer ref, GClosure * = nullptr)
{
    delete (LinkRef *)ref;
}

/* What one appsink's callback needs to know. */
struct Branch {
    LinkRef link;
    RtspMedia media;
    std::string codec;
};

class GstRtspSource : public RtspSource
{
  public:
    GstRtspSource() { init_gstreamer(); }
    ~GstRtspSource() override { close(); }

    int open(const RtspOptions &opt, const std::atomic<bool> *stop) override;
    int read(RtspFrame *frame, int wait_ms) override;
    void close() override;
    const std::vector<RtspTrack> &tracks() const override { return tracks_; }
    /* The gate sends it: rtspsrc has no request of the caller's choosing. */
    void keep_alive() override
    {
        if (gate_)
            gate_->keep_alive();
    }
    RtspError error() const override { return error_; }
    std::string error_text() const override { return error_text_; }
    uint64_t oversized_bytes_dropped() const override { return *oversized_dropped_; }

  private:
    int fail(RtspError e, const std::string &text);
    int plan_target(const RtspOptions &opt, SessionTarget *t);
    int make_pipeline(const RtspOptions &opt, const SessionTarget &t, int read_timeout_ms);
    int start_gate(const RtspOptions &opt, const std::string &host, int read_timeout_ms);
    void connect_callbacks();
    int play(int read_timeout_ms);
    RtspError classify(GError *err, const char *debug);
    void take_bus_message(GstMessage *msg);
    void judge_connect(const char *location);

    static gboolean on_select_stream(GstElement *, guint num, GstCaps *caps, gpointer self);
    static void on_pad_added(GstElement *, GstPad *pad, gpointer self);
    static void add_branch(GstElement *pipeline, const LinkRef &link,
                           const std::shared_ptr<std::atomic<uint64_t>> &dropped, GstPad *pad);
    static void on_no_more_pads(GstElement *, gpointer self);
    static gboolean on_before_send(GstElement *, GstRTSPMessage *msg, gpointer self);
    static GstBusSyncReply on_bus(GstBus *, GstMessage *msg, gpointer self);
    static GstFlowReturn on_sample(GstAppSink *sink, gpointer branch);
    static void free_branch(gpointer branch) { delete (Branch *)branch; }

    GstElement *pipeline_ = nullptr;
    GstElement *src_ = nullptr;
    LinkRef link_;                   /* of the running pipeline */
    std::shared_ptr<RtspGate> gate_; /* of the running pipeline */
    const std::atomic<bool> *stop_ = nullptr;
    /* Shared with the probes that bound each frame. */
    std::shared_ptr<std::atomic<uint64_t>> oversized_dropped_ =
        std::make_shared<std::atomic<uint64_t>>(0);

    /* Where the session began: the origin a redirect is judged against.
     * Read-only while the pipeline runs. */
    std::string origin_host_;
    guint16 origin_port_ = 0;
    bool origin_tls_ = false;

    /* Guarded by mu_: written by GStreamer's threads, read by the caller. */
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<RtspFrame> queue_;
    size_t queue_bytes_ = 0;
    std::vector<RtspTrack> offered_; /* selected streams, in SDP order */
    int streams_seen_ = 0;
    bool playing_ = false;
    bool ended_ = false;
    bool auth_refused_ = false;
    bool redirect_refused_ = false;
    int connects_ = 0; /* connections rtspsrc began: the first, then one per redirect */
    /* The last request of the set-up and how often in a row it went out. */
    std::string last_request_;
    int repeats_ = 0;
    RtspError bus_error_ = RtspError::none;
    std::string bus_error_text_;
    size_t dropped_ = 0;

    /* Caller's thread only. */
    std::vector<RtspTrack> tracks_;
    RtspError error_ = RtspError::none;
    std::string error_text_;
};

int GstRtspSource::fail(RtspError e, const std::string &text)
{
    error_ = e;
    error_text_ = text;
    return -1;
}

/* rtspsrc answers every 401 by sending the request again, once for each
 * scheme the camera offers and without a limit; a camera that locks an
 * account after a few failures would lock it on one Play. During the
 * set-up a request that goes out a third time in a row (the first try and
 * the one authenticated retry having been refused) is not sent, and nothing
 * after it. Credentials are added by the connection after this signal, so
 * the repetition is what shows a refusal. */
gboolean GstRtspSource::on_before_send(GstElement *, GstRTSPMessage *msg, gpointer self)
{
    auto *link = ((LinkRef *)self)->get();
    std::lock_guard<std::recursive_mutex> gate(link->mu);
    GstRtspSource *s = link->owner;
    GstRTSPMethod method;
    const gchar *uri = nullptr;
    if (gst_rtsp_message_parse_request(msg, &method, &uri, nullptr) != GST_RTSP_OK)
        return s != nullptr;
    if (!s)
        return link->teardown && method == GST_RTSP_TEARDOWN;
    std::lock_guard<std::mutex> lk(s->mu_);
    if (s->redirect_refused_)
        return FALSE;
    if (s->playing_)
        return TRUE; /* keep-alives repeat themselves by design */
    const std::string request =
        std::string(gst_rtsp_method_as_text(method)) + " " + (uri ? uri : "");
    s->repeats_ = request == s->last_request_ ? s->repeats_ + 1 : 0;
    s->last_request_ = request;
    s->auth_refused_ |= s->repeats_ >= 2;
    return !s->auth_refused_;
}

gboolean GstRtspSource::on_select_stream(GstElement *, guint, GstCaps *caps, gpointer self)
{
    auto *link = ((LinkRef *)self)->get();
    std::lock_guard<std::recursive_mutex> gate(link->mu);
    GstRtspSource *s = link->owner;
    if (!s)
        return {};
    const GstStructure *st = gst_caps_get_structure(caps, 0);
    std::lock_guard<std::mutex> lk(s->mu_);
    s->streams_seen_++;
    RtspTrack t;
    if (!rtsp_track_from_caps(st, &t))
        return FALSE;
    /* The viewer plays one picture and one sound: the first stream of each
     * it can play is set up, and no other (each would cost a SETUP, an
     * interleaved channel or two ports, and a branch of the pipeline). */
    for (const RtspTrack &o : s->offered_)
        if (o.media == t.media)
            return FALSE;
    s->offered_.push_back(t);
    return TRUE;
}

void GstRtspSource::on_pad_added(GstElement *, GstPad *pad, gpointer self)
{
    /* What the new branch needs is taken under the gate; the branch is
     * then built without it. Adding, linking and starting elements take
     * GStreamer's own locks, and a thread holding one of those may be
     * posting a bus message that waits for the gate. */
    const LinkRef link = *(LinkRef *)self;
    GstElement *pipeline;
    std::shared_ptr<std::atomic<uint64_t>> dropped;
    {
        std::lock_guard<std::recursive_mutex> gate(link->mu);
        GstRtspSource *s = link->owner;
        if (!s)
            return;
        pipeline = (GstElement *)gst_object_ref(s->pipeline_);
        dropped = s->oversized_dropped_;
    }
    add_branch(pipeline, link, dropped, pad);
    gst_object_unref(pipeline);
}

void GstRtspSource::add_branch(GstElement *pipeline, const LinkRef &link,
                               const std::shared_ptr<std::atomic<uint64_t>> &dropped, GstPad *pad)
{
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure *st = gst_caps_get_structure(caps, 0);
    const char *name = gst_structure_get_string(st, "encoding-name");
    const char *media = gst_structure_get_string(st, "media");
    std::string codec = name ? name : "";
    RtspMedia m = media && strcmp(media, "audio") == 0 ? RtspMedia::audio : RtspMedia::video;
    AuLayout *au = nullptr;
    if (codec == "MPEG4-GENERIC") {
        au = new AuLayout(rtsp_au_layout(st));
        gst_pad_add_probe(
            pad, (GstPadProbeType)(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            on_au_packet, au, [](gpointer p) { delete (AuLayout *)p; });
    }
    gst_caps_unref(caps);

    const Depay *d = find_depay(codec);
    if (d && (d->frames || au))
        gst_pad_add_probe(
            pad, (GstPadProbeType)(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            on_frame_packet, new FrameBound{dropped, au ? kRtspAuByteLimit : kRtspFrameByteLimit},
            [](gpointer p) { delete (FrameBound *)p; });
    GstElement *depay = d ? gst_element_factory_make(d->element, nullptr) : nullptr;
    GstElement *sink = gst_element_factory_make(depay ? "appsink" : "fakesink", nullptr);
    if (!sink)
        return;
    gst_bin_add(GST_BIN(pipeline), sink);
    if (depay) {
        gst_bin_add(GST_BIN(pipeline), depay);
        if (d->caps) {
            GstCaps *want = gst_caps_from_string(d->caps);
            gst_app_sink_set_caps(GST_APP_SINK(sink), want);
            gst_caps_unref(want);
        }
        g_object_set(sink, "sync", FALSE, "max-buffers", 0, NULL);
        GstAppSinkCallbacks cb = {};
        cb.new_sample = on_sample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, new Branch{link, m, codec},
                                   free_branch);
        gst_element_link(depay, sink);
        gst_element_sync_state_with_parent(sink);
        gst_element_sync_state_with_parent(depay);
        GstPad *in = gst_element_get_static_pad(depay, "sink");
        gst_pad_link(pad, in);
        gst_object_unref(in);
    } else {
        g_object_set(sink, "sync", FALSE, NULL);
        gst_element_sync_state_with_parent(sink);
        GstPad *in = gst_element_get_static_pad(sink, "sink");
        gst_pad_link(pad, in);
        gst_object_unref(in);
    }
}

void GstRtspSource::on_no_more_pads(GstElement *, gpointer self)
{
    auto *link = ((LinkRef *)self)->get();
    std::lock_guard<std::recursive_mutex> gate(link->mu);
    GstRtspSource *s = link->owner;
    if (!s)
        return;
    std::lock_guard<std::mutex> lk(s->mu_);
    s->playing_ = true;
    s->cv_.notify_all();
}

GstFlowReturn GstRtspSource::on_sample(GstAppSink *sink, gpointer data)
{
    auto *b = (Branch *)data;
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_EOS;
    std::lock_guard<std::recursive_mutex> gate(b->link->mu);
    GstRtspSource *s = b->link->owner;
    if (!s) {
        gst_sample_unref(sample);
        return GST_FLOW_FLUSHING;
    }
    GstBuffer *buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buf && gst_buffer_map(buf, &map, GST_MAP_READ)) {
        RtspFrame f;
        f.media = b->media;
        f.codec = b->codec;
        f.data.assign(map.data, map.data + map.size);
        f.time_us = GST_BUFFER_PTS_IS_VALID(buf) ? (int64_t)(GST_BUFFER_PTS(buf) / 1000) : -1;
        f.key = rtsp_frame_is_key(f.codec, map.data, map.size);
        f.received_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        gst_buffer_unmap(buf, &map);
        std::lock_guard<std::mutex> lk(s->mu_);
        while (!s->queue_.empty() && (s->queue_.size() >= kQueueLimit ||
                                      s->queue_bytes_ + f.data.size() > kQueueByteLimit)) {
            s->queue_bytes_ -= s->queue_.front().data.size();
            s->queue_.pop_front();
            s->dropped_++;
        }
        s->queue_bytes_ += f.data.size();
        s->queue_.push_back(std::move(f));
        /* A frame proves the session plays even where rtspsrc has not yet
         * said so (a stream that never sends keeps it from saying it). */
        s->playing_ = true;
        s->cv_.notify_all();
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

RtspError GstRtspSource::classify(GError *err, const char *debug)
{
    std::string d = debug ? debug : "";
    switch (gate_ ? gate_->failure() : GateFailure::none) {
    case GateFailure::tls:
        return RtspError::tls;
    case GateFailure::refused:
        return RtspError::refused;
    case GateFailure::timeout:
        return RtspError::timeout;
    case GateFailure::bound:
    case GateFailure::target:
        return RtspError::protocol;
    case GateFailure::none:
        break;
    }
    if (auth_refused_)
        return RtspError::auth;
    if (streams_seen_ > 0 && offered_.empty())
        return RtspError::no_media;
    if (err->domain == GST_RESOURCE_ERROR) {
        switch (err->code) {
        case GST_RESOURCE_ERROR_NOT_AUTHORIZED:
            return RtspError::auth;
        case GST_RESOURCE_ERROR_NOT_FOUND:
            return RtspError::not_found;
        default:
            break;
        }
    }
    if (d.find("timed out") != std::string::npos || d.find("Timeout") != std::string::npos ||
        d.find("timeout") != std::string::npos)
        return RtspError::timeout;
    if (d.find("TLS") != std::string::npos || d.find("certificate") != std::string::npos)
        return RtspError::tls;
    if (d.find("Could not connect") != std::string::npos ||
        d.find("Failed to connect") != std::string::npos ||
        d.find("Connection refused") != std::string::npos)
        return RtspError::refused;
    return RtspError::protocol;
}

void GstRtspSource::take_bus_message(GstMessage *msg)
{
    switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ERROR: {
        GError *err = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(msg, &err, &debug);
        std::lock_guard<std::mutex> lk(mu_);
        if (bus_error_ == RtspError::none) {
            bus_error_ = classify(err, debug);
            bus_error_text_ = err->message;
            if (debug)
                bus_error_text_ += std::string(" (") + debug + ")";
            if (gate_ && gate_->failure() != GateFailure::none)
                bus_error_text_ = gate_->failure_text();
        }
        ended_ = true;
        cv_.notify_all();
        g_error_free(err);
        g_free(debug);
        break;
    }
    case GST_MESSAGE_WARNING: {
        /* rtspsrc only warns when the server closes the RTSP connection:
         * for the viewer the session is over. */
        GError *err = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_warning(msg, &err, &debug);
        if (debug && strstr(debug, "closed the connection")) {
            std::lock_guard<std::mutex> lk(mu_);
            if (bus_error_ == RtspError::none) {
                bus_error_ = RtspError::protocol;
                bus_error_text_ = "the server closed the connection";
                if (gate_ && gate_->failure() != GateFailure::none) {
                    bus_error_ = classify(err, debug);
                    bus_error_text_ = gate_->failure_text();
                }
            }
            ended_ = true;
            cv_.notify_all();
        }
        g_error_free(err);
        g_free(debug);
        break;
    }
    case GST_MESSAGE_EOS: {
        std::lock_guard<std::mutex> lk(mu_);
        if (bus_error_ == RtspError::none) {
            bus_error_ = RtspError::protocol;
            bus_error_text_ = "the server ended the stream";
        }
        ended_ = true;
        cv_.notify_all();
        break;
    }
    case GST_MESSAGE_PROGRESS: {
        /* rtspsrc reports each request; the answered PLAY means the session
         * runs even before any stream has sent a packet. */
        GstProgressType type;
        gchar *code = nullptr, *text = nullptr;
        gst_message_parse_progress(msg, &type, &code, &text);
        static const char kConnecting[] = "Connecting to ";
        if (code && strcmp(code, "connect") == 0 && text &&
            strncmp(text, kConnecting, sizeof kConnecting - 1) == 0)
            judge_connect(text + sizeof kConnecting - 1);
        if (type == GST_PROGRESS_TYPE_COMPLETE && code && strcmp(code, "request") == 0 && text &&
            strstr(text, "PLAY")) {
            std::lock_guard<std::mutex> lk(mu_);
            playing_ = true;
            cv_.notify_all();
        }
        g_free(code);
        g_free(text);
        break;
    }
    default:
        break;
    }
}

/* rtspsrc follows a camera's 301 or 302 to wherever its Location points,
 * with our credentials and without a limit (a loop made thousands of
 * connections a minute). It announces each connection it is about to make,
 * on its own thread and before it connects, through the bus's sync handler:
 * there each redirect is judged. It is followed only to the host the
 * session began with (as written), never from TLS to plain, and at most
 * kMaxRedirects times; to another port of that host, another origin, it
 * goes without the credentials. A refused redirect ends the set-up before
 * anything is sent on the new connection. */
void GstRtspSource::judge_connect(const char *location)
{
    int hops;
    {
        std::lock_guard<std::mutex> lk(mu_);
        hops = connects_++;
    }
    if (hops == 0)
        return; /* the session's own URL */
    GstRTSPUrl *url = nullptr;
    const char *refusal = nullptr;
    bool same_origin = false;
    if (gst_rtsp_url_parse(location, &url) != GST_RTSP_OK || !url || !url->host) {
        refusal = "the camera redirected to an unusable URL";
    } else {
        guint16 port = 0;
        gst_rtsp_url_get_port(url, &port);
        const bool tls = (url->transports & GST_RTSP_LOWER_TRANS_TLS) != 0;
        if (hops > kMaxRedirects)
            refusal = "the camera redirected too many times";
        else if (g_ascii_strcasecmp(url->host, origin_host_.c_str()) != 0)
            refusal = "the camera redirected to another host";
        else if (origin_tls_ && !tls)
            refusal = "the camera redirected from TLS to plain text";
        same_origin = port == origin_port_ && tls == origin_tls_;
    }
    if (url)
        gst_rtsp_url_free(url);
    /* The credentials are read by rtspsrc on this same thread when a 401
     * asks for them: cleared here, they never reach the new server. */
    if (refusal || !same_origin)
        g_object_set(src_, "user-id", nullptr, "user-pw", nullptr, NULL);
    if (!refusal)
        return;
    std::lock_guard<std::mutex> lk(mu_);
    redirect_refused_ = true;
    if (bus_error_ == RtspError::none) {
        bus_error_ = RtspError::protocol;
        bus_error_text_ = std::string(refusal) + " (" + location + ")";
    }
    ended_ = true;
    cv_.notify_all();
}

GstBusSyncReply GstRtspSource::on_bus(GstBus *, GstMessage *msg, gpointer self)
{
    Link *link = ((LinkRef *)self)->get();
    {
        std::lock_guard<std::recursive_mutex> gate(link->mu);
        if (link->owner)
            link->owner->take_bus_message(msg);
    }
    /* A sync handler that drops a message owns it. */
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

/* Where open() points rtspsrc, worked out from the URL and the transport. */
struct SessionTarget {
    std::string host;
    int port = 0;
    std::string location; /* rtspsrc's location */
    guint protocols = 0;  /* rtspsrc's lower transports; 0 leaves its default */
    std::string user, password;
};

/* The URL and the transport as rtspsrc takes them; fails with bad_url. */
int GstRtspSource::plan_target(const RtspOptions &opt, SessionTarget *t)
{
    std::string path, url_user, url_password;
    if (GetUrlHost(opt.url.c_str(), &t->host) != 0 || t->host.empty())
        return fail(RtspError::bad_url, "no host in the URL");
    t->port = GetUrlPort(opt.url.c_str());
    if (t->port <= 0)
        t->port = 554;
    GetUrlPath(opt.url.c_str(), &path);
    GetUrlUserInfo(opt.url.c_str(), &url_user, &url_password);
    t->user = opt.user.empty() ? url_user : opt.user;
    t->password = opt.user.empty() ? url_password : opt.password;
    /* Checked again here, whatever the caller checked: these end up in the
     * request line and the Authorization header. */
    if (HasControlCharacter(opt.url) || HasControlCharacter(t->user) ||
        HasControlCharacter(t->password))
        return fail(RtspError::bad_url, "a control character in the URL or the credentials");

    const char *scheme = "rtsp";
    switch (opt.transport) {
    case RtspTransport::udp:
        t->protocols = GST_RTSP_LOWER_TRANS_UDP;
        break;
    case RtspTransport::tcp:
        t->protocols = GST_RTSP_LOWER_TRANS_TCP;
        break;
    case RtspTransport::multicast:
        t->protocols = GST_RTSP_LOWER_TRANS_UDP_MCAST;
        break;
    case RtspTransport::http:
        scheme = "rtsph";
        break;
    case RtspTransport::https:
        /* The gate is the TLS client: rtspsrc speaks the plain tunnel to
         * it. */
        scheme = "rtsph";
        break;
    }
    bool tunnel = opt.transport == RtspTransport::http || opt.transport == RtspTransport::https;
    if (tunnel && opt.tunnel_port > 0)
        t->port = opt.tunnel_port;
    if (t->port > 65535)
        return fail(RtspError::bad_url, "no usable port");
    std::string hostpart = t->host.find(':') != std::string::npos ? "[" + t->host + "]" : t->host;
    t->location = std::string(scheme) + "://" + hostpart + ":" + std::to_string(t->port) +
                  (path.empty() ? "/" : path);
    return 0;
}

/* The pipeline with its rtspsrc, set up for the target; the source stays
 * closed on failure. */
int GstRtspSource::make_pipeline(const RtspOptions &opt, const SessionTarget &t,
                                 int read_timeout_ms)
{
    link_ = std::make_shared<Link>();
    link_->owner = this;
    pipeline_ = gst_pipeline_new("vidora-rtsp");
    src_ = gst_element_factory_make("rtspsrc", nullptr);
    if (!pipeline_ || !src_) {
        if (src_)
            gst_object_unref(src_);
        src_ = nullptr;
        close();
        return fail(RtspError::protocol, "GStreamer's rtspsrc is not installed");
    }
    gst_bin_add(GST_BIN(pipeline_), src_);
    g_object_set(src_, "location", t.location.c_str(), "latency",
                 (guint)std::max(0, opt.latency_ms), "tcp-timeout", (guint64)read_timeout_ms * 1000,
                 /* No silent switch from UDP to TCP: the viewer's watchdog
                  * chooses the next transport. */
                 "timeout", (guint64)0,
                 /* Frame times are the camera's own (its RTP timestamps),
                  * not arrival times smoothed by the jitter buffer, which
                  * a busy machine bunches together. */
                 "buffer-mode", 0,
                 /* How long close() waits for the answer to TEARDOWN. */
                 "teardown-timeout", (guint64)kTeardownWaitMs * GST_MSECOND, NULL);
    if (t.protocols)
        g_object_set(src_, "protocols", t.protocols, NULL);
    if (!t.user.empty())
        g_object_set(src_, "user-id", t.user.c_str(), "user-pw", t.password.c_str(), NULL);
    return 0;
}

/* Starts the gate every connection of rtspsrc goes through (as through an
 * HTTP proxy, which also keeps the http_proxy of the environment out). */
int GstRtspSource::start_gate(const RtspOptions &opt, const std::string &host, int read_timeout_ms)
{
    GateOptions gate;
    gate.host = host;
    gate.tls = opt.transport == RtspTransport::https;
    gate.tls_verify = opt.tls_verify;
    gate.tls_pin = opt.tls_pin;
    gate.connect_timeout_ms = read_timeout_ms;
    gate.limits.reply_ms = read_timeout_ms;
    std::string gate_error;
    gate_ = RtspGate::start(gate, &gate_error);
    if (!gate_) {
        close();
        return fail(gate.tls ? RtspError::bad_url : RtspError::protocol, gate_error);
    }
    const std::string proxy = "127.0.0.1:" + std::to_string(gate_->port());
    g_object_set(src_, "proxy", proxy.c_str(), NULL);
    return 0;
}

/* rtspsrc's signals and the bus reach the source through the link. */
void GstRtspSource::connect_callbacks()
{
    g_signal_connect_data(src_, "select-stream", G_CALLBACK(on_select_stream), new LinkRef(link_),
                          free_link_ref, GConnectFlags(0));
    g_signal_connect_data(src_, "pad-added", G_CALLBACK(on_pad_added), new LinkRef(link_),
                          free_link_ref, GConnectFlags(0));
    g_signal_connect_data(src_, "no-more-pads", G_CALLBACK(on_no_more_pads), new LinkRef(link_),
                          free_link_ref, GConnectFlags(0));
    g_signal_connect_data(src_, "before-send", G_CALLBACK(on_before_send), new LinkRef(link_),
                          free_link_ref, GConnectFlags(0));
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, on_bus, new LinkRef(link_), [](gpointer r) { free_link_ref(r); });
    gst_object_unref(bus);
}

/* Sets the pipeline playing and waits until the session plays, ends, is
 * stopped or outlasts its bound. */
int GstRtspSource::play(int read_timeout_ms)
{
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        std::string text;
        RtspError e;
        {
            std::lock_guard<std::mutex> lk(mu_);
            e = bus_error_ != RtspError::none ? bus_error_ : RtspError::protocol;
            text = bus_error_text_.empty() ? "the pipeline did not start" : bus_error_text_;
        }
        close();
        return fail(e, text);
    }

    /* DESCRIBE, SETUP and PLAY each wait at most one read time-out; the
     * whole set-up gets a generous bound on top. */
    int64_t deadline = now_ms() + 4LL * read_timeout_ms + 2000;
    std::unique_lock<std::mutex> lk(mu_);
    while (!playing_ && !ended_) {
        if (stopped(stop_)) {
            lk.unlock();
            close();
            return fail(RtspError::stopped, "stopped");
        }
        if (now_ms() > deadline) {
            lk.unlock();
            close();
            return fail(RtspError::timeout, "the server did not complete the set-up in time");
        }
        cv_.wait_for(lk, std::chrono::milliseconds(kPollMs));
    }
    if (ended_ && !playing_) {
        RtspError e = bus_error_;
        std::string text = bus_error_text_;
        lk.unlock();
        close();
        return fail(e, text);
    }
    tracks_ = offered_;
    return 0;
}

int GstRtspSource::open(const RtspOptions &opt, const std::atomic<bool> *stop)
{
    close();
    error_ = RtspError::none;
    error_text_.clear();
    tracks_.clear();
    stop_ = stop;

    SessionTarget target;
    if (plan_target(opt, &target) != 0)
        return -1;
    origin_host_ = target.host;
    origin_port_ = (guint16)target.port;
    origin_tls_ = opt.transport == RtspTransport::https;

    int read_timeout_ms = opt.read_timeout_ms > 0 ? opt.read_timeout_ms : 15000;
    if (make_pipeline(opt, target, read_timeout_ms) != 0 ||
        start_gate(opt, target.host, read_timeout_ms) != 0)
        return -1;
    connect_callbacks();
    return play(read_timeout_ms);
}

int GstRtspSource::read(RtspFrame *frame, int wait_ms)
{
    if (!pipeline_) {
        if (error_ == RtspError::none)
            error_ = RtspError::protocol, error_text_ = "not open";
        return -1;
    }
    int64_t deadline = now_ms() + std::max(0, wait_ms);
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        if (stopped(stop_)) {
            error_ = RtspError::stopped;
            error_text_ = "stopped";
            return -1;
        }
        if (!queue_.empty()) {
            *frame = std::move(queue_.front());
            queue_.pop_front();
            queue_bytes_ -= frame->data.size();
            if (tracks_.size() < offered_.size())
                tracks_ = offered_;
            return 1;
        }
        if (ended_) {
            error_ = bus_error_;
            error_text_ = bus_error_text_;
            return -1;
        }
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return 0;
        cv_.wait_for(lk, std::chrono::milliseconds(std::min<int64_t>(left, kPollMs)));
    }
}

void GstRtspSource::close()
{
    bool teardown = false;
    if (link_) {
        std::lock_guard<std::recursive_mutex> gate(link_->mu);
        {
            std::lock_guard<std::mutex> lk(mu_);
            teardown = link_->teardown = playing_ && !redirect_refused_ && !auth_refused_;
        }
        link_->owner = nullptr;
    }
    link_.reset();
    /* A session that never played has no TEARDOWN to send: its
     * connections end first, and with them whatever rtspsrc still reads
     * (a reply that trickles in keeps it reading for as long as it
     * lasts). */
    if (gate_ && !teardown)
        gate_->shut();
    if (pipeline_) {
        /* rtspsrc sends TEARDOWN on the way down (bounded by its
         * teardown-timeout) and cancels any request still waiting; a
         * server that never stops sending one reply holds it up for as long
         * as it sends. */
        struct Teardown {
            std::mutex mu;
            std::condition_variable cv;
            bool done = false;
        };
        auto td = std::make_shared<Teardown>();
        auto go_down = [td, pipeline = pipeline_, gate = gate_] {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
            gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
            gst_object_unref(bus);
            gst_object_unref(pipeline);
            if (gate)
                gate->shut();
            std::lock_guard<std::mutex> lk(td->mu);
            td->done = true;
            td->cv.notify_all();
        };
        std::thread down;
        try {
            down = std::thread(go_down);
        } catch (const std::system_error &) {
            /* No thread to be had: the connections end first, so that
             * nothing rtspsrc waits for holds it up, and it goes down
             * here. */
            if (gate_)
                gate_->shut();
            go_down();
        }
        auto wait = [&td](int ms) {
            std::unique_lock<std::mutex> lk(td->mu);
            return td->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return td->done; });
        };
        bool done = wait(kCloseWaitMs);
        if (!done && gate_) {
            /* Whatever rtspsrc still waits for, its connections end here,
             * and with them its reads. */
            gate_->shut();
            done = wait(kCloseWaitMs);
        }
        if (down.joinable()) {
            if (done)
                down.join();
            else
                down.detach();
        }
    } else if (gate_) {
        gate_->shut();
    }
    gate_.reset();
    pipeline_ = nullptr;
    src_ = nullptr;
    std::lock_guard<std::mutex> lk(mu_);
    queue_.clear();
    queue_bytes_ = 0;
    offered_.clear();
    streams_seen_ = 0;
    playing_ = ended_ = auth_refused_ = redirect_refused_ = false;
    connects_ = 0;
    last_request_.clear();
    repeats_ = 0;
    bus_error_ = RtspError::none;
    bus_error_text_.clear();
    dropped_ = 0;
}

} // namespace

std::unique_ptr<RtspSource> rtsp_source_create()
{
    return std::make_unique<GstRtspSource>();
}

} // namespace vidora
