// Control thread "Ctrl" and the process-wide CtrlState through which it
// announces configuration changes to the workers.
//
// Generations: the control thread bumps a *_gen word; a worker compares it
// with its own *_seen copy, acts, and then copies the generation into its
// seen word. Generations only grow, so a worker that was busy sees one bump
// late but never misses it.
#pragma once

#include <atomic>

#include <avparam/param.h>

#define CTRL_OSD_DEVICES 4

typedef struct CtrlState {
    const char *program_name; /* daemon_state.program_name; log lines */
    VAConfig *config;         /* the daemon's configuration record */
    int stream_fd;            /* /tmp/stream, -1 when closed (control thread only) */
    int flags;                /* command bits of the current pass (control thread only) */

    /* Written by the control thread; *_seen by the named workers. */
    std::atomic<int> md_gen, md_seen;   /* motion windows; the motion input thread */
    std::atomic<int> std_gen, std_seen; /* video standard; one copy for all video threads */
    std::atomic<int> osd_gen;
    std::atomic<int> osd_seen[CTRL_OSD_DEVICES]; /* by capture device number (/dev/videoN) */
    std::atomic<int> profile_gen;
    std::atomic<int> profile_seen[PROFILE_COUNT]; /* by profile index */
    std::atomic<int> httpjpeg_count;              /* read by nothing */
    std::atomic<int> normal_rec, normal_rec_seen; /* recorder triggers */
    std::atomic<int> buffer_rec, buffer_rec_seen;
    std::atomic<int> pic_buffer_rec, pic_buffer_rec_seen;
    std::atomic<int> pic_normal_rec, pic_normal_rec_seen;
    std::atomic<int> audio_gen, audio_seen;     /* the audio thread */
    std::atomic<int> spook_gen;                 /* streaming-server restarts done */
    std::atomic<int> spook_seen[PROFILE_COUNT]; /* by profile index */
    std::atomic<int> restart_req, restart_done; /* restart requests: any thread bumps req */
} CtrlState;

extern CtrlState ctrl_state;

/* Process-wide words beside CtrlState. */
extern std::atomic<int> ctrl_more_lum;       /* "more_lum" in force; read by the video threads */
extern std::atomic<int> ctrl_grabbed_frames; /* bumped by the video threads at each capture */

/* Command bits of the pipe words. */
enum CtrlCommand {
    CMD_RECONFIG = 0x1,
    CMD_RECONFIG_MD = 0x2,
    CMD_HTTPJPEG = 0x4,
    CMD_NORMAL_RECORD = 0x8,
    CMD_BUFFER_RECORD = 0x10,
    CMD_PIC_NORMAL_RECORD = 0x20,
    CMD_PIC_BUFFER_RECORD = 0x40,
    CMD_ROI_RECONFIG = 0x80,
    CMD_PAUSE = 0x100,
    CMD_RUN = 0x200,
};

/* The recorder plugs in here: its first copy of the settings when the
 * control thread is built, and one pass per control-thread pass. Empty
 * slots are skipped. */
typedef struct RecorderOps {
    void (*settings_init)(const RecorderParam *settings);
    void (*pass)(const RecorderParam *settings);
} RecorderOps;

extern RecorderOps recorder_ops;

/* Builds the "Ctrl" record, clears CtrlState, initialises the record queue.
 * 0, or -1 when the record cannot be allocated. */
int ctrl_thread_create(VAConfig *config);

/* Makes the command FIFO and opens it for reading, before the daemon loads
 * its settings: a word written while the daemon starts (the sensor's start
 * may take seconds) waits in the FIFO for the control thread, which takes
 * the descriptor over. What no control thread took is closed with this
 * record, however the daemon's start ends. ok() is false (and the failure
 * logged) when the FIFO could not be made or opened: the control thread
 * then tries itself, and a word written before it did is lost. */
class CtrlStreamPrepared
{
  public:
    CtrlStreamPrepared();
    ~CtrlStreamPrepared();
    CtrlStreamPrepared(const CtrlStreamPrepared &) = delete;
    CtrlStreamPrepared &operator=(const CtrlStreamPrepared &) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

/* The restart sequence of the streaming server: castcfg, "killall spook",
 * 2 s, "spook -f -c /tmp/spook.conf&". Bumps spook_gen. */
void streaming_server_restart(void);

/* Any thread: ask the control thread to restart the streaming server on its
 * next pass. */
void streaming_server_restart_request(void);

/* Zeroes every word of CtrlState after the program name. */
void ctrl_state_clear(void);

/* Steps of the control thread, exposed so tests can drive one pass at a
 * time. */
int ctrl_init(void *priv, const char *name);
int ctrl_init2(void *priv, const char *name);
void ctrl_statistics(void *priv); /* step1 */
void ctrl_read(void *priv);       /* step2 */
void ctrl_act(void *priv);        /* step5 */
void ctrl_restart(void *priv);    /* step6 */
void ctrl_final(void *priv);
