// Thread framework: the order of a worker's steps, the start gate, pause,
// and the orderly end of the workers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <avpump/thread.h>
#include <cam_test/root.h>
#include <cam_test/util.h>

namespace
{

using cam_test::count_of;

using Clock = std::chrono::steady_clock;

/* What one test worker did, in order. */
struct Trace {
    std::mutex lock;
    std::vector<std::string> steps;
    std::atomic<int> passes{0};
    std::atomic<int> init_result{0};
    std::atomic<int> init2_result{0};
    std::atomic<bool> hold_init{false}; /* init waits while set */
    Clock::time_point init_time;
    Clock::time_point last_step; /* when the last step of any kind began */

    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> g(lock);
        steps.push_back(s);
        last_step = Clock::now();
    }
    Clock::duration since_last_step()
    {
        std::lock_guard<std::mutex> g(lock);
        return Clock::now() - last_step;
    }
    /* From the last step of set-up or of a pass to the clean-up ("after"):
     * how long a gated or paused worker idled before it ended. */
    Clock::duration last_idle;
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> g(lock);
        return steps;
    }
};

int t_init(void *p, const char *name)
{
    auto *t = static_cast<Trace *>(p);
    t->init_time = Clock::now();
    t->add(std::string("init:") + name);
    while (t->hold_init.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return t->init_result.load();
}
int t_init2(void *p, const char *)
{
    auto *t = static_cast<Trace *>(p);
    t->add("init2");
    return t->init2_result.load();
}
void t_step1(void *p)
{
    static_cast<Trace *>(p)->add("step1");
}
void t_step2(void *p)
{
    static_cast<Trace *>(p)->add("step2");
}
void t_step3(void *p)
{
    static_cast<Trace *>(p)->add("step3");
}
void t_step4(void *p)
{
    static_cast<Trace *>(p)->add("step4");
}
void t_step5(void *p)
{
    static_cast<Trace *>(p)->add("step5");
}
void t_step6(void *p)
{
    auto *t = static_cast<Trace *>(p);
    t->add("step6");
    t->passes++;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}
void t_final(void *p)
{
    static_cast<Trace *>(p)->add("final");
}
void t_after(void *p)
{
    auto *t = static_cast<Trace *>(p);
    {
        std::lock_guard<std::mutex> g(t->lock);
        t->last_idle = Clock::now() - t->last_step;
    }
    t->add("after");
}
void no_free(void *) {}

ThreadContext *make_worker(const char *name, Trace *t)
{
    ThreadContext *tc = thread_context_new(name);
    tc->init = t_init;
    tc->init2 = t_init2;
    tc->step1 = t_step1;
    tc->step2 = t_step2;
    tc->step3 = t_step3;
    tc->step4 = t_step4;
    tc->step5 = t_step5;
    tc->step6 = t_step6;
    tc->final = t_final;
    tc->after = t_after;
    tc->priv = t;
    tc->priv_free = no_free; /* the traces belong to the test */
    return tc;
}

template <typename P> bool wait_for(P pred, int ms = 3000)
{
    return cam_test::wait_until(pred, ms);
}

class ThreadTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        setenv("CAM_SYSLOG_FILE", root_.path("/syslog.txt").c_str(), 1);
        daemon_state_clear();
        strcpy(daemon_state.program_name, "avpump");
    }
    void TearDown() override
    {
        threads_stop();
        daemon_state_clear();
        unsetenv("CAM_SYSLOG_FILE");
    }
    std::string stub_log() { return cam_test::read_file(root_.path("/stub.log")); }
    std::string syslog() { return cam_test::read_file(root_.path("/syslog.txt")); }
    /* Calls gates_check every 10 ms, as main does, for ms. */
    void main_loop(int ms)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            gates_check();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    /* Traces outlive the workers: TearDown stops them first. */
    Trace &trace() { return traces_.emplace_back(); }

    cam_test::TempRoot root_;
    std::deque<Trace> traces_;
};

