#include <vidora_rtsp/bgr_convert.h>
#include <vidora_rtsp/media_decoder.h>

#include <g72x/g72x.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/base64.h>
#include <libavutil/imgutils.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cambase/base.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <atomic>
#include <mutex>
#include <syslog.h>

namespace vidora
{

namespace
{

const uint8_t kStartCode[4] = {0, 0, 0, 1};

/* libavcodec's own messages. Left to itself it writes on standard error,
 * one line a frame for a stream it cannot decode (hundreds a minute of AAC
 * it does not understand); here its failures go to the control's log, and
 * of a run of failing frames only the first is written. The run ends at the
 * next frame some decoder decodes. Warnings and chatter below errors are
 * not failures and go nowhere. */
std::atomic<bool> av_in_run{false};

void on_av_log(void *avcl, int level, const char *fmt, va_list vl)
{
    if (level > AV_LOG_ERROR)
        return;
    char line[512];
    int prefix = 1;
    av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &prefix);
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = 0;
    if (av_in_run.exchange(true))
        return;
    cam_syslog(LOG_ERR, "vidora decoder: %s (further failures of this run are not logged)", line);
}

/* Every decoder is made through here: libav's messages take our way from
 * the first one on. */
void route_av_log()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(on_av_log); });
}

/* A frame decoded: the failures before it were one run. */
void av_run_ended()
{
    av_in_run.store(false, std::memory_order_relaxed);
}

/* The NAL units of an H.264 access unit in byte-stream form. */
std::vector<std::pair<const uint8_t *, size_t>> split_nal_units(const uint8_t *p, size_t n)
{
    std::vector<std::pair<const uint8_t *, size_t>> units;
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= n) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                /* A four-byte start code leaves its leading zero behind. */
                while (end > start && p[end - 1] == 0)
                    end--;
                units.emplace_back(p + start, end - start);
            }
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    if (start != SIZE_MAX && start < n)
        units.emplace_back(p + start, n - start);
    return units;
}

// The JPEG ("j") pixel formats are their plain twins at full range.
// swscale converts them with a warning for every picture and never finds
// its cached context for them again, so they are named plainly here.
AVPixelFormat plain_format(AVPixelFormat format, bool *full)
{
    static const std::pair<AVPixelFormat, AVPixelFormat> kTwins[] = {
        {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P}, {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV422P},
        {AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV444P}, {AV_PIX_FMT_YUVJ440P, AV_PIX_FMT_YUV440P},
        {AV_PIX_FMT_YUVJ411P, AV_PIX_FMT_YUV411P},
    };
    for (const auto &[jpeg, plain] : kTwins) {
        if (format == jpeg) {
            *full = true;
            return plain;
        }
    }
    return format;
}

} // namespace

namespace
{

// The same planes with an alpha plane beside them: read so, with a plane of
// zeros, they convert to 32-bit pixels whose fourth byte is already 0.
AVPixelFormat alpha_twin(AVPixelFormat format)
{
    switch (format) {
    case AV_PIX_FMT_YUV420P:
        return AV_PIX_FMT_YUVA420P;
    case AV_PIX_FMT_YUV422P:
        return AV_PIX_FMT_YUVA422P;
    case AV_PIX_FMT_YUV444P:
        return AV_PIX_FMT_YUVA444P;
    default:
        return AV_PIX_FMT_NONE;
    }
}

// The rows of a picture whose every row is a whole number of libswscale's
// vector blocks (and aligned as it wants them) take its output directly.
constexpr int kBlockPixels = 16;

} // namespace

PictureFrame::PictureFrame(const AVFrame *frame) : frame_(av_frame_clone(frame)) {}

PictureFrame::~PictureFrame()
{
    av_frame_free(&frame_);
}

int PictureFrame::width() const
{
    return frame_ ? frame_->width : 0;
}

int PictureFrame::height() const
{
    return frame_ ? frame_->height : 0;
}

BgrConverter::~BgrConverter()
{
    sws_freeContext(sws_);
    av_free(scratch_);
    av_free(zeros_);
}

