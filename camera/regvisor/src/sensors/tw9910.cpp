// tw9910 video decoder at 0x8A, 8-bit registers: picture adjustments, the
// signal and standard detected, and the capture window.
#include <algorithm>
#include <cstdio>
#include <strings.h>
#include <syslog.h>

#include <cambase/base.h>
#include <regvisor/i2c_access.h>
#include <nvram/nvram.h>
#include <regvisor/sensor.h>

namespace
{

const SensorDesc &TW = sensor_tw9910;

constexpr int TW_STATUS = 0x01; /* bit 7: no video; bit 0: 50 Hz */

int rd(int reg)
{
    int v = -1;
    return TW.read(reg, &v) < 0 ? -1 : v & 0xFF;
}

void wr(int reg, int value)
{
    TW.write(reg, value & 0xFF);
}

const int brightness_map[] = {0x82, 0x8C, 0x96, 0xA0, 0xAA, 0xB4, 0xBE, 0xC8, 0xD2, 0xDC, 0xE6,
                              0xF0, 0xFA, 0x05, 0x0F, 0x19, 0x23, 0x2D, 0x37, 0x41, 0x4B};
const int contrast_map[] = {0x42, 0x45, 0x48, 0x4B, 0x4E, 0x51, 0x54, 0x57, 0x5A, 0x5D, 0x60,
                            0x63, 0x66, 0x69, 0x6C, 0x6F, 0x72, 0x75, 0x78, 0x7B, 0x7E};
const int sharpness_map[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                             0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const SensorValueMap brightness = {0x10, brightness_map, 21, 0xFF};
const SensorValueMap contrast = {0x11, contrast_map, 21, 0xFF};
const SensorValueMap sharpness = {0x12, sharpness_map, 16, 0xFF};

int bri_set(int v)
{
    printf("brightness\n");
    return sensor_map_set(&TW, &brightness, v);
}
int bri_get(int *v)
{
    return sensor_map_get(&TW, &brightness, v);
}
int bri_inc()
{
    return sensor_map_inc(&TW, &brightness);
}
int bri_dec()
{
    return sensor_map_dec(&TW, &brightness);
}
int con_set(int v)
{
    return sensor_map_set(&TW, &contrast, v);
}
int con_get(int *v)
{
    return sensor_map_get(&TW, &contrast, v);
}
int con_inc()
{
    return sensor_map_inc(&TW, &contrast);
}
int con_dec()
{
    return sensor_map_dec(&TW, &contrast);
}
int sha_set(int v)
{
    return sensor_map_set(&TW, &sharpness, v);
}
int sha_get(int *v)
{
    return sensor_map_get(&TW, &sharpness, v);
}
int sha_inc()
{
    return sensor_map_inc(&TW, &sharpness);
}
int sha_dec()
{
    return sensor_map_dec(&TW, &sharpness);
}

/* Saturation: both colour gains, 0 to 100 scaled to 0 to 255 and rounded.
 * The register holds 8 bits, so a step past either end stays at the end. */
void sat_write_percent(double percent)
{
    int e = std::clamp((int)(percent * 255 / 100 + 0.5), 0, 255);
    wr(0x13, e);
    wr(0x14, e);
}
int sat_set(int v)
{
    sat_write_percent(std::clamp(v, 0, 100));
    return 0;
}
int sat_get(int *v)
{
    int r = rd(0x13);
    if (r < 0)
        return -1;
    *v = (int)(r * 100 / 255.0 + 0.5);
    return 0;
}
int sat_step(int delta)
{
    int r = rd(0x13);
    if (r < 0)
        return 0;
    int p = (int)(r * 100 / 255.0 + 0.5 + delta);
    sat_write_percent(p);
    return 0;
}
int sat_inc()
{
    return sat_step(1);
}
int sat_dec()
{
    return sat_step(-1);
}

int freq_get(int *v)
{
    int s = rd(TW_STATUS);
    if (s < 0)
        return -1;
    if (s & 0x80)
        cam_syslog(LOG_DEBUG, "Video not present\n");
    *v = (s & 0x01) ? 50 : 60;
    return 0;
}
/* Records the standard the decoder detects; the value sent is not used. */
int freq_set(int)
{
    int f = 0;
    if (freq_get(&f) < 0)
        return 0;
    const char *type = nvram_safe_get("ImageSource.I0.Video.DetectedType");
    if (f == 50 && strcasecmp(type, "pal"))
        nvram_set("ImageSource.I0.Video.DetectedType", "pal");
    else if (f == 60 && strcasecmp(type, "ntsc"))
        nvram_set("ImageSource.I0.Video.DetectedType", "ntsc");
    return 0;
}

/* A decoder that does not answer has no signal to give: the failed read
 * (all bits set) reads as "no video", so that the watchdog counts the pass
 * and resets the decoder in the end. */
int video_get(int *v)
{
    int s = rd(TW_STATUS);
    *v = (s & 0x80) ? 0 : 1;
    return 0;
}

int reg_get(int reg, int *v)
{
    int r = rd(reg);
    if (r < 0)
        return -1;
    *v = r;
    return 0;
}
int xoff_set(int v)
{
    wr(0x0A, v);
    return 0;
}
int xoff_get(int *v)
{
    return reg_get(0x0A, v);
}
int yoff_set(int v)
{
    wr(0x08, v);
    return 0;
}
int yoff_get(int *v)
{
    return reg_get(0x08, v);
}

/* Default capture window for the standard; the value sent is not used. */
int pos_set(int)
{
    int s = rd(TW_STATUS);
    if (s >= 0 && (s & 0x01)) {
        wr(0x08, 0x19);
        wr(0x0A, 0x17);
    } else {
        wr(0x08, 0x13);
        wr(0x0A, 0x16);
    }
    return 0;
}
/* Horizontal start in the high byte, vertical start in the low byte. */
int pos_get(int *v)
{
    int x = rd(0x0A);
    int y = rd(0x08);
    if (x < 0 || y < 0)
        return -1;
    *v = x << 8 | y;
    return 0;
}

const SensorOp tw9910_ops[] = {
    {.name = "brightness",
     .set = bri_set,
     .get = bri_get,
     .inc = bri_inc,
     .dec = bri_dec,
     .set7 = nullptr},
    {.name = "saturation",
     .set = sat_set,
     .get = sat_get,
     .inc = sat_inc,
     .dec = sat_dec,
     .set7 = nullptr},
    {.name = "contrast",
     .set = con_set,
     .get = con_get,
     .inc = con_inc,
     .dec = con_dec,
     .set7 = nullptr},
    {.name = "sharpness",
     .set = sha_set,
     .get = sha_get,
     .inc = sha_inc,
     .dec = sha_dec,
     .set7 = nullptr},
    {.name = "frequency",
     .set = freq_set,
     .get = freq_get,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = nullptr},
    {.name = "video",
     .set = nullptr,
     .get = video_get,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = nullptr},
    {.name = "xoffset",
     .set = xoff_set,
     .get = xoff_get,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = nullptr},
    {.name = "yoffset",
     .set = yoff_set,
     .get = yoff_get,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = nullptr},
    {.name = "position",
     .set = pos_set,
     .get = pos_get,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = nullptr},
    {},
};

} // namespace

SENSOR_I2C_DESC(tw9910, tw_0x8a)
