// Day/night switching for the IR-cut filter, the colour mode and the LEDs:
// the luminance has to stay beyond a threshold for longer than the effect
// time before the device is switched.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cambase/base.h>
#include <camutil/camutil.h>
#include <duskwatch/duskwatch.h>
#include <nvram/nvram.h>

namespace
{

constexpr size_t LUM_READ_MAX = 1023; /* one read, as the media daemon's texts are short */
constexpr int LUM_DIGITS_MAX = 9;     /* more cannot be a luminance */

/* The device word on /tmp/gpio_ctrl, in LightTarget order. */
const char *const device_words[] = {"ICR", "ImgCtrl", "IRLED", "IRLED"};

bool starts_with_nocase(const char *text, size_t len, const char *word)
{
    size_t n = strlen(word);
    return len >= n && !strncasecmp(text, word, n);
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* The text of a key, without keeping a copy for the life of the process
 * (the keys are read again on every switch and every second). */
std::string key(const char *name)
{
    char buf[64];
    return nvram_get_with_buffer(buf, sizeof buf, "", name);
}

struct timeval clock_now()
{
    int64_t ms = cam_now_ms();
    struct timeval tv = {(time_t)(ms / 1000), (suseconds_t)((ms % 1000) * 1000)};
    return tv;
}

} // namespace

extern "C" int daynight_update(DayNightSwitch *sw, const DayNightSettings *s, int lum,
                               const struct timeval *now)
{
    if (lum > s->day) {
        if (sw->candidate != DN_DAY)
            sw->since = *now;
        sw->candidate = DN_DAY;
    } else if (lum >= s->night) {
        sw->candidate = DN_NONE;
        return DN_NONE;
    } else {
        if (sw->candidate != DN_NIGHT)
            sw->since = *now;
        sw->candidate = DN_NIGHT;
    }
    /* Whole seconds on both sides: a candidate begun at 10.9 s with an
     * effect time of 5 switches at 16.0 s, not at 15.9 s. */
    if (now->tv_sec - sw->since.tv_sec > s->effect && sw->candidate != sw->applied) {
        sw->applied = sw->candidate;
        return sw->applied;
    }
    return DN_NONE;
}

extern "C" int daynight_on_for(int target, int state)
{
    bool night = state == DN_NIGHT;
    return (target == LT_WHITELED || target == LT_IRLED) ? night : !night;
}

extern "C" int daynight_outputs(int target, int on, int denoise, LightOutput out[DW_MAX_OUTPUTS])
{
    if (target < LT_ICR || target > LT_IRLED)
        return 0;
    bool led = target == LT_WHITELED || target == LT_IRLED;
    int night = led ? on != 0 : on == 0;
    int n = 0;
    out[n].path = "/tmp/gpio_ctrl";
    snprintf(out[n++].text, sizeof out[0].text, "%s %s", device_words[target],
             on ? "Enabled" : "Disabled");
    if (target == LT_ICR || target == LT_IRLED) {
        out[n].path = "/tmp/sensor_pipe";
        snprintf(out[n++].text, sizeof out[0].text, "SENSOR:ir:set:%d", night);
    }
    if (denoise) {
        for (const char *p : {"/proc/fcap/fcap_dev0/denoise", "/proc/fcap/fcap_dev1/denoise"}) {
            out[n].path = p;
            snprintf(out[n++].text, sizeof out[0].text, "%s", night ? "1 0x000" : "0");
        }
    }
    return n;
}

extern "C" void daynight_apply(int target, int on)
{
    int denoise = !strcasecmp(key("Properties.ImageSource.De-Noise").c_str(), "yes") &&
                  !strcasecmp(key("ImageSource.I0.Sensor.De-Noise").c_str(), "none");
    LightOutput out[DW_MAX_OUTPUTS];
    int n = daynight_outputs(target, on, denoise, out);
    for (int i = 0; i < n; i++) {
        /* send_pipe_msg says itself what became of its line. */
        if (strcmp(out[i].path, "/tmp/sensor_pipe") != 0) {
            send_pipe_msg(out[i].path, out[i].text);
            continue;
        }
        int r = duskwatch_sensor_send(out[i].text);
        printf("send_pipe_msg msg[%s]%s\n", out[i].text, r == 0 ? "" : " (not taken)");
    }
}

extern "C" int lum_parse(const char *text, size_t len, int *value)
{
    while (len && is_blank(*text)) {
        text++;
        len--;
    }
    if (!len)
        return LUM_NONE;
    if (starts_with_nocase(text, len, "exit"))
        return LUM_EXIT;
    if (!starts_with_nocase(text, len, "lum="))
        return LUM_MALFORMED;
    size_t i = 4;
    while (i < len && isdigit((unsigned char)text[i]) && i - 4 < LUM_DIGITS_MAX)
        i++;
    auto v = cam_parse_int(std::string_view(text + 4, i - 4), 0, INT_MAX);
    if (!v)
        return LUM_MALFORMED; /* "lum=" or "lum=abc" */
    /* The sample ends the text, or a blank or the next sample follows. */
    if (i < len && !is_blank(text[i]) && !starts_with_nocase(text + i, len - i, "lum=") &&
        !starts_with_nocase(text + i, len - i, "exit"))
        return LUM_MALFORMED;
    *value = (int)*v;
    return LUM_SAMPLE;
}

extern "C" void pipe_reader_init(PipeReader *r, const char *path)
{
    str_copy_to(r->path, sizeof r->path, path);
    r->fd = -1;
    r->skipping = 0;
}

extern "C" void pipe_reader_close(PipeReader *r)
{
    if (r->fd >= 0)
        close(r->fd);
    r->fd = -1;
}

extern "C" int pipe_reader_poll(PipeReader *r, int wait_ms, int *value)
{
    if (r->fd < 0) {
        std::string p = cam_path(r->path);
        struct stat st;
        if (lstat(p.c_str(), &st) < 0 && mkfifo(p.c_str(), 0777) < 0 && errno != EEXIST) {
            printf("create pipe %s fail!\n", r->path);
            return LUM_NONE;
        }
        chmod(p.c_str(), 0777); /* the writers run as other users on the camera */
        /* Read and write: the FIFO never reports an end of file while no
         * writer holds it, and writers never find it without a reader. */
        cam::UniqueFd fd(open(p.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            printf("Can't open %s for read\n\n", r->path);
            return LUM_NONE;
        }
        if (fstat(fd.get(), &st) < 0 || !S_ISFIFO(st.st_mode)) {
            printf("%s is not a pipe\n", r->path);
            return LUM_NONE;
        }
        r->fd = fd.release(); /* the reader keeps it for its whole life */
    }
    struct pollfd pfd = {r->fd, POLLIN, 0};
    if (poll(&pfd, 1, wait_ms) <= 0)
        return LUM_NONE;
    char buf[LUM_READ_MAX + 1] = {};
    ssize_t n = read(r->fd, buf, LUM_READ_MAX);
    if (n <= 0)
        return LUM_NONE;
    bool full = (size_t)n == LUM_READ_MAX;
    if (r->skipping) {
        /* The rest of a text that filled a whole read. */
        r->skipping = full;
        return LUM_NONE;
    }
    int kind = lum_parse(buf, (size_t)n, value);
    if (kind == LUM_MALFORMED) {
        std::string shown;
        for (ssize_t i = 0; i < n && shown.size() < 24; i++)
            shown += isprint((unsigned char)buf[i]) ? buf[i] : '.';
        printf("duskwatch: skipped a malformed sample on %s: \"%s\"%s\n", r->path, shown.c_str(),
               n > 24 ? "..." : "");
        cam_syslog(LOG_WARNING, "duskwatch: skipped a malformed sample on %s (%zd bytes)", r->path,
                   n);
        r->skipping = full;
    }
    return kind;
}

extern "C" void daynight_run(const DuskwatchArgs *a, const char *sensor)
{
    DayNightSettings s = {a->day, a->night, a->effect};
    DayNightSwitch sw = {};
    bool module = !strcmp(sensor, "sony_its");
    PipeReader reader;
    pipe_reader_init(&reader, a->target <= LT_IMGCTRL ? "/tmp/icr_pipe" : "/tmp/led_pipe");
    while (duskwatch_running()) {
        int lum = 0;
        if (module) {
            /* The camera module measures the scene itself. */
            duskwatch_sensor_send("SENSOR:lum:get");
            duskwatch_sleep_ms(1000);
            if (!duskwatch_running())
                break;
            std::string text = key("lum_value");
            /* a missing value reads as 0 */
            auto v =
                text.empty() ? std::optional<long long>(0) : cam_parse_int(text, 0, DW_LUM_MAX);
            if (!v) {
                printf("duskwatch: lum_value \"%.16s\" is not a luminance\n", text.c_str());
                continue;
            }
            lum = (int)*v;
        } else {
            int kind = pipe_reader_poll(&reader, 1000, &lum);
            if (kind == LUM_EXIT) {
                duskwatch_stop();
                break;
            }
            if (kind != LUM_SAMPLE) {
                if (reader.fd < 0)
                    duskwatch_sleep_ms(1000); /* retry the FIFO on the next pass */
                continue;
            }
        }
        struct timeval now = clock_now();
        int state = daynight_update(&sw, &s, lum, &now);
        if (state != DN_NONE) {
            printf("duskwatch: %s to %s at luminance %d\n", light_target_name(a->target),
                   state == DN_NIGHT ? "night" : "day", lum);
            daynight_apply(a->target, daynight_on_for(a->target, state));
        }
    }
    pipe_reader_close(&reader);
}