bool BgrConverter::prepare(const AVFrame *frame, PixelLayout layout)
{
    const int w = frame->width, h = frame->height;
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384)
        return false;
    bool full = frame->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat format = plain_format((AVPixelFormat)frame->format, &full);
    if (sws_ && w == width_ && h == height_ && format == format_ && full == full_ &&
        layout == layout_)
        return true;
    sws_freeContext(sws_);
    sws_ = nullptr;
    av_freep(&scratch_);
    av_freep(&zeros_);
    width_ = height_ = 0;
    AVPixelFormat from = format, to = AV_PIX_FMT_BGR24;
    if (layout == PixelLayout::bgr32) {
        to = AV_PIX_FMT_BGRA;
        if (alpha_twin(format) != AV_PIX_FMT_NONE) {
            from = alpha_twin(format);
            zeros_step_ = FFALIGN(w, 64);
            zeros_ = (uint8_t *)av_mallocz((size_t)zeros_step_ * h);
            if (!zeros_)
                return false;
        }
    }
    sws_ = sws_getContext(w, h, from, w, h, to, SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws_)
        return false;
    int *inv, *table, srcRange, dstRange, brightness, contrast, saturation;
    if (full && sws_getColorspaceDetails(sws_, &inv, &srcRange, &table, &dstRange, &brightness,
                                         &contrast, &saturation) >= 0)
        sws_setColorspaceDetails(sws_, inv, 1, table, dstRange, brightness, contrast, saturation);
    width_ = w;
    height_ = h;
    format_ = format;
    full_ = full;
    layout_ = layout;
    return true;
}

bool BgrConverter::prepare(int width, int height, PixelLayout layout)
{
    AVFrame *frame = av_frame_alloc();
    if (!frame)
        return false;
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_YUV420P;
    const bool ok = prepare(frame, layout);
    av_frame_free(&frame);
    return ok;
}

bool BgrConverter::convert(const AVFrame *frame, uint8_t *dst)
{
    return convert(frame, PixelLayout::bgr24, dst, (size_t)frame->width * 3, false, false);
}

bool BgrConverter::convert(const AVFrame *frame, PixelLayout layout, uint8_t *dst, size_t stride,
                           bool upsideDown, bool mirror)
{
    if (!prepare(frame, layout))
        return false;
    const int w = width_, h = height_;
    const size_t bytes = layout == PixelLayout::bgr32 ? 4 : 3, row = (size_t)w * bytes;
    if (stride < row || stride > INT_MAX)
        return false;
    const bool direct =
        w % kBlockPixels == 0 && stride % 16 == 0 && reinterpret_cast<uintptr_t>(dst) % 16 == 0;
    if (!direct && !scratch_) {
        /* Rows rounded up to whole 64-byte blocks, plus a spare row and a
         * block of slack for the vector code's last store. */
        scratch_step_ = FFALIGN(w * 4, 64) + 64;
        scratch_ = (uint8_t *)av_malloc((size_t)scratch_step_ * (h + 1) + 64);
        if (!scratch_)
            return false;
    }
    uint8_t *out[4] = {scratch_, nullptr, nullptr, nullptr};
    int out_step[4] = {scratch_step_, 0, 0, 0};
    if (direct) {
        /* Upside down by a negative step from the last row up. */
        out[0] = upsideDown ? dst + stride * (size_t)(h - 1) : dst;
        out_step[0] = upsideDown ? -(int)stride : (int)stride;
    }
    const uint8_t *in[4] = {frame->data[0], frame->data[1], frame->data[2], frame->data[3]};
    int in_step[4] = {frame->linesize[0], frame->linesize[1], frame->linesize[2],
                      frame->linesize[3]};
    if (zeros_) {
        in[3] = zeros_;
        in_step[3] = zeros_step_;
    }
    if (sws_scale(sws_, in, in_step, 0, h, out, out_step) != h)
        return false;
    for (int y = 0; y < h; y++) {
        uint8_t *to = dst + stride * (size_t)(upsideDown && !direct ? h - 1 - y : y);
        if (!direct)
            memcpy(to, scratch_ + (size_t)scratch_step_ * y, row);
        if (layout == PixelLayout::bgr32 && !zeros_)
            for (int x = 0; x < w; x++)
                to[(size_t)x * 4 + 3] = 0;
        if (mirror)
            for (int l = 0, r = w - 1; l < r; l++, r--)
                std::swap_ranges(to + (size_t)l * bytes, to + (size_t)(l + 1) * bytes,
                                 to + (size_t)r * bytes);
    }
    return true;
}

namespace
{

/* Bits of a header, most significant first; reads past the end fail. */
class BitReader
{
  public:
    BitReader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool ok() const { return ok_; }
    uint32_t bits(int count)
    {
        uint32_t v = 0;
        for (int i = 0; i < count; i++) {
            if (at_ >= n_ * 8) {
                ok_ = false;
                return 0;
            }
            v = v << 1 | ((p_[at_ / 8] >> (7 - at_ % 8)) & 1);
            at_++;
        }
        return v;
    }
    /* Exp-Golomb, unsigned; more than 31 leading zeros is no number. */
    uint32_t ue()
    {
        int zeros = 0;
        while (ok_ && bits(1) == 0)
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        return zeros == 0 ? 0 : (uint32_t)((1ull << zeros) - 1 + bits(zeros));
    }
    int32_t se()
    {
        uint32_t k = ue();
        return k & 1 ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
    }

