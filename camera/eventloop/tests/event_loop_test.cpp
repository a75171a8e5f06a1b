/*
 * Drives the event loop and the soft queue through their public calls. Fixture tests swap in a
 * fake clock and a select hook that never blocks, so each time-out asked of select() is recorded
 * and time moves by exactly that much, letting expiries and waits be checked to the millisecond.
 * Tests built on plain TEST use the real clock and select(), covering exit from another thread,
 * closed descriptors and queue delivery through the wake-up pipe. The fixture's tear-down marks
 * every listed event removed and runs one pass so they are freed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <eventloop/event_loop.h>

namespace
{

/* A fake clock that only moves when the loop "waits" in select(), or when a
 * callback says it took time. */
struct timeval fake_now;
std::vector<long> timeouts; /* one per select(); -1: no time-out */

void fake_clock(struct timeval *tv)
{
    *tv = fake_now;
}

int fake_select(int n, fd_set *rd, fd_set *wr, fd_set *ex, struct timeval *to)
{
    // A null time-out means select() may wait without bound and is recorded as -1; otherwise 1 s
    // 250000 us is recorded as 1250.
    long ms = to ? to->tv_sec * 1000 + to->tv_usec / 1000 : -1;
    timeouts.push_back(ms);
    struct timeval zero = {0, 0};
    int rc = select(n, rd, wr, ex, &zero); /* real readiness, never waits */
    // Nothing ready and a positive wait stands in for select() sleeping the full time-out; a ready
    // descriptor or a zero wait leaves the clock where it is.
    if (rc == 0 && ms > 0)
        time_add_ms(&fake_now, ms);
    return rc;
}

long now_ms()
{
    // The fixture's start of 1000 s reads 1000000 here.
    return fake_now.tv_sec * 1000 + fake_now.tv_usec / 1000;
}

void remove_all(EventNode *head)
{
    // Only marks the events; they are freed by the purge at the end of the next pass.
    for (EventNode *e = head; e; e = e->next)
        event_remove(e);
}

class EventLoop : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_now = {1000, 0};
        timeouts.clear();
        event_loop_set_clock(fake_clock);
        event_loop_set_select(fake_select);
    }
    void TearDown() override
    {
        remove_all(event_timers());
        remove_all(event_fds());
        remove_all(event_always());
        event_loop_run(1); /* purges */
        // Restored only after the purging pass: with every event removed no time-out is armed, and
        // a real select() would then block without end.
        event_loop_set_clock(nullptr);
        event_loop_set_select(nullptr);
    }
};

std::vector<long> fired_at;
// Several tests share fired_at, so each one that checks it clears it first; only timer events may
// call this.
void record_fire(EventInfo *info, void *)
{
    EXPECT_EQ(info->kind, EVENT_TIMER);
    fired_at.push_back(now_ms());
}

int count_list(EventNode *head)
{
    int n = 0;
    for (; head; head = head->next)
        n++;
    return n;
}

} // namespace

TEST(EventTime, DiffRoundsToNearestAndTruncatesTowardZero)
{
    struct Case {
        timeval from, to;
        long ms;
    } cases[] = {
        {{0, 0}, {0, 1499}, 1},      {{0, 0}, {0, 1500}, 2},
        {{5, 0}, {7, 250000}, 2250}, {{1, 0}, {0, 999000}, 0}, /* -1 ms + 0.5 truncates to 0 */
        {{1, 0}, {0, 998000}, -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(time_diff_ms(&c.from, &c.to), c.ms) << c.to.tv_sec << "." << c.to.tv_usec;

    // 1001 ms adds 1 s and 1000 us; 999500 + 1000 = 1000500 us overflows, so a second carries,
    // giving 12 s 500 us.
    timeval t = {10, 999500};
    time_add_ms(&t, 1001);
    EXPECT_EQ(t.tv_sec, 12);
    EXPECT_EQ(t.tv_usec, 500);
}

TEST_F(EventLoop, TimerWithinFourMillisecondsFiresWithoutWaiting)
{
    fired_at.clear();
    // 3 ms ahead is within EVENT_TIMER_SLACK_MS, so the armed wait is 0 and the timer fires at the
    // unchanged time 1000000.
    timeval at = fake_now;
    time_add_ms(&at, 3);
    event_add_timer_at(&at, 0, record_fire, nullptr);
    event_loop_run(1);
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0], 0);
    EXPECT_EQ(fired_at, std::vector<long>{1000000});

    fired_at.clear();
    timeouts.clear();
    at = fake_now;
    // 5 ms is past the slack: select() is asked for 5 ms, the fake clock moves that far, and the
    // timer is then due.
    time_add_ms(&at, 5);
    event_add_timer_at(&at, 0, record_fire, nullptr);
    event_loop_run(1);
    EXPECT_EQ(timeouts, std::vector<long>{5});
    EXPECT_EQ(fired_at, std::vector<long>{1000005});
    EXPECT_EQ(count_list(event_timers()), 0) << "one-shot timers are freed after firing";
}

