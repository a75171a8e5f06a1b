// Target AdjustIris: the daemon's side of the iris calibration. For the
// sony_its module the module's own iris counter is walked to its centre
// through the sensor daemon; for every other sensor the media daemon is
// asked for fast luminance samples, the main thread collects them from
// /tmp/iris_pipe2 inside the event loop, and a worker thread drives the
// lens and judges them (duskwatch_calib.cpp).
#include <atomic>
#include <climits>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>

#include <cambase/base.h>
#include <cambase/fifo.h>
#include <camutil/camutil.h>
#include <duskwatch/duskwatch.h>
#include <eventloop/event_loop.h>
#include <nvram/nvram.h>

namespace
{

/* The media daemon samples at least every 500 ms; this long without one
 * means nobody is sampling, and the calibration gives up. */
constexpr int SAMPLE_TIMEOUT_MS = 5000;
constexpr int WATCH_MS = 100; /* how soon the main loop notices the worker ended */

/* Shared by the main thread (the sample callback) and the worker. */
struct CalibContext {
    int fd = -1; /* /tmp/iris_pipe2, read and write, non-blocking */
    std::mutex lock;
    std::condition_variable arrived;
    /* Guarded by lock: samples received so far (only grows), and the ring
     * that keeps the newest of them at seq % CALIB_MAX_SAMPLES. */
    uint64_t seq = 0;
    IrisSample ring[CALIB_MAX_SAMPLES] = {};
    /* Worker only: the end of the current run, for the timeout message. */
    bool timeout_reported = false;

    std::atomic<int> finished{0}; /* the worker has ended */
    std::atomic<int> stop{0};     /* a pipe error or a signal: end everything */
    std::atomic<int> pipe_error{0};
    int ad1 = 0, ad2 = 0; /* written by the worker before finished */
    int done = 0;

    /* Main thread only: a text split across two reads. */
    std::string carry;
};

bool may_go_on(CalibContext *c)
{
    return !c->stop.load() && duskwatch_running();
}

/* ---- the worker's view ---- */

int ctx_next(void *p, IrisSample *out)
{
    auto *c = (CalibContext *)p;
    std::unique_lock<std::mutex> g(c->lock);
    uint64_t wanted = c->seq; /* the first sample after this call */
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(SAMPLE_TIMEOUT_MS);
    while (c->seq == wanted && may_go_on(c)) {
        /* Short slices: a signal clears the running flag without a notify. */
        if (std::chrono::steady_clock::now() >= until)
            break;
        c->arrived.wait_for(g, std::chrono::milliseconds(WATCH_MS));
    }
    if (c->seq == wanted || !may_go_on(c)) {
        if (c->seq == wanted && may_go_on(c) && !c->timeout_reported) {
            printf("no luminance sample for %d s\n", SAMPLE_TIMEOUT_MS / 1000);
            c->timeout_reported = true;
        }
        return -1;
    }
    *out = c->ring[wanted % CALIB_MAX_SAMPLES];
    return 0;
}

void ctx_reset(void *)
{
    /* Every sample is taken as the first after its call: a new run needs
     * nothing forgotten. */
}

void ctx_run(void *, const char *cmd)
{
    run_shell(cmd);
}

int ctx_running(void *p)
{
    return may_go_on((CalibContext *)p);
}

void ctx_sleep(void *, long ms)
{
    duskwatch_sleep_ms(ms);
}

long ctx_now(void *)
{
    return (long)cam_mono_ms();
}

/* ---- the main thread's loop ---- */

void on_samples(EventInfo *, void *p)
{
    auto *c = (CalibContext *)p;
    char buf[128];
    ssize_t n = read(c->fd, buf, sizeof buf - 1);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        printf("pipe error !\n");
        c->pipe_error.store(1);
        c->stop.store(1);
        c->arrived.notify_all();
        event_loop_exit();
        return;
    }
    c->carry.append(buf, (size_t)n);
    IrisSample got[16];
    int k = calib_parse_samples(c->carry.data(), c->carry.size(), got, 16);
    /* Keep only an unfinished text after the last complete one. */
    size_t open = c->carry.rfind('('), close = c->carry.rfind(')');
    if (open != std::string::npos && (close == std::string::npos || close < open) &&
        c->carry.size() - open < 64)
        c->carry.erase(0, open);
    else
        c->carry.clear();
    if (k == 0)
        return;
    {
        std::lock_guard<std::mutex> g(c->lock);
        for (int i = 0; i < k; i++)
            c->ring[c->seq++ % CALIB_MAX_SAMPLES] = got[i];
    }
    c->arrived.notify_all();
}

void on_watch(EventInfo *, void *p)
{
    auto *c = (CalibContext *)p;
    if (c->finished.load() || !may_go_on(c)) {
        c->stop.store(c->stop.load() || !duskwatch_running());
        c->arrived.notify_all();
        event_loop_exit();
    }
}

