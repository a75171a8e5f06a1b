// OmniVision sensors: ov7670, ov7725 and ov10620 at 0x42, ov9655 and ov9710
// at 0x60, 8-bit registers and values.
#include <algorithm>

#include <cambase/base.h>
#include <regvisor/i2c_access.h>
#include <regvisor/sensor.h>

namespace
{

/* ---- register helpers ---- */

int rd(const SensorDesc *d, int reg)
{
    // Returns the register's low byte, 0 to 255, or -1 when the read fails. Callers only test for
    // a negative result, and the mask keeps -1 from being a register value.
    int v = -1;
    return d->read(reg, &v) < 0 ? -1 : v & 0xFF;
}

// Only the low byte is written. The write's result is dropped, so no helper built on this one can
// report a failed write.
void wr(const SensorDesc *d, int reg, int value)
{
    d->write(reg, value & 0xFF);
}

/* Read-modify-write of some bits; nothing is written when the read fails. */
void rmw(const SensorDesc *d, int reg, int bits, bool on)
{
    // For example, with register value 0x13 and bits 0x05, on writes 0x17 and off writes 0x12. The
    // read must succeed before anything is written.
    int v = rd(d, reg);
    if (v >= 0)
        wr(d, reg, on ? (v | bits) : (v & ~bits));
}

/* 1 when any of the bits is set. */
int bit_get(const SensorDesc *d, int reg, int bits, int *out)
{
    // On a failed read *out is left as it was and -1 is returned.
    int v = rd(d, reg);
    if (v < 0)
        return -1;
    *out = (v & bits) ? 1 : 0;
    return 0;
}

/* ---- shapes of the operations that differ only in registers and values ---- */

/* Set: one register gets one value for on and another for off. */
struct OvChoice {
    // The register to write and the two whole-byte values. The whole register is replaced, not
    // some of its bits.
    int reg;
    int on, off;
};

int choice_set(const SensorDesc *d, const OvChoice &c, int v)
{
    // Any non-zero v selects on. The result is always 0, because wr reports nothing.
    wr(d, c.reg, v ? c.on : c.off);
    return 0;
}

/* Get: yes when the register reads exactly value, else no. */
struct OvEquals {
    // The register, the value it must match in full, and the two results: yes for a match, no for
    // anything else.
    int reg;
    int value;
    int yes, no;
};

int equals_get(const SensorDesc *d, const OvEquals &e, int *out)
{
    // The whole byte is compared, not a masked bit. A register holding value plus any other set
    // bit reads as no.
    int v = rd(d, e.reg);
    if (v < 0)
        return -1;
    *out = v == e.value ? e.yes : e.no;
    return 0;
}

/* Get: the register as a percentage of its full scale. */
struct OvScaled {
    int reg;
    int full;
};

// The register and the raw reading that counts as 100 percent.
int scaled_get(const SensorDesc *d, const OvScaled &sc, int *out)
{
    int v = rd(d, sc.reg);
    if (v < 0)
        return -1;
    *out = v * 100 / sc.full;
    return 0;
}

/* The AGC ceilings 2x to 128x; -1 for any other value. */
int agc_index(int v)
{
    // Only exact matches count. For example, 16 gives index 3, while 10 or 256 give -1.
    static const int levels[] = {2, 4, 8, 16, 32, 64, 128};
    for (int i = 0; i < 7; i++)
        if (levels[i] == v)
            return i;
    return -1;
}

/* Set: the ceilings 2x to 128x as seven values of one register (any other
 * value writes nothing there), then a fixed programme for every value. */
struct OvAgc {
    int reg;
    // The register byte for each ceiling, in the order of agc_index.
    int values[7];
    const SensorRegValue *then;
    size_t then_count;
};

int agc_set(const SensorDesc *d, const OvAgc &a, int v)
{
    // With ov7670_agc, v = 16 finds index 3 and writes 0x38 to 0x14. v = 10 writes nothing to
    // 0x14, but the then list still runs.
    int i = agc_index(v);
    if (i >= 0)
        wr(d, a.reg, a.values[i]);
    if (a.then)
        sensor_write_list(d, a.then, a.then_count);
    return 0;
}

/* Outdoor mode: a flag bit; switching it off also steps a second register
 * from one value to another 200 ms apart. */
struct OvOutdoor {
    // The flag's register and bits, the register to step, and the values it takes in turn.
    SensorFlag flag;
    int step_reg;
    int first, second;
};

int outdoor_set(const SensorDesc *d, const OvOutdoor &o, int v)
{
    // Only the flag's register and bits are used here. The get that OUTDOOR_OPS generates passes
    // the whole flag to sensor_flag_get.
    rmw(d, o.flag.reg, o.flag.bits, v != 0);
    if (!v) {
        wr(d, o.step_reg, o.first);
        // The second value is written only after the 200 ms pause. Turning the mode on skips the
        // stepping.
        cam_sleep_ms(200);
        wr(d, o.step_reg, o.second);
    }
    return 0;
}

// Turns a 0 to 100 percentage into a table index. Clamping to 99 keeps the index below n. For
// example, v = 100 with n = 21 gives 99 * 21 / 100 = 20, the last entry, and v = 50 with n = 12
// gives 6.
int map_index(int v, int n)
{
    return std::clamp(v, 0, 99) * n / 100;
}

// A get that always fails. It fills table rows whose setting cannot be read back.
int nothing_stored(int *)
{
    return -1;
}

// Generates set, get, inc and dec wrappers bound to one descriptor and one SensorValueMap. Their
// signatures fit the SensorOp slots, and their names fit ROW_SGID.
#define MAP_OPS(fn, desc, map)                                                                     \
    int fn##_set(int v)                                                                            \
    {                                                                                              \
        return sensor_map_set(&desc, &map, v);                                                     \
    }                                                                                              \
    int fn##_get(int *v)                                                                           \
    {                                                                                              \
        return sensor_map_get(&desc, &map, v);                                                     \
    }                                                                                              \
    int fn##_inc()                                                                                 \
    {                                                                                              \
        return sensor_map_inc(&desc, &map);                                                        \
    }                                                                                              \
    int fn##_dec()                                                                                 \
    {                                                                                              \
        return sensor_map_dec(&desc, &map);                                                        \
    }
// Set and get wrappers for a single SensorFlag, named to fit ROW_SG.
#define FLAG_OPS(fn, desc, flag)                                                                   \
    int fn##_set(int v)                                                                            \
    {                                                                                              \
        return sensor_flag_set(&desc, &flag, v);                                                   \
    }                                                                                              \
    int fn##_get(int *v)                                                                           \
    {                                                                                              \
        return sensor_flag_get(&desc, &flag, v);                                                   \
    }

// The shape macros below each bind one descriptor and one constant to a helper above. Each one
// generates only the set or only the get, so a setting can pair two shapes under one prefix.
#define CHOICE_SET(fn, desc, choice)                                                               \
    int fn##_set(int v)                                                                            \
    {                                                                                              \
        return choice_set(&desc, choice, v);                                                       \
    }
#define EQUALS_GET(fn, desc, equals)                                                               \
    int fn##_get(int *v)                                                                           \
    {                                                                                              \
        return equals_get(&desc, equals, v);                                                       \
    }
#define SCALED_GET(fn, desc, scaled)                                                               \
    int fn##_get(int *v)                                                                           \
    {                                                                                              \
        return scaled_get(&desc, scaled, v);                                                       \
    }
#define BIT_GET(fn, desc, flag)                                                                    \
    int fn##_get(int *v)                                                                           \
    {                                                                                              \
        return sensor_flag_get(&desc, &flag, v);                                                   \
    }
#define AGC_SET(fn, desc, agc)                                                                     \
    int fn##_set(int v)                                                                            \
    {                                                                                              \
        return agc_set(&desc, agc, v);                                                             \
    }
#define OUTDOOR_OPS(fn, desc, outdoor)                                                             \
    int fn##_set(int v)                                                                            \
    {                                                                                              \
        return outdoor_set(&desc, outdoor, v);                                                     \
    }                                                                                              \
    int fn##_get(int *v)                                                                           \
    {                                                                                              \
        return sensor_flag_get(&desc, &outdoor.flag, v);                                           \
    }

// Each ROW macro takes the prefix used with the wrapper macros and needs the matching fn_set,
// fn_get, fn_inc or fn_dec to exist. Slots a row leaves out are null. No row in this file fills
// set7.
#define ROW_SGID(n, fn)                                                                            \
    {                                                                                              \
        .name = n, .set = fn##_set, .get = fn##_get, .inc = fn##_inc, .dec = fn##_dec,             \
        .set7 = nullptr                                                                            \
    }
#define ROW_SG(n, fn)                                                                              \
    {                                                                                              \
        .name = n, .set = fn##_set, .get = fn##_get, .inc = nullptr, .dec = nullptr,               \
        .set7 = nullptr                                                                            \
    }
#define ROW_S(n, fn)                                                                               \
    {                                                                                              \
        .name = n, .set = fn##_set, .get = nullptr, .inc = nullptr, .dec = nullptr,                \
        .set7 = nullptr                                                                            \
    }
#define ROW_G(n, fn)                                                                               \
    {                                                                                              \
        .name = n, .set = nullptr, .get = fn##_get, .inc = nullptr, .dec = nullptr,                \
        .set7 = nullptr                                                                            \
    }

/* ======================= ov7670 ======================= */

const SensorDesc &OV7670 = sensor_ov7670;

// There are 21 entries. map_index(50, 21) = 10 selects the middle entry, 0x80, and the entries on
// either side step away from it.
const int ov7670_brightness_map[] = {0xAC, 0xA8, 0xA4, 0xA0, 0x98, 0x94, 0x90,
                                     0x8C, 0x88, 0x84, 0x80, 0x04, 0x08, 0x0C,
                                     0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x28};
const int ov7670_contrast_map[] = {0x2C, 0x2E, 0x30, 0x32, 0x34, 0x36, 0x38, 0x3A, 0x3C, 0x3E, 0x40,
                                   0x42, 0x44, 0x46, 0x48, 0x4A, 0x4C, 0x4E, 0x50, 0x52, 0x54};
const int ov7670_sharpness_map[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
// Register 0x55 with its 21-entry table. The generic sensor_map_* calls use the count to scale
// percentages.
const SensorValueMap ov7670_brightness = {0x55, ov7670_brightness_map, 21, 0xFF};
const SensorValueMap ov7670_contrast = {0x56, ov7670_contrast_map, 21, 0xFF};
const SensorValueMap ov7670_sharpness = {0x75, ov7670_sharpness_map, 7, 0xFF};
// Two bits, so a set changes both of them together.
const SensorFlag ov7670_ae = {0x13, 0x05, 0};
const SensorFlag ov7670_awb = {0x13, 0x02, 0};
const SensorFlag ov7670_mirror = {0x1E, 0x20, 0};
const SensorFlag ov7670_flip = {0x1E, 0x10, 0};

MAP_OPS(ov7670_bri, OV7670, ov7670_brightness)
MAP_OPS(ov7670_con, OV7670, ov7670_contrast)
MAP_OPS(ov7670_sha, OV7670, ov7670_sharpness)
FLAG_OPS(ov7670_ae, OV7670, ov7670_ae)
FLAG_OPS(ov7670_awb, OV7670, ov7670_awb)
FLAG_OPS(ov7670_mir, OV7670, ov7670_mirror)
FLAG_OPS(ov7670_flp, OV7670, ov7670_flip)

/* Antiblooming is the same on ov7670 and ov9655. */
const OvChoice antiblooming = {0x0D, 0x80, 0x40};
// The get reports 1 only when 0x0D holds exactly 0x80. The off value 0x40, or any other byte,
// reads as 0.
const OvEquals antiblooming_on = {0x0D, 0x80, 1, 0};
CHOICE_SET(ov7670_ab, OV7670, antiblooming)
EQUALS_GET(ov7670_ab, OV7670, antiblooming_on)

int ov7670_night_set(int v)
{
    // If the read fails, nothing is written and 0 is still returned.
    int r = rd(&OV7670, 0x3B);
    if (r < 0)
        return 0;
    if (v) {
        // Keeps the low five bits and sets the top two. For example, 0x3A becomes 0xDA.
        wr(&OV7670, 0x3B, (r & 0x1F) | 0xC0);
    } else {
        // Off keeps the low five bits, so 0x3A becomes 0x1A, and then zeroes 0x2D and 0x2E.
        wr(&OV7670, 0x3B, r & 0x1F);
        wr(&OV7670, 0x2D, 0x00);
        wr(&OV7670, 0x2E, 0x00);
    }
    return 0;
}
// The get looks only at bit 0x80, although the set writes both top bits.
const SensorFlag ov7670_night = {0x3B, 0x80, 0};
BIT_GET(ov7670_night, OV7670, ov7670_night)

int ov7670_freq_set(int v)
{
    // The bit is set only for exactly 50. Any other value, not just 60, clears it.
    rmw(&OV7670, 0x3B, 0x08, v == 50);
    return 0;
}
int ov7670_freq_get(int *v)
{
    // The read only detects failure. Once it succeeds, the result is 60 whatever the register
    // holds.
    if (rd(&OV7670, 0x3B) < 0)
        return -1;
    *v = 60;
    return 0;
}

// The on and off lists cover the same seven registers, so either list fully replaces what the
// other wrote.
const SensorRegValue ov7670_ir_on[] = {{0x4F, 0x00}, {0x50, 0x00}, {0x51, 0x00}, {0x52, 0x00},
                                       {0x53, 0x00}, {0x54, 0x00}, {0x58, 0x00}};
const SensorRegValue ov7670_ir_off[] = {{0x4F, 0x63}, {0x50, 0x40}, {0x51, 0x22}, {0x52, 0x18},
                                        {0x53, 0x50}, {0x54, 0x68}, {0x58, 0x1E}};
int ov7670_ir_set(int v)
{
    // This set passes on sensor_write_list's result, while most sets here always return 0.
    return v ? sensor_write_list(&OV7670, ov7670_ir_on, 7)
             : sensor_write_list(&OV7670, ov7670_ir_off, 7);
}
// The get reports 50 only when 0x3B holds exactly 0x08, and 60 otherwise.
const OvEquals ov7670_ir = {0x3B, 0x08, 50, 60};
// 0 when 0x3B reads 0x00, otherwise 1.
const OvEquals ov7670_video = {0x3B, 0x00, 0, 1};
// The full scale is 255. For example, a reading of 0x80 gives 12800 / 255 = 50.
const OvScaled ov7670_gain = {0x00, 255};
// No then list, so an unmatched ceiling writes nothing at all.
const OvAgc ov7670_agc = {0x14, {0x08, 0x18, 0x28, 0x38, 0x48, 0x58, 0x68}, nullptr, 0};
// Bit 0x02 of 0x3B. Turning it off steps 0x0D from 0x40 to 0x80.
const OvOutdoor ov7670_outdoor = {{0x3B, 0x02, 0}, 0x0D, 0x40, 0x80};
EQUALS_GET(ov7670_ir, OV7670, ov7670_ir)
EQUALS_GET(ov7670_video, OV7670, ov7670_video)
SCALED_GET(ov7670_gain, OV7670, ov7670_gain)
AGC_SET(ov7670_agc, OV7670, ov7670_agc)
OUTDOOR_OPS(ov7670_outdoor, OV7670, ov7670_outdoor)

const SensorOp ov7670_ops[] = {
    ROW_SGID("brightness", ov7670_bri),
    ROW_SGID("contrast", ov7670_con),
    ROW_SGID("sharpness", ov7670_sha),
    ROW_SG("ae", ov7670_ae),
    ROW_SG("awb", ov7670_awb),
    ROW_SG("antiblooming", ov7670_ab),
    ROW_SG("mirror", ov7670_mir),
    ROW_SG("flip", ov7670_flp),
    ROW_SG("night", ov7670_night),
    ROW_SG("frequency", ov7670_freq),
    ROW_SG("ir", ov7670_ir),
    ROW_G("video", ov7670_video),
    ROW_G("gain", ov7670_gain),
    {.name = "agc",
     .set = ov7670_agc_set,
     .get = nothing_stored,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = nullptr},
    ROW_SG("outdoor", ov7670_outdoor),
    {},
};

/* ======================= ov7725 ======================= */

const SensorDesc &OV7725 = sensor_ov7725;

// There are 21 entries. Index 10, which v = 50 selects, is 0x1C.
const int ov7725_brightness_map[] = {0x9B, 0x98, 0x94, 0x90, 0x8C, 0x88, 0x84,
                                     0x80, 0x08, 0x12, 0x1C, 0x26, 0x30, 0x3A,
                                     0x42, 0x4A, 0x50, 0x56, 0x5B, 0x60, 0x64};
const int ov7725_contrast_map[] = {0x02, 0x05, 0x08, 0x0B, 0x0E, 0x11, 0x14, 0x17, 0x1A, 0x1D, 0x20,
                                   0x23, 0x26, 0x29, 0x2C, 0x2F, 0x32, 0x35, 0x38, 0x3B, 0x3E};
const int ov7725_sharpness_map[] = {0x01, 0x03, 0x05, 0x06, 0x07, 0x08, 0x09};
// There are 12 entries. Lookups by value stop at the first match.
const int ov7725_saturation_map[] = {0x00, 0x0C, 0x18, 0x24, 0x30, 0x40,
                                     0x4C, 0x4C, 0x58, 0x64, 0x70, 0x7C};
// The brightness get, inc and dec use this map on 0x9B alone. Only ov7725_bri_set also writes
// 0xAB.
const SensorValueMap ov7725_brightness = {0x9B, ov7725_brightness_map, 21, 0xFF};
const SensorValueMap ov7725_contrast = {0x9C, ov7725_contrast_map, 21, 0xFF};
const SensorValueMap ov7725_sharpness = {0x8F, ov7725_sharpness_map, 7, 0xFF};
const SensorValueMap ov7725_saturation = {0xA7, ov7725_saturation_map, 12, 0xFF};
const SensorFlag ov7725_ae = {0x13, 0x01, 0};
const SensorFlag ov7725_awb = {0x13, 0x02, 0};
// The third field is 1 here, while the ov7725 AE and AWB flags use 0. sensor_flag_set and
// sensor_flag_get read it.
const SensorFlag ov7725_mirror = {0x0C, 0x40, 1};
const SensorFlag ov7725_flip = {0x0C, 0x80, 1};

/* The sign of the brightness offset lives in 0xAB: 08 below the middle. */
int ov7725_bri_set(int v)
{
    // For example, v = 30 gives i = 6, which writes 0x08 to 0xAB and 0x84 to 0x9B. v = 50 gives i
    // = 10, which writes 0x06 and 0x1C. Index 7, 0x80, is the last that takes 0x08.
    int i = map_index(v, 21);
    wr(&OV7725, 0xAB, i <= 7 ? 0x08 : 0x06);
    wr(&OV7725, 0x9B, ov7725_brightness_map[i]);
    return 0;
}
int ov7725_bri_get(int *v)
{
    return sensor_map_get(&OV7725, &ov7725_brightness, v);
}
int ov7725_bri_inc()
{
    return sensor_map_inc(&OV7725, &ov7725_brightness);
}
int ov7725_bri_dec()
{
    return sensor_map_dec(&OV7725, &ov7725_brightness);
}
MAP_OPS(ov7725_con, OV7725, ov7725_contrast)
MAP_OPS(ov7725_sha, OV7725, ov7725_sharpness)

/* Saturation drives both colour gains, 0xA7 and 0xA8. */
void ov7725_sat_write(int value)
{
    // The same byte goes to both registers. A reading of 0xA7 therefore stands for both.
    wr(&OV7725, 0xA7, value);
    wr(&OV7725, 0xA8, value);
}
int ov7725_sat_index()
{
    // -1 when the read fails or 0xA7 holds no table value. Otherwise the first position whose
    // entry matches.
    int r = rd(&OV7725, 0xA7);
    for (int i = 0; r >= 0 && i < 12; i++)
        if (ov7725_saturation_map[i] == r)
            return i;
    return -1;
}
int ov7725_sat_set(int v)
{
    // Bit 0x02 of 0xA6 is set before the value is written. For example, v = 50 gives index 6, and
    // 0x4C goes to both registers.
    rmw(&OV7725, 0xA6, 0x02, true);
    ov7725_sat_write(ov7725_saturation_map[map_index(v, 12)]);
    return 0;
}
int ov7725_sat_get(int *v)
{
    // Reads only 0xA7 through the generic map.
    return sensor_map_get(&OV7725, &ov7725_saturation, v);
}
int ov7725_sat_inc()
{
    // Stays put at index 11 or when the lookup fails. The result is 0 either way.
    int i = ov7725_sat_index();
    if (i >= 0 && i + 1 < 12)
        ov7725_sat_write(ov7725_saturation_map[i + 1]);
    return 0;
}
int ov7725_sat_dec()
{
    int i = ov7725_sat_index();
    // Stays put at index 0 or when the lookup fails.
    if (i >= 1)
        ov7725_sat_write(ov7725_saturation_map[i - 1]);
    return 0;
}

FLAG_OPS(ov7725_ae, OV7725, ov7725_ae)
FLAG_OPS(ov7725_awb, OV7725, ov7725_awb)
FLAG_OPS(ov7725_mir, OV7725, ov7725_mirror)
FLAG_OPS(ov7725_flp, OV7725, ov7725_flip)

int ov7725_ab_set(int)
{
    return 0;
}

int ov7725_night_set(int v)
{
    // Writes 0x0E whole. Off also zeroes 0x2E and then 0x2D.
    if (v) {
        wr(&OV7725, 0x0E, 0xE5);
    } else {
        wr(&OV7725, 0x0E, 0x79);
        wr(&OV7725, 0x2E, 0x00);
        wr(&OV7725, 0x2D, 0x00);
    }
    return 0;
}
// The get reports 1 only when 0x0E holds exactly 0xE5, the value the on branch writes.
const OvEquals ov7725_night = {0x0E, 0xE5, 1, 0};
EQUALS_GET(ov7725_night, OV7725, ov7725_night)

const SensorRegValue ov7725_50hz[] = {{0x11, 0x01}, {0x22, 0x99}, {0x23, 0x02}};
// Both lists write the same 0x11 value and differ in 0x22 and 0x23. A value other than 50 or 60
// writes nothing and still returns 0.
const SensorRegValue ov7725_60hz[] = {{0x11, 0x01}, {0x22, 0x7F}, {0x23, 0x03}};
int ov7725_freq_set(int v)
{
    if (v == 50)
        sensor_write_list(&OV7725, ov7725_50hz, 3);
    else if (v == 60)
        sensor_write_list(&OV7725, ov7725_60hz, 3);
    return 0;
}
// 50 when 0x22 holds exactly 0x99, the 50 Hz value, otherwise 60.
const OvEquals ov7725_freq = {0x22, 0x99, 50, 60};
EQUALS_GET(ov7725_freq, OV7725, ov7725_freq)

const OvChoice ov7725_ir = {0xA6, 0x24, 0x04};
// The get compares 0x3B: exactly 0x08 gives 50, anything else 60.
const OvEquals ov7725_ir_50hz = {0x3B, 0x08, 50, 60};
CHOICE_SET(ov7725_ir, OV7725, ov7725_ir)
EQUALS_GET(ov7725_ir, OV7725, ov7725_ir_50hz)

int always_video_get(int *v)
{
    *v = 1;
    return 0;
}
// The full scale is 31. For example, 16 reads as 51.
const OvScaled ov7725_gain = {0x00, 31};
const OvAgc ov7725_agc = {0x14, {0x01, 0x11, 0x21, 0x31, 0x41, 0x51, 0x61}, nullptr, 0};
// Bit 0x10 of 0x13. Turning it off steps 0x0D from 0x00 to 0x41.
const OvOutdoor ov7725_outdoor = {{0x13, 0x10, 0}, 0x0D, 0x00, 0x41};
SCALED_GET(ov7725_gain, OV7725, ov7725_gain)
AGC_SET(ov7725_agc, OV7725, ov7725_agc)
OUTDOOR_OPS(ov7725_outdoor, OV7725, ov7725_outdoor)

const SensorOp ov7725_ops[] = {
    ROW_SGID("brightness", ov7725_bri),
    ROW_SGID("contrast", ov7725_con),
    ROW_SGID("sharpness", ov7725_sha),
    ROW_SGID("saturation", ov7725_sat),
    ROW_SG("ae", ov7725_ae),
    ROW_SG("awb", ov7725_awb),
    {.name = "antiblooming",
     .set = ov7725_ab_set,
     .get = nothing_stored,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = nullptr},
    ROW_SG("mirror", ov7725_mir),
    ROW_SG("flip", ov7725_flp),
    ROW_SG("night", ov7725_night),
    ROW_SG("frequency", ov7725_freq),
    ROW_SG("ir", ov7725_ir),
    {.name = "video",
     .set = nullptr,
     .get = always_video_get,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = nullptr},
    ROW_G("gain", ov7725_gain),
    {.name = "agc",
     .set = ov7725_agc_set,
     .get = nothing_stored,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = nullptr},
    ROW_SG("outdoor", ov7725_outdoor),
    {},
};

/* ======================= ov9655 ======================= */

const SensorDesc &OV9655 = sensor_ov9655;

// There are 22 entries. map_index(50, 22) = 11 picks 0x00, and v = 99 picks index 21, 0x78.
const int ov9655_brightness_map[] = {0xFF, 0xF3, 0xE7, 0xDB, 0xCF, 0xC3, 0xB7, 0xAB,
                                     0x9F, 0x93, 0x87, 0x00, 0x0C, 0x18, 0x24, 0x30,
                                     0x3C, 0x48, 0x54, 0x60, 0x6C, 0x78};
// There are 23 entries. v = 50 gives index 11, 0x54.
const int ov9655_contrast_map[] = {0x0A, 0x10, 0x16, 0x1C, 0x22, 0x28, 0x2E, 0x34,
                                   0x3A, 0x40, 0x48, 0x54, 0x60, 0x6C, 0x78, 0x87,
                                   0x93, 0x9F, 0xAB, 0xB7, 0xC3, 0xCF, 0xDB};
const int ov9655_sharpness_map[] = {0x00, 0x02, 0x04, 0x0C, 0x10};
const SensorValueMap ov9655_brightness = {0x55, ov9655_brightness_map, 22, 0xFF};
const SensorValueMap ov9655_contrast = {0x56, ov9655_contrast_map, 23, 0xFF};
const SensorFlag ov9655_mirror = {0x1E, 0x20, 0};
const SensorFlag ov9655_flip = {0x1E, 0x10, 0};

MAP_OPS(ov9655_bri, OV9655, ov9655_brightness)
MAP_OPS(ov9655_con, OV9655, ov9655_contrast)

/* Sharpness: 0x3F carries the level with bit 6 (manual) set; bit 6 of 0x42
 * (automatic sharpness) is cleared first. */
int ov9655_sha_index()
{
    // Bit 0x40 is masked off before the comparison, so 0x44 matches entry 0x04, index 2. Returns
    // -1 on a failed read or no match.
    int r = rd(&OV9655, 0x3F);
    for (int i = 0; r >= 0 && i < 5; i++)
        if (ov9655_sharpness_map[i] == (r & ~0x40))
            return i;
    return -1;
}
void ov9655_sha_write(int i)
{
    // Auto sharpness in 0x42 is cleared first. Then the level goes to 0x3F with bit 0x40 set, so
    // index 3 writes 0x4C.
    rmw(&OV9655, 0x42, 0x40, false);
    wr(&OV9655, 0x3F, ov9655_sharpness_map[i] | 0x40);
}
int ov9655_sha_set(int v)
{
    ov9655_sha_write(map_index(v, 5));
    return 0;
}
int ov9655_sha_get(int *v)
{
    // Index times 100 over 5: index 2 reads as 40, and the top index 4 reads as 80.
    int i = ov9655_sha_index();
    if (i < 0)
        return -1;
    *v = i * 100 / 5;
    return 0;
}
int ov9655_sha_inc()
{
    int i = ov9655_sha_index();
    // Stays at the top index 4. Every inc or dec also clears bit 0x40 of 0x42 through the write.
    if (i >= 0 && i + 1 < 5)
        ov9655_sha_write(i + 1);
    return 0;
}
int ov9655_sha_dec()
{
    int i = ov9655_sha_index();
    if (i >= 1)
        ov9655_sha_write(i - 1);
    return 0;
}

int ov9655_ae_set(int v)
{
    // Sets or clears both bits 0x05. The get below reads only 0x01.
    rmw(&OV9655, 0x13, 0x05, v != 0);
    return 0;
}
const SensorFlag ov9655_ae = {0x13, 0x01, 0};
BIT_GET(ov9655_ae, OV9655, ov9655_ae)

int ov9655_awb_set(int m)
{
    // If the read fails, nothing is written. Mode 1 sets bit 0x02 of 0x13 and writes 0x9E to 0x6F,
    // and mode 2 writes 0x9F instead. Mode 0 clears the bit. Any other non-zero mode, such as 3,
    // first writes r | 0x02 and then r & ~0x02, so it ends with the bit cleared.
    int r = rd(&OV9655, 0x13);
    if (r < 0)
        return 0;
    if (m)
        wr(&OV9655, 0x13, r | 0x02);
    if (m == 1)
        wr(&OV9655, 0x6F, 0x9E);
    else if (m == 2)
        wr(&OV9655, 0x6F, 0x9F);
    else
        wr(&OV9655, 0x13, r & ~0x02);
    return 0;
}
// The get reports only whether bit 0x02 is set, not which mode chose it.
const SensorFlag ov9655_awb = {0x13, 0x02, 0};
BIT_GET(ov9655_awb, OV9655, ov9655_awb)

CHOICE_SET(ov9655_ab, OV9655, antiblooming)
EQUALS_GET(ov9655_ab, OV9655, antiblooming_on)
FLAG_OPS(ov9655_mir, OV9655, ov9655_mirror)
FLAG_OPS(ov9655_flp, OV9655, ov9655_flip)

const OvChoice ov9655_night = {0x3B, 0xC4, 0x04};
CHOICE_SET(ov9655_night, OV9655, ov9655_night)

int ov9655_freq_set(int v)
{
    // Writes 0x42 whole. Both values have bit 0x40 set, the bit ov9655_sha_write clears, so a
    // frequency set after a sharpness set turns that bit back on. Other values write nothing.
    if (v == 50)
        wr(&OV9655, 0x42, 0xC1);
    else if (v == 60)
        wr(&OV9655, 0x42, 0xC0);
    return 0;
}
// 50 only when 0x42 holds exactly 0x08, otherwise 60.
const OvEquals ov9655_freq = {0x42, 0x08, 50, 60};
EQUALS_GET(ov9655_freq, OV9655, ov9655_freq)

const OvChoice ov9655_ir = {0x3A, 0x9C, 0x8C};
const SensorFlag ov9655_ir_on = {0x3A, 0x10, 0};
// 0 when 0x42 reads exactly 0x00, otherwise 1.
const OvEquals ov9655_video = {0x42, 0x00, 0, 1};
const OvScaled ov9655_gain = {0x00, 31};
/* After the ceiling, every value restarts the automatic controls. */
const SensorRegValue ov9655_agc_restart[] = {{0x13, 0xE6}, {0x13, 0xE7}};
// The restart list writes 0x13 twice, 0xE6 then 0xE7. It runs after every ceiling value, matched
// or not.
const OvAgc ov9655_agc = {0x14, {0x0A, 0x1A, 0x2A, 0x3A, 0x4A, 0x5A, 0x6A}, ov9655_agc_restart, 2};
CHOICE_SET(ov9655_ir, OV9655, ov9655_ir)
BIT_GET(ov9655_ir, OV9655, ov9655_ir_on)
EQUALS_GET(ov9655_video, OV9655, ov9655_video)
SCALED_GET(ov9655_gain, OV9655, ov9655_gain)
AGC_SET(ov9655_agc, OV9655, ov9655_agc)

const SensorOp ov9655_ops[] = {
    ROW_SGID("brightness", ov9655_bri),
    ROW_SGID("contrast", ov9655_con),
    ROW_SGID("sharpness", ov9655_sha),
    ROW_SG("ae", ov9655_ae),
    ROW_SG("awb", ov9655_awb),
    ROW_SG("antiblooming", ov9655_ab),
    ROW_SG("mirror", ov9655_mir),
    ROW_SG("flip", ov9655_flp),
    {.name = "night",
     .set = ov9655_night_set,
     .get = nothing_stored,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = nullptr},
    ROW_SG("frequency", ov9655_freq),
    ROW_SG("ir", ov9655_ir),
    ROW_G("video", ov9655_video),
    ROW_G("gain", ov9655_gain),
    ROW_G("video", ov9655_video),
    {.name = "agc",
     .set = ov9655_agc_set,
     .get = nothing_stored,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = nullptr},
    {},
};

/* ======================= ov10620 ======================= */

const SensorDesc &OV10620 = sensor_ov10620;

/* Brightness is a magnitude in 0xE5 with its sign in bit 3 of 0xE6. */
const int ov10620_brightness_map[] = {0x64, 0x5A, 0x50, 0x46, 0x3C, 0x32, 0x28,
                                      0x1E, 0x14, 0x0A, 0x00, 0x0A, 0x14, 0x1E,
                                      0x28, 0x32, 0x3C, 0x46, 0x50, 0x5A, 0x64};
// There are 17 entries from 0x10 to 0x30. map_index(50, 17) = 8 picks 0x20.
const int ov10620_contrast_map[] = {0x10, 0x12, 0x14, 0x16, 0x18, 0x1A, 0x1C, 0x1E, 0x20,
                                    0x22, 0x24, 0x26, 0x28, 0x2A, 0x2C, 0x2E, 0x30};
const int ov10620_sharpness_map[] = {0x00, 0x08, 0x10, 0x23, 0x4A};
const SensorValueMap ov10620_contrast = {0xE4, ov10620_contrast_map, 17, 0xFF};
// There are 5 entries. v = 50 picks index 2, 0x10.
const SensorValueMap ov10620_sharpness = {0xDC, ov10620_sharpness_map, 5, 0xFF};

int ov10620_bri_set(int v)
{
    // Clamping here keeps the index v * 21 / 100 at 20 or below.
    v = std::clamp(v, 0, 99);
    // The same bit 0x04 of 0xDE is set by ov10620_con_set. The sign bit 0x08 of 0xE6 is set below
    // 50. For example, v = 20 sets the sign and writes index 4, 0x3C, while v = 80 clears it and
    // writes index 16, which is also 0x3C.
    rmw(&OV10620, 0xDE, 0x04, true);
    rmw(&OV10620, 0xE6, 0x08, v < 50);
    wr(&OV10620, 0xE5, ov10620_brightness_map[v * 21 / 100]);
    return 0;
}
int ov10620_bri_get(int *v)
{
    // Either failed read gives -1. With the sign set, the scan from index 0 takes the first
    // magnitude below the register, so 0x3C stops at index 5 and reads as 23. Without the sign,
    // the scan from index 10 takes the first magnitude above it, so 0x3C stops at index 17 and
    // reads as 80. If no entry matches, the result is 0 or 100.
    int sign = rd(&OV10620, 0xE6);
    int mag = rd(&OV10620, 0xE5);
    if (sign < 0 || mag < 0)
        return -1;
    if (sign & 0x08) {
        for (int i = 0; i < 21; i++)
            if (ov10620_brightness_map[i] < mag) {
                *v = i * 100 / 21;
                return 0;
            }
        *v = 0;
    } else {
        for (int i = 10; i < 21; i++)
            if (ov10620_brightness_map[i] > mag) {
                *v = i * 100 / 21;
                return 0;
            }
        *v = 100;
    }
    return 0;
}
int ov10620_bri_inc()
{
    // Steps up 4, capped at 100, which the set then clamps to 99. A failed get writes nothing, and
    // 0 is returned either way.
    int v = 0;
    if (ov10620_bri_get(&v) == 0)
        ov10620_bri_set(std::min(v + 4, 100));
    return 0;
}
int ov10620_bri_dec()
{
    // Steps down 5, floored at 0.
    int v = 0;
    if (ov10620_bri_get(&v) == 0)
        ov10620_bri_set(std::max(v - 5, 0));
    return 0;
}

/* Contrast get and inc look for the first map value above the register. */
int ov10620_con_above()
{
    // Finds the first entry strictly above the register. For example, 0x20, which is entry 8,
    // gives 9. The result is -1 on a failed read or when the register holds 0x30 or more.
    int r = rd(&OV10620, 0xE4);
    for (int i = 0; r >= 0 && i < 17; i++)
        if (ov10620_contrast_map[i] > r)
            return i;
    return -1;
}
int ov10620_con_set(int v)
{
    // Sets the same 0xDE bit as the brightness set before the generic map write.
    rmw(&OV10620, 0xDE, 0x04, true);
    return sensor_map_set(&OV10620, &ov10620_contrast, v);
}
int ov10620_con_get(int *v)
{
    // The index from the search above, times 100 over 17. A register of 0x20 reads as 9 * 100 / 17
    // = 52.
    int i = ov10620_con_above();
    if (i < 0)
        return -1;
    *v = i * 100 / 17;
    return 0;
}
int ov10620_con_inc()
{
    int i = ov10620_con_above();
    // Writes the entry after the first one above the register. 0x20 gives i = 9, which writes
    // map[10], 0x24. The bound keeps i + 1 within the 17 entries.
    if (i >= 0 && i + 1 <= 16)
        wr(&OV10620, 0xE4, ov10620_contrast_map[i + 1]);
    return 0;
}
int ov10620_con_dec()
{
    // Uses the generic map decrement, not the search above.
    return sensor_map_dec(&OV10620, &ov10620_contrast);
}
MAP_OPS(ov10620_sha, OV10620, ov10620_sharpness)

const SensorFlag ov10620_hdr = {0x12, 0x20, 0};
// Bit 0x20 of 0x12. ov10620_hdr_on is true only when that read succeeds and the bit is set.
BIT_GET(ov10620_hdr, OV10620, ov10620_hdr)
bool ov10620_hdr_on()
{
    int h = 0;
    return ov10620_hdr_get(&h) == 0 && h == 1;
}

int ov10620_ae_set(int v)
{
    // Nothing is written while HDR is on or when the read fails. Both bits 0x05 change together,
    // and the get reads only 0x01.
    int r = rd(&OV10620, 0x13);
    if (r >= 0 && !ov10620_hdr_on())
        wr(&OV10620, 0x13, v ? (r | 0x05) : (r & ~0x05));
    return 0;
}
const SensorFlag ov10620_ae = {0x13, 0x01, 0};
BIT_GET(ov10620_ae, OV10620, ov10620_ae)
int ov10620_awb_set(int v)
{
    // Like the AE set, but for bit 0x02 of 0xFB. It is also skipped while HDR is on.
    int r = rd(&OV10620, 0xFB);
    if (r >= 0 && !ov10620_hdr_on())
        wr(&OV10620, 0xFB, v ? (r | 0x02) : (r & ~0x02));
    return 0;
}
const SensorFlag ov10620_awb = {0xFB, 0x02, 0};
BIT_GET(ov10620_awb, OV10620, ov10620_awb)

const SensorFlag ov10620_mirror = {0x09, 0x80, 1};
int ov10620_mir_set(int v)
{
    // 0x17 is written with 0x21 whatever v is and whatever the flag set returned.
    sensor_flag_set(&OV10620, &ov10620_mirror, v);
    wr(&OV10620, 0x17, 0x21);
    return 0;
}
int ov10620_mir_get(int *v)
{
    return sensor_flag_get(&OV10620, &ov10620_mirror, v);
}
int ov10620_flp_set(int v)
{
    // If the read fails, nothing is written. Flip on clears bit 0x40 of 0x09 (0xBF keeps every
    // other bit) and writes 0x6E to 0x3A. Off sets the bit and writes 0x6F.
    int r = rd(&OV10620, 0x09);
    if (r < 0)
        return 0;
    if (v) {
        wr(&OV10620, 0x09, r & 0xBF);
        wr(&OV10620, 0x3A, 0x6E);
    } else {
        wr(&OV10620, 0x09, r | 0x40);
        wr(&OV10620, 0x3A, 0x6F);
    }
    return 0;
}
int ov10620_flp_get(int *v)
{
    int r = rd(&OV10620, 0x09);
    if (r < 0)
        return -1;
    *v = (r & 0x40) ? 0 : 1;
    return 0;
}

/* Switching HDR re-applies the picture settings; white balance is left to
 * the sensor while HDR is on. A setting whose get fails is not re-applied. */
int ov10620_hdr_set(int h)
{
    // Every get runs before any set. Each value is therefore captured before one set's writes,
    // such as 0xDE, can change what a later get reads. Brightness set to 20 reads back as 23,
    // which maps to the same index 4, so it is re-applied unchanged. The AWB row is skipped
    // whenever h is non-zero. The AE and AWB sets also refuse to write while ov10620_hdr_on is
    // true.
    struct {
        int (*get)(int *);
        int (*set)(int);
        bool awb;
    } const settings[] = {
        {ov10620_bri_get, ov10620_bri_set, false}, {ov10620_con_get, ov10620_con_set, false},
        {ov10620_sha_get, ov10620_sha_set, false}, {ov10620_awb_get, ov10620_awb_set, true},
        {ov10620_mir_get, ov10620_mir_set, false}, {ov10620_flp_get, ov10620_flp_set, false},
    };
    int values[6];
    bool ok[6];
    for (int i = 0; i < 6; i++)
        ok[i] = settings[i].get(&values[i]) == 0;
    for (int i = 0; i < 6; i++)
        if (ok[i] && !(settings[i].awb && h != 0))
            settings[i].set(values[i]);
    return 0;
}

int ov10620_gain_get(int *v)
{
    // Reports the raw byte, 0 to 255, not a percentage as the other sensors' gain gets do.
    int r = rd(&OV10620, 0x00);
    if (r < 0)
        return -1;
    *v = r;
    return 0;
}

// The rows with null slots are operations the table does not offer. Like every table in this file,
// it ends with an empty row.
const SensorOp ov10620_ops[] = {
    ROW_SGID("brightness", ov10620_bri),
    ROW_SGID("contrast", ov10620_con),
    ROW_SGID("sharpness", ov10620_sha),
    ROW_SG("ae", ov10620_ae),
    ROW_SG("awb", ov10620_awb),
    ROW_SG("mirror", ov10620_mir),
    ROW_SG("flip", ov10620_flp),
    {.name = "video",
     .set = nullptr,
     .get = always_video_get,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = nullptr},
    ROW_SG("hdr", ov10620_hdr),
    ROW_G("gain", ov10620_gain),
    {},
};

/* ======================= ov9710 ======================= */

const SensorDesc &OV9710 = sensor_ov9710;

/* The registers lie in two banks, chosen by two registers written together;
 * in the processor bank an internal register is reached through a window
 * (one register selects it, the next carries its value). */
enum Ov9710Reg {
    // Both bank registers are written for every switch, see the two helpers below.
    OV9710_BANK_SELECT = 0xFF,
    OV9710_BANK_SELECT2 = 0xF8,
    OV9710_INTERNAL_INDEX = 0x7C,
    OV9710_INTERNAL_VALUE = 0x7D,
};

// Every ov9710 operation selects its bank before touching a register, rather than relying on the
// bank a previous operation left.
void ov9710_sensor_bank()
{
    wr(&OV9710, OV9710_BANK_SELECT, 0x80);
    wr(&OV9710, OV9710_BANK_SELECT2, 0x01);
}
void ov9710_processor_bank()
{
    wr(&OV9710, OV9710_BANK_SELECT, 0x00);
    wr(&OV9710, OV9710_BANK_SELECT2, 0x00);
}
void ov9710_internal(int index, int value)
{
    // The index must be written first, because the value register carries whatever the index
    // selects.
    wr(&OV9710, OV9710_INTERNAL_INDEX, index);
    wr(&OV9710, OV9710_INTERNAL_VALUE, value);
}

int ov9710_ae_set(int v)
{
    ov9710_sensor_bank();
    rd(&OV9710, 0x13);
    // Writes 0x13 whole: 0xA5 for on and 0xA0 for off. The two values differ in bits 0x05.
    wr(&OV9710, 0x13, v ? 0xA5 : 0xA0);
    return 0;
}
int ov9710_ae_get(int *v)
{
    ov9710_sensor_bank();
    // AE reads bit 0x01 of 0x13, and AWB below reads bit 0x10 of the same register.
    return bit_get(&OV9710, 0x13, 0x01, v);
}
int ov9710_awb_set(int v)
{
    ov9710_sensor_bank();
    // 0x38 gets 0x10 on both branches.
    wr(&OV9710, 0x96, v ? 0xF9 : 0xE9);
    wr(&OV9710, 0x38, 0x10);
    return 0;
}
int ov9710_awb_get(int *v)
{
    ov9710_sensor_bank();
    return bit_get(&OV9710, 0x13, 0x10, v);
}

int ov9710_bri_set(int v)
{
    ov9710_processor_bank();
    // From 50 to 100, internal 0x0A gets 0x00 and 0x09 gets v - 50, so 80 writes 30. Below 50,
    // 0x0A gets 0x0F and 0x09 gets 50 - v, so 20 also writes 30. Above 100, only the bank changes.
    if (v >= 50 && v <= 100) {
        ov9710_internal(0x0A, 0x00);
        ov9710_internal(0x09, v - 50);
    } else if (v < 50) {
        /* Held where 50 - v still fits the 8-bit register: a number from
         * the pipe may be any int. */
        ov9710_internal(0x0A, 0x0F);
        // For example, v = -1000 is held at -205, and 50 + 205 = 255.
        ov9710_internal(0x09, 50 - std::max(v, 50 - 0xFF));
    }
    return 0;
}
// Selects the sensor bank and always fails, so the row's get never reports a value.
int ov9710_bri_get(int *)
{
    ov9710_sensor_bank();
    return -1;
}

int ov9710_con_set(int v)
{
    ov9710_processor_bank();
    // Values above 100 are ignored after the bank switch. Anything below 10, negatives included,
    // writes 0, and 60 writes 50.
    if (v > 100)
        return 0;
    ov9710_internal(0x0A, 0x00);
    ov9710_internal(0x08, v < 10 ? 0 : v - 10);
    return 0;
}

int ov9710_ir_set(int v)
{
    ov9710_processor_bank();
    // Selects internal register 0x00, so the read inside rmw of 0x7D sees that register before bit
    // 0x40 is changed.
    wr(&OV9710, OV9710_INTERNAL_INDEX, 0x00);
    rmw(&OV9710, OV9710_INTERNAL_VALUE, 0x40, v != 0);
    return 0;
}

int ov9710_mir_set(int v)
{
    ov9710_sensor_bank();
    // If the read fails, nothing is written. Mirror on clears bit 0x80 of 0x04. 0x03 follows the
    // flip bit 0x40 as read before the write: 0x0B when it is set, 0x0A when clear. This matches
    // what ov9710_flp_set writes for each flip state.
    int r = rd(&OV9710, 0x04);
    if (r < 0)
        return 0;
    wr(&OV9710, 0x04, v ? (r & ~0x80) : (r | 0x80));
    wr(&OV9710, 0x03, (r & 0x40) ? 0x0B : 0x0A);
    return 0;
}
int ov9710_flp_set(int v)
{
    ov9710_sensor_bank();
    int r = rd(&OV9710, 0x04);
    if (r < 0)
        return 0;
    // Flip on clears bit 0x40 and pairs it with 0x0A in 0x03. Off sets it and pairs it with 0x0B.
    if (v) {
        wr(&OV9710, 0x04, r & 0xBF);
        wr(&OV9710, 0x03, 0x0A);
    } else {
        wr(&OV9710, 0x04, r | 0x40);
        wr(&OV9710, 0x03, 0x0B);
    }
    return 0;
}

int ov9710_sensor_reg_get(int reg, int *v)
{
    // Returns the raw byte from the sensor bank, or -1 if the read fails.
    ov9710_sensor_bank();
    int r = rd(&OV9710, reg);
    if (r < 0)
        return -1;
    *v = r;
    return 0;
}
int ov9710_again_get(int *v)
{
    return ov9710_sensor_reg_get(0x00, v);
}
int ov9710_aecl_get(int *v)
{
    return ov9710_sensor_reg_get(0x10, v);
}
int ov9710_aech_get(int *v)
{
    return ov9710_sensor_reg_get(0x16, v);
}

int ov9710_outdoor_set(int v)
{
    ov9710_sensor_bank();
    // Bit 0x08 of 0x14, with 0x24 and 0x25 written as a pair: 0x25 and 0x20 for on, 0x40 and 0x30
    // for off.
    rmw(&OV9710, 0x14, 0x08, v != 0);
    wr(&OV9710, 0x24, v ? 0x25 : 0x40);
    wr(&OV9710, 0x25, v ? 0x20 : 0x30);
    return 0;
}
int ov9710_outdoor_get(int *v)
{
    ov9710_sensor_bank();
    return bit_get(&OV9710, 0x14, 0x08, v);
}

const SensorOp ov9710_ops[] = {
    ROW_SG("ae", ov9710_ae),
    ROW_SG("awb", ov9710_awb),
    ROW_SG("brightness", ov9710_bri),
    ROW_S("contrast", ov9710_con),
    {.name = "ir",
     .set = ov9710_ir_set,
     .get = nothing_stored,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = nullptr},
    ROW_S("mirror", ov9710_mir),
    ROW_S("flip", ov9710_flp),
    ROW_G("analog_gain", ov9710_again),
    ROW_G("aecl", ov9710_aecl),
    ROW_G("aech", ov9710_aech),
    ROW_SG("outdoor", ov9710_outdoor),
    {},
};

} // namespace

// The three sensors at 0x42 use ov_0x42 and the two at 0x60 use ov_0x60, matching the addresses in
// the file's header comment.
SENSOR_I2C_DESC(ov7670, ov_0x42)
SENSOR_I2C_DESC(ov7725, ov_0x42)
SENSOR_I2C_DESC(ov10620, ov_0x42)
SENSOR_I2C_DESC(ov9655, ov_0x60)
SENSOR_I2C_DESC(ov9710, ov_0x60)
