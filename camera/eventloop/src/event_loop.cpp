// The select() event loop shared by regvisor and duskwatch.
#include <eventloop/event_loop.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cambase/base.h>

namespace
{

/* The three lists belong to the thread that runs the loop. */
EventNode *timers = nullptr;
EventNode *fd_events = nullptr;
EventNode *always_events = nullptr;

std::atomic<int> exit_flag{0};
/* Wakes a select() that waits when event_loop_exit comes from another
 * thread or a signal handler. Both ends non-blocking; -1 until first run. */
std::atomic<int> exit_pipe_read{-1};
std::atomic<int> exit_pipe_write{-1};

std::atomic<EventClockHook> clock_hook{nullptr};
std::atomic<EventSelectHook> select_hook{nullptr};

void list_insert_head(EventNode **head, EventNode *ev)
{
    ev->prev = nullptr;
    ev->next = *head;
    if (*head)
        (*head)->prev = ev;
    *head = ev;
}

bool exiting()
{
    return exit_flag.load(std::memory_order_relaxed) != 0;
}

void ensure_exit_pipe()
{
    if (exit_pipe_read.load() >= 0)
        return;
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) < 0)
        return; /* exit from another thread is then seen at the next wake-up */
    exit_pipe_write.store(p[1]);
    exit_pipe_read.store(p[0]);
}

void drain(int fd)
{
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

/* A descriptor that select() calls bad would make every pass fail at once:
 * switch its event off instead of spinning. */
void disable_bad_descriptors()
{
    for (EventNode *ev = fd_events; ev; ev = ev->next) {
        if (!(ev->flags & EVENT_F_ENABLED))
            continue;
        if (fcntl(ev->fd, F_GETFD) < 0 && errno == EBADF) {
            cam_syslog(LOG_ERR, "event loop: descriptor %d is not open, its event is disabled",
                       ev->fd);
            ev->flags &= ~(EVENT_F_ENABLED | EVENT_F_ARMED);
        }
    }
}

/* Circular list helpers of the SoftQueue entries. */
SoftQueueEntry *ring_pop(SoftQueueEntry **head)
{
    SoftQueueEntry *e = *head;
    if (!e)
        return nullptr;
    if (e->next == e) {
        *head = nullptr;
    } else {
        e->prev->next = e->next;
        e->next->prev = e->prev;
        *head = e->next;
    }
    e->next = e->prev = e;
    return e;
}

void ring_push_tail(SoftQueueEntry **head, SoftQueueEntry *e)
{
    if (!*head) {
        e->next = e->prev = e;
        *head = e;
        return;
    }
    SoftQueueEntry *tail = (*head)->prev;
    e->prev = tail;
    e->next = *head;
    tail->next = e;
    (*head)->prev = e;
}

int ring_count(const SoftQueueEntry *head)
{
    if (!head)
        return 0;
    int n = 1;
    for (const SoftQueueEntry *e = head->next; e != head; e = e->next)
        n++;
    return n;
}

/* Writes one wake byte per value; a full pipe is remembered (call with the
 * queue's lock held). */
void queue_signal(SoftQueue *q)
{
    if (write(q->pipe_write, "", 1) != 1)
        q->unsignalled++;
}

} // namespace

/* ---- time ---- */

extern "C" long time_diff_ms(const struct timeval *from, const struct timeval *to)
{
    long long us =
        ((long long)to->tv_sec - from->tv_sec) * 1000000LL + (to->tv_usec - from->tv_usec) + 500;
    return (long)(us / 1000); /* C++ division truncates toward zero */
}

extern "C" void time_now(struct timeval *tv)
{
    EventClockHook hook = clock_hook.load();
    if (hook)
        hook(tv);
    else
        gettimeofday(tv, nullptr);
}

extern "C" long time_elapsed_ms(const struct timeval *tv)
{
    struct timeval now;
    time_now(&now);
    return time_diff_ms(tv, &now);
}

extern "C" void time_add_ms(struct timeval *tv, long ms)
{
    tv->tv_sec += ms / 1000;
    tv->tv_usec += (ms % 1000) * 1000;
    if (tv->tv_usec > 999999) {
        tv->tv_sec++;
        tv->tv_usec -= 1000000;
    } else if (tv->tv_usec < 0) {
        tv->tv_sec--;
        tv->tv_usec += 1000000;
    }
}

extern "C" void time_after_ms(struct timeval *tv, long ms)
{
    time_now(tv);
    time_add_ms(tv, ms);
}

/* ---- events ---- */

extern "C" EventNode *event_new(EventCallback cb, void *data)
{
    auto *ev = (EventNode *)calloc(1, sizeof(EventNode));
    if (!ev)
        abort();
    ev->callback = cb;
    ev->data = data;
    ev->fd = -1;
    return ev;
}

