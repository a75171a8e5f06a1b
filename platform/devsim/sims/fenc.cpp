// The chip's MPEG-4 encoder /dev/fenc, on libavcodec's mpeg4 encoder. The
// daemon decides every frame's quantiser and which frames are intra, so the
// encoder is set up to obey: no B-frames, one thread, bit-exact, no scene-cut
// intra frames, a quantiser forced per frame. A key frame begins at the video
// object start code (00 00 01 00): the visual object sequence before it is
// the daemon's to write. The set-up and frame records are checked as the
// driver would check them; every frame's quantiser, type and size go to the
// request log.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

#include <devsim/devsim.h>
#include <devsim/fmpeg4.h>

#include "encoder_sim.h"

namespace
{

// Name under which every refusal and log line of this device appears.
constexpr const char *SIM = "fenc";

// Per-open state. It is made by encoder_sim_open_state at open and fetched again by
// encoder_sim_state in ioctl and close. A non-null ctx marks it as set up, and fenc_frame refuses
// to run until then.
struct EncState {
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    // Copy of the accepted set-up record. fenc_frame reads the full picture width, height and
    // roi_enable from it on every frame.
    Fmpeg4EncParam param = {};
    int enc_width = 0, enc_height = 0; /* the picture encoded (the ROI when on) */
    // Frames handed to the encoder so far. It serves as both the log frame number and the pts, and
    // it is counted even when the frame's packet is later dropped.
    uint64_t frames = 0;
    // Printed as enc= in each log line.
    int id = 0;
};

int fenc_open(void *priv, const char *path, int)
{
    return encoder_sim_open_state<EncState>(priv, SIM, path, "/dev/fenc");
}

int bad(const char *what, uint32_t value)
{
    return encoder_sim_refuse_setup(SIM, what, value);
}

int fenc_init(EncState *s, const Fmpeg4EncParam *p)
{
    // A second set-up is refused rather than replacing the open codec, so one open keeps one
    // stream until close.
    if (s->ctx)
        return bad("already set up", 0);
    if (p->word0 != FMPEG4_INIT_WORD0 || p->word11 != 0 || p->word12 != 0 || p->word13 != 1 ||
        p->word14 != 0 || p->word15 != 0)
        return bad("constant words", p->word0);
    // The refused value packs both sizes into one number. For example, 640x480 is reported as
    // 6400480.
    if (p->width == 0 || p->height == 0 || p->width % 16 || p->height % 16 || p->width > 2048 ||
        p->height > 2048)
        return bad("size", p->width * 10000 + p->height);
    // The time base is rate_incr/rate_base seconds and the frame rate is its inverse. For example,
    // base 30 and incr 1 give a time base of 1/30 and 30 frames per second.
    if (p->rate_incr < 1 || p->rate_base < 1 || p->rate_base > 65535)
        return bad("frame rate", p->rate_base);
    if (p->gop < 1)
        return bad("gop", p->gop);
    int ew = (int)p->width, eh = (int)p->height;
    // With a region of interest, the encoder is sized to the region, which must be macroblock
    // aligned and inside the full picture. For example, a 640x480 picture with a 320x240 region at
    // 16,16 is encoded at 320x240.
    if (p->roi_enable) {
        if (p->roi_width == 0 || p->roi_height == 0 || p->roi_width % 16 || p->roi_height % 16 ||
            p->roi_x % 16 || p->roi_y % 16 || p->roi_x + p->roi_width > p->width ||
            p->roi_y + p->roi_height > p->height)
            return bad("region of interest", p->roi_width * 10000 + p->roi_height);
        ew = (int)p->roi_width;
        eh = (int)p->roi_height;
    }
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!codec)
        return bad("no mpeg4 encoder", 0);
    AVCodecContext *c = avcodec_alloc_context3(codec);
    if (!c)
        return bad("memory", 0);
    c->width = ew;
    c->height = eh;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{(int)p->rate_incr, (int)p->rate_base};
    c->framerate = AVRational{(int)p->rate_base, (int)p->rate_incr};
    c->gop_size = 600; /* intra frames only when asked */
    c->max_b_frames = 0;
    c->thread_count = 1;
    // QSCALE makes the encoder take each frame's quality value as its fixed quantiser instead of
    // running rate control.
    c->flags |= AV_CODEC_FLAG_QSCALE | AV_CODEC_FLAG_BITEXACT;
    c->qmin = 1;
    c->qmax = FMPEG4_MAX_QUANT;
    AVDictionary *opts = nullptr;
    // A scene-cut threshold this large keeps the encoder from making intra frames on its own.
    av_dict_set(&opts, "sc_threshold", "1000000000", 0);
    int r = avcodec_open2(c, codec, &opts);
    av_dict_free(&opts);
    if (r < 0) {
        avcodec_free_context(&c);
        // The negated AVERROR gives a positive number for the refusal log.
        return bad("mpeg4 open", (uint32_t)-r);
    }
    s->ctx = c;
    s->frame = av_frame_alloc();
    s->pkt = av_packet_alloc();
    // The frame owns no buffers. Its plane pointers are aimed at the caller's planes on each
    // fenc_frame.
    s->frame->format = AV_PIX_FMT_YUV420P;
    s->frame->width = ew;
    s->frame->height = eh;
    s->param = *p;
    s->enc_width = ew;
    s->enc_height = eh;
    devsim_log(SIM, "ENCODE_INIT %ux%u rate=%u/%u gop=%u roi=%u %u,%u %ux%u enc=%d", p->width,
               p->height, p->rate_base, p->rate_incr, p->gop, p->roi_enable, p->roi_x, p->roi_y,
               p->roi_width, p->roi_height, s->id);
    return 0;
}

