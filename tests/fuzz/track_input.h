// The input of the viewer's decoder targets after their own leading bytes:
// one line of "name=value;..." format parameters (as the SDP's fmtp gives
// them), then frames, each a 2-byte big-endian length and its bytes (a
// length past the end takes what is left).
#pragma once

#include <vidora_rtsp/rtsp_source.h>

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz
{

/* Takes the parameter line into track.params; false when there is none. */
inline bool take_track_params(std::string_view &rest, vidora::RtspTrack &track)
{
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos)
        return false;
    std::string_view fmtp = rest.substr(0, nl);
    while (!fmtp.empty()) {
        const size_t semi = fmtp.find(';');
        const std::string_view item = fmtp.substr(0, semi);
        const size_t eq = item.find('=');
        if (eq != std::string_view::npos)
            track.params[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
        fmtp = semi == std::string_view::npos ? std::string_view() : fmtp.substr(semi + 1);
    }
    rest.remove_prefix(nl + 1);
    return true;
}

/* The codecs the viewer decodes, a target's selector byte picks one. */
struct TrackCodec {
    const char *name;
    vidora::RtspMedia media;
    int rate;
};
inline constexpr TrackCodec kTrackCodecs[] = {
    {"H264", vidora::RtspMedia::video, 90000},   {"MP4V-ES", vidora::RtspMedia::video, 90000},
    {"JPEG", vidora::RtspMedia::video, 90000},   {"PCMU", vidora::RtspMedia::audio, 8000},
    {"G726-32", vidora::RtspMedia::audio, 8000}, {"MPEG4-GENERIC", vidora::RtspMedia::audio, 16000},
};

/* The track of the codec selector picks, with the parameter line taken
 * from rest; false when there is none. */
inline bool take_track(uint8_t selector, std::string_view &rest, vidora::RtspTrack &track)
{
    const TrackCodec &c = kTrackCodecs[selector % std::size(kTrackCodecs)];
    track.media = c.media;
    track.codec = c.name;
    track.clock_rate = c.rate;
    return take_track_params(rest, track);
}

/* Takes the next frame's bytes; false when no length is left. */
inline bool take_frame(std::string_view &rest, std::vector<uint8_t> &data)
{
    if (rest.size() < 2)
        return false;
    size_t len = (static_cast<uint8_t>(rest[0]) << 8) | static_cast<uint8_t>(rest[1]);
    rest.remove_prefix(2);
    len = std::min(len, rest.size());
    data.assign(rest.begin(), rest.begin() + static_cast<long>(len));
    rest.remove_prefix(len);
    return true;
}

} // namespace fuzz
