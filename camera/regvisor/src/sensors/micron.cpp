// Micron sensors with 16-bit registers in pages (a write of n to 0xF0
// selects page n: 0 sensor core, 1 colour pipeline, 2 camera control; the
// page stays selected, also from one command to the next): mt9m131 (0x90,
// with its start hook and electronic PTZ, see mt9m131.cpp), mt9m111 (0xBA),
// mt9m112 and mt9d111 (0x90).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <cambase/base.h>
#include <regvisor/i2c_access.h>
#include <nvram/nvram.h>
#include <regvisor/sensor.h>

namespace
{

/* ---- registers ---- */
constexpr int MT_PAGE = 0xF0;
// Each register number below means something only with the page beside it selected. The page
// persists between commands, so every handler selects its page before it reads or writes.
constexpr int MT_SHUTTER_WIDTH = 0x09; /* page 0 */
constexpr int MT_READ_MODE = 0x20;     /* page 0: mirror 0x0002, flip 0x0001, inverted */
constexpr int MT_ANALOG_GAIN = 0x2F;   /* page 0, mt9m112 */
// Read through reg_get with page -1, which selects no page. The value comes from whichever page
// the previous command left selected.
constexpr int MT_GAIN = 0x4D;          /* whichever page is selected */
constexpr int MT_SHARPNESS = 0x05;     /* page 1 */
constexpr int MT_OPERATING = 0x06;     /* page 1: ae 0x4000, awb 0x0002 */
constexpr int MT_SATURATION = 0x25;    /* page 1, mt9m112 */
constexpr int MT_BRIGHTNESS = 0x34;    /* page 1 */
constexpr int MT_GAMMA_A = 0x53;       /* page 1: 0x53..0x58 */
constexpr int MT_GAMMA_B = 0xDC;       /* page 1: 0xDC..0xE1 */
constexpr int MT_IR = 0xE2;            /* page 1 */
constexpr int MT_AWB_SELECT = 0x17;    /* page 2 */
constexpr int MT_FLICKER = 0x5B;       /* page 2, mt9m112 */
constexpr int MT_SHUTTER_LIMIT = 0x37; /* page 2 */
constexpr int MT_AE_GATE = 0x2E;       /* page 2 */
constexpr int MT_AE_SPEED = 0x82;      /* page 2 */
constexpr int MT_EXPOSURE_ZONE = 0x3E; /* page 2, mt9m112 */

struct Chip {
    const SensorDesc *d;
};

// A failed read gives -1, and a good one is cut to 16 bits. So a negative result always means
// failure, and callers test for < 0.
int rd(const SensorDesc *d, int reg)
{
    int v = -1;
    return d->read(reg, &v) < 0 ? -1 : v & 0xFFFF;
}

// The value is cut to 16 bits. The write's result is discarded.
void wr(const SensorDesc *d, int reg, int value)
{
    d->write(reg, value & 0xFFFF);
}

// Every register number used after this call refers to page n, until another call to page changes
// it.
void page(const SensorDesc *d, int n)
{
    wr(d, MT_PAGE, n);
}

// Clamps to 0..99 before scaling, so the index stays below n. Example with n = 6: v = 50 gives 3,
// v = 99 gives 5, and v = -4 gives 0.
int index_of(int v, int n)
{
    return std::clamp(v, 0, 99) * n / 100;
}

/* ---- brightness: page 1, map 11 on 0x34 (low 8 bits compared) ---- */
const int brightness_values[] = {0x00, 0x03, 0x05, 0x07, 0x0A, 0x0D, 0x0F, 0x14, 0x19, 0x1E, 0x23};
// The mask 0xFF lets map_index compare only the low byte of 0x34. sensor_map_set writes the table
// value as the whole register.
const SensorValueMap brightness_map = {MT_BRIGHTNESS, brightness_values, 11, 0xFF};

/* ---- sharpness: page 1, map 6 in the low bits of 0x05 ---- */
const int sharpness_values[] = {0, 1, 3, 5, 6, 7};

// keep picks which bits of the old register survive under the new table value. Example: v = 50
// gives index_of(50, 6) = 3, so value 5 is written as 5 | (r & keep).
int sharpness_set(const SensorDesc *d, int v, int keep)
{
    page(d, 1);
    int r = rd(d, MT_SHARPNESS);
    if (r < 0)
        return -1;
    wr(d, MT_SHARPNESS, sharpness_values[index_of(v, 6)] | (r & keep));
    return 0;
}

// Matches only the low three bits against the table. The raw register is handed back in reg so
// that sharpness_step can keep the other bits.
int sharpness_find(const SensorDesc *d, int *reg)
{
    page(d, 1);
    *reg = rd(d, MT_SHARPNESS);
    if (*reg < 0)
        return -1;
    for (int i = 0; i < 6; i++)
        if (sharpness_values[i] == (*reg & 7))
            return i;
    return -1;
}

// Example: index 3 reads as 50, and index 5 reads as 83.
int sharpness_get(const SensorDesc *d, int *out)
{
    int reg, i = sharpness_find(d, &reg);
    if (i < 0)
        return -1;
    *out = i * 100 / 6;
    return 0;
}

int sharpness_step(const SensorDesc *d, int dir)
{
    int reg, i = sharpness_find(d, &reg);
    // A step past either end of the table, or a register that is in no entry, leaves the register
    // as it is and still reports success.
    if (i < 0 || i + dir < 0 || i + dir >= 6)
        return 0;
    // A step always keeps bits 0xFFF8, whichever keep mask the sensor's set uses.
    wr(d, MT_SHARPNESS, sharpness_values[i + dir] | (reg & 0xFFF8));
    return 0;
}

/* ---- contrast: gamma curves written to two register banks ---- */
struct Curves {
    // The number of used columns in each row: 21 for mt9m111/mt9m131 and 11 for mt9m112. Contrast
    // values spread over these columns.
    int columns;
    // Points at five rows, G0 to G4, of 21 entries each. Only the first columns entries of each
    // row are read.
    const int (*g)[21]; /* G0..G4, columns used */
    // The word put in the sixth register of each bank, 0x58 and 0xE1, by contrast_set.
    // contrast_step writes 0 there instead.
    int tail_set;       /* 0x58 and 0xE1 on set */
};

// Row k holds Gk for each column. contrast_find identifies a column by its row-4 entry alone, so
// equal G4 entries resolve to the earlier column.
const int m111_curves[5][21] = {
    {0xFFEE, 0xFFEE, 0xFFEF, 0xFFF0, 0xFFF0, 0xFFF1, 0xFFF1, 0xFFF2, 0xFFF2, 0xFFF3, 0xFFED,
     0xFFF3, 0xFFF4, 0xFFF4, 0xFFF4, 0xFFF5, 0xFFF5, 0xFFF5, 0xFFF6, 0xFFF6, 0xFFF6},
    {0xDAC5, 0xDCC6, 0xDDC8, 0xDEC9, 0xDFCB, 0xE0CC, 0xE1CD, 0xE2CE, 0xE3D0, 0xE4D1, 0xDAC4,
     0xE5D3, 0xE6D4, 0xE7D5, 0xE7D6, 0xE8D7, 0xE9D8, 0xE9D9, 0xEADA, 0xEBDB, 0xEBDC},
    {0xAC8E, 0xAD8E, 0xAF8F, 0xB090, 0xB290, 0xB391, 0xB492, 0xB592, 0xB793, 0xB893, 0xAB8C,
     0xBA95, 0xBB95, 0xBC96, 0xBD96, 0xBF97, 0xC097, 0xC198, 0xC299, 0xC399, 0xC49A},
    {0x6444, 0x6342, 0x6241, 0x613F, 0x603E, 0x5F3D, 0x5E3B, 0x5D3A, 0x5C39, 0x5B38, 0x603D,
     0x5935, 0x5934, 0x5833, 0x5732, 0x5631, 0x5530, 0x542F, 0x532E, 0x522D, 0x512C},
    {0x280F, 0x270F, 0x250E, 0x240E, 0x230D, 0x220D, 0x210C, 0x200C, 0x1F0B, 0x1E0B, 0x1A08,
     0x1D0A, 0x1C0A, 0x1B0A, 0x1A09, 0x1A09, 0x1909, 0x1808, 0x1708, 0x1708, 0x1608},
};

// Only the first 11 entries of each row are given. The rest are zero and never read, because the
// columns count is 11.
const int m112_curves[5][21] = {
    {0xEBD8, 0xECD9, 0xEDDA, 0xEEDB, 0xEFDD, 0xF1E1, 0xF3E5, 0xF5E9, 0xF6EC, 0xF7EF, 0xF8F2},
    {0xC4AE, 0xC5AF, 0xC6B0, 0xC7B1, 0xC8B2, 0xCEB8, 0xD4BE, 0xD9C4, 0xDEC9, 0xE3CE, 0xE8D3},
    {0x9A8A, 0x9990, 0x9896, 0x9777, 0x9678, 0x9B76, 0xA074, 0xA472, 0xA870, 0xAC6E, 0xB06C},
    {0x4F2B, 0x4E2A, 0x4D29, 0x4C28, 0x4B27, 0x4522, 0x3F1D, 0x3919, 0x3416, 0x2F16, 0x2A16},
    {0x1401, 0x1202, 0x1003, 0x0E04, 0x0C05, 0x0B04, 0x0A03, 0x0803, 0x0702, 0x0601, 0x0500},
};

const Curves m111_contrast = {21, m111_curves, 0x0000};
const Curves m112_contrast = {11, m112_curves, 0xFF00};

/* One column to both banks: G4, G3, G2, G1, G0 and the tail word. */
void contrast_write(const SensorDesc *d, const Curves &c, int col, int tail)
{
    // The five gamma words go into registers bank + 0 to bank + 4 in reverse row order: G4 first,
    // G0 last.
    page(d, 1);
    // Both banks get the same column.
    for (int bank : {MT_GAMMA_A, MT_GAMMA_B}) {
        for (int k = 0; k < 5; k++)
            wr(d, bank + k, c.g[4 - k][col]);
        wr(d, bank + 5, tail);
    }
}

int contrast_set(const SensorDesc *d, const Curves &c, int v)
{
    // Equivalent to v * columns / 100. Example: v = 50 gives column 10 of 21, or column 5 of 11. v
    // = 99 gives the last column, 20 or 10.
    contrast_write(d, c, std::clamp(v, 0, 99) * (c.columns * 4) / 400, c.tail_set);
    return 0;
}

int contrast_find(const SensorDesc *d, const Curves &c)
{
    page(d, 1);
    // 0x53 holds G4 after contrast_write, so it is looked up in row 4.
    int g4 = rd(d, MT_GAMMA_A);
    if (g4 < 0)
        return -1;
    for (int i = 0; i < c.columns; i++)
        if (c.g[4][i] == g4)
            return i;
    return -1;
}

int contrast_get(const SensorDesc *d, const Curves &c, int *out)
{
    int i = contrast_find(d, c);
    if (i < 0)
        return -1;
    *out = i * 100 / c.columns;
    return 0;
}

int contrast_step(const SensorDesc *d, const Curves &c, int dir)
{
    int i = contrast_find(d, c);
    // At either end nothing is written, and success is still reported.
    if (i >= 0 && i + dir >= 0 && i + dir < c.columns)
        contrast_write(d, c, i + dir, 0x0000);
    return 0;
}

/* ---- white balance: colour programmes ---- */
const SensorRegValue awb_daylight[] = {
    {0xF0, 2},      {0x02, 0x006E}, {0x15, 0x0175}, {0x16, 0x0016}, {0x17, 0x0043}, {0x18, 0x000C},
    {0x19, 0x0000}, {0x1A, 0x0015}, {0x1B, 0x001F}, {0x1C, 0x0016}, {0x1D, 0x0098}, {0x1E, 0x004C},
    {0x09, 0x0092}, {0x0A, 0x0016}, {0x0B, 0x0008}, {0x0C, 0x00AB}, {0x0D, 0x0093}, {0x0E, 0x0058},
    {0x0F, 0x004D}, {0x10, 0x00A9}, {0x11, 0x00A0}, {0x03, 0x2923}, {0x04, 0x0524},
};
// These programmes start by selecting page 2 themselves. Callers select page 1 again after them,
// before awb_commit.
const SensorRegValue awb_alight[] = {
    {0xF0, 2},      {0x02, 0x00EE}, {0x15, 0x0111}, {0x16, 0x0051}, {0x17, 0x00B2}, {0x18, 0x002C},
    {0x19, 0x00A5}, {0x1A, 0x0068}, {0x1B, 0x0051}, {0x1C, 0x007D}, {0x1D, 0x009D}, {0x1E, 0x00BE},
    {0x09, 0x005F}, {0x0A, 0x0099}, {0x0B, 0x0018}, {0x0C, 0x0088}, {0x0D, 0x00C3}, {0x0E, 0x0078},
    {0x0F, 0x0012}, {0x10, 0x0039}, {0x11, 0x0077}, {0x03, 0x2922}, {0x04, 0x04A3},
};
// This programme switches to page 1 partway through, so page 1 is selected when it ends.
const SensorRegValue awb_mode3[] = {
    {0xF0, 2},      {0x22, 0xA078}, {0x23, 0xA078}, {0x24, 0x7F00}, {0x28, 0xEA02}, {0x29, 0x867A},
    {0x5E, 0x524C}, {0x5F, 0x2024}, {0x60, 0x0002}, {0x02, 0x00EE}, {0x03, 0x3923}, {0x04, 0x0724},
    {0x09, 0x00C0}, {0x0A, 0x0079}, {0x0B, 0x0004}, {0x0C, 0x005C}, {0x0D, 0x00D9}, {0x0E, 0x0053},
    {0x0F, 0x0021}, {0x10, 0x00A4}, {0x11, 0x00E5}, {0x15, 0x0000}, {0x16, 0x0000}, {0x17, 0x0000},
    {0x18, 0x0000}, {0x19, 0x0000}, {0x1A, 0x0000}, {0x1B, 0x0000}, {0x1C, 0x0000}, {0x1D, 0x0000},
    {0x1E, 0x0000}, {0xF0, 1},      {0x02, 0x00AE}, {0x03, 0x2723}, {0x04, 0x04E4}, {0x09, 0x00BA},
    {0x0A, 0x009B}, {0x0B, 0x0064}, {0x0C, 0x0073}, {0x0D, 0x00A7}, {0x0E, 0x0064}, {0x0F, 0x00A1},
    {0x10, 0x0098}, {0x11, 0x00C1}, {0x15, 0x0059}, {0x16, 0x0008}, {0x17, 0x0004}, {0x18, 0x0035},
    {0x19, 0x0027}, {0x1A, 0x0009}, {0x1B, 0x003E}, {0x1C, 0x0092}, {0x1D, 0x0092}, {0x1E, 0x006A},
    {0x5E, 0x883E}, {0x5F, 0x7823},
};
const SensorRegValue m112_awb_daylight[] = {
    {0xF0, 2},      {0x02, 0x00EE}, {0x15, 0x00C9}, {0x16, 0x005E}, {0x17, 0x009D},
    {0x18, 0x0006}, {0x19, 0x0089}, {0x1A, 0x0012}, {0x1B, 0x00A1}, {0x1C, 0x00E4},
    {0x1D, 0x007A}, {0x1E, 0x0064}, {0x1F, 0x0180}, {0x20, 0xC814}, {0x09, 0x0068},
    {0x0A, 0x002A}, {0x0B, 0x0004}, {0x0C, 0x0093}, {0x0D, 0x0082}, {0x0E, 0x0040},
    {0x0F, 0x005F}, {0x10, 0x004E}, {0x11, 0x005B}, {0x03, 0x291A}, {0x04, 0x02A4},
};

// The count comes from the array's type, so it always matches the list.
template <size_t N> void program(const SensorDesc *d, const SensorRegValue (&list)[N])
{
    sensor_write_list(d, list, N);
}

/* Makes the colour pipeline take a programme over, with the white balance
 * on. Call with page 1 selected. */
void awb_commit(const SensorDesc *d, int a, int first, int second)
{
    // first and second are written 200 ms apart. Then the operating word read before the programme
    // comes back with the white-balance bit 0x0002 forced on.
    wr(d, MT_OPERATING, first);
    cam_sleep_ms(200);
    wr(d, MT_OPERATING, second);
    wr(d, MT_OPERATING, a | 0x0002);
}

// m selects the programme. On mt9m112, 1 uses its own daylight programme and 3 writes nothing.
// Otherwise 1 is daylight, 2 the a-light programme and 3 the third programme. Any other m clears
// the white-balance bit.
int awb_set(const SensorDesc *d, int m, bool m112)
{
    page(d, 1);
    // The operating word is read on page 1 before the programme switches pages, because awb_commit
    // writes it back.
    int a = rd(d, MT_OPERATING);
    if (a < 0)
        return -1;
    if (m112 && m == 1) {
        program(d, m112_awb_daylight);
        // Page 1 again, because the programme ended on page 2.
        page(d, 1);
        awb_commit(d, a, 0xF08E, 0x708E);
    } else if (m112 && m == 3) {
        /* nothing more */
    } else if (m == 1 || m == 2) {
        if (m == 1)
            program(d, awb_daylight);
        else
            program(d, awb_alight);
        page(d, 1);
        awb_commit(d, a, 0xFC8E, 0x748E);
    } else if (m == 3) {
        program(d, awb_mode3);
        page(d, 1); /* once: 0x60 and the commit are both on page 1 */
        wr(d, 0x60, 0x0002);
        awb_commit(d, a, 0xFC8E, 0x748E);
    } else {
        // Only bit 0x0002 is cleared. The rest of the operating word stays as read.
        wr(d, MT_OPERATING, a & ~0x0002);
    }
    return 0;
}

int awb_get(const SensorDesc *d, int *out)
{
    page(d, 1);
    int a = rd(d, MT_OPERATING);
    if (a < 0)
        return -1;
    // With the white-balance bit clear the result is 0, and no further register is read.
    if (!(a & 0x0002)) {
        *out = 0;
        return 0;
    }
    page(d, 2);
    // A page-2 select value of 0x0059 reads as 1 and any other as 2. Page 2 stays selected
    // afterwards.
    int sel = rd(d, MT_AWB_SELECT);
    if (sel < 0)
        return -1;
    *out = sel == 0x0059 ? 1 : 2;
    return 0;
}

/* ---- night: page 2, shutter limit and AE speed ---- */
int night_set(const SensorDesc *d, int on)
{
    page(d, 2);
    int want = on ? 0x0300 : 0x0080;
    // When the limit already has the wanted value, the rest is skipped. A failed read (-1) never
    // matches, so it writes.
    if (rd(d, MT_SHUTTER_LIMIT) == want)
        return 0;
    wr(d, MT_SHUTTER_LIMIT, want);
    wr(d, MT_AE_SPEED, on ? 0x03F9 : 0x03FC);
    /* Let the exposure settle on the new limit. */
    int gate = rd(d, MT_AE_GATE);
    // The gate is zeroed for 50 ms and then put back. If the earlier read failed, it stays at 0.
    wr(d, MT_AE_GATE, 0x0000);
    cam_sleep_ms(50);
    if (gate >= 0)
        wr(d, MT_AE_GATE, gate);
    return 0;
}

int night_get(const SensorDesc *d, int *out)
{
    page(d, 2);
    int v = rd(d, MT_SHUTTER_LIMIT);
    if (v < 0)
        return -1;
    *out = v != 0x0080;
    return 0;
}

// sensor_flag_set reports success even when its read fails, so a missing sensor still returns 0
// here.
int paged_flag_set(const SensorDesc *d, int pg, const SensorFlag &f, int v)
{
    page(d, pg);
    return sensor_flag_set(d, &f, v);
}

int paged_flag_get(const SensorDesc *d, int pg, const SensorFlag &f, int *out)
{
    page(d, pg);
    return sensor_flag_get(d, &f, out);
}

const SensorFlag ae_flag = {MT_OPERATING, 0x4000, 0};
// Mirror and flip are inverted. For example, mirror_set(1) computes on = true != true = false,
// which clears 0x0002.
const SensorFlag mirror_flag = {MT_READ_MODE, 0x0002, 1};
const SensorFlag flip_flag = {MT_READ_MODE, 0x0001, 1};

// out is 1 when "register equals value" agrees with equal_is_one. For mt9m111's ir, equal_is_one
// is false, so any register other than 0x7000 reads as 1.
int equals_get(const SensorDesc *d, int pg, int reg, int value, bool equal_is_one, int *out)
{
    page(d, pg);
    int v = rd(d, reg);
    if (v < 0)
        return -1;
    *out = (v == value) == equal_is_one;
    return 0;
}

int reg_get(const SensorDesc *d, int pg, int reg, int *out)
{
    // A negative pg leaves the current page selected.
    if (pg >= 0)
        page(d, pg);
    int v = rd(d, reg);
    if (v < 0)
        return -1;
    *out = v;
    return 0;
}

/* ---- mt9m112's own rows ---- */
int m112_saturation_set(const SensorDesc *d, int v)
{
    // Values above 100 are ignored with success, and page 1 is not selected.
    if (v > 100)
        return 0;
    page(d, 1);
    // Example: v = 50 gives 0x05. Zero or a negative value gives 0x35, the word that
    // mt9m112_ir_get reads as IR on.
    int s = v <= 0    ? 0x35
            : v <= 9  ? 0x25
            : v <= 19 ? 0x1D
            : v <= 29 ? 0x15
            : v <= 41 ? 0x0D
            : v <= 55 ? 0x05
            : v <= 68 ? 0x4D
            : v <= 81 ? 0x55
                      : 0x2D;
    wr(d, MT_SATURATION, s);
    return 0;
}

int m112_ir_set(const SensorDesc *d, int on)
{
    // IR on drives saturation to 0x35. IR off restores the configured ColorLevel, and a ColorLevel
    // of 0 or less also gives 0x35.
    return m112_saturation_set(
        d, on ? 0 : sensor_number(nvram_safe_get("ImageSource.I0.Sensor.ColorLevel")));
}

int m112_exposure_set(const SensorDesc *d, int e)
{
    // Page 2 is selected before the range check, so even an ignored value leaves page 2 selected.
    page(d, 2);
    if (e < 1 || e > 24)
        return 0;
    // Example: e = 10 writes 0x8000 + 320 = 0x8140, and e = 24 writes 0x8300.
    wr(d, MT_SHUTTER_LIMIT, 0x8000 + 32 * e);
    wr(d, MT_EXPOSURE_ZONE, e == 1 ? 0x0CFF : 0x1CFF);
    return 0;
}

int m112_exposure_get(const SensorDesc *d, int *out)
{
    int v;
    if (reg_get(d, 2, MT_SHUTTER_LIMIT, &v) < 0)
        return -1;
    *out = v / 32;
    return 0;
}

int m112_frequency_set(const SensorDesc *d, int f)
{
    page(d, 2);
    // f == 1 acts only when bit 0 of the flicker register is set: it writes 2, then sets the
    // page-0 shutter width to 0xFFFF, which leaves page 0 selected. 50 writes 1 and 60 writes 3.
    // Any other f writes nothing.
    if (f == 1) {
        int v = rd(d, MT_FLICKER);
        if (v >= 0 && (v & 1)) {
            wr(d, MT_FLICKER, 0x0002);
            cam_sleep_ms(100);
            page(d, 0);
            wr(d, MT_SHUTTER_WIDTH, 0xFFFF);
            cam_sleep_ms(1500);
        }
    } else if (f == 50) {
        wr(d, MT_FLICKER, 0x0001);
    } else if (f == 60) {
        wr(d, MT_FLICKER, 0x0003);
    }
    return 0;
}

int m112_frequency_get(const SensorDesc *d, int *out)
{
    int v;
    if (reg_get(d, 2, MT_FLICKER, &v) < 0)
        return -1;
    *out = (v & 0x8000) ? 60 : 50;
    const char *type = nvram_safe_get("ImageSource.I0.Video.DetectedType");
    // A stored pal or ntsc that disagrees with the reading is rewritten through nvram_set. Any
    // other stored type is left as it is.
    if (!strcasecmp(type, "pal") && *out == 60)
        nvram_set("ImageSource.I0.Video.DetectedType", "ntsc");
    else if (!strcasecmp(type, "ntsc") && *out == 50)
        nvram_set("ImageSource.I0.Video.DetectedType", "pal");
    return 0;
}

} // namespace

