// The fonts of the on-screen display: the overlay font whose glyphs are
// loaded into the OSD device (12 x 18), and the two fonts drawn straight into
// the picture on inputs without an overlay (8 x 9, two characters per
// 16-pixel block, and 5 x 7, three per block). All three carry the same 71
// characters: digits, letters, ":", "=", ".", "-", "/", "%", the degree sign
// (code 0xB0), backslash and blank.
#pragma once

#include <stdint.h>

#define OSD_FONT_CHARS 71
#define OSD_DEGREE 0xB0
#define OSD_DRAW_MAX_PIXELS (8 * 9)

typedef struct OverlayGlyph {
    int code;
    uint8_t glyph[36]; /* 18 rows of 16 bits, high byte first, leftmost pixel in bit 15 */
} OverlayGlyph;

/* OSD_FONT_CHARS entries in the order "0"-"9", "A"-"Z", "a"-"z", ":", "=",
 * ".", "-", "/", "%", degree, backslash, blank. */
const OverlayGlyph *osd_overlay_font(void);

typedef struct DrawGlyph {
    int code;                            /* 0 ends the table */
    uint8_t bitmap[OSD_DRAW_MAX_PIXELS]; /* width x height bytes, 1 = ink */
    int width, height;
} DrawGlyph;

/* Order "0"-"9", "A"-"Z", "a"-"z", ".", "-", ":", blank, "/", "%", degree,
 * backslash, "=", then the end entry. */
const DrawGlyph *osd_font_large(void); /* 8 x 9 */
const DrawGlyph *osd_font_small(void); /* 5 x 7 */

/* The overlay glyph of a character; a character not in the font gets the
 * "0" entry. */
const OverlayGlyph *osd_overlay_glyph(int code);
/* 1 when the character is in the fonts. */
int osd_font_has(int code);
/* The drawing glyph of a character, NULL when the font has none. */
const DrawGlyph *osd_draw_glyph(const DrawGlyph *font, int code);