  private:
    const uint8_t *p_;
    size_t n_;
    size_t at_ = 0;
    bool ok_ = true;
};

} // namespace

bool h264_sps_size(const uint8_t *nal, size_t n, int *width, int *height)
{
    if (n < 4 || (nal[0] & 0x1f) != 7)
        return false;
    /* The payload without its emulation prevention bytes (00 00 03). */
    std::vector<uint8_t> rbsp;
    rbsp.reserve(std::min<size_t>(n, 256));
    for (size_t i = 1, zeros = 0; i < n && rbsp.size() < 256; i++) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(nal[i]);
    }
    BitReader b(rbsp.data(), rbsp.size());
    const uint32_t profile = b.bits(8);
    b.bits(16); /* constraint flags, level */
    b.ue();     /* seq_parameter_set_id */
    uint32_t chroma = 1;
    static const uint32_t kHighProfiles[] = {100, 110, 122, 244, 44,  83, 86,
                                             118, 128, 138, 139, 134, 135};
    if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), profile) !=
        std::end(kHighProfiles)) {
        chroma = b.ue();
        if (chroma == 3)
            b.bits(1);
        b.ue();
        b.ue();
        b.bits(1);
        if (b.bits(1)) { /* scaling matrices */
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && b.ok(); i++) {
                if (!b.bits(1))
                    continue;
                int last = 8, next = 8;
                for (int j = 0; j < (i < 6 ? 16 : 64) && b.ok(); j++) {
                    if (next != 0) {
                        const int32_t delta = b.se();
                        if (delta < -128 || delta > 127)
                            return false; /* no SPS says this */
                        next = (last + delta + 256) % 256;
                    }
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    b.ue(); /* log2_max_frame_num_minus4 */
    const uint32_t poc_type = b.ue();
    if (poc_type == 0) {
        b.ue();
    } else if (poc_type == 1) {
        b.bits(1);
        b.se();
        b.se();
        const uint32_t cycle = b.ue();
        for (uint32_t i = 0; i < cycle && i < 256 && b.ok(); i++)
            b.se();
    }
    b.ue(); /* max_num_ref_frames */
    b.bits(1);
    const uint64_t mbs_wide = (uint64_t)b.ue() + 1, map_units_high = (uint64_t)b.ue() + 1;
    const uint32_t frame_mbs_only = b.bits(1);
    if (!frame_mbs_only)
        b.bits(1);
    b.bits(1); /* direct_8x8_inference */
    uint64_t crop_w = 0, crop_h = 0;
    if (b.bits(1)) {
        const uint64_t unit_x = chroma == 1 || chroma == 2 ? 2 : 1;
        const uint64_t unit_y = (chroma == 1 ? 2 : 1) * (frame_mbs_only ? 1 : 2);
        const uint64_t left = b.ue(), right = b.ue(), top = b.ue(), bottom = b.ue();
        crop_w = unit_x * (left + right);
        crop_h = unit_y * (top + bottom);
    }
    if (!b.ok())
        return false;
    uint64_t w = mbs_wide * 16, h = map_units_high * 16 * (frame_mbs_only ? 1 : 2);
    w = crop_w < w ? w - crop_w : w;
    h = crop_h < h ? h - crop_h : h;
    *width = (int)std::min<uint64_t>(w, INT32_MAX);
    *height = (int)std::min<uint64_t>(h, INT32_MAX);
    return true;
}

bool mpeg4_vol_size(const uint8_t *p, size_t n, int *width, int *height)
{
    for (size_t i = 0; i + 4 < n; i++) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1 || (p[i + 3] & 0xf0) != 0x20)
            continue;
        BitReader b(p + i + 4, n - i - 4);
        b.bits(1); /* random_accessible_vol */
        b.bits(8); /* video_object_type_indication */
        uint32_t verid = 1;
        if (b.bits(1)) {
            verid = b.bits(4);
            b.bits(3);
        }
        if (b.bits(4) == 15) /* extended pixel aspect ratio */
            b.bits(16);
        if (b.bits(1)) { /* vol_control_parameters */
            b.bits(3);
            if (b.bits(1)) /* vbv_parameters */
                b.bits(79);
        }
        const uint32_t shape = b.bits(2);
        if (shape == 3 && verid != 1)
            b.bits(4);
        b.bits(1);
        const uint32_t resolution = b.bits(16);
        b.bits(1);
        if (b.bits(1)) { /* fixed_vop_rate */
            int bits = 1;
            while (bits < 16 && (1u << bits) < resolution)
                bits++;
            b.bits(bits);
        }
        if (shape != 0) /* not rectangular: no size given */
            return false;
        b.bits(1);
        const int w = (int)b.bits(13);
        b.bits(1);
        const int h = (int)b.bits(13);
        if (!b.ok())
            return false;
        *width = w;
        *height = h;
        return true;
    }
    return false;
}

