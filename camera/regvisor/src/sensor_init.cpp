// Initialisation of the configured sensor from the configuration, run on
// "SENSOR:INIT:SET" inside one command (between the sensor's open and close):
// fixed steps, each run only when the sensor's table has the operation; then
// the day/night and iris daemons the configuration asks for, and the outcome
// in "Properties.ImageSource.SensorReady".
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <syslog.h>

#include <cambase/base.h>
#include <nvram/nvram.h>
#include <regvisor/regvisor.h>

namespace
{

const SensorDesc *cur;

const char *key(const char *name)
{
    return nvram_safe_get("%s", name);
}

/* A stored number, held within [lo, hi]: one beyond the range (even beyond
 * 64 bits) acts as the range's edge on its side, and a text that is not a
 * whole number reads as 0, as a missing key does. Values are held before
 * any arithmetic, so none can overflow. */
int number_text(const char *text, int lo, int hi)
{
    long long v = 0;
    if (cam_parse_int(text, LLONG_MIN, LLONG_MAX, 10, &v) < 0) {
        const char *digits = text + (*text == '-');
        if (!*digits || digits[strspn(digits, "0123456789")])
            return std::clamp(0, lo, hi);
        v = *text == '-' ? LLONG_MIN : LLONG_MAX;
    }
    return (int)std::clamp<long long>(v, lo, hi);
}

int number(const char *name, int lo = INT_MIN, int hi = INT_MAX)
{
    return number_text(key(name), lo, hi);
}

/* A picture offset moves the sensor's window by a few steps; held far
 * beyond any sensor's reach so that the sum with the window's position
 * keeps its sign. */
constexpr int OFFSET_LIMIT = 0xFFFF;
/* Mask edges run 0..10000 across the picture; anything further outside is
 * as far outside, and mirroring (10000 - edge) stays in range. */
constexpr int MASK_EDGE_LIMIT = 1000000;
/* More windows than any sensor has (the camera module's mask has 7): a huge
 * count must not hold the initialisation in its loop. */
constexpr int MASK_WINDOWS_MAX = 16;

bool is(const char *name, const char *word)
{
    return !strcasecmp(key(name), word);
}

/* Calls a handler only when the table has the operation with it. */
bool has_set(const char *op)
{
    const SensorOp *o = sensor_find_op(cur, op);
    return o && o->set;
}

bool has_get(const char *op)
{
    const SensorOp *o = sensor_find_op(cur, op);
    return o && o->get;
}

void set(const char *op, int value)
{
    const SensorOp *o = sensor_find_op(cur, op);
    if (o && o->set)
        o->set(value);
}

/* 0 with the value, -1 when there is no get or it stored nothing. */
int get(const char *op, int *value)
{
    const SensorOp *o = sensor_find_op(cur, op);
    int v = INT_MIN;
    if (!o || !o->get || o->get(&v) < 0 || v == INT_MIN)
        return -1;
    *value = v;
    return 0;
}

/* A configuration value that must be a whole decimal number within a range
 * before it goes into a command line. */
bool whole_number(const char *name, long lo, long hi, int *out)
{
    long long v;
    if (cam_parse_int(key(name), lo, hi, 10, &v) < 0)
        return false;
    *out = (int)v;
    return true;
}

/* "duskwatch --auto ..." for one light device, built only from numbers. */
void start_duskwatch(const char *day_key, const char *night_key, const char *time_key,
                     const char *target)
{
    int day, night, effect;
    if (!whole_number(day_key, 0, 10000, &day) || !whole_number(night_key, 0, 10000, &night) ||
        !whole_number(time_key, 0, 86400, &effect)) {
        cam_syslog(LOG_ERR,
                   "sensor initialize: %s thresholds or effect time are not numbers, duskwatch not "
                   "started",
                   target);
        printf("sensor initialize : invalid %s thresholds, duskwatch not started\n", target);
        return;
    }
    char line[160];
    snprintf(line, sizeof line,
             "duskwatch --auto --threshold-day %d --threshold-night %d --effecttime %d %s &", day,
             night, effect, target);
    run_shell(line);
}

/* Mirror and flip words for a rotation; false for any other rotation. */
bool rotation_words(int rotation, int mirror_on, int mirror_off, int flip_on, int flip_off,
                    int *mirror, int *flip)
{
    switch (rotation) {
    case 0:
        *mirror = mirror_off;
        *flip = flip_off;
        return true;
    case 90:
        *mirror = mirror_on;
        *flip = flip_off;
        return true;
    case 180:
        *mirror = mirror_on;
        *flip = flip_on;
        return true;
    case 270:
        *mirror = mirror_off;
        *flip = flip_on;
        return true;
    default:
        return false;
    }
}

/* The sensor's own position is kept in pos_key, then moved by the offset. */
void set_picture_offset(const char *op, const char *pos_key, const char *offset_key)
{
    int v = 0;
    if (!has_set(op) || !has_get(op) || get(op, &v) < 0)
        return;
    char text[16];
    snprintf(text, sizeof text, "%d", v);
    nvram_set_no_modify_flag(pos_key, text);
    long long moved = (long long)v + number(offset_key, -OFFSET_LIMIT, OFFSET_LIMIT);
    set(op, (int)std::clamp<long long>(moved, INT_MIN, INT_MAX));
}

/* The privacy masks, mirrored and flipped as the picture is. */
void set_privacy_masks(int windows, int mirror_on, int mirror_off, int flip_on, int flip_off)
{
    printf("sensor initialize : mask\n");
    const SensorOp *mask = sensor_find_op(cur, "mask");
    if (!mask || !mask->set7)
        return;
    for (int i = 0; i < windows; i++) {
        if (!*nvram_safe_get("PrivacyMask.M%d.Name", i)) {
            mask->set7(i, 0, 0, 0, 0, 0, 0);
            continue;
        }
        auto edge = [i](const char *field) {
            return number_text(nvram_safe_get("PrivacyMask.M%d.%s", i, field), -MASK_EDGE_LIMIT,
                               MASK_EDGE_LIMIT);
        };
        int left = edge("Left");
        int right = edge("Right");
        int top = edge("Top");
        int bottom = edge("Bottom");
        int level = number_text(nvram_safe_get("PrivacyMask.M%d.Level", i), INT_MIN, INT_MAX);
        int rotation = number("Image.I0.Appearance.Rotation");
        int mirror = 0, flip = 0;
        /* Another rotation: the picture is taken as unrotated. */
        if (!rotation_words(rotation, mirror_on, mirror_off, flip_on, flip_off, &mirror, &flip))
            mirror = flip = 0;
        int h1 = left, h2 = right, v1 = top, v2 = bottom;
        if (mirror) {
            h1 = 10000 - right;
            h2 = 10000 - left;
        }
        if (flip) {
            v1 = 10000 - bottom;
            v2 = 10000 - top;
        }
        v1 = std::clamp(v1, 0, 10000);
        v2 = std::clamp(v2, 0, 10000);
        mask->set7(i, 1, h1, h2, v1, v2, level);
    }
}

/* The mains frequency: set on a CMOS sensor that takes it, or read back into
 * the detected video standard from a sensor (or CCD camera) that reports it. */
void set_power_frequency(bool ccd, const char *detected)
{
    printf("sensor initialize : frequency\n");
    if (!sensor_find_op(cur, "frequency"))
        return;
    int f = 0;
    if (!ccd) {
        if (has_set("frequency")) {
            if (is("ImageSource.I0.Sensor.Exposure", "outdoor"))
                set("frequency", 0);
            else if (is("Properties.ImageSource.AutoPowerFrequence", "yes") &&
                     is("ImageSource.I0.Video.DetectedMethod", "auto"))
                set("frequency", 1);
            else
                set("frequency", !strcasecmp(detected, "ntsc") ? 60 : 50);
        } else if (get("frequency", &f) == 0) {
            cam_syslog(LOG_DEBUG, "frequency %d", f);
            nvram_set_no_modify_flag("ImageSource.I0.Video.DetectedType", f == 60 ? "ntsc" : "pal");
        }
        return;
    }
    int video = 0;
    if (get("video", &video) < 0)
        return;
    cam_syslog(LOG_DEBUG, "initial_all video %d", video);
    if (video != 1 || get("frequency", &f) < 0)
        return;
    cam_syslog(LOG_DEBUG, "initial_all frequency %d", f);
    bool ntsc = !strcasecmp(detected, "ntsc");
    if (f == 60 && !ntsc)
        nvram_set_no_modify_flag("ImageSource.I0.Video.DetectedType", "ntsc");
    else if (f == 50 && ntsc)
        nvram_set_no_modify_flag("ImageSource.I0.Video.DetectedType", "pal");
}

void start_sensor(const SensorDesc *d)
{
    printf("sensor initialize \n");
    if (d->start)
        d->start();
}

void set_wide_dynamic_range()
{
    printf("sensor initialize : hdr\n");
    set("hdr", is("ImageSource.I0.Sensor.WDR", "yes") ? 1 : 0);
}

void set_picture_levels()
{
    set("saturation", number("ImageSource.I0.Sensor.ColorLevel"));
    set("brightness", number("ImageSource.I0.Sensor.Brightness"));
    set("hue", number("ImageSource.I0.Sensor.Hue"));
    set("contrast", number("ImageSource.I0.Sensor.Contrast"));
    set("sharpness", number("ImageSource.I0.Sensor.Sharpness"));
}

void set_exposure_mode()
{
    printf("sensor initialize : ae\n");
    set("ae", is("ImageSource.I0.Sensor.Exposure", "hold")     ? 0
              : is("ImageSource.I0.Sensor.Exposure", "manual") ? 2
                                                               : 1);
}

/* The longest exposure where the sensor takes one, else its night mode. */
void set_exposure_limit_or_night()
{
    if (has_set("exposure"))
        set("exposure", number("ImageSource.I0.Sensor.MaxExposure"));
    else
        set("night", is("ImageSource.I0.Sensor.NightVision", "on") ? 1 : 0);
}

void set_white_balance()
{
    printf("sensor initialize : awb\n");
    if (is("ImageSource.I0.Sensor.WhiteBalance", "hold"))
        set("awb", 0);
    else if (is("ImageSource.I0.Sensor.WhiteBalance", "auto"))
        set("awb", 1);
    else if (is("ImageSource.I0.Sensor.WhiteBalance", "a-light"))
        set("awb", 2);
}

void set_anti_blooming()
{
    set("antiblooming", is("ImageSource.I0.Sensor.AntiBlooming", "yes") ? 1 : 0);
}

/* Mirror and flip for the rotation; another rotation leaves both alone. */
void set_orientation(int rotation, int mirror_on, int mirror_off, int flip_on, int flip_off)
{
    int mirror, flip;
    if (rotation_words(rotation, mirror_on, mirror_off, flip_on, flip_off, &mirror, &flip)) {
        set("mirror", mirror);
        set("flip", flip);
    }
}

void set_ir_cut_filter()
{
    printf("sensor initialize : ir\n");
    /* In "auto" the light daemon started below owns the night mode: setting
     * day here would show day colours at night, behind an IR-cut filter and
     * LEDs left in their night position, for a whole effect time after every
     * restart of the media daemon. The sensor keeps what it last chose. */
    if (has_set("ir")) {
        if (is("Properties.IR.Mode", "Infra-Red") &&
            !is("ImageSource.I0.DayNight.IrCutFilter", "auto"))
            set("ir", is("ImageSource.I0.DayNight.IrCutFilter", "yes") ? 1 : 0);
        if (is("Properties.ImageSource.ICR", "yes") && !is("ImageSource.I0.DayNight.ICR", "auto"))
            set("ir", is("ImageSource.I0.DayNight.ICR", "night") ? 1 : 0);
    }
}

void set_outdoor()
{
    if (is("ImageSource.I0.Sensor.Outdoor", "yes"))
        set("outdoor", 1);
    else if (is("ImageSource.I0.Sensor.Outdoor", "no"))
        set("outdoor", 0);
}

void set_picture_offsets()
{
    set_picture_offset("xoffset", "ImageSource.I0.Video.XPos", "ImageSource.I0.Video.XOffset");
    set_picture_offset("yoffset", "ImageSource.I0.Video.YPos", "ImageSource.I0.Video.YOffset");
}

void set_manual_exposure_time(int exposure_time)
{
    if (is("ImageSource.I0.Sensor.Exposure", "manual"))
        set("exposure_time", exposure_time);
}

void set_noise_reduction()
{
    set("anr_str", number("ImageSource.I0.Sensor.ANR_StartLevel"));
    set("anr_pwr", number("ImageSource.I0.Sensor.ANR_StartStrength"));
}

void set_colour_control()
{
    bool acc = is("ImageSource.I0.Sensor.ACC", "yes");
    set("acc", acc ? 1 : 0);
    if (acc) {
        set("acc_pwr", number("ImageSource.I0.Sensor.ACC_Strength"));
        set("acc_speed", number("ImageSource.I0.Sensor.ACC_Speed"));
        set("acc_bk", number("ImageSource.I0.Sensor.ACC_BackLight"));
    }
}

void set_iris_offset()
{
    if (is("Properties.ImageSource.IrisOffset", "yes"))
        set("ai_cntval", number("ImageSource.I0.Sensor.IrisOffset"));
}

/* The automatic iris: the camera module's own, or a duskwatch for the others.
 * True when the module's own iris has been switched on. */
bool start_iris_control()
{
    printf("sensor initialize : IrisControl\n");
    if (!is("Properties.ImageSource.IrisControl", "yes") ||
        is("Properties.ImageSource.IrisControlMethod", "PWM"))
        return false;
    bool module = is("Properties.ImageSource.Sensor", "sony_its");
    if (is("ImageSource.I0.IrisControl.Enabled", "yes")) {
        if (module) {
            set("ai", 1);
            return true;
        }
        run_shell("duskwatch autoiris&");
    } else {
        if (module)
            set("ai", 0);
        else
            run_shell("duskwatch autoiris -c&");
    }
    return false;
}

/* A duskwatch for each light device the configuration switches by itself. */
void start_light_watchers()
{
    printf("sensor initialize : ICR\n");
    if (is("Properties.ImageSource.ICR", "yes") && is("ImageSource.I0.DayNight.ICR", "auto"))
        start_duskwatch("ImageSource.I0.DayNight.IcrOnThreshold",
                        "ImageSource.I0.DayNight.IcrOffThreshold",
                        "ImageSource.I0.DayNight.IcrEffectTime", "ICR");
    if (is("Properties.ImageSource.ImgCtrl", "yes") &&
        is("ImageSource.I0.DayNight.ImgCtrl", "auto"))
        start_duskwatch("ImageSource.I0.DayNight.ImgCtrlColorThreshold",
                        "ImageSource.I0.DayNight.ImgCtrlBWThreshold",
                        "ImageSource.I0.DayNight.ImgCtrlEffectTime", "ImgCtrl");
    if (is("Properties.IR.IR", "yes") && is("ImageSource.I0.DayNight.IrCutFilter", "auto"))
        start_duskwatch("ImageSource.I0.DayNight.IROffThreshold",
                        "ImageSource.I0.DayNight.IROnThreshold",
                        "ImageSource.I0.DayNight.IREffectTime",
                        is("Properties.IR.Mode", "Infra-Red") ? "IRLED" : "WHITELED");
}

/* The sensor is ready when it answers on its bus. */
void report_ready(const SensorDesc *d)
{
    int value = 0;
    nvram_set_no_modify_flag(SENSOR_READY_KEY, d->read(0, &value) == -1 ? "Fail" : "OK");
}

} // namespace

