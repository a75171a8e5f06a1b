// MJPEG encoder on /dev/mjenc and the JPEG push areas of the web server.
#include <avpump/mjpegenc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <syslog.h>

#include <avpump/encode_retry.h>
#include <cambase/base.h>
#include <camutil/camutil.h>
#include <devsim/devsim.h>
#include <nvram/nvram.h>
#include <spooklink/spooklink.h>

namespace
{

// Turns the profile's region from origin plus size into edges for the device: a region at x 16
// with width 64 gets right edge 80. The bottom edge works the same way.
void fill_roi(FmjpegEncParam &s, const ProfileParam &p)
{
    s.roi_enable = (uint32_t)p.roi;
    s.roi_x = (uint32_t)p.roi_x;
    s.roi_y = (uint32_t)p.roi_y;
    s.roi_right = (uint32_t)(p.roi_x + p.roi_w);
    s.roi_bottom = (uint32_t)(p.roi_y + p.roi_h);
}

} // namespace

// Values outside 1..100 fall back to FMJPEG_DEFAULT_QUALITY. An unset 0 and a stray 101 both do,
// while 1 and 100 pass through unchanged.
int mjpeg_quality(int quality)
{
    return quality >= 1 && quality <= 100 ? quality : FMJPEG_DEFAULT_QUALITY;
}

// *out is set before any failure, so a caller that gets -1 still holds a partial context and must
// release it with mjpeg_enc_close. That function copes with a closed fd and with motion buffers
// that were never allocated.
int mjpeg_enc_create(FMJpegEncContext **out, const ProfileParam *profile)
{
    FMJpegEncContext *ctx = new (std::nothrow) FMJpegEncContext{};
    *out = ctx;
    if (!ctx) {
        cam_syslog(LOG_ERR, "Memory alloc error (FMJpegEncContext)");
        return -1;
    }
    ctx->fd = dev_open(MJPEG_DEVICE, O_RDWR);
    if (ctx->fd < 0) {
        ctx->fd = -1;
        cam_syslog(LOG_ERR, "Fail to open %s", MJPEG_DEVICE);
        fflush(stdout);
        return -1;
    }
    ctx->profile = *profile;
    // Rounds up: 15 fps gives 8, 25 gives 13.
    ctx->half_fps = (profile->fps + 1) / 2;
    FmjpegEncParam &s = ctx->setup;
    s.word0 = FMJPEG_INIT_WORD0;
    s.components = 3;
    s.y_h = s.y_v = 2;
    s.cb_h = s.cb_v = 1;
    s.cr_h = s.cr_v = 1;
    s.motion = (profile->outputs & OUTPUT_MOTION_INFO) ? 1 : 0;
    s.width = (uint32_t)round_up16(profile->width);
    s.height = (uint32_t)round_up16(profile->height);
    // The layout is chosen from the padded width, not from the profile's width.
    s.layout =
        s.width >= FMJPEG_MB_LAYOUT_MIN_WIDTH ? FMJPEG_LAYOUT_MACROBLOCK : FMJPEG_LAYOUT_RASTER;
    fill_roi(s, *profile);

    if (profile->outputs & OUTPUT_MOTION_INFO) {
        // Holds one record of MJPEG_MB_INFO_BYTES per 16x16 block of the padded picture: a 640x480
        // picture gives 40 * 30 = 1200 records.
        size_t mbs = (size_t)(s.width / 16) * (s.height / 16);
        ctx->dev_curr = (uint8_t *)calloc(mbs, MJPEG_MB_INFO_BYTES);
        if (!ctx->dev_curr) {
            cam_syslog(LOG_ERR, "Can't allocate dev_curr memory!");
            return -1;
        }
        ctx->dev_post = (uint8_t *)calloc(mbs, MJPEG_MB_INFO_BYTES);
        if (!ctx->dev_post) {
            cam_syslog(LOG_ERR, "Can't allocate dev_post memory!");
            return -1;
        }
    }
    // The device gets the parameters only after the motion buffers exist, so a failed allocation
    // never leaves an encoder created on the device.
    if (dev_ioctl(ctx->fd, FMJPEG_IOCTL_ENCODE_CREATE, &s) < 0) {
        dev_close(ctx->fd);
        ctx->fd = -1;
        cam_syslog(LOG_ERR, "Error to set FMJPEG_IOCTL_ENCODE_CREATE");
        fflush(stdout);
        return -1;
    }
    ctx->pictures = 0;
    return 0;
}

