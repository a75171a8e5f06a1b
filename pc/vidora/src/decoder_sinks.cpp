// Decoder sinks. For now every sink decodes to learn the picture size and
// keeps the statistics; drawing, playback and recording come with the
// display.
#include <vidora/decoder_sink.h>
#include <vidora/media_decoder.h>
#include <vidora/vexor_ctrl.h>

namespace vidora
{
namespace
{

uint8_t codec_code(const std::string &codec)
{
    if (codec == "H264")
        return 102;
    if (codec == "MP4V-ES")
        return 96;
    if (codec == "JPEG")
        return 26;
    if (codec == "PCMU")
        return 0;
    if (codec == "G726-32")
        return 98;
    return kCodecNone;
}

class StatisticsSink : public DecoderSink
{
  public:
    StatisticsSink(CVexorCtrl &ctrl, const RtspTrack &track)
        : stats_(ctrl.session.stats), video_(track.media == RtspMedia::video)
    {
        if (video_) {
            decoder_ = VideoDecoder::create(track);
            stats_.videoCodec = codec_code(track.codec);
        } else {
            stats_.audioCodec = codec_code(track.codec);
        }
    }

    void on_frame(const RtspFrame &frame) override
    {
        stats_.bytesThisSecond += static_cast<uint32_t>(frame.data.size());
        if (!video_)
            return;
        stats_.secondsWithoutFrame = 0;
        ++stats_.totalFrames;
        if (decoder_ && decoder_->decode(frame, &picture_) == 1) {
            stats_.pictureWidth = static_cast<uint16_t>(picture_.width);
            stats_.pictureHeight = static_cast<uint16_t>(picture_.height);
            ++stats_.framesThisSecond;
        }
    }

    bool wants_frames() const override { return true; }

  private:
    StreamStatistics &stats_;
    bool video_;
    std::unique_ptr<VideoDecoder> decoder_;
    DecodedPicture picture_;
};

} // namespace

std::unique_ptr<DecoderSink> make_decoder_sink(CVexorCtrl &ctrl, const RtspTrack &track)
{
    if (codec_code(track.codec) == kCodecNone)
        return nullptr;
    return std::make_unique<StatisticsSink>(ctrl, track);
}

} // namespace vidora
