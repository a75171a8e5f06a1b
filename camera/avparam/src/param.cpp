// Parameter model: sensor description, stream profiles, recorder, audio,
// ports, multicast, noise filter and record buffer, read through the cache.
#include <avparam/param.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <syslog.h>

#include <cambase/base.h>
#include <camutil/camutil.h>
#include "param_read.h"

using avparam::Value;
using avparam::value_is;

#ifndef AVPARAM_SONY3172_ALIAS
// Unless the build defines it, the alias stays empty; sensor_id_lookup skips table rows whose name
// is empty and sensor_mode tests the alias's first character before comparing, so an empty alias
// never matches a sensor name.
#define AVPARAM_SONY3172_ALIAS ""
#endif

// clang-format off
extern "C" const SensorIdEntry SensorIdTable[] = {
    {1, "ov7640"},        {2, "ov7660"},        {3, "mt9v111"},  {4, "ov9655"},
    {5, "sony icx408ak"}, {6, "sony icx409ak"}, {7, "7113"},     {11, "iptv7113"},
    {12, "ov7720"},       {12, "ov7725"},       {15, "7137"},    {16, "mt9m112"},
    {17, "ov7710"},       {18, "sony it1"},     {19, "mt9m131"}, {21, "tw9910"},
    {32, "ov9710"},       {34, "mt9v136"},      {37, "sony3172"}, {38, "mt9m111"},
    {39, "mt9d111"},      {41, "sony_its"},
    /* the name a decoder board is configured by, set per deployment */
    {37, AVPARAM_SONY3172_ALIAS},
    {0, nullptr},
};
// clang-format on

