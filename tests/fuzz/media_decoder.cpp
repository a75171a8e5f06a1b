// The viewer's decoders as the camera's stream reaches them: the SDP's
// format parameters of a track (sprop-parameter-sets, config, ...) and a
// run of frames. Input: one byte choosing the codec, one line of
// "name=value;..." parameters, then frames, each a 2-byte big-endian length
// and its bytes.
#include <vidora/media_decoder.h>

#include <cstdint>
#include <string>
#include <string_view>

using namespace vidora;

namespace
{

struct Codec {
    const char *name;
    RtspMedia media;
    int rate;
};
constexpr Codec kCodecs[] = {
    {"H264", RtspMedia::video, 90000},   {"MP4V-ES", RtspMedia::video, 90000},
    {"JPEG", RtspMedia::video, 90000},   {"PCMU", RtspMedia::audio, 8000},
    {"G726-32", RtspMedia::audio, 8000}, {"MPEG4-GENERIC", RtspMedia::audio, 16000},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const Codec &c = kCodecs[data[0] % std::size(kCodecs)];
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos)
        return 0;
    RtspTrack track;
    track.media = c.media;
    track.codec = c.name;
    track.clock_rate = c.rate;
    std::string_view fmtp = rest.substr(0, nl);
    while (!fmtp.empty()) {
        size_t semi = fmtp.find(';');
        std::string_view item = fmtp.substr(0, semi);
        size_t eq = item.find('=');
        if (eq != std::string_view::npos)
            track.params[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
        fmtp = semi == std::string_view::npos ? std::string_view() : fmtp.substr(semi + 1);
    }
    rest.remove_prefix(nl + 1);

    std::unique_ptr<VideoDecoder> video;
    std::unique_ptr<AudioDecoder> audio;
    if (c.media == RtspMedia::video)
        video = VideoDecoder::create(track);
    else
        audio = AudioDecoder::create(track);
    if (!video && !audio)
        __builtin_trap(); // every codec above is one the viewer plays
    int64_t t = 0;
    for (int n = 0; rest.size() >= 2 && n < 64; n++) {
        size_t len = (static_cast<uint8_t>(rest[0]) << 8) | static_cast<uint8_t>(rest[1]);
        rest.remove_prefix(2);
        len = std::min(len, rest.size());
        RtspFrame frame;
        frame.media = c.media;
        frame.codec = c.name;
        frame.data.assign(rest.begin(), rest.begin() + static_cast<long>(len));
        frame.time_us = t;
        frame.key = true;
        t += 33333;
        rest.remove_prefix(len);
        if (video) {
            DecodedPicture pic;
            if (video->decode(frame, &pic) == 1 &&
                pic.bgr.size() != static_cast<size_t>(pic.width) * pic.height * 3)
                __builtin_trap();
        } else {
            std::vector<uint8_t> pcm;
            audio->decode(frame, &pcm);
        }
    }
    return 0;
}
