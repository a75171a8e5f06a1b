// One capture input of the chip's capture driver, through Video4Linux
// (version 1): open the node, map its frame buffer, grab single frames on
// demand. Frames are planar YUV 4:2:0 with width and height rounded up to 16;
// from 1024 pixels wide on the driver delivers its macroblock layout, which
// the H.264 encoder reads. The frame is never copied: encoders, OSD and
// motion detection work on the mapped buffer in place.
//
// A context belongs to its video thread. Only the counters that the control
// thread reports (captures, capture rate, last capture) are read elsewhere,
// so those are atomics.
#pragma once

#include <atomic>
#include <stdint.h>
#include <sys/time.h>

#include <avparam/param.h>
#include <devsim/fcap_v4l1.h>

#define CAPTURE_PALETTE VIDEO_PALETTE_YUV420P
#define CAPTURE_GRAB_FAIL (-5)    /* the capture request failed */
#define CAPTURE_SYNC_TIMEOUT (-1) /* no frame within about 5 s */
#define CAPTURE_SYNC_TIMEOUT_MS 5000

typedef struct RawVideoContext {
    int width, height;     /* the input's size */
    char device[32];       /* "/dev/video%d" */
    int sensor_id;         /* SensorIdTable, -1 when the sensor is not listed */
    char standard[8];      /* "ntsc" or "pal" */
    int width16, height16; /* capture request size */

    int fd; /* -1 when closed */
    int palette;
    int mapped;
    int frame_size; /* width16 x height16 x 3 / 2 */
    struct video_capability cap;
    uint8_t *map; /* the mapped buffer */
    struct video_mbuf mbuf;
    struct video_mmap mmap_req;
    int sync_frame;

    /* Settings handed to the driver at open. */
    int drv_enable; /* constant 1 */
    int drv_format; /* FCAP_FORMAT_RASTER or FCAP_FORMAT_MACROBLOCK */
    int drv_sensor_id;
    int drv_std_size;

    int grabbed;               /* a frame was grabbed in this pass */
    uint8_t *frame;            /* the last grabbed frame, in the mapped buffer */
    struct timeval frame_time; /* wall clock when it was grabbed */

    std::atomic<int> captures;
    std::atomic<int64_t> last_capture_ms; /* cam_now_ms() */
    std::atomic<float> capture_fps;       /* set every 60 captures by the video thread */
    int64_t mark_ms;                      /* time of the 60-capture mark */

    SensorParam sensor;
    struct OSDSetting *osd; /* the on-screen display of the input */

    int (*open)(struct RawVideoContext *ctx);
    int (*grab)(struct RawVideoContext *ctx);
    void (*close)(struct RawVideoContext *ctx);
} RawVideoContext;

/* A zeroed context with its three operations, descriptor -1, no captures.
 * NULL ("Can't alloc  RawVideoContext memory") on allocation failure. */
RawVideoContext *raw_video_create(void);
void raw_video_free(RawVideoContext *ctx);

/* The three operations, also reachable through the context. */
int capture_open(RawVideoContext *ctx); /* 0 or -1 */
int capture_grab(RawVideoContext *ctx); /* frame size, CAPTURE_GRAB_FAIL or CAPTURE_SYNC_TIMEOUT */
void capture_close(RawVideoContext *ctx); /* safe twice */
