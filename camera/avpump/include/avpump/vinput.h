// Video input threads "vinput0".."vinput3": one per capture input. Each owns
// its capture device, the encoder streams of every enabled profile whose
// width equals the input width and, on the input 176 pixels wide or less,
// the motion detector and luminance sampler. The thread framework runs it
// through the ten step slots filled by vinput_thread_fill.
//
// Threads: a VAContext and its streams belong to their video thread. The
// configuration record is read only under its mutex. The counters the
// control thread reports (captures, encoded frames, rates) are atomics; the
// stream list and the capture context are changed (set-up, reconfiguration,
// clean-up) and read by the stats slot under codecs_lock, and the stats slot
// reads of a stream only what never changes or is atomic.
#pragma once

#include <atomic>
#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#include <avparam/param.h>
#include <avpump/capture.h>
#include <avpump/encoder.h>
#include <avpump/thread.h>
#include <avpump/streamlink.h>

/* Want bits of a pass, per stream. */
enum VideoWant {
    WANT_ENCODE = 0x01,
    WANT_MOTION_INFO = 0x02,
    WANT_JPEG_PUSH = 0x04,
    WANT_RECORD = 0x08,
    WANT_DATA_POOL = 0x10,
};

#define VINPUT_MOTION_MAX_WIDTH 176
#define VINPUT_IDLE_SLEEP_MS 10
#define VINPUT_GRAB_AT_LEAST_MS 1000 /* a frame at least this often, wanted or not */
#define VINPUT_MOTION_GRAB_MS 500    /* on the motion input */
#define VINPUT_RATE_FRAMES 60        /* capture and encode rates are measured over 60 frames */

typedef struct VACodec {
    struct VACodec *next, *prev;
    int index;                  /* profile index; fixed for the stream's life */
    ProfileParam *param;        /* own copy; the link changes its live values */
    const VideoEncoderOps *ops; /* NULL: no encoder module for the codec */
    void *enc;                  /* the encoder context */
    VideoLink link;             /* StreamOut, slot area, length and key of the frame, force-key */
    void *jpeg_push;            /* JPEG push area (output flag 4) */
    void *pool;                 /* data-pool stream (output flag 0x10) */
    int want;                   /* this pass */
    struct timeval win_start;   /* the current one-second window */
    struct timeval last_push;   /* last JPEG push */
    int win_frames;             /* frames taken in the window */
    int64_t rec_due_us;         /* stream time of the recorder's next picture; 0: none yet */
    std::atomic<int> encoded;   /* frames encoded since start */
    std::atomic<float> enc_fps; /* measured encode rate */
    struct timeval meas_time;   /* of the last measurement */
    int rtp_step;               /* 90 kHz ticks per frame */
    int enc_failing;            /* the last encode gave no frame */
} VACodec;

typedef struct VAContext {
    RawVideoContext *raw;        /* set and cleared under codecs_lock */
    VACodec *codecs;             /* in profile-index order; changed under codecs_lock */
    pthread_mutex_t codecs_lock; /* what the control thread's statistics read */
    int profiles_seen;           /* profile generation last checked for newly enabled profiles */
    VAConfig *config;            /* shared; read under config->mutex */
    /* Private copy of the configuration content. */
    SensorParam sensor;
    ProfileParam profile[PROFILE_COUNT];
    RecorderParam recorder;
    OSDParam osd;
    int input; /* 0..3 */
    int devno; /* N of /dev/videoN */
    int motion_input;
    uint8_t *md_buf[2]; /* luma of the last two samples */
    int md_cur;
    int width16, height16;
    MDWindow *md_windows;
    int64_t last_capture_ms; /* monotonic, real time */
    void *ext;               /* state of the OSD and motion pieces */
} VAContext;

/* The pieces that plug into the video thread (OSD, motion detection and
 * luminance, JPEG push, data pool). An empty slot is skipped. */
typedef struct VideoInputHooks {
    int (*osd_setup)(VAContext *va);
    void (*osd_reload)(VAContext *va);  /* new OSD settings were taken */
    void (*osd_refresh)(VAContext *va); /* on every grabbed frame */
    void (*osd_close)(VAContext *va);
    void (*motion_prepare)(VAContext *va); /* after the windows were (re)loaded */
    void (*motion_run)(VAContext *va);     /* motion input, grabbed frame */
    void (*motion_close)(VAContext *va);   /* frees what motion_prepare made */
    int (*jpeg_attach)(VACodec *c, int width);
    int (*jpeg_reader_waiting)(VACodec *c); /* takes and releases the area semaphore */
    void (*jpeg_push)(VACodec *c, const uint8_t *jpeg, int length);
    void (*jpeg_detach)(VACodec *c);
    int (*pool_create)(VACodec *c);
    int (*pool_wants)(VACodec *c);
    void (*pool_reset_check)(VACodec *c);
    void (*pool_add)(VACodec *c, const struct timeval *when, const uint8_t *data, int length);
    void (*pool_destroy)(VACodec *c);
} VideoInputHooks;

extern VideoInputHooks video_input_hooks;

/* Capture device number of an input: 0 -> 1, 1 -> 3, 2 -> 2, others 0. */
int vinput_device_number(int input);

/* The ten steps, exposed so tests can drive one pass at a time. */
int dorv600_video_setup_input(void *priv, const char *name);
int vinput_setup_profiles(void *priv, const char *name);
void vinput_reconfig(void *priv);   /* step1 */
void vinput_capture(void *priv);    /* step2 */
void vinput_motion_osd(void *priv); /* step3 */
void vinput_link(void *priv);       /* step4 */
void vinput_encode(void *priv);     /* step5 */
void vinput_output(void *priv);     /* step6 */
void vinput_final(void *priv);
void vinput_after(void *priv);

/* The private data alone (what vinput_thread_fill allocates); tests use it. */
VAContext *va_context_new(VAConfig *config);
void va_context_free(void *priv);
