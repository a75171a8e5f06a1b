// Video input threads: set-up, per-profile set-up, and the six steps of a
// pass (reconfiguration, frame scheduling and capture, motion/luminance/OSD,
// streaming-server link, encoding, outputs).
#include <avpump/vinput.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sched.h>
#include <strings.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <avpump/ctrl.h>
#include <avpump/daemon.h>
#include <avpump/frame_queue.h>
#include <avpump/h264enc.h>
#include <avpump/mjpegenc.h>
#include <avpump/motion.h>
#include <avpump/osd.h>
#include <avpump/mpeg4enc.h>
#include <avpump/vpool.h>
#include <cambase/base.h>
#include <camutil/camutil.h>

const VideoEncoderOps *video_encoders[4] = {nullptr, &mpeg4_encoder_ops, &mjpeg_encoder_ops,
                                            &h264_encoder_ops};

namespace
{

int jpeg_attach(VACodec *c, int width)
{
    c->jpeg_push = jpeg_server_push_init(width);
    return c->jpeg_push ? 0 : -1;
}
int jpeg_reader_waiting(VACodec *c)
{
    return jpeg_push_reader_waiting(static_cast<JpegPushArea *>(c->jpeg_push));
}
void jpeg_hand_over(VACodec *c, const uint8_t *jpeg, int length)
{
    jpeg_push(static_cast<JpegPushArea *>(c->jpeg_push), c->param->width, jpeg, length);
}
void jpeg_detach(VACodec *c)
{
    jpeg_push_area_close(static_cast<JpegPushArea *>(c->jpeg_push));
    c->jpeg_push = nullptr;
}

void osd_reload(VAContext *va)
{
    if (va->raw)
        osd_reload_glyphs(va->raw->osd, &va->osd);
}
void osd_frame(VAContext *va)
{
    osd_refresh(va);
}
void motion_prepare(VAContext *va)
{
    if (va->raw)
        md_prepare(va->raw, va);
}

VideoInputHooks hooks_default()
{
    VideoInputHooks h = {};
    h.jpeg_attach = jpeg_attach;
    h.jpeg_reader_waiting = jpeg_reader_waiting;
    h.jpeg_push = jpeg_hand_over;
    h.jpeg_detach = jpeg_detach;
    h.pool_create = video_pool_create;
    h.pool_wants = video_pool_wants;
    h.pool_reset_check = video_pool_reset_check;
    h.pool_add = video_pool_add;
    h.pool_destroy = video_pool_destroy;
    h.osd_setup = osd_setup;
    h.osd_reload = osd_reload;
    h.osd_refresh = osd_frame;
    h.osd_close = osd_close;
    h.motion_prepare = motion_prepare;
    h.motion_run = md_report;
    h.motion_close = md_close;
    return h;
}

} // namespace

VideoInputHooks video_input_hooks = hooks_default();

