// Resolution table and size lookups: stream profiles name their picture
// size by a word ("vga", "cif", "4cif", "hd720", ...) or a "WxH" text; the
// table turns either into a size under the configured video standard.
// Shared unchanged by avpump and castcfg.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct SensorParam;

/* Video standard column of the table (and of SensorParam.standard). */
enum VideoStandard {
    VIDEO_STD_ANY = 0,
    VIDEO_STD_NTSC = 1,
    VIDEO_STD_PAL = 2,
};

typedef struct ResolutionEntry {
    int format;       /* format number; 0 only in the end row */
    int standard;     /* VideoStandard: 0 any, 1 NTSC, 2 PAL */
    const char *name; /* "vga", "cif", ...; NULL for rows known only by size */
    const char *text; /* "640x480" */
    int width;
    int height;
} ResolutionEntry;

/* 25 rows then a row of zeros. Row order decides every lookup. */
extern const ResolutionEntry resolution_table[];
#define RESOLUTION_ROWS 25

/* Size classes: texts, each class ended by "" and the list by a second "". */
extern const char *const resolution_groups[];

/* format != 0: the first row of that format. format == 0: the first row whose
 * name or text equals text (no case) and whose standard is 0 or standard.
 * Stores the size; returns the row's format, 0 when none (size untouched). */
int resolution_get_w_h(int format, const char *text, int standard, int *width, int *height);
/* Format number of the first row of that size, 0 when none. */
int resolution_get_format(int width, int height);
/* *str must be NULL on entry. Finds the first row of format (or, for format
 * 0, of width x height) and gives its name (str1) or "WxH" text (str2).
 * 0, or -1 when not found or *str was not NULL. */
int resolution_get_str1(int format, int width, int height, const char **str);
int resolution_get_str2(int format, int width, int height, const char **str);
/* Start of the size class that holds text (no case); the last class when
 * text is found nowhere. */
const char *const *resolution_get_group(const char *text);
const char *const *resolution_get_group_w_h(int width, int height);

/* Size of profile n ("Image.I0.Appearance%d", or "Image.I0.Appearance" for
 * n == 0) under the configured standard. Returns the format number, -1 for a
 * disabled profile or an empty resolution, 0 for a name not in the table;
 * width and height are 0 unless a row was found. */
int param_get_resolution(int n, int *width, int *height);
/* Over profiles 1 to 14: the size of the first one wider than every earlier
 * one; 0 x 0 when none is enabled. Returns 0. */
int param_get_max_resolution(int *width, int *height);
/* 1 when the largest enabled profile has more than 1,000,000 pixels. */
int param_is_megapixel(void);
/* Fits a requested size to the sensor's capture inputs: the first input
 * (largest first) not wider than the requested width gives its size; when
 * every input is wider the size stays. Returns 0. */
int sensor_fit_size(const struct SensorParam *sensor, int *width, int *height);

#ifdef __cplusplus
}
#endif