bool jpeg_frame_size(const uint8_t *p, size_t n, int *width, int *height)
{
    if (n < 4 || p[0] != 0xff || p[1] != 0xd8)
        return false;
    size_t i = 2;
    while (i + 4 <= n) {
        if (p[i] != 0xff)
            return false;
        const uint8_t marker = p[i + 1];
        if (marker == 0xff) { /* fill byte */
            i++;
            continue;
        }
        const size_t len = (size_t)p[i + 2] << 8 | p[i + 3];
        const bool sof =
            marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (sof) {
            if (len < 7 || i + 9 > n)
                return false;
            *height = p[i + 5] << 8 | p[i + 6];
            *width = p[i + 7] << 8 | p[i + 8];
            return true;
        }
        if (marker == 0xda || marker == 0xd9 || len < 2)
            return false;
        i += 2 + len;
    }
    return false;
}

namespace
{

bool beyond(const PictureLimit &limit, int w, int h)
{
    return w > limit.width || h > limit.height;
}

std::string too_large(const PictureLimit &limit, int w, int h)
{
    return "its pictures of " + std::to_string(w) + " x " + std::to_string(h) +
           " are larger than the " + std::to_string(limit.width) + " x " +
           std::to_string(limit.height) + " the viewer shows";
}

const char *const kNotStarted = "the video decoder could not be started";

/* One libavcodec decoder with its conversion to BGR24. */
class AvDecoder
{
  public:
    ~AvDecoder()
    {
        avcodec_free_context(&ctx_);
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
    }

    bool open(AVCodecID id, const std::vector<uint8_t> &extradata, const PictureLimit &limit)
    {
        const AVCodec *codec = avcodec_find_decoder(id);
        if (!codec)
            return false;
        ctx_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
        if (!ctx_ || !frame_ || !pkt_)
            return false;
        if (!extradata.empty()) {
            ctx_->extradata =
                (uint8_t *)av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE);
            if (!ctx_->extradata)
                return false;
            memcpy(ctx_->extradata, extradata.data(), extradata.size());
            ctx_->extradata_size = (int)extradata.size();
        }
        /* A picture out for every frame in: no frame threads, no reorder
         * delay (the cameras send no B-frames). */
        ctx_->thread_count = 1;
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        /* Whatever a header our own reading missed declares, libavcodec
         * allocates no picture past the limit either. */
        /* (The decoders' own buffers have edges and alignment beyond the
         * picture: MPEG-4 asks 320 x 280 for a 176 x 144 picture.) */
        ctx_->max_pixels = (int64_t)(limit.width + 160) * (limit.height + 160) * 2;
        limit_ = limit;
        return avcodec_open2(ctx_, codec, nullptr) == 0;
    }

    /* Has the decoder's picture pool hold count pictures of width x height
     * (as the decoder allocates them: whole macroblocks) ahead of the first
     * frame. The pool's memory is then touched while the session is set up
     * rather than page by page under the first pictures, which costs
     * milliseconds a megabyte on some machines. A wrong guess costs only the
     * memory: the pool is made anew for the pictures the stream brings. */
    void prefill_pictures(int width, int height, AVPixelFormat format, int count)
    {
        if (ctx_->get_buffer2 != avcodec_default_get_buffer2)
            return;
        /* The pool's line sizes follow the context's format. */
        const AVPixelFormat was = ctx_->pix_fmt;
        ctx_->pix_fmt = format;
        std::vector<AVFrame *> held;
        for (int i = 0; i < count; i++) {
            AVFrame *f = av_frame_alloc();
            if (!f)
                break;
            f->format = format;
            f->width = width;
            f->height = height;
            if (avcodec_default_get_buffer2(ctx_, f, AV_GET_BUFFER_FLAG_REF) < 0) {
                av_frame_free(&f);
                break;
            }
            held.push_back(f);
        }
        /* Back into the pool, which keeps them for the decoder. */
        for (AVFrame *&f : held)
            av_frame_free(&f);
        ctx_->pix_fmt = was;
    }

