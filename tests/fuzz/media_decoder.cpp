// The viewer's decoders as the camera's stream reaches them: the SDP's
// format parameters of a track (sprop-parameter-sets, config, ...) and a
// run of frames, under a largest picture (MaxPictureWidth/Height) that the
// stream may declare. Input: one byte choosing the codec (the byte modulo
// 6) and the picture limit (the byte divided by 6: 0 the default, else
// 16 times that in both directions), one line of "name=value;..."
// parameters, then frames, each a 2-byte big-endian length and its bytes.
//
// Each frame also goes through the size probes (H.264 SPS, MPEG-4 VOL,
// JPEG frame header) on its own, and no picture larger than the limit may
// ever come out of a decoder.
#include "track_input.h"

#include <vidora_rtsp/media_decoder.h>

#include <cstdint>
#include <vector>
#include <string>
#include <string_view>

using namespace vidora;

namespace
{

// A size a probe reports is never negative (a limit would take it for
// small).
void check_size(bool found, int w, int h)
{
    if (found && (w < 0 || h < 0))
        __builtin_trap();
}

void probe_sizes(const std::vector<uint8_t> &d)
{
    int w = 0, h = 0;
    check_size(mpeg4_vol_size(d.data(), d.size(), &w, &h), w, h);
    check_size(jpeg_frame_size(d.data(), d.size(), &w, &h), w, h);
    // Every NAL unit after a start code, without it, as the decoder
    // finds the SPS.
    for (size_t i = 0; i + 3 < d.size(); i++) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1)
            continue;
        size_t end = i + 3;
        while (end + 2 < d.size() && !(d[end] == 0 && d[end + 1] == 0 && d[end + 2] <= 1))
            end++;
        if (end + 2 >= d.size())
            end = d.size();
        if ((d[i + 3] & 0x1f) == 7)
            check_size(h264_sps_size(d.data() + i + 3, end - i - 3, &w, &h), w, h);
        i = end - 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    PictureLimit limit;
    if (const int k = data[0] / static_cast<int>(std::size(fuzz::kTrackCodecs)); k > 0)
        limit = PictureLimit{16 * k, 16 * k};
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    RtspTrack track;
    if (!fuzz::take_track(data[0], rest, track))
        return 0;

    std::unique_ptr<VideoDecoder> video;
    std::unique_ptr<AudioDecoder> audio;
    if (track.media == RtspMedia::video)
        video = VideoDecoder::create(track, limit);
    else
        audio = AudioDecoder::create(track);
    if (!video && !audio)
        __builtin_trap(); // every codec above is one the viewer plays
    int64_t t = 0;
    RtspFrame frame;
    for (int n = 0; n < 64 && fuzz::take_frame(rest, frame.data); n++) {
        frame.media = track.media;
        frame.codec = track.codec;
        frame.time_us = t;
        frame.key = true;
        t += 33333;
        if (video) {
            probe_sizes(frame.data);
            DecodedPicture pic;
            if (video->decode(frame, &pic) == 1 &&
                (pic.bgr.size() != static_cast<size_t>(pic.width) * pic.height * 3 ||
                 pic.width > limit.width || pic.height > limit.height))
                __builtin_trap();
        } else {
            std::vector<uint8_t> pcm;
            audio->decode(frame, &pcm);
        }
    }
    return 0;
}
