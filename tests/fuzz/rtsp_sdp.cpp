// The part of the camera's SDP that the viewer acts on itself: the streams'
// caps as rtspsrc makes them from each m= section (rtpmap, fmtp and the
// session's attributes), the track the source takes from them (codec, rate,
// format parameters, and from those the decoders' set-up: H.264 parameter
// sets, AAC config), and the AU header check in front of the MPEG4-GENERIC
// depayloader. Input: the SDP text up to the first zero byte, then RTP
// payloads, each a 2-byte big-endian length and its bytes, given to every
// MPEG4-GENERIC stream of the SDP.
//
// The check is judged by what it guards: every payload it passes goes on to
// GStreamer's rtpmp4gdepay under the same caps, which must take it without
// a fault.
#include "rtsp_caps.h"

#include <vidora_rtsp/media_decoder.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/gstsdpmessage.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

using namespace vidora;

namespace
{

// Feeds the payloads the check passes to the depayloader.
void depay_sound_payloads(GstCaps *caps, const AuLayout &layout,
                          const std::vector<std::string_view> &payloads)
{
    GstHarness *h = nullptr;
    uint16_t seq = 0;
    for (std::string_view p : payloads) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(p.data());
        if (!au_payload_sound(layout, bytes, p.size()))
            continue;
        if (!h) {
            h = gst_harness_new("rtpmp4gdepay");
            gst_harness_set_src_caps(h, gst_caps_copy(caps));
        }
        GstBuffer *buf = gst_rtp_buffer_new_allocate(static_cast<guint>(p.size()), 0, 0);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        gst_rtp_buffer_map(buf, GST_MAP_WRITE, &rtp);
        memcpy(gst_rtp_buffer_get_payload(&rtp), bytes, p.size());
        gst_rtp_buffer_set_seq(&rtp, seq++);
        gst_rtp_buffer_set_timestamp(&rtp, seq * 1024u);
        gst_rtp_buffer_set_marker(&rtp, TRUE);
        gst_rtp_buffer_unmap(&rtp);
        gst_harness_push(h, buf);
        while (GstBuffer *out = gst_harness_try_pull(h))
            gst_buffer_unref(out);
    }
    if (h)
        gst_harness_teardown(h);
}

void take_stream(const GstSDPMessage *msg, const GstSDPMedia *media, int pt,
                 const std::vector<std::string_view> &payloads)
{
    // As rtspsrc makes a stream's caps.
    GstCaps *caps = gst_sdp_media_get_caps_from_media(media, pt);
    if (!caps)
        return;
    gst_structure_set_name(gst_caps_get_structure(caps, 0), "application/x-rtp");
    gst_sdp_message_attributes_to_caps(msg, caps);
    gst_sdp_media_attributes_to_caps(media, caps);
    const GstStructure *st = gst_caps_get_structure(caps, 0);
    RtspTrack track;
    if (rtsp_track_from_caps(st, &track)) {
        if (track.codec == "MPEG4-GENERIC")
            depay_sound_payloads(caps, rtsp_au_layout(st), payloads);
        // The decoders' set-up from the track's format parameters.
        if (track.media == RtspMedia::video)
            (void)VideoDecoder::create(track);
        else
            (void)AudioDecoder::create(track);
    }
    gst_caps_unref(caps);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Plug-ins are loaded in this process, and once: what GStreamer keeps
    // for its life is not a leak of the first input.
    setenv("GST_REGISTRY_FORK", "no", 0);
    gst_init(nullptr, nullptr);
    gst_harness_teardown(gst_harness_new("rtpmp4gdepay"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto *text = static_cast<const uint8_t *>(memchr(data, 0, size));
    const size_t sdp_len = text ? static_cast<size_t>(text - data) : size;
    std::vector<std::string_view> payloads;
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    rest.remove_prefix(std::min(size, sdp_len + 1));
    while (rest.size() >= 2 && payloads.size() < 16) {
        size_t len = (static_cast<uint8_t>(rest[0]) << 8) | static_cast<uint8_t>(rest[1]);
        rest.remove_prefix(2);
        len = std::min(len, rest.size());
        payloads.push_back(rest.substr(0, len));
        rest.remove_prefix(len);
    }

    if (sdp_len == 0)
        return 0;
    GstSDPMessage *msg = nullptr;
    gst_sdp_message_new(&msg);
    if (gst_sdp_message_parse_buffer(data, static_cast<guint>(sdp_len), msg) == GST_SDP_OK) {
        for (guint i = 0; i < gst_sdp_message_medias_len(msg); i++) {
            const GstSDPMedia *media = gst_sdp_message_get_media(msg, i);
            for (guint f = 0; f < gst_sdp_media_formats_len(media) && f < 8; f++)
                take_stream(msg, media, atoi(gst_sdp_media_get_format(media, f)), payloads);
        }
    }
    gst_sdp_message_free(msg);
    return 0;
}