void worker(CalibContext *c, bool ov2715)
{
    static CalibWorker w; /* one calibration per process; 1024 samples are too big for a stack */
    calib_worker_init(&w);
    CalibOps ops = {c, ctx_next, ctx_reset, ctx_run, ctx_running, ctx_sleep, ctx_now, stdout};
    int ok = ov2715 ? calib_ov2715_worker(&w, &ops) : calib_generic_worker(&w, &ops);
    c->ad1 = w.ad1;
    c->ad2 = w.ad2;
    c->done = ok;
    c->finished.store(1);
    event_loop_exit();
}

/* ---- the sony_its counter walk through the sensor daemon ---- */

void counter_send(void *, const char *line)
{
    duskwatch_sensor_send(line);
}

void counter_sleep(void *, long ms)
{
    duskwatch_sleep_ms(ms);
}

int counter_status(void *)
{
    char text[16];
    nvram_get_with_buffer(text, sizeof text, "", "iris_status");
    return (int)cam_parse_int(text, INT_MIN, INT_MAX).value_or(0);
}

int counter_running(void *)
{
    return duskwatch_running();
}

void set_number(const char *key, int v)
{
    char text[16];
    snprintf(text, sizeof text, "%d", v);
    nvram_set(key, text);
}

/* sony_its: 0 with the counter value, or -1 with "Iris.ad1" as it was. */
int adjust_sony_its(int *ad1)
{
    /* The walk starts from a cleared "Iris.ad1" (the sensor daemon then
     * moves the counter from where it is); a failed walk must not leave
     * the module's iris without its calibrated base. */
    const char *prev = nvram_get("Iris.ad1");
    bool had = prev != nullptr;
    std::string old = had ? prev : "";
    nvram_set("Iris.ad1", "0");
    duskwatch_sensor_send("SENSOR:ae:set:1");
    duskwatch_sensor_send("SENSOR:ai:set:1");
    duskwatch_sleep_ms(8000);
    CounterOps ops = {nullptr, counter_send, counter_sleep, counter_status, counter_running};
    int r = calib_counter_walk(&ops);
    if (r < 0) {
        if (had)
            nvram_set("Iris.ad1", old.c_str());
        else
            nvram_unset("Iris.ad1");
        return -1;
    }
    *ad1 = r;
    return 0;
}

} // namespace

extern "C" int iris_calibrate_lens(const char *sensor, int *ad1, int *ad2)
{
    bool ov2715 = !strcmp(sensor, "ov2715");
    static CalibContext c; /* the ring is large; one calibration per process */
    c.seq = 0;
    c.finished = c.stop = c.pipe_error = 0;
    c.done = 0;
    c.carry.clear();
    c.timeout_reported = false;

    if (!ov2715)
        run_shell("regvisor -s exposure 4");
    fifo_write_text("/tmp/stream", "more_lum");
    if (fifo_make("/tmp/iris_pipe2") < 0 ||
        (c.fd = open(cam_path("/tmp/iris_pipe2").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
        printf("Can't open %s .\n", "/tmp/iris_pipe2");
        fifo_write_text("/tmp/stream", "less_lum");
        return -1;
    }
    std::thread t(worker, &c, ov2715);
    EventNode *samples = event_add_fd(c.fd, 0, EVENT_F_ENABLED, on_samples, &c);
    EventNode *watch = event_add_timer(WATCH_MS, 0, on_watch, &c);
    if (samples && watch) {
        event_loop_run(0);
    } else {
        c.stop.store(1);
    }
    event_remove(samples);
    event_remove(watch);

    c.stop.store(1); /* a worker still waiting for a sample ends now */
    c.arrived.notify_all();
    *ad1 = c.ad1;
    *ad2 = c.ad2;
    /* Whatever ended the calibration, the media daemon leaves fast sampling. */
    fifo_write_text("/tmp/stream", "less_lum");
    t.join();
    close(c.fd);
    c.fd = -1;
    return c.done == 1 && !c.pipe_error.load() && duskwatch_running() ? 0 : -1;
}

extern "C" int iris_adjust_run(const char *sensor)
{
    auto start = std::chrono::steady_clock::now();
    nvram_set_no_modify_flag("Iris.AdjustOk", "no");
    bool sony = !strcmp(sensor, "sony_its");
    int ad1 = 0, ad2 = 0, r;
    if (sony) {
        r = adjust_sony_its(&ad1);
    } else {
        trigger_icr("day");
        r = iris_calibrate_lens(sensor, &ad1, &ad2);
        char icr[32];
        nvram_get_with_buffer(icr, sizeof icr, "", "ImageSource.I0.DayNight.ICR");
        trigger_icr(icr);
    }
    if (r < 0) {
        nvram_set_no_modify_flag("Iris.AdjustOk", "fail");
        printf("adjust iris fail\n");
        return -1;
    }
    long took = (long)std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
    printf("adjust iris : %ld sec, ad1 = %d, ad2 = %d\n", took, ad1, ad2);
    set_number("Iris.ad1", ad1);
    /* The module's walk finds no opening drive; its "Iris.ad2" stays. */
    if (!sony)
        set_number("Iris.ad2", ad2);
    nvram_set_no_modify_flag("Iris.AdjustOk", "yes");
    nvram_commit();
    duskwatch_sensor_send("SENSOR:ae:set:1");
    run_shell("duskwatch autoiris&");
    return 0;
}
