// The sinks of the G.711 µ-law ("PCMU"), G.726-32 ("G726-32") and AAC
// ("MPEG4-GENERIC") audio tracks: they decode each frame and hand the PCM
// to the control's playback and recording, and keep the audio statistics.
#pragma once

#include <vidora/decoder_sink.h>

namespace vidora
{

/* The sink for an audio track in one of those formats; null otherwise. */
std::unique_ptr<DecoderSink> make_audio_sink(CVexorCtrl &ctrl, const RtspTrack &track);

} // namespace vidora