namespace
{

constexpr int JPEG_PUSH_PAUSE_MS = 2000;
constexpr int RESTART_LINK_WAIT_MS = 1000;
constexpr float VINPUT_MAX_FPS = 30.0f;

void mono_tv(struct timeval *tv)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

const char *standard_text(int standard)
{
    return standard == VIDEO_STD_NTSC ? "ntsc" : "pal";
}

const VideoEncoderOps *encoder_for(int codec)
{
    return codec >= 1 && codec <= 3 ? video_encoders[codec] : nullptr;
}

bool stream_running(const VACodec *c)
{
    return c->link.out && c->link.out->running == 1;
}

/* Frees one stream: its link, encoder, pushes and profile copy. The caller
 * holds codecs_lock. */
void codec_free(VAContext *va, VACodec *c)
{
    if (c->link.out)
        stream_out_destroy(&c->link);
    if (c->enc && c->ops && c->ops->close)
        c->ops->close(c->enc);
    c->enc = nullptr;
    if (c->jpeg_push && video_input_hooks.jpeg_detach)
        video_input_hooks.jpeg_detach(c);
    if (c->pool && video_input_hooks.pool_destroy)
        video_input_hooks.pool_destroy(c);
    free(c->param);
    c->param = nullptr;
    linklist_remove(&va->codecs, c); /* frees the record */
}

void codecs_free(VAContext *va)
{
    pthread_mutex_lock(&va->codecs_lock);
    while (va->codecs)
        codec_free(va, va->codecs);
    pthread_mutex_unlock(&va->codecs_lock);
}

void motion_free(VAContext *va)
{
    if (va->md_windows)
        linklist_free(&va->md_windows);
    va->md_windows = nullptr;
    if (video_input_hooks.motion_close)
        video_input_hooks.motion_close(va);
    free(va->md_buf[0]);
    free(va->md_buf[1]);
    va->md_buf[0] = va->md_buf[1] = nullptr;
}

void motion_windows_load(VAContext *va)
{
    if (va->md_windows)
        linklist_free(&va->md_windows);
    va->md_windows = nullptr;
    param_get_md_windows(&va->md_windows);
    if (video_input_hooks.motion_prepare)
        video_input_hooks.motion_prepare(va);
}

int vinput_stats(void *priv, ThreadStats *out)
{
    auto *va = static_cast<VAContext *>(priv);
    if (!va || !out)
        return -1;
    memset(out, 0, sizeof *out);
    pthread_mutex_lock(&va->codecs_lock);
    RawVideoContext *raw = va->raw;
    out->width = raw ? raw->width : va->sensor.max_width >> va->input;
    out->height = raw ? raw->height : va->sensor.max_height >> va->input;
    if (raw) {
        out->captures = raw->captures.load(std::memory_order_relaxed);
        out->capture_fps = raw->capture_fps.load(std::memory_order_relaxed);
        out->last_capture_ms = raw->last_capture_ms.load(std::memory_order_relaxed);
    }
    for (VACodec *c = va->codecs; c && out->stream_count < PROFILE_COUNT; c = c->next) {
        ThreadStreamStats &s = out->stream[out->stream_count++];
        s.index = c->index;
        s.frames = c->encoded.load(std::memory_order_relaxed);
        s.fps = c->enc_fps.load(std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&va->codecs_lock);
    return 0;
}

/* The fields whose change the video thread acts on. */
bool profile_changed(const ProfileParam &a, const ProfileParam &b)
{
    return a.vbr != b.vbr || a.bps != b.bps || a.fps != b.fps || a.gop != b.gop ||
           a.quality != b.quality || a.enc != b.enc || a.width != b.width || a.height != b.height ||
           a.index != b.index || a.enabled != b.enabled || a.outputs != b.outputs || a.roi != b.roi;
}

/* One stream against a new profile; false when the daemon must restart. */
bool profile_apply(VAContext *va, VACodec *c, const ProfileParam &np)
{
    ProfileParam &old = *c->param;
    int i = old.index;
    bool roi_moved = old.roi && (np.roi_x != old.roi_x || np.roi_y != old.roi_y);
    if (!profile_changed(old, np) && !roi_moved &&
        !(old.roi && (np.roi_w != old.roi_w || np.roi_h != old.roi_h)))
        return true;
    cam_syslog(LOG_DEBUG, "Profile %d update \n", i);
    /* Turning the region on or off changes the encoded size as much as a new
     * region size does. */
    if (np.enc != old.enc || np.roi != old.roi ||
        (old.roi && (np.roi_w != old.roi_w || np.roi_h != old.roi_h))) {
        daemon_restart();
        return false;
    }
    if (np.height != old.height) {
        cam_syslog(LOG_DEBUG, "resolution change, %d, %d\n", old.height, np.height);
        daemon_restart();
        return false;
    }
    /* A new width with the same height would hand the encoder a picture of
     * another size than it was set up for: that needs a new daemon too. */
    if (np.width != old.width) {
        cam_syslog(LOG_DEBUG, "resolution change, %dx%d, %dx%d\n", old.width, old.height, np.width,
                   np.height);
        daemon_restart();
        return false;
    }
    ProfileParam next = np;
    next.live_bps = old.live_bps;
    next.live_quality = old.live_quality;
    next.live_fps = old.live_fps;
    bool retune = np.gop != old.gop || np.vbr != old.vbr || np.bps != old.bps ||
                  np.quality != old.quality || np.fps != old.fps;
    if (retune) {
        cam_syslog(LOG_DEBUG, "new fps=%d,bps=%d,q=%d,gop=%d\n", np.fps, np.bps, np.quality,
                   np.gop);
        next.live_bps = np.bps;
        next.live_quality = np.quality;
        next.live_fps = np.fps;
    }
    if (roi_moved)
        cam_syslog(LOG_DEBUG, "roi reset position");
    if ((retune || roi_moved) && c->enc && c->ops && c->ops->retune)
        c->ops->retune(c->enc, &next);
    va->profile[i] = np;
    old = next;
    return true;
}

/* Puts a stream into the list in profile-index order. The caller holds
 * codecs_lock. */
void codec_insert(VAContext *va, VACodec *c)
{
    VACodec *after = nullptr;
    for (VACodec *n = va->codecs; n && n->index < c->index; n = n->next)
        after = n;
    if (!after) {
        c->prev = nullptr;
        c->next = va->codecs;
        if (va->codecs)
            va->codecs->prev = c;
        va->codecs = c;
        return;
    }
    c->prev = after;
    c->next = after->next;
    if (after->next)
        after->next->prev = c;
    after->next = c;
}

/* The stream of one enabled profile of this input's width: encoder, link,
 * pushes. 0, or -1 (allocation, unknown codec). */
int codec_create(VAContext *va, const ProfileParam &p)
{
    int input_width = va->raw->width;
    void *mem = calloc(1, sizeof(VACodec));
    if (!mem) {
        cam_syslog(LOG_ERR, "alloc VACodec fail");
        return -1;
    }
    auto *c = new (mem) VACodec();
    c->index = p.index;
    c->param = (ProfileParam *)malloc(sizeof(ProfileParam));
    if (!c->param) {
        cam_syslog(LOG_ERR, "alloc ProfileParam fail");
        free(mem);
        return -1;
    }
    *c->param = p;
    mono_tv(&c->win_start);
    c->last_push = c->win_start;
    c->meas_time = c->win_start;
    c->rtp_step = 90000 / (p.fps > 0 ? p.fps : 30);
    pthread_mutex_lock(&va->codecs_lock);
    codec_insert(va, c);
    pthread_mutex_unlock(&va->codecs_lock);

    if (p.outputs & OUTPUT_STREAM) {
        if (stream_out_create(&c->link, c->param) == 0 && p.enc >= 1 && p.enc <= 3)
            c->link.out->header = 1;
    }
    int w = p.roi ? p.roi_w : input_width, h = p.roi ? p.roi_h : va->raw->height;
    const char *word = codec_type_name(p.enc);
    cam_syslog(LOG_DEBUG, "[%dx%d] encode %s, fps=%d, roi_ena=%d", w, h, word ? word : "?", p.fps,
               p.roi);
    if (p.enc < 1 || p.enc > 3) {
        cam_syslog(LOG_ERR, "unknow encode type %d", p.enc);
        return -1;
    }
    c->ops = encoder_for(p.enc);
    if (c->ops && c->ops->create)
        c->ops->create(&c->enc, c->param); /* a failed set-up is kept: its encodes fail */
    if ((p.outputs & OUTPUT_JPEG_PUSH) && video_input_hooks.jpeg_attach)
        video_input_hooks.jpeg_attach(c, p.width);
    if ((p.outputs & OUTPUT_DATA_POOL) && video_input_hooks.pool_create)
        video_input_hooks.pool_create(c);
    int i = p.index;
    ctrl_state.profile_seen[i].store(ctrl_state.profile_gen.load(std::memory_order_relaxed),
                                     std::memory_order_relaxed);
    ctrl_state.spook_seen[i].store(ctrl_state.spook_gen.load(std::memory_order_relaxed),
                                   std::memory_order_relaxed);
    return 0;
}

VACodec *codec_of(VAContext *va, int index)
{
    for (VACodec *c = va->codecs; c; c = c->next)
        if (c->index == index)
            return c;
    return nullptr;
}

/* Profiles of this input's width that were enabled since the last look get
 * their streams. */
void enabled_profiles_start(VAContext *va, int gen)
{
    ProfileParam now[PROFILE_COUNT];
    pthread_mutex_lock(&va->config->mutex);
    memcpy(now, va->config->profile, sizeof now);
    pthread_mutex_unlock(&va->config->mutex);
    for (int i = 0; i < PROFILE_COUNT; i++) {
        if (codec_of(va, i))
            continue;
        /* Only a profile turned on: one that was on already belongs to
         * another input, whose thread restarts the daemon if it changed
         * size. */
        bool was_enabled = va->profile[i].enabled;
        va->profile[i] = now[i];
        if (was_enabled || !now[i].enabled || now[i].width != va->raw->width || now[i].index != i)
            continue;
        cam_syslog(LOG_DEBUG, "Profile %d enabled \n", i);
        codec_create(va, now[i]);
    }
    va->profiles_seen = gen;
}

} // namespace

int vinput_device_number(int input)
{
    switch (input) {
    case 0:
        return 1;
    case 1:
        return 3;
    case 2:
        return 2;
    default:
        return 0;
    }
}

VAContext *va_context_new(VAConfig *config)
{
    void *mem = calloc(1, sizeof(VAContext));
    if (!mem) {
        cam_syslog(LOG_ERR, "alloc memory fail (VAContext)");
        return nullptr;
    }
    auto *va = new (mem) VAContext();
    pthread_mutex_init(&va->codecs_lock, nullptr);
    va->config = config;
    if (config) {
        pthread_mutex_lock(&config->mutex);
        va->sensor = config->sensor;
        memcpy(va->profile, config->profile, sizeof va->profile);
        va->recorder = config->recorder;
        va->osd = config->osd;
        pthread_mutex_unlock(&config->mutex);
    }
    return va;
}

/* Frees whatever the steps left behind; the framework calls it with the
 * record, also after a set-up that failed half-way. */
void va_context_free(void *priv)
{
    auto *va = static_cast<VAContext *>(priv);
    if (!va)
        return;
    codecs_free(va);
    if (va->raw) {
        raw_video_free(va->raw); /* the record is off the list: nobody reads it */
        va->raw = nullptr;
    }
    motion_free(va);
    pthread_mutex_destroy(&va->codecs_lock);
    free(va);
}

int dorv600_video_setup_input(void *priv, const char *name)
{
    auto *va = static_cast<VAContext *>(priv);
    static const char *const names[] = {"vinput0", "vinput1", "vinput2", "vinput3"};
    int input = -1;
    for (int i = 0; i < 4; i++)
        if (name && !strcmp(name, names[i]))
            input = i;
    if (!va || input < 0)
        return -1;
    va->input = input;

    RawVideoContext *raw = raw_video_create();
    if (!raw)
        return -1;
    raw->sensor = va->sensor;
    va->last_capture_ms = cam_mono_ms();
    raw->last_capture_ms = cam_now_ms();
    raw->mark_ms = va->last_capture_ms;
    raw->width = va->sensor.max_width >> input;
    raw->height = va->sensor.max_height >> input;
    raw->sensor_id = sensor_id_lookup(va->sensor.name);
    str_copy_to(raw->standard, sizeof raw->standard, standard_text(va->sensor.standard));
    va->devno = vinput_device_number(input);
    snprintf(raw->device, sizeof raw->device, "/dev/video%d", va->devno);
    if (raw->open(raw) != 0) {
        raw_video_free(raw);
        return -1;
    }
    pthread_mutex_lock(&va->codecs_lock);
    va->raw = raw;
    pthread_mutex_unlock(&va->codecs_lock);
    va->width16 = round_up16(raw->width);
    va->height16 = round_up16(raw->height);

    if (raw->width <= VINPUT_MOTION_MAX_WIDTH) {
        va->motion_input = 1;
        size_t n = (size_t)va->width16 * va->height16;
        va->md_buf[0] = (uint8_t *)calloc(1, n);
        va->md_buf[1] = (uint8_t *)calloc(1, n);
        if (!va->md_buf[0] || !va->md_buf[1]) {
            cam_syslog(LOG_ERR, "%s(): can't alloc memory\n", "dorv600_video_setup_input");
            motion_free(va);
            pthread_mutex_lock(&va->codecs_lock);
            va->raw = nullptr;
            pthread_mutex_unlock(&va->codecs_lock);
            raw_video_free(raw);
            return -1;
        }
        va->md_cur = 0;
        motion_windows_load(va);
    }
    if (video_input_hooks.osd_setup)
        video_input_hooks.osd_setup(va);
    ctrl_state.osd_seen[va->devno].store(ctrl_state.osd_gen.load(std::memory_order_relaxed),
                                         std::memory_order_relaxed);
    return 0;
}

int vinput_setup_profiles(void *priv, const char *)
{
    auto *va = static_cast<VAContext *>(priv);
    if (!va || !va->raw)
        return -1;
    va->profiles_seen = ctrl_state.profile_gen.load(std::memory_order_relaxed);
    for (int i = 0; i < PROFILE_COUNT; i++) {
        const ProfileParam &p = va->profile[i];
        if (!p.enabled || p.width != va->raw->width)
            continue;
        if (codec_create(va, p) != 0)
            return -1;
    }
    return 0;
}

void vinput_reconfig(void *priv)
{
    auto *va = static_cast<VAContext *>(priv);
    VAConfig *cfg = va->config;
    if (!cfg)
        return;
    auto relaxed = std::memory_order_relaxed;

    int gen = ctrl_state.std_gen.load(relaxed);
    if (gen != ctrl_state.std_seen.load(relaxed)) {
        pthread_mutex_lock(&cfg->mutex);
        const char *now_std = standard_text(cfg->sensor.standard);
        if (va->raw && strcasecmp(now_std, va->raw->standard) != 0)
            daemon_restart();
        va->recorder = cfg->recorder;
        pthread_mutex_unlock(&cfg->mutex);
        ctrl_state.std_seen.store(gen, relaxed);
    }

    gen = ctrl_state.osd_gen.load(relaxed);
    if (gen != ctrl_state.osd_seen[va->devno].load(relaxed)) {
        OSDParam osd;
        pthread_mutex_lock(&cfg->mutex);
        osd = cfg->osd;
        pthread_mutex_unlock(&cfg->mutex);
        if (memcmp(&osd, &va->osd, sizeof osd) != 0) {
            cam_syslog(LOG_DEBUG, "OSD update %d\n", va->devno);
            va->osd = osd;
            if (video_input_hooks.osd_reload)
                video_input_hooks.osd_reload(va);
        }
        ctrl_state.osd_seen[va->devno].store(gen, relaxed);
    }

    if (va->motion_input) {
        gen = ctrl_state.md_gen.load(relaxed);
        if (gen != ctrl_state.md_seen.load(relaxed)) {
            motion_windows_load(va);
            cam_syslog(LOG_DEBUG, "MD update \n");
            ctrl_state.md_seen.store(gen, relaxed);
        }
    }

    VACodec *next = nullptr;
    for (VACodec *c = va->codecs; c; c = next) {
        next = c->next;
        int i = c->index;
        if (i < 0 || i >= PROFILE_COUNT)
            continue;
        gen = ctrl_state.profile_gen.load(relaxed);
        if (gen != ctrl_state.profile_seen[i].load(relaxed)) {
            ProfileParam np;
            pthread_mutex_lock(&cfg->mutex);
            np = cfg->profile[i];
            pthread_mutex_unlock(&cfg->mutex);
            if (!np.enabled) {
                /* A disabled profile is neither encoded nor streamed: its
                 * link closes, its area goes; enabling it makes it anew. */
                cam_syslog(LOG_DEBUG, "Profile %d disabled \n", i);
                va->profile[i] = np;
                ctrl_state.profile_seen[i].store(gen, relaxed);
                pthread_mutex_lock(&va->codecs_lock);
                codec_free(va, c);
                pthread_mutex_unlock(&va->codecs_lock);
                continue;
            }
            if (!profile_apply(va, c, np))
                return; /* the daemon is restarting */
            ctrl_state.profile_seen[i].store(gen, relaxed);
        }
        gen = ctrl_state.spook_gen.load(relaxed);
        if (gen != ctrl_state.spook_seen[i].load(relaxed)) {
            StreamOut *out = c->link.out;
            if (out && out->sock >= 0) {
                /* The server is being restarted: drop the link; the next
                 * pass connects again, registers and forces a key frame. */
                daemon_sleep_ms(RESTART_LINK_WAIT_MS);
                close(out->sock);
                out->sock = -1;
            }
            ctrl_state.spook_seen[i].store(gen, relaxed);
        }
    }

    gen = ctrl_state.profile_gen.load(relaxed);
    if (gen != va->profiles_seen && va->raw)
        enabled_profiles_start(va, gen);
}

/* The recorder writes its clip at its own frame rate, so it must get one
 * picture every 1000 / rec_fps ms of the stream's time, whatever the
 * stream's rate: picking every k-th frame of a second, k = fps / rec_fps
 * rounded down, gives 3 a second for 2 at 15, 25, 7 or 5 fps and the clip
 * plays slower than its sound. The schedule advances by whole intervals so
 * that the average holds; after a gap (nothing due for longer than one
 * interval) it starts again from the frame at hand. */
namespace
{
bool recorder_picture_due(VACodec *c, int64_t now_us, int rec_fps)
{
    int64_t interval = 1000000 / rec_fps;
    if (c->rec_due_us == 0 || now_us - c->rec_due_us >= interval)
        c->rec_due_us = now_us;
    if (now_us < c->rec_due_us)
        return false;
    c->rec_due_us += interval;
    return true;
}
} // namespace

void vinput_capture(void *priv)
{
    auto *va = static_cast<VAContext *>(priv);
    RawVideoContext *raw = va->raw;
    int64_t now = cam_mono_ms();
    int sensor_fps = va->sensor.fps;
    bool grab = false;

    for (VACodec *c = va->codecs; c; c = c->next) {
        ProfileParam *p = c->param;
        struct timeval t;
        mono_tv(&t);
        int fps = p->live_fps > 0 ? p->live_fps : 1;
        int interval = fps == sensor_fps ? 1000 / (fps + 1) : 1000 / fps;
        c->want = 0;
        long e = labs(timeval_diff_ms(&c->win_start, &t));
        if (e >= 1000) {
            c->win_start = t;
            if (c->win_frames > 0)
                c->rtp_step = (int)((int64_t)e * 90000 / ((int64_t)c->win_frames * 1000));
            c->win_frames = 0;
            e = 0;
        }
        if (!(p->outputs & OUTPUT_STREAM))
            continue;
        /* The live rate decides, so a congestion lowering also slows a stream
         * that is configured at the sensor rate. A window holds at most fps
         * frames: the frame at k x interval for k = fps still falls inside
         * the second and would make fps + 1. */
        bool due =
            fps == sensor_fps || (e >= (long)interval * c->win_frames && c->win_frames < fps);
        if (due && c->jpeg_push && (p->outputs & OUTPUT_JPEG_PUSH) &&
            video_input_hooks.jpeg_reader_waiting) {
            long since = timeval_diff_ms(&c->last_push, &t);
            struct timeval wall;
            gettimeofday(&wall, nullptr);
            if ((since >= 0 && since < JPEG_PUSH_PAUSE_MS) || (wall.tv_sec & 1)) {
                if (video_input_hooks.jpeg_reader_waiting(c)) {
                    c->want |= WANT_JPEG_PUSH;
                    c->last_push = t;
                }
            }
        }
        if (due) {
            if ((p->outputs & OUTPUT_DATA_POOL) && c->pool && video_input_hooks.pool_wants &&
                video_input_hooks.pool_wants(c) == 1)
                c->want |= WANT_DATA_POOL;
            if (stream_running(c))
                c->want |= WANT_ENCODE;
            if ((p->outputs & OUTPUT_RECORD) &&
                daemon_state.prebuffer.load(std::memory_order_relaxed)) {
                if (p->enc == VIDEO_CODEC_MPEG4 || p->enc == VIDEO_CODEC_H264) {
                    recorder_set_fps(p->fps);
                    c->want |= WANT_RECORD;
                }
                int rec_fps = va->recorder.fps > 0 ? va->recorder.fps : 1;
                if (recorder_picture_due(c, (int64_t)t.tv_sec * 1000000 + t.tv_usec, rec_fps))
                    c->want |= WANT_RECORD;
            }
        }
        if ((p->outputs & OUTPUT_MOTION_INFO) && (c->want & WANT_ENCODE))
            c->want |= WANT_MOTION_INFO;
        /* A frame time of the stream's schedule counts in the window whether
         * or not anything was wanted of it: which passes are frame times, and
         * the RTP step measured from them, must not depend on someone
         * watching the stream. (A stream at the sensor's rate is due on every
         * pass, and a pass that grabs nothing is only an idle poll: its
         * schedule says which passes are frame times.) */
        bool frame_time = e >= (long)interval * c->win_frames && c->win_frames < fps;
        if (c->want || (due && frame_time))
            c->win_frames++;
        if (c->want) {
            c->want |= WANT_ENCODE;
            grab = true;
        }
    }
    int64_t since_capture = now - va->last_capture_ms;
    if (since_capture >= VINPUT_GRAB_AT_LEAST_MS)
        grab = true;
    /* The motion input is grabbed at least every VINPUT_MOTION_GRAB_MS: the
     * frame after this one comes a frame time later, so waiting until the
     * limit has passed would make every interval a frame too long and the
     * luminance samples come less than twice a second. */
    int64_t frame_ms = sensor_fps > 0 ? 1000 / sensor_fps : 0;
    if (va->motion_input && since_capture + frame_ms > VINPUT_MOTION_GRAB_MS) {
        if (strcasecmp(va->sensor.name, "sony_its") != 0 || va->md_windows)
            grab = true;
    }
    if (va->motion_input && strcasecmp(va->sensor.name, "sony_its") != 0 &&
        ctrl_more_lum.load(std::memory_order_relaxed))
        grab = true;

    raw->grabbed = 0;
    if (!grab)
        return;
    if (raw->grab(raw) < 1) {
        cam_syslog(LOG_ERR, "Capture fail !!!!!!!!!!!!!!!!!!!\n");
        daemon_stop();
        return;
    }
    int n = raw->captures.fetch_add(1, std::memory_order_relaxed) + 1;
    ctrl_grabbed_frames.fetch_add(1, std::memory_order_relaxed);
    va->last_capture_ms = now;
    raw->last_capture_ms.store(cam_now_ms(), std::memory_order_relaxed);
    gettimeofday(&raw->frame_time, nullptr);
    raw->grabbed = 1;
    if (n % VINPUT_RATE_FRAMES == 0) {
        int64_t ms = now - raw->mark_ms;
        raw->capture_fps.store(ms > 0 ? (float)(VINPUT_RATE_FRAMES * 1000.0 / ms) : 0.0f,
                               std::memory_order_relaxed);
        raw->mark_ms = now;
    }
}

void vinput_motion_osd(void *priv)
{
    auto *va = static_cast<VAContext *>(priv);
    if (!va->raw->grabbed)
        return;
    if (va->motion_input && video_input_hooks.motion_run)
        video_input_hooks.motion_run(va);
    if (video_input_hooks.osd_refresh)
        video_input_hooks.osd_refresh(va);
}

void vinput_link(void *priv)
{
    auto *va = static_cast<VAContext *>(priv);
    for (VACodec *c = va->codecs; c; c = c->next) {
        if ((c->param->outputs & OUTPUT_STREAM) && c->link.out)
            link_service(&c->link);
        if (c->pool && video_input_hooks.pool_reset_check)
            video_input_hooks.pool_reset_check(c);
    }
}

void vinput_encode(void *priv)
{
    auto *va = static_cast<VAContext *>(priv);
    RawVideoContext *raw = va->raw;
    if (!raw->grabbed)
        return;
    size_t ys = (size_t)raw->width16 * raw->height16;
    VideoPicture pic = {};
    pic.y = raw->frame;
    pic.u = pic.y + ys;
    pic.v = pic.u + ys / 4;
    pic.width16 = raw->width16;
    pic.height16 = raw->height16;
    const int other_outputs =
        OUTPUT_MOTION_INFO | OUTPUT_JPEG_PUSH | OUTPUT_RECORD | OUTPUT_DATA_POOL;

    for (VACodec *c = va->codecs; c; c = c->next) {
        c->link.length = 0;
        if (!(stream_running(c) || (c->param->outputs & other_outputs)) || !c->want)
            continue;
        int slot = -1;
        if (!c->link.out || slot_take(c->link.out, &slot) < 0) {
            c->want = 0;
            continue;
        }
        int len = -1;
        pic.key = 0;
        if (c->enc && c->ops && c->ops->encode)
            len = c->ops->encode(c->enc, &pic, slot_frame(&c->link, slot), slot_capacity(&c->link),
                                 c->link.force_key);
        /* A frame that did not come out may still have become the encoder's
         * reference (a frame refused for its size does): the server never
         * gets it, so the next frame must not refer to it. The key frame is
         * asked for once, at the first failure of a run: asked on every
         * frame it kept the frames at their largest while the picture was
         * too big, and the encoder itself keys the frame after one it
         * dropped. The run is logged once. */
        bool failed = len <= 0;
        if (failed && !c->enc_failing)
            cam_syslog(LOG_ERR, "encoder fail \n");
        c->link.force_key = failed && !c->enc_failing ? 1 : 0;
        c->enc_failing = failed ? 1 : 0;
        c->link.key = pic.key;
        c->link.length = len > 0 ? len : 0;
        if (len > 0) {
            int n = c->encoded.fetch_add(1, std::memory_order_relaxed) + 1;
            if (n % VINPUT_RATE_FRAMES == 0) {
                struct timeval t;
                mono_tv(&t);
                long ms = timeval_diff_ms(&c->meas_time, &t);
                float rate = ms > 0 ? (float)(VINPUT_RATE_FRAMES * 1000.0 / ms) : 0.0f;
                /* Filters out impossible rates; the half frame of slack keeps a
                 * 30 fps stream whose 60 frames took 1999 ms from reading 0. */
                if (rate > VINPUT_MAX_FPS + 0.5f || rate < 0.0f)
                    rate = 0.0f;
                c->enc_fps.store(rate, std::memory_order_relaxed);
                c->meas_time = t;
            }
        }
    }
    sched_yield();
}

void vinput_output(void *priv)
{
    auto *va = static_cast<VAContext *>(priv);
    if (!va->raw->grabbed) {
        usleep(VINPUT_IDLE_SLEEP_MS * 1000);
        return;
    }
    for (VACodec *c = va->codecs; c; c = c->next) {
        if (!c->want)
            continue;
        StreamOut *out = c->link.out;
        const uint8_t *data = out && out->slot >= 0 ? slot_frame(&c->link, out->slot) : nullptr;
        int length = data ? c->link.length : 0;
        if (c->param->enc == VIDEO_CODEC_MJPEG && (c->want & WANT_JPEG_PUSH) && length > 0 &&
            video_input_hooks.jpeg_push)
            video_input_hooks.jpeg_push(c, data, length);
        if ((c->want & WANT_RECORD) && length > 0)
            frame_push(&record_queue, c->param->enc, c->link.key,
                       c->encoded.load(std::memory_order_relaxed), data, (size_t)length);
        /* A pool record carries the picture's capture time, not the time
         * its encoding came out. */
        if ((c->want & WANT_DATA_POOL) && c->pool && length > 0 && video_input_hooks.pool_add)
            video_input_hooks.pool_add(c, &va->raw->frame_time, data, length);
        if (!out)
            continue;
        if (c->want & WANT_ENCODE)
            frame_send(&c->link);
        else
            slot_release_unsent(out);
    }
}

void vinput_final(void *priv)
{
    auto *va = static_cast<VAContext *>(priv);
    if (video_input_hooks.osd_close)
        video_input_hooks.osd_close(va);
    if (va->raw) {
        RawVideoContext *raw = va->raw;
        pthread_mutex_lock(&va->codecs_lock);
        va->raw = nullptr;
        pthread_mutex_unlock(&va->codecs_lock);
        raw->close(raw);
        raw_video_free(raw);
    }
}

void vinput_after(void *priv)
{
    codecs_free(static_cast<VAContext *>(priv));
}

int vinput_thread_fill(ThreadContext *tc, VAConfig *config)
{
    VAContext *va = va_context_new(config);
    if (!va)
        return -1;
    tc->priv = va;
    tc->priv_free = va_context_free;
    tc->stats = vinput_stats;
    tc->init = dorv600_video_setup_input;
    tc->init2 = vinput_setup_profiles;
    tc->step1 = vinput_reconfig;
    tc->step2 = vinput_capture;
    tc->step3 = vinput_motion_osd;
    tc->step4 = vinput_link;
    tc->step5 = vinput_encode;
    tc->step6 = vinput_output;
    tc->final = vinput_final;
    tc->after = vinput_after;
    return 0;
}
