/*
 * Drives a hardware H.264 encoder through a device descriptor. h264_enc_create fills a setup block
 * from a ProfileParam and sends one init ioctl. h264_enc_encode then chooses key and quantiser per
 * picture and runs it through encode_with_retries. That loop calls three callbacks sharing one
 * H264Call: the encode try, too big, and over budget. Without vbr, the rate controller in ctx->rc
 * supplies each quantiser and learns from each frame's size; with vbr, ctx->quant is kept.
 * h264_encoder_ops exposes create, encode, retune and close over an opaque void pointer.
 */
#include <avpump/h264enc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <syslog.h>

#include <avpump/encode_retry.h>
#include <cambase/base.h>
#include <camutil/camutil.h>
#include <devsim/devsim.h>

namespace
{

// Restarts rate control from the profile and resets the working quantiser to the quality's initial
// value.
void rc_restart(FH264EncContext *ctx)
{
    const ProfileParam &p = ctx->profile;
    int q0 = h264_initial_quant(p.quality);
    rc_start_h264(&ctx->rc, p.bps, RC_H264_REACTION_DELAY, RC_H264_AVERAGING_PERIOD, RC_H264_BUFFER,
                  p.fps, FAVC_MAX_QUANT, 0, q0, p.gop);
    ctx->quant = q0;
}

} // namespace

int h264_initial_quant(int quality)
{
    // Maps quality linearly: 100 gives 22, 50 gives 36, 0 gives 51, then clamps to
    // 0..FAVC_MAX_QUANT.
    int q = 29 * (100 - quality) / 100 + 22;
    return q < 0 ? 0 : q > FAVC_MAX_QUANT ? FAVC_MAX_QUANT : q;
}

int h264_enc_create(FH264EncContext **out, const ProfileParam *profile)
{
    // *out is set even when creation fails later; fd is -1 then and mb_info freed or null, so
    // h264_enc_close can still free ctx.
    FH264EncContext *ctx = new (std::nothrow) FH264EncContext{};
    *out = ctx;
    if (!ctx) {
        cam_syslog(LOG_ERR, "Memory alloc error (FH264EncContext)");
        return -1;
    }
    ctx->fd = -1;
    int q0 = h264_initial_quant(profile->quality);
    ctx->fd = dev_open(H264_DEVICE, O_RDWR);
    if (ctx->fd < 0) {
        ctx->fd = -1;
        cam_syslog(LOG_ERR, "Fail to open %s", H264_DEVICE);
        return -1;
    }

    FavcEncParam &s = ctx->setup;
    s.bit_rate = (uint32_t)profile->bps;
    s.width = (uint32_t)round_up16(profile->width);
    s.height = (uint32_t)round_up16(profile->height);
    s.frame_rate = (uint32_t)profile->fps;
    s.gop = (uint32_t)profile->gop;
    s.max_quant = FAVC_MAX_QUANT;
    s.min_quant = 0;
    s.init_quant = (uint32_t)q0;
    s.roi_enable = (uint32_t)profile->roi;
    s.roi_x = (uint32_t)profile->roi_x;
    s.roi_y = (uint32_t)profile->roi_y;
    s.roi_width = (uint32_t)profile->roi_w;
    s.roi_height = (uint32_t)profile->roi_h;
    s.word172 = FAVC_INIT_WORD172;
    s.word176 = FAVC_INIT_WORD176;
    s.word180 = FAVC_INIT_WORD180;
    s.word204 = FAVC_INIT_WORD204;

    ctx->profile = *profile;
    ctx->quant = q0;
    ctx->frames = 0;

    if (profile->outputs & OUTPUT_MOTION_INFO) {
        // Macroblock count, e.g. 1920x1088 gives 120*68 = 8160 entries.
        size_t mbs = (size_t)(s.width / 16) * (s.height / 16);
        ctx->mb_info = (uint8_t *)calloc(mbs, H264_MB_INFO_BYTES);
        if (!ctx->mb_info) {
            cam_syslog(LOG_ERR, "Can't allocate memory for MACROBLOCK_INFO!");
            dev_close(ctx->fd);
            ctx->fd = -1;
            return -1;
        }
        // Rounds fps / 6 up, minus one sixth: fps 25 or 30 gives 5, fps 31 gives 6.
        ctx->mb_info_period = (profile->fps + 5) / 6;
    }

    rc_restart(ctx);

    unsigned long request = FAVC_IOCTL_ENCODE_INIT;
    // Frames at least FAVC_MB_LAYOUT_MIN_WIDTH wide use the macroblock-layout init request
    // instead.
    if (s.width >= FAVC_MB_LAYOUT_MIN_WIDTH) {
        printf("h264 enc 2d format %dx%d\n", s.width, s.height);
        request = FAVC_IOCTL_ENCODE_INIT_MB;
    }
    if (dev_ioctl(ctx->fd, request, &s) < 0) {
        dev_close(ctx->fd);
        ctx->fd = -1;
        cam_syslog(LOG_ERR, "Error to set FAVC_IOCTL_ENCODE_INIT");
        return -1;
    }
    return 0;
}

