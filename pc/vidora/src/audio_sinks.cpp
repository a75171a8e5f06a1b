// The audio sinks (G.711 µ-law, G.726-32, AAC): each frame of the track is
// decoded to 16-bit PCM, written to the running recording and handed to the
// control's playback.
#include <vidora/audio_sinks.h>
#include <vidora_rtsp/media_decoder.h>
#include <vidora/vidora_ctrl.h>

#include <g72x/g72x.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vidora
{

namespace
{

// The most a frame may carry: the sinks' receive buffer.
constexpr size_t kReceiveBytes = 2048;
// Decoded PCM: four bytes for each G.726-32 code byte, two for µ-law.
constexpr size_t kPcmBytes = 81920;

enum class G72xKind { ulaw, g726_32 };

class G72xSink : public DecoderSink
{
  public:
    G72xSink(CVexorCtrl &ctrl, G72xKind kind)
        : ctrl_(ctrl), stats_(ctrl.session.stats), playback_(ctrl.audioPlayback), kind_(kind),
          pcm_(kPcmBytes / 2)
    {
        stats_.audioCodec = kind == G72xKind::ulaw ? 0 : 98;
        stats_.audioBitRate = kind == G72xKind::ulaw ? 64000 : 32000;
        if (kind == G72xKind::g726_32)
            failed_ = g726_setup(&state_, 32000) != 0;
    }
    ~G72xSink() override
    {
        if (kind_ == G72xKind::g726_32)
            g726_release(&state_);
    }

    // Audio frames leave the count of seconds without a frame alone: the
    // watchdog watches the picture.
    void on_frame(const RtspFrame &frame) override
    {
        if (failed_)
            return;
        const size_t n = std::min(frame.data.size(), kReceiveBytes);
        stats_.bytesThisSecond += static_cast<uint32_t>(n);
        int bytes;
        if (kind_ == G72xKind::ulaw)
            bytes = ulaw_decode_block(frame.data.data(), static_cast<int>(n), pcm_.data());
        else
            bytes =
                2 * g726_decode_block(&state_, frame.data.data(), static_cast<int>(n), pcm_.data());
        if (bytes <= 0)
            return;
        ctrl_.RecordAudioBlock(pcm_.data(), static_cast<size_t>(bytes / 2), frame.time_us);
        playback_.Play(static_cast<DWORD>(bytes), pcm_.data(), kind_ == G72xKind::ulaw ? 0 : 98);
    }

    bool wants_frames() const override { return !failed_; }

  private:
    CVexorCtrl &ctrl_;
    StreamStatistics &stats_;
    AudioPlayback &playback_;
    G72xKind kind_;
    g726_state state_{};
    std::vector<int16_t> pcm_;
    bool failed_ = false; // the codec state could not be set up
};

// AAC: the decoder is made at the first frame. When it cannot be made the
// frame is dropped and the next one tries again, so the message is given
// once for each run of failures rather than for every frame.
class AacSink : public DecoderSink
{
  public:
    AacSink(CVexorCtrl &ctrl, const RtspTrack &track)
        : ctrl_(ctrl), stats_(ctrl.session.stats), playback_(ctrl.audioPlayback),
          decoder_(AudioDecoder::create(track))
    {
        stats_.audioCodec = 103;
        stats_.audioBitRate = 16000;
    }

    void on_frame(const RtspFrame &frame) override
    {
        stats_.bytesThisSecond += static_cast<uint32_t>(frame.data.size());
        const int bytes = decoder_ ? decoder_->decode(frame, &pcm_) : -1;
        if (bytes < 0) {
            if (!creationFailed_) {
                printf("Audio Decoder creation failed\n");
                fflush(stdout);
            }
            creationFailed_ = true;
            return;
        }
        creationFailed_ = false;
        if (bytes == 0)
            return;
        ctrl_.RecordAudioBlock(reinterpret_cast<const int16_t *>(pcm_.data()),
                               static_cast<size_t>(bytes) / 2, frame.time_us);
        playback_.Play(static_cast<DWORD>(bytes), pcm_.data(), 103);
    }

    bool wants_frames() const override { return true; }

  private:
    CVexorCtrl &ctrl_;
    StreamStatistics &stats_;
    AudioPlayback &playback_;
    std::unique_ptr<AudioDecoder> decoder_;
    std::vector<uint8_t> pcm_;
    bool creationFailed_ = false;
};

} // namespace

std::unique_ptr<DecoderSink> make_audio_sink(CVexorCtrl &ctrl, const RtspTrack &track)
{
    if (track.media != RtspMedia::audio)
        return nullptr;
    if (track.codec == "PCMU")
        return std::make_unique<G72xSink>(ctrl, G72xKind::ulaw);
    if (track.codec == "G726-32")
        return std::make_unique<G72xSink>(ctrl, G72xKind::g726_32);
    if (track.codec == "MPEG4-GENERIC")
        return std::make_unique<AacSink>(ctrl, track);
    return nullptr;
}

} // namespace vidora