namespace
{

/* One picture on its way through the retry loop; its tries carry the
 * quality. */
struct MjpegCall {
    FMJpegEncContext *ctx;
    VideoPicture *pic;
    uint8_t *out;
    int capacity;
    FmjpegEncFrame f;
};

// Rebuilds the frame request from scratch for each try, so nothing from a refused try carries
// over. The quality comes from the try's quant. The device's length is reported even when the
// ioctl fails, which lets the retry loop tell a picture that was too big.
int mjpeg_try(void *call, EncodeTry *t)
{
    MjpegCall *c = (MjpegCall *)call;
    const ProfileParam &p = c->ctx->profile;
    FmjpegEncFrame &f = c->f;
    f = FmjpegEncFrame{};
    f.y = c->pic->y;
    f.u = c->pic->u;
    f.v = c->pic->v;
    f.bitstream = c->out;
    f.bitstream_size = (uint32_t)c->capacity;
    f.quality = (uint32_t)t->quant;
    f.word6 = 1;
    // The region is sent again with every frame, so a position changed by mjpeg_enc_retune reaches
    // the device without a new encoder.
    f.roi_enable = (uint32_t)p.roi;
    f.roi_x = (uint32_t)p.roi_x;
    f.roi_y = (uint32_t)p.roi_y;
    f.roi_right = (uint32_t)(p.roi_x + p.roi_w);
    f.roi_bottom = (uint32_t)(p.roi_y + p.roi_h);
    int r = dev_ioctl(c->ctx->fd, FMJPEG_IOCTL_ENCODE_ONE, &f);
    t->length = (int)f.length;
    return r;
}

/* A picture too big for its slot goes again at three quarters of the
 * quality, a step that takes about a third off its size. The quality is the
 * other way round from a quantiser: the try's quant counts down from 100. */
int mjpeg_too_big(void *call, EncodeTry *t)
{
    MjpegCall *c = (MjpegCall *)call;
    // Returning 0 once the quality is down to 1 ends the retries, so the loop cannot go on
    // forever.
    if (c->ctx->quality <= 1)
        return 0;
    // The quality steps down 80, 60, 45, 33, and so on; 2 and 3 both go to 1. It is kept in the
    // context, so the next picture starts from the lowered value.
    c->ctx->quality = std::max(c->ctx->quality * 3 / 4, 1);
    t->quant = c->ctx->quality;
    return 1;
}

// Has no over-budget step, because the MJPEG side keeps no rate control.
constexpr EncodeRetryOps mjpeg_retry_ops = {
    .encode = mjpeg_try,
    .too_big = mjpeg_too_big,
    .over_budget = nullptr,
};

} // namespace

// The last argument, a key-frame request, is ignored because every JPEG picture stands alone. The
// quality starts at the profile's value, drops through mjpeg_too_big, and climbs back by 5 per
// picture while the output stays under half the capacity.
int mjpeg_enc_encode(FMJpegEncContext *ctx, VideoPicture *pic, uint8_t *out, int capacity, int)
{
    if (!ctx || ctx->fd < 0 || capacity <= 0)
        return -1;
    int wanted = mjpeg_quality(ctx->profile.quality);
    // A context fresh from create, or just retuned, has quality 0 and takes the wanted value here.
    // So does one whose profile quality is now lower than the current one.
    if (ctx->quality < 1 || ctx->quality > wanted)
        ctx->quality = wanted;
    EncodeTry t = {ctx->quality, 1, 0};
    MjpegCall call = {ctx, pic, out, capacity, {}};
    if (encode_with_retries(&call, &mjpeg_retry_ops, &t) != 0) {
        // Only the first failure of a run is printed; the flag is cleared again by the next
        // success.
        if (!ctx->failing) {
            printf("Error to set FMJPEG_IOCTL_ENCODE_ONE\n");
            fflush(stdout);
        }
        ctx->failing = 1;
        return -1;
    }
    ctx->failing = 0;
    // An empty or oversized result is refused, but it does not count as a device failure.
    if (t.length == 0 || t.length > capacity)
        return -1;
    if (ctx->quality < wanted && t.length < capacity / 2)
        ctx->quality = ctx->quality + 5 < wanted ? ctx->quality + 5 : wanted;
    pic->key = 1;
    ctx->pictures++;
    return t.length;
}

// Takes over only the quality and the region's position. The size, the region's extent and the
// outputs keep their values from creation.
void mjpeg_enc_retune(FMJpegEncContext *ctx, const ProfileParam *p)
{
    if (!ctx)
        return;
    ctx->profile.quality = p->quality;
    ctx->quality = 0; /* the new quality from the next picture on */
    ctx->profile.roi_x = p->roi_x;
    ctx->profile.roi_y = p->roi_y;
}

// Accepts the partial contexts that mjpeg_enc_create leaves on failure.
void mjpeg_enc_close(FMJpegEncContext *ctx)
{
    if (!ctx)
        return;
    if (ctx->fd >= 0)
        dev_close(ctx->fd);
    free(ctx->dev_curr);
    free(ctx->dev_post);
    delete ctx;
}

