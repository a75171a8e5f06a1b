// User interface of the chip's on-screen display driver (/dev/fosd1 overlays
// the picture of /dev/video1, /dev/fosd3 that of /dev/video3). The driver
// keeps a set of glyphs by 8-bit code, a two-colour palette, a transparency
// level and windows of one text row each, and keeps showing them until they
// change. Every record is little-endian bytes; the helpers below build them,
// so both sides agree without relying on struct packing.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FIOSDS_ON 0x40046601u          /* 32-bit window number */
#define FIOSDS_OFF 0x40046602u         /* 32-bit window number */
#define FIOSDS_WIN 0x400C6603u         /* FOSD_WIN_SIZE bytes */
#define FIOSDS_TRANSPARENT 0x40046605u /* window, level 0..3, 2 bytes 0 */
#define FIOSDS_CHAR 0x40286606u        /* FOSD_CHAR_SIZE bytes */
#define FIOSDS_STRING 0x40846607u      /* FOSD_STRING_SIZE bytes */
#define FIOSDS_PALTCOLOR 0x40046608u   /* palette index (0 text, 1 background), Y, U, V */
#define FIOSDS_RMCHAR 0x40016609u      /* 1 byte: code to remove, 0 removes all */

#define FOSD_WINDOWS 4
#define FOSD_WIN_SIZE 12
#define FOSD_CHAR_SIZE 40
#define FOSD_STRING_SIZE 132
#define FOSD_STRING_MAX 128 /* codes in one string */
#define FOSD_GLYPH_WIDTH 12 /* pixels used of each 16-bit row */
#define FOSD_GLYPH_ROWS 18
#define FOSD_GLYPH_BYTES 36 /* 18 rows of 16 bits, high byte first, leftmost pixel in bit 15 */
#define FOSD_POS_UNIT 8     /* a window's x and y count in steps of 8 pixels */

/* Codes 0xC0 .. 0xFB hold the 60 user-defined glyphs (user glyph n has code
 * FOSD_USER_CODE(n)); ordinary characters keep their own codes below. */
#define FOSD_USER_GLYPHS 60
#define FOSD_USER_CODE_BASE 0xC0
#define FOSD_USER_CODE(n) (FOSD_USER_CODE_BASE + (n)-1)
#define FOSD_IS_USER_CODE(c)                                                                       \
    ((c) >= FOSD_USER_CODE_BASE && (c) < FOSD_USER_CODE_BASE + FOSD_USER_GLYPHS)

static inline void fosd_put16(uint8_t *p, unsigned v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static inline unsigned fosd_get16(const uint8_t *p)
{
    return (unsigned)p[0] | (unsigned)p[1] << 8;
}

/* FIOSDS_WIN: x, y, width in characters, rows, window number, 3 bytes 0. */
static inline void fosd_win_record(uint8_t rec[FOSD_WIN_SIZE], int x, int y, int width, int rows,
                                   int win)
{
    memset(rec, 0, FOSD_WIN_SIZE);
    fosd_put16(rec, (unsigned)x);
    fosd_put16(rec + 2, (unsigned)y);
    fosd_put16(rec + 4, (unsigned)width);
    fosd_put16(rec + 6, (unsigned)rows);
    rec[8] = (uint8_t)win;
}

/* FIOSDS_CHAR: code, the glyph, 3 bytes 0. */
static inline void fosd_char_record(uint8_t rec[FOSD_CHAR_SIZE], int code,
                                    const uint8_t glyph[FOSD_GLYPH_BYTES])
{
    memset(rec, 0, FOSD_CHAR_SIZE);
    rec[0] = (uint8_t)code;
    memcpy(rec + 1, glyph, FOSD_GLYPH_BYTES);
}

/* FIOSDS_STRING: window, 0, 0, 1, then up to 128 codes, the rest 0. */
static inline void fosd_string_record(uint8_t rec[FOSD_STRING_SIZE], int win, const uint8_t *codes,
                                      int count)
{
    memset(rec, 0, FOSD_STRING_SIZE);
    rec[0] = (uint8_t)win;
    rec[3] = 1;
    if (count > FOSD_STRING_MAX)
        count = FOSD_STRING_MAX;
    if (count > 0)
        memcpy(rec + 4, codes, (size_t)count);
}

#ifdef __cplusplus
}
#endif