    /* 1 picture, 0 none yet, -2 the frame did not decode cleanly, -3 the
     * picture is past the limit (a header our probes could not read
     * declared it, and the decoder's own bound has room for edges). */
    int decode(const uint8_t *data, size_t n, int64_t time_us, DecodedPicture *pic)
    {
        // Nothing to decode: an empty frame's data may be a null pointer,
        // which memcpy must not be given, and libavcodec refuses an empty
        // packet anyway.
        if (n == 0)
            return 0;
        if (av_new_packet(pkt_, (int)n) != 0)
            return -2;
        memcpy(pkt_->data, data, n);
        int rc = avcodec_send_packet(ctx_, pkt_);
        av_packet_unref(pkt_);
        if (rc < 0 && rc != AVERROR(EAGAIN))
            return -2;
        rc = avcodec_receive_frame(ctx_, frame_);
        if (rc == AVERROR(EAGAIN))
            return 0;
        if (rc < 0)
            return -2;
        int result = -2;
        if (beyond(limit_, frame_->width, frame_->height)) {
            result = -3;
            refused_width = frame_->width;
            refused_height = frame_->height;
        } else if (frame_->decode_error_flags == 0 && !(frame_->flags & AV_FRAME_FLAG_CORRUPT) &&
                   to_bgr(pic))
            result = 1;
        pic->time_us = time_us;
        av_frame_unref(frame_);
        return result;
    }

  private:
    bool to_bgr(DecodedPicture *pic)
    {
        int w = frame_->width, h = frame_->height;
        if (w <= 0 || h <= 0)
            return false;
        pic->width = w;
        pic->height = h;
        if (pic->planes_only) {
            /* Planes no converter takes are not handed on to be drawn. */
            bool full = false;
            if (!sws_isSupportedInput(plain_format((AVPixelFormat)frame_->format, &full)))
                return false;
            pic->bgr.clear();
            pic->planes = std::make_shared<PictureFrame>(frame_);
            return pic->planes->frame() != nullptr;
        }
        pic->bgr.resize((size_t)w * h * 3);
        return bgr_.convert(frame_, pic->bgr.data());
    }

    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *pkt_ = nullptr;

  public:
    int refused_width = 0, refused_height = 0; /* of the picture decode() refused with -3 */

  private:
    PictureLimit limit_;
    BgrConverter bgr_;
};

