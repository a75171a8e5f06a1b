// Streams for the viewer's tests, made with libavcodec's encoders: colour
// bars over a black band, so every turn of the picture shows, and a tone in
// AAC.
#pragma once

#include <vidora_rtsp/rtsp_source.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vidora_test
{

// Seven bars, left to right: grey, yellow, cyan, green, magenta, red, blue
// (75 %), over the top two thirds; black below.
struct Rgb {
    uint8_t r, g, b;
};
Rgb BarColour(int x, int y, int w, int h);

struct TestStream {
    vidora::RtspTrack track; // H.264 carries its parameter sets as the SDP would
    std::vector<vidora::RtspFrame> frames;
};

// n frames of codec ("H264", "MP4V-ES" or "JPEG") at w x h, a key picture
// every gop frames. Frames are what an RtspSource hands out. Still: every
// frame is the same picture; otherwise the bars slide and a noisy box moves,
// so every frame carries as much change as a camera's.
enum class Motion { still, moving };
TestStream EncodeBars(const std::string &codec, int w, int h, int n, int gop = 10,
                      Motion motion = Motion::still);

// A sine of freq Hz for seconds in AAC LC at rate samples a second on
// channels channels (every channel the same tone), as an "MPEG4-GENERIC"
// track hands it out: one raw access unit a frame, the SDP's "config" (the
// AudioSpecificConfig in hex) in the track's parameters.
TestStream EncodeToneAac(int rate, int channels, double seconds, double freq = 1000);

} // namespace vidora_test
