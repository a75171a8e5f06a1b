// The chip's JPEG encoder /dev/mjenc, on TurboJPEG: 4:2:0 pictures, the IJG
// quality scale 1..100, a region of interest taken by plane offsets. The
// set-up and picture records are checked as the driver would check them;
// every picture's quality and size go to the request log. A picture that
// does not fit the caller's buffer is not written at all.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <turbojpeg.h>

#include <devsim/devsim.h>
#include <devsim/fcap_v4l1.h>
#include <devsim/fmjpeg.h>

#include "encoder_sim.h"

namespace
{

constexpr const char *SIM = "mjenc";

// One per open. Pictures are refused until set_up is true, which happens only once per open, after
// mj_create's checks pass.
struct EncState {
    tjhandle tj = nullptr;
    FmjpegEncParam param = {};
    bool set_up = false;
    uint64_t pictures = 0;
    int id = 0;                  /* instance, names the stream in the log */
    std::vector<uint8_t> raster; /* a macroblock-layout picture in raster order */
    unsigned char *scratch = nullptr;
    unsigned long scratch_size = 0;
};

// Only the path /dev/mjenc is accepted; the new EncState is reached later through
// encoder_sim_state.
int mj_open(void *priv, const char *path, int)
{
    return encoder_sim_open_state<EncState>(priv, SIM, path, "/dev/mjenc");
}

int bad(const char *what, uint32_t value)
{
    return encoder_sim_refuse_setup(SIM, what, value);
}

// The checks run in order and the first failure refuses the whole set-up. Two-part values are
// packed as a*10000+b for the log, e.g. 1920x1088 gives 19201088. Only 4:2:0 sampling is accepted,
// and sizes must be multiples of 16 up to 4096.
int mj_create(EncState *s, const FmjpegEncParam *p)
{
    if (s->set_up)
        return bad("already set up", 0);
    if (p->word0 != FMJPEG_INIT_WORD0)
        return bad("word 0", p->word0);
    if (p->components != 3 || p->y_h != 2 || p->y_v != 2 || p->cb_h != 1 || p->cb_v != 1 ||
        p->cr_h != 1 || p->cr_v != 1)
        return bad("sampling", p->components);
    if (p->width == 0 || p->height == 0 || p->width % 16 || p->height % 16 || p->width > 4096 ||
        p->height > 4096)
        return bad("size", p->width * 10000 + p->height);
    // The layout must match the width: macroblock at or above FMJPEG_MB_LAYOUT_MIN_WIDTH, raster
    // below it.
    bool mb = p->width >= FMJPEG_MB_LAYOUT_MIN_WIDTH;
    if (p->layout != (mb ? FMJPEG_LAYOUT_MACROBLOCK : FMJPEG_LAYOUT_RASTER))
        return bad("layout for width", p->layout);
    if (p->roi_enable && (p->roi_right <= p->roi_x || p->roi_bottom <= p->roi_y ||
                          p->roi_right > p->width || p->roi_bottom > p->height || p->roi_x % 16 ||
                          p->roi_y % 16 || p->roi_right % 16 || p->roi_bottom % 16))
        return bad("region of interest", p->roi_x * 10000 + p->roi_y);
    s->tj = tjInitCompress();
    if (!s->tj)
        return bad("turbojpeg", 0);
    s->param = *p;
    s->set_up = true;
    // Holds Y, then U, then V in one buffer of w*h*3/2 bytes, e.g. 1920x1088 gives 3133440;
    // raster-layout pictures need no buffer because their planes are read in place.
    if (mb)
        s->raster.resize((size_t)p->width * p->height * 3 / 2);
    // TJFLAG_NOREALLOC means TurboJPEG writes only into this buffer, so it is sized for the full
    // picture, which also covers any smaller region.
    s->scratch_size = tjBufSize((int)p->width, (int)p->height, TJSAMP_420);
    s->scratch = tjAlloc((int)s->scratch_size);
    if (!s->scratch)
        return bad("memory", 0);
    devsim_log(SIM, "ENCODE_CREATE %ux%u layout=%u roi=%u %u,%u-%u,%u motion=%u enc=%d", p->width,
               p->height, p->layout, p->roi_enable, p->roi_x, p->roi_y, p->roi_right, p->roi_bottom,
               p->motion, s->id);
    return 0;
}

int picture_bad(EncState *s, const char *what, long value)
{
    return encoder_sim_refuse_frame(SIM, "picture", s->pictures, what, value);
}

// A picture is checked in order for set-up, quality, word 6 and buffers, and the injected fault
// comes after that. None of these steps advance the picture count; a failed or oversized
// compression does.
int mj_one(EncState *s, FmjpegEncFrame *f)
{
    if (!s->set_up)
        return picture_bad(s, "not set up", 0);
    if (f->quality < 1 || f->quality > 100)
        return picture_bad(s, "quality", f->quality);
    if ((f->word6 & 0xFF) != 1)
        return picture_bad(s, "word 6", f->word6);
    if (!f->y || !f->u || !f->v || !f->bitstream || f->bitstream_size == 0)
        return picture_bad(s, "missing buffer", 0);
    if (encoder_sim_frame_fault(SIM, "picture", s->pictures))
        return -1;
    int w = (int)s->param.width, h = (int)s->param.height;
    int x = 0, y = 0, ew = w, eh = h;
    // A picture's region must lie inside the picture and start on a 16-pixel boundary; unlike at
    // set-up, its right and bottom edges are not checked for alignment.
    if (f->roi_enable) {
        if (f->roi_right <= f->roi_x || f->roi_bottom <= f->roi_y || f->roi_right > (uint32_t)w ||
            f->roi_bottom > (uint32_t)h || f->roi_x % 16 || f->roi_y % 16)
            return picture_bad(s, "region", (long)f->roi_x * 10000 + f->roi_y);
        x = (int)f->roi_x;
        y = (int)f->roi_y;
        ew = (int)(f->roi_right - f->roi_x);
        eh = (int)(f->roi_bottom - f->roi_y);
    }
    const uint8_t *py = f->y, *pu = f->u, *pv = f->v;
    if (s->param.layout == FMJPEG_LAYOUT_MACROBLOCK) {
        /* The planes of a macroblock-layout picture lie one after the other. */
        size_t ys = (size_t)w * h;
        uint8_t *r = s->raster.data();
        // Each plane is put into raster order inside s->raster, with 16-pixel tiles for luma and
        // 8-pixel tiles for the half-size chroma, so the offsets below can address plain rows.
        fcap_plane_tile(r, f->y, w, h, 16, 0);
        fcap_plane_tile(r + ys, f->u, w / 2, h / 2, 8, 0);
        fcap_plane_tile(r + ys * 5 / 4, f->v, w / 2, h / 2, 8, 0);
        py = r;
        pu = r + ys;
        pv = r + ys * 5 / 4;
    }
    // Chroma offsets halve both coordinates. Example: x=32, y=16, w=640 gives a Y offset of
    // 16*640+32=10272 and a chroma offset of 8*320+16=2576.
    const unsigned char *planes[3] = {py + (size_t)y * w + x,
                                      pu + (size_t)(y / 2) * (w / 2) + x / 2,
                                      pv + (size_t)(y / 2) * (w / 2) + x / 2};
    // Strides are those of the full picture, so a region narrower than it still steps from row to
    // row correctly.
    int strides[3] = {w, w / 2, w / 2};
    unsigned char *jpeg = s->scratch;
    unsigned long size = s->scratch_size;
    uint64_t n = s->pictures++;
    if (tjCompressFromYUVPlanes(s->tj, planes, ew, strides, eh, TJSAMP_420, &jpeg, &size,
                                (int)f->quality, TJFLAG_NOREALLOC) != 0) {
        devsim_log(SIM, "picture %llu: turbojpeg failed: %s", (unsigned long long)n,
                   tjGetErrorStr2(s->tj));
        errno = EIO;
        return -1;
    }
    // A picture larger than the caller's buffer is not copied at all: length becomes 0 and errno
    // is set to ENOSPC.
    if (size > f->bitstream_size) {
        f->length = 0;
        devsim_log(SIM, "picture %llu quality=%u size=%lu enc=%d: over capacity %u, dropped",
                   (unsigned long long)n, f->quality, size, s->id, f->bitstream_size);
        errno = ENOSPC;
        return -1;
    }
    memcpy(f->bitstream, jpeg, size);
    f->length = (uint32_t)size;
    devsim_log(SIM, "picture %llu quality=%u size=%lu enc=%d", (unsigned long long)n, f->quality,
               size, s->id);
    return 0;
}

int mj_ioctl(void *priv, unsigned long request, void *arg)
{
    EncState *s = encoder_sim_state<EncState>(priv);
    // A null argument is refused before dispatch, so neither handler has to check it.
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    switch (request) {
    case FMJPEG_IOCTL_ENCODE_CREATE:
        return mj_create(s, (const FmjpegEncParam *)arg);
    case FMJPEG_IOCTL_ENCODE_ONE:
        return mj_one(s, (FmjpegEncFrame *)arg);
    default:
        return encoder_sim_unknown_request(SIM, request);
    }
}

// Releases the TurboJPEG handle and scratch buffer if set-up got as far as making them.
void mj_close(void *priv)
{
    EncState *s = encoder_sim_state<EncState>(priv);
    if (!s)
        return;
    if (s->tj)
        tjDestroy(s->tj);
    if (s->scratch)
        tjFree(s->scratch);
    devsim_log(SIM, "close after %llu pictures", (unsigned long long)s->pictures);
    delete s;
}

constexpr DevSimOps mjenc_ops = encoder_sim_ops(SIM, "/dev/mjenc", mj_open, mj_ioctl, mj_close);
DEVSIM_REGISTER(mjenc_ops)

} // namespace