namespace
{

/* One picture on its way through the retry loop. */
struct H264Call {
    FH264EncContext *ctx;
    VideoPicture *pic;
    uint8_t *out;
    int capacity;
    FavcEncFrame f;
};

int h264_try(void *call, EncodeTry *t)
{
    H264Call *c = (H264Call *)call;
    const ProfileParam &p = c->ctx->profile;
    FavcEncFrame &f = c->f;
    // Cleared on each try so that no field of an earlier attempt carries over.
    f = FavcEncFrame{};
    f.quant = (uint32_t)t->quant;
    f.roi_enable = (uint32_t)p.roi;
    f.roi_x = (uint32_t)p.roi_x;
    f.roi_y = (uint32_t)p.roi_y;
    f.bitstream = c->out;
    f.bitstream_size = (uint32_t)c->capacity;
    f.y = c->pic->y;
    f.u = c->pic->u;
    f.v = c->pic->v;
    f.force_intra = (uint32_t)t->key;
    int r = dev_ioctl(c->ctx->fd, FAVC_IOCTL_ENCODE_FRAME, &f);
    // An overrun report or an ENOSPC failure yields a length of at least capacity, so the retry
    // loop sees the frame as too big. With capacity 1000 and ENOSPC with length 0, t->length
    // becomes 1000.
    t->length = (int)f.length > c->capacity || (r < 0 && errno == ENOSPC)
                    ? std::max((int)f.length, c->capacity)
                    : (int)f.length;
    return r;
}

/* The refused frame is the encoder's reference now: the picture goes again
 * as a key frame, at the quantiser the rate control learnt it needs (a vbr
 * stream a size's halving higher). */
int h264_too_big(void *call, EncodeTry *t)
{
    H264Call *c = (H264Call *)call;
    // vbr raises the quantiser by 6, capped; otherwise the rate controller picks from the failed
    // size.
    int next = c->ctx->profile.vbr ? std::min(t->quant + 6, FAVC_MAX_QUANT)
                                   : rc_too_big(&c->ctx->rc, t->quant, t->length, t->key);
    return encode_retry_key_again(next, &c->ctx->ref_lost, t);
}

int h264_over_budget(void *call, EncodeTry *t)
{
    H264Call *c = (H264Call *)call;
    return encode_retry_over_budget(&c->ctx->rc, c->ctx->profile.vbr, c->capacity,
                                    &c->ctx->ref_lost, t);
}

constexpr EncodeRetryOps h264_retry_ops = {
    .encode = h264_try,
    .too_big = h264_too_big,
    .over_budget = h264_over_budget,
};

} // namespace

int h264_enc_encode(FH264EncContext *ctx, VideoPicture *pic, uint8_t *out, int capacity,
                    int force_key)
{
    if (!ctx || ctx->fd < 0 || capacity <= 0)
        return -1;
    // A gop of zero or less is treated as 1, making every frame a key frame.
    int gop = ctx->profile.gop > 0 ? ctx->profile.gop : 1;
    EncodeTry t = {};
    // Key when forced, after a lost reference, or at each gop start: with gop 25, frames 0, 25, 50
    // and so on.
    t.key = force_key || ctx->ref_lost || ctx->frames % gop == 0 ? 1 : 0;
    t.quant = ctx->profile.vbr ? ctx->quant : rc_quant(&ctx->rc, t.key);
    H264Call call = {ctx, pic, out, capacity, {}};
    if (encode_with_retries(&call, &h264_retry_ops, &t) != 0) {
        // Only the first failure of a run is logged; a success rearms it.
        if (!ctx->failing)
            cam_syslog(LOG_ERR, "Error to set FAVC_IOCTL_ENCODE_FRAME");
        ctx->failing = 1;
        return -1;
    }
    ctx->failing = 0;
    if (t.length > capacity) /* a driver that overran has already done harm; say so */
        return -1;
    // Only a delivered frame clears ref_lost and advances the count, so failed pictures do not
    // shift the gop.
    ctx->ref_lost = 0;
    ctx->frames++;
    if (!ctx->profile.vbr) {
        // Rate control learns from the real size and key flag; rtn_quant becomes the working
        // quantiser.
        rc_update(&ctx->rc, t.quant, t.length, t.key);
        ctx->quant = ctx->rc.rtn_quant;
    }
    // Taken from the driver's report, not from t.key.
    pic->key = (int)call.f.keyframe;
    return t.length;
}

void h264_enc_retune(FH264EncContext *ctx, const ProfileParam *p)
{
    if (!ctx)
        return;
    // Width, height and outputs are left alone, as the device setup is not sent again.
    ctx->profile.quality = p->quality;
    ctx->profile.bps = p->bps;
    ctx->profile.vbr = p->vbr;
    ctx->profile.gop = p->gop;
    ctx->profile.fps = p->fps;
    ctx->profile.roi = p->roi;
    ctx->profile.roi_x = p->roi_x;
    ctx->profile.roi_y = p->roi_y;
    ctx->profile.roi_w = p->roi_w;
    ctx->profile.roi_h = p->roi_h;
    // Resets ctx->quant to the new quality's initial value, for vbr profiles too.
    rc_restart(ctx);
}

void h264_enc_close(FH264EncContext *ctx)
{
    if (!ctx)
        return;
    free(ctx->mb_info);
    if (ctx->fd >= 0)
        dev_close(ctx->fd);
    delete ctx;
}

namespace
{

int ops_create(void **enc, const ProfileParam *p)
{
    FH264EncContext *ctx = nullptr;
    // The context is stored even when creation fails, so the close op can free it.
    int r = h264_enc_create(&ctx, p);
    *enc = ctx;
    return r;
}
int ops_encode(void *enc, VideoPicture *pic, uint8_t *out, int capacity, int force_key)
{
    return h264_enc_encode((FH264EncContext *)enc, pic, out, capacity, force_key);
}
void ops_retune(void *enc, const ProfileParam *p)
{
    h264_enc_retune((FH264EncContext *)enc, p);
}
void ops_close(void *enc)
{
    h264_enc_close((FH264EncContext *)enc);
}

} // namespace

const VideoEncoderOps h264_encoder_ops = {
    .name = "h264",
    .create = ops_create,
    .encode = ops_encode,
    .retune = ops_retune,
    .close = ops_close,
};
