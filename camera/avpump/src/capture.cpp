/*
 * Drives a memory-mapped video capture device. raw_video_create sets fd to -1 and hooks
 * capture_open, capture_grab and capture_close into the context. capture_open checks the device,
 * maps its buffer, sets the driver's options and queues the first capture. Each capture_grab
 * queues frame 0 again, waits for it and points ctx->frame into the mapping. Callers set device,
 * width, height and sensor_id before open, and should stop using ctx->frame after close, which
 * clears it.
 */
#include <avpump/capture.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <syslog.h>
#include <time.h>

#include <cambase/base.h>
#include <camutil/camutil.h>
#include <devsim/devsim.h>

namespace
{

/* Widths of the broadcast standards, for which the driver wants to know. */
bool standard_width(int w16)
{
    return w16 == 720 || w16 == 704 || w16 == 352 || w16 == 176;
}

// A refused option is only logged; capture_open goes on without it.
void set_private(RawVideoContext *ctx, unsigned long request, int value, const char *name)
{
    int32_t v = value;
    if (dev_ioctl(ctx->fd, request, &v) < 0)
        cam_syslog(LOG_ERR, "Error to set %s", name);
}

} // namespace

// fd -1 and mapped 0 make capture_close do nothing on a context that was never opened, so
// raw_video_free works at any stage.
RawVideoContext *raw_video_create(void)
{
    RawVideoContext *ctx = new (std::nothrow) RawVideoContext{};
    if (!ctx) {
        cam_syslog(LOG_ERR, "Can't alloc  RawVideoContext memory");
        return nullptr;
    }
    ctx->fd = -1;
    ctx->sensor_id = -1;
    ctx->open = capture_open;
    ctx->grab = capture_grab;
    ctx->close = capture_close;
    return ctx;
}

void raw_video_free(RawVideoContext *ctx)
{
    if (!ctx)
        return;
    capture_close(ctx);
    delete ctx;
}

int capture_open(RawVideoContext *ctx)
{
    // Both sizes are taken from width16 and height16 from here on. A width16 of 1024 or more
    // selects the macroblock layout: 1280 gives macroblock, while 720 gives raster and also a
    // standard size.
    ctx->width16 = round_up16(ctx->width);
    ctx->height16 = round_up16(ctx->height);
    if (ctx->width16 >= 1024) {
        cam_syslog(LOG_INFO, "grab h264 2D format %dx%d", ctx->width16, ctx->height16);
        ctx->drv_format = FCAP_FORMAT_MACROBLOCK;
    } else {
        ctx->drv_format = FCAP_FORMAT_RASTER;
    }
    ctx->drv_enable = 1;
    ctx->drv_sensor_id = ctx->sensor_id;
    ctx->drv_std_size = standard_width(ctx->width16);
    // A zero or negative size fails here, before the device is opened.
    if (ctx->width16 <= 0 || ctx->height16 <= 0)
        return -1;

    ctx->fd = dev_open(ctx->device, O_RDWR);
    if (ctx->fd < 0) {
        cam_syslog(LOG_ERR, "Can't open %s: %s", ctx->device, strerror(errno));
        ctx->fd = -1;
        return -1;
    }
    if (dev_ioctl(ctx->fd, VIDIOCGCAP, &ctx->cap) < 0) {
        cam_syslog(LOG_ERR, "VIDIOCGCAP: %s", strerror(errno));
        goto err_close;
    }
    if (!(ctx->cap.type & VID_TYPE_CAPTURE)) {
        cam_syslog(LOG_ERR, "Fatal: grab device does not handle capture");
        goto err_close;
    }
    if (dev_ioctl(ctx->fd, VIDIOCGMBUF, &ctx->mbuf) < 0) {
        cam_syslog(LOG_ERR, "VIDIOCGMBUF: %s", strerror(errno));
        goto err_close;
    }
    {
        /* The buffer must hold one whole frame at offset 0, or every grab would
         * hand out memory past its end. */
        long need = (long)ctx->width16 * ctx->height16 * 3 / 2;
        // The offset test is written as offset > size - need, with size >= need checked first, so
        // it cannot overflow.
        if (ctx->mbuf.size < need || ctx->mbuf.frames < 1 || ctx->mbuf.offsets[0] < 0 ||
            ctx->mbuf.offsets[0] > ctx->mbuf.size - need) {
            cam_syslog(LOG_ERR, "VIDIOCGMBUF: buffer of %d bytes cannot hold a %dx%d frame",
                       ctx->mbuf.size, ctx->width16, ctx->height16);
            goto err_close;
        }
    }
    {
        void *p = dev_mmap(nullptr, ctx->mbuf.size, PROT_READ | PROT_WRITE, MAP_SHARED, ctx->fd, 0);
        if (p == MAP_FAILED) {
            cam_syslog(LOG_ERR, "mmap: %s", strerror(errno));
            goto err_close;
        }
        ctx->map = (uint8_t *)p;
        ctx->mapped = 1;
    }
    if (ctx->drv_sensor_id != 0)
        set_private(ctx, FCAP_SET_SENSOR_ID, ctx->drv_sensor_id, "sensor id");
    set_private(ctx, FCAP_SET_FORMAT, ctx->drv_format, "picture format");
    if (ctx->drv_std_size)
        set_private(ctx, FCAP_SET_STD_SIZE, 1, "standard size");
    {
        struct video_window win = {};
        win.width = ctx->width16;
        win.height = ctx->height16;
        win.chromakey = 0xFFFFFFFF;
        dev_ioctl(ctx->fd, VIDIOCSWIN, &win); /* a driver without windows is fine */
    }
    ctx->mmap_req.frame = 0;
    ctx->mmap_req.height = ctx->height16;
    ctx->mmap_req.width = ctx->width16;
    ctx->mmap_req.format = CAPTURE_PALETTE;
    // The first capture is queued here so that open fails if the driver will not capture this
    // size; a failure undoes the mapping.
    if (dev_ioctl(ctx->fd, VIDIOCMCAPTURE, &ctx->mmap_req) < 0) {
        cam_syslog(LOG_ERR, "VIDIOCMCAPTURE: %s", strerror(errno));
        goto err_unmap;
    }
    // This is the same size open checked the buffer against, so a grab never returns more than the
    // mapping holds past offset 0.
    ctx->frame_size = ctx->width16 * ctx->height16 * 3 / 2;
    ctx->palette = CAPTURE_PALETTE;
    return 0;

// The labels fall through: a failure after the mapping unmaps, then closes; earlier failures only
// close.
err_unmap:
    dev_munmap(ctx->map, ctx->mbuf.size);
    ctx->map = nullptr;
    ctx->mapped = 0;
err_close:
    dev_close(ctx->fd);
    ctx->fd = -1;
    return -1;
}

