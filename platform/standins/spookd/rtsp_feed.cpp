// spookd, RTSP side: frames into the pipelines. Each frame or audio block
// goes to the appsrc of every pipeline that plays its call; a pipeline
// starts on a key frame, holds its video back while a newcomer waits for
// one, and stamps audio by its sample count. Video frames lie on one time
// line per stream, spaced as the daemon captured them and carried across
// its restarts; each pipeline stamps them by their places on it. The
// stream's frames since its last key frame are kept for the next pipeline.
#include "rtsp_internal.h"

#include <syslog.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <cambase/base.h>

using namespace spook_rtsp;

namespace
{

/* A joining client holds the stream's frames back until its key frame
 * comes, at most this long after it joined. */
const int64_t JOIN_HOLD_MS = 2000;
/* A key frame parked for joining clients that are not live yet waits for
 * them at most this long. */
const int64_t PARK_MS = 500;
/* The stream's frames since its last key frame, kept for the next pipeline
 * (a client that arrives finds a picture at once), within these bounds. */
const size_t GOP_BYTES_MAX = 8 << 20;
const size_t GOP_FRAMES_MAX = 600;

/* Keeps the stream's frames since its last key frame (lock held). */
void gop_keep(CallState &cs, GstBuffer *buf, size_t n, bool key)
{
    if (key)
        gop_drop(cs);
    else if (cs.gop.empty())
        return; /* no key frame to start from */
    if (cs.gop.size() >= GOP_FRAMES_MAX || cs.gop_bytes + n > GOP_BYTES_MAX) {
        gop_drop(cs);
        return;
    }
    cs.gop.push_back(gst_buffer_ref(buf));
    cs.gop_bytes += n;
}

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

/* Call with lock held. */
GstBuffer *audio_stamp(Feeder &f, GstBuffer *buf, GstClockTime duration)
{
    GstClockTime now = pipeline_now(f);
    if (!GST_CLOCK_TIME_IS_VALID(f.next_pts) || f.next_pts + AUDIO_RESYNC < now ||
        f.next_pts > now + AUDIO_RESYNC)
        f.next_pts = now;
    GstBuffer *b = gst_buffer_copy(buf); /* the memory is shared; the stamps are not */
    GST_BUFFER_PTS(b) = f.next_pts;
    GST_BUFFER_DURATION(b) = duration;
    f.next_pts += duration;
    return b;
}

/* A frame's capture clock is believed while the time it gives between two
 * frames is within this much of the time between their arrivals; further
 * off, the clock was set (or the daemon held frames back a long while). */
constexpr int64_t CLOCK_AGREES_US = 1000000;
/* Frames that came without a usable capture time lie at least this far
 * apart on the time line. */
constexpr int64_t MIN_STEP_US = 1000;

/* A video frame's place on the stream's time line (lock held). The first
 * frame lies where it arrives; each later one lies after the one before
 * by the time between their captures while the daemon's clock can be
 * believed, and by the time between their arrivals where it cannot: the
 * first frame of a new connection (a new daemon, whose clock may start
 * anew), a frame without a capture time, a clock set back or forth. */
int64_t line_place(CallState &cs, int64_t captured_us, int64_t arrived_us)
{
    int64_t place = arrived_us;
    if (cs.line_us >= 0) {
        const int64_t came = arrived_us - cs.arrived_us;
        const int64_t took = captured_us - cs.captured_us;
        const bool believed = !cs.new_clock && captured_us >= 0 && cs.captured_us >= 0 &&
                              took > 0 && std::llabs(took - came) <= CLOCK_AGREES_US;
        place = cs.line_us + std::max(believed ? took : came, MIN_STEP_US);
    }
    cs.line_us = place;
    cs.captured_us = captured_us;
    cs.arrived_us = arrived_us;
    cs.new_clock = false;
    return place;
}

} // namespace

std::string spook_rtsp::h264_parameter_sets(const uint8_t *data, size_t n)
{
    std::string out;
    /* Each NAL unit begins after a 00 00 01 start code (a 4-byte code is a
     * zero byte and a 3-byte one); the trailing zero of a 4-byte code that
     * follows belongs to the next unit's code. */
    auto next_start = [&](size_t from) {
        for (size_t k = from; k + 3 <= n; k++)
            if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1)
                return k;
        return n;
    };
    for (size_t i = next_start(0); i < n;) {
        const size_t begin = i + 3;
        size_t end = next_start(begin);
        const size_t next = end;
        while (end > begin && data[end - 1] == 0)
            end--;
        if (begin < end) {
            const int type = data[begin] & 0x1f;
            if (type >= 1 && type <= 5)
                break; /* the picture begins: the parameter sets come before it */
            if (type == 7 || type == 8) {
                out.append("\0\0\0\1", 4);
                out.append((const char *)data + begin, end - begin);
            }
        }
        i = next;
    }
    return out;
}

