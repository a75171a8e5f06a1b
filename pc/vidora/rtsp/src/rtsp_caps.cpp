/*
 * Turns a GStreamer caps structure from an RTSP source into an RtspTrack, and checks payloads
 * framed by access-unit headers. rtsp_track_from_caps keeps the codec, media kind, clock rate and
 * SDP format parameters. rtsp_au_layout reads the three header field widths from the same caps,
 * and au_payload_sound uses that layout to judge one payload.
 */
#include "rtsp_caps.h"

#include <cambase/base.h>

#include <climits>
#include <cstring>

namespace vidora
{

namespace
{

/* A whole number from the caps: rtspsrc passes fmtp values as strings,
 * other makers of caps as integers. */
int caps_int(const GstStructure *st, const char *field)
{
    const char *v = gst_structure_get_string(st, field);
    int n = 0;
    if (v)
        n = (int)cam_parse_int(v, INT_MIN, INT_MAX).value_or(-1);
    else if (!gst_structure_get_int(st, field, &n))
        n = 0;
    return n;
}

/* Bits of p from bit offset at, most significant first; the caller has
 * checked that they are there. */
uint32_t read_bits(const uint8_t *p, size_t at, int count)
{
    uint32_t v = 0;
    for (int i = 0; i < count; i++, at++)
        v = (v << 1) | ((p[at / 8] >> (7 - at % 8)) & 1);
    return v;
}

} // namespace

bool rtsp_track_from_caps(const GstStructure *st, RtspTrack *track)
{
    const char *name = gst_structure_get_string(st, "encoding-name");
    const char *media = gst_structure_get_string(st, "media");
    if (!name || !rtsp_codec_supported(name))
        return false;
    RtspTrack t;
    t.codec = name;
    // Any value other than "audio", including a missing media field, is treated as video.
    t.media = media && strcmp(media, "audio") == 0 ? RtspMedia::audio : RtspMedia::video;
    gint rate = 0;
    if (gst_structure_get_int(st, "clock-rate", &rate))
        t.clock_rate = rate;
    /* The SDP's fmtp parameters arrive as string fields beside rtspsrc's
     * own (a-*, ssrc-*, x-*); keep the former. */
    for (int i = 0; i < gst_structure_n_fields(st); i++) {
        const char *f = gst_structure_nth_field_name(st, i);
        const char *v = gst_structure_get_string(st, f);
        if (!v || g_str_has_prefix(f, "a-") || g_str_has_prefix(f, "ssrc-") ||
            g_str_has_prefix(f, "x-") || strcmp(f, "encoding-name") == 0 || strcmp(f, "media") == 0)
            continue;
        t.params[f] = v;
    }
    *track = std::move(t);
    return true;
}

AuLayout rtsp_au_layout(const GstStructure *st)
{
    return AuLayout{caps_int(st, "sizelength"), caps_int(st, "indexlength"),
                    caps_int(st, "indexdeltalength")};
}

bool au_payload_sound(const AuLayout &l, const uint8_t *p, size_t n)
{
    if (l.size_bits <= 0 || l.size_bits > 16 || l.index_bits < 0 || l.index_bits > 8 ||
        l.delta_bits < 0 || l.delta_bits > 8)
        return false;
    if (n < 2)
        return false;
    // The first two bytes give the header section length in bits, big-endian; for example, 0x00
    // 0x10 means 16 bits in 2 bytes.
    const size_t header_bits = (size_t)p[0] << 8 | p[1];
    const size_t header_bytes = (header_bits + 7) / 8;
    if (header_bits == 0 || 2 + header_bytes > n)
        return false;
    const uint8_t *h = p + 2;
    const size_t data = n - 2 - header_bytes;
    const size_t first = (size_t)l.size_bits + (size_t)l.index_bits;
    const size_t next = (size_t)l.size_bits + (size_t)l.delta_bits;
    // Example: size 13 and index 3 give first = next = 16, so 32 header bits hold two headers
    // while 20 fails; this also keeps every read_bits call within header_bits.
    if (header_bits < first || (header_bits - first) % next != 0)
        return false;
    size_t total = 0, count = 0;
    for (size_t at = 0; at < header_bits; count++) {
        const uint32_t size = read_bits(h, at, l.size_bits);
        const int idx_bits = count == 0 ? l.index_bits : l.delta_bits;
        const uint32_t index = read_bits(h, at + l.size_bits, idx_bits);
        // Each AU must be nonempty, and every index or delta must be zero.
        if (size == 0 || index != 0)
            return false;
        total += size;
        at += (size_t)l.size_bits + idx_bits;
    }
    if (data == 0)
        return false;
    // The sizes must sum exactly to the data bytes; a lone header alone may declare more than the
    // data carried.
    return total == data || (count == 1 && total > data);
}

} // namespace vidora
