// On-screen display and window parameters: the OSD record, the motion
// windows and the privacy-mask windows, read from the configuration through
// the cache. Shared unchanged by avpump and castcfg.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define OSD_STRING_SIZE 64  /* overlay text: 63 characters and the NUL */
#define OSD_FORMAT_SIZE 32  /* date and time formats: 31 characters */
#define OSD_CUSTOM_MAX 60   /* "OSDFont1" .. "OSDFont60" */
#define OSD_CUSTOM_SIZE 128 /* one custom text: 127 characters */
#define OSD_DEFAULT_BGCOLOR 0x101010
#define OSD_DEFAULT_COLOR 0x797979
#define MD_WINDOW_COUNT 10 /* "Motion.M0" .. "Motion.M9" */

typedef struct OSDParam {
    int enabled;       /* any of text, date, clock */
    int text_enabled;  /* "TextEnabled" */
    int date_enabled;  /* "DateEnabled" */
    int clock_enabled; /* "ClockEnabled" */
    char string[OSD_STRING_SIZE];
    int x, y;        /* both 10 */
    int bg_color;    /* 0xRRGGBB */
    int color;       /* 0xRRGGBB */
    int transparent; /* 0..99 */
    char date_format[OSD_FORMAT_SIZE];
    char own_date_format[OSD_FORMAT_SIZE];
    int own_date_format_enabled;
    int time_format; /* 12 or 24 */
    char own_time_format[OSD_FORMAT_SIZE];
    int own_time_format_enabled;
    int custom_count; /* custom texts that follow */
    char custom[OSD_CUSTOM_MAX][OSD_CUSTOM_SIZE];
} OSDParam;

/* One motion window. Left/top/right/bottom are in 1/10000 of the picture as
 * configured; the motion detector turns them into pixels and sets up its
 * working words itself. */
typedef struct MDWindow {
    struct MDWindow *next;
    struct MDWindow *prev;
    int left, top, right, bottom;
    int ObjectSize; /* the level threshold */
    int Sensitivity;
    int diff_threshold; /* motion detector's working word */
    int exclude;        /* 1 unless "WindowType" is "include" */
    int index;          /* n of "Motion.M%d" */
    int valid;
    int pixel_count; /* motion detector's working words */
    int spare;
} MDWindow;

typedef struct MaskWindow {
    void *link[2]; /* not set by the reader */
    int enabled;
    int x, y, width, height;
    int reserved; /* always 0 */
} MaskWindow;

/* Fills the whole record from "Image.I0.Text" and "Image" (zeroed first). 0. */
int param_get_osd(OSDParam *osd);
/* Reads "Motion.M%d" (n); valid tells whether the window exists. 0. */
int param_get_md_window(MDWindow *win, int n);
/* Appends a malloc'd copy of every valid window 0..9 to the list (free it
 * with linklist_free). 0, or -1 when a copy cannot be allocated (the windows
 * appended so far stay). */
int param_get_md_windows(MDWindow **head);
/* 1 when left <= x < right and top <= y < bottom. */
int md_window_contains(int x, int y, const MDWindow *win);
/* The same with top and bottom halved (toward minus infinity): one field of an
 * interlaced picture. */
int md_window_contains_field(int x, int y, const MDWindow *win);
/* Reads "Image.I0.Overlay.MaskWindows.M%d" (n). 0. */
int param_get_mask_window(MaskWindow *mask, int n);

#ifdef __cplusplus
}
#endif