namespace
{

/* Reads bits most significant first; past the end every read fails. */
struct BitReader {
    const uint8_t *data;
    size_t bits, at = 0;
    bool ok = true;
    uint32_t take(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) {
            if (at >= bits) {
                ok = false;
                return 0;
            }
            v = v << 1 | ((data[at / 8] >> (7 - at % 8)) & 1);
            at++;
        }
        return v;
    }
    bool marker() { return take(1) == 1; }
};

/* A video object layer header (after its start code) that describes a
 * rectangular 4:2:0 picture of a size: what a player needs of it to decode
 * the VOPs that follow. */
bool vol_parses(const uint8_t *data, size_t n)
{
    BitReader b{data, n * 8};
    b.take(1);     /* random_accessible_vol */
    b.take(8);     /* video_object_type_indication */
    if (b.take(1)) /* is_object_layer_identifier: verid, priority */
        b.take(4 + 3);
    uint32_t aspect = b.take(4);
    if (aspect == 0)
        return false;
    if (aspect == 0xF)
        b.take(16);         /* par_width, par_height */
    if (b.take(1)) {        /* vol_control_parameters */
        if (b.take(2) != 1) /* chroma_format: 4:2:0 */
            return false;
        b.take(1);       /* low_delay */
        if (b.take(1)) { /* vbv_parameters */
            b.take(15);
            if (!b.marker())
                return false;
            b.take(15);
            if (!b.marker())
                return false;
            b.take(15);
            if (!b.marker())
                return false;
            b.take(3 + 11);
            if (!b.marker())
                return false;
            b.take(15);
            if (!b.marker())
                return false;
        }
    }
    if (b.take(2) != 0) /* video_object_layer_shape: rectangular */
        return false;
    if (!b.marker())
        return false;
    uint32_t resolution = b.take(16); /* vop_time_increment_resolution */
    if (resolution == 0 || !b.marker())
        return false;
    if (b.take(1)) { /* fixed_vop_rate */
        int bits = 1;
        while (bits < 16 && (1u << bits) < resolution)
            bits++;
        b.take(bits);
    }
    if (!b.marker())
        return false;
    uint32_t width = b.take(13);
    if (!b.marker())
        return false;
    uint32_t height = b.take(13);
    return b.marker() && b.ok && width > 0 && height > 0;
}

} // namespace

std::string spook_rtsp::mpeg4_config(const uint8_t *data, size_t n)
{
    /* Start codes are 00 00 01 and a code byte: B6 a VOP, 20-2F a VOL. A
     * VOL's header runs to the next start code; every one must parse. */
    bool vol = false;
    size_t vol_at = 0;
    for (size_t k = 0; k + 4 <= n; k++) {
        if (data[k] != 0 || data[k + 1] != 0 || data[k + 2] != 1)
            continue;
        if (vol_at && !vol_parses(data + vol_at, k - vol_at))
            return "";
        vol_at = 0;
        if (data[k + 3] == 0xB6)
            return vol ? std::string((const char *)data, k) : std::string();
        if (data[k + 3] >= 0x20 && data[k + 3] <= 0x2F) {
            vol = true;
            vol_at = k + 4;
        }
    }
    return "";
}

void spook_rtsp::gop_drop(CallState &cs)
{
    for (GstBuffer *b : cs.gop)
        gst_buffer_unref(b);
    cs.gop.clear();
    cs.gop_bytes = 0;
}

int64_t spook_rtsp::line_of(GstBuffer *kept)
{
    return (int64_t)(GST_BUFFER_PTS(kept) / GST_USECOND);
}

GstClockTime spook_rtsp::pipeline_now(const Feeder &f)
{
    /* Its clock and base time are set as it goes to playing, the clock
     * first: a running time read before it plays would be the clock's
     * own time, far off the pipeline's. */
    GstClockTime running = 0;
    GstElement *e = GST_ELEMENT(f.src);
    if (GST_STATE(e) == GST_STATE_PLAYING) {
        if (GstClock *clock = gst_element_get_clock(e)) {
            const GstClockTime now = gst_clock_get_time(clock);
            const GstClockTime base = gst_element_get_base_time(e);
            gst_object_unref(clock);
            running = now > base ? now - base : 0;
        }
    }
    return running + f.ahead;
}