TEST_F(EventLoop, PeriodicTimerCatchesUpAfterSlowCallback)
{
    std::vector<long> expiries;
    struct Slow {
        static void cb(EventInfo *info, void *data)
        {
            auto *ex = (std::vector<long> *)data;
            ex->push_back(info->event->expiry.tv_sec * 1000 + info->event->expiry.tv_usec / 1000);
            fired_at.push_back(now_ms());
            if (fired_at.size() == 1)
                time_add_ms(&fake_now, 1200); /* the first run takes 1.2 s */
        }
    };
    fired_at.clear();
    // The first expiry is the current time plus the interval, 1000500; each later one adds 500 to
    // the previous expiry, which the callback sees already advanced.
    event_add_timer(500, 0, Slow::cb, &expiries);
    for (int i = 0; i < 4; i++)
        event_loop_run(1);
    /* Fired at 500 (ran till 1700), then at once for the 1000 and 1500
     * expiries, then waited 300 ms for 2000: the phase is kept. */
    EXPECT_EQ(timeouts, (std::vector<long>{500, 0, 0, 300}));
    EXPECT_EQ(fired_at, (std::vector<long>{1000500, 1001700, 1001700, 1002000}));
    EXPECT_EQ(expiries, (std::vector<long>{1001000, 1001500, 1002000, 1002500}));
}

TEST_F(EventLoop, SelectTimeoutFollowsTimersAndAlwaysEvents)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1); /* ready, so the pass returns */
    int fd_calls = 0;
    event_add_fd(
        p[0], 0, 0,
        [](EventInfo *i, void *c) {
            EXPECT_EQ(i->kind, EVENT_FD);
            ++*(int *)c;
        },
        &fd_calls);
    event_loop_run(1);
    EXPECT_EQ(timeouts, std::vector<long>{-1}) << "only descriptor events: select blocks";
    EXPECT_EQ(fd_calls, 1);

    int always_calls = 0;
    EventNode *a = event_add_always(
        0, [](EventInfo *, void *c) { ++*(int *)c; }, &always_calls);
    // The callback never reads the byte, so p[0] stays ready in every later pass and fake_select
    // never moves the clock; this 10 s timer therefore never fires.
    event_add_timer(10000, 0, record_fire, nullptr);
    timeouts.clear();
    event_loop_run(1);
    EXPECT_EQ(timeouts, std::vector<long>{0}) << "an always event never lets select block";
    EXPECT_EQ(always_calls, 1);

    event_set_enabled(a, 0);
    timeouts.clear();
    event_loop_run(1);
    EXPECT_EQ(timeouts, std::vector<long>{10000});
    EXPECT_EQ(always_calls, 1) << "disabled events stay but are skipped";
    close(p[0]);
    close(p[1]);
}

