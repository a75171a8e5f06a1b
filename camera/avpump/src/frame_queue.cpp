// Record frame queue. Bounded by bytes: a push that does not fit drops the
// oldest frames first, and fails rather than drop a frame the reader holds.
#include <avpump/frame_queue.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include <cambase/base.h>
#include <camutil/camutil.h>

// Statically initialised, so it can be used without a call to frame_queue_init.
FrameQueue record_queue = {PTHREAD_MUTEX_INITIALIZER, 0, nullptr, FRAME_QUEUE_DEFAULT_LIMIT, 0};

namespace
{

// Scoped lock: every return inside a locked block unlocks the queue mutex.
struct QueueLock {
    explicit QueueLock(FrameQueue *q) : q_(q) { pthread_mutex_lock(&q_->mutex); }
    ~QueueLock() { pthread_mutex_unlock(&q_->mutex); }
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;
    FrameQueue *q_;
};

// Microseconds as 64-bit, e.g. {2 s, 500 us} gives 2000500.
long long tv_us(const struct timeval &tv)
{
    return (long long)tv.tv_sec * 1000000LL + tv.tv_usec;
}

/* Call with the queue mutex held. */
int frame_del_locked(FrameQueue *q, Frame *f)
{
    if (!q->head || !f) {
        printf("%s: no frame\n", "frame_del");
        return -1;
    }
    // A frame marked held by frame_find_from or frame_next is never freed here; callers clear lock
    // first, as frame_return_and_del and frame_queue_destroy do.
    if (f->lock) {
        printf("%s: lock = 1\n", "frame_del");
        return -1;
    }
    // Clamped so the byte count cannot wrap below zero: with bytes 100 and a length of 150, bytes
    // becomes 0.
    q->bytes -= f->length <= q->bytes ? f->length : q->bytes;
    free(f->data);
    f->data = nullptr;
    linklist_remove(&q->head, f); /* frees the record */
    return 0;
}

/* Call with the queue mutex held. 0 when length bytes fit now. */
int make_room_locked(FrameQueue *q, size_t length)
{
    // The second test catches size_t wraparound of bytes + length. Oldest frames go first: with
    // limit 1000, bytes 900 and length 300, heads are dropped until bytes is at most 700.
    while (q->bytes + length > q->limit || q->bytes + length < q->bytes) {
        if (!q->head) {
            /* A frame larger than the whole limit (or a limit of 0): log the
             * episode once, not on every frame of a stream. */
            if (!q->overflow_logged) {
                cam_syslog(LOG_ERR, "No record frame, but some memory be used!");
                cam_syslog(LOG_ERR, "queue size=%d, used=%d, new frame=%d\n", (int)q->limit,
                           (int)q->bytes, (int)length);
                q->overflow_logged = 1;
            }
            return -1;
        }
        // Stops at a held head instead of skipping it, so nothing newer than the reader's frame is
        // dropped.
        if (frame_del_locked(q, q->head) != 0)
            return -1; /* the oldest frame is held by the reader */
    }
    return 0;
}

} // namespace

void frame_queue_init(FrameQueue *q)
{
    if (!q)
        return;
    // Re-creates the mutex, so this must not run on a queue other threads are using.
    pthread_mutex_init(&q->mutex, nullptr);
    q->bytes = 0;
    q->head = nullptr;
    q->limit = FRAME_QUEUE_DEFAULT_LIMIT;
    q->overflow_logged = 0;
}

Frame *frame_push(FrameQueue *q, int type, int key, int sequence, const void *bytes, size_t length)
{
    if (!q || (!bytes && length))
        return nullptr;
    // Zero length still gets a one-byte buffer, so a null copy only ever means allocation failed.
    void *copy = malloc(length ? length : 1);
    if (!copy) {
        cam_syslog(LOG_ERR, "frame_push :Can't alloc memory ");
        return nullptr;
    }
    if (length)
        memcpy(copy, bytes, length);
    // On success the queue owns copy; on failure it is freed here.
    Frame *f = frame_push_no_malloc(q, type, key, sequence, copy, length);
    if (!f)
        free(copy);
    return f;
}

