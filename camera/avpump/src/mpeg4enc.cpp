// MPEG-4 encoder on /dev/fenc.
#include <avpump/mpeg4enc.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <syslog.h>

#include <avpump/encode_retry.h>
#include <cambase/base.h>
#include <camutil/camutil.h>
#include <devsim/devsim.h>

// Copied by mpeg4_try in front of every key frame; mpeg4_enc_encode adds its size to the returned
// length.
const uint8_t mpeg4_stored_header[MPEG4_HEADER_SIZE] = {0x00, 0x00, 0x01, 0xB0, 0x01, 0x00,
                                                        0x00, 0x01, 0xB5, 0x89, 0x13};

namespace
{

/* Rate-control settings of the MPEG-4 encoder. */
constexpr int RC_REACTION_DELAY = 16;
// These three values are passed to rc_start_mpeg4 in this order, after the bitrate.
constexpr int RC_AVERAGING_PERIOD = 100;
constexpr int RC_BUFFER = 100;

// Restarts the rate control from the current profile. The bitrate is passed in units of 1024 bps
// (512000 bps gives 500), and the starting quantiser comes from the quality.
void rc_restart(FMpeg4EncContext *ctx)
{
    const ProfileParam &p = ctx->profile;
    rc_start_mpeg4(&ctx->rc, p.bps / 1024, RC_REACTION_DELAY, RC_AVERAGING_PERIOD, RC_BUFFER,
                   (float)p.fps, FMPEG4_MAX_QUANT, 0, mpeg4_initial_quant(p.quality));
}

} // namespace

// Maps quality 100..0 onto quantiser 3..31: 100 gives 3, 50 gives 17, 0 gives 31. The result is
// then clamped to 1..FMPEG4_MAX_QUANT, so qualities far above 100 end at 1.
int mpeg4_initial_quant(int quality)
{
    int q = 28 * (100 - quality) / 100 + 3;
    return q < 1 ? 1 : q > FMPEG4_MAX_QUANT ? FMPEG4_MAX_QUANT : q;
}

// A whole fps becomes base fps over increment 1. A fractional fps becomes fps*1000 over 1001, and
// the pair is then reduced. A zero or negative fps falls back to 25/1.
void mpeg4_frame_rate(float fps, uint32_t *increment, uint32_t *base)
{
    long b = (long)fps, inc = 1;
    double frac = (double)fps - (double)(long)fps;
    if (frac >= 1e-10) {
        b = (long)(fps * 1000);
        inc = 1001;
    }
    if (b <= 0 || inc <= 0) {
        inc = 1;
        b = 25;
    }
    // Tries divisors from the increment down to 2 and starts again from the new increment after
    // each hit. For 15.015 fps, 15015/1001 is divided by 1001 and gives 15/1.
    for (long d = inc; d >= 2;) {
        if (inc % d == 0 && b % d == 0) {
            inc /= d;
            b /= d;
            d = inc;
            continue;
        }
        d--;
    }
    // At most two passes divide both numbers by base/65535 to bring the base within 16 bits.
    for (int i = 0; i < 2 && b > 65535; i++) {
        long div = (long)((float)b / 65535.0f);
        if (div < 1)
            break;
        inc /= div;
        b /= div;
    }
    *increment = (uint32_t)(inc > 0 ? inc : 1);
    *base = (uint32_t)b;
}