TEST_F(ThreadTest, PassesRunTheSixStepsInOrderAndCleanUpRunsAfterThenFinal)
{
    Trace &t = trace();
    make_worker("vinput0", &t);
    threads_start();
    ASSERT_TRUE(wait_for([&] {
        gates_check();
        return t.passes.load() >= 3;
    }));
    threads_stop();
    EXPECT_EQ(thread_list, nullptr);

    std::vector<std::string> s = t.get();
    ASSERT_GE(s.size(), 2u + 6 * 3 + 2);
    EXPECT_EQ(s[0], "init:vinput0");
    EXPECT_EQ(s[1], "init2");
    size_t loop_end = s.size() - 2;
    for (size_t i = 2; i < loop_end; i++)
        EXPECT_EQ(s[i], "step" + std::to_string((i - 2) % 6 + 1)) << i;
    EXPECT_EQ(s[loop_end], "after");
    EXPECT_EQ(s[loop_end + 1], "final");
    EXPECT_NE(syslog().find("[vinput0] stop"), std::string::npos);
}

/* A gated or paused worker idles a second at a time; a stop must wake it,
 * not wait that out. Told to stop within its first idle second, the worker
 * ends before that second is over: one that slept through the stop would
 * have idled the whole second, however fast or slow the machine. */
constexpr auto kIdle = std::chrono::milliseconds(1000);

TEST_F(ThreadTest, FailedSetUpKeepsEveryGateClosed)
{
    Trace &good = trace(), &bad_init = trace(), &bad_init2 = trace();
    bad_init.init_result = -1;
    bad_init2.init2_result = -1;
    /* The good worker last: it starts to idle once the others have failed. */
    make_worker("Aud", &bad_init);
    make_worker("Ctrl", &bad_init2);
    make_worker("vinput0", &good);
    threads_start();
    ASSERT_TRUE(wait_for(
        [&] {
            gates_check();
            return good.get().size() == 2;
        },
        30000));
    main_loop(100);

    EXPECT_EQ(good.get(), std::vector<std::string>({"init:vinput0", "init2"}));
    EXPECT_EQ(stub_log().find("regvisor initialize"), std::string::npos);
    EXPECT_EQ(bad_init.get(), std::vector<std::string>({"init:Aud"}));
    EXPECT_EQ(bad_init2.get(), std::vector<std::string>({"init:Ctrl", "init2", "final"}));

    ASSERT_LT(good.since_last_step(), kIdle / 2) << "the stop did not come within the idle";
    threads_stop();
    EXPECT_EQ(good.get(), std::vector<std::string>({"init:vinput0", "init2", "after", "final"}));
    EXPECT_LT(good.last_idle, kIdle) << "the stop waited out the idle second";
}

TEST_F(ThreadTest, SensorIsInitialisedOnceAfterEveryWorkerIsReady)
{
    Trace &fast = trace(), &slow = trace();
    slow.hold_init = true;
    ThreadContext *a = make_worker("vinput0", &fast);
    ThreadContext *b = make_worker("Aud", &slow);
    threads_start();
    main_loop(250);
    EXPECT_EQ(stub_log().find("regvisor initialize"), std::string::npos);
    EXPECT_EQ(a->gate.load(), 0);

    slow.hold_init = false;
    ASSERT_TRUE(wait_for([&] {
        gates_check();
        return fast.passes.load() > 0 && slow.passes.load() > 0;
    }));
    main_loop(100);
    EXPECT_EQ(count_of(stub_log(), "regvisor initialize"), 1);
    EXPECT_EQ(b->gate.load(), 1);
    EXPECT_EQ(daemon_state.gates_open.load(), 1);
}

TEST_F(ThreadTest, EmptyListInitialisesTheSensorAtTheFirstCheck)
{
    gates_check();
    gates_check();
    EXPECT_EQ(count_of(stub_log(), "regvisor initialize"), 1);
}

TEST_F(ThreadTest, WorkersStartInListOrderAbout100msApart)
{
    Trace *t[3] = {&trace(), &trace(), &trace()};
    const char *names[] = {"vinput0", "vinput1", "Ctrl"};
    for (int i = 0; i < 3; i++)
        make_worker(names[i], t[i]);
    const Clock::time_point started = Clock::now();
    threads_start();
    ASSERT_TRUE(wait_for(
        [&] { return !t[0]->get().empty() && !t[1]->get().empty() && !t[2]->get().empty(); }));
    /* A worker cannot run before it is started, so the i-th one's first step
     * comes no sooner than i spacings after the start; how much later a
     * loaded machine runs a thread it has made is its own business, so the
     * gap between two first steps is bounded above only. */
    auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    for (int i = 1; i < 3; i++) {
        EXPECT_GE(ms(t[i]->init_time - started), 90 * i) << names[i];
        EXPECT_LT(ms(t[i]->init_time - t[i - 1]->init_time), 1000)
            << names[i]; /* a busy machine delays a start, never by seconds */
    }
}

