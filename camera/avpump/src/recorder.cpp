// Recorder: AVI clips and JPEG snapshots from the record queue, started by
// the trigger counters of CtrlState, one pass per control-thread pass.
#include <avpump/recorder.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <avpump/ctrl.h>
#include <avpump/thread.h>
#include <cambase/base.h>
#include <camutil/camutil.h>
#include <nvram/nvram.h>

RecorderState recorder_state = {};

namespace
{

constexpr int CLIP_BIT_RATE = 1000000;
constexpr int CLIP_RATE_BASE = 10000;
constexpr int AUDIO_BIT_RATE = 128000;
constexpr int AUDIO_CHANNELS = 1;
constexpr int AUDIO_SAMPLE_RATE = 8000;
constexpr int AUDIO_BYTES_PER_SECOND = AUDIO_SAMPLE_RATE * 2 * AUDIO_CHANNELS;
/* A recording whose first key frame never comes gives up this long after
 * the end it would have had. */
constexpr int KEY_WAIT_EXTRA_S = 5;
/* A quarter of a frame interval, in microseconds per frame a second. */
constexpr long long PAD_EARLY_US = 250000;

enum Trigger {
    TRIGGER_NONE,
    TRIGGER_CLIP,
    TRIGGER_SNAPSHOTS,
};

enum WalkEnd {
    WALK_OPEN,   /* ran out of frames: the recording goes on next pass */
    WALK_DONE,   /* size or time reached */
    WALK_CUT,    /* the clip could not take the next frame */
    WALK_FAILED, /* the clip is lost */
};

long long tv_us(const struct timeval &tv)
{
    return (long long)tv.tv_sec * 1000000LL + tv.tv_usec;
}

/* Consumes a changed trigger counter: 1 when it had changed. */
bool take(std::atomic<int> &counter, std::atomic<int> &seen)
{
    int c = counter.load();
    if (c == seen.load())
        return false;
    seen.store(c);
    return true;
}

/* Frames a second of the clip's video stream: the recorder's JPEG rate for
 * MJPEG, the source profile's rate for H.264; each falls back to the other
 * while it is still 0 (an H.264 recorder before its first reConfig). */
int clip_rate(const RecorderParam *s)
{
    int first = s->VideoType == VIDEO_CODEC_H264 ? s->profile_fps : s->fps;
    int second = s->VideoType == VIDEO_CODEC_H264 ? s->fps : s->profile_fps;
    return first > 0 ? first : (second > 0 ? second : 0);
}

/* "%010ld%03d" of a time on the display clock. */
std::string display_stamp(const struct timeval &t, const struct timeval &now)
{
    long sec = (long)get_time(nullptr) + (long)t.tv_sec - (long)now.tv_sec;
    char name[32];
    snprintf(name, sizeof name, "%010ld%03d", sec, (int)(t.tv_usec / 1000));
    return name;
}

void clip_discard(RecorderState *rs)
{
    avi_close(rs->clip);
    rs->clip = nullptr;
    unlink(cam_path(RECORD_TMP_FILE).c_str());
}

/* Closes the clip and gives it its final name; -1 when it is lost. */
int clip_finish(RecorderState *rs, const struct timeval *now)
{
    long duration = (long)(rs->last_frame.tv_sec - rs->start.tv_sec);
    printf("avi total time %d sec, %d frames\n", (int)(duration > 0 ? duration : 1),
           rs->frames > 0 ? rs->frames : 1);
    int r = avi_close(rs->clip);
    rs->clip = nullptr;
    std::string tmp = cam_path(RECORD_TMP_FILE);
    if (r != 0) {
        printf("record file lost\n");
        unlink(tmp.c_str());
        return -1;
    }
    std::string name = std::string(RECORD_DIR) + "/" + display_stamp(rs->start, *now) + ".avi";
    printf("record file %s\n", name.c_str());
    if (rename(tmp.c_str(), cam_path(name).c_str()) != 0) {
        cam_syslog(LOG_ERR, "record: rename to %s: %s", name.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

int clip_start(RecorderState *rs)
{
    const RecorderParam *s = &rs->settings;
    rs->clip = avi_open(RECORD_TMP_FILE);
    if (!rs->clip)
        return -1;
    rs->rate = clip_rate(s);
    int header_rate = rs->rate > 0 ? rs->rate : 1;
    if (avi_add_video(rs->clip, s->VideoType, CLIP_BIT_RATE, header_rate * CLIP_RATE_BASE,
                      CLIP_RATE_BASE, s->width, s->height, &rs->video_stream) != 0)
        goto fail;
    rs->audio_stream = -1;
    if (s->AudioEna && avi_add_audio(rs->clip, AUDIO_CODEC_PCM, AUDIO_BIT_RATE, AUDIO_CHANNELS,
                                     AUDIO_SAMPLE_RATE, &rs->audio_stream) != 0)
        goto fail;
    if (avi_write_header(rs->clip) != 0)
        goto fail;
    return 0;
fail:
    clip_discard(rs);
    return -1;
}

/* Starts a recording of the given kind: 0, or -1 ("stop record"). */
int recording_start(RecorderState *rs, Trigger kind, bool buffered, const struct timeval *now)
{
    const RecorderParam *s = &rs->settings;
    rs->first_key = 0;
    rs->bytes = 0;
    rs->frames = 0;
    rs->audio_bytes = 0;
    rs->video = kind == TRIGGER_CLIP;
    rs->video_stream = -1;
    rs->audio_stream = -1;
    rs->last_sequence = 0;
    rs->rate = 0;
    rs->state = RECORDER_RECORDING;
    int c = 1;
    if (s->VideoType == VIDEO_CODEC_H264 && s->profile_fps > 0 && s->gop / s->profile_fps > 0)
        c = s->gop / s->profile_fps;
    rs->trigger = *now;
    rs->start = *now;
    if (buffered)
        rs->start.tv_sec -= s->PreTriggerSize + c + 1;
    printf("record start\n");
    if (rs->video) {
        if (clip_start(rs) != 0) {
            printf("stop record \n");
            rs->state = RECORDER_IDLE;
            return -1;
        }
    } else if (mkdir(cam_path(RECORD_PIC_DIR).c_str(), 0777) != 0 && errno != EEXIST) {
        cam_syslog(LOG_ERR, "record: cannot create %s: %s", RECORD_PIC_DIR, strerror(errno));
    }
    return 0;
}

/* Writes one video frame of the recording (clip or snapshot): 0, or -1. */
int video_write(RecorderState *rs, const Frame *f, const struct timeval *now)
{
    if (!rs->video)
        return snapshot_write(f, now);
    return avi_write_frame(rs->clip, rs->video_stream, f->key, f->data, f->length);
}

/* Empty frames in place of pictures that never came, so that each picture
 * sits at its own time in the clip. With audio the time is read on the
 * audio's clock (samples written, plus the time since the last block was
 * taken), so picture and sound stay together; the rate is exact, not a
 * whole-millisecond interval. A picture up to a quarter interval early
 * still counts as on time. */
int video_pad(RecorderState *rs, const Frame *f)
{
    if (rs->rate <= 0)
        return 0;
    long long t_us;
    if (rs->audio_bytes > 0) {
        long long since = tv_us(f->time) - tv_us(rs->last_audio);
        t_us = rs->audio_bytes * 1000000LL / AUDIO_BYTES_PER_SECOND + (since > 0 ? since : 0);
    } else {
        t_us = tv_us(f->time) - tv_us(rs->start);
    }
    long long expected = (t_us * rs->rate + PAD_EARLY_US) / 1000000LL;
    if (rs->frames >= expected)
        return 0;
    printf("write fake frame %d\n", (int)(expected - rs->frames));
    while (rs->frames < expected) {
        if (avi_write_frame(rs->clip, rs->video_stream, 0, nullptr, 0) != 0)
            return -1;
        rs->frames++;
    }
    return 0;
}

/* An audio block's samples that were captured before the clip's first
 * picture are left out, so that sound and picture start together. */
int audio_write(RecorderState *rs, const Frame *f)
{
    long long span_us = (long long)f->length * 1000000LL / AUDIO_BYTES_PER_SECOND;
    long long early_us = tv_us(rs->start) - (tv_us(f->time) - span_us);
    size_t skip = 0;
    if (early_us > 0) {
        skip = (size_t)(early_us * AUDIO_BYTES_PER_SECOND / 1000000LL) & ~(size_t)1;
        if (skip > f->length)
            skip = f->length;
    }
    if (skip == f->length)
        return 0;
    if (avi_write_frame(rs->clip, rs->audio_stream, 1, f->data + skip, f->length - skip) != 0)
        return -1;
    rs->audio_bytes += (long long)(f->length - skip);
    rs->last_audio = f->time;
    return 0;
}

/* The first key frame of the recorder's type, everything before it dropped.
 * 1 found and written, 0 not yet, -1 the write failed. */
int first_key_find(RecorderState *rs, FrameQueue *q, const struct timeval *now)
{
    Frame *f = frame_find_from(q, &rs->start);
    while (f && !(f->type == rs->settings.VideoType && f->key)) {
        Frame *next = frame_next(q, f);
        frame_return_and_del(q, f);
        f = next;
    }
    if (!f)
        return 0;
    rs->first_key = 1;
    rs->start = rs->last_frame = rs->last_video = f->time;
    rs->last_sequence = f->sequence;
    printf("write first keyframe \n");
    int r = video_write(rs, f, now);
    rs->frames += 1;
    rs->bytes += (long long)f->length;
    frame_return_and_del(q, f);
    return r == 0 ? 1 : -1;
}

/* The frames after the last one taken, up to the size or time end. */
WalkEnd frames_walk(RecorderState *rs, FrameQueue *q, const struct timeval *now)
{
    const RecorderParam *s = &rs->settings;
    long end = (long)rs->start.tv_sec + s->BestEffortDuration;
    Frame *f = frame_find_from(q, &rs->last_frame);
    while (f) {
        if (rs->bytes >= s->MaxFileSize || (long)f->time.tv_sec >= end) {
            printf("frame del 1\n");
            frame_return_and_del(q, f);
            return WALK_DONE;
        }
        bool is_video = f->type == s->VideoType;
        int r = 0;
        if (rs->video && is_video) {
            r = video_pad(rs, f);
            if (r == 0 && f->sequence != rs->last_sequence + 1)
                printf("====> avi error !. Picture is not continue!. cur=%d, pre=%d\n", f->sequence,
                       rs->last_sequence);
            rs->last_sequence = f->sequence;
            if (r == 0)
                r = video_write(rs, f, now);
        } else if (rs->video && f->type == FRAME_TYPE_PCM && rs->audio_stream >= 0) {
            r = audio_write(rs, f);
        } else if (!rs->video && is_video) {
            r = snapshot_write(f, now);
        }
        if (r != 0) {
            frame_return_and_del(q, f);
            if (!rs->video)
                return WALK_CUT;
            return avi_full(rs->clip) ? WALK_CUT : WALK_FAILED;
        }
        if (is_video) {
            rs->frames++;
            rs->last_video = f->time;
        }
        rs->bytes += (long long)f->length;
        rs->last_frame = f->time;
        Frame *next = frame_next(q, f);
        frame_return_and_del(q, f);
        f = next;
    }
    return WALK_OPEN;
}

/* The end of a recording: finished, cut short, or failed. */
void recording_end(RecorderState *rs, WalkEnd how, const struct timeval *now)
{
    rs->state = RECORDER_IDLE;
    if (how == WALK_FAILED) {
        printf("stop record \n");
        clip_discard(rs);
        return;
    }
    if (rs->video && clip_finish(rs, now) != 0)
        return;
    if (how == WALK_CUT) {
        cam_syslog(LOG_ERR, "record: no room for the next frame, recording cut short");
        event_send(RECORD_EVENT_CUT);
    } else {
        event_send(RECORD_EVENT_READY);
    }
    printf("record finish\n");
}

/* The trigger that starts the next recording, consumed. */
Trigger trigger_take(const RecorderParam *s, bool *buffered)
{
    Trigger kind = TRIGGER_NONE;
    if (take(ctrl_state.buffer_rec, ctrl_state.buffer_rec_seen)) {
        kind = TRIGGER_CLIP;
        *buffered = true;
    }
    if (take(ctrl_state.normal_rec, ctrl_state.normal_rec_seen)) {
        kind = TRIGGER_CLIP;
        *buffered = false;
    }
    /* Snapshots need JPEG pictures. A refused snapshot trigger does not
     * swallow a clip trigger taken in the same pass. */
    if (take(ctrl_state.pic_buffer_rec, ctrl_state.pic_buffer_rec_seen)) {
        if (s->VideoType == VIDEO_CODEC_H264) {
            cam_syslog(LOG_DEBUG, "%sj: Error format.", "record_loop");
        } else {
            kind = TRIGGER_SNAPSHOTS;
            *buffered = true;
        }
    }
    if (take(ctrl_state.pic_normal_rec, ctrl_state.pic_normal_rec_seen)) {
        if (s->VideoType == VIDEO_CODEC_H264) {
            cam_syslog(LOG_DEBUG, "%sj: Error format.", "record_loop");
        } else {
            kind = TRIGGER_SNAPSHOTS;
            *buffered = false;
        }
    }
    return kind;
}

} // namespace

int recorder_settings_differ(const RecorderParam *a, const RecorderParam *b)
{
    return a->VideoType != b->VideoType || a->AudioType != b->AudioType ||
           a->AudioEna != b->AudioEna || a->IncludePreTrigger != b->IncludePreTrigger ||
           a->PreTriggerSize != b->PreTriggerSize ||
           a->IncludePostTrigger != b->IncludePostTrigger ||
           a->PostTriggerSize != b->PostTriggerSize ||
           a->IncludeBestEffort != b->IncludeBestEffort ||
           a->BestEffortDuration != b->BestEffortDuration || a->MaxFileSize != b->MaxFileSize ||
           strncmp(a->prefix, b->prefix, sizeof a->prefix) != 0 || a->fps != b->fps ||
           a->profile_fps != b->profile_fps || a->gop != b->gop || a->width != b->width ||
           a->height != b->height;
}

void recorder_print(const RecorderParam *s)
{
    cam_syslog(LOG_DEBUG,
               "VideoType=%d,AudioType=%d,AudioEna=%d,includePreTrigger=%d,PreTriggerSize=%d,"
               "IncludePostTrigger=%d,PostTriggerSize=%d,IncludeBestEffort=%d,"
               "BestEffortDuration=%d,MaxFileSize=%d,prefix=%.*s,fps=%d,profile_fps=%d,width=%d,"
               "height=%d",
               s->VideoType, s->AudioType, s->AudioEna, s->IncludePreTrigger, s->PreTriggerSize,
               s->IncludePostTrigger, s->PostTriggerSize, s->IncludeBestEffort,
               s->BestEffortDuration, s->MaxFileSize, (int)sizeof s->prefix, s->prefix, s->fps,
               s->profile_fps, s->width, s->height);
}

int snapshot_write(const Frame *frame, const struct timeval *now)
{
    if (!frame || !now)
        return -1;
    std::string name =
        std::string(RECORD_PIC_DIR) + "/" + display_stamp(frame->time, *now) + ".jpg";
    printf("sava to %s\n", name.c_str());
    std::string path = cam_path(name);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    size_t done = 0;
    while (done < frame->length) {
        ssize_t w = write(fd, frame->data + done, frame->length - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += (size_t)w;
    }
    if (close(fd) != 0 || done < frame->length) {
        /* Half a picture is no picture. */
        unlink(path.c_str());
        return -1;
    }
    return 0;
}

void record_loop_at(RecorderState *rs, FrameQueue *q, const RecorderParam *settings,
                    const struct timeval *now)
{
    if (!rs || !q || !settings || !now)
        return;
    if (recorder_settings_differ(settings, &rs->settings)) {
        cam_syslog(LOG_DEBUG, "AVI reconfig.");
        cam_syslog(LOG_DEBUG, "Old config:");
        recorder_print(&rs->settings);
        cam_syslog(LOG_DEBUG, "New config:");
        recorder_print(settings);
        rs->settings = *settings;
        if (rs->state == RECORDER_RECORDING) {
            if (rs->video) {
                clip_discard(rs);
            } else {
                event_send(RECORD_EVENT_READY);
                printf("record finish\n");
            }
        }
        rs->state = RECORDER_IDLE;
        return;
    }

    if (rs->state == RECORDER_IDLE) {
        bool buffered = false;
        Trigger kind = trigger_take(&rs->settings, &buffered);
        if (kind == TRIGGER_NONE || recording_start(rs, kind, buffered, now) != 0)
            return;
    }

    if (!rs->first_key) {
        int found = first_key_find(rs, q, now);
        if (found < 0) {
            /* Not even the first picture: nothing worth keeping. */
            recording_end(rs, WALK_FAILED, now);
            return;
        }
        if (found == 0) {
            const RecorderParam *s = &rs->settings;
            long give_up = (long)rs->trigger.tv_sec + s->PreTriggerSize + s->BestEffortDuration +
                           KEY_WAIT_EXTRA_S;
            if ((long)now->tv_sec >= give_up) {
                printf("no key frame, stop record \n");
                /* The one line that tells whoever asked why no clip came. */
                if (!daemon_state.prebuffer.load(std::memory_order_relaxed))
                    cam_syslog(LOG_ERR,
                               "record: no clip: video reaches the recorder only while %s exists",
                               PREBUFFER_FLAG_PATH);
                else
                    cam_syslog(LOG_ERR, "record: no clip: no key frame came within %ld s",
                               give_up - (long)rs->trigger.tv_sec);
                if (rs->video)
                    clip_discard(rs);
                rs->state = RECORDER_IDLE;
            }
            return;
        }
    }

    WalkEnd how = frames_walk(rs, q, now);
    if (how != WALK_OPEN)
        recording_end(rs, how, now);
}

void record_loop(RecorderState *rs, const RecorderParam *settings)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    record_loop_at(rs, &record_queue, settings, &now);
    fflush(stdout);
}

void recorder_settings_init(const RecorderParam *settings)
{
    if (settings)
        recorder_state.settings = *settings;
}

void recorder_pass(const RecorderParam *settings)
{
    record_loop(&recorder_state, settings);
}