// *out is set before any failure, so the caller releases a partial context with mpeg4_enc_close.
// ctx->roi keeps the region switch from creation, and mpeg4_enc_retune leaves it alone.
int mpeg4_enc_create(FMpeg4EncContext **out, const ProfileParam *profile)
{
    FMpeg4EncContext *ctx = new (std::nothrow) FMpeg4EncContext{};
    *out = ctx;
    if (!ctx) {
        cam_syslog(LOG_ERR, "Memory alloc error (FMpeg4EncContext)");
        return -1;
    }
    ctx->profile = *profile;
    ctx->roi = profile->roi;
    ctx->frames = 0;
    ctx->fd = dev_open(MPEG4_DEVICE, O_RDWR);
    if (ctx->fd < 0) {
        ctx->fd = -1;
        cam_syslog(LOG_ERR, "Fail to open %s", MPEG4_DEVICE);
        return -1;
    }
    rc_restart(ctx);

    Fmpeg4EncParam s = {};
    s.word0 = FMPEG4_INIT_WORD0;
    s.width = (uint32_t)round_up16(profile->width);
    s.height = (uint32_t)round_up16(profile->height);
    s.roi_enable = (uint32_t)profile->roi;
    s.roi_x = (uint32_t)profile->roi_x;
    s.roi_y = (uint32_t)profile->roi_y;
    s.roi_width = (uint32_t)profile->roi_w;
    s.roi_height = (uint32_t)profile->roi_h;
    mpeg4_frame_rate((float)profile->fps, &s.rate_incr, &s.rate_base);
    s.gop = (uint32_t)profile->gop;
    s.word13 = 1;
    if (dev_ioctl(ctx->fd, FMPEG4_IOCTL_ENCODE_INIT, &s) < 0) {
        dev_close(ctx->fd);
        ctx->fd = -1;
        cam_syslog(LOG_ERR, "Error to set FMPEG4_IOCTL_ENCODE_INIT");
        return -1;
    }
    return 0;
}

namespace
{

/* One picture on its way through the retry loop. */
struct Mpeg4Call {
    FMpeg4EncContext *ctx;
    VideoPicture *pic;
    uint8_t *out;
    int capacity;
    int head; /* the stored header's bytes before the frame */
    Fmpeg4EncFrame f;
};

// On a key try, writes the stored header first and gives the device only the rest of the buffer.
// On success the try's key flag follows the device's intra flag.
int mpeg4_try(void *call, EncodeTry *t)
{
    Mpeg4Call *c = (Mpeg4Call *)call;
    const ProfileParam &p = c->ctx->profile;
    c->head = 0;
    if (t->key) {
        memcpy(c->out, mpeg4_stored_header, MPEG4_HEADER_SIZE);
        c->head = MPEG4_HEADER_SIZE;
    }
    Fmpeg4EncFrame &f = c->f;
    f = Fmpeg4EncFrame{};
    f.bitstream = c->out + c->head;
    f.bitstream_size = (uint32_t)(c->capacity - c->head);
    f.quant = (uint32_t)t->quant;
    f.intra = (uint32_t)t->key;
    f.y = c->pic->y;
    f.u = c->pic->u;
    f.v = c->pic->v;
    f.roi_x = c->ctx->roi ? (uint32_t)p.roi_x : 0;
    f.roi_y = c->ctx->roi ? (uint32_t)p.roi_y : 0;
    int r = dev_ioctl(c->ctx->fd, FMPEG4_IOCTL_ENCODE_FRAME, &f);
    int room = (int)f.bitstream_size;
    // An overflow, or ENOSPC, reports at least the room, so the retry loop sees the frame as too
    // big. Example: room 1000 with ENOSPC and length 0 gives 1000.
    t->length = (int)f.length > room || (r < 0 && errno == ENOSPC) ? std::max((int)f.length, room)
                                                                   : (int)f.length;
    if (r == 0)
        t->key = (int)f.intra;
    return r;
}

/* The refused frame is the encoder's reference now: the picture goes again
 * as a key frame, at the quantiser the rate control learnt it needs (a vbr
 * stream at twice the quantiser). */
int mpeg4_too_big(void *call, EncodeTry *t)
{
    Mpeg4Call *c = (Mpeg4Call *)call;
    // A vbr stream doubles the quantiser up to FMPEG4_MAX_QUANT (8 becomes 16). Otherwise the rate
    // control picks the next value from the refused size.
    int next = c->ctx->profile.vbr ? std::min(t->quant * 2, FMPEG4_MAX_QUANT)
                                   : rc_too_big(&c->ctx->rc, t->quant, t->length, t->key);
    return encode_retry_key_again(next, &c->ctx->ref_lost, t);
}

int mpeg4_over_budget(void *call, EncodeTry *t)
{
    Mpeg4Call *c = (Mpeg4Call *)call;
    // Passes the room of the last try, taken from the frame request.
    return encode_retry_over_budget(&c->ctx->rc, c->ctx->profile.vbr, (int)c->f.bitstream_size,
                                    &c->ctx->ref_lost, t);
}

constexpr EncodeRetryOps mpeg4_retry_ops = {
    .encode = mpeg4_try,
    .too_big = mpeg4_too_big,
    .over_budget = mpeg4_over_budget,
};

} // namespace

