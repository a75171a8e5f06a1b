// Thread framework of the media daemon. Every worker (the video input
// threads "vinput0".."vinput3", the audio thread "Aud", the control thread
// "Ctrl") is one ThreadContext: ten step slots that the one generic thread
// loop runs. Workers differ only in the steps their constructors put into the
// slots.
//
// Life of a worker: init, init2 (set-up) -> ready, waiting behind its gate ->
// passes of step1..step6 (or paused) -> after, final.
#pragma once

#include <atomic>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

/* Set-up steps get the private data and the thread's name; 0 = success. */
typedef int (*ThreadSetupFn)(void *priv, const char *name);
/* Loop and clean-up steps get the private data. */
typedef void (*ThreadStepFn)(void *priv);

/* What a video input thread reports for /tmp/fcap_numbers. Filled by its
 * stats slot from counters the thread itself keeps (atomics on its side). */
typedef struct ThreadStreamStats {
    int index;  /* profile index */
    int frames; /* encoded frames */
    float fps;  /* measured encode rate */
} ThreadStreamStats;

typedef struct ThreadStats {
    int width, height;       /* the capture input */
    int captures;            /* frames captured */
    float capture_fps;       /* measured capture rate */
    int64_t last_capture_ms; /* cam_now_ms() of the last capture */
    int stream_count;
    ThreadStreamStats stream[14];
} ThreadStats;

typedef struct ThreadContext {
    struct ThreadContext *next; /* list links: the process-wide thread_list */
    struct ThreadContext *prev;

    ThreadSetupFn init;  /* first set-up */
    ThreadSetupFn init2; /* second set-up */
    ThreadStepFn step1;  /* the six steps of one pass, run in this order */
    ThreadStepFn step2;
    ThreadStepFn step3;
    ThreadStepFn step4;
    ThreadStepFn step5;
    ThreadStepFn step6;
    ThreadStepFn final; /* clean-up run last */
    ThreadStepFn after; /* clean-up run when the loop has ended, before final */

    std::atomic<int> run; /* 1 while the loop goes on: set by the worker, cleared by main */
    pthread_t thread;
    void *priv;             /* private data, freed with the record */
    char *name;             /* owned: "vinput0".."vinput3", "Aud", "Ctrl" */
    std::atomic<int> pause; /* 1: idle ("pause"/"run" on the command pipe) */
    std::atomic<int> ready; /* 1 once both set-ups succeeded */
    std::atomic<int> gate;  /* 1 once the main thread lets the passes run */

    /* Framework's own words, beyond the ten slots. */
    void (*priv_free)(void *priv);              /* frees priv; NULL: free() */
    int (*stats)(void *priv, ThreadStats *out); /* video inputs; 0 when filled */
    int started;           /* main thread only: the pthread exists and must be joined */
    std::atomic<int> quit; /* set by threads_stop before it clears run */
} ThreadContext;

/* The daemon's shared words. Written by one thread (or a signal handler) and
 * read by others: lock-free atomics, so the handlers may touch them. */
/* While this file exists the video threads feed the recorder (and keep its
 * pre-trigger buffer): without it no clip has pictures. */
#define PREBUFFER_FLAG_PATH "/tmp/venc_info/prebuffer"

typedef struct DaemonState {
    std::atomic<int> stop;       /* main leaves its loop and stops the workers */
    std::atomic<int> restart;    /* at the end, also restart the streaming server */
    std::atomic<int> signalled;  /* a termination signal arrived (main logs it once) */
    std::atomic<int> prebuffer;  /* PREBUFFER_FLAG_PATH exists */
    std::atomic<int> gates_open; /* the gates have been opened (once) */
    char program_name[64];       /* base name of argv[0]; written by main before any thread */
} DaemonState;

extern DaemonState daemon_state;

/* Every worker record, in creation order. Written only by the main thread;
 * other threads walk it only through threads_for_each, which holds
 * thread_list_lock, and main holds that lock while it changes the list. */
extern ThreadContext *thread_list;
extern pthread_mutex_t thread_list_lock;

/* Allocates a zeroed record named name and appends it to the list.
 * NULL (syslog "alloc ThreadContext error") on failure. */
ThreadContext *thread_context_new(const char *name);
/* Unlinks and frees a record whose thread was never started (a constructor
 * that failed after thread_context_new). */
void thread_context_drop(ThreadContext *tc);

/* Calls fn on every record, in list order, under thread_list_lock. */
void threads_for_each(void (*fn)(ThreadContext *tc, void *arg), void *arg);

void thread_loop(ThreadContext *tc);
void threads_start(void);
void gates_check(void);
void threads_stop(void);

void daemon_stop(void);
void daemon_restart(void);
void prebuffer_check(void);

/* Clears every word of daemon_state (keeps the program name). */
void daemon_state_clear(void);

/* Sleeps ms real milliseconds in short slices; returns early (non-zero) once
 * the daemon's stop flag is set. */
int daemon_sleep_ms(int ms);