class H264Decoder : public VideoDecoder
{
  public:
    H264Decoder(const RtspTrack &track, PictureLimit limit) : limit_(limit)
    {
        /* sprop-parameter-sets: base64 NAL units separated by commas. */
        auto it = track.params.find("sprop-parameter-sets");
        if (it == track.params.end())
            return;
        std::string sets = it->second;
        size_t pos = 0;
        while (pos <= sets.size()) {
            size_t comma = sets.find(',', pos);
            std::string b64 =
                sets.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            std::vector<uint8_t> nal(b64.size());
            int n = av_base64_decode(nal.data(), b64.c_str(), (int)nal.size());
            if (n > 0) {
                nal.resize((size_t)n);
                remember(nal.data(), nal.size());
            }
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
        /* With the description's parameter sets the decoder is made now, not
         * by the first frame: the first picture waits for its decoding alone. */
        if (oversized_ || sps_.empty() || pps_.empty() || !start())
            return;
        /* Two pictures: the first, kept as the reference of the second. */
        int w = 0, h = 0;
        if (announced_size(&w, &h))
            dec_->prefill_pictures(FFALIGN(w, 16), FFALIGN(h, 16), AV_PIX_FMT_YUV420P, 2);
    }

    int decode(const RtspFrame &frame, DecodedPicture *pic) override
    {
        counts_.frames++;
        if (failed_ || oversized_) {
            counts_.oversized += oversized_;
            return -1;
        }
        bool idr = false, slice = false;
        for (auto [p, n] : split_nal_units(frame.data.data(), frame.data.size())) {
            if (n == 0)
                continue;
            int type = p[0] & 0x1f;
            remember(p, n);
            idr |= type == 5;
            slice |= type >= 1 && type <= 5;
        }
        if (oversized_) {
            counts_.oversized++;
            return -1;
        }
        if (!dec_) {
            if (sps_.empty() || pps_.empty()) {
                counts_.waiting++;
                return 0;
            }
            if (!start())
                return -1;
        }
        if (waiting_idr_ && !idr) {
            counts_.waiting++;
            return 0;
        }
        waiting_idr_ = false;
        if (!slice)
            return 0; /* parameter sets or SEI alone: nothing to show */
        int rc = dec_->decode(frame.data.data(), frame.data.size(), frame.time_us, pic);
        if (rc == -3) {
            oversized_ = true;
            refusal_ = too_large(limit_, dec_->refused_width, dec_->refused_height);
            counts_.oversized++;
            return -1;
        }
        if (rc == -2) {
            counts_.corrupt++;
            return 0;
        }
        counts_.pictures += rc == 1;
        if (rc == 1)
            av_run_ended();
        return rc;
    }

    const DecoderCounts &counts() const override { return counts_; }

    bool announced_size(int *width, int *height) const override
    {
        return !sps_.empty() && h264_sps_size(sps_.data(), sps_.size(), width, height);
    }

    std::string refusal() const override { return refusal_; }

  private:
    /* The decoder, from the parameter sets known; false (for good) when it
     * cannot be made. */
    bool start()
    {
        std::vector<uint8_t> extra(kStartCode, kStartCode + 4);
        extra.insert(extra.end(), sps_.begin(), sps_.end());
        extra.insert(extra.end(), kStartCode, kStartCode + 4);
        extra.insert(extra.end(), pps_.begin(), pps_.end());
        dec_ = std::make_unique<AvDecoder>();
        if (dec_->open(AV_CODEC_ID_H264, extra, limit_))
            return true;
        failed_ = true;
        refusal_ = kNotStarted;
        return false;
    }

    void remember(const uint8_t *p, size_t n)
    {
        int type = p[0] & 0x1f;
        int w = 0, h = 0;
        /* An SPS that cannot be read is left to the decoder, which refuses
         * it; one past the limit never reaches the decoder. */
        if (type == 7 && h264_sps_size(p, n, &w, &h) && beyond(limit_, w, h)) {
            if (!oversized_)
                refusal_ = too_large(limit_, w, h);
            oversized_ = true;
        } else if (type == 7)
            sps_.assign(p, p + n);
        else if (type == 8)
            pps_.assign(p, p + n);
    }

    PictureLimit limit_;
    std::vector<uint8_t> sps_, pps_;
    std::unique_ptr<AvDecoder> dec_;
    bool waiting_idr_ = true;
    bool failed_ = false;
    bool oversized_ = false;
    std::string refusal_;
    DecoderCounts counts_;
};

/* MPEG-4 part 2 and JPEG: one decoder, started by the first frame that can
 * start it. */
class PlainDecoder : public VideoDecoder
{
  public:
    PlainDecoder(AVCodecID id, PictureLimit limit) : id_(id), limit_(limit) {}

    int decode(const RtspFrame &frame, DecodedPicture *pic) override
    {
        counts_.frames++;
        if (failed_)
            return -1;
        const std::vector<uint8_t> &d = frame.data;
        int w = 0, h = 0;
        const bool sized = id_ == AV_CODEC_ID_MPEG4 ? mpeg4_vol_size(d.data(), d.size(), &w, &h)
                                                    : jpeg_frame_size(d.data(), d.size(), &w, &h);
        if (oversized_ || (sized && beyond(limit_, w, h))) {
            if (!oversized_)
                refusal_ = too_large(limit_, w, h);
            oversized_ = true;
            counts_.oversized++;
            return -1;
        }
        if (!dec_) {
            if (id_ == AV_CODEC_ID_MPEG4 && !starts_with_configuration(d)) {
                counts_.waiting++;
                return 0;
            }
            dec_ = std::make_unique<AvDecoder>();
            if (!dec_->open(id_, {}, limit_)) {
                failed_ = true;
                refusal_ = kNotStarted;
                return -1;
            }
        }
        int rc = id_ == AV_CODEC_ID_MJPEG && !whole_jpeg(d)
                     ? -2
                     : dec_->decode(d.data(), d.size(), frame.time_us, pic);
        if (rc == -3) {
            oversized_ = true;
            refusal_ = too_large(limit_, dec_->refused_width, dec_->refused_height);
            counts_.oversized++;
            return -1;
        }
        if (rc == -2) {
            counts_.corrupt++;
            return 0;
        }
        counts_.pictures += rc == 1;
        if (rc == 1)
            av_run_ended();
        return rc;
    }

    const DecoderCounts &counts() const override { return counts_; }
    std::string refusal() const override { return refusal_; }

