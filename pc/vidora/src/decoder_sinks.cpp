// Decoder sinks: the end of each track of the session thread.
//
// A video sink decodes every frame (libavcodec behind VideoDecoder, which
// starts H.264 from the SDP's parameter sets or the stream's own, holds back
// every picture before the first IDR and drops frames that do not decode
// cleanly) and hands the decoder's planes to DrawVideoFrame, which has them
// converted once, turned as VerticalFlip and Mirror ask, straight into the
// rows it draws from. Each picture carries its own size, so a stream that
// changes resolution is drawn at its new size and never from a buffer of the
// old one.
//
// The audio sinks (audio_sinks.cpp) decode to PCM for playback and the
// recording.
#include <vidora/audio_sinks.h>
#include <vidora/decoder_sink.h>
#include <vidora/display.h>
#include <vidora_rtsp/media_decoder.h>
#include <vidora/vidora_ctrl.h>
#include <vidora/word_convert.h>

#include <cambase/base.h>

#include <syslog.h>

#include <cstdio>
#include <string>

namespace vidora
{
namespace
{

struct SinkKind {
    const char *codec;
    uint8_t code;          // the codec code in StreamStatistics
    bool countsEveryFrame; // frames this second counts frames, not pictures
};

// The video sinks the viewer has, by the track's encoding name.
constexpr SinkKind kSinks[] = {
    {"H264", 102, false},
    {"MP4V-ES", 96, true},
    {"JPEG", 26, true},
};

const SinkKind *kind_of(const std::string &codec)
{
    for (const SinkKind &k : kSinks)
        if (codec == k.codec)
            return &k;
    return nullptr;
}

// The decoded picture as the display asks for it: converted from the
// decoder's planes straight into the rows it is drawn from, turned as
// VerticalFlip and Mirror ask.
class TurnedPicture final : public PictureSource
{
  public:
    TurnedPicture(WordConverter &words, BgrConverter &bytes, const PictureFrame &frame, int w,
                  int h, bool flip, bool mirror)
        : words_(words), bytes_(bytes), frame_(frame), flip_(flip), mirror_(mirror)
    {
        width = w;
        height = h;
    }
    bool write(PixelLayout layout, uint8_t *rows, size_t stride) override
    {
        if (layout == PixelLayout::bgr32)
            return words_.convert(frame_.frame(), rows, stride, flip_, mirror_);
        return bytes_.convert(frame_.frame(), layout, rows, stride, flip_, mirror_);
    }

  private:
    WordConverter &words_;
    BgrConverter &bytes_;
    const PictureFrame &frame_;
    bool flip_, mirror_;
};

class VideoSink : public DecoderSink
{
  public:
    VideoSink(CVexorCtrl &ctrl, const RtspTrack &track, const SinkKind &kind)
        : ctrl_(ctrl), stats_(ctrl.session.stats), kind_(kind),
          decoder_(VideoDecoder::create(track, ctrl.session.pictureLimit))
    {
        stats_.videoCodec = kind.code;
        picture_.planes_only = true;
        ctrl_.RecordVideoTrack(track);
        // The back buffer is set up for the size the description announces
        // while the first frame is on its way, not once it has come.
        int w = 0, h = 0;
        if (decoder_ && decoder_->announced_size(&w, &h))
            PrepareBackBuffer(ctrl_.display, w, h);
    }

    ~VideoSink() override
    {
        // A snapshot after the session takes no picture of it; the back
        // buffer keeps its last picture for repaints.
        std::lock_guard lk(ctrl_.display.mu);
        if (ctrl_.display.picture && ctrl_.display.picture == picture_.planes) {
            FillOwedBackBuffer(ctrl_.display);
            ctrl_.display.picture = nullptr;
        }
    }

    void on_frame(const RtspFrame &frame) override
    {
        stats_.secondsWithoutFrame = 0;
        stats_.bytesThisSecond += static_cast<uint32_t>(frame.data.size());
        ++stats_.totalFrames;
        if (kind_.countsEveryFrame)
            ++stats_.framesThisSecond;
        if (failed_)
            return;
        ctrl_.RecordVideoFrame(frame);
        int rc = decoder_ ? decoder_->decode(frame, &picture_) : -1;
        if (rc < 0) {
            printf("Video Decoder creation failed\n");
            fflush(stdout);
            failed_ = true;
            // The session's reason for the watchdog's report, which would
            // otherwise say the camera sent no picture. Session thread: the
            // UI thread reads it once the session has ended.
            std::string why = decoder_ ? decoder_->refusal() : "";
            if (why.empty())
                why = "the video decoder could not be started";
            cam_syslog(LOG_WARNING, "vidora: the %s stream cannot be shown: %s", kind_.codec,
                       why.c_str());
            ctrl_.session.failure = "the stream cannot be shown: " + why;
            return;
        }
        if (rc == 0 || !picture_.planes)
            return;
        const int w = picture_.width, h = picture_.height;
        // The UI thread writes both words through their setters.
        const bool flip =
            std::atomic_ref<int32_t>(ctrl_.verticalFlip).load(std::memory_order_relaxed);
        const bool mirror = std::atomic_ref<int32_t>(ctrl_.mirror).load(std::memory_order_relaxed);
        if (w != width_ || h != height_) {
            width_ = w;
            height_ = h;
            stats_.pictureWidth = static_cast<uint16_t>(w);
            stats_.pictureHeight = static_cast<uint16_t>(h);
        }
        {
            // A snapshot takes the picture under the same lock.
            DisplaySurface &ds = ctrl_.display;
            std::lock_guard lk(ds.mu);
            ds.picture = picture_.planes;
            ds.pictureFlipped = flip;
            ds.pictureMirrored = mirror;
        }
        TurnedPicture shown(words_, bytes_, *picture_.planes, w, h, flip, mirror);
        DrawVideoFrame(ctrl_.display, &stats_, shown);
        ctrl_.session.keyPictureSeen = 1;
        if (!kind_.countsEveryFrame)
            ++stats_.framesThisSecond;
    }

    bool wants_frames() const override { return !failed_; }

  private:
    CVexorCtrl &ctrl_;
    StreamStatistics &stats_;
    const SinkKind &kind_;
    std::unique_ptr<VideoDecoder> decoder_;
    DecodedPicture picture_;
    // Session thread only: into the window and the back buffer, and into
    // a DIB where one is drawn (full screen, the zoom thumbnail).
    WordConverter words_;
    BgrConverter bytes_;
    int width_ = 0, height_ = 0;
    bool failed_ = false;
};

} // namespace

std::unique_ptr<DecoderSink> make_decoder_sink(CVexorCtrl &ctrl, const RtspTrack &track)
{
    if (auto sink = make_audio_sink(ctrl, track))
        return sink;
    const SinkKind *kind = kind_of(track.codec);
    if (!kind)
        return nullptr;
    if (track.media != RtspMedia::video)
        return nullptr;
    return std::make_unique<VideoSink>(ctrl, track, *kind);
}

} // namespace vidora
