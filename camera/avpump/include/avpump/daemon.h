// Start-up and end of the media daemon, and the constructors of its workers.
#pragma once

#include <avparam/param.h>
#include <avpump/thread.h>

/* Fill a freshly made record with the worker's slots and private data.
 * 0, or -1 (the caller then drops the record). */
typedef int (*WorkerFill)(ThreadContext *tc, VAConfig *config);

/* The video input thread: fills a "vinputN" record (N = input number). */
int vinput_thread_fill(ThreadContext *tc, VAConfig *config);
/* The audio thread: fills the "Aud" record. */
int audio_thread_fill(ThreadContext *tc, VAConfig *config);

/* The constructors main runs, in order; tests may substitute their own. */
typedef struct DaemonBuilders {
    WorkerFill video;              /* per capture input */
    WorkerFill audio;              /* "Aud" */
    int (*ctrl)(VAConfig *config); /* builds "Ctrl" itself */
} DaemonBuilders;

extern const DaemonBuilders daemon_builders_default;

/* Loads the configuration, writes the sensor mode and builds one record per
 * capture input. 0, or -1 (more than four inputs, allocation). */
int video_threads_create(VAConfig *config, WorkerFill fill);
/* Builds the "Aud" record. 0 or -1. */
int audio_thread_create(VAConfig *config, WorkerFill fill);

/* 1 when the sensor answered "error" (the daemon must end), else 0. */
int sensor_ready_check(void);
/* Runs the two noise-filter lines for the configured De-Noise value. */
void denoise_apply(void);
/* Writes the capture mode of the sensors that have one. */
void sensor_mode_write(const SensorParam *sensor);

/* The whole program: returns its exit status. builders NULL: the defaults. */
int avpump_main(int argc, char **argv, const DaemonBuilders *builders);