namespace
{

/* Values kept between reads: the recorder frame rate, and the frame rate and
 * GOP of the recorder's source profile (the last such profile read wins). */
std::atomic<int> kept_recorder_fps{0};
// Written by param_set_profile_outputs when a profile matches the recorder, and read by
// param_get_recorder, so what the recorder reports depends on which profiles were read before it.
std::atomic<int> kept_profile_fps{0};
std::atomic<int> kept_profile_gop{0};

/* Capture layouts, inputs largest first. */
struct SensorMode {
    // Count of used entries in input; sensor_fit_size scans only these, so trailing entries stay
    // zero.
    int input_count;
    // Ordered widest first, because sensor_fit_size takes the first entry no wider than the
    // request.
    SensorInput input[SENSOR_MAX_INPUTS];
    // The full picture size, which can differ from input[0]: mode_vga_512 gives 640x512 while its
    // widest input is 640x480. ROI crops are clamped to these.
    int max_width, max_height;
    // Copied into SensorParam.fps, where it caps each profile's frame rate.
    int fps;
};

// clang-format off
const SensorMode mode_vga = {3, {{640, 480}, {320, 240}, {160, 120}}, 640, 480, 30};
const SensorMode mode_sxga = {4, {{1280, 1024}, {640, 480}, {320, 240}, {160, 120}}, 1280, 1024, 15};
const SensorMode mode_sxga_128 = {4, {{1280, 1024}, {640, 480}, {320, 240}, {160, 128}}, 1280, 1024, 15};
const SensorMode mode_vga_512 = {3, {{640, 480}, {320, 240}, {160, 128}}, 640, 512, 30};
// Capped at 27 fps; param_get_profile still forces ov9710 profiles to 30.
const SensorMode mode_wxga = {4, {{1280, 800}, {640, 400}, {320, 192}, {160, 96}}, 1280, 800, 27};
const SensorMode mode_4vga = {4, {{1280, 960}, {640, 480}, {320, 240}, {160, 112}}, 1280, 960, 30};
const SensorMode mode_hd720 = {4, {{1280, 720}, {640, 352}, {320, 176}, {160, 80}}, 1280, 720, 30};
const SensorMode mode_ntsc = {3, {{704, 480}, {352, 240}, {176, 112}}, 704, 480, 30};
const SensorMode mode_pal = {3, {{704, 576}, {352, 288}, {176, 144}}, 704, 576, 25};
// clang-format on

bool name_is(const char *name, const char *word)
{
    // Case-insensitive, so "OV7725" matches "ov7725".
    return strcasecmp(name, word) == 0;
}

// True as soon as any word matches; an empty list gives false.
bool name_in(const char *name, std::initializer_list<const char *> words)
{
    for (const char *w : words)
        if (name_is(name, w))
            return true;
    return false;
}

/* The capture layout of a sensor, or null for an unknown one. */
const SensorMode *sensor_mode(const char *name, bool mp, bool h264_board, bool ntsc, int *fps)
{
    // Stays null for a name no branch knows, and param_get_sensor then fails with -1.
    const SensorMode *m = nullptr;
    const char *alias = AVPARAM_SONY3172_ALIAS;
    // The branches are tried in order: mt9d111 on an H264 board is caught by the mt9m112 branch
    // before the plain mt9d111 branch gives it mode_vga.
    if (name_in(name, {"ov7670", "ov7725", "ov7720", "ov10620", "mt9v136"}))
        m = &mode_vga;
    else if (name_in(name, {"mt9m131", "mt9m111"}))
        m = mp ? &mode_sxga : &mode_vga;
    else if (name_is(name, "ov9655"))
        m = mp ? &mode_sxga_128 : &mode_vga;
    else if (name_is(name, "mt9m112") || (name_is(name, "mt9d111") && h264_board))
        m = mp ? &mode_sxga_128 : &mode_vga_512;
    else if (name_is(name, "mt9d111"))
        m = &mode_vga;
    else if (name_is(name, "ov9710"))
        m = &mode_wxga;
    else if (name_is(name, "sony_its"))
        m = mp ? &mode_4vga : &mode_hd720;
    else if (name_is(name, "tw9910")) {
        // On a board without H264 the layout is mode_vga, but the frame rate follows the video
        // standard, e.g. 25 for PAL instead of mode_vga's 30.
        if (h264_board)
            m = ntsc ? &mode_ntsc : &mode_pal;
        else {
            *fps = ntsc ? 30 : 25;
            // Returns early so that the step below does not replace the 25 or 30 with the mode's
            // own rate.
            return &mode_vga;
        }
    } else if (name_is(name, "sony3172") || (*alias && name_is(name, alias)))
        m = ntsc ? &mode_ntsc : &mode_pal;
    // On an unknown sensor *fps is left as the caller set it.
    if (m)
        *fps = m->fps;
    return m;
}

// Group name for profile n: n 0 gives the base alone, n 2 gives the base followed by "2".
void profile_group(char *out, size_t cap, const char *base, int n)
{
    if (n)
        snprintf(out, cap, "%s%d", base, n);
    else
        snprintf(out, cap, "%s", base);
}

/* kilobytes to bytes without overflowing an int */
int kb_to_bytes(int kb)
{
    // Clamping before the multiply keeps the result in range: -5 gives 0, and 3000000 is cut to
    // 2097151, giving 2147482624 bytes.
    return std::clamp(kb, 0, INT_MAX / 1024) * 1024;
}

// inet_pton returns 1 only for a dotted-quad IPv4 text; the parsed address itself is discarded.
bool ipv4_address(const char *text)
{
    struct in_addr a;
    return inet_pton(AF_INET, text, &a) == 1;
}

} // namespace

// Exact, case-sensitive match and the first matching row wins; ov7720 and ov7725 both give 12.
// Null, empty or unknown names give -1.
extern "C" int sensor_id_lookup(const char *name)
{
    if (!name || !*name)
        return -1;
    for (const SensorIdEntry *e = SensorIdTable; e->name; e++)
        if (*e->name && !strcmp(e->name, name))
            return e->id;
    return -1;
}

// There is nothing to set up: every read goes through the cache when it is asked for.
extern "C" int param_init(void)
{
    return 0;
}

extern "C" int param_exit(void)
{
    return 0;
}

