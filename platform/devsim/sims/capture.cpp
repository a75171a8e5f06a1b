// Capture inputs /dev/video0-3 of the chip's capture driver, answering the
// Video4Linux (version 1) requests the media daemon makes. Frames come at the
// sensor rate: VIDIOCSYNC blocks until the next frame time. The picture is a
// synthetic scene (background level, a moving box, noise) or the frames of a
// raw I420 file, both steered by $CAM_ROOT/sim/capture/scene (simscene and
// devsim_scene_set write it). The window of the paired OSD device
// (/dev/fosd1 for /dev/video1, /dev/fosd3 for /dev/video3) is stamped into
// every frame, so text the daemon puts there shows in the stream:
//
//   level=96          background luma
//   box=1             draw a moving box (0: none)
//   box_level=220     its luma
//   box_size=64       its side in pixels (of input 0; smaller inputs scale it)
//   box_speed=4       pixels per frame
//   box_area=0,0,100,100  left,top,right,bottom (percent of the picture) the
//                     box stays inside
//   step_level=-1     a brightness step: from the step_frames-th frame after
//   step_frames=0     the scene was read, the background takes this luma
//   noise=0           amplitude of per-pixel noise, 0-127
//   fps=30            sensor frame rate
//   max=1280x1024     the sensor's largest picture (sizes the frame buffer)
//   file=PATH         raw I420 frames of the capture size, played in a loop
//
// The file is read again when it changes. Faults ($CAM_ROOT/sim/faults/):
// capture.open (open fails), capture.nocap (no capture capability),
// capture.mcapture (VIDIOCMCAPTURE answers EAGAIN), capture.sync (VIDIOCSYNC
// answers EAGAIN after a driver time-out of 500 ms).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <vector>

#include <cambase/base.h>
#include <devsim/devsim.h>
#include <devsim/devsim_scene.h>
#include <devsim/fcap_v4l1.h>
#include "fosd_sim.h"

