// paramdump: prints what the media daemon makes of the configuration store
// under $CAM_ROOT: the whole VAConfig (sensor, profiles, recorder, OSD), the
// default profile, the motion windows, and the audio, port, multicast,
// noise-filter and record-buffer settings, one record a line in a stable
// form. The readers' own remarks (out-of-range values, OSD texts) go to
// standard error so that standard output is the dump alone.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <avparam/param.h>
#include <camutil/camutil.h>

namespace
{

const char *std_name(int standard)
{
    // Any value other than the two known standards prints as "any".
    return standard == VIDEO_STD_NTSC ? "ntsc" : standard == VIDEO_STD_PAL ? "pal" : "any";
}

const char *codec_name(int enc)
{
    // A NULL name becomes "none", so printf never gets NULL for %s.
    const char *n = codec_type_name(enc);
    return n ? n : "none";
}

void print_sensor(const SensorParam &s, int rc)
{
    // known is yes only when config_load returned 0; the id is looked up again from the name.
    printf("sensor name=%s known=%s id=%d max=%dx%d fps=%d standard=%s megapixel=%d inputs=%d",
           s.name, rc == 0 ? "yes" : "no", sensor_id_lookup(s.name), s.max_width, s.max_height,
           s.fps, std_name(s.standard), s.megapixel, s.input_count);
    // Bounded by both the count and the array size, so a count read as larger than
    // SENSOR_MAX_INPUTS does not index past the array.
    for (int i = 0; i < s.input_count && i < SENSOR_MAX_INPUTS; i++)
        printf(" %dx%d", s.input[i].width, s.input[i].height);
    printf("\n");
}

void print_profile(const char *label, const ProfileParam &p)
{
    printf("%s index=%d enabled=%d enc=%d(%s) size=%dx%d fps=%d bps=%d vbr=%d gop=%d quality=%d "
           "roi=%d roi_rect=%d,%d,%dx%d outputs=0x%02x tw9910=%d live=%d/%d/%d\n",
           label, p.index, p.enabled, p.enc, codec_name(p.enc), p.width, p.height, p.fps, p.bps,
           p.vbr, p.gop, p.quality, p.roi, p.roi_x, p.roi_y, p.roi_w, p.roi_h, p.outputs, p.tw9910,
           p.live_quality, p.live_bps, p.live_fps);
}

void print_recorder(const RecorderParam &r)
{
    printf("recorder VideoType=%d AudioType=%d AudioEna=%d IncludePreTrigger=%d PreTriggerSize=%d "
           "IncludePostTrigger=%d PostTriggerSize=%d IncludeBestEffort=%d BestEffortDuration=%d "
           "MaxFileSize=%d prefix=[%s] fps=%d profile_fps=%d gop=%d size=%dx%d\n",
           r.VideoType, r.AudioType, r.AudioEna, r.IncludePreTrigger, r.PreTriggerSize,
           r.IncludePostTrigger, r.PostTriggerSize, r.IncludeBestEffort, r.BestEffortDuration,
           r.MaxFileSize, r.prefix, r.fps, r.profile_fps, r.gop, r.width, r.height);
}

void print_osd(const OSDParam &o)
{
    printf("osd enabled=%d text=%d date=%d clock=%d string=[%s] pos=%d,%d color=0x%06x "
           "bgcolor=0x%06x transparent=%d\n",
           o.enabled, o.text_enabled, o.date_enabled, o.clock_enabled, o.string, o.x, o.y, o.color,
           o.bg_color, o.transparent);
    printf("osd date_format=[%s] own_date_format=[%s] own_date_enabled=%d time_format=%d "
           "own_time_format=[%s] own_time_enabled=%d custom=%d\n",
           o.date_format, o.own_date_format, o.own_date_format_enabled, o.time_format,
           o.own_time_format, o.own_time_format_enabled, o.custom_count);
    // Capped at OSD_CUSTOM_MAX for the same reason as the sensor inputs.
    for (int i = 0; i < o.custom_count && i < OSD_CUSTOM_MAX; i++)
        printf("osd custom%d=[%s]\n", i, o.custom[i]);
}

} // namespace

// All readers run first, with their printing sent to standard error; only then is standard output
// restored and the dump printed, so the two never mix.
int main()
{
    // Zeroed so that fields no reader sets print as 0; windows starts NULL so the motion walk
    // prints nothing when no list is made.
    VAConfig cfg;
    memset(&cfg, 0, sizeof cfg);
    ProfileParam def;
    memset(&def, 0, sizeof def);
    MDWindow *windows = nullptr;

    /* Load with standard output on standard error: the readers print. */
    fflush(stdout);
    // The flush before this keeps already-buffered output on the real standard output. If dup
    // fails, nothing is redirected and the readers' remarks land in the dump.
    int saved = dup(1);
    if (saved >= 0)
        dup2(2, 1);
    param_init();
    int sensor_rc = config_load(&cfg);
    int def_rc = param_get_profile(&def, PROFILE_DEFAULT_INDEX);
    int md_rc = param_get_md_windows(&windows);
    int audio_enabled = 0, audio_codec = 0;
    param_get_audio(&audio_enabled, &audio_codec);
    int rtsp = 0, rtp_start = 0, rtp_end = 0;
    param_get_rtp_ports(&rtsp, &rtp_start, &rtp_end);
    MulticastParam mc[MULTICAST_COUNT];
    for (int n = 0; n < MULTICAST_COUNT; n++)
        param_get_multicast(&mc[n], n);
    char denoise[DB_VALUE_SIZE];
    param_get_denoise(denoise, sizeof denoise);
    int buffer = param_get_record_buffer_size();
    param_exit();
    // Pushes the readers' still-buffered output out to standard error before descriptor 1 is
    // restored; without this it would appear in the dump.
    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, 1);
        close(saved);
    }

    print_sensor(cfg.sensor, sensor_rc);
    for (int i = 0; i < PROFILE_COUNT; i++) {
        char label[32];
        // Labels count from 1: cfg.profile[0] prints as profile1.
        snprintf(label, sizeof label, "profile%d", i + 1);
        print_profile(label, cfg.profile[i]);
    }
    // A non-zero return from the default profile reader prints the single line "default unsized"
    // instead of its fields.
    if (def_rc == 0)
        print_profile("default", def);
    else
        printf("default unsized\n");
    print_recorder(cfg.recorder);
    print_osd(cfg.osd);
    // The window list is walked whatever md_rc says.
    printf("motion windows=%s\n", md_rc == 0 ? "ok" : "alloc-failed");
    for (MDWindow *w = windows; w; w = w->next)
        printf("motion M%d %s rect=%d,%d-%d,%d sensitivity=%d objectsize=%d\n", w->index,
               w->exclude ? "exclude" : "include", w->left, w->top, w->right, w->bottom,
               w->Sensitivity, w->ObjectSize);
    // Frees the list after printing; it is passed by address so the helper can reset the head.
    linklist_free(&windows);
    printf("audio enabled=%d codec=%d\n", audio_enabled, audio_codec);
    printf("ports rtsp=%d rtp=%d-%d\n", rtsp, rtp_start, rtp_end);
    for (int n = 0; n < MULTICAST_COUNT; n++)
        printf("multicast R%d valid=%d always=%d video=[%s]:%d audio=[%s]:%d ttl=%d profile=%d\n",
               n, mc[n].valid, mc[n].always_multicast, mc[n].video_addr, mc[n].video_port,
               mc[n].audio_addr, mc[n].audio_port, mc[n].ttl, mc[n].profile);
    printf("denoise=[%s]\n", denoise);
    printf("record_buffer=%d\n", buffer);
    return 0;
}