extern "C" void timer_arm(EventNode *t, const struct timeval *at)
{
    if (!t)
        return;
    if (at) {
        t->expiry = *at;
    } else if (t->flags & EVENT_F_ENABLED) {
        time_add_ms(&t->expiry, t->interval);
    } else {
        time_after_ms(&t->expiry, t->interval);
    }
    t->flags &= ~EVENT_F_REMOVED;
    t->flags |= EVENT_F_ENABLED;
}

extern "C" EventNode *event_add_timer(int interval_ms, int flags, EventCallback cb, void *data)
{
    EventNode *t = event_new(cb, data);
    t->type = EVENT_TIMER;
    t->flags = flags & ~(EVENT_F_ENABLED | EVENT_F_ARMED | EVENT_F_REMOVED);
    t->interval = interval_ms;
    timer_arm(t, nullptr);
    list_insert_head(&timers, t);
    return t;
}

extern "C" EventNode *event_add_timer_at(const struct timeval *at, int flags, EventCallback cb,
                                         void *data)
{
    EventNode *t = event_new(cb, data);
    t->type = EVENT_TIMER;
    t->flags = (flags | EVENT_F_ONESHOT) & ~(EVENT_F_ARMED | EVENT_F_REMOVED);
    timer_arm(t, at);
    list_insert_head(&timers, t);
    return t;
}

extern "C" EventNode *event_add_fd(int fd, int direction, int flags, EventCallback cb, void *data)
{
    if (fd < 0 || fd >= FD_SETSIZE) {
        cam_syslog(LOG_ERR, "event loop: descriptor %d does not fit a select() set", fd);
        return nullptr;
    }
    EventNode *ev = event_new(cb, data);
    ev->type = EVENT_FD;
    ev->flags = (flags | EVENT_F_ENABLED) & ~(EVENT_F_ARMED | EVENT_F_REMOVED);
    ev->fd = fd;
    ev->direction = direction;
    list_insert_head(&fd_events, ev);
    return ev;
}

extern "C" EventNode *event_add_always(int flags, EventCallback cb, void *data)
{
    EventNode *ev = event_new(cb, data);
    ev->type = EVENT_ALWAYS;
    ev->flags = (flags | EVENT_F_ENABLED) & ~(EVENT_F_ARMED | EVENT_F_REMOVED);
    list_insert_head(&always_events, ev);
    return ev;
}

extern "C" void timer_set_interval(EventNode *t, int interval_ms)
{
    if (!t)
        return;
    t->interval = interval_ms;
    if (t->flags & EVENT_F_ENABLED)
        timer_arm(t, nullptr);
}

extern "C" void event_set_enabled(EventNode *ev, int on)
{
    if (!ev)
        return;
    if (on)
        ev->flags |= EVENT_F_ENABLED;
    else
        ev->flags &= ~EVENT_F_ENABLED;
}

extern "C" int event_is_enabled(const EventNode *ev)
{
    return ev && (ev->flags & EVENT_F_ENABLED) ? 1 : 0;
}

extern "C" void event_remove(EventNode *ev)
{
    if (!ev)
        return;
    ev->flags |= EVENT_F_REMOVED;
    ev->flags &= ~(EVENT_F_ENABLED | EVENT_F_ARMED);
}

extern "C" void event_purge(EventNode **head)
{
    EventNode *ev = *head;
    while (ev) {
        EventNode *next = ev->next;
        if (ev->flags & EVENT_F_REMOVED) {
            if (ev->prev)
                ev->prev->next = ev->next;
            else
                *head = ev->next;
            if (ev->next)
                ev->next->prev = ev->prev;
            free(ev);
        }
        ev = next;
    }
}

extern "C" void event_loop_exit(void)
{
    exit_flag.store(1);
    int w = exit_pipe_write.load();
    if (w >= 0) {
        ssize_t r = write(w, "", 1); /* a full pipe already wakes the loop */
        (void)r;
    }
}

