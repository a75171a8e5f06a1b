// Decoder sinks: the end of each track of the session thread.
//
// A video sink decodes every frame (libavcodec behind VideoDecoder, which
// starts H.264 from the SDP's parameter sets or the stream's own, holds back
// every picture before the first IDR and drops frames that do not decode
// cleanly), turns the picture as VerticalFlip and Mirror ask, and draws it
// through DrawVideoFrame. The picture buffer follows the picture's size, so
// a stream that changes resolution is drawn at its new size and never from a
// buffer of the old one.
//
// The audio sinks (audio_sinks.cpp) decode to PCM for playback and the
// recording.
#include <vidora/audio_sinks.h>
#include <vidora/decoder_sink.h>
#include <vidora/display.h>
#include <vidora_rtsp/media_decoder.h>
#include <vidora/vidora_ctrl.h>

#include <cstdio>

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

class VideoSink : public DecoderSink
{
  public:
    VideoSink(CVexorCtrl &ctrl, const RtspTrack &track, const SinkKind &kind)
        : ctrl_(ctrl), stats_(ctrl.session.stats), kind_(kind),
          decoder_(VideoDecoder::create(track, ctrl.session.pictureLimit))
    {
        stats_.videoCodec = kind.code;
        bmi_.bmiHeader.biBitCount = 24;
        bmi_.bmiHeader.biCompression = BI_RGB;
        ctrl_.RecordVideoTrack(track);
    }

    ~VideoSink() override
    {
        std::lock_guard lk(ctrl_.display.mu);
        if (ctrl_.display.picture == buffer_.data())
            ctrl_.display.picture = nullptr;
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
            return;
        }
        if (rc == 0)
            return;
        const int w = picture_.width, h = picture_.height;
        // The UI thread writes both words through their setters.
        const bool flip =
            std::atomic_ref<int32_t>(ctrl_.verticalFlip).load(std::memory_order_relaxed);
        const bool mirror = std::atomic_ref<int32_t>(ctrl_.mirror).load(std::memory_order_relaxed);
        {
            // A snapshot copies the buffer under the same lock.
            DisplaySurface &ds = ctrl_.display;
            std::lock_guard lk(ds.mu);
            if (w != bmi_.bmiHeader.biWidth || -h != bmi_.bmiHeader.biHeight) {
                stats_.pictureWidth = static_cast<uint16_t>(w);
                stats_.pictureHeight = static_cast<uint16_t>(h);
                bmi_.bmiHeader.biWidth = w;
                bmi_.bmiHeader.biHeight = -h; // top-down
                bmi_.bmiHeader.biSizeImage = static_cast<DWORD>(PictureStride(w) * h);
                buffer_.assign(PictureStride(w) * static_cast<size_t>(h), 0);
            }
            OrientPicture(picture_.bgr.data(), w, h, flip, mirror, buffer_.data());
            ds.picture = buffer_.data();
            ds.pictureWidth = w;
            ds.pictureHeight = h;
            ds.pictureStride = PictureStride(w);
        }
        DrawVideoFrame(ctrl_.display, &stats_, &bmi_, buffer_.data());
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
    BITMAPINFO bmi_;
    std::vector<uint8_t> buffer_; // the picture as drawn: turned, rows aligned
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