extern "C" void sensor_initialize(const SensorDesc *d)
{
    if (!d) {
        printf("sensor initialize fail: no sensor specified!\n");
        return;
    }
    cur = d;

    int mirror_on = number("Properties.ImageSource.MirrorEnable");
    int mirror_off = number("Properties.ImageSource.MirrorDisable");
    int flip_on = number("Properties.ImageSource.FlipEnable");
    int flip_off = number("Properties.ImageSource.FlipDisable");
    int rotation = number("Image.I0.Appearance.Rotation");
    bool ccd = is("Properties.ImageSource.SensorType", "CCD");
    std::string detected = key("ImageSource.I0.Video.DetectedType");
    int ygamma = number("ImageSource.I0.Sensor.YGamma");
    int masks = number("Properties.DynamicParam.MaxPrivacyMask", 0, MASK_WINDOWS_MAX);
    int exposure_time = number("Properties.DynamicParam.ExposureTime");

    /* Each step runs only the operations the sensor's table has, in this
     * order: the register writes of one step may depend on an earlier one. */
    start_sensor(d);
    set_power_frequency(ccd, detected.c_str());
    set_wide_dynamic_range();
    set_picture_levels();
    set_exposure_mode();
    set_exposure_limit_or_night();
    set_white_balance();
    set_anti_blooming();
    set_orientation(rotation, mirror_on, mirror_off, flip_on, flip_off);
    set_ir_cut_filter();
    set("position", 0);
    set_outdoor();
    set_picture_offsets();
    set("preset", ygamma);
    set_manual_exposure_time(exposure_time);
    set_privacy_masks(masks, mirror_on, mirror_off, flip_on, flip_off);
    set_noise_reduction();
    set_colour_control();
    set_iris_offset();
    set("initial_value", 1);
    bool module_iris_on = start_iris_control();
    start_light_watchers();
    /* The module's automatic iris just switched on stays on. */
    if (!module_iris_on)
        set("ai", 0);
    report_ready(d);
}
