// The video thread's data-pool stream.
#include <avpump/vpool.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include <cambase/base.h>
#include <datapool/datapool.h>

namespace
{

// Holds the shared-memory context, the stream's descriptor and the pool handle together.
// video_pool_create allocates it with calloc, so every field starts zeroed, and parks it in
// c->pool.
struct VideoPool {
    shmdata_ctx ctx;
    shmdata_desc desc;
    shmdata_pool pool;
};

// Returns null before a successful create and after destroy; each public function below checks for
// that and does nothing.
VideoPool *pool_of(VACodec *c)
{
    return static_cast<VideoPool *>(c->pool);
}

// Little-endian, low byte first: 0x01020304 is stored as 04 03 02 01.
void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Any codec other than MPEG4 and MJPEG falls to "H264". Each string has exactly four letters,
// which are copied at the header's offset 12 without the terminator.
const char *fourcc_of(int codec)
{
    switch (codec) {
    case VIDEO_CODEC_MPEG4:
        return "XVID";
    case VIDEO_CODEC_MJPEG:
        return "MJPG";
    default:
        return "H264";
    }
}

} // namespace

int video_pool_create(VACodec *c)
{
    auto *vp = static_cast<VideoPool *>(calloc(1, sizeof(VideoPool)));
    if (!vp)
        return -1;
    const ProfileParam *p = c->param;
    vp->desc.kind = SHMDATA_DATA;
    // The stream is named "v" plus the codec index, so index 2 gives "v2".
    snprintf(vp->desc.name, sizeof vp->desc.name, "v%d", c->index);
    printf("Create shmdata stream ");
    // Each of the VIDEO_POOL_ITEMS slots is sized for one 4:2:0 frame, width*height*3/2: 640x480
    // gives 460800 bytes. A failure of either the init or the create goes to the same exit path.
    if (shmdata_init(&vp->ctx) < 0 || shmdata_create(&vp->ctx, &vp->desc, VIDEO_POOL_ITEMS,
                                                     p->width * p->height * 3 / 2, &vp->pool) < 0) {
        printf("fail\n");
        fflush(stdout);
        cam_syslog(LOG_ERR, "data pool stream v%d: create fail", c->index);
        shmdata_exit(&vp->ctx);
        free(vp);
        return -1;
    }
    printf("success, %dx%d\n", p->width, p->height);
    fflush(stdout);
    // The pool is published only on success, so after a failed create every other call sees null.
    c->pool = vp;
    return 0;
}

int video_pool_wants(VACodec *c)
{
    int state = 0;
    // With no pool, or a failed state query, the answer is 0 (not wanted).
    if (!pool_of(c) || shmdata_get_state(&pool_of(c)->ctx, &pool_of(c)->pool, &state) < 0)
        return 0;
    return state == SHMDATA_STATE_WANT;
}

void video_pool_reset_check(VACodec *c)
{
    VideoPool *vp = pool_of(c);
    int state = 0;
    // Only the RESET state acts: the pool goes back to IDLE and its queued data is cleared.
    if (!vp || shmdata_get_state(&vp->ctx, &vp->pool, &state) < 0 || state != SHMDATA_STATE_RESET)
        return;
    shmdata_set_state(&vp->ctx, &vp->pool, SHMDATA_STATE_IDLE);
    shmdata_clean_data(&vp->ctx, &vp->pool);
}

void video_pool_add(VACodec *c, const struct timeval *when, const uint8_t *data, int length)
{
    VideoPool *vp = pool_of(c);
    if (!vp)
        return;
    // Header layout: bytes 0-3 key-frame flag, 4-7 seconds, 8-11 microseconds, 12-15 codec fourcc,
    // 16-19 the encoded counter.
    uint8_t h[VIDEO_POOL_RECORD_HEADER];
    put32(h, c->link.key ? 1 : 0);
    put32(h + 4, (uint32_t)when->tv_sec);
    put32(h + 8, (uint32_t)when->tv_usec);
    memcpy(h + 12, fourcc_of(c->param->enc), 4);
    // Relaxed load of the encoded-frame counter, cut to 32 bits.
    put32(h + 16, (uint32_t)c->encoded.load(std::memory_order_relaxed));
    // A failed header returns before the data, so no payload is added without its header.
    if (shmdata_add_data_header(&vp->ctx, &vp->pool, h, sizeof h) < 0) {
        cam_syslog(LOG_ERR, "can't add header");
        return;
    }
    if (shmdata_add_data(&vp->ctx, &vp->pool, data, length) < 0)
        cam_syslog(LOG_ERR, "Can't add data to shm");
}

void video_pool_destroy(VACodec *c)
{
    VideoPool *vp = pool_of(c);
    if (!vp)
        return;
    // The stream is removed before the context is closed. c->pool is cleared afterwards, so a
    // second destroy is a no-op.
    shmdata_remove(&vp->ctx, &vp->desc);
    shmdata_exit(&vp->ctx);
    free(vp);
    c->pool = nullptr;
}
