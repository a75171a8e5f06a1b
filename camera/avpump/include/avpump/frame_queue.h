// Record frame queue: the newest encoded video frames of the recorder's
// source profile and the raw audio blocks, oldest first, bounded by a byte
// limit. The video and audio threads push copies; the recorder (run by the
// control thread) locks frames from a start time on, writes and deletes them.
//
// Locking: every operation takes queue->mutex. A frame's lock flag keeps the
// frame the recorder holds from being dropped by a push from another thread;
// such a push fails instead.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#define FRAME_QUEUE_DEFAULT_LIMIT 1048576u
#define FRAME_TYPE_PCM 11 /* raw PCM audio; video frames carry their VideoCodecType */

typedef struct Frame {
    struct Frame *next; /* guarded by the queue mutex */
    struct Frame *prev;
    struct timeval time; /* time of the push */
    uint8_t *data;       /* owned */
    size_t length;
    int key;
    int type;
    int lock;     /* 1 while the reader holds it; guarded by the queue mutex */
    int sequence; /* the stream's encoded-frame count for video */
} Frame;

typedef struct FrameQueue {
    pthread_mutex_t mutex;
    size_t bytes;        /* data bytes held; guarded by mutex */
    Frame *head;         /* oldest first; guarded by mutex */
    size_t limit;        /* byte limit; guarded by mutex */
    int overflow_logged; /* "No record frame" already logged in this episode */
} FrameQueue;

/* The daemon's one queue (statically usable; ctrl_thread_create initialises
 * it again before any worker runs). */
extern FrameQueue record_queue;

void frame_queue_init(FrameQueue *q);
/* Copies the bytes and queues the copy. The returned frame is only a
 * success mark for a pusher: it may be dropped at any time after. */
Frame *frame_push(FrameQueue *q, int type, int key, int sequence, const void *bytes, size_t length);
/* Queues malloc'd data; the queue owns it on success. On failure (NULL) the
 * caller still owns it. */
Frame *frame_push_no_malloc(FrameQueue *q, int type, int key, int sequence, void *data,
                            size_t length);
/* First frame pushed at or after from, locked; NULL when none. */
Frame *frame_find_from(FrameQueue *q, const struct timeval *from);
/* The frame after f, locked; NULL at the end. f stays as it was. */
Frame *frame_next(FrameQueue *q, Frame *f);
void frame_return_and_del(FrameQueue *q, Frame *f);
void frame_return(FrameQueue *q, Frame *f);
/* Deletes an unlocked frame: 0, or -1 (empty queue, frame locked). */
int frame_del(FrameQueue *q, Frame *f);
void frame_queue_set_limit(FrameQueue *q, size_t bytes);
/* Deletes every frame and destroys the mutex (no frame may be locked). */
void frame_queue_destroy(FrameQueue *q);
