// sony_its camera module: a complete camera with its own image processor,
// steered through 8-bit registers written at 0xE2 and read back through the
// capture driver's /proc peek file. Every operation ends with a write to an
// update register that makes the module take the new values over, then
// gives the module time.
//
// The module's arithmetic is done in 32-bit float: the values the module
// expects come out of float rounding (50 x 2.55 is 128 there, 127 in double).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cambase/base.h>
#include <regvisor/i2c_access.h>
#include <nvram/nvram.h>
#include <regvisor/sensor.h>

namespace
{

/* ---- registers ---- */
constexpr int SONY_EXPOSURE_LO = 0x12, SONY_EXPOSURE_HI = 0x13;
// Each gain and luminance reading spans a LO and a HI register; word() combines them as lo +
// masked hi × 256.
constexpr int SONY_AGAIN_LO = 0x14, SONY_AGAIN_HI = 0x15;
constexpr int SONY_DGAIN_LO = 0x16, SONY_DGAIN_HI = 0x17;
constexpr int SONY_LUM_LO = 0x1E, SONY_LUM_HI = 0x1F;
// Each update register takes a bitmask of the UPD_ values below, naming what changed; writing it
// is what makes the module take over the values just written.
constexpr int SONY_UPDATE_A = 0x20, SONY_UPDATE_B = 0x21, SONY_UPDATE_C = 0x22;
constexpr int SONY_AE_MODE = 0x30, SONY_AE_CTRL = 0x34;
constexpr int SONY_SHUTTER_LO = 0x35, SONY_SHUTTER_HI = 0x36;
constexpr int SONY_IRIS_MODE = 0x39, SONY_AWB = 0x3C;
constexpr int SONY_NIGHT_ANR = 0x53, SONY_ANR_STR = 0x5B, SONY_ANR_PWR = 0x5C;
constexpr int SONY_ACC = 0x5F, SONY_ACC_SPEED = 0x61, SONY_GAMMA = 0x62;
constexpr int SONY_BRIGHTNESS = 0x72, SONY_CONTRAST = 0x75, SONY_SHARPNESS = 0x93;
constexpr int SONY_SATURATION_U = 0x97, SONY_SATURATION_V = 0x98;
// Bit 0x04 of SONY_MIRROR_FLIP is mirror and bit 0x08 is flip; mask_set7 also reads bit 0x01 to
// choose the vertical scale. Each privacy-mask window takes five registers from SONY_MASK_BASE, so
// window 6 ends at 0xEF, just below SONY_MASK_ENABLE.
constexpr int SONY_MIRROR_FLIP = 0xCA, SONY_MASK_BASE = 0xCD, SONY_MASK_ENABLE = 0xF0;
// SONY_IRIS_COUNTER holds 0..255; SONY_IRIS_DRIVE holds a signed offset shifted up by 128.
constexpr int SONY_IRIS_COUNTER = 0xF3, SONY_IRIS_DRIVE = 0xF4;
/* The module's iris state on the calibration's scale: 6 at its target,
 * 1..5 and 7..11 for the two directions, 0 a fault. */
constexpr int SONY_IRIS_STATE = 0xF5;

/* Update values, by what was changed. */
constexpr int UPD_EXPOSURE = 0x04, UPD_WB = 0x08, UPD_NIGHT = 0x20, UPD_COLOUR = 0x40,
              UPD_GAMMA = 0x80;                                             /* in 0x20 */
// These share values with the 0x20 group, so the update register written alongside decides what
// they mean.
constexpr int UPD_BRIGHT_CONTRAST = 0x04, UPD_SHARP = 0x08, UPD_SAT = 0x10; /* in 0x21 */
constexpr int UPD_MIRROR = 0x01, UPD_MASK = 0x02, UPD_IRIS = 0x04;          /* in 0x22 */

// rd and wr below go through this descriptor; reads reach the module through the capture driver's
// file.
const SensorDesc *const d = &sensor_sony_its;

int rd(int reg)
{
    int v = -1;
    // A failed read gives -1; a good one gives only its low 8 bits, so callers test for < 0 before
    // using the byte.
    return d->read(reg, &v) < 0 ? -1 : v & 0xFF;
}

void wr(int reg, int value)
{
    // The value is cut to its low 8 bits and the write result is dropped, so write failures do not
    // reach the callers.
    d->write(reg, value & 0xFF);
}

void pause_ms(int ms)
{
    cam_sleep_ms(ms);
}

/* x + 0.5 truncated toward zero, in float. */
int rounded(float x)
{
    // Halves round up for non-negative x, e.g. 35.5 gives 35 + 1 = 36; small negatives such as
    // -0.3 become 0.
    return (int)(x + 0.5f);
}

/* A bit of one register, read-modify-write; -1 and nothing written when the
 * read fails. */
int set_bit(int reg, int bits, int on)
{
    // Read-modify-write keeps the register's other bits, e.g. the mirror and flip bits that share
    // SONY_MIRROR_FLIP.
    int v = rd(reg);
    if (v < 0)
        return -1;
    wr(reg, on ? (v | bits) : (v & ~bits));
    return 0;
}

int store_float(float f, int *out)
{
    // Get operations return floats through an int slot as raw bits; the caller and as_float must
    // both read them back as float. This always reports success.
    memcpy(out, &f, sizeof f);
    return 0;
}

/* The float a get stored as its bit pattern. */
float as_float(int bits)
{
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

/* ---- operations ---- */

int mirror_set(int v)
{
    // The update register is written only when the bit was set, but the pause runs on both paths.
    int r = set_bit(SONY_MIRROR_FLIP, 0x04, v);
    if (r == 0)
        wr(SONY_UPDATE_C, UPD_MIRROR);
    pause_ms(100);
    return r;
}

int flip_set(int v)
{
    int r = set_bit(SONY_MIRROR_FLIP, 0x08, v);
    if (r == 0)
        wr(SONY_UPDATE_C, UPD_MIRROR);
    pause_ms(100);
    return r;
}

int ae_set(int v)
{
    int b = rd(SONY_AE_MODE);
    if (b < 0)
        return -1;
    // Bit 7 of SONY_AE_MODE selects automatic exposure. v 0 and 1 set it and differ only in bit
    // 0x20 of SONY_AE_CTRL; v 2 clears it. lum_get corrects only when bit 7 is set and 0x20 is
    // clear, which is the v 1 setting. Any other v changes nothing but still sends both updates.
    b &= 0x7F;
    if (v == 0 || v == 1) {
        wr(SONY_AE_MODE, b + 0x80);
        wr(SONY_AE_CTRL, v == 0 ? 0x25 : 0x05);
    } else if (v == 2) {
        wr(SONY_AE_MODE, b);
        wr(SONY_AE_CTRL, 0x05);
    }
    wr(SONY_UPDATE_A, UPD_EXPOSURE);
    wr(SONY_UPDATE_C, UPD_IRIS);
    pause_ms(100);
    return 0;
}

// Eleven register values, from none (0x00) to 0x3F.
const int sharpness_map[] = {0x00, 0x08, 0x11, 0x1A, 0x23, 0x2C, 0x30, 0x34, 0x38, 0x3C, 0x3F};

int sharpness_set(int v)
{
    SensorValueMap m = {SONY_SHARPNESS, sharpness_map, 11, 0xFF};
    // The result of sensor_map_set is ignored, so this always reports 0.
    sensor_map_set(d, &m, v);
    wr(SONY_UPDATE_B, UPD_SHARP);
    pause_ms(100);
    return 0;
}

int awb_set(int v)
{
    wr(SONY_AWB, v ? 0xC8 : 0xC9);
    wr(SONY_UPDATE_A, UPD_WB);
    pause_ms(100);
    return 0;
}

/* Contrast curves for 0x75..0x92, one band per ten values. */
const unsigned char contrast_curves[11][30] = {
    {1, 1, 2, 2, 2, 3, 3,  4,  4,  5,  5,  6,  6,  7,  7,
     8, 8, 8, 9, 9, 9, 16, 16, 17, 17, 18, 18, 18, 18, 18},
    {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8},
    {32, 28, 23, 18, 14, 12, 10, 9, 9, 9, 9, 8, 8, 7, 7,
     7,  6,  6,  6,  5,  5,  5,  4, 4, 4, 3, 3, 3, 3, 3},
    {39, 34, 31, 25, 20, 16, 13, 12, 11, 10, 9, 9, 8, 8, 7,
     6,  5,  4,  4,  3,  3,  3,  2,  2,  2,  2, 2, 1, 1, 1},
    {43, 38, 34, 28, 23, 18, 16, 14, 12, 11, 10, 8, 7, 6, 5,
     4,  3,  2,  2,  2,  2,  2,  2,  2,  1,  1,  1, 1, 1, 1},
    {48, 48, 35, 30, 26, 23, 18, 15, 12, 10, 9, 7, 5, 4, 3,
     2,  2,  1,  1,  1,  1,  1,  1,  1,  1,  1, 1, 1, 1, 1},
    {0, 107, 35, 30, 26, 23, 18, 15, 12, 10, 9, 7, 5, 4, 3,
     2, 2,   1,  1,  1,  1,  1,  1,  1,  1,  1, 1, 1, 1, 1},
    {0, 0, 127, 31, 31, 23, 18, 15, 12, 10, 9, 7, 5, 4, 3,
     2, 2, 1,   1,  1,  1,  1,  1,  1,  1,  1, 1, 1, 1, 1},
    {0, 0, 0, 31, 31, 31, 31, 31, 31, 31, 24, 7, 5, 4, 3,
     2, 2, 1, 1,  1,  1,  1,  1,  1,  1,  1,  1, 1, 1, 1},
    {0, 0, 0, 0, 31, 31, 31, 31, 31, 31, 31, 16, 5, 4, 3,
     2, 2, 1, 1, 1,  1,  1,  1,  1,  1,  1,  1,  1, 1, 1},
    {0, 0, 0, 0, 0, 31, 31, 31, 31, 31, 31, 31, 31, 4, 3,
     2, 2, 1, 1, 1, 1,  1,  1,  1,  1,  1,  1,  1,  1, 1},
};

int contrast_set(int v)
{
    // v is clamped, then shifted by 5 so that each band centres on a multiple of ten: v 47 gives
    // 52 / 10 = band 5 and v 100 gives band 10. All 30 registers from 0x75 to 0x92 are rewritten
    // each time.
    int band = (std::clamp(v, 0, 100) + 5) / 10; /* 0-4, 5-14, ..., 95-100 */
    for (int i = 0; i < 30; i++)
        wr(SONY_CONTRAST + i, contrast_curves[band][i]);
    wr(SONY_UPDATE_B, UPD_BRIGHT_CONTRAST);
    pause_ms(100);
    return 0;
}

int night_set(int v)
{
    // This overwrites all of SONY_NIGHT_ANR. Both values keep bit 0x01, the bit anr_set toggles.
    wr(SONY_NIGHT_ANR, v ? 0x03 : 0x01);
    wr(SONY_UPDATE_A, UPD_NIGHT);
    pause_ms(100);
    return 0;
}

int brightness_set(int v)
{
    // 0..100 scales to 0..70 in float: 100 × 0.7f is 70.0, and rounded gives 70.
    wr(SONY_BRIGHTNESS, std::max(0, rounded((float)std::clamp(v, 0, 100) * 0.7f)));
    wr(SONY_UPDATE_B, UPD_BRIGHT_CONTRAST);
    pause_ms(100);
    return 0;
}

/* The calibrated closing drive, or -1 when the key is unset. */
int calibrated_ad1()
{
    const char *t = nvram_get("Iris.ad1");
    // An unset key gives -1, which ai_set treats as uncalibrated and ai_cntval_set treats as
    // nothing to do.
    return t ? sensor_number(t) : -1;
}

int ai_set(int m)
{
    int ad1 = calibrated_ad1();
    // The counter falls back to 128 when there is no positive calibration.
    wr(SONY_IRIS_COUNTER, ad1 > 0 ? ad1 : 128);
    // Modes 1 and 2 switch SONY_IRIS_MODE to 0x00 and then to 0x40, each followed by an exposure
    // update, before the iris update; mode 2 also drives the counter to 0. Other modes apply the
    // counter first, wait 500 ms, then leave the mode at 0x00.
    if (m == 1 || m == 2) {
        wr(SONY_IRIS_MODE, 0x00);
        wr(SONY_UPDATE_A, UPD_EXPOSURE);
        wr(SONY_IRIS_MODE, 0x40);
        wr(SONY_UPDATE_A, UPD_EXPOSURE);
        if (m == 2)
            wr(SONY_IRIS_COUNTER, 0x00); /* fully closed */
        wr(SONY_UPDATE_C, UPD_IRIS);
    } else {
        wr(SONY_UPDATE_C, UPD_IRIS);
        pause_ms(500);
        wr(SONY_IRIS_MODE, 0x00);
        wr(SONY_UPDATE_A, UPD_EXPOSURE);
    }
    pause_ms(100);
    return 0;
}

int ai_drvlevoft_set(int v)
{
    // Offset binary: -128 becomes 0, 0 becomes 128 and 127 becomes 255.
    wr(SONY_IRIS_DRIVE, std::clamp(v, -128, 127) + 128);
    wr(SONY_UPDATE_C, UPD_IRIS);
    pause_ms(100);
    return 0;
}

int ai_cntval_set(int delta)
{
    int base = calibrated_ad1();
    if (base < 0)
        return 0;
    // A calibration of exactly 0 makes the module's current counter the base instead.
    if (base == 0 && (base = rd(SONY_IRIS_COUNTER)) < 0)
        return -1;
    /* Widened: a delta from the pipe may be any int. */
    wr(SONY_IRIS_COUNTER, (int)std::clamp<long long>((long long)base + delta, 0, 255));
    // Example: a base of 128 with a delta of -200 clamps to 0, and 128 + 200 clamps to 255.
    wr(SONY_UPDATE_C, UPD_IRIS);
    pause_ms(100);
    return 0;
}

int saturation_set(int v)
{
    // Halved in float with no clamp: 100 gives 50 written to both U and V; wr keeps only the low
    // byte of larger values.
    int s = rounded((float)v * 0.5f);
    wr(SONY_SATURATION_U, s);
    wr(SONY_SATURATION_V, s);
    wr(SONY_UPDATE_B, UPD_SAT);
    pause_ms(100);
    return 0;
}

int frequency_set(int v)
{
    int b = rd(SONY_AE_MODE);
    if (b < 0)
        return -1;
    // Only the low three bits of SONY_AE_MODE carry the mains frequency: 5 for 60, 7 for 50, 0 for
    // 0. Any other v keeps the register as it is but still sends the updates.
    b &= 0xF8;
    if (v == 60)
        wr(SONY_AE_MODE, b + 5);
    else if (v == 50)
        wr(SONY_AE_MODE, b + 7);
    else if (v == 0)
        wr(SONY_AE_MODE, b);
    wr(SONY_UPDATE_A, UPD_EXPOSURE);
    wr(SONY_UPDATE_C, UPD_IRIS);
    pause_ms(100);
    return 0;
}

int preset_set(int v)
{
    // Presets 1..12 select gamma 0..11; any other value selects 15.
    wr(SONY_GAMMA, v >= 1 && v <= 12 ? v - 1 : 15);
    wr(SONY_UPDATE_A, UPD_GAMMA);
    pause_ms(100);
    return 0;
}

int exposure_time_set(int us)
{
    // Microseconds become lines of about 30.66 us, truncated: 111 gives 4 and 33333 gives 1087
    // (0x43F), sent as 0x3F low and 0x04 high.
    int n = (int)(((float)std::clamp(us, 111, 33333) + 11.85f) / 30.66f);
    wr(SONY_SHUTTER_LO, n & 0xFF);
    wr(SONY_SHUTTER_HI, n >> 8);
    wr(SONY_UPDATE_A, UPD_EXPOSURE);
    pause_ms(100);
    return 0;
}

/* A 16-bit reading from two registers, the high byte masked. */
int word(int lo_reg, int hi_reg, int hi_mask)
{
    int lo = rd(lo_reg);
    if (lo < 0)
        return -1;
    int hi = rd(hi_reg);
    if (hi < 0)
        return -1;
    // Example: lo 0x34 with hi 0xE2 and mask 0x1F gives 0x34 + 0x02 × 256 = 0x234.
    return lo + (hi & hi_mask) * 256;
}

int exposure_time_get(int *out)
{
    int w = word(SONY_EXPOSURE_LO, SONY_EXPOSURE_HI, 0xFF);
    // The inverse scale of exposure_time_set: 1087 lines read back as about 33327 us.
    return w < 0 ? -1 : store_float((float)w * 30.66f, out);
}

int analog_gain_get(int *out)
{
    int w = word(SONY_AGAIN_LO, SONY_AGAIN_HI, 0x1F);
    if (w < 0)
        return -1;
    // The high byte keeps 5 bits, so w is at most 8191; a w of 256 reports 16.0.
    return store_float(w ? 4096.0f / (float)w : 0.0f, out); /* 0: no gain reading */
}

int digital_gain_get(int *out)
{
    int w = word(SONY_DGAIN_LO, SONY_DGAIN_HI, 0x03);
    // w / 32, with 10 bits read: 1023 gives about 31.97.
    return w < 0 ? -1 : store_float((float)w * 0.03125f, out);
}

int ir_set(int v)
{
    // IR mode takes the colour out; leaving it restores the saturation saved in nvram.
    // saturation_set's own pause runs first, then a second one here.
    saturation_set(v ? 0 : sensor_number(nvram_safe_get("ImageSource.I0.Sensor.ColorLevel")));
    pause_ms(100);
    return 0;
}

int anr_set(int v)
{
    int r = set_bit(SONY_NIGHT_ANR, 0x01, v);
    if (r == 0)
        wr(SONY_UPDATE_A, UPD_NIGHT);
    pause_ms(100);
    return r;
}

int anr_str_set(int v)
{
    // Capped at 255 from above only; wr then keeps the low byte.
    wr(SONY_ANR_STR, std::min(v, 255));
    wr(SONY_UPDATE_A, UPD_NIGHT);
    pause_ms(100);
    return 0;
}

int anr_pwr_set(int v)
{
    wr(SONY_ANR_PWR, std::min(v, 63));
    wr(SONY_UPDATE_A, UPD_NIGHT);
    pause_ms(100);
    return 0;
}

int acc_set(int v)
{
    // Bit 0x10 of SONY_ACC is the one bit that acc_pwr_set keeps.
    int r = set_bit(SONY_ACC, 0x10, v);
    if (r == 0)
        wr(SONY_UPDATE_A, UPD_COLOUR);
    pause_ms(100);
    return r;
}

/* Some bits of a register from a clamped value, the others kept. */
int field_set(int reg, int value, int keep)
{
    int r = rd(reg);
    if (r < 0) {
        pause_ms(100);
        return -1;
    }
    // Bits outside keep come only from value. Example: acc_bk_set(3) writes 0x60 plus the old low
    // three bits of SONY_ACC_SPEED.
    wr(reg, value | (r & keep));
    wr(SONY_UPDATE_A, UPD_COLOUR);
    pause_ms(100);
    return 0;
}

int acc_pwr_set(int v)
{
    return field_set(SONY_ACC, std::clamp(v, 0, 15), 0x10);
}

int acc_speed_set(int v)
{
    return field_set(SONY_ACC_SPEED, std::clamp(v, 0, 7), 0xD0);
}

int acc_bk_set(int v)
{
    return field_set(SONY_ACC_SPEED, std::clamp(v, 0, 7) << 5, 0x07);
}

/* The luminance estimate duskwatch switches day and night on, 0..10000. */
int lum_get(int *out)
{
    int e_bits = 0, g_bits = 0;
    // Exposure and gain are read first, so a failure in either stops the estimate before the
    // luminance registers are read.
    if (exposure_time_get(&e_bits) < 0 || analog_gain_get(&g_bits) < 0)
        return -1;
    int raw = word(SONY_LUM_LO, SONY_LUM_HI, 0xFF);
    int mode = rd(SONY_AE_MODE), ctrl = rd(SONY_AE_CTRL);
    if (raw < 0 || mode < 0 || ctrl < 0)
        return -1;
    // The base estimate is sqrt(raw) / 64 × 10000, rounded up: raw 1024 gives 5000 and raw 4096
    // gives 10000.
    float l = std::ceil(std::sqrt((float)raw) * 0.015625f * 10000.0f);
    float gain = as_float(g_bits);
    // Zero gain is what analog_gain_get reports when its word is 0; no correction is applied then.
    if ((mode & 0x80) && !(ctrl & 0x20) && gain != 0.0f) {
        /* Automatic exposure: a long exposure and a high gain mean a dark
         * scene the module has brightened. */
        int n = (int)(as_float(e_bits) / 8340.0f + (gain - 1.4f));
        // Example: about 33333 us and gain 2.0 give n = int(3.997 + 0.6) = 4, so l falls by 1600
        // and rises by 1000, a net 600 lower.
        l = l - 400.0f * (float)n + 1000.0f;
    }
    int lum = (int)std::clamp(l, 0.0f, 10000.0f);
    char text[16];
    snprintf(text, sizeof text, "%d", lum);
    // The clamped value is both stored in nvram and returned through out.
    nvram_set_no_modify_flag("lum_value", text);
    *out = lum;
    return 0;
}

int iris_status_get(int *out)
{
    int s = rd(SONY_IRIS_STATE);
    char text[16];
    // Values outside 0..11, or a failed read, are stored as 0, the fault state on the
    // SONY_IRIS_STATE scale.
    snprintf(text, sizeof text, "%d", s < 0 || s > 11 ? 0 : s); /* unreadable: a fault */
    nvram_set_no_modify_flag("iris_status", text);
    *out = -1;
    return 0;
}

template <int N> int mask_enable_set(int v)
{
    // Window N's bit in SONY_MASK_ENABLE; mask_set7 sets the same bit for its window.
    int r = set_bit(SONY_MASK_ENABLE, 1 << N, v);
    if (r == 0)
        wr(SONY_UPDATE_C, UPD_MASK);
    pause_ms(100);
    return r;
}

/* Privacy-mask window i: coordinates 0..10000 across the picture, level
 * 0..100. */
int mask_set7(int i, int enable, int left, int right, int top, int bottom, int level)
{
    // A window number outside 0..6 writes nothing and still reports 0.
    if (i < 0 || i > 6) {
        pause_ms(100);
        return 0;
    }
    // Coordinates are capped from above only, so 10000 maps to 255 through the 0.0255 scale.
    left = std::min(left, 10000);
    right = std::min(right, 10000);
    top = std::min(top, 10000);
    bottom = std::min(bottom, 10000);
    level = std::min(level, 100);
    int ca = rd(SONY_MIRROR_FLIP);
    if (ca < 0)
        return -1;
    // The vertical scale depends on bit 0x01 of SONY_MIRROR_FLIP. When it is clear, the position
    // is scaled by 960/1024, and flip (bit 0x08) adds 16. Example: top 10000 gives 255 × 0.9375 ≈
    // 239.06, which rounds to 239, or 255 when flipped.
    auto vertical = [ca](int coord) {
        float y = (float)coord * 0.0255f;
        if (!(ca & 0x01)) {
            y = y * 960.0f / 1024.0f;
            if (ca & 0x08)
                y += 16.0f; /* flipped */
        }
        return rounded(y);
    };
    int base = SONY_MASK_BASE + 5 * i;
    wr(base, rounded((float)left * 0.0255f));
    wr(base + 1, rounded((float)right * 0.0255f));
    wr(base + 2, vertical(top));
    wr(base + 3, vertical(bottom));
    // The level uses the float scale noted at the top: level 50 writes 128.
    wr(base + 4, rounded((float)level * 2.55f));
    pause_ms(100);
    int en = rd(SONY_MASK_ENABLE);
    if (en < 0)
        return -1;
    // Only window i's enable bit changes; the bits of the other windows are read and written back
    // as they were.
    wr(SONY_MASK_ENABLE, enable ? (en | (1 << i)) : (en & ~(1 << i)));
    pause_ms(100);
    wr(SONY_UPDATE_C, UPD_MASK);
    pause_ms(100);
    return 0;
}

// ROW_S fills only the set slot of a row and ROW_G only the get slot; the others stay null.
#define ROW_S(n, fn)                                                                               \
    {                                                                                              \
        .name = n, .set = fn, .get = nullptr, .inc = nullptr, .dec = nullptr, .set7 = nullptr      \
    }
#define ROW_G(n, fn)                                                                               \
    {                                                                                              \
        .name = n, .set = nullptr, .get = fn, .inc = nullptr, .dec = nullptr, .set7 = nullptr      \
    }

// Rows are found by name; the empty row at the end closes the table. exposure_time is written out
// in full because it has both a set and a get.
const SensorOp sony_its_ops[] = {
    ROW_S("mirror", mirror_set),
    ROW_S("flip", flip_set),
    ROW_S("ae", ae_set),
    ROW_S("sharpness", sharpness_set),
    ROW_S("awb", awb_set),
    ROW_S("contrast", contrast_set),
    ROW_S("night", night_set),
    ROW_S("brightness", brightness_set),
    ROW_S("ai", ai_set),
    ROW_S("ai_drvlevoft", ai_drvlevoft_set),
    ROW_S("ai_cntval", ai_cntval_set),
    ROW_S("saturation", saturation_set),
    ROW_S("frequency", frequency_set),
    ROW_S("preset", preset_set),
    {.name = "exposure_time",
     .set = exposure_time_set,
     .get = exposure_time_get,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = nullptr},
    ROW_G("analog_gain", analog_gain_get),
    ROW_G("digital_gain", digital_gain_get),
    ROW_S("ir", ir_set),
    ROW_S("anr", anr_set),
    ROW_S("anr_str", anr_str_set),
    ROW_S("anr_pwr", anr_pwr_set),
    ROW_S("acc", acc_set),
    ROW_S("acc_pwr", acc_pwr_set),
    ROW_S("acc_speed", acc_speed_set),
    ROW_S("acc_bk", acc_bk_set),
    ROW_G("lum", lum_get),
    ROW_G("iris_status", iris_status_get),
    ROW_S("mask0_enable", mask_enable_set<0>),
    ROW_S("mask1_enable", mask_enable_set<1>),
    ROW_S("mask2_enable", mask_enable_set<2>),
    ROW_S("mask3_enable", mask_enable_set<3>),
    ROW_S("mask4_enable", mask_enable_set<4>),
    ROW_S("mask5_enable", mask_enable_set<5>),
    ROW_S("mask6_enable", mask_enable_set<6>),
    {.name = "mask",
     .set = nullptr,
     .get = nullptr,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = mask_set7},
    {},
};

} // namespace

SENSOR_I2C_DESC(sony_its, sony_its)