// Built in a local copy and stored only on success, so for an unknown sensor *sensor is left
// untouched.
extern "C" int param_get_sensor(SensorParam *sensor)
{
    if (!sensor)
        return -1;
    // Depends on the configured profile resolutions: any profile over one million pixels selects
    // the megapixel layouts.
    int mp = param_is_megapixel();
    bool h264_board = value_is("Version", "Properties.Hardware", "H264");
    // Any detected type other than "ntsc", unset included, is taken as PAL below.
    bool ntsc = value_is("DetectedType", "ImageSource.I0.Video", "ntsc");
    Value name("Sensor", "Properties.ImageSource");

    int fps = 0;
    const SensorMode *m = sensor_mode(name.text, mp, h264_board, ntsc, &fps);
    if (!m) {
        cam_syslog(LOG_ERR, "unknow sensor type %s", name.text);
        return -1;
    }
    SensorParam s;
    memset(&s, 0, sizeof s);
    str_copy_to(s.name, sizeof s.name, name.text);
    s.max_width = m->max_width;
    s.max_height = m->max_height;
    s.fps = fps;
    s.standard = ntsc ? VIDEO_STD_NTSC : VIDEO_STD_PAL;
    s.input_count = m->input_count;
    // Copies all SENSOR_MAX_INPUTS entries; entries a mode does not list are zero from its
    // initializer.
    memcpy(s.input, m->input, sizeof s.input);
    s.megapixel = mp;
    *sensor = s;
    return 0;
}

/* "%dx%d" read as sscanf reads it (blanks and a sign before each number,
 * whatever follows the second ignored), but a number past an int is not
 * read. The count of numbers read: 2, 1 (x only) or 0. */
static int read_position(const char *text, int *x, int *y)
{
    // Pointers to both outputs let one loop fill x and then y.
    int *out[2] = {x, y};
    const char *at = text;
    for (int i = 0; i < 2; i++) {
        // The second number must follow "x" with nothing in between: "320x240" gives 2, "320 x
        // 240" gives 1 with only x written. Blanks after the "x" are accepted because strtol skips
        // them.
        if (i == 1 && *at++ != 'x')
            return 1;
        char *end = nullptr;
        // Cleared first because strtol sets errno only on overflow and leaves it alone otherwise.
        errno = 0;
        long v = strtol(at, &end, 10);
        // Where long is wider than int, a value such as 99999999999 passes strtol but fails the
        // range check, and the output is left unchanged.
        if (end == at || errno == ERANGE || v < INT_MIN || v > INT_MAX)
            return i;
        *out[i] = (int)v;
        at = end;
    }
    return 2;
}