  private:
    /* A visual object sequence (B0) or video object (00-1F) start code. */
    static bool starts_with_configuration(const std::vector<uint8_t> &d)
    {
        return d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 1 &&
               (d[3] == 0xb0 || d[3] <= 0x1f);
    }

    /* The JPEG decoder makes up a missing end and shows a cut picture as
     * if it were whole. */
    static bool whole_jpeg(const std::vector<uint8_t> &d)
    {
        size_t n = d.size();
        return n >= 4 && d[0] == 0xff && d[1] == 0xd8 && d[n - 2] == 0xff && d[n - 1] == 0xd9;
    }

    AVCodecID id_;
    PictureLimit limit_;
    std::unique_ptr<AvDecoder> dec_;
    bool failed_ = false;
    bool oversized_ = false;
    std::string refusal_;
    DecoderCounts counts_;
};

class G711Decoder : public AudioDecoder
{
  public:
    int decode(const RtspFrame &frame, std::vector<uint8_t> *pcm) override
    {
        counts_.frames++;
        pcm->resize(frame.data.size() * 2);
        int n = frame.data.empty()
                    ? 0
                    : ulaw_decode_block(frame.data.data(), (int)frame.data.size(), pcm->data());
        counts_.pictures += n > 0;
        return n;
    }
    int codec_code() const override { return 0; }
    const DecoderCounts &counts() const override { return counts_; }

  private:
    DecoderCounts counts_;
};

class G726Decoder : public AudioDecoder
{
  public:
    G726Decoder() { g726_setup(&state_, 32000); }
    ~G726Decoder() override { g726_release(&state_); }

    int decode(const RtspFrame &frame, std::vector<uint8_t> *pcm) override
    {
        counts_.frames++;
        /* Two 4-bit codes a byte: two samples, four bytes of PCM. */
        pcm->resize(frame.data.size() * 4);
        int samples = frame.data.empty() ? 0
                                         : g726_decode_block(&state_, frame.data.data(),
                                                             (int)frame.data.size(), pcm->data());
        pcm->resize((size_t)samples * 2);
        counts_.pictures += samples > 0;
        return samples * 2;
    }
    int codec_code() const override { return 98; }
    const DecoderCounts &counts() const override { return counts_; }

  private:
    g726_state state_;
    DecoderCounts counts_;
};

/* AAC as the camera sends it in MPEG4-GENERIC: one raw access unit a frame.
 * The decoder is set up from the SDP's AudioSpecificConfig, so that a camera
 * sending 16 kHz or stereo is heard as it is; without one it is taken for
 * what the cameras send by default. Whatever comes out is brought to the
 * viewer's 16-bit mono at 8000 Hz. */
class AacDecoder : public AudioDecoder
{
  public:
    /* AAC LC, 8000 Hz, one channel. */
    static constexpr uint8_t kDefaultConfig[2] = {0x15, 0x88};
    /* The largest frame taken: the sink's receive buffer. */
    static constexpr size_t kMaxFrame = 50000;

    explicit AacDecoder(const RtspTrack &track)
    {
        auto it = track.params.find("config");
        if (it == track.params.end() || it->second.empty())
            config_.assign(kDefaultConfig, kDefaultConfig + sizeof kDefaultConfig);
        else if (!parse_hex(it->second, &config_))
            config_.clear(); /* unusable: the decoder cannot be made from it */
    }
    ~AacDecoder() override
    {
        avcodec_free_context(&ctx_);
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        swr_free(&swr_);
        av_channel_layout_uninit(&in_layout_);
    }

