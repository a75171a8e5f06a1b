// duskwatch: the day/night, light and iris daemon. One process controls one
// device, its target; a pid file per target keeps one process per device.
//
// The controllers are step functions: the day/night switch of (state,
// luminance, now) and the iris loops of (state, sensor reading). They touch
// nothing outside their records; the loops around them read the samples,
// carry out what a step asks for and sleep. Everything but main() is in the
// duskwatch_core library so tests drive the code the daemon runs.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- targets, modes and the command line ---- */
enum LightTarget {
    LT_ICR = 0,     /* IR-cut filter */
    LT_IMGCTRL = 1, /* colour or black-and-white picture */
    LT_WHITELED = 2,
    LT_IRLED = 3,
    LT_AUTOIRIS = 4,   /* DC iris */
    LT_ADJUSTIRIS = 5, /* one-off iris calibration */
    LT_COUNT = 6,
};

enum LightMode {
    LM_NONE = 0,
    LM_AUTO = 1,
    LM_ON = 2,
    LM_OFF = 3,
};

#define DW_DAY_DEFAULT 80
#define DW_NIGHT_DEFAULT 40
#define DW_EFFECT_DEFAULT 5
#define DW_LUM_MAX 10000

typedef struct DuskwatchArgs {
    int target;      /* LightTarget */
    int mode;        /* LightMode */
    int day;         /* threshold to turn to day, 0..10000 */
    int night;       /* threshold to turn to night, 0..10000 */
    int effect;      /* seconds a threshold must hold */
    char error[128]; /* why the command line was refused, or empty */
} DuskwatchArgs;

/* 0, or -1 when the usage text is due (error[] says why, when it is more
 * than an unknown option or target). Relies on GNU getopt's reordering, so
 * "duskwatch autoiris -c" is the target AutoIris in mode off. */
int duskwatch_parse_args(int argc, char **argv, DuskwatchArgs *out);
void duskwatch_usage(FILE *out, const char *argv0);
const char *light_target_name(int target);

/* ---- single instance ---- */
#define DW_SENSOR_NAME_MAX 31

/* "/tmp/duskwatch_icr.pid" and so on (before the root prefix). */
const char *duskwatch_pid_file(int target);
/* Whether process pid is a duskwatch: the first word of its command line in
 * /proc/<pid>/cmdline (through the root prefix) has the base name
 * "duskwatch". A pid file that names any other process is stale. */
int duskwatch_is_duskwatch(pid_t pid);
/* Kills the target's previous process (and for AdjustIris the automatic
 * iris), then writes the own process id into the target's pid file.
 * Returns the id killed, 0 when none. */
int check_old_process(int target);
/* Removes the target's pid file when it still names this process. */
void duskwatch_remove_pid_file(int target);

/* The process-wide running flag: 1 at start, cleared by SIGTERM, SIGINT or
 * "exit" on the luminance pipe. */
int duskwatch_running(void);
void duskwatch_stop(void);
/* Whether a signal cleared the flag (the process then ends with status 1). */
int duskwatch_signalled(void);
/* SIGTERM and SIGINT clear the flag; SIGCHLD back to its default, so the
 * shell commands run here can be waited for even when the starter ignored it. */
void duskwatch_install_signals(void);
/* Sleeps ms (scaled by $CAM_TIME_SCALE), cut short when the flag is cleared. */
void duskwatch_sleep_ms(long ms);

/* Writes a line to the sensor daemon's pipe. The daemon reopens its pipe
 * after every read; a line that finds it closed is tried again for a short
 * while. 0, or -1 when no daemon took it. */
int duskwatch_sensor_send(const char *line);

/* ---- day/night switching ---- */
enum DayNightState {
    DN_NONE = 0,
    DN_NIGHT = 1,
    DN_DAY = 2,
};

typedef struct DayNightSwitch {
    int candidate;        /* DayNightState */
    int applied;          /* DN_NONE until the first switch */
    struct timeval since; /* when the current candidate began */
} DayNightSwitch;

typedef struct DayNightSettings {
    int day;    /* above it: day candidate */
    int night;  /* below it: night candidate */
    int effect; /* whole seconds a candidate must outlast */
} DayNightSettings;

/* One luminance value at now. Returns the state to switch the device to
 * (DN_NIGHT or DN_DAY; it is then the applied state), or DN_NONE. A value
 * at a threshold or between them cancels the candidate. */