namespace
{

const char *const SIM = "capture";
constexpr int SYNC_TIMEOUT_MS = 500; /* the driver's own wait before EAGAIN */
constexpr uint64_t LOG_EVERY = 300;  /* per-frame requests: log the first few, then a sample */

struct Scene {
    int level = 96;
    int box = 1;
    int box_level = 220;
    int box_size = 64;
    int box_speed = 4;
    int area[4] = {0, 0, 100, 100}; /* percent: left, top, right, bottom */
    int step_level = -1;            /* -1: no step */
    int step_frames = 0;
    int noise = 0;
    int fps = 30;
    int max_w = 1280;
    int max_h = 1024;
    std::string file;
};

struct CaptureState {
    int devno = 0;
    int input = 0; /* which input the node carries: video1 0, video3 1, video2 2, video0 3 */
    Scene scene;
    int64_t scene_mtime = -1; /* ns */
    off_t scene_size = -1;
    uint8_t *buf = nullptr;
    size_t buf_size = 0;
    size_t frame_cap = 0; /* bytes a frame may take */
    int sensor_id = 0;
    int format = FCAP_FORMAT_RASTER;
    int std_size = 0;
    bool queued = false;
    struct video_mmap req = {};
    bool window_set = false;
    int64_t t0_ns = 0;
    int64_t last_k = -1;
    uint64_t scene_frames = 0; /* frames drawn since the scene was read */
    uint64_t syncs = 0, captures = 0;
    uint32_t rng = 0x12345678;
    std::vector<uint8_t> tile; /* scratch for the macroblock layout */
    FILE *file = nullptr;
    std::string file_name;
};

struct Priv {
    CaptureState *s;
};

void sleep_until(int64_t t_ns)
{
    struct timespec ts;
    ts.tv_sec = t_ns / 1000000000LL;
    ts.tv_nsec = t_ns % 1000000000LL;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

std::string scene_path()
{
    char dir[512];
    if (devsim_state_dir(SIM, dir, sizeof dir) < 0)
        return "";
    return std::string(dir) + "/scene";
}

/* One line of the scene file; a value that is no number leaves the setting
 * as it was, one out of range is held to its range. */
void scene_setting(const char *k, const char *v, void *ctx)
{
    Scene &sc = *static_cast<Scene *>(ctx);
    static const struct {
        const char *key;
        int Scene::*field;
        int lo, hi;
    } ints[] = {
        {"level", &Scene::level, 0, 255},
        {"box", &Scene::box, INT_MIN, INT_MAX},
        {"box_level", &Scene::box_level, 0, 255},
        {"box_size", &Scene::box_size, 1, 4096},
        {"box_speed", &Scene::box_speed, 0, 1024},
        {"noise", &Scene::noise, 0, 127},
        {"fps", &Scene::fps, 1, 120},
        {"step_level", &Scene::step_level, -1, 255},
        {"step_frames", &Scene::step_frames, 0, 1 << 30},
    };
    for (const auto &i : ints)
        if (!strcmp(k, i.key)) {
            devsim_setting_int(v, i.lo, i.hi, &(sc.*i.field));
            return;
        }
    long long a[4];
    if (!strcmp(k, "max")) {
        if (cam_parse_int_list(v, 'x', 1, 4096, a, 2)) {
            sc.max_w = (int)a[0];
            sc.max_h = (int)a[1];
        }
    } else if (!strcmp(k, "box_area")) {
        if (cam_parse_int_list(v, ',', INT_MIN, INT_MAX, a, 4)) {
            for (long long &x : a)
                x = std::clamp<long long>(x, 0, 100);
            if (a[0] < a[2] && a[1] < a[3])
                std::copy(a, a + 4, sc.area);
        }
    } else if (!strcmp(k, "file")) {
        sc.file = v;
    }
}

/* Reads the scene file when it appeared or changed since the last look. */
void scene_refresh(CaptureState *s)
{
    std::string path = scene_path();
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) < 0) {
        if (s->scene_mtime != -1) {
            s->scene = Scene();
            s->scene_mtime = -1;
        }
        return;
    }
    int64_t mtime = (int64_t)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    if (mtime == s->scene_mtime && st.st_size == s->scene_size)
        return;
    Scene sc;
    if (devsim_settings_read(path.c_str(), scene_setting, &sc) < 0)
        return;
    s->scene = sc;
    s->scene_frames = 0;
    s->scene_mtime = mtime;
    s->scene_size = st.st_size;
}