namespace
{

/* Arms every enabled timer and always-event for this pass. The wait until
 * the first of them is due, in ms (0 when an always-event is armed), or -1
 * when none is armed and select() may wait without bound. */
long arm_timed_events(const struct timeval &now)
{
    long wait = -1;
    for (EventNode *t = timers; t; t = t->next) {
        if (!(t->flags & EVENT_F_ENABLED)) {
            t->flags &= ~EVENT_F_ARMED;
            continue;
        }
        /* Measured from now to the expiry, so that the rounding is to the
         * nearest millisecond both ways (5 ms away waits 5 ms). */
        long until = time_diff_ms(&now, &t->expiry);
        if (until <= EVENT_TIMER_SLACK_MS)
            until = 0;
        if (wait < 0 || until < wait)
            wait = until;
        t->flags |= EVENT_F_ARMED;
    }
    for (EventNode *a = always_events; a; a = a->next) {
        if (a->flags & EVENT_F_ENABLED) {
            a->flags |= EVENT_F_ARMED;
            wait = 0;
        } else {
            a->flags &= ~EVENT_F_ARMED;
        }
    }
    return wait;
}

/* Arms every enabled descriptor event in rd or wr, and the exit pipe's read
 * end in rd; the highest descriptor set. */
int arm_descriptors(fd_set *rd, fd_set *wr, int exit_rd)
{
    FD_ZERO(rd);
    FD_ZERO(wr);
    int highest = -1;
    for (EventNode *ev = fd_events; ev; ev = ev->next) {
        if (!(ev->flags & EVENT_F_ENABLED)) {
            ev->flags &= ~EVENT_F_ARMED;
            continue;
        }
        FD_SET(ev->fd, ev->direction == 0 ? rd : wr);
        ev->flags |= EVENT_F_ARMED;
        if (ev->fd > highest)
            highest = ev->fd;
    }
    if (exit_rd >= 0 && exit_rd < FD_SETSIZE) {
        FD_SET(exit_rd, rd);
        if (exit_rd > highest)
            highest = exit_rd;
    }
    return highest;
}

/* select() (or the test's hook) for at most wait ms (-1: no bound); the
 * number of ready descriptors, not counting a wake-up of the exit pipe. */
int wait_for_events(int highest, fd_set *rd, fd_set *wr, long wait, int exit_rd)
{
    struct timeval tv, *tvp = nullptr;
    if (wait >= 0) {
        tv.tv_sec = wait / 1000;
        tv.tv_usec = (wait % 1000) * 1000;
        tvp = &tv;
    }
    EventSelectHook sel = select_hook.load();
    int n =
        sel ? sel(highest + 1, rd, wr, nullptr, tvp) : select(highest + 1, rd, wr, nullptr, tvp);
    if (n < 0 && errno == EBADF)
        disable_bad_descriptors();
    if (n > 0 && exit_rd >= 0 && FD_ISSET(exit_rd, rd)) {
        drain(exit_rd);
        n--;
    }
    return n;
}

/* Calls the armed events of a list that due() finds ready, until an exit
 * is asked for. A one-shot event is removed first; a periodic timer is
 * re-armed first, keeping its phase (a late timer catches up). */
template <class Due> void run_ready(EventNode *list, int kind, Due due)
{
    for (EventNode *ev = list; ev; ev = ev->next) {
        if (!(ev->flags & EVENT_F_ARMED) || !due(ev))
            continue;
        if (exiting())
            break;
        if (ev->flags & EVENT_F_ONESHOT)
            event_remove(ev);
        else if (kind == EVENT_TIMER)
            timer_arm(ev, nullptr);
        EventInfo info = {ev, kind, 0};
        ev->callback(&info, ev->data);
    }
}

} // namespace

extern "C" void event_loop_run(int once)
{
    ensure_exit_pipe();
    int exit_rd = exit_pipe_read.load();
    if (exit_rd >= 0)
        drain(exit_rd);
    exit_flag.store(0); /* a request made before the call has no effect */

    for (;;) {
        struct timeval now;
        time_now(&now);
        long wait = arm_timed_events(now);
        fd_set rd, wr;
        int highest = arm_descriptors(&rd, &wr, exit_rd);
        int n = wait_for_events(highest, &rd, &wr, wait, exit_rd);

        time_now(&now);
        run_ready(timers, EVENT_TIMER, [&](const EventNode *t) {
            return time_diff_ms(&now, &t->expiry) <= EVENT_TIMER_SLACK_MS;
        });
        run_ready(always_events, EVENT_ALWAYS, [](const EventNode *) { return true; });
        if (n > 0)
            run_ready(fd_events, EVENT_FD, [&](const EventNode *ev) {
                return FD_ISSET(ev->fd, ev->direction == 0 ? &rd : &wr) != 0;
            });

        event_purge(&timers);
        event_purge(&fd_events);
        event_purge(&always_events);

        if (exiting() || once)
            return;
    }
}

/* ---- cross-thread queue ---- */

extern "C" SoftQueue *softqueue_new(int entries)
{
    auto *q = (SoftQueue *)calloc(1, sizeof(SoftQueue));
    if (!q)
        abort();
    pthread_mutex_init(&q->lock, nullptr);
    pthread_cond_init(&q->cond, nullptr);
    q->pipe_read = q->pipe_write = -1;
    for (int i = 0; i < entries; i++) {
        auto *e = (SoftQueueEntry *)calloc(1, sizeof(SoftQueueEntry));
        if (!e)
            abort();
        ring_push_tail(&q->free_list, e);
    }
    return q;
}