/* The handlers of one descriptor, generated over the shared code above. */
#define MICRON_COMMON_OPS(id)                                                                      \
    namespace                                                                                      \
    {                                                                                              \
    const SensorDesc *const id##_d = &sensor_##id;                                                 \
    int id##_brightness_set(int v)                                                                 \
    {                                                                                              \
        page(id##_d, 1);                                                                           \
        return sensor_map_set(id##_d, &brightness_map, v);                                         \
    }                                                                                              \
    int id##_brightness_get(int *v)                                                                \
    {                                                                                              \
        page(id##_d, 1);                                                                           \
        return sensor_map_get(id##_d, &brightness_map, v);                                         \
    }                                                                                              \
    int id##_brightness_inc()                                                                      \
    {                                                                                              \
        page(id##_d, 1);                                                                           \
        return sensor_map_inc(id##_d, &brightness_map);                                            \
    }                                                                                              \
    int id##_brightness_dec()                                                                      \
    {                                                                                              \
        page(id##_d, 1);                                                                           \
        return sensor_map_dec(id##_d, &brightness_map);                                            \
    }                                                                                              \
    int id##_sharpness_get(int *v)                                                                 \
    {                                                                                              \
        return sharpness_get(id##_d, v);                                                           \
    }                                                                                              \
    int id##_sharpness_inc()                                                                       \
    {                                                                                              \
        return sharpness_step(id##_d, 1);                                                          \
    }                                                                                              \
    int id##_sharpness_dec()                                                                       \
    {                                                                                              \
        return sharpness_step(id##_d, -1);                                                         \
    }                                                                                              \
    int id##_ae_set(int v)                                                                         \
    {                                                                                              \
        return paged_flag_set(id##_d, 1, ae_flag, v);                                              \
    }                                                                                              \
    int id##_ae_get(int *v)                                                                        \
    {                                                                                              \
        return paged_flag_get(id##_d, 1, ae_flag, v);                                              \
    }                                                                                              \
    int id##_awb_get(int *v)                                                                       \
    {                                                                                              \
        return awb_get(id##_d, v);                                                                 \
    }                                                                                              \
    int id##_night_set(int v)                                                                      \
    {                                                                                              \
        return night_set(id##_d, v);                                                               \
    }                                                                                              \
    int id##_night_get(int *v)                                                                     \
    {                                                                                              \
        return night_get(id##_d, v);                                                               \
    }                                                                                              \
    int id##_mirror_set(int v)                                                                     \
    {                                                                                              \
        return paged_flag_set(id##_d, 0, mirror_flag, v);                                          \
    }                                                                                              \
    int id##_mirror_get(int *v)                                                                    \
    {                                                                                              \
        return paged_flag_get(id##_d, 0, mirror_flag, v);                                          \
    }                                                                                              \
    int id##_flip_set(int v)                                                                       \
    {                                                                                              \
        return paged_flag_set(id##_d, 0, flip_flag, v);                                            \
    }                                                                                              \
    int id##_flip_get(int *v)                                                                      \
    {                                                                                              \
        return paged_flag_get(id##_d, 0, flip_flag, v);                                            \
    }                                                                                              \
    }

// Each expansion defines id##_d and the shared handlers that the tables below name, so it must
// come before MICRON_M111_OPS(id) or the mt9m112 table. The brightness handlers select page 1
// themselves, because sensor_map_* select no page.
MICRON_COMMON_OPS(mt9m131)
MICRON_COMMON_OPS(mt9m111)
MICRON_COMMON_OPS(mt9m112)

/* mt9m111 and mt9m131: the same rows. */
#define MICRON_M111_OPS(id)                                                                        \
    namespace                                                                                      \
    {                                                                                              \
    int id##_sharpness_set(int v)                                                                  \
    {                                                                                              \
        return sharpness_set(id##_d, v, 0xFFF8);                                                   \
    }                                                                                              \
    int id##_contrast_set(int v)                                                                   \
    {                                                                                              \
        return contrast_set(id##_d, m111_contrast, v);                                             \
    }                                                                                              \
    int id##_contrast_get(int *v)                                                                  \
    {                                                                                              \
        return contrast_get(id##_d, m111_contrast, v);                                             \
    }                                                                                              \
    int id##_contrast_inc()                                                                        \
    {                                                                                              \
        return contrast_step(id##_d, m111_contrast, 1);                                            \
    }                                                                                              \
    int id##_contrast_dec()                                                                        \
    {                                                                                              \
        return contrast_step(id##_d, m111_contrast, -1);                                           \
    }                                                                                              \
    int id##_awb_set(int v)                                                                        \
    {                                                                                              \
        return awb_set(id##_d, v, false);                                                          \
    }                                                                                              \
    int id##_ir_set(int v)                                                                         \
    {                                                                                              \
        page(id##_d, 1);                                                                           \
        wr(id##_d, MT_IR, v ? 0x0001 : 0x7000);                                                    \
        return 0;                                                                                  \
    }                                                                                              \
    int id##_ir_get(int *v)                                                                        \
    {                                                                                              \
        return equals_get(id##_d, 1, MT_IR, 0x7000, false, v);                                     \
    }                                                                                              \
    int id##_video_get(int *v)                                                                     \
    {                                                                                              \
        *v = 1;                                                                                    \
        return 0;                                                                                  \
    }                                                                                              \
    int id##_gain_get(int *v)                                                                      \
    {                                                                                              \
        return reg_get(id##_d, -1, MT_GAIN, v);                                                    \
    }                                                                                              \
    const SensorOp id##_ops[] = {                                                                  \
        MT_ROW_SGID("brightness", id##_brightness),                                                \
        MT_ROW_SGID("sharpness", id##_sharpness),                                                  \
        MT_ROW_SGID("contrast", id##_contrast),                                                    \
        MT_ROW_SG("ae", id##_ae),                                                                  \
        MT_ROW_SG("awb", id##_awb),                                                                \
        MT_ROW_SG("night", id##_night),                                                            \
        MT_ROW_SG("ir", id##_ir),                                                                  \
        MT_ROW_SG("mirror", id##_mirror),                                                          \
        MT_ROW_SG("flip", id##_flip),                                                              \
        MT_ROW_G("video", id##_video),                                                             \
        MT_ROW_G("gain", id##_gain),                                                               \
        {},                                                                                        \
    };                                                                                             \
    }

#define MT_ROW_SGID(n, fn)                                                                         \
    {                                                                                              \
        .name = n, .set = fn##_set, .get = fn##_get, .inc = fn##_inc, .dec = fn##_dec,             \
        .set7 = nullptr                                                                            \
    }
#define MT_ROW_SG(n, fn)                                                                           \
    {                                                                                              \
        .name = n, .set = fn##_set, .get = fn##_get, .inc = nullptr, .dec = nullptr,               \
        .set7 = nullptr                                                                            \
    }
#define MT_ROW_S(n, fn)                                                                            \
    {                                                                                              \
        .name = n, .set = fn##_set, .get = nullptr, .inc = nullptr, .dec = nullptr,                \
        .set7 = nullptr                                                                            \
    }
#define MT_ROW_G(n, fn)                                                                            \
    {                                                                                              \
        .name = n, .set = nullptr, .get = fn##_get, .inc = nullptr, .dec = nullptr,                \
        .set7 = nullptr                                                                            \
    }

MICRON_M111_OPS(mt9m131)
MICRON_M111_OPS(mt9m111)

namespace
{

// The mt9m112 handlers bind their shared helpers to this descriptor instead of a macro expansion.
const SensorDesc *const m112 = &sensor_mt9m112;

int mt9m112_sharpness_set(int v)
{
    // Keeps 0xFFF0, so the low four bits are replaced. sensor_find still compares only the low
    // three.
    return sharpness_set(m112, v, 0xFFF0);
}
int mt9m112_contrast_set(int v)
{
    return contrast_set(m112, m112_contrast, v);
}
int mt9m112_contrast_get(int *v)
{
    return contrast_get(m112, m112_contrast, v);
}
int mt9m112_contrast_inc()
{
    return contrast_step(m112, m112_contrast, 1);
}
int mt9m112_contrast_dec()
{
    return contrast_step(m112, m112_contrast, -1);
}
int mt9m112_awb_set(int v)
{
    return awb_set(m112, v, true);
}
int mt9m112_ir_set(int v)
{
    return m112_ir_set(m112, v);
}
int mt9m112_ir_get(int *v)
{
    // IR reads as on exactly when the saturation register holds 0x35.
    return equals_get(m112, 1, MT_SATURATION, 0x0035, true, v);
}
int mt9m112_saturation_set(int v)
{
    return m112_saturation_set(m112, v);
}
int mt9m112_analog_gain_get(int *v)
{
    return reg_get(m112, 0, MT_ANALOG_GAIN, v);
}
int mt9m112_shutter_width_get(int *v)
{
    return reg_get(m112, 0, MT_SHUTTER_WIDTH, v);
}
int mt9m112_exposure_set(int v)
{
    return m112_exposure_set(m112, v);
}
int mt9m112_exposure_get(int *v)
{
    return m112_exposure_get(m112, v);
}
int mt9m112_frequency_set(int v)
{
    return m112_frequency_set(m112, v);
}
int mt9m112_frequency_get(int *v)
{
    return m112_frequency_get(m112, v);
}

// Lookups walk this table to the empty row and compare names without regard to case.
const SensorOp mt9m112_ops[] = {
    MT_ROW_SGID("brightness", mt9m112_brightness),
    MT_ROW_SGID("sharpness", mt9m112_sharpness),
    MT_ROW_SGID("contrast", mt9m112_contrast),
    MT_ROW_SG("ae", mt9m112_ae),
    MT_ROW_SG("awb", mt9m112_awb),
    MT_ROW_SG("night", mt9m112_night),
    MT_ROW_SG("ir", mt9m112_ir),
    MT_ROW_SG("mirror", mt9m112_mirror),
    MT_ROW_SG("flip", mt9m112_flip),
    MT_ROW_S("saturation", mt9m112_saturation),
    MT_ROW_G("analog_gain", mt9m112_analog_gain),
    MT_ROW_G("shutter_width", mt9m112_shutter_width),
    MT_ROW_SG("exposure", mt9m112_exposure),
    MT_ROW_SG("frequency", mt9m112_frequency),
    {},
};

} // namespace

/* ---- mt9d111: most settings are firmware variables ----
 * On page 1, 0xC6 takes a variable's address and 0xC8 reads or writes its
 * value. */
namespace
{

// Firmware variables are reached through these two page-1 registers, so every var_* call needs
// page 1 selected first.
constexpr int MT_VAR_ADDR = 0xC6, MT_VAR_DATA = 0xC8; /* page 1 */
constexpr int D111_SHARPNESS = 0x36, D111_IR = 0x97;  /* page 1 */
constexpr int VAR_AE_AWB = 0xA102, VAR_AE_REFRESH = 0xA103, VAR_SEQ_STATE = 0xA104;
constexpr int VAR_BRIGHTNESS = 0xA206, VAR_MAX_INDEX = 0xA20D, VAR_EXPOSURE = 0xA20E;
constexpr int VAR_GAIN_LIMIT = 0xA20F, VAR_GAIN_START = 0xA210, VAR_SATURATION = 0xA352;
constexpr int VAR_FLICKER = 0xA404, VAR_GAMMA_A = 0xA743, VAR_GAMMA_B = 0xA744;
constexpr int VAR_CLOCK = 0x273B, VAR_FLICKER_PERIOD = 0x222F;

// The mt9d111 helpers below use this fixed descriptor and take none as a parameter.
const SensorDesc *const d111 = &sensor_mt9d111;

// Later reads and writes of MT_VAR_DATA go to this variable until another address is selected.
void var_select(int addr)
{
    wr(d111, MT_VAR_ADDR, addr);
}

void var_write(int addr, int value)
{
    var_select(addr);
    wr(d111, MT_VAR_DATA, value);
}

int var_read(int addr)
{
    var_select(addr);
    // A failed read gives -1, as rd does.
    return rd(d111, MT_VAR_DATA);
}

/* Makes the firmware take new settings over, then puts back what the
 * sequence may have changed; between (optional) runs just before that. */
void refresh(void (*between)())
{
    // A snapshot taken before the refresh, so it can be restored afterwards. No page is selected
    // here, so callers select page 1.
    int s1 = var_read(VAR_AE_AWB), s2 = var_read(VAR_SEQ_STATE);
    int s3 = var_read(VAR_SATURATION), s4 = rd(d111, D111_SHARPNESS);
    var_select(VAR_AE_REFRESH);
    // The refresh command goes to VAR_AE_REFRESH, selected just above. State 7 writes 5 and waits
    // 500 ms. State 3 writes 6 and then 0, 50 ms apart. Any other state, a failed read included,
    // writes nothing.
    if (s2 == 7) {
        wr(d111, MT_VAR_DATA, 5);
        cam_sleep_ms(500);
    } else if (s2 == 3) {
        wr(d111, MT_VAR_DATA, 6);
        cam_sleep_ms(50);
        wr(d111, MT_VAR_DATA, 0);
    }
    // mt9d111_exposure_set passes exposure_index_off here, so the maximum index is zeroed before
    // the snapshot is restored.
    if (between)
        between();
    // Each value is restored only if its earlier read succeeded.
    if (s1 >= 0)
        var_write(VAR_AE_AWB, s1);
    if (s3 >= 0)
        var_write(VAR_SATURATION, s3);
    if (s4 >= 0)
        wr(d111, D111_SHARPNESS, s4);
}

// Reads and rewrites VAR_AE_AWB with one bit changed. A failed read writes nothing and returns -1.
int d111_var_bit_set(int bit, int on)
{
    page(d111, 1);
    int a = var_read(VAR_AE_AWB);
    if (a < 0)
        return -1;
    page(d111, 1);
    var_write(VAR_AE_AWB, on ? (a | bit) : (a & ~bit));
    return 0;
}

// The get used by operations with nothing to read back. Returning -1 makes sensor_initialize's get
// report no value.
int mt9d111_nothing_stored(int *)
{
    return -1;
}

int mt9d111_mirror_set(int v)
{
    page(d111, 0);
    int r = rd(d111, MT_READ_MODE);
    if (r < 0)
        return -1;
    // On is written as the bit set.
    wr(d111, MT_READ_MODE, v ? (r | 0x0002) : (r & ~0x0002));
    return 0;
}

int mt9d111_flip_set(int v)
{
    page(d111, 0);
    int r = rd(d111, MT_READ_MODE);
    if (r < 0)
        return -1;
    wr(d111, MT_READ_MODE, v ? (r | 0x0001) : (r & ~0x0001));
    return 0;
}

int read_mode_bit_clear(int bit, int *v)
{
    page(d111, 0);
    int r = rd(d111, MT_READ_MODE);
    if (r < 0)
        return -1;
    *v = !(r & bit);
    return 0;
}

int mt9d111_mirror_get(int *v)
{
    return read_mode_bit_clear(0x0002, v);
}

int mt9d111_flip_get(int *v)
{
    return read_mode_bit_clear(0x0001, v);
}

int mt9d111_ae_set(int v)
{
    page(d111, 1);
    int a = var_read(VAR_AE_AWB);
    if (a < 0)
        return -1;
    // Automatic exposure is bit 0x0001 of VAR_AE_AWB. The other bits are kept as read.
    var_write(VAR_AE_AWB, v ? (a | 1) : (a & ~1));
    return 0;
}

int mt9d111_ae_get(int *v)
{
    page(d111, 1);
    int a = var_read(VAR_AE_AWB);
    if (a < 0)
        return -1;
    *v = a & 1;
    return 0;
}

const int d111_sharpness_values[] = {0x1208, 0x1308, 0x1408, 0x1508, 0x1608, 0x1708,
                                     0x2208, 0x2308, 0x2408, 0x2508, 0x2608};

int mt9d111_sharpness_set(int v)
{
    page(d111, 1);
    // Same as v * 11 / 100 over the 11 entries. Example: v = 50 gives entry 5, and v = 99 gives
    // entry 10.
    wr(d111, D111_SHARPNESS, d111_sharpness_values[std::clamp(v, 0, 99) * 44 / 400]);
    return 0;
}

// The inc/dec handler for rows without steps: nothing changes, and success is reported.
int mt9d111_nothing()
{
    return 0;
}

int mt9d111_awb_set(int v)
{
    return d111_var_bit_set(0x0004, v);
}

int mt9d111_awb_get(int *v)
{
    page(d111, 1);
    int a = var_read(VAR_AE_AWB);
    if (a < 0)
        return -1;
    *v = (a & 0x0006) != 0;
    return 0;
}

const int d111_contrast_values[] = {0x02, 0x42, 0x12, 0x22, 0x32};

int mt9d111_contrast_set(int v)
{
    page(d111, 1);
    // Five entries. Example: v = 50 gives entry 2, and v = 99 gives entry 4. Both gamma variables
    // get the same word, and then the firmware refreshes.
    int m = d111_contrast_values[std::clamp(v, 0, 99) * 5 / 100];
    var_write(VAR_GAMMA_A, m);
    var_write(VAR_GAMMA_B, m);
    refresh(nullptr);
    return 0;
}

int mt9d111_ir_set(int v)
{
    page(d111, 1);
    wr(d111, D111_IR, v ? 0x0008 : 0x0000);
    return 0;
}

// Night requests are accepted and ignored.
int mt9d111_night_set(int)
{
    return 0;
}

int mt9d111_brightness_set(int v)
{
    page(d111, 1);
    // The brightness variable is selected before the range check. A value above 100 leaves it
    // selected but unwritten.
    var_select(VAR_BRIGHTNESS);
    if (v > 100)
        return 0;
    // Example: v = 55 gives 70. A negative value gives 30.
    int b = v < 20   ? 30
            : v < 40 ? 50
            : v < 50 ? 60
            : v < 60 ? 70
            : v < 70 ? 90
            : v < 80 ? 110
            : v < 90 ? 130
                     : 150;
    wr(d111, MT_VAR_DATA, b);
    return 0;
}

int mt9d111_saturation_set(int v)
{
    // IR comes on only for a saturation of exactly 0. Any other value switches it off.
    mt9d111_ir_set(v == 0);
    page(d111, 1);
    /* The variable is 16 bits wide: the value is held where its double
     * still fits, and a negative one at 0. */
    var_write(VAR_SATURATION, std::clamp(v, 0, 0x7FFF) * 2);
    return 0;
}

void exposure_index_off()
{
    var_write(VAR_MAX_INDEX, 0);
}

int mt9d111_exposure_set(int v)
{
    page(d111, 1);
    if (v < 1 || v > 24)
        return 0;
    // The maximum index is raised to 24 before the exposure goes in. The refresh then zeroes it
    // again through exposure_index_off.
    var_write(VAR_MAX_INDEX, 24);
    var_write(VAR_EXPOSURE, v);
    refresh(exposure_index_off);
    return 0;
}

int mt9d111_frequency_set(int f)
{
    page(d111, 1);
    // A failed clock read (-1) counts as a clock other than 0x02D4.
    int r = var_read(VAR_CLOCK);
    var_select(VAR_FLICKER);
    // Only 50 and 60 change the flicker setting. Any other f, such as 1, still reapplies the
    // maximum exposure below.
    if (f == 50 || f == 60) {
        wr(d111, MT_VAR_DATA, f == 50 ? 0xC0 : 0x80);
        int b = f == 50 ? (r == 0x02D4 ? 0xFD : 0xBC) : (r == 0x02D4 ? 0xD3 : 0x9C);
        var_write(VAR_FLICKER_PERIOD, b);
    }
    // The configured MaxExposure is applied again. A value outside 1..24 is ignored by
    // mt9d111_exposure_set.
    mt9d111_exposure_set(sensor_number(nvram_safe_get("ImageSource.I0.Sensor.MaxExposure")));
    return 0;
}

int mt9d111_frequency_get(int *v)
{
    page(d111, 1);
    int f = var_read(VAR_FLICKER);
    if (f < 0)
        return -1;
    *v = (f & 0x20) ? 50 : 60;
    return 0;
}

int mt9d111_burnin_set(int t)
{
    int a, c, b, e;
    // Only t == 1 selects page 1 before the var_write calls below. The other cases write with
    // whichever page the last command left.
    if (t == 1) {
        mt9d111_exposure_set(24);
        page(d111, 1);
        a = 0xFF, c = 0xFF, b = 24, e = 0;
    } else if (t == 2) {
        a = 0x60, c = 0x60, b = 12, e = 0;
    } else if (t == 3) {
        a = 0x10, c = 0x10, b = 1, e = 0;
    } else {
        // Any t other than 1, 2 or 3 turns automatic exposure back on (e = 1). The three numbered
        // cases leave it off.
        a = 0x60, c = 0x10, b = 8, e = 1;
    }
    var_write(VAR_GAIN_START, a);
    var_write(VAR_GAIN_LIMIT, c);
    // The refresh inside mt9d111_exposure_set zeroes the maximum index, so it is written again
    // afterwards, and then there is a one-second wait before automatic exposure is set.
    mt9d111_exposure_set(b);
    var_write(VAR_MAX_INDEX, b);
    cam_sleep_ms(1000);
    mt9d111_ae_set(e);
    return 0;
}

#define D111_ROW(n, s, g, i, dd)                                                                   \
    {                                                                                              \
        .name = n, .set = s, .get = g, .inc = i, .dec = dd, .set7 = nullptr                        \
    }

// Rows whose get is mt9d111_nothing_stored answer every read with -1. Rows with a null get or set
// have no such handler.
const SensorOp mt9d111_ops[] = {
    D111_ROW("mirror", mt9d111_mirror_set, mt9d111_mirror_get, nullptr, nullptr),
    D111_ROW("flip", mt9d111_flip_set, mt9d111_flip_get, nullptr, nullptr),
    D111_ROW("ae", mt9d111_ae_set, mt9d111_ae_get, nullptr, nullptr),
    D111_ROW("sharpness", mt9d111_sharpness_set, mt9d111_nothing_stored, mt9d111_nothing,
             mt9d111_nothing),
    D111_ROW("awb", mt9d111_awb_set, mt9d111_awb_get, nullptr, nullptr),
    D111_ROW("contrast", mt9d111_contrast_set, mt9d111_nothing_stored, mt9d111_nothing,
             mt9d111_nothing),
    D111_ROW("ir", mt9d111_ir_set, mt9d111_nothing_stored, nullptr, nullptr),
    D111_ROW("night", mt9d111_night_set, mt9d111_nothing_stored, nullptr, nullptr),
    D111_ROW("brightness", mt9d111_brightness_set, mt9d111_nothing_stored, mt9d111_nothing,
             mt9d111_nothing),
    D111_ROW("saturation", mt9d111_saturation_set, nullptr, nullptr, nullptr),
    D111_ROW("exposure", mt9d111_exposure_set, nullptr, nullptr, nullptr),
    D111_ROW("frequency", mt9d111_frequency_set, mt9d111_frequency_get, nullptr, nullptr),
    D111_ROW("burnin", mt9d111_burnin_set, mt9d111_frequency_get, nullptr, nullptr),
    {},
};

} // namespace

/* mt9m131: its start hook and electronic PTZ live in mt9m131_eptz.cpp. */
extern "C" int mt9m131_start(void);
extern "C" const EptzOp mt9m131_eptz[];
// mt9m131 is the only descriptor here with a start hook and an EPTZ table.
extern "C" const SensorDesc sensor_mt9m131 = {
    .name = "mt9m131",
    .start = mt9m131_start,
    .open = i2c_bind_open,
    .read = mt_0x90_read,
    .write = mt_0x90_write,
    .close = i2c_bind_close,
    .ops = mt9m131_ops,
    .eptz = mt9m131_eptz,
};
SENSOR_I2C_DESC(mt9m111, mt_0xba)
SENSOR_I2C_DESC(mt9m112, mt_0x90)
SENSOR_I2C_DESC(mt9d111, mt_0x90)