// Returns the frame size and sets ctx->frame on success. It returns CAPTURE_GRAB_FAIL when the
// device is not open or the capture cannot be queued, and CAPTURE_SYNC_TIMEOUT once EAGAIN or
// EINTR retries pass CAPTURE_SYNC_TIMEOUT_MS, counted from entry.
int capture_grab(RawVideoContext *ctx)
{
    if (ctx->fd < 0 || !ctx->mapped)
        return CAPTURE_GRAB_FAIL;
    int64_t entry = cam_mono_ms();
    // Only frame 0 is ever used, whatever number of frames the driver reported.
    ctx->mmap_req.frame = 0;
    if (dev_ioctl(ctx->fd, VIDIOCMCAPTURE, &ctx->mmap_req) < 0) {
        if (errno == EAGAIN)
            cam_syslog(LOG_ERR, "Cannot Sync");
        else
            cam_syslog(LOG_ERR, "VIDIOCMCAPTURE: %s", strerror(errno));
        return CAPTURE_GRAB_FAIL;
    }
    ctx->sync_frame = 0;
    while (dev_ioctl(ctx->fd, VIDIOCSYNC, &ctx->sync_frame) < 0) {
        if (errno != EAGAIN && errno != EINTR)
            break; /* any other error: the frame is taken as it is */
        // Each retry logs a warning, so a long wait fills the log.
        cam_syslog(LOG_WARNING, "sync timeout -----");
        if (cam_mono_ms() - entry > CAPTURE_SYNC_TIMEOUT_MS) {
            cam_syslog(LOG_ERR, "=============================== timeout ==============");
            return CAPTURE_SYNC_TIMEOUT;
        }
    }
    // sync_frame was set to 0, and open checked that offset 0 leaves room for a whole frame.
    ctx->frame = ctx->map + ctx->mbuf.offsets[ctx->sync_frame];
    return ctx->frame_size;
}

// Each step checks and then resets its own state, so a second call, or a call after a failed open,
// does nothing.
void capture_close(RawVideoContext *ctx)
{
    if (ctx->mapped) {
        dev_munmap(ctx->map, ctx->mbuf.size);
        ctx->map = nullptr;
        ctx->mapped = 0;
    }
    if (ctx->fd >= 0) {
        dev_close(ctx->fd);
        ctx->fd = -1;
    }
    ctx->frame = nullptr;
}