TEST_F(EventLoop, EventRemovedInSamePassIsNotCalledAndIsFreed)
{
    struct Pair {
        EventNode *victim = nullptr;
        int victim_calls = 0;
    } pair;
    /* Added second, so visited first (newest first). */
    pair.victim = event_add_always(
        0, [](EventInfo *, void *d) { ((Pair *)d)->victim_calls++; }, &pair);
    event_add_always(
        0, [](EventInfo *, void *d) { event_remove(((Pair *)d)->victim); }, &pair);
    // The remover runs first and clears the victim's armed bit, so run_ready skips it in this
    // pass; the purge then frees it, leaving only the remover.
    event_loop_run(1);
    EXPECT_EQ(pair.victim_calls, 0);
    EXPECT_EQ(count_list(event_always()), 1);
    event_remove(nullptr); /* ignored */
}

TEST_F(EventLoop, OneShotEventsRunOnce)
{
    int calls = 0;
    event_add_always(
        EVENT_F_ONESHOT, [](EventInfo *, void *c) { ++*(int *)c; }, &calls);
    // Interval 0 makes the timer due at once; both one-shots are removed before their callbacks
    // run and purged, so the second pass calls nothing.
    event_add_timer(
        0, EVENT_F_ONESHOT, [](EventInfo *, void *c) { ++*(int *)c; }, &calls);
    event_loop_run(1);
    event_loop_run(1);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(count_list(event_always()) + count_list(event_timers()), 0);
}

TEST_F(EventLoop, ExitBeforeRunHasNoEffectAndOnceReturnsAfterOnePass)
{
    int calls = 0;
    EventNode *first = event_add_always(
        0, [](EventInfo *, void *c) { ++*(int *)c; }, &calls);
    // event_loop_run clears the flag and drains the exit pipe on entry, so this earlier request is
    // dropped.
    event_loop_exit();
    event_loop_run(1);
    EXPECT_EQ(calls, 1);
    event_remove(first);

    /* Until the exit flag: a callback ends the loop on its third call, and
     * no callback runs after the flag is set. */
    calls = 0;
    int later = 0;
    event_add_always(
        0, [](EventInfo *, void *c) { ++*(int *)c; }, &later);
    // Added last, so visited before the counter above it; in the third pass run_ready sees the
    // flag before reaching that counter and breaks.
    event_add_always(
        0,
        [](EventInfo *, void *c) {
            if (++*(int *)c == 3)
                event_loop_exit();
        },
        &calls);
    event_loop_run(0);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(later, 2) << "the event after the exiting one is skipped in that pass";
}

TEST(EventLoopReal, ExitFromAnotherThreadWakesABlockedLoop)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EventNode *ev = event_add_fd(
        p[0], 0, 0, [](EventInfo *, void *) {}, nullptr);
    // Without the fixture the real select() blocks on a pipe never written; only the exit pipe's
    // byte can wake it, and the two-second bound tells a wake-up from a hang.
    std::thread t([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        event_loop_exit();
    });
    auto start = std::chrono::steady_clock::now();
    event_loop_run(0); /* no timers: select would block forever */
    auto took = std::chrono::steady_clock::now() - start;
    t.join();
    EXPECT_LT(took, std::chrono::seconds(2));
    event_remove(ev);
    close(p[1]);
    close(p[0]);
}

TEST(EventLoopReal, BadDescriptorIsDisabledNotSpun)
{
    /* A descriptor inside the process's table (select() silently ignores
     * numbers beyond it) that is closed, and not reused by lower numbers. */
    const int closed_fd = 60;
    ASSERT_EQ(dup2(0, closed_fd), closed_fd);
    close(closed_fd);
    EventNode *ev = event_add_fd(
        closed_fd, 0, 0, [](EventInfo *, void *) {}, nullptr);
    ASSERT_NE(ev, nullptr);
    // The real select() fails with EBADF, and the loop switches the event off rather than fail the
    // same way every pass.
    event_loop_run(1);
    EXPECT_FALSE(event_is_enabled(ev));
    event_remove(ev);

    // Both ends of the range are refused before any event is made: FD_SETSIZE itself is one past
    // the last bit of an fd_set.
    EXPECT_EQ(event_add_fd(
                  FD_SETSIZE, 0, 0, [](EventInfo *, void *) {}, nullptr),
              nullptr);
    EXPECT_EQ(event_add_fd(
                  -1, 0, 0, [](EventInfo *, void *) {}, nullptr),
              nullptr);
}