namespace
{

// Stores the context even when creation fails, so the caller's close op can release it.
int ops_create(void **enc, const ProfileParam *p)
{
    FMJpegEncContext *ctx = nullptr;
    int r = mjpeg_enc_create(&ctx, p);
    *enc = ctx;
    return r;
}
int ops_encode(void *enc, VideoPicture *pic, uint8_t *out, int capacity, int force_key)
{
    return mjpeg_enc_encode((FMJpegEncContext *)enc, pic, out, capacity, force_key);
}
void ops_retune(void *enc, const ProfileParam *p)
{
    mjpeg_enc_retune((FMJpegEncContext *)enc, p);
}
void ops_close(void *enc)
{
    mjpeg_enc_close((FMJpegEncContext *)enc);
}

} // namespace

// Adapts the typed MJPEG functions to the generic encoder table, which passes the context as void
// *.
const VideoEncoderOps mjpeg_encoder_ops = {
    .name = "mjpeg",
    .create = ops_create,
    .encode = ops_encode,
    .retune = ops_retune,
    .close = ops_close,
};

/* ---- JPEG push areas ------------------------------------------------------------ */

namespace
{

// jpeg_push_class returns the first entry whose max_width covers the width, so the order of the
// entries decides which area a width is given.
const JpegPushClass push_classes[] = {
    {176, 0x2FF2, 0x3FF2, 38016},
    {352, 0x2FF1, 0x3FF1, 152064},
    {720, 0x2FF0, 0x3FF0, 622080},
    {1280, 0x2FF3, 0x3FF3, 1966080},
};

/* Outside readers attach the areas as other users. */
constexpr int PUSH_AREA_MODE = 0666;

} // namespace

// Returns null for widths below 1 and for widths above every class.
const JpegPushClass *jpeg_push_class(int width)
{
    if (width < 1)
        return nullptr;
    for (const JpegPushClass &c : push_classes)
        if (width <= c.max_width)
            return &c;
    return nullptr;
}

// Each area holds the class's capacity plus a header of JPEG_PUSH_DATA bytes. The JpegPushArea
// returned is owned by the caller and must go back through jpeg_push_area_close, which only
// detaches the segment.
JpegPushArea *jpeg_server_push_init(int width)
{
    printf("jpeg_server_push_init\n");
    fflush(stdout);
    const JpegPushClass *cls = jpeg_push_class(width);
    if (!cls)
        return nullptr;
    size_t size = (size_t)cls->capacity + JPEG_PUSH_DATA;
    int shmid = cam_shm_get(cam_ipc_key(cls->shm_key), size, PUSH_AREA_MODE, nullptr);
    int semid = sema_init(cls->sem_key);
    if (shmid < 0 || semid < 0) {
        cam_syslog(LOG_ERR, "jpeg server push IPC create fail");
        return nullptr;
    }
    void *a = shmat(shmid, nullptr, 0);
    if (a == (void *)-1) {
        cam_syslog(LOG_ERR, "jpeg server push IPC shmat fail");
        return nullptr;
    }
    auto *area = (JpegPushArea *)calloc(1, sizeof(JpegPushArea));
    if (!area) {
        shmdt(a);
        return nullptr;
    }
    area->cls = cls;
    area->shmid = shmid;
    area->semid = semid;
    area->addr = (uint8_t *)a;
    // The semaphore id is written into the header, so a process that attaches the segment can find
    // the lock that guards it.
    spook_put_le32(area->addr + JPEG_PUSH_SEMID, (uint32_t)semid);
    return area;
}

void jpeg_push_area_close(JpegPushArea *area)
{
    if (!area)
        return;
    if (area->addr)
        shmdt(area->addr);
    free(area);
}

// The state is read under the semaphore. A semaphore that cannot be taken counts as no reader
// waiting.
int jpeg_push_reader_waiting(JpegPushArea *area)
{
    if (!area || sema_p(area->semid) <= 0)
        return 0;
    int waiting = spook_get_le32(area->addr + JPEG_PUSH_STATE) == JPEG_PUSH_WAITING;
    sema_v(area->semid);
    return waiting;
}

// The width only has to match some class. The bound on length is the capacity of the area's own
// class. Returns -1 only for bad arguments; a picture skipped because no reader waits, or because
// the lock failed, still returns 0.
int jpeg_push(JpegPushArea *area, int width, const uint8_t *jpeg, int length)
{
    const JpegPushClass *cls = jpeg_push_class(width);
    if (!area || !cls || length <= 0 || length > area->cls->capacity)
        return -1;
    if (sema_p(area->semid) <= 0)
        return 0;
    // Writes the picture only while the state is WAITING and then sets READY. Nothing is
    // overwritten until the state returns to WAITING, and the length and data are in place before
    // READY is set.
    if (spook_get_le32(area->addr + JPEG_PUSH_STATE) == JPEG_PUSH_WAITING) {
        spook_put_le32(area->addr + JPEG_PUSH_LENGTH, (uint32_t)length);
        memcpy(area->addr + JPEG_PUSH_DATA, jpeg, (size_t)length);
        spook_put_le32(area->addr + JPEG_PUSH_STATE, JPEG_PUSH_READY);
    }
    sema_v(area->semid);
    return 0;
}