int daynight_update(DayNightSwitch *sw, const DayNightSettings *s, int lum,
                    const struct timeval *now);
/* The device's "on" for a state: day for ICR and IMGCTRL, night for the LEDs. */
int daynight_on_for(int target, int state);

/* What a switch writes: (path, line) pairs in order. */
typedef struct LightOutput {
    const char *path;
    char text[32];
} LightOutput;
#define DW_MAX_OUTPUTS 4

/* The lines for switching target on (1) or off (0); denoise: whether the
 * capture driver's noise filter follows the night state. Returns the count
 * (0 for the iris targets). */
int daynight_outputs(int target, int on, int denoise, LightOutput out[DW_MAX_OUTPUTS]);
/* Switches the device: reads the noise-filter keys and writes the lines. */
void daynight_apply(int target, int on);

/* ---- the luminance pipe ---- */
enum LumSampleKind {
    LUM_NONE = 0,      /* nothing read */
    LUM_SAMPLE = 1,    /* "lum=<digits>" */
    LUM_EXIT = 2,      /* "exit" */
    LUM_MALFORMED = 3, /* anything else */
};

/* Sorts the text of one read: the first sample decides; of several samples
 * read together only the first counts. *value is set for LUM_SAMPLE. */
int lum_parse(const char *text, size_t len, int *value);

/* A FIFO the daemon reads for its whole life, so nothing written between
 * two polls is lost. fd is -1 while closed. */
typedef struct PipeReader {
    char path[128];
    int fd;
    int skipping; /* inside a text longer than one read: ignore until it ends */
} PipeReader;

void pipe_reader_init(PipeReader *r, const char *path);
void pipe_reader_close(PipeReader *r);
/* Waits up to wait_ms for one read. Returns the kind of what came
 * (LUM_NONE on a time-out or a failure to make or open the FIFO); a
 * malformed text is reported once, with one log line. */
int pipe_reader_poll(PipeReader *r, int wait_ms, int *value);

/* The auto loop of targets 0..3 until the running flag is cleared. */
void daynight_run(const DuskwatchArgs *a, const char *sensor);

/* ---- automatic iris ---- */
enum IrisVariant {
    IRIS_GENERIC = 0, /* gain and shutter width */
    IRIS_OV2715 = 1,  /* shutter width only */
    IRIS_OV9710 = 2,  /* gain and exposure lines */
};

enum IrisZone {
    IRIS_HOLD = 0,
    IRIS_OPEN = 1,
    IRIS_CLOSE = 2,
};

#define IRIS_OFFSET_LIMIT 10
#define IRIS_UNSET (-1)

typedef struct IrisState {
    int variant;
    int ad1_base;   /* closing drive the offset moves around */
    int ad2;        /* opening drive */
    int offset;     /* -10..10; raising it opens the lens */
    int prev;       /* previous gain (generic), width (ov2715) or exposure (ov9710) */
    int prev_width; /* generic: previous width while the gain is 1 */
    int prev_gain;  /* ov9710: gain of the last sorted reading */
    int drive_ad1;  /* the drive setter's memory */
    int drive_ad2;
} IrisState;

/* One reading; a value the sensor did not give is -1. */
typedef struct IrisReading {
    int gain;
    int width;
    int aecl;
    int aech;
} IrisReading;

enum IrisDrive {
    IRIS_DRIVE_NONE = 0,
    IRIS_DRIVE_SET = 1,    /* through the setter: only a changed pair runs the tool */
    IRIS_DRIVE_DIRECT = 2, /* always runs the tool */
};

/* What one step asks of the loop. */
typedef struct IrisIo {
    int drive; /* IrisDrive */
    int ad1;
    int ad2;
    int zone;      /* IrisZone of a sorted reading */
    char text[96]; /* to print, or empty */
} IrisIo;

/* Bases from "Iris.ad1" and "Iris.ad2": either missing, 0 or outside the
 * tool's range gives 20 and 255. */
void iris_read_base(int *ad1, int *ad2);
void iris_init(IrisState *st, int variant, int ad1_base, int ad2);
/* The variant for a sensor name; -1 for sony_its (its own iris). */
int iris_variant_for(const char *sensor);
/* The generic gain value of a raw analog gain register. */
int iris_gain_value(int raw);
/* One reading. */
void iris_step(IrisState *st, const IrisReading *s, IrisIo *io);
/* The drive setter: fills cmd with "iris %d %d" and remembers the pair;
 * returns 1 when the tool is to run (a direct drive, or a pair other than
 * the remembered one), else 0. */
