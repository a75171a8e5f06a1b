// Audio thread "Aud": captures mono 16-bit PCM at 8000 samples a second from
// the OSS device /dev/dsp1 in blocks of 3200 bytes (200 ms), hands every
// block raw to the record queue and to /tmp/audio_pipe, encodes it with the
// configured codec (G.711 µ-law or G.726) and always also with AMR-NB at
// 4.75 kbit/s, appends the G.711/G.726 data to a shared-memory push area for
// the web server and sends both streams to the streaming server.
//
// Threads: everything here belongs to the audio thread. The push area is
// shared with outside readers under its semaphore (taken with SEM_UNDO, so a
// reader that dies holding it does not block the thread); its byte count is
// written by anyone who can attach it and is checked before every append.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <avparam/param.h>
#include <avpump/amrenc.h>
#include <avpump/thread.h>
#include <g72x/g72x.h>
#include <avpump/streamlink.h>

#define AUDIO_DEVICE "/dev/dsp1"
#define AUDIO_PIPE "/tmp/audio_pipe"
#define AUDIO_RATE 8000
#define AUDIO_BLOCK_SIZE 3200 /* 200 ms of mono 16-bit PCM at 8000 Hz */
#define AUDIO_BLOCK_MS 200
#define AUDIO_OUT_SIZE 4096 /* each stream's output buffer */
#define AUDIO_READ_LIMIT_MS 3000

/* ---- the push area ------------------------------------------------------------
 * System V shared memory, key 0x2FFF, 7216 bytes, little-endian:
 *   0 data (7200 bytes, appended in order) | 7200 bytes in use |
 *   7204 ready (1 once area and semaphore exist) | 7208 zeroed on every
 *   append attempt | 7212 semaphore id (key 0x3FFF)
 * The reader takes the data under the semaphore and resets the count. */
enum AudioPushOffset {
    AUDIO_PUSH_DATA = 0,
    AUDIO_PUSH_COUNT = 7200,
    AUDIO_PUSH_READY = 7204,
    AUDIO_PUSH_TOUCH = 7208,
    AUDIO_PUSH_SEMID = 7212,
    AUDIO_PUSH_SIZE = 7216,
};
#define AUDIO_PUSH_CAPACITY AUDIO_PUSH_COUNT
#define AUDIO_PUSH_SHM_KEY 0x2FFF
#define AUDIO_PUSH_SEM_KEY 0x3FFF

typedef struct AudioPushArea {
    int tried;     /* attach attempted (once) */
    int shmid;     /* -1 none */
    int semid;     /* -1 none */
    uint8_t *addr; /* NULL when not attached */
} AudioPushArea;

/* Creates (mode 0666) and attaches the area, clears it, makes the semaphore
 * and sets ready. 0, or -1 when it cannot be used. */
int audio_push_attach(AudioPushArea *area);
/* The area's ready word: positive once it is usable. */
int audio_push_ready(const AudioPushArea *area);
/* Appends under the semaphore when the data fits. A count outside 0 to
 * 7200 (someone else wrote it) is reset to 0 first. 1 appended, 0 dropped
 * (full, or the semaphore not taken), -1 unusable area. */
int audio_push_append(AudioPushArea *area, const uint8_t *data, int length);
void audio_push_detach(AudioPushArea *area);

/* ---- the thread's records -------------------------------------------------------- */

typedef struct AudioData {
    int fd;         /* /dev/dsp1, -1 without a device */
    int rate;       /* 8000, or what the device accepted */
    int channels;   /* 1 */
    int block_size; /* 3200 */
    uint8_t *block; /* the PCM block */
    int bytes;      /* read into the block for the current pass */
    int blocks;     /* blocks read */
    int short_len;  /* last short length printed, -1 none: one line per episode */
} AudioData;

/* One audio stream: the configured codec, or AMR beside it. */
typedef struct AudioCodec {
    int type;                /* AudioCodecType */
    int enabled;             /* audio on */
    struct g726_state *g726; /* types 5 to 8; NULL when the rate is refused */
    AMRContext *amr;         /* type 10 */
    StreamOut *out;          /* NULL when it could not be made */
    uint8_t *buf;            /* AUDIO_OUT_SIZE bytes */
    int length;              /* of the last encoding */
} AudioCodec;

enum { AUDIO_STREAM_CONFIGURED = 0, AUDIO_STREAM_AMR = 1, AUDIO_STREAM_COUNT = 2 };

typedef struct AudioThread {
    AudioData *data;
    AudioCodec *stream[AUDIO_STREAM_COUNT];
    AudioPushArea push;
    int audio_seen; /* audio generation last acted on */
    int swap_amr;   /* a big-endian source: swap samples before AMR */
} AudioThread;

/* The G.726 rate of a type: 8000, 16000, 24000, 32000 for 5 to 8; 0 else. */
int audio_g726_rate(int type);

/* The ten steps, exposed so that tests can run one pass at a time. */
int audio_init(void *priv, const char *name);
int audio_init2(void *priv, const char *name);
void audio_reconfig(void *priv);  /* step 1 */
void audio_read(void *priv);      /* step 2 */
void audio_pcm_out(void *priv);   /* step 3 */
void audio_link(void *priv);      /* step 4 */
void audio_encode(void *priv);    /* step 5 */
void audio_push_send(void *priv); /* step 6 */
void audio_final(void *priv);
void audio_after(void *priv);