extern "C" void softqueue_free(SoftQueue *q)
{
    if (!q)
        return;
    for (SoftQueueEntry **list : {&q->free_list, &q->used_list}) {
        while (SoftQueueEntry *e = ring_pop(list))
            free(e);
    }
    pthread_cond_destroy(&q->cond);
    pthread_mutex_destroy(&q->lock);
    free(q);
}

extern "C" EventNode *event_add_queue(SoftQueue *q, int flags, EventCallback cb, void *data)
{
    if (!q)
        return nullptr;
    pthread_mutex_lock(&q->lock);
    if (!q->pipe_event) {
        int p[2];
        /* Non-blocking both ways: a producer never waits on a full pipe and
         * the dispatcher never waits on an empty one. */
        if (pipe2(p, O_NONBLOCK | O_CLOEXEC) < 0) {
            pthread_mutex_unlock(&q->lock);
            return nullptr;
        }
        EventNode *pe = event_add_fd(p[0], 0, 0, softqueue_dispatch, q);
        if (!pe) {
            close(p[0]);
            close(p[1]);
            pthread_mutex_unlock(&q->lock);
            return nullptr;
        }
        q->pipe_read = p[0];
        q->pipe_write = p[1];
        q->pipe_event = pe;
        /* Values stored while the queue had no pipe are delivered now. */
        q->unsignalled = 0;
        for (int i = ring_count(q->used_list); i > 0; i--)
            queue_signal(q);
    }
    EventNode *ev = event_new(cb, data);
    ev->type = EVENT_QUEUE;
    ev->flags = (flags | EVENT_F_ENABLED) & ~(EVENT_F_ARMED | EVENT_F_REMOVED);
    ev->queue = q;
    list_insert_head(&q->events, ev);
    pthread_mutex_unlock(&q->lock);
    return ev;
}

extern "C" int softqueue_put(SoftQueue *q, intptr_t value)
{
    pthread_mutex_lock(&q->lock);
    SoftQueueEntry *e = ring_pop(&q->free_list);
    if (!e) {
        pthread_mutex_unlock(&q->lock);
        return -1;
    }
    e->value = value;
    ring_push_tail(&q->used_list, e);
    if (q->pipe_event)
        queue_signal(q);
    else
        pthread_cond_signal(&q->cond);
    pthread_mutex_unlock(&q->lock);
    return 0;
}

extern "C" intptr_t softqueue_take(SoftQueue *q)
{
    SoftQueueEntry *e = ring_pop(&q->used_list);
    if (!e)
        return 0;
    intptr_t v = e->value;
    ring_push_tail(&q->free_list, e);
    return v;
}

extern "C" intptr_t softqueue_get(SoftQueue *q)
{
    pthread_mutex_lock(&q->lock);
    if (!q->used_list)
        pthread_cond_wait(&q->cond, &q->lock);
    intptr_t v = softqueue_take(q);
    pthread_mutex_unlock(&q->lock);
    return v;
}

extern "C" void softqueue_dispatch(EventInfo *, void *data)
{
    auto *q = (SoftQueue *)data;
    pthread_mutex_lock(&q->lock);
    char byte;
    ssize_t r = read(q->pipe_read, &byte, 1);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
        pthread_mutex_unlock(&q->lock);
        return;
    }
    if (r <= 0) {
        event_remove(q->pipe_event);
        q->pipe_event = nullptr;
        close(q->pipe_read);
        close(q->pipe_write);
        q->pipe_read = q->pipe_write = -1;
        pthread_mutex_unlock(&q->lock);
        return;
    }
    /* A byte lost to a full pipe is written now that there is room. */
    if (q->unsignalled > 0 && write(q->pipe_write, "", 1) == 1)
        q->unsignalled--;
    intptr_t value = softqueue_take(q);
    for (EventNode *ev = q->events; ev; ev = ev->next) {
        if (exiting())
            break;
        if (ev->queue != q || (ev->flags & EVENT_F_REMOVED))
            continue;
        if (ev->flags & EVENT_F_ONESHOT)
            event_remove(ev);
        EventInfo info = {ev, EVENT_QUEUE, value};
        pthread_mutex_unlock(&q->lock);
        ev->callback(&info, ev->data);
        pthread_mutex_lock(&q->lock);
    }
    event_purge(&q->events);
    pthread_mutex_unlock(&q->lock);
}

/* ---- test seams ---- */

extern "C" void event_loop_set_clock(EventClockHook hook)
{
    clock_hook.store(hook);
}

extern "C" void event_loop_set_select(EventSelectHook hook)
{
    select_hook.store(hook);
}

extern "C" EventNode *event_timers(void)
{
    return timers;
}
extern "C" EventNode *event_fds(void)
{
    return fd_events;
}
extern "C" EventNode *event_always(void)
{
    return always_events;
}