uint32_t xorshift(uint32_t &x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

/* Draws frame k of the synthetic scene into an I420 raster picture. */
void draw_scene(CaptureState *s, uint8_t *pic, int w, int h, int64_t k)
{
    const Scene &sc = s->scene;
    size_t ys = (size_t)w * h;
    bool stepped = sc.step_level >= 0 && s->scene_frames >= (uint64_t)sc.step_frames;
    memset(pic, stepped ? sc.step_level : sc.level, ys);
    memset(pic + ys, 128, ys / 2);
    s->scene_frames++;
    if (sc.box) {
        /* The box moves inside its area, on even pixels so that its chroma
         * lines up with its luma. */
        int ax = w * sc.area[0] / 100 & ~1, ay = h * sc.area[1] / 100 & ~1;
        int aw = (w * sc.area[2] / 100 & ~1) - ax, ah = (h * sc.area[3] / 100 & ~1) - ay;
        int side = std::clamp(sc.box_size >> s->input, 2, std::max(2, std::min(aw, ah))) & ~1;
        int span_x = aw - side, span_y = ah - side;
        int64_t step = (int64_t)(sc.box_speed >> s->input) * k;
        /* Bounce along both axes at different periods so the box covers the picture. */
        auto bounce = [](int64_t p, int span) -> int {
            if (span <= 0)
                return 0;
            int64_t m = p % (2 * (int64_t)span);
            return (int)(m < span ? m : 2 * span - m);
        };
        int bx = ax + (bounce(step, span_x) & ~1), by = ay + (bounce(step * 3 / 4, span_y) & ~1);
        for (int y = by; y < by + side; y++)
            memset(pic + (size_t)y * w + bx, sc.box_level, side);
        for (int y = by / 2; y < (by + side) / 2; y++) {
            memset(pic + ys + (size_t)y * (w / 2) + bx / 2, 90, side / 2);
            memset(pic + ys * 5 / 4 + (size_t)y * (w / 2) + bx / 2, 200, side / 2);
        }
    }
    if (sc.noise > 0) {
        int amp = sc.noise, span = 2 * amp + 1;
        for (size_t i = 0; i < ys * 3 / 2; i++) {
            int v = pic[i] + (int)(xorshift(s->rng) % span) - amp;
            pic[i] = (uint8_t)std::clamp(v, 0, 255);
        }
    }
}

/* Reads the next frame of the I420 file; false when there is none. */
bool read_file_frame(CaptureState *s, uint8_t *pic, size_t size)
{
    if (s->scene.file.empty())
        return false;
    if (!s->file || s->file_name != s->scene.file) {
        if (s->file)
            fclose(s->file);
        s->file = fopen(s->scene.file.c_str(), "rb");
        s->file_name = s->scene.file;
        if (!s->file) {
            devsim_log(SIM, "video%d file %s cannot be read, drawing the scene", s->devno,
                       s->scene.file.c_str());
            s->scene.file.clear();
            return false;
        }
    }
    if (fread(pic, 1, size, s->file) == size)
        return true;
    rewind(s->file);
    if (fread(pic, 1, size, s->file) == size)
        return true;
    devsim_log(SIM, "video%d file %s holds no frame of %zu bytes, drawing the scene", s->devno,
               s->scene.file.c_str(), size);
    s->scene.file.clear();
    return false;
}

void render(CaptureState *s, int64_t k)
{
    int w = s->req.width, h = s->req.height;
    size_t size = (size_t)w * h * 3 / 2;
    uint8_t *dst = s->buf; /* frame 0 */
    uint8_t *pic = dst;
    if (s->format == FCAP_FORMAT_MACROBLOCK) {
        s->tile.resize(size);
        pic = s->tile.data();
    }
    if (!read_file_frame(s, pic, size))
        draw_scene(s, pic, w, h, k);
    fosd_composite(s->devno, pic, w, h);
    if (s->format == FCAP_FORMAT_MACROBLOCK)
        fcap_picture_tile(dst, pic, w, h, 1);
}

bool log_frame(uint64_t n)
{
    return n <= 3 || n % LOG_EVERY == 0;
}

int cap_open(void *priv, const char *path, int)
{
    int devno = devsim_device_number(path, "/dev/video", 0, 3);
    if (devno < 0) {
        errno = ENODEV;
        return -1;
    }
    if (devsim_fault(SIM, "open")) {
        devsim_log(SIM, "open %s: fault, ENODEV", path);
        errno = ENODEV;
        return -1;
    }
    auto *s = new CaptureState;
    static const int input_of[4] = {3, 0, 2, 1};
    s->devno = devno;
    s->input = input_of[devno];
    s->rng ^= (uint32_t)devno * 0x9E3779B9u;
    scene_refresh(s);
    /* One frame buffer sized for the input the node carries. */
    int w16 = (((s->scene.max_w >> s->input) + 15) / 16) * 16;
    int h16 = (((s->scene.max_h >> s->input) + 15) / 16) * 16;
    s->frame_cap = (size_t)w16 * h16 * 3 / 2;
    s->buf_size = (s->frame_cap + 4095) & ~(size_t)4095;
    void *p =
        mmap(nullptr, s->buf_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        delete s;
        errno = ENOMEM;
        return -1;
    }
    s->buf = (uint8_t *)p;
    s->t0_ns = cam_mono_ns();
    ((Priv *)priv)->s = s;
    devsim_log(SIM, "open %s input=%d buffer=%dx%d fps=%d", path, s->input, w16, h16, s->scene.fps);
    return 0;
}

int cap_sync(CaptureState *s, int frame)
{
    s->syncs++;
    if (devsim_fault(SIM, "sync")) {
        struct timespec ts = {0, SYNC_TIMEOUT_MS * 1000000L};
        nanosleep(&ts, nullptr);
        devsim_log(SIM, "video%d VIDIOCSYNC %d: fault, EAGAIN", s->devno, frame);
        errno = EAGAIN;
        return -1;
    }
    if (frame != 0 || !s->queued) {
        devsim_log(SIM, "video%d VIDIOCSYNC %d: nothing queued, EINVAL", s->devno, frame);
        errno = EINVAL;
        return -1;
    }
    scene_refresh(s);
    /* The next frame that starts at or after now, and never the same one twice. */
    double period_ns = 1e9 / s->scene.fps;
    int64_t now = cam_mono_ns();
    int64_t k = (int64_t)std::ceil((double)(now - s->t0_ns) / period_ns);
    if (k <= s->last_k)
        k = s->last_k + 1;
    sleep_until(s->t0_ns + (int64_t)(k * period_ns));
    s->last_k = k;
    render(s, k);
    s->queued = false;
    s->captures++;
    if (log_frame(s->captures))
        devsim_log(SIM, "video%d VIDIOCSYNC frame=%llu", s->devno, (unsigned long long)s->captures);
    return 0;
}

int cap_ioctl(void *priv, unsigned long request, void *arg)
{
    CaptureState *s = ((Priv *)priv)->s;
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    switch (request) {
    case VIDIOCGCAP: {
        auto *cap = (struct video_capability *)arg;
        memset(cap, 0, sizeof *cap);
        snprintf(cap->name, sizeof cap->name, "fcap_common video%d", s->devno);
        cap->type = devsim_fault(SIM, "nocap") ? 0 : VID_TYPE_CAPTURE;
        cap->channels = 1;
        cap->maxwidth = s->scene.max_w;
        cap->maxheight = s->scene.max_h;
        cap->minwidth = 16;
        cap->minheight = 16;
        devsim_log(SIM, "video%d VIDIOCGCAP type=%d", s->devno, cap->type);
        return 0;
    }
    case VIDIOCGMBUF: {
        auto *mb = (struct video_mbuf *)arg;
        memset(mb, 0, sizeof *mb);
        mb->size = (int)s->buf_size;
        mb->frames = 1;
        mb->offsets[0] = 0;
        devsim_log(SIM, "video%d VIDIOCGMBUF size=%d frames=1", s->devno, mb->size);
        return 0;
    }
    case FCAP_SET_SENSOR_ID:
        s->sensor_id = *(int32_t *)arg;
        devsim_log(SIM, "video%d SENSOR_ID %d", s->devno, s->sensor_id);
        return 0;
    case FCAP_SET_FORMAT: {
        int f = *(int32_t *)arg;
        if (f != FCAP_FORMAT_RASTER && f != FCAP_FORMAT_MACROBLOCK) {
            devsim_log(SIM, "video%d FORMAT %d: EINVAL", s->devno, f);
            errno = EINVAL;
            return -1;
        }
        s->format = f;
        devsim_log(SIM, "video%d FORMAT %d", s->devno, f);
        return 0;
    }
    case FCAP_SET_STD_SIZE:
        s->std_size = *(int32_t *)arg;
        devsim_log(SIM, "video%d STD_SIZE %d", s->devno, s->std_size);
        return 0;
    case VIDIOCSWIN: {
        auto *win = (struct video_window *)arg;
        s->window_set = true;
        devsim_log(SIM, "video%d VIDIOCSWIN %ux%u at %u,%u chromakey=0x%X clips=%d", s->devno,
                   win->width, win->height, win->x, win->y, win->chromakey, win->clipcount);
        return 0;
    }
    case VIDIOCMCAPTURE: {
        auto *m = (struct video_mmap *)arg;
        s->req.frame = m->frame;
        if (devsim_fault(SIM, "mcapture")) {
            devsim_log(SIM, "video%d VIDIOCMCAPTURE: fault, EAGAIN", s->devno);
            errno = EAGAIN;
            return -1;
        }
        size_t need = (size_t)m->width * m->height * 3 / 2;
        if (m->frame != 0 || m->format != VIDEO_PALETTE_YUV420P || m->width <= 0 ||
            m->height <= 0 || m->width % 16 || m->height % 16 || need > s->frame_cap) {
            devsim_log(SIM, "video%d VIDIOCMCAPTURE frame=%u %dx%d palette=%u: EINVAL", s->devno,
                       m->frame, m->width, m->height, m->format);
            errno = EINVAL;
            return -1;
        }
        s->req = *m;
        s->queued = true;
        if (log_frame(s->captures + 1))
            devsim_log(SIM, "video%d VIDIOCMCAPTURE frame=%u %dx%d palette=%u", s->devno, m->frame,
                       m->width, m->height, m->format);
        return 0;
    }
    case VIDIOCSYNC:
        return cap_sync(s, *(int *)arg);
    default:
        devsim_log(SIM, "video%d request 0x%lX: ENOTTY", s->devno, request);
        errno = ENOTTY;
        return -1;
    }
}

void *cap_mmap(void *priv, size_t length, int, off_t offset)
{
    CaptureState *s = ((Priv *)priv)->s;
    if (offset != 0 || length > s->buf_size) {
        devsim_log(SIM, "video%d mmap %zu at %lld: EINVAL", s->devno, length, (long long)offset);
        errno = EINVAL;
        return MAP_FAILED;
    }
    devsim_log(SIM, "video%d mmap %zu", s->devno, length);
    return s->buf;
}

void cap_close(void *priv)
{
    CaptureState *s = ((Priv *)priv)->s;
    if (!s)
        return;
    devsim_log(SIM, "video%d close after %llu frames", s->devno, (unsigned long long)s->captures);
    if (s->file)
        fclose(s->file);
    munmap(s->buf, s->buf_size);
    delete s;
}

const DevSimOps capture_ops = {
    .name = SIM,
    .prefix = "/dev/video",
    .priv_size = sizeof(Priv),
    .open = cap_open,
    .ioctl = cap_ioctl,
    .mmap = cap_mmap,
    .munmap = nullptr,
    .read = nullptr,
    .write = nullptr,
    .close = cap_close,
};
DEVSIM_REGISTER(capture_ops)

const char *const SCENE_KEYS[] = {"level",     "box",        "box_level",   "box_size",
                                  "box_speed", "box_area",   "noise",       "fps",
                                  "max",       "step_level", "step_frames", "file"};

bool scene_key(const std::string &k)
{
    for (const char *known : SCENE_KEYS)
        if (k == known)
            return true;
    return false;
}

} // namespace

