// Motion detection and luminance sampling on the motion input.
//
// The windows are turned into a mask per pixel when they change: bit k is
// set where the k-th include window counts the pixel (inside it and inside
// no exclude window). Windows are rectangles, so the mask is kept as runs of
// one value along each row. A frame then costs one difference per pixel,
// counted per run (a loop the compiler vectorises) and spread to the windows
// of the run's mask at the end: exactly the counts of a loop over every
// window for every pixel at a small part of its cost.
#include <avpump/motion.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/time.h>
#include <syslog.h>
#include <vector>

#include <cambase/base.h>
#include <camutil/camutil.h>

namespace
{

constexpr int MASK_VALUES = 1 << MD_WINDOW_COUNT;

struct MDArea {
    MDWindow *win;
    int left, top, right, bottom; /* pixels, inside the analysed area */
    int sensitivity;              /* 0..100 */
    int bit;                      /* include windows: their mask bit; exclude: -1 */
    int countable;
};

struct MaskRun {
    uint32_t start; /* pixel offset in the raster buffer */
    uint16_t length;
    uint16_t mask; /* never 0: pixels no window counts have no run */
};

struct MotionState {
    int width16 = 0, height16 = 0;
    int count = 0; /* areas in use */
    MDArea area[MD_WINDOW_COUNT] = {};
    std::vector<MaskRun> runs;
    std::vector<int> changed; /* per mask value, one frame */
};

/* Pixels of a run that changed by more than the threshold. */
int changed_in_run(const uint8_t *a, const uint8_t *b, int n)
{
    int c = 0;
    for (int i = 0; i < n; i++) {
        int d = a[i] - b[i];
        c += (d > MD_DIFF_THRESHOLD) | (d < -MD_DIFF_THRESHOLD);
    }
    return c;
}

/* Time of the last luminance sample; 0 so the first analysed frame writes one.
 * Process-wide, used only by the motion input's thread. */
struct timeval last_sample = {0, 0};

MotionState *state_of(VAContext *va)
{
    return static_cast<MotionState *>(va->ext);
}

int clampi(long long v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : (int)v;
}

bool contains(const MDArea &a, int x, int y)
{
    return a.left <= x && x < a.right && a.top <= y && y < a.bottom;
}

/* Copies the frame's luma plane into a raster buffer. */
void copy_luma(const LumaPlane *src, uint8_t *dst)
{
    if (!src->macroblock) {
        memcpy(dst, src->y, (size_t)src->width16 * src->height16);
        return;
    }
    for (int y = 0; y < src->height16; y++)
        for (int x = 0; x < src->width16; x += 16)
            memcpy(dst + (size_t)y * src->width16 + x, luma_at(src, x, y), 16);
}

} // namespace

int md_sensitivity_level(int level, int s)
{
    if (s > 50) {
        int t = level > 0 ? (100 - level) / 2 : 0;
        level += t * (s - 50) / 40;
        if (s >= 90)
            level += t * (s - 90) / 10;
    } else if (s < 50) {
        level += level * (s - 50) / 50;
    }
    return level;
}

int md_luminance(const LumaPlane *p)
{
    int bx = p->width16 / 16, by = p->height16 / 16;
    if (bx <= 0 || by <= 0)
        return 0;
    long long sum = 0;
    for (int y = 0; y < p->height16; y += 16)
        for (int x = 0; x < p->width16; x += 16) {
            const uint8_t *run = luma_at(p, x, y);
            for (int i = 0; i < 16; i++)
                sum += run[i];
        }
    return (int)(sum / 255 * 625 / ((long long)bx * by));
}

int md_prepare(const RawVideoContext *raw, VAContext *va)
{
    MotionState *st = state_of(va);
    if (!st) {
        st = new (std::nothrow) MotionState;
        if (!st) {
            cam_syslog(LOG_ERR, "%s(): can't alloc memory\n", "md_prepare");
            return -1;
        }
        va->ext = st;
    }
    int w16 = va->width16, h16 = va->height16;
    int width = raw->width, height = raw->height;
    st->count = 0;
    st->width16 = w16;
    st->height16 = h16;
    int bits = 0;
    for (MDWindow *w = va->md_windows; w && st->count < MD_WINDOW_COUNT; w = w->next) {
        MDArea &a = st->area[st->count++];
        a.win = w;
        /* Windows that reach outside the picture are cut to the analysed
         * area: pixels that cannot change must not dilute the level. */
        a.left = clampi((long long)width * w->left / 10000, 0, w16);
        a.top = clampi((long long)w->top * height / 10000, 0, h16);
        a.right = clampi((long long)w->right * width / 10000, 0, w16);
        a.bottom = clampi((long long)w->bottom * height / 10000, 0, h16);
        a.sensitivity = clampi(w->Sensitivity, 0, 100);
        a.bit = w->exclude ? -1 : bits++;
        a.countable = 0;
        w->diff_threshold = MD_DIFF_THRESHOLD;
    }

    try {
        st->runs.clear();
        st->changed.assign(MASK_VALUES, 0);
        for (int y = 0; y < h16; y++)
            for (int x = 0; x < w16; x++) {
                uint16_t m = 0;
                bool excluded = false;
                for (int i = 0; i < st->count && !excluded; i++) {
                    const MDArea &a = st->area[i];
                    if (!contains(a, x, y))
                        continue;
                    if (a.bit < 0)
                        excluded = true;
                    else
                        m |= (uint16_t)(1u << a.bit);
                }
                if (excluded || m == 0)
                    continue;
                uint32_t at = (uint32_t)((size_t)y * w16 + x);
                MaskRun *last = st->runs.empty() ? nullptr : &st->runs.back();
                if (last && last->mask == m && last->start + last->length == at && x > 0 &&
                    last->length < UINT16_MAX)
                    last->length++;
                else
                    st->runs.push_back({at, 1, m});
                for (int i = 0; i < st->count; i++)
                    if (st->area[i].bit >= 0 && (m >> st->area[i].bit & 1))
                        st->area[i].countable++;
            }
    } catch (const std::bad_alloc &) {
        cam_syslog(LOG_ERR, "%s(): can't alloc memory\n", "md_prepare");
        st->count = 0;
        st->runs.clear();
        return -1;
    }
    for (int i = 0; i < st->count; i++) {
        const MDArea &a = st->area[i];
        a.win->pixel_count = a.countable;
        printf("(%d,%d)(%d,%d),sad=%d,sen=%d,obj=%d,exc=%d,tobj=%d\n", a.left, a.top, a.right,
               a.bottom, MD_DIFF_THRESHOLD, a.sensitivity, a.win->ObjectSize, a.win->exclude,
               a.countable);
    }
    return 0;
}