// Returns the stored header's bytes plus the frame's bytes. A key frame is made when forced, when
// the reference was lost, or every gop frames: with gop 30 that is frames 0, 30, 60. A gop of 0 or
// less makes every frame a key frame.
int mpeg4_enc_encode(FMpeg4EncContext *ctx, VideoPicture *pic, uint8_t *out, int capacity,
                     int force_key)
{
    if (!ctx || ctx->fd < 0 || capacity <= MPEG4_HEADER_SIZE)
        return -1;
    const ProfileParam &p = ctx->profile;
    int gop = p.gop > 0 ? p.gop : 1;
    EncodeTry t = {};
    t.key = force_key || ctx->ref_lost || ctx->frames % gop == 0 ? 1 : 0;
    t.quant = std::max(p.vbr ? mpeg4_initial_quant(p.quality) : rc_quant(&ctx->rc, t.key), 1);
    Mpeg4Call call = {ctx, pic, out, capacity, 0, {}};
    if (encode_with_retries(&call, &mpeg4_retry_ops, &t) != 0) {
        /* Any error but a frame too big ends this stream's encoding. */
        if (errno != ENOSPC) {
            dev_close(ctx->fd);
            ctx->fd = -1;
        }
        if (!ctx->failing)
            cam_syslog(LOG_ERR, "Error to set FMPEG4_IOCTL_ENCODE_FRAME");
        ctx->failing = 1;
        return -1;
    }
    ctx->failing = 0;
    // An oversized result is dropped without counting the frame, and ref_lost keeps its value.
    if (t.length > (int)call.f.bitstream_size)
        return -1;
    // Only a delivered frame clears ref_lost and advances the gop count. The rate control learns
    // from it only in cbr mode.
    ctx->ref_lost = 0;
    ctx->frames++;
    if (!p.vbr)
        rc_update(&ctx->rc, t.quant, t.length, t.key);
    pic->key = t.key;
    return t.length + call.head;
}

// Takes over rate, fps, gop, mode, quality and the region's position, then restarts the rate
// control. The frame count carries on, so the gop spacing does not restart.
void mpeg4_enc_retune(FMpeg4EncContext *ctx, const ProfileParam *p)
{
    if (!ctx)
        return;
    ctx->profile.quality = p->quality;
    ctx->profile.bps = p->bps;
    ctx->profile.fps = p->fps;
    ctx->profile.vbr = p->vbr;
    ctx->profile.gop = p->gop;
    ctx->profile.roi_x = p->roi_x;
    ctx->profile.roi_y = p->roi_y;
    printf("%d)bps=%d,fps=%d,q=%d\n", p->index, p->bps, p->fps, mpeg4_initial_quant(p->quality));
    fflush(stdout);
    rc_restart(ctx);
}

void mpeg4_enc_close(FMpeg4EncContext *ctx)
{
    if (!ctx)
        return;
    if (ctx->fd >= 0)
        dev_close(ctx->fd);
    delete ctx;
}

namespace
{

// Stores the context even on failure, so the caller's close op can release it.
int ops_create(void **enc, const ProfileParam *p)
{
    FMpeg4EncContext *ctx = nullptr;
    int r = mpeg4_enc_create(&ctx, p);
    *enc = ctx;
    return r;
}
int ops_encode(void *enc, VideoPicture *pic, uint8_t *out, int capacity, int force_key)
{
    return mpeg4_enc_encode((FMpeg4EncContext *)enc, pic, out, capacity, force_key);
}
void ops_retune(void *enc, const ProfileParam *p)
{
    mpeg4_enc_retune((FMpeg4EncContext *)enc, p);
}
void ops_close(void *enc)
{
    mpeg4_enc_close((FMpeg4EncContext *)enc);
}

} // namespace

// Adapts the typed MPEG-4 functions to the generic encoder table.
const VideoEncoderOps mpeg4_encoder_ops = {
    .name = "mpeg4",
    .create = ops_create,
    .encode = ops_encode,
    .retune = ops_retune,
    .close = ops_close,
};