int frame_bad(EncState *s, const char *what, long value)
{
    return encoder_sim_refuse_frame(SIM, "frame", s->frames, what, value);
}

/* Where the video object begins (00 00 01 00..1F), or 0 when not found. */
size_t video_object_start(const uint8_t *p, size_t n)
{
    // The loop needs four readable bytes, so it stops at n-3. A start found at offset 0 and no
    // start found both return 0, and in either case nothing is trimmed.
    for (size_t i = 0; i + 3 < n; i++)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] <= 0x1F)
            return i;
    return 0;
}

int fenc_frame(EncState *s, Fmpeg4EncFrame *f)
{
    // The record is checked in full before the injected failure is tried, so a simulated failure
    // only ever hits a valid frame and does not advance the frame count.
    if (!s->ctx)
        return frame_bad(s, "not set up", 0);
    if (f->word2 || f->word3 || f->word9 || f->word12)
        return frame_bad(s, "constant words", f->word2 | f->word3 | f->word9 | f->word12);
    if (f->quant < 1 || f->quant > FMPEG4_MAX_QUANT)
        return frame_bad(s, "quantiser", f->quant);
    if (f->intra > 1)
        return frame_bad(s, "intra request", f->intra);
    if (!f->y || !f->u || !f->v || !f->bitstream || f->bitstream_size == 0)
        return frame_bad(s, "missing buffer", 0);
    if (encoder_sim_frame_fault(SIM, "frame", s->frames))
        return -1;
    // Only the region's position may change per frame; its size is fixed at set-up. For example,
    // with w=640 and a region at rx=32, ry=16, luma starts 16*640+32=10272 bytes in and chroma
    // starts 8*320+16=2576 bytes in.
    uint32_t rx = 0, ry = 0, w = s->param.width;
    if (s->param.roi_enable) {
        rx = f->roi_x;
        ry = f->roi_y;
        if (rx % 16 || ry % 16 || rx + (uint32_t)s->enc_width > w ||
            ry + (uint32_t)s->enc_height > s->param.height)
            return frame_bad(s, "region position", (long)rx * 10000 + ry);
    }
    AVFrame *fr = s->frame;
    fr->data[0] = (uint8_t *)f->y + (size_t)ry * w + rx;
    fr->data[1] = (uint8_t *)f->u + (size_t)(ry / 2) * (w / 2) + rx / 2;
    fr->data[2] = (uint8_t *)f->v + (size_t)(ry / 2) * (w / 2) + rx / 2;
    // The line sizes stay those of the full picture, so the encoder reads the region's rows
    // straight out of the caller's planes without a copy.
    fr->linesize[0] = (int)w;
    fr->linesize[1] = fr->linesize[2] = (int)w / 2;
    fr->pts = (int64_t)s->frames;
    // Because of QSCALE, this lambda becomes the frame's quantiser. For example, quant 5 gives
    // 5*FF_QP2LAMBDA.
    fr->quality = (int)f->quant * FF_QP2LAMBDA;
    bool intra = f->intra == 1;
    // NONE leaves the type to the encoder, which with no B-frames and no scene cuts gives a
    // P-frame.
    fr->pict_type = intra ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    fr->key_frame = intra ? 1 : 0;
    // The number is taken before sending, so a frame that fails to encode still uses up its number
    // and pts.
    uint64_t n = s->frames++;
    // There are no B-frames and one thread, so each frame must come back as a packet at once. A
    // receive that would wait for more input counts as failure.
    if (avcodec_send_frame(s->ctx, fr) < 0 || avcodec_receive_packet(s->ctx, s->pkt) < 0) {
        devsim_log(SIM, "frame %llu: mpeg4 failed", (unsigned long long)n);
        errno = EIO;
        return -1;
    }
    // The type written back and logged comes from the packet's flags, not from the request.
    bool key = (s->pkt->flags & AV_PKT_FLAG_KEY) != 0;
    const uint8_t *data = s->pkt->data;
    size_t size = (size_t)s->pkt->size;
    if (key) {
        size_t vo = video_object_start(data, size);
        data += vo;
        size -= vo;
    }
    int ret = 0;
    // An oversized packet copies nothing and reports length 0 with ENOSPC. The frame count has
    // already advanced.
    if (size > f->bitstream_size) {
        f->length = 0;
        devsim_log(SIM, "frame %llu q=%u type=%s size=%zu enc=%d: over capacity %u, dropped",
                   (unsigned long long)n, f->quant, key ? "I" : "P", size, s->id,
                   f->bitstream_size);
        errno = ENOSPC;
        ret = -1;
    } else {
        memcpy(f->bitstream, data, size);
        f->length = (uint32_t)size;
        // The frame record reports back which kind of frame was actually produced.
        f->intra = key ? 1 : 0;
        devsim_log(SIM, "frame %llu q=%u type=%s size=%zu enc=%d", (unsigned long long)n, f->quant,
                   key ? "I" : "P", size, s->id);
    }
    // Unreferencing releases the packet's data so the next receive fills it afresh.
    av_packet_unref(s->pkt);
    return ret;
}

