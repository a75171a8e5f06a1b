// Iris calibration, the worker's side: how the DC iris lens reacts to its
// two drive values, judged from luminance samples. Closed and open levels
// first, then a quick close from full open that finds a closing drive which
// moves the lens at a useful speed, then a hold that nudges the pair until
// the luminance stays still. Everything reaches the world through CalibOps,
// so the same code runs against the media daemon's samples and a test lens.
#include <algorithm>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/time.h>

#include <cambase/base.h>
#include <duskwatch/duskwatch.h>
#include <eventloop/event_loop.h>

namespace
{

constexpr int CLOSED_LUM_INIT = 500;
constexpr int OPEN_LUM_INIT = 5000;
constexpr int AD1_INIT = 150;
constexpr int AD2_INIT = 130;
constexpr int CLOSE_START_INIT = 255;
constexpr int OPEN_START_INIT = 0;
constexpr int NEAR_LEVEL = 99;   /* a luminance this close to a level is at it */
constexpr int STILL = 29;        /* |difference| at which the lens holds */
constexpr int MAX_ATTEMPTS = 64; /* ov2715 searches: attempts before giving up */

enum Step { FAILED = -1, AGAIN = 0, DONE = 1 };

void say(const CalibOps *ops, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(const CalibOps *ops, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(ops->out, fmt, ap);
    va_end(ap);
    fflush(ops->out);
}

int total_seconds(const CalibWorker *w, const CalibOps *ops)
{
    return (int)((ops->now_ms(ops->ctx) - w->start_ms) / 1000);
}

/* Takes sample i of the current run into the list. */
bool take(CalibWorker *w, const CalibOps *ops, int i)
{
    if (!ops->running(ops->ctx) || ops->next(ops->ctx, &w->list[i]) < 0)
        return false;
    w->list[i].index = i;
    return true;
}

int diff(const CalibWorker *w, int a, int b)
{
    return w->list[b].lum - w->list[a].lum;
}

long sample_ms(const CalibWorker *w, int a, int b)
{
    struct timeval ta = {w->list[a].sec, w->list[a].usec};
    struct timeval tb = {w->list[b].sec, w->list[b].usec};
    return time_diff_ms(&ta, &tb);
}

void print_sample(const CalibWorker *w, const CalibOps *ops, int i)
{
    const IrisSample &s = w->list[i];
    say(ops, "%03d: %08ld:%08ld   lum=%d\n", s.index, s.sec, s.usec, s.lum);
}

void print_run(const CalibWorker *w, const CalibOps *ops, int from, int to)
{
    say(ops, "from %d to %d\n", from, to);
    for (int i = from; i <= to; i++)
        print_sample(w, ops, i);
}

/* The calibration's own drive setter: only a changed pair runs the tool. */
void drive(CalibWorker *w, const CalibOps *ops, int ad1, int ad2)
{
    if (ad1 == w->drive_ad1 && ad2 == w->drive_ad2)
        return;
    char cmd[32];
    snprintf(cmd, sizeof cmd, "iris %d %d", ad1, ad2);
    ops->run(ops->ctx, cmd);
    w->drive_ad1 = ad1;
    w->drive_ad2 = ad2;
}

/* A drive that always runs the tool; the setter remembers it, so a later
 * drive back to the pair it held before is not lost. */
void drive_direct(CalibWorker *w, const CalibOps *ops, int ad1, int ad2)
{
    char cmd[32];
    snprintf(cmd, sizeof cmd, "iris %d %d", ad1, ad2);
    ops->run(ops->ctx, cmd);
    w->drive_ad1 = ad1;
    w->drive_ad2 = ad2;
}

/* Phase C: the luminance of the closed lens. */
Step closed_level(CalibWorker *w, const CalibOps *ops)
{
    ops->reset(ops->ctx);
    say(ops, "close : iris 255 0 ...\n");
    drive_direct(w, ops, 255, 0);
    for (int i = 0; i < CALIB_MAX_SAMPLES; i++) {
        if (!take(w, ops, i))
            return FAILED;
        if (i > 3 && w->list[i].lum <= 1000 && abs(diff(w, i - 2, i)) <= STILL) {
            w->closed_lum = w->list[i].lum;
            say(ops, "calculate time = %ld\n", sample_ms(w, 0, i));
            print_run(w, ops, 0, i);
            say(ops, "total time = %d\n", total_seconds(w, ops));
            return DONE;
        }
    }
    say(ops, "Can't close iris ... \n");
    return FAILED;
}

/* Phase O: the luminance of the open lens; undecided keeps the old value. */
Step open_level(CalibWorker *w, const CalibOps *ops)
{
    ops->reset(ops->ctx);
    say(ops, "open : iris 0 255 ...\n");
    drive_direct(w, ops, 0, 255);
    for (int i = 0; i < CALIB_MAX_SAMPLES; i++) {
        if (!take(w, ops, i))
            return FAILED;
        int d = i > 4 ? diff(w, i - 4, i) : 0;
        if (i > 4 && w->list[i].lum >= 2000 && d >= -49 && d <= 49) {
            w->open_lum = w->list[i].lum;
            say(ops, "calculate time = %ld\n", sample_ms(w, 0, i));
            print_run(w, ops, 0, i);
            return DONE;
        }
    }
    return DONE;
}

/* Both levels, as both workers begin after their own preparations. */
bool levels(CalibWorker *w, const CalibOps *ops)
{
    if (closed_level(w, ops) != DONE || open_level(w, ops) != DONE)
        return false;
    return true;
}

/* Drives the lens fully open or closed and waits (printing every sample)
 * until the luminance is at that level. */
Step settle(CalibWorker *w, const CalibOps *ops, bool open)
{
    ops->reset(ops->ctx);
    say(ops, open ? "full open : iris 0 255...\n" : "full close : iris 255 0...\n");
    if (open)
        drive_direct(w, ops, 0, 255);
    else
        drive_direct(w, ops, 255, 0);
    for (int i = 0; i < CALIB_MAX_SAMPLES; i++) {
        if (!take(w, ops, i))
            return FAILED;
        print_sample(w, ops, i);
        int lum = w->list[i].lum;
        if (open ? w->open_lum - lum <= NEAR_LEVEL : lum - w->closed_lum <= NEAR_LEVEL)
            break;
    }
    return DONE;
}

/* A quick move from one full level toward the other with a start pair:
 * the quick close from full open (the luminance should fall) and, for the
 * ov2715, the quick open from full close (it should rise). */
struct QuickMove {
    const char *title;
    bool closing;
    const char *too_fast; /* the luminance moved too far: slow the start pair */
    const char *slow;     /* too little or the wrong way: by 10 */
    const char *wrong;    /* the wrong way by 100 or more: by 30 */
    const char *new_value;
};

const QuickMove quick_close_move = {"quick close ...\n", true,
                                    "Close too fast.\n", "Opening ....\n",
                                    "Opening ....\n",    "new close value %d:%d\n"};
const QuickMove quick_open_move = {"quick open ...\n", false,
                                   "Open too fast.\n", "Closing ....\n",
                                   "Closeing ....\n",  "new open value %d:%d\n"};

/* DONE when the luminance moves at a useful speed (or after the bound),
 * AGAIN after an adjustment of the start pair. */
Step quick_move(CalibWorker *w, const CalibOps *ops, const QuickMove &m, int *start)
{
    ops->reset(ops->ctx);
    say(ops, "%s", m.title);
    drive(w, ops, *start, w->ad2);
    /* Slowing a close opens the start pair; slowing an open closes it. */
    auto slower = m.closing ? calib_more_open : calib_more_closed;
    auto faster = m.closing ? calib_more_closed : calib_more_open;
    for (int i = 0; i < CALIB_MAX_SAMPLES; i++) {
        if (!take(w, ops, i))
            return FAILED;
        if (i < 3)
            continue;
        int d = diff(w, 0, i);
        say(ops, "diffValue = %d\n", d);
        int toward = m.closing ? -d : d; /* how far it moved the intended way */
        if (toward > 1000) {
            slower(start, &w->ad2, 15);
            say(ops, "%s", m.too_fast);
        } else if (toward >= 51) {
            say(ops, "diffValue = %d, t=%ld\n", d, sample_ms(w, 0, i));
            return DONE;
        } else if (toward >= -99) {
            faster(start, &w->ad2, 10);
            say(ops, "%s", m.slow);
        } else {
            faster(start, &w->ad2, 30);
            say(ops, "%s", m.wrong);
        }
        say(ops, m.new_value, *start, w->ad2);
        return AGAIN;
    }
    return DONE;
}

/* The quick close from full open; set_ad1: the generic worker also moves
 * its hold drive to two thirds of the new close-start value. */
Step quick_close(CalibWorker *w, const CalibOps *ops, bool set_ad1)
{
    Step s = quick_move(w, ops, quick_close_move, &w->close_start);
    if (s == AGAIN && set_ad1)
        w->ad1 = 2 * w->close_start / 3;
    return s;
}

/* ov2715: the quick open from full close with the open-start pair. */
Step quick_open(CalibWorker *w, const CalibOps *ops)
{
    if (settle(w, ops, false) == FAILED)
        return FAILED;
    return quick_move(w, ops, quick_open_move, &w->open_start);
}

/* One row of the hold table: the upper end of a band of differences, the
 * steps to move the pair and its direction. */
struct HoldRow {
    int below; /* the row holds for d < below */
    int steps;
    bool open; /* more open (the lens is closing), else more closed */
};

const HoldRow hold_table[] = {
    {-4000, 60, true}, {-2000, 40, true}, {-1000, 20, true},    {-500, 10, true},
    {-250, 5, true},   {-125, 2, true},   {-30, 1, true},       {30, 0, false},
    {70, 1, false},    {125, 2, false},   {250, 5, false},      {500, 10, false},
    {1000, 20, false}, {2000, 40, false}, {1 << 30, 60, false},
};

/* Hold: drives the pair and nudges it until the luminance stays still.
 * DONE when it does, AGAIN when the lens ran to a full level (the caller
 * restarts), FAILED after the bound or without samples. */
Step hold(CalibWorker *w, const CalibOps *ops, bool print_diff)
{
    int i = 0;
    for (int n = 0; n < CALIB_MAX_SAMPLES; n++) {
        if (!take(w, ops, i))
            return FAILED;
        print_run(w, ops, i, i);
        if (i <= 5) {
            i++;
            continue;
        }
        int d = diff(w, i - 5, i), lum = w->list[i].lum;
        if (print_diff)
            say(ops, "current diff = %d\n", d);
        const HoldRow *row = hold_table;
        while (d >= row->below)
            row++;
        if (row->steps) {
            if (row->open)
                calib_more_open(&w->ad1, &w->ad2, row->steps);
            else
                calib_more_closed(&w->ad1, &w->ad2, row->steps);
            i = 0;
            ops->reset(ops->ctx);
            drive(w, ops, w->ad1, w->ad2);
            say(ops,
                row->open         ? "current is closing. diff = %d\n"
                : row->steps < 60 ? "current is opening. diff = %d\n"
                                  : "diff = %d\n",
                d);
            say(ops, "adjust ad1 = %d, ad2 = %d\n", w->ad1, w->ad2);
        } else {
            i++;
        }
        if (lum - w->closed_lum <= NEAR_LEVEL) {
            say(ops, "full closing. restart.\n");
            return AGAIN;
        }
        if (w->open_lum - lum <= NEAR_LEVEL) {
            say(ops, "full opening. restart.\n");
            return AGAIN;
        }
        if (abs(d) <= STILL) {
            say(ops, "stop ...\n");
            say(ops, "ad1 = %d, ad2 = %d\n", w->ad1, w->ad2);
            say(ops, "total time = %d sec.\n", total_seconds(w, ops));
            return DONE;
        }
    }
    return FAILED;
}

} // namespace

extern "C" void calib_worker_init(CalibWorker *w)
{
    memset(w, 0, sizeof *w);
    w->closed_lum = CLOSED_LUM_INIT;
    w->open_lum = OPEN_LUM_INIT;
    w->ad1 = AD1_INIT;
    w->ad2 = AD2_INIT;
    w->close_start = CLOSE_START_INIT;
    w->open_start = OPEN_START_INIT;
}

extern "C" void calib_more_open(int *ad1, int *ad2, int k)
{
    if (*ad1 - k > 5) {
        *ad1 -= k;
        return;
    }
    int rest = k;
    if (*ad1 > 5) {
        rest -= *ad1 - 5;
        *ad1 = 5;
    }
    *ad2 = std::max(*ad2, std::min(250, *ad2 + rest));
}

extern "C" void calib_more_closed(int *ad1, int *ad2, int k)
{
    if (*ad1 + k <= 249) {
        *ad1 += k;
        return;
    }
    int rest = k;
    if (*ad1 <= 249) {
        rest -= 250 - *ad1;
        *ad1 = 250;
    }
    *ad2 = std::min(*ad2, std::max(5, *ad2 - rest));
}

extern "C" int calib_generic_worker(CalibWorker *w, const CalibOps *ops)
{
    w->start_ms = ops->now_ms(ops->ctx);
    if (!levels(w, ops))
        return 0;
    ops->run(ops->ctx, "regvisor -s ae 0");
    say(ops, "lum range = %d to %d\n", w->closed_lum, w->open_lum);
    say(ops, "total time = %d\n", total_seconds(w, ops));
    if (!ops->running(ops->ctx))
        return 0;
    for (;;) {
        say(ops, "total time = %d\n", total_seconds(w, ops));
        if (settle(w, ops, true) == FAILED)
            return 0;
        Step s = quick_close(w, ops, true);
        if (s == FAILED)
            return 0;
        if (s == AGAIN)
            continue;
        ops->reset(ops->ctx);
        say(ops, "hold iris ... ad1=%d, ad2=%d\n", w->ad1, w->ad2);
        drive(w, ops, w->ad1, w->ad2);
        s = hold(w, ops, false);
        if (s != AGAIN)
            return s == DONE;
    }
}

extern "C" int calib_ov2715_worker(CalibWorker *w, const CalibOps *ops)
{
    w->start_ms = ops->now_ms(ops->ctx);
    ops->run(ops->ctx, "regvisor -s ae 1");
    say(ops, "open : iris 0 255 ...\n");
    drive_direct(w, ops, 0, 255);
    ops->sleep_ms(ops->ctx, 2000);
    ops->run(ops->ctx, "regvisor -s ae 0");
    if (!levels(w, ops))
        return 0;
    say(ops, "lum range = %d to %d\n", w->closed_lum, w->open_lum);
    say(ops, "total time = %d\n", total_seconds(w, ops));
    if (!ops->running(ops->ctx))
        return 0;
    say(ops, "total time = %d\n", total_seconds(w, ops));

    /* A lens that never gives a decision would keep both searches going
     * for ever; they get a bound of their own. */
    Step s = AGAIN;
    for (int n = 0; n < MAX_ATTEMPTS && s == AGAIN; n++)
        s = quick_open(w, ops);
    if (s != DONE)
        return 0;
    s = AGAIN;
    for (int n = 0; n < MAX_ATTEMPTS && s == AGAIN; n++) {
        s = settle(w, ops, true);
        if (s != FAILED)
            s = quick_close(w, ops, false);
    }
    if (s != DONE)
        return 0;
    w->ad1 = (w->open_start + w->close_start) / 2;
    for (;;) {
        drive(w, ops, w->close_start, w->ad2);
        ops->reset(ops->ctx);
        say(ops, "hold iris ... ad1=%d, ad2=%d ad1Close=%d ad1Open=%d\n", w->ad1, w->ad2,
            w->close_start, w->open_start);
        drive(w, ops, w->ad1, w->ad2);
        s = hold(w, ops, true);
        if (s != AGAIN)
            return s == DONE;
    }
}

extern "C" int calib_parse_samples(const char *text, size_t len, IrisSample *out, int cap)
{
    int n = 0;
    size_t i = 0;
    while (i < len && n < cap) {
        const char *open = (const char *)memchr(text + i, '(', len - i);
        if (!open)
            break;
        const char *close = (const char *)memchr(open, ')', len - (size_t)(open - text));
        if (!close)
            break;
        /* "(sec:usec:lum)" */
        const std::string_view inside(open + 1, (size_t)(close - open) - 1);
        i = (size_t)(close - text) + 1;
        long long v[3];
        if (cam_parse_int_list(inside, ':', 0, LONG_MAX, v, 3) && v[1] < 1000000 && v[2] <= INT_MAX)
            out[n++] = IrisSample{(long)v[0], (long)v[1], (int)v[2], 0};
    }
    return n;
}

extern "C" int calib_counter_walk(const CounterOps *ops)
{
    constexpr int MAX_ADJUSTMENTS = 20, ROW = 3, MAX_ODD = 20;
    int result = 128, adjustments = 0, zeros = 0, sixes = 0, odd = 0;
    for (;;) {
        if (!ops->running(ops->ctx))
            return -1;
        ops->send(ops->ctx, "SENSOR:iris_status:get");
        ops->sleep_ms(ops->ctx, 1000);
        int s = ops->iris_status(ops->ctx);
        if (adjustments > MAX_ADJUSTMENTS)
            return -1;
        if ((s >= 1 && s <= 5) || (s >= 7 && s <= 11)) {
            char line[48];
            if (s < 6)
                snprintf(line, sizeof line, "SENSOR:ai_cntval:set:%d", 6 - s);
            else
                snprintf(line, sizeof line, "SENSOR:ai_cntval:set:-%d", s - 6);
            ops->send(ops->ctx, line);
            result += 6 - s;
            adjustments++;
            zeros = sixes = 0;
            ops->sleep_ms(ops->ctx, 10000);
        } else if (s == 6) {
            if (sixes >= ROW)
                return result;
            sixes++;
            zeros = 0;
            ops->sleep_ms(ops->ctx, 2000);
        } else if (s == 0) {
            if (zeros >= ROW)
                return -1;
            zeros++;
            sixes = 0;
            ops->sleep_ms(ops->ctx, 2000);
        } else if (++odd > MAX_ODD) {
            /* A module that only ever answers nonsense has no centre. */
            return -1;
        }
    }
}