TEST_F(ThreadTest, StopDuringSetUpIsNotLost)
{
    Trace &t = trace();
    t.hold_init = true;
    make_worker("vinput0", &t);
    threads_start();
    ASSERT_TRUE(wait_for([&] { return !t.get().empty(); }));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        threads_stop();
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t.hold_init = false; /* set-up ends after it was told to stop */
    EXPECT_TRUE(wait_for([&] { return stopped.load(); }, 2000));
    stopper.join();
    EXPECT_EQ(t.passes.load(), 0);
    EXPECT_EQ(t.get().back(), "final");
}

TEST_F(ThreadTest, WorkerHonoursTheDaemonStopFlagAfterSetUp)
{
    Trace &t = trace();
    t.hold_init = true;
    make_worker("Aud", &t);
    threads_start();
    ASSERT_TRUE(wait_for([&] { return !t.get().empty(); }));
    daemon_state.stop = 1;
    t.hold_init = false;
    EXPECT_TRUE(wait_for([&] { return !t.get().empty() && t.get().back() == "final"; }, 2000));
}

TEST_F(ThreadTest, PausedWorkerIdlesUntilResumedAndStopWakesIdleWorkers)
{
    Trace &t = trace();
    ThreadContext *tc = make_worker("vinput0", &t);
    threads_start();
    ASSERT_TRUE(wait_for([&] {
        gates_check();
        return t.passes.load() > 0;
    }));
    tc->pause = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int at_pause = t.passes.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(t.passes.load(), at_pause);
    tc->pause = 0;
    EXPECT_TRUE(wait_for([&] { return t.passes.load() > at_pause; }, 1500));

    tc->pause = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); /* into its idle */
    ASSERT_LT(t.since_last_step(), kIdle / 2) << "the stop did not come within the idle";
    threads_stop();
    EXPECT_LT(t.last_idle, kIdle) << "the stop waited out the idle second";
}

int heap_stats(void *priv, ThreadStats *st)
{
    st->captures = *static_cast<int *>(priv); /* a freed priv shows under the sanitizers */
    return 0;
}

void walk_stats(ThreadContext *tc, void *arg)
{
    ThreadStats st{};
    if (tc->stats && tc->stats(tc->priv, &st) == 0)
        *static_cast<long *>(arg) += st.captures;
}

TEST_F(ThreadTest, ListWalkersNeverSeeARecordBeingFreed)
{
    for (int i = 0; i < 200; i++) {
        ThreadContext *tc = thread_context_new("vinput0");
        tc->priv = new int(i);
        tc->priv_free = [](void *p) { delete static_cast<int *>(p); };
        tc->stats = heap_stats;
    }
    std::atomic<bool> done{false};
    std::thread walker([&] {
        long sum = 0;
        while (!done.load())
            threads_for_each(walk_stats, &sum);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    threads_stop();
    done = true;
    walker.join();
    EXPECT_EQ(thread_list, nullptr);
}

TEST_F(ThreadTest, StopAndRestartSetTheFlagsAndSayWhy)
{
    daemon_stop();
    EXPECT_EQ(daemon_state.stop.load(), 1);
    EXPECT_EQ(daemon_state.restart.load(), 0);
    daemon_state_clear();
    daemon_restart();
    EXPECT_EQ(daemon_state.stop.load(), 1);
    EXPECT_EQ(daemon_state.restart.load(), 1);
    std::string log = syslog();
    EXPECT_NE(log.find("avpump stop"), std::string::npos);
    EXPECT_NE(log.find("avpump restart"), std::string::npos);
}

TEST_F(ThreadTest, PrebufferFlagFollowsTheFile)
{
    prebuffer_check();
    EXPECT_EQ(daemon_state.prebuffer.load(), 0);
    cam_test::write_file(root_.path("/tmp/venc_info/prebuffer"), "");
    prebuffer_check();
    EXPECT_EQ(daemon_state.prebuffer.load(), 1);
}

} // namespace