GstBuffer *spook_rtsp::feeder_stamp(Feeder &f, GstBuffer *buf, int64_t line_us)
{
    GstClockTime pts = pipeline_now(f);
    if (line_us >= 0) {
        if (f.anchor_line_us < 0) {
            f.anchor_line_us = line_us;
            f.anchor_pts = pts;
        }
        const int64_t at =
            (int64_t)f.anchor_pts + (line_us - f.anchor_line_us) * (int64_t)GST_USECOND;
        pts = at > 0 ? (GstClockTime)at : 0;
    }
    if (GST_CLOCK_TIME_IS_VALID(f.last_pts) && pts <= f.last_pts)
        pts = f.last_pts + MIN_STEP_US * GST_USECOND;
    f.last_pts = pts;
    GstBuffer *b = gst_buffer_copy(buf); /* the memory is shared; the stamps are not */
    GST_BUFFER_PTS(b) = pts;
    GST_BUFFER_DTS(b) = pts; /* the encoders send no frame out of order */
    return b;
}

bool spook_rtsp::jpeg_size(const uint8_t *data, size_t n, int *width, int *height)
{
    /* After the start of image, segments: FF, a marker, a 16-bit length
     * (itself included); a frame header's holds precision, height, width. */
    if (n < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return false;
    for (size_t k = 2; k + 4 <= n;) {
        if (data[k] != 0xFF)
            return false;
        const uint8_t m = data[k + 1];
        if (m == 0xFF) { /* a fill byte */
            k++;
            continue;
        }
        const size_t len = (size_t)data[k + 2] << 8 | data[k + 3];
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof && len >= 7 && k + 9 <= n) {
            const int h = data[k + 5] << 8 | data[k + 6], w = data[k + 7] << 8 | data[k + 8];
            if (w <= 0 || h <= 0)
                return false;
            *width = w;
            *height = h;
            return true;
        }
        if (m == 0xDA || len < 2)
            return false; /* the scan begins: no frame header before it */
        k += 2 + len;
    }
    return false;
}

namespace spook_rtsp
{

bool key_on_its_way(const CallState &cs, int64_t now)
{
    /* one that does not come within the spacing is lost */
    return cs.key_asked_ms && cs.keys_came == cs.keys_at_ask &&
           now - cs.key_asked_ms < KEY_REQUEST_SPACING_MS;
}

bool may_ask_for_key(const CallState &cs, int64_t now)
{
    return !cs.key_asked_ms || now - cs.key_asked_ms >= KEY_REQUEST_SPACING_MS;
}

static void key_ask(RtspServer *srv, int call, CallState &cs, int64_t now)
{
    cs.key_asked_ms = now;
    cs.keys_at_ask = cs.keys_came;
    cs.key_deferred = false;
    notice_push(srv, RtspNotice::key, call, 1);
}

void key_wanted(RtspServer *srv, int call)
{
    CallState &cs = srv->calls[call];
    int64_t now = cam_now_ms();
    if (key_on_its_way(cs, now))
        return; /* it comes after this client is live: it serves it too */
    if (may_ask_for_key(cs, now))
        key_ask(srv, call, cs, now);
    else
        /* Asked for when its turn comes, even if a key frame comes
         * meanwhile: that one may have left before this client was live. */
        cs.key_deferred = true;
}

void key_requests_due(RtspServer *srv, int64_t now)
{
    for (auto &[call, cs] : srv->calls)
        if (cs.key_deferred && may_ask_for_key(cs, now))
            key_ask(srv, call, cs, now);
}

void push_parked(Feeder &f)
{
    for (GstBuffer *b : f.parked)
        gst_app_src_push_buffer(f.src, b);
    f.parked.clear();
    f.live_awaiting_key.clear();
}

static bool take_out(std::vector<Joiner> &v, uint64_t client_id)
{
    size_t n = v.size();
    std::erase_if(v, [&](const Joiner &j) { return j.client_id == client_id; });
    return v.size() != n;
}

void join_end(RtspServer *srv, uint64_t client_id)
{
    std::lock_guard<std::mutex> g(srv->lock);
    for (Feeder &f : srv->feeders) {
        bool was = take_out(f.joining, client_id);
        was = take_out(f.live_awaiting_key, client_id) || was;
        /* the key frame that waited for it goes to those that are live */
        if (was && f.joining.empty() && !f.parked.empty())
            push_parked(f);
    }
}

FeederRefs::FeederRefs(FeederRefs &&other) noexcept
    : src(std::exchange(other.src, nullptr)), parked(std::exchange(other.parked, {}))
{
}

FeederRefs &FeederRefs::operator=(FeederRefs &&other) noexcept
{
    if (this != &other) {
        release();
        src = std::exchange(other.src, nullptr);
        parked = std::exchange(other.parked, {});
    }
    return *this;
}

void FeederRefs::release()
{
    for (GstBuffer *b : parked)
        gst_buffer_unref(b);
    parked.clear();
    if (src)
        gst_object_unref(src);
    src = nullptr;
}

} // namespace spook_rtsp