int md_analyse(const RawVideoContext *raw, VAContext *va, MDResult results[MD_WINDOW_COUNT],
               int *lum)
{
    LumaPlane src = luma_plane(raw);
    uint8_t *cur = va->md_buf[va->md_cur & 1];
    uint8_t *prev = va->md_buf[(va->md_cur & 1) ^ 1];
    memset(results, 0, sizeof(MDResult) * MD_WINDOW_COUNT);
    if (!src.y || !cur || !prev || src.width16 != va->width16 || src.height16 != va->height16)
        return 1;
    copy_luma(&src, cur);
    *lum = md_luminance(&src);
    va->md_cur ^= 1;
    if (raw->captures.load(std::memory_order_relaxed) < MD_WARMUP_CAPTURES)
        return 1;

    MotionState *st = state_of(va);
    if (!st || st->count == 0 || st->width16 != va->width16 || st->height16 != va->height16)
        return 0;
    int *changed = st->changed.data();
    std::fill(st->changed.begin(), st->changed.end(), 0);
    for (const MaskRun &r : st->runs)
        changed[r.mask] += changed_in_run(cur + r.start, prev + r.start, r.length);

    int per_bit[MD_WINDOW_COUNT] = {};
    for (int m = 1; m < MASK_VALUES; m++)
        if (changed[m])
            for (int b = 0; b < MD_WINDOW_COUNT; b++)
                if (m >> b & 1)
                    per_bit[b] += changed[m];

    for (int i = 0; i < st->count; i++) {
        const MDArea &a = st->area[i];
        int idx = a.win->index;
        if (a.bit < 0 || idx < 0 || idx >= MD_WINDOW_COUNT)
            continue;
        MDResult &r = results[idx];
        r.active = 1;
        r.changed = per_bit[a.bit];
        int level = a.countable > 0 ? (int)((float)r.changed * 100.0f / (float)a.countable) : 0;
        r.level = md_sensitivity_level(level, a.sensitivity);
        r.motion = r.level > a.win->ObjectSize;
    }
    return 0;
}

void md_report(VAContext *va)
{
    MDResult res[MD_WINDOW_COUNT];
    int lum = 0;
    if (!va->raw || md_analyse(va->raw, va, res, &lum) != 0)
        return;
    MotionState *st = state_of(va);
    std::string lines;
    for (int i = 0; st && i < st->count; i++) {
        const MDArea &a = st->area[i];
        int idx = a.win->index;
        if (a.bit < 0 || idx < 0 || idx >= MD_WINDOW_COUNT)
            continue;
        char line[96];
        snprintf(line, sizeof line, "m=%d,s=%d,o=%d,l=%d,r=%d\n", idx, a.sensitivity,
                 a.win->ObjectSize, res[idx].level, res[idx].motion);
        lines += line;
        if (res[idx].motion) {
            char ev[32];
            snprintf(ev, sizeof ev, "motion%dOccur", idx);
            event_send(ev);
        }
    }
    if (!lines.empty())
        fifo_write_text("/tmp/md_data", lines.c_str());

    struct timeval now;
    gettimeofday(&now, nullptr);
    long since = timeval_diff_ms(&last_sample, &now);
    /* A clock set back would otherwise stop the samples until it caught up. */
    if (since >= LUM_SAMPLE_MIN_MS || since < 0) {
        char text[64];
        snprintf(text, sizeof text, "lum=%d", lum);
        fifo_write_text("/tmp/icr_pipe", text);
        fifo_write_text("/tmp/led_pipe", text);
        file_write_text("/tmp/lum_value", text);
        snprintf(text, sizeof text, "(%d)", lum);
        fifo_write_text("/tmp/iris_pipe", text);
        snprintf(text, sizeof text, "(%ld:%ld:%d)", (long)now.tv_sec, (long)now.tv_usec, lum);
        fifo_write_text("/tmp/iris_pipe2", text);
        last_sample = now;
    }
}

void md_close(VAContext *va)
{
    delete state_of(va);
    va->ext = nullptr;
}
