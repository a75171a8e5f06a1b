// The chip's H.264 encoder /dev/f264enc, on the x264 library. The daemon
// decides every frame's quantiser and which frames are key frames, so x264 is
// set up to obey: baseline, one thread, no scene cut, no automatic key
// frames, rate control that takes a forced quantiser exactly (CRF with the
// quantiser range 0-51), Annex B with SPS/PPS before every IDR picture.
// The set-up and frame records are checked as the driver would check them;
// every frame's quantiser, type and size go to the request log.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <x264.h>
}

#include <devsim/devsim.h>
#include <devsim/favc_h264.h>
#include <devsim/fcap_v4l1.h>

#include "encoder_sim.h"

namespace
{

constexpr const char *SIM = "f264enc";

struct EncState {
    x264_t *enc = nullptr;
    FavcEncParam param = {};
    int mb_layout = 0;
    int width = 0, height = 0;         /* the picture handed in */
    int enc_width = 0, enc_height = 0; /* the picture encoded (the ROI when on) */
    uint64_t frames = 0;
    int id = 0;                  /* instance, names the stream in the log */
    std::vector<uint8_t> raster; /* a macroblock-layout picture in raster order */
};

int f264_open(void *priv, const char *path, int)
{
    return encoder_sim_open_state<EncState>(priv, SIM, path, "/dev/f264enc");
}

int bad(const char *what, uint32_t value)
{
    return encoder_sim_refuse_setup(SIM, what, value);
}

int f264_init(EncState *s, unsigned long request, const FavcEncParam *p)
{
    if (s->enc)
        return bad("already set up", 0);
    int mb = request == FAVC_IOCTL_ENCODE_INIT_MB;
    if (p->width == 0 || p->height == 0 || p->width % 16 || p->height % 16 || p->width > 4096 ||
        p->height > 4096)
        return bad("size", p->width * 10000 + p->height);
    if (mb != (p->width >= FAVC_MB_LAYOUT_MIN_WIDTH))
        return bad("request for width", p->width);
    if (p->frame_rate < 1 || p->frame_rate > 60)
        return bad("frame rate", p->frame_rate);
    if (p->gop < 1)
        return bad("gop", p->gop);
    if (p->max_quant != FAVC_MAX_QUANT || p->min_quant != 0 || p->init_quant > FAVC_MAX_QUANT)
        return bad("quantiser range", p->init_quant);
    if (p->word172 != FAVC_INIT_WORD172 || p->word176 != FAVC_INIT_WORD176 ||
        p->word180 != FAVC_INIT_WORD180 || p->word204 != FAVC_INIT_WORD204)
        return bad("constant words", p->word180);
    int ew = p->width, eh = p->height;
    if (p->roi_enable) {
        if (p->roi_width == 0 || p->roi_height == 0 || p->roi_width % 16 || p->roi_height % 16 ||
            p->roi_x % 16 || p->roi_y % 16 || p->roi_x + p->roi_width > p->width ||
            p->roi_y + p->roi_height > p->height)
            return bad("region of interest", p->roi_width * 10000 + p->roi_height);
        ew = p->roi_width;
        eh = p->roi_height;
    }

    x264_param_t xp;
    if (x264_param_default_preset(&xp, "ultrafast", "zerolatency") < 0)
        return bad("x264 preset", 0);
    xp.i_threads = 1;
    xp.b_sliced_threads = 0;
    xp.i_width = ew;
    xp.i_height = eh;
    xp.i_csp = X264_CSP_I420;
    xp.i_fps_num = p->frame_rate;
    xp.i_fps_den = 1;
    xp.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    xp.i_keyint_min = 1;
    xp.i_scenecut_threshold = 0;
    xp.b_repeat_headers = 1;
    xp.b_annexb = 1;
    xp.i_log_level = X264_LOG_NONE;
    xp.rc.i_rc_method = X264_RC_CRF;
    xp.rc.f_rf_constant = 23;
    xp.rc.i_qp_min = 0;
    xp.rc.i_qp_max = FAVC_MAX_QUANT;
    xp.rc.i_qp_step = FAVC_MAX_QUANT;
    xp.rc.i_aq_mode = X264_AQ_NONE;
    xp.rc.b_mb_tree = 0;
    if (x264_param_apply_profile(&xp, "baseline") < 0)
        return bad("x264 profile", 0);
    s->enc = x264_encoder_open(&xp);
    if (!s->enc)
        return bad("x264 open", 0);
    s->param = *p;
    s->mb_layout = mb;
    s->width = p->width;
    s->height = p->height;
    s->enc_width = ew;
    s->enc_height = eh;
    if (mb)
        s->raster.resize((size_t)p->width * p->height * 3 / 2);
    devsim_log(SIM, "%s %ux%u fps=%u gop=%u bps=%u q0=%u roi=%u %u,%u %ux%u enc=%d",
               mb ? "ENCODE_INIT_MB" : "ENCODE_INIT", p->width, p->height, p->frame_rate, p->gop,
               p->bit_rate, p->init_quant, p->roi_enable, p->roi_x, p->roi_y, p->roi_width,
               p->roi_height, s->id);
    return 0;
}

int frame_bad(EncState *s, const char *what, long value)
{
    return encoder_sim_refuse_frame(SIM, "frame", s->frames, what, value);
}

int f264_frame(EncState *s, FavcEncFrame *f)
{
    if (!s->enc)
        return frame_bad(s, "not set up", 0);
    if (f->word20 != 0 || f->word172 != 0)
        return frame_bad(s, "constant words", f->word20 | f->word172);
    if (f->quant > FAVC_MAX_QUANT)
        return frame_bad(s, "quantiser", f->quant);
    if (f->force_intra > 1)
        return frame_bad(s, "key-frame request", f->force_intra);
    if (!f->y || !f->u || !f->v || !f->bitstream || f->bitstream_size == 0)
        return frame_bad(s, "missing buffer", 0);
    if (encoder_sim_frame_fault(SIM, "frame", s->frames))
        return -1;
    uint32_t rx = 0, ry = 0;
    if (s->param.roi_enable) {
        rx = f->roi_x;
        ry = f->roi_y;
        if (rx % 16 || ry % 16 || rx + s->enc_width > (uint32_t)s->width ||
            ry + s->enc_height > (uint32_t)s->height)
            return frame_bad(s, "region position", (long)rx * 10000 + ry);
    }

    const uint8_t *py = f->y, *pu = f->u, *pv = f->v;
    if (s->mb_layout) {
        /* The planes of a macroblock-layout picture lie one after the other. */
        size_t ys = (size_t)s->width * s->height;
        uint8_t *r = s->raster.data();
        fcap_plane_tile(r, f->y, s->width, s->height, 16, 0);
        fcap_plane_tile(r + ys, f->u, s->width / 2, s->height / 2, 8, 0);
        fcap_plane_tile(r + ys * 5 / 4, f->v, s->width / 2, s->height / 2, 8, 0);
        py = r;
        pu = r + ys;
        pv = r + ys * 5 / 4;
    }

    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.i_stride[0] = s->width;
    in.img.i_stride[1] = in.img.i_stride[2] = s->width / 2;
    in.img.plane[0] = (uint8_t *)py + (size_t)ry * s->width + rx;
    in.img.plane[1] = (uint8_t *)pu + (size_t)(ry / 2) * (s->width / 2) + rx / 2;
    in.img.plane[2] = (uint8_t *)pv + (size_t)(ry / 2) * (s->width / 2) + rx / 2;
    in.i_pts = (int64_t)s->frames;
    /* Like the chip, the encoder codes exactly what it is asked: a key frame
     * only on request, whatever happened to the frames before. */
    bool idr = f->force_intra != 0;
    in.i_type = idr ? X264_TYPE_IDR : X264_TYPE_P;
    in.i_qpplus1 = (int)f->quant + 1;

    x264_nal_t *nals = nullptr;
    int n_nal = 0;
    int size = x264_encoder_encode(s->enc, &nals, &n_nal, &in, &out);
    uint64_t n = s->frames++;
    if (size < 0) {
        devsim_log(SIM, "frame %llu: x264 failed", (unsigned long long)n);
        errno = EIO;
        return -1;
    }
    if ((uint32_t)size > f->bitstream_size) {
        /* Nothing is written past the buffer. The frame still became the
         * encoder's reference: a caller that drops it must ask for a key
         * frame next, or the decoder's picture breaks. */
        f->length = 0;
        devsim_log(SIM, "frame %llu qp=%u type=%s size=%d enc=%d: over capacity %u, dropped",
                   (unsigned long long)n, f->quant, idr ? "I" : "P", size, s->id,
                   f->bitstream_size);
        errno = ENOSPC;
        return -1;
    }
    if (size > 0)
        memcpy(f->bitstream, nals[0].p_payload, (size_t)size); /* payloads are contiguous */
    f->length = (uint32_t)size;
    f->keyframe = out.b_keyframe ? 1 : 0;
    devsim_log(SIM, "frame %llu qp=%u type=%s size=%d enc=%d", (unsigned long long)n, f->quant,
               f->keyframe ? "I" : "P", size, s->id);
    return 0;
}

int f264_ioctl(void *priv, unsigned long request, void *arg)
{
    EncState *s = encoder_sim_state<EncState>(priv);
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    switch (request) {
    case FAVC_IOCTL_ENCODE_INIT:
    case FAVC_IOCTL_ENCODE_INIT_MB:
        return f264_init(s, request, (const FavcEncParam *)arg);
    case FAVC_IOCTL_ENCODE_FRAME:
        return f264_frame(s, (FavcEncFrame *)arg);
    default:
        return encoder_sim_unknown_request(SIM, request);
    }
}

void f264_close(void *priv)
{
    EncState *s = encoder_sim_state<EncState>(priv);
    if (!s)
        return;
    if (s->enc)
        x264_encoder_close(s->enc);
    devsim_log(SIM, "close after %llu frames", (unsigned long long)s->frames);
    delete s;
}

const DevSimOps f264enc_ops =
    encoder_sim_ops(SIM, "/dev/f264enc", f264_open, f264_ioctl, f264_close);
DEVSIM_REGISTER(f264enc_ops)

} // namespace