int fenc_ioctl(void *priv, unsigned long request, void *arg)
{
    EncState *s = encoder_sim_state<EncState>(priv);
    // A null record is refused before dispatch, so neither handler has to test it.
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    switch (request) {
    case FMPEG4_IOCTL_ENCODE_INIT:
        return fenc_init(s, (const Fmpeg4EncParam *)arg);
    case FMPEG4_IOCTL_ENCODE_FRAME:
        return fenc_frame(s, (Fmpeg4EncFrame *)arg);
    default:
        return encoder_sim_unknown_request(SIM, request);
    }
}

void fenc_close(void *priv)
{
    EncState *s = encoder_sim_state<EncState>(priv);
    if (!s)
        return;
    if (s->frame) {
        for (auto &d : s->frame->data)
            d = nullptr; /* the planes are the caller's */
        av_frame_free(&s->frame);
    }
    // Close may run without a successful set-up, so pkt and ctx may still be null here.
    av_packet_free(&s->pkt);
    avcodec_free_context(&s->ctx);
    devsim_log(SIM, "close after %llu frames", (unsigned long long)s->frames);
    delete s;
}

// The ops come from the shared encoder helper and are registered under the /dev/fenc prefix.
constexpr DevSimOps fenc_ops = encoder_sim_ops(SIM, "/dev/fenc", fenc_open, fenc_ioctl, fenc_close);
DEVSIM_REGISTER(fenc_ops)

} // namespace
