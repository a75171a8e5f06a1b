// On-screen display: one line of text (date, clock and a user string, with
// up to 60 user-defined glyphs) stamped into the picture of each capture
// input. /dev/video1 and /dev/video3 have an overlay device (/dev/fosd1,
// /dev/fosd3) that is loaded with glyphs and a string and keeps showing them;
// on the other inputs the text is drawn into the luma plane of every frame.
//
// User glyphs live in a code range of their own (FOSD_USER_CODE), so loading
// them never touches the glyphs of ordinary characters. A text refers to
// user glyph n by "|" and two digits 01..60; a "|" not followed by such a
// number is an ordinary character.
//
// Threads: a setting belongs to its video thread; refreshes run there between
// capture and encoding, so the stamped picture is the one encoded.
#pragma once

#include <stdint.h>

#include <avparam/osd_param.h>
#include <avpump/capture.h>
#include <avpump/vinput.h>
#include <devsim/fosd.h>

#define OSD_TEXT_SIZE 64 /* the joined text: 63 characters */
#define OSD_PART_SIZE 32 /* date and clock texts: 31 characters */
#define OSD_WIN_X 1      /* the overlay window's place, in the driver's steps */
#define OSD_WIN_Y 1
#define OSD_BASIC_GLYPHS "0123456789.:/=-" /* loaded once, never exchanged */

enum OSDKind {
    OSD_KIND_OVERLAY = 0, /* an overlay device */
    OSD_KIND_DRAWN = 1,   /* drawn into the picture */
};

typedef struct OSDSetting {
    int kind;
    int fd;                    /* the overlay device, -1 when it could not be opened */
    char shown[OSD_TEXT_SIZE]; /* the text now shown, "" when none */
    uint8_t shown_codes[FOSD_STRING_MAX];
    int shown_count;
    int hidden; /* windows hidden and nothing shown */
    int colors_sent;
    int color, bg_color, transparent; /* as last sent to the device */
    RawVideoContext *raw;
    uint8_t user_glyph[FOSD_USER_GLYPHS][FOSD_GLYPH_BYTES];
    int user_count;
} OSDSetting;

/* Once per capture input, after the device was opened. 0, or -1 when the
 * setting cannot be allocated. */
int osd_setup(VAContext *va);
/* After each grabbed frame. 0, or -1 when the overlay refused a request
 * (the next refresh tries again). */
int osd_refresh(VAContext *va);
/* After an OSD settings change: loads the user glyphs of osd. */
void osd_reload_glyphs(OSDSetting *setting, const OSDParam *osd);
/* Closes the overlay device and frees the setting; safe twice. */
void osd_close(VAContext *va);

void rgb_to_yuv(int r, int g, int b, int *y, int *u, int *v);

/* The texts, from the time t in local time. */
void osd_date_text(const OSDParam *osd, time_t t, char out[OSD_PART_SIZE]);
void osd_clock_text(const OSDParam *osd, time_t t, char out[OSD_PART_SIZE]);
void osd_build_text(const OSDParam *osd, time_t t, char out[OSD_TEXT_SIZE]);

/* The overlay codes of a text: "|nn" (01..60) is user glyph n, a character
 * outside the fonts shows as "0"; at most max codes. The count. */
int osd_text_codes(const char *text, uint8_t *codes, int max);
