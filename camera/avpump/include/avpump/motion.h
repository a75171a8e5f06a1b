// Motion detection and luminance sampling on the motion input (the capture
// input 176 pixels wide or less). Every frame grabbed there is copied into
// one of two luma buffers, its luminance is measured, and it is compared
// pixel by pixel with the frame before inside up to ten motion windows. The
// results leave as text: a line per include window on /tmp/md_data,
// "motion%dOccur" on /tmp/event, and luminance samples for the day/night
// and iris control on /tmp/icr_pipe, /tmp/led_pipe, /tmp/iris_pipe,
// /tmp/iris_pipe2 and the file /tmp/lum_value. Every writer is non-blocking:
// a reader that stops reading loses samples but never slows the capture.
//
// Threads: everything here runs in the video thread of the motion input.
#pragma once

#include <stdint.h>

#include <avpump/luma.h>
#include <avpump/vinput.h>

#define MD_DIFF_THRESHOLD 14  /* a pixel changed when it moved by more than this */
#define MD_WARMUP_CAPTURES 10 /* nothing is reported before this many captures */
#define LUM_SAMPLE_MIN_MS 100 /* luminance samples at most this often */
#define LUM_MAX 10000

typedef struct MDResult {
    int active;  /* an include window with this index was analysed */
    int changed; /* pixels that changed by more than the threshold */
    int level;   /* after the sensitivity; may exceed 100 */
    int motion;  /* level > ObjectSize */
} MDResult;

/* Sets up the window list of va for the picture of raw: pixel rectangles,
 * countable pixels and the per-pixel window mask (made again on every
 * change of the windows, so a frame costs one look per pixel however many
 * windows overlap). Prints one line per window. 0, or -1 when the mask
 * cannot be allocated (no window is then analysed). */
int md_prepare(const RawVideoContext *raw, VAContext *va);

/* Takes the frame last grabbed on raw into va's receiving buffer, measures
 * its luminance into *lum and compares it with the frame before. 0 when the
 * results (indexed by window index) and the luminance are valid, 1 during
 * the warm-up (fewer than MD_WARMUP_CAPTURES captures on the input). */
int md_analyse(const RawVideoContext *raw, VAContext *va, MDResult results[MD_WINDOW_COUNT],
               int *lum);

/* One grabbed frame of the motion input: analyses it and writes the motion
 * lines, events and (at most every LUM_SAMPLE_MIN_MS) a luminance sample. */
void md_report(VAContext *va);

/* Frees what md_prepare made; safe twice. */
void md_close(VAContext *va);

/* A raw level (0..100) after the sensitivity s (0..100). */
int md_sensitivity_level(int level, int s);

/* The luminance (0..LUM_MAX) of a luma plane, from the top row of every
 * 16x16 block. */
int md_luminance(const LumaPlane *plane);
