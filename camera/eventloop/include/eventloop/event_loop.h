// The select() event loop that regvisor runs its whole life in and duskwatch
// runs while it calibrates the iris: timers, descriptor events, events run on
// every pass, and a cross-thread queue delivered through a wake-up pipe.
//
// Everything but the SoftQueue operations and event_loop_exit belongs to the
// thread that runs the loop. The clock and the select call sit behind hooks
// so that tests drive the loop with exact times.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    EVENT_TIMER = 1,
    EVENT_FD = 2,
    EVENT_ALWAYS = 3,
    EVENT_QUEUE = 4,
};

enum {
    EVENT_F_ENABLED = 1,
    EVENT_F_REMOVED = 2, /* freed at the end of the pass */
    EVENT_F_ONESHOT = 4, /* removed when it fires */
    EVENT_F_ARMED = 8,   /* taken into the current pass; the loop's own bit */
};

/* A timer whose expiry is this close (or past) fires in the current pass. */
#define EVENT_TIMER_SLACK_MS 4

struct EventNode;
struct SoftQueue;

typedef struct EventInfo {
    struct EventNode *event;
    int kind;       /* EVENT_TIMER .. EVENT_QUEUE */
    intptr_t value; /* the queue entry's value for EVENT_QUEUE, else 0 */
} EventInfo;

typedef void (*EventCallback)(EventInfo *info, void *data);

typedef struct EventNode {
    struct EventNode *prev;
    struct EventNode *next;
    EventCallback callback;
    void *data;
    int type;
    int flags;
    struct timeval expiry;   /* timers */
    int fd;                  /* descriptor events */
    int direction;           /* descriptor events: 0 read, other write */
    struct SoftQueue *queue; /* queue events */
    int interval;            /* timers, milliseconds */
} EventNode;

/* An entry of a SoftQueue's circular lists. */
typedef struct SoftQueueEntry {
    struct SoftQueueEntry *next;
    struct SoftQueueEntry *prev;
    intptr_t value;
} SoftQueueEntry;

typedef struct SoftQueue {
    pthread_mutex_t lock; /* guards every field below */
    pthread_cond_t cond;
    SoftQueueEntry *free_list; /* circular */
    SoftQueueEntry *used_list; /* circular, oldest first */
    EventNode *events;         /* its queue events, newest first */
    int pipe_read;             /* wake-up pipe, -1 until the first event */
    int pipe_write;
    EventNode *pipe_event; /* descriptor event of pipe_read, or NULL */
    int unsignalled;       /* values stored while the pipe was full */
} SoftQueue;

/* ---- time ---- */
long time_diff_ms(const struct timeval *from, const struct timeval *to);
long time_elapsed_ms(const struct timeval *tv);
void time_now(struct timeval *tv);
void time_add_ms(struct timeval *tv, long ms);
void time_after_ms(struct timeval *tv, long ms);

/* ---- events ---- */
EventNode *event_new(EventCallback cb, void *data);
EventNode *event_add_timer(int interval_ms, int flags, EventCallback cb, void *data);
EventNode *event_add_timer_at(const struct timeval *at, int flags, EventCallback cb, void *data);
/* NULL (nothing added) for a descriptor outside 0..FD_SETSIZE-1. */
EventNode *event_add_fd(int fd, int direction, int flags, EventCallback cb, void *data);
EventNode *event_add_always(int flags, EventCallback cb, void *data);
EventNode *event_add_queue(SoftQueue *q, int flags, EventCallback cb, void *data);
void timer_arm(EventNode *timer, const struct timeval *at);
void timer_set_interval(EventNode *timer, int interval_ms);
void event_set_enabled(EventNode *ev, int on);
int event_is_enabled(const EventNode *ev);
void event_remove(EventNode *ev);
void event_purge(EventNode **head);

/* Ends the loop. Safe from another thread and from a signal handler: the
 * flag is atomic and a byte on a private pipe wakes a waiting select(). */
void event_loop_exit(void);
/* once == 0: until event_loop_exit; otherwise one pass. */
void event_loop_run(int once);

/* ---- cross-thread queue ---- */
SoftQueue *softqueue_new(int entries);
/* Frees a queue that no event serves (a queue behind event_add_queue lives
 * as long as its events). */
void softqueue_free(SoftQueue *q);
int softqueue_put(SoftQueue *q, intptr_t value); /* 0, or -1 when full */
intptr_t softqueue_take(SoftQueue *q);           /* caller holds q->lock */
intptr_t softqueue_get(SoftQueue *q);
void softqueue_dispatch(EventInfo *info, void *data);

/* ---- test seams ---- */
typedef void (*EventClockHook)(struct timeval *now);
typedef int (*EventSelectHook)(int nfds, fd_set *rd, fd_set *wr, fd_set *ex,
                               struct timeval *timeout);
/* NULL restores gettimeofday / select. */
void event_loop_set_clock(EventClockHook hook);
void event_loop_set_select(EventSelectHook hook);
/* The process-wide lists, for tests and diagnostics. */
EventNode *event_timers(void);
EventNode *event_fds(void);
EventNode *event_always(void);

#ifdef __cplusplus
}
#endif