TEST(SoftQueueTest, CapacityOrderAndDeliveryToEveryEvent)
{
    SoftQueue *q = softqueue_new(2);
    struct Seen {
        std::vector<intptr_t> a, b;
    } seen;
    // The first queue event creates the wake-up pipe and its descriptor event; the second only
    // joins q->events, which is visited newest first, so b sees each value before a.
    ASSERT_NE(event_add_queue(
                  q, 0,
                  [](EventInfo *i, void *d) {
                      EXPECT_EQ(i->kind, EVENT_QUEUE);
                      ((Seen *)d)->a.push_back(i->value);
                  },
                  &seen),
              nullptr);
    ASSERT_NE(event_add_queue(
                  q, 0, [](EventInfo *i, void *d) { ((Seen *)d)->b.push_back(i->value); }, &seen),
              nullptr);

    EXPECT_EQ(softqueue_put(q, 11), 0);
    EXPECT_EQ(softqueue_put(q, 22), 0);
    EXPECT_EQ(softqueue_put(q, 33), -1) << "full";
    event_loop_run(1); /* one byte, one entry */
    EXPECT_EQ(seen.a, std::vector<intptr_t>{11});
    // Taking 11 returned its entry to the free list, so there is room again.
    EXPECT_EQ(softqueue_put(q, 33), 0);
    for (int i = 0; i < 2; i++)
        event_loop_run(1);
    EXPECT_EQ(seen.a, (std::vector<intptr_t>{11, 22, 33}));
    EXPECT_EQ(seen.b, seen.a);
}

TEST(SoftQueueTest, ProducersInOtherThreadsAndPutFromCallback)
{
    /* Room for every value: a put from the callback into a queue that the
     * producers keep full would fail and the count below never be reached. */
    SoftQueue *q = softqueue_new(256);
    struct State {
        SoftQueue *q;
        std::vector<intptr_t> got;
    } st{q, {}};
    event_add_queue(
        q, 0,
        [](EventInfo *i, void *d) {
            auto *s = (State *)d;
            s->got.push_back(i->value);
            if (i->value == 1000)
                softqueue_put(s->q, 2000); /* the lock is released around callbacks */
            // 202 is the 200 producer values plus 1000 and the 2000 put by this callback.
            if (s->got.size() == 202)
                event_loop_exit();
        },
        &st);
    std::vector<std::thread> producers;
    for (int t = 0; t < 2; t++)
        producers.emplace_back([q, t] {
            // Producer t sends t*100+1 through t*100+100, so the first sends 1..100 and the second
            // 101..200, retrying with a yield while the queue is full.
            for (int i = 0; i < 100; i++)
                while (softqueue_put(q, t * 100 + i + 1) < 0)
                    std::this_thread::yield();
        });
    softqueue_put(q, 1000);
    event_loop_run(0);
    for (auto &p : producers)
        p.join();
    ASSERT_EQ(st.got.size(), 202u);
    /* Each producer's values arrive in its own order. */
    std::vector<intptr_t> first, second;
    // Order holds per producer because the used list is appended at its tail and taken from its
    // head, both under the queue's lock.
    for (intptr_t v : st.got) {
        if (v >= 1 && v <= 100)
            first.push_back(v);
        if (v >= 101 && v <= 200)
            second.push_back(v);
    }
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
    EXPECT_TRUE(std::is_sorted(second.begin(), second.end()));
    EXPECT_EQ(first.size() + second.size(), 200u);
}

TEST(SoftQueueTest, GetWithoutPipeWaitsForPut)
{
    // No queue event is added, so put signals the condition variable instead of a pipe, and get
    // blocks on it until the value arrives.
    SoftQueue *q = softqueue_new(4);
    std::thread t([q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        softqueue_put(q, 7);
    });
    EXPECT_EQ(softqueue_get(q), 7);
    t.join();
    // With no event serving it, the queue can be freed here.
    softqueue_free(q);
}
