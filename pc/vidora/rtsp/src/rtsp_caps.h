// What the source takes from a stream's caps, which rtspsrc builds from the
// camera's SDP (rtpmap, fmtp), and the check of MPEG4-GENERIC payloads that
// stands in front of the depayloader. Pure functions of their inputs, kept
// apart from the pipeline so they can be driven with any SDP.
#pragma once

#include <vidora_rtsp/rtsp_source.h>

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>

namespace vidora
{

/* The track a stream's caps describe: codec, media, clock rate and the
 * SDP's format parameters (string fields, without rtspsrc's own a-*,
 * ssrc-*, x-*). False when the codec is one the viewer does not play. */
bool rtsp_track_from_caps(const GstStructure *st, RtspTrack *track);

/* The AU header layout of an MPEG4-GENERIC stream (RFC 3640), from the
 * SDP's fmtp. */
struct AuLayout {
    int size_bits = 0, index_bits = 0, delta_bits = 0;
};
/* From the caps' "sizelength", "indexlength" and "indexdeltalength": a
 * missing field is 0, one that is not a whole number -1 (which the check
 * below refuses). */
AuLayout rtsp_au_layout(const GstStructure *st);

/* Whether the payload of one MPEG4-GENERIC packet is sound: AU headers that
 * fill their section exactly, no interleaving, every AU of non-zero size and
 * the sizes adding up to the data that follows (or one AU larger than the
 * data: a fragment). GStreamer's depayloader trusts these fields and
 * crashes on some that lie, so a packet that fails is dropped before it. */
bool au_payload_sound(const AuLayout &l, const uint8_t *p, size_t n);

} // namespace vidora