// n is index plus one and picks the group suffix, so an n of 0 reads the unsuffixed groups.
extern "C" int param_get_profile(ProfileParam *p, int index)
{
    if (!p || index < PROFILE_DEFAULT_INDEX || index >= PROFILE_COUNT)
        return -1;
    // Cleared first so each early -1 below leaves the profile disabled.
    p->enabled = 0;
    SensorParam sensor;
    memset(&sensor, 0, sizeof sensor);
    // The result is not checked; for an unknown sensor the zeroed sizes and fps of 0 are used
    // below.
    param_get_sensor(&sensor);

    int n = index + 1;
    int width = 0, height = 0;
    // Sizes come back as zero when the profile is disabled or its resolution is empty or unknown,
    // and the check below then rejects it.
    param_get_resolution(n, &width, &height);
    if (!width || !height)
        return -1;

    char group[64];
    profile_group(group, sizeof group, "Image.I0.Appearance", n);

    /* A region of interest is a crop of the sensor's full picture: its size
     * is the configured one, never fitted to a capture input. */
    if (value_is("Type", group, "ROI")) {
        int x = 0, y = 0; /* kept where the position does not read */
        Value pos("Position", group);
        if (read_position(pos.text, &x, &y) != 2)
            cam_syslog(LOG_ERR, "%s.Position \"%s\" is not a position XxY: %d,%d used", group,
                       pos.text, x, y);
        // The crop and the clamps below are measured against the sensor's full picture size.
        int max_w = round_down16(sensor.max_width), max_h = round_down16(sensor.max_height);
        /* Keep the crop inside the picture, whatever the position says. */
        int w = std::clamp(round_down16(width), 0, max_w);
        int h = std::clamp(round_down16(height), 0, max_h);
        p->roi = 1;
        p->roi_w = w;
        p->roi_h = h;
        // Shifts the crop back inside the picture: with max_w 1280 and w 640, any rounded x above
        // 640 becomes 640.
        p->roi_x = std::clamp(round_down16(x), 0, max_w - w);
        p->roi_y = std::clamp(round_down16(y), 0, max_h - h);
        // The stream is encoded at the full sensor size, and the crop is carried separately in the
        // roi fields.
        width = sensor.max_width;
        height = sensor.max_height;
    } else {
        p->roi = 0;
        p->roi_x = p->roi_y = p->roi_w = p->roi_h = 0;
        // A width of 1024 keeps its configured size. Other widths snap to the widest capture input
        // no wider than asked: 704 on mode_vga becomes 640x480.
        if (width != 1024)
            sensor_fit_size(&sensor, &width, &height);
    }
    p->width = width;
    p->height = height;

    int quality = db_get_int("Compression", group, 0);
    // The default profile takes its codec from the Layout group rather than its own Format field.
    Value format = index == PROFILE_DEFAULT_INDEX ? Value("DefaultVideoFormat", "Layout")
                                                  : Value("Format", group);
    p->enabled = value_is("Enabled", group, "yes");

    char g[64];
    profile_group(g, sizeof g, "Image.I0.MPEG", n);
    int icount = db_get_int("ICount", g, 0);
    int pcount = db_get_int("PCount", g, 0);
    /* Unset counts, and counts that would give a GOP of no frame, take 60. */
    int gop = icount > 0 && pcount > 0 ? pcount / icount : 0;
    p->gop = gop > 0 ? gop : 60;

    profile_group(g, sizeof g, "Image.I0.RateControl", n);
    p->vbr = value_is("Mode", g, "vbr");
    int bitrate = db_get_int("TargetBitrate", g, 0);

    profile_group(g, sizeof g, "Image.I0.Stream", n);
    int fps = db_get_int("FPS", g, 0);
    // Capped before the range check, so a sensor fps of 0 still ends at 30 below.
    if (fps > sensor.fps)
        fps = sensor.fps;

    if (format.is("mpeg4"))
        p->enc = VIDEO_CODEC_MPEG4;
    else if (format.is("mjpeg")) {
        p->enc = VIDEO_CODEC_MJPEG;
        // MJPEG is always variable-rate, whatever RateControl.Mode says.
        p->vbr = 1;
    } else if (format.is("h264"))
        p->enc = VIDEO_CODEC_H264;
    else
        p->enc = VIDEO_CODEC_MPEG4;

    // Out-of-range values are replaced and reported on stdout rather than rejecting the profile.
    if (fps < 1 || fps > 30) {
        printf("profile[%d] Incorrect fps:%d, new value 30\n", index, fps);
        fps = 30;
    }
    if (quality < 0 || quality > 100) {
        printf("profile[%d] Incorrect comp:%d, new value 60\n", index, quality);
        quality = 60;
    }
    if (bitrate < 24 || bitrate > 10240) {
        printf("profile[%d] Incorrect bitrate:%d, new value 512\n", index, bitrate);
        bitrate = 512;
    }

    // Set only for tw9910 profiles at 704 or 640 wide.
    p->tw9910 = name_is(sensor.name, "tw9910") && (p->width == 704 || p->width == 640);
    // Applied after the range check, so it overrides the 27 fps cap from mode_wxga.
    if (name_is(sensor.name, "ov9710"))
        fps = 30;

    p->fps = fps;
    p->quality = quality;
    // The target is multiplied by 1024: 512 gives 524288. The largest allowed, 10240, gives
    // 10485760, which fits an int.
    p->bps = bitrate * 1024;
    p->index = index;
    // The live values start equal to the configured ones.
    p->live_quality = p->quality;
    p->live_bps = p->bps;
    p->live_fps = p->fps;
    // Reads the recorder settings and may also update the kept frame rate and GOP.
    param_set_profile_outputs(p);
    return 0;
}

