// Decoding of the frames an RtspSource hands out: pictures to 24-bit BGR,
// audio to 16-bit PCM. The viewer's sinks put these behind their display,
// playback and recording; nothing here draws or plays.
//
// Video (libavcodec and libswscale):
//   H264     starts from the SDP's parameter sets when it has them, else
//            waits for an SPS and a PPS in the stream; then draws nothing
//            before the first IDR picture.
//   MP4V-ES  waits for a frame that begins with a configuration header
//            (visual object sequence or video object start code).
//   JPEG     every frame stands alone.
// A frame the decoder rejects, or decodes only with errors, is dropped and
// counted; the stream goes on with the next frame.
//
// Audio: PCMU gives two bytes of PCM per byte, G726-32 four bytes per byte
// (two codes a byte, the first in the high bits), its adaptive state
// carried from frame to frame (both camera/g72x). MPEG4-GENERIC is AAC
// (libavcodec), set up from the SDP's "config" (the AudioSpecificConfig in
// hex) or, without one, as AAC LC at 8000 Hz, mono; whatever the camera's
// rate and channels, libswresample brings it to the same 16-bit mono
// 8000 Hz as the others.
#pragma once

#include <vidora_rtsp/rtsp_source.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVFrame;

namespace vidora
{

/* A decoded picture as the decoder left it: its planes, shared with the
 * decoder's pool rather than copied, and never written again. Whoever needs
 * pixels converts it (BgrConverter), on any thread and as often as needed. */
class PictureFrame
{
  public:
    explicit PictureFrame(const AVFrame *frame); /* takes a reference of its own */
    PictureFrame(const PictureFrame &) = delete;
    PictureFrame &operator=(const PictureFrame &) = delete;
    ~PictureFrame();
    const AVFrame *frame() const { return frame_; }
    int width() const;
    int height() const;

  private:
    AVFrame *frame_;
};

struct DecodedPicture {
    int width = 0, height = 0;
    /* Top-down BGR24, width * 3 bytes a row, no padding; left empty with
     * planes_only. */
    std::vector<uint8_t> bgr;
    /* Asked by the caller: hand the picture over as the decoder's planes in
     * `planes` and convert nothing, so that it is converted once, straight
     * into wherever it is drawn. */
    bool planes_only = false;
    std::shared_ptr<const PictureFrame> planes;
    int64_t time_us = -1;
};

/* The largest picture a video decoder takes on. A stream that declares a
 * larger one (in its H.264 sequence parameter set, MPEG-4 video object
 * layer or JPEG frame header) stops the decoder before anything of that size
 * is allocated: decode() returns -1 from then on. */
struct PictureLimit {
    int width = 4096, height = 4096;
};

/* The width and height a stream declares, from an H.264 SPS NAL unit
 * (without its start code), an MPEG-4 frame holding a video object layer
 * header, or a JPEG file; false when there is none or it cannot be read.
 * H.264 sizes are in whole macroblocks, before cropping. */
bool h264_sps_size(const uint8_t *nal, size_t n, int *width, int *height);
bool mpeg4_vol_size(const uint8_t *p, size_t n, int *width, int *height);
bool jpeg_frame_size(const uint8_t *p, size_t n, int *width, int *height);

struct DecoderCounts {
    uint64_t frames = 0;    /* frames given to decode() */
    uint64_t pictures = 0;  /* pictures (or audio blocks) that came out */
    uint64_t waiting = 0;   /* dropped before the decoder could start */
    uint64_t oversized = 0; /* frames of a stream past the PictureLimit */
    uint64_t corrupt = 0;   /* dropped because they did not decode cleanly */
};

class VideoDecoder
{
  public:
    /* For a track of codec "H264", "MP4V-ES" or "JPEG"; null for others. */
    static std::unique_ptr<VideoDecoder> create(const RtspTrack &track, PictureLimit limit = {});
    virtual ~VideoDecoder() = default;

    /* 1: a picture is in *pic; 0: none for this frame (waiting, a parameter
     * set, or dropped); -1: the decoder cannot run at all. */
    virtual int decode(const RtspFrame &frame, DecodedPicture *pic) = 0;
    virtual const DecoderCounts &counts() const = 0;
    /* The picture size the track's description announces (H.264: the SPS of
     * its sprop-parameter-sets), before any frame; false when it gives none. */
    virtual bool announced_size(int *, int *) const { return false; }
    /* Why decode() returns -1, told for the user ("its pictures of 8192 x
     * 8192 are larger than ..."); empty while it does not. */
    virtual std::string refusal() const { return {}; }
};

class AudioDecoder
{
  public:
    /* For a track of codec "PCMU", "G726-32" or "MPEG4-GENERIC"; null for
     * others. */
    static std::unique_ptr<AudioDecoder> create(const RtspTrack &track);
    virtual ~AudioDecoder() = default;

    /* PCM (16-bit little-endian, mono, 8000 samples a second) of one frame
     * into *pcm. Returns the number of bytes; 0 for an empty frame or one
     * that did not decode (skipped, counted as corrupt); -1 when the
     * decoder could not be created (AAC: it is tried again with the next
     * frame). */
    virtual int decode(const RtspFrame &frame, std::vector<uint8_t> *pcm) = 0;
    /* The viewer's codec code: 0 for G.711 µ-law, 98 for G.726, 103 for
     * AAC. */
    virtual int codec_code() const = 0;
    virtual const DecoderCounts &counts() const = 0;
};

} // namespace vidora
