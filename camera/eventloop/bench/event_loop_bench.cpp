// Event loop figures: CPU of an idle loop, drift of a periodic timer, and
// the cross-thread queue's throughput and latency.
//   event_loop_bench --benchmark_filter=Idle     (1 s)
//   event_loop_bench --benchmark_filter=Drift    (120 ticks of 500 ms: 60 s)
//   event_loop_bench --benchmark_filter=Queue
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <eventloop/event_loop.h>

namespace
{

double thread_cpu_ms()
{
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3 + ru.ru_stime.tv_sec * 1e3 +
           ru.ru_stime.tv_usec / 1e3;
}

/* Frees removed events: one pass that is sure to return at once. */
void purge_pass()
{
    event_add_always(
        EVENT_F_ONESHOT, [](EventInfo *, void *) {}, nullptr);
    event_loop_run(1);
}

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* A loop with only a descriptor event that never becomes ready, for 1 s. */
void BM_IdleLoopCpu(benchmark::State &state)
{
    int p[2];
    if (pipe(p) < 0) {
        state.SkipWithError("pipe");
        return;
    }
    for (auto _ : state) {
        EventNode *ev = event_add_fd(
            p[0], 0, 0, [](EventInfo *, void *) {}, nullptr);
        double cpu = 0;
        std::thread loop([&cpu] {
            double before = thread_cpu_ms();
            event_loop_run(0);
            cpu = thread_cpu_ms() - before;
        });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        event_loop_exit();
        loop.join();
        event_remove(ev);
        purge_pass();
        state.counters["loop_cpu_ms_per_s"] = cpu;
    }
    close(p[0]);
    close(p[1]);
}
BENCHMARK(BM_IdleLoopCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/* A 500 ms periodic timer for 120 ticks: how far the last tick lies from
 * start + 120 x 500 ms, and the worst single lateness. */
void BM_PeriodicTimerDrift(benchmark::State &state)
{
    struct Ticks {
        int64_t start;
        int count = 0;
        int64_t worst_late = 0;
        int64_t last_error = 0;
    };
    for (auto _ : state) {
        Ticks t;
        t.start = now_ns();
        EventNode *timer = event_add_timer(
            500, 0,
            [](EventInfo *, void *d) {
                auto *t = (Ticks *)d;
                t->count++;
                int64_t due = t->start + (int64_t)t->count * 500000000LL;
                int64_t err = now_ns() - due;
                t->worst_late = std::max(t->worst_late, err);
                t->last_error = err;
                if (t->count == 120)
                    event_loop_exit();
            },
            &t);
        event_loop_run(0);
        event_remove(timer);
        purge_pass();
        state.counters["drift_ms_after_120"] = t.last_error / 1e6;
        state.counters["worst_late_ms"] = t.worst_late / 1e6;
    }
}
BENCHMARK(BM_PeriodicTimerDrift)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/* One producer thread puts time stamps; the loop measures each delivery. */
void BM_SoftQueueThroughput(benchmark::State &state)
{
    const int n = (int)state.range(0);
    for (auto _ : state) {
        SoftQueue *q = softqueue_new(1024);
        struct Sink {
            std::vector<int64_t> lat;
            int n;
        } sink{{}, n};
        sink.lat.reserve((size_t)n);
        event_add_queue(
            q, 0,
            [](EventInfo *i, void *d) {
                auto *s = (Sink *)d;
                s->lat.push_back(now_ns() - (int64_t)i->value);
                if ((int)s->lat.size() == s->n)
                    event_loop_exit();
            },
            &sink);
        int64_t start = now_ns();
        std::thread producer([q, n] {
            for (int i = 0; i < n; i++)
                while (softqueue_put(q, (intptr_t)now_ns()) < 0)
                    std::this_thread::yield();
        });
        event_loop_run(0);
        producer.join();
        double secs = (now_ns() - start) / 1e9;
        std::sort(sink.lat.begin(), sink.lat.end());
        state.counters["items_per_s"] = n / secs;
        state.counters["p50_us"] = sink.lat[sink.lat.size() / 2] / 1e3;
        state.counters["p99_us"] = sink.lat[sink.lat.size() * 99 / 100] / 1e3;
    }
}
BENCHMARK(BM_SoftQueueThroughput)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