// Calls param_get_recorder, which in turn reads the sensor, audio and kept values.
extern "C" int param_set_profile_outputs(ProfileParam *p)
{
    if (!p)
        return 0;
    RecorderParam rec;
    memset(&rec, 0, sizeof rec);
    param_get_recorder(&rec);
    // The recorder's width is the sensor's full width, so only an unscaled profile in the
    // recorder's codec also records; ROI profiles never do.
    if (p->enc == rec.VideoType && p->width == rec.width && !p->roi) {
        p->outputs = OUTPUT_STREAM | OUTPUT_RECORD;
        // Overwritten by each matching profile, so the last one read wins.
        kept_profile_fps = p->fps;
        kept_profile_gop = p->gop;
    } else {
        p->outputs = OUTPUT_STREAM;
    }
    // MJPEG profiles also get JPEG push, whether or not they record.
    if (p->enc == VIDEO_CODEC_MJPEG)
        p->outputs |= OUTPUT_JPEG_PUSH;
    return 0;
}

// A later param_get_recorder with a JPEG recorder type replaces this with 1 or 2.
extern "C" void recorder_set_fps(int fps)
{
    kept_recorder_fps = fps;
}

extern "C" int param_get_recorder(RecorderParam *r)
{
    if (!r)
        return 0;
    const char *group = "Recorder";
    SensorParam sensor;
    memset(&sensor, 0, sizeof sensor);
    param_get_sensor(&sensor);

    Value type("Type", group);
    // Case-insensitive substring test, so "mjpeg" also matches. type.text is never null because
    // Value substitutes "".
    if (strcasestr(type.text, "jpeg")) {
        r->VideoType = VIDEO_CODEC_MJPEG;
        kept_recorder_fps = param_is_megapixel() ? 1 : 2;
    } else if (strcasestr(type.text, "h264")) {
        r->VideoType = VIDEO_CODEC_H264;
    } else {
        // Other types, an empty one included, also record MJPEG but leave the kept fps unchanged.
        r->VideoType = VIDEO_CODEC_MJPEG;
    }

    str_copy_to(r->prefix, sizeof r->prefix, Value("Prefix", group).text);
    r->PreTriggerSize = db_get_int("PreTriggerSize", group, 5);
    r->PostTriggerSize = db_get_int("PostTriggerSize", group, 15);
    r->BestEffortDuration = db_get_int("BestEffortDuration", group, 15);
    // Negative sizes and durations are clamped to zero.
    if (r->PreTriggerSize < 0)
        r->PreTriggerSize = 0;
    if (r->PostTriggerSize < 0)
        r->PostTriggerSize = 0;
    if (r->BestEffortDuration < 0)
        r->BestEffortDuration = 0;

    // Sizes are in kilobytes; a non-positive MaxFileSize falls back to AviSize, whose default of
    // 2048 gives 2097152 bytes.
    int kb = db_get_int("MaxFileSize", group, 0);
    if (kb <= 0)
        kb = db_get_int("AviSize", group, 2048);
    r->MaxFileSize = kb_to_bytes(kb);

    int enabled = 0, codec = 0;
    // Only the enable flag is used; the recorder's audio type is always PCM.
    param_get_audio(&enabled, &codec);
    r->AudioEna = enabled;
    r->AudioType = AUDIO_CODEC_PCM;
    r->IncludePreTrigger = 1;
    r->IncludePostTrigger = 1;
    r->IncludeBestEffort = 0;
    // Taken from the kept values, so these are zero until a recorder JPEG type, recorder_set_fps
    // or a matching profile sets them.
    r->fps = kept_recorder_fps;
    r->profile_fps = kept_profile_fps;
    r->gop = kept_profile_gop;
    // The recorder always uses the full sensor size.
    r->width = sensor.max_width;
    r->height = sensor.max_height;
    return 0;
}