extern "C" int devsim_scene_set(const char *settings, int reset)
{
    std::string path = scene_path();
    if (path.empty() || !settings)
        return -1;
    /* key -> value, in the order first seen */
    std::vector<std::pair<std::string, std::string>> kv;
    auto put = [](const char *k, const char *v, void *ctx) {
        auto &kv = *static_cast<std::vector<std::pair<std::string, std::string>> *>(ctx);
        for (auto &e : kv)
            if (e.first == k) {
                e.second = v;
                return;
            }
        kv.emplace_back(k, v);
    };
    if (!reset)
        devsim_settings_read(path.c_str(), put, &kv);
    std::string all(settings);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find_first_of(" \t\r\n", pos);
        if (end == std::string::npos)
            end = all.size();
        std::string item = all.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty())
            continue;
        size_t eq = item.find('=');
        if (eq == std::string::npos || !scene_key(item.substr(0, eq)))
            return -1;
        put(item.substr(0, eq).c_str(), item.substr(eq + 1).c_str(), &kv);
    }
    std::string tmp = path + ".new";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f)
        return -1;
    for (auto &e : kv)
        fprintf(f, "%s=%s\n", e.first.c_str(), e.second.c_str());
    if (fclose(f) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        remove(tmp.c_str());
        return -1;
    }
    return 0;
}