    int decode(const RtspFrame &frame, std::vector<uint8_t> *pcm) override
    {
        counts_.frames++;
        pcm->clear();
        if (!ctx_ && !open()) {
            counts_.waiting++;
            return -1;
        }
        if (frame.data.empty())
            return 0;
        if (frame.data.size() > kMaxFrame || av_new_packet(pkt_, (int)frame.data.size()) != 0) {
            counts_.corrupt++;
            return 0;
        }
        memcpy(pkt_->data, frame.data.data(), frame.data.size());
        int rc = avcodec_send_packet(ctx_, pkt_);
        av_packet_unref(pkt_);
        if (rc < 0) {
            counts_.corrupt++;
            return 0;
        }
        while ((rc = avcodec_receive_frame(ctx_, frame_)) == 0) {
            if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT) ||
                !resample(pcm))
                counts_.corrupt++;
            av_frame_unref(frame_);
        }
        counts_.pictures += !pcm->empty();
        if (!pcm->empty())
            av_run_ended();
        return (int)pcm->size();
    }
    int codec_code() const override { return 103; }
    const DecoderCounts &counts() const override { return counts_; }

  private:
    static bool parse_hex(const std::string &text, std::vector<uint8_t> *out)
    {
        auto nibble = [](char c) {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        /* An AudioSpecificConfig is a few bytes; anything long is not one. */
        if (text.size() % 2 != 0 || text.size() > 128)
            return false;
        out->clear();
        for (size_t i = 0; i < text.size(); i += 2) {
            int hi = nibble(text[i]), lo = nibble(text[i + 1]);
            if (hi < 0 || lo < 0)
                return false;
            out->push_back((uint8_t)(hi << 4 | lo));
        }
        return true;
    }

    bool open()
    {
        if (config_.empty())
            return false;
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
        if (!codec)
            return false;
        ctx_ = avcodec_alloc_context3(codec);
        if (!frame_)
            frame_ = av_frame_alloc();
        if (!pkt_)
            pkt_ = av_packet_alloc();
        if (ctx_ && frame_ && pkt_) {
            ctx_->extradata = (uint8_t *)av_mallocz(config_.size() + AV_INPUT_BUFFER_PADDING_SIZE);
            if (ctx_->extradata) {
                memcpy(ctx_->extradata, config_.data(), config_.size());
                ctx_->extradata_size = (int)config_.size();
                ctx_->thread_count = 1;
                if (avcodec_open2(ctx_, codec, nullptr) == 0)
                    return true;
            }
        }
        avcodec_free_context(&ctx_);
        return false;
    }

    /* Appends the decoded frame to *pcm as 16-bit mono at 8000 Hz. */
    bool resample(std::vector<uint8_t> *pcm)
    {
        const int rate = frame_->sample_rate, in = frame_->nb_samples;
        const int channels = frame_->ch_layout.nb_channels;
        if (rate <= 0 || rate > 192000 || in <= 0 || channels <= 0 || channels > 8)
            return false;
        AVChannelLayout layout{};
        if (frame_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&layout, channels);
        else if (av_channel_layout_copy(&layout, &frame_->ch_layout) < 0)
            return false;
        if (!swr_ || rate != in_rate_ || frame_->format != in_format_ ||
            av_channel_layout_compare(&layout, &in_layout_) != 0) {
            swr_free(&swr_);
            av_channel_layout_uninit(&in_layout_);
            AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
            if (swr_alloc_set_opts2(&swr_, &mono, AV_SAMPLE_FMT_S16, kRate, &layout,
                                    (AVSampleFormat)frame_->format, rate, 0, nullptr) < 0 ||
                swr_init(swr_) < 0) {
                swr_free(&swr_);
                av_channel_layout_uninit(&layout);
                return false;
            }
            in_rate_ = rate;
            in_format_ = frame_->format;
            in_layout_ = layout;
        } else {
            av_channel_layout_uninit(&layout);
        }
        const int room = swr_get_out_samples(swr_, in);
        if (room <= 0)
            return false;
        const size_t at = pcm->size();
        pcm->resize(at + (size_t)room * 2);
        uint8_t *out = pcm->data() + at;
        const int got = swr_convert(swr_, &out, room, (const uint8_t **)frame_->extended_data, in);
        pcm->resize(at + (size_t)std::max(got, 0) * 2);
        return got >= 0;
    }

    static constexpr int kRate = 8000;
    std::vector<uint8_t> config_;
    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *pkt_ = nullptr;
    SwrContext *swr_ = nullptr;
    int in_rate_ = 0, in_format_ = -1;
    AVChannelLayout in_layout_{};
    DecoderCounts counts_;
};

} // namespace

std::unique_ptr<VideoDecoder> VideoDecoder::create(const RtspTrack &track, PictureLimit limit)
{
    route_av_log();
    if (track.codec == "H264")
        return std::make_unique<H264Decoder>(track, limit);
    if (track.codec == "MP4V-ES")
        return std::make_unique<PlainDecoder>(AV_CODEC_ID_MPEG4, limit);
    if (track.codec == "JPEG")
        return std::make_unique<PlainDecoder>(AV_CODEC_ID_MJPEG, limit);
    return nullptr;
}

std::unique_ptr<AudioDecoder> AudioDecoder::create(const RtspTrack &track)
{
    route_av_log();
    if (track.codec == "PCMU")
        return std::make_unique<G711Decoder>();
    if (track.codec == "G726-32")
        return std::make_unique<G726Decoder>();
    if (track.codec == "MPEG4-GENERIC")
        return std::make_unique<AacDecoder>(track);
    return nullptr;
}

} // namespace vidora
