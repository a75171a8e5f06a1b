// The end of one subsession of the session thread: a sink takes the frames
// of its track, decodes them, hands pictures to the display and audio to
// playback, writes the running recording and keeps the statistics.
//
// The session thread makes one sink per track it plays after PLAY, feeds it
// every frame of that track and destroys it at teardown; all sink code runs
// on the session thread.
#pragma once

#include <vidora_rtsp/rtsp_source.h>

#include <memory>

namespace vidora
{

class CVexorCtrl;

class DecoderSink
{
  public:
    virtual ~DecoderSink() = default;

    /* One frame of the sink's track. */
    virtual void on_frame(const RtspFrame &frame) = 0;

    /* False once the sink has stopped taking frames for good (its decoder
     * could not be created); the session then sees no more frames of that
     * track and ends through its watchdog. */
    virtual bool wants_frames() const = 0;
};

/* The sink for a track's payload format, bound to the control whose display,
 * playback, recording and statistics it feeds; null for a format the viewer
 * does not play. */
std::unique_ptr<DecoderSink> make_decoder_sink(CVexorCtrl &ctrl, const RtspTrack &track);

} // namespace vidora