int iris_drive(IrisState *st, int ad1, int ad2, int direct, char *cmd, size_t cap);

/* Asks the sensor daemon for one value: "SENSOR:<op>:get", then waits for
 * a reply in /tmp/sensor_status that is newer than the request and names
 * op. 0 with the value, or -1 (about 1.1 s without an answer). */
int iris_query(const char *op, int *value);

/* Target AutoIris in the given mode until the running flag is cleared. */
void iris_run(int mode, const char *sensor);

/* ---- iris calibration ---- */
/* One luminance sample of the media daemon, "(%ld:%ld:%d)" on /tmp/iris_pipe2. */
typedef struct IrisSample {
    long sec;
    long usec;
    int lum;   /* 0..10000 */
    int index; /* its place in the run of samples the worker is taking */
} IrisSample;

#define CALIB_MAX_SAMPLES 1024

/* What the calibration worker does to the world. The daemon's are the
 * luminance ring and the shell; tests hand in a lens of their own. */
typedef struct CalibOps {
    void *ctx;
    /* The first sample that arrives after the call: 0, or -1 when none
     * came within the time-out or the calibration is being stopped. */
    int (*next)(void *ctx, IrisSample *out);
    /* Starts a new run: the samples taken so far are forgotten. */
    void (*reset)(void *ctx);
    /* A shell command of the system's own ("iris 255 0", "regvisor -s ae 0"). */
    void (*run)(void *ctx, const char *cmd);
    /* Non-zero while the calibration may go on. */
    int (*running)(void *ctx);
    void (*sleep_ms)(void *ctx, long ms);
    /* Monotonic milliseconds, for the "total time" lines. */
    long (*now_ms)(void *ctx);
    FILE *out; /* progress lines */
} CalibOps;

/* The worker's state; one calibration per process. */
typedef struct CalibWorker {
    int closed_lum;  /* luminance of the closed lens */
    int open_lum;    /* luminance of the open lens */
    int ad1, ad2;    /* the pair that holds the lens */
    int close_start; /* closing drive of the quick close */
    int open_start;  /* closing drive of the quick open (ov2715) */
    int drive_ad1;   /* the calibration's drive setter's memory */
    int drive_ad2;
    long start_ms;
    IrisSample list[CALIB_MAX_SAMPLES];
} CalibWorker;

void calib_worker_init(CalibWorker *w);
/* The two adjustments of a drive pair by k steps. */
void calib_more_open(int *ad1, int *ad2, int k);
void calib_more_closed(int *ad1, int *ad2, int k);
/* The lens calibrations: 1 when the worker found a pair that holds the
 * lens (in w->ad1, w->ad2), 0 when it did not. */
int calib_generic_worker(CalibWorker *w, const CalibOps *ops);
int calib_ov2715_worker(CalibWorker *w, const CalibOps *ops);

/* Parses every complete "(%ld:%ld:%d)" of a read; returns how many went
 * into out (at most cap). A text that does not parse is skipped. */
int calib_parse_samples(const char *text, size_t len, IrisSample *out, int cap);

/* The sony_its module's iris counter walk. */
typedef struct CounterOps {
    void *ctx;
    void (*send)(void *ctx, const char *line); /* a line to the sensor daemon */
    void (*sleep_ms)(void *ctx, long ms);
    int (*iris_status)(void *ctx); /* the key "iris_status" as a number */
    int (*running)(void *ctx);
} CounterOps;

/* Walks the counter to the centre: the counter value, or -1. */
int calib_counter_walk(const CounterOps *ops);

/* The lens calibration of the daemon (media daemon's samples, the worker
 * thread, the event loop): 0 with the pair, or -1. Writes "more_lum"
 * before and "less_lum" after, whatever the outcome. */
int iris_calibrate_lens(const char *sensor, int *ad1, int *ad2);
/* Target AdjustIris: calibrates, stores the result and restarts the
 * automatic iris. 0 on success, -1 on failure. */
int iris_adjust_run(const char *sensor);

#ifdef __cplusplus
}
#endif