void rtsp_server_push(RtspServer *srv, int call, const uint8_t *data, size_t n, bool key,
                      int64_t captured_us)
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
        auto video = srv->video_calls.find(call);
        const int64_t arrived_us = g_get_monotonic_time();
        int64_t line_us = -1;
        if (video != srv->video_calls.end()) {
            line_us = line_place(srv->calls[call], captured_us, arrived_us);
            GST_BUFFER_PTS(buf) = (GstClockTime)line_us * GST_USECOND; /* as it is kept */
        }
        /* Each pipeline's own copy, stamped in its time, as it is parked or sent. */
        auto stamped = [&](Feeder &f) {
            if (audio != srv->audio_calls.end())
                return audio_stamp(
                    f, buf,
                    gst_util_uint64_scale(audio_samples(audio->second, n), GST_SECOND, 8000));
            GstBuffer *b = feeder_stamp(f, buf, line_us);
            if (f.trace) {
                std::lock_guard<std::mutex> t(f.trace->lock);
                f.trace->pending[GST_BUFFER_PTS(b)] = {captured_us, arrived_us};
            }
            return b;
        };
        for (Feeder &f : srv->feeders) {
            if (f.call != call || f.paused)
                continue;
            if (f.waiting_key && !key)
                continue;
            f.waiting_key = false;
            /* A joining client holds the others' frames back a bounded
             * time from its join, whatever became of it and whoever came
             * after it: once one has waited that long, the key frame they
             * all wait for is overdue, and every newcomer starts without
             * it; until a key frame comes, none holds the frames again (a
             * daemon deaf to key requests would otherwise have the
             * viewers wait for each newcomer in turn). */
            auto stale = [&](const Joiner &j) { return now - j.since >= JOIN_HOLD_MS; };
            if (std::any_of(f.joining.begin(), f.joining.end(), stale) ||
                std::any_of(f.live_awaiting_key.begin(), f.live_awaiting_key.end(), stale)) {
                cam_syslog(LOG_DEBUG,
                           "spookd: call %d: no key frame within %d ms of its request: "
                           "newcomers start without one",
                           call, (int)JOIN_HOLD_MS);
                f.joining.clear();
                f.live_awaiting_key.clear();
                f.key_overdue = true;
            }
            if (key)
                f.key_overdue = false;
            if (!f.parked.empty()) {
                /* A key frame waits for newcomers to go live: this frame
                 * follows it (it keeps its place in the line, under the
                 * lock). When they take too long, the ones that are live
                 * go on with it. */
                f.parked.push_back(stamped(f));
                if (f.joining.empty()) {
                    push_parked(f);
                } else if (now - f.parked_since >= PARK_MS) {
                    /* Newcomers that keep coming keep no key frame back
                     * for long: those not live yet start as they may. */
                    cam_syslog(LOG_DEBUG,
                               "spookd: call %d: %zu newcomers not live %d ms after their key "
                               "frame: they may start on one that is no key frame",
                               call, f.joining.size(), (int)PARK_MS);
                    f.joining.clear();
                    push_parked(f);
                }
                continue;
            }
            if (!f.joining.empty() || !f.live_awaiting_key.empty()) {
                if (key && !f.joining.empty()) {
                    /* some newcomers are not live yet: it waits for them */
                    f.parked.push_back(stamped(f));
                    f.parked_since = now;
                    continue;
                }
                if (!key)
                    continue;
                f.live_awaiting_key.clear(); /* every newcomer is live: it starts them all */
            }
            targets.emplace_back(GST_APP_SRC(gst_object_ref(f.src)), stamped(f));
        }
        if (video != srv->video_calls.end()) {
            CallState &cs = srv->calls[call];
            cs.last_frame_ms = now;
            cs.keys_came += key;
            std::string params;
            if (key && video->second == SpookCodec::h264)
                params = h264_parameter_sets(data, n);
            else if (key && video->second == SpookCodec::mpeg4)
                params = mpeg4_config(data, n);
            /* An MPEG-4 key frame whose headers do not parse describes
             * nothing a player takes: no new pipeline starts from it, the
             * next key frame is waited for. */
            if (key && video->second == SpookCodec::mpeg4 && params.empty())
                gop_drop(cs);
            else
                gop_keep(cs, buf, n, key);
            if (key && video->second == SpookCodec::mjpeg)
                jpeg_size(data, n, &cs.jpeg_width, &cs.jpeg_height);
            if (!params.empty())
                cs.params = std::move(params);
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