// g721 maps to G726 at 32k and g723 to G726 at 24k; anything unrecognised, empty included, is G726
// at 32k.
extern "C" int param_get_audio(int *enabled, int *codec)
{
    Value enc("AudioEncoding", "AudioSource.A0");
    int c;
    if (enc.is("g711"))
        c = AUDIO_CODEC_G711;
    else if (enc.is("g721"))
        c = AUDIO_CODEC_G726_32K;
    else if (enc.is("g723"))
        c = AUDIO_CODEC_G726_24K;
    else if (enc.is("aac"))
        c = AUDIO_CODEC_AAC;
    else
        c = AUDIO_CODEC_G726_32K;
    if (codec)
        *codec = c;
    // Audio counts as enabled only when the hardware property and the A0 source both say "yes".
    if (enabled)
        *enabled =
            value_is("Audio", "Properties.Audio", "yes") && value_is("Enabled", "Audio.A0", "yes");
    return 0;
}

// Each output may be null; 0 is the default passed for an unset port.
extern "C" int param_get_rtp_ports(int *rtsp_port, int *start_port, int *end_port)
{
    if (start_port)
        *start_port = db_get_int("StartPort", "Network.RTP", 0);
    if (end_port)
        *end_port = db_get_int("EndPort", "Network.RTP", 0);
    if (rtsp_port)
        *rtsp_port = db_get_int("Port", "Network.RTSP", 0);
    return 0;
}

// Zeroed first, so every -1 return leaves valid at 0.
extern "C" int param_get_multicast(MulticastParam *mc, int n)
{
    if (!mc)
        return -1;
    memset(mc, 0, sizeof *mc);
    if (n < 0 || n >= MULTICAST_COUNT)
        return -1;
    char group[32];
    snprintf(group, sizeof group, "Network.RTP.R%d", n);
    mc->always_multicast = value_is("AlwaysMulticast", group, "yes");
    Value video("VideoAddress", group);
    Value audio("AudioAddress", group);
    str_copy_to(mc->video_addr, sizeof mc->video_addr, video.text);
    str_copy_to(mc->audio_addr, sizeof mc->audio_addr, audio.text);
    mc->video_port = db_get_int("VideoPort", group, 0);
    mc->audio_port = db_get_int("AudioPort", group, 0);
    mc->ttl = db_get_int("TTL", group, 0);
    mc->profile = db_get_int("ProfileNumber", group, 0);
    /* The addresses end up in the streaming server's configuration file: only
     * well-formed IPv4 addresses make an entry valid. */
    if (video.empty() || audio.empty() || mc->profile <= 0)
        return -1;
    if (!ipv4_address(video.text) || !ipv4_address(audio.text)) {
        cam_syslog(LOG_ERR, "multicast %d: bad address ignored", n);
        return -1;
    }
    mc->valid = 1;
    return 0;
}

// An unreadable value is copied as an empty string; a null buffer or zero capacity writes nothing.
extern "C" int param_get_denoise(char *out, size_t cap)
{
    if (out && cap)
        str_copy_to(out, cap, Value("De-Noise", "ImageSource.I0.Sensor").text);
    return 0;
}

extern "C" int param_get_record_buffer_size(void)
{
    // Kilobytes as well: the default 1024 gives 1048576 bytes.
    return kb_to_bytes(db_get_int("BufferSize", "Recorder", 1024));
}

extern "C" const char *codec_type_name(int type)
{
    // MJPEG is named "jpeg"; an unknown type gives null.
    switch (type) {
    case VIDEO_CODEC_MPEG4:
        return "mpeg4";
    case VIDEO_CODEC_MJPEG:
        return "jpeg";
    case VIDEO_CODEC_H264:
        return "h264";
    default:
        return nullptr;
    }
}

// Only the sensor read decides the result; profile, recorder and OSD results are ignored.
extern "C" int config_load(VAConfig *cfg)
{
    if (!cfg)
        return -1;
    int rc = param_get_sensor(&cfg->sensor);
    for (int i = 0; i < PROFILE_COUNT; i++)
        param_get_profile(&cfg->profile[i], i);
    // Read after the profiles, so it picks up the frame rate and GOP kept by a matching profile.
    param_get_recorder(&cfg->recorder);
    param_get_osd(&cfg->osd);
    return rc;
}
