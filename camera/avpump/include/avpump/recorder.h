// Recorder: turns the trigger words of /tmp/stream into one AVI clip of the
// recorder's source profile (with 8 kHz PCM when audio is enabled) or a
// series of JPEG snapshots, taken from the record queue, frames from before
// the trigger included when the trigger asks for a pre-buffered recording.
// A complete clip or series is announced with "recordReady" on /tmp/event.
//
// Clips are written as /tmp/tmp.rec and renamed to /tmp/SSSSSSSSSSmmm.avi
// (start second on the display clock, millisecond); snapshots go to
// /tmp/pic/SSSSSSSSSSmmm.jpg.
//
// Threads: everything here runs in the control thread, one pass per
// control-thread pass; the record queue is shared with the pushing threads
// and locked per operation by the queue itself.
#pragma once

#include <stddef.h>
#include <sys/time.h>

#include <avparam/param.h>
#include <avpump/avi.h>
#include <avpump/frame_queue.h>

#define RECORD_TMP_FILE "/tmp/tmp.rec"
#define RECORD_DIR "/tmp"
#define RECORD_PIC_DIR "/tmp/pic"
#define RECORD_EVENT_READY "recordReady"
/* A clip cut short by a full file system: playable, under its final name. */
#define RECORD_EVENT_CUT "recordCut"

enum RecorderRun {
    RECORDER_IDLE = 0,
    RECORDER_RECORDING = 1,
};

typedef struct RecorderState {
    int state;                 /* RecorderRun */
    AviClip *clip;             /* the open clip, or NULL */
    int video;                 /* 1 AVI clip, 0 JPEG snapshots */
    int first_key;             /* 1 once the first key frame is written */
    int video_stream;          /* stream numbers inside the clip */
    int audio_stream;          /* -1 when the clip has no audio */
    struct timeval start;      /* search start, then the first key frame's time */
    struct timeval last_frame; /* time of the last frame taken from the queue */
    struct timeval last_video; /* time of the last video frame written */
    long long bytes;           /* data bytes taken in this recording */
    int frames;                /* video frames written, padding included */
    long long audio_bytes;     /* PCM bytes written in this recording */
    RecorderParam settings;    /* the recorder's own copy */
    int last_sequence;         /* sequence of the last video frame written */
    struct timeval trigger;    /* when the recording was started */
    struct timeval last_audio; /* time of the last PCM block written */
    int rate;                  /* video frames a second of the clip; 0 pads nothing */
} RecorderState;

/* The daemon's recorder. */
extern RecorderState recorder_state;

/* One pass at the current time over the daemon's record queue. */
void record_loop(RecorderState *rs, const RecorderParam *settings);
/* One pass with the time given (tests), over queue q. */
void record_loop_at(RecorderState *rs, FrameQueue *q, const RecorderParam *settings,
                    const struct timeval *now);
/* The settings line "VideoType=%d,AudioType=%d,..." at debug level. */
void recorder_print(const RecorderParam *settings);
/* 1 when the two settings differ in any field. */
int recorder_settings_differ(const RecorderParam *a, const RecorderParam *b);
/* Writes one frame as /tmp/pic/<display second><ms>.jpg. 0, or -1 (the
 * partial file is removed). */
int snapshot_write(const Frame *frame, const struct timeval *now);

/* The control thread's hooks (RecorderOps): the first copy of the settings,
 * and one pass over the daemon's recorder and queue. */
void recorder_settings_init(const RecorderParam *settings);
void recorder_pass(const RecorderParam *settings);