// data must come from malloc, because deletion frees it. The queue owns it only when a frame is
// returned; otherwise the caller keeps it.
Frame *frame_push_no_malloc(FrameQueue *q, int type, int key, int sequence, void *data,
                            size_t length)
{
    if (!q || (!data && length))
        return nullptr;
    Frame *f = nullptr;
    {
        QueueLock g(q);
        if (make_room_locked(q, length) == 0) {
            // calloc leaves lock and next at zero, so a new frame starts unheld.
            f = (Frame *)calloc(1, sizeof(Frame));
            if (!f) {
                cam_syslog(LOG_ERR, "Can't alloc 'Frame' memory!");
            } else {
                // Stamped under the mutex in append order, which frame_find_from's scan by time
                // relies on.
                gettimeofday(&f->time, nullptr);
                f->type = type;
                f->key = key;
                f->sequence = sequence;
                f->data = (uint8_t *)data;
                f->length = length;
                linklist_append(&q->head, f);
                q->bytes += length;
                // A successful push ends an overflow episode, so the next one is logged again.
                q->overflow_logged = 0;
            }
        }
    }
    if (!f)
        printf("%s: Can't add frame.\n", "frame_push_no_malloc");
    return f;
}

// Returns the oldest frame stamped at or after from and marks it held. The caller must later hand
// it back with frame_return or frame_return_and_del.
Frame *frame_find_from(FrameQueue *q, const struct timeval *from)
{
    if (!q || !from)
        return nullptr;
    QueueLock g(q);
    long long t = tv_us(*from);
    for (Frame *f = q->head; f; f = f->next) {
        if (tv_us(f->time) < t)
            continue;
        // Marked under the mutex, so make_room_locked cannot free it once returned.
        f->lock = 1;
        return f;
    }
    return nullptr;
}

// Holds the next frame but leaves f held; the caller returns f separately.
Frame *frame_next(FrameQueue *q, Frame *f)
{
    if (!q || !f)
        return nullptr;
    QueueLock g(q);
    Frame *n = f->next;
    if (n)
        n->lock = 1;
    return n;
}

void frame_return_and_del(FrameQueue *q, Frame *f)
{
    if (!q || !f)
        return;
    QueueLock g(q);
    // Clears the hold first, since frame_del_locked refuses held frames.
    f->lock = 0;
    if (frame_del_locked(q, f) != 0)
        printf("%s: Can't delete frame\n", "frame_return_and_del");
}

void frame_return(FrameQueue *q, Frame *f)
{
    if (!q || !f)
        return;
    QueueLock g(q);
    f->lock = 0;
}

int frame_del(FrameQueue *q, Frame *f)
{
    if (!q)
        return -1;
    QueueLock g(q);
    return frame_del_locked(q, f);
}

void frame_queue_set_limit(FrameQueue *q, size_t bytes)
{
    if (!q)
        return;
    {
        QueueLock g(q);
        // Takes effect at the next push; frames already over the new limit stay until then.
        q->limit = bytes;
        q->overflow_logged = 0;
    }
    printf("reset max frame queue size %d\n", (int)bytes);
}

void frame_queue_destroy(FrameQueue *q)
{
    if (!q)
        return;
    // Locked by hand because the mutex is destroyed below, after the unlock a scoped guard would
    // do too late.
    pthread_mutex_lock(&q->mutex);
    while (q->head) {
        Frame *f = q->head;
        // Held frames are released by force so that every frame is freed.
        f->lock = 0;
        frame_del_locked(q, f);
    }
    q->bytes = 0;
    pthread_mutex_unlock(&q->mutex);
    pthread_mutex_destroy(&q->mutex);
}
