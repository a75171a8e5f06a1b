// vidwatch's passes and the world they reach. The sensor pipe is written
// with a non-blocking open that never creates it (a regular file there
// would break the pipe for the whole camera), and the new standard goes to
// the web server as a native HTTP request with the credentials in its
// Authorization header: never on a shell line, never printed.
#include <vidwatch/vidwatch.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cambase/base.h>
#include <nvram/nvram.h>
#include <watch/watch.h>

namespace
{

constexpr int UPDATE_TIMEOUT_S = 10;

// Logs and publishes only a change. The first call after init always goes through because
// last_status starts empty, and later passes with the same answer do nothing.
void publish_status(VidWatch *w, const VidOps *ops, const char *status)
{
    if (!strcmp(w->last_status, status))
        return;
    char line[64];
    snprintf(line, sizeof line, "[vidwatch] video_status %s", status);
    ops->log(ops->ctx, line);
    ops->publish(ops->ctx, status);
    snprintf(w->last_status, sizeof w->last_status, "%s", status);
}

// The counter keeps growing across passes with video. Calls one to five return early and the sixth
// zeroes it, so the next reset needs six more passes, also when the upgrade check skips this one.
void count_no_video(VidWatch *w, const VidOps *ops)
{
    if (++w->no_video < VW_NO_VIDEO_PASSES)
        return;
    w->no_video = 0;
    if (ops->upgrading(ops->ctx)) {
        ops->log(ops->ctx, "[vidwatch] Firmware upgrade");
        return;
    }
    ops->reset(ops->ctx);
    w->period += 10; /* the decoder settles before the next question */
}

/* ---- the daemon's world ---- */

struct World {
    // Credentials for real_update: the first entries of the stored user and password lists, read
    // once at start.
    char user[64];
    char pass[64];
};

void real_sleep_s(long s)
{
    cam_sleep_ms((int64_t)s * 1000);
}

/* One line into the sensor daemon's FIFO. Never creates it and never
 * writes into anything but a FIFO; the daemon reopens its end after every
 * read, so a line that finds no reader is tried again for a short while. */
bool sensor_write(const char *line)
{
    std::string path = cam_path("/tmp/sensor_pipe");
    std::string text = std::string(line) + "\n";
    // A non-blocking write open of a FIFO with no reader fails with ENXIO. Forty tries 5 ms apart
    // wait about 200 ms for the daemon to reopen its end, and O_NOFOLLOW refuses a symbolic link.
    for (int tries = 0; tries < 40; tries++) {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st;
            // The first open that succeeds ends the tries; true needs both a FIFO and the whole
            // line written in one write.
            bool ok = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) &&
                      write(fd, text.data(), text.size()) == (ssize_t)text.size();
            close(fd);
            return ok;
        }
        if (errno != ENXIO)
            return false; /* missing, or not ours to write */
        struct timespec ts = {0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

// The reply starts as "0", so a failed write or an empty status file yields "0". One second passes
// before the question and another before the first line of sensor_status is read, with its line
// end removed.
void real_query(void *, const char *line, char *reply, size_t cap)
{
    snprintf(reply, cap, "0");
    real_sleep_s(1);
    if (sensor_write(line)) {
        real_sleep_s(1);
        FILE *f = fopen(cam_path("/tmp/sensor_status").c_str(), "r");
        char buf[64];
        if (f && fgets(buf, sizeof buf, f)) {
            buf[strcspn(buf, "\r\n")] = '\0';
            snprintf(reply, cap, "%s", buf);
        }
        if (f)
            fclose(f);
    }
    printf("[vidwatch] %s: status = %s\n",
           strcasestr(line, "frequency") ? "get_video_type" : "get_video_status", reply);
    fflush(stdout);
}

void real_publish(void *, const char *status)
{
    nvram_set("video_status", status);
}

void real_update(void *ctx, const char *type)
{
    auto *w = (World *)ctx;
    printf("[vidwatch] update_videotype: video_type %s\n", type);
    long port = watch_key_number("Network.HTTP.Port", 80);
    std::string url = "http://127.0.0.1";
    if (port != 80)
        url += ":" + std::to_string(port);
    url += "/config.cgi?action=update&ImageSource.I0.Video.DetectedType=";
    url += type;
    for (int n = 0; n < VW_UPDATE_TRIES; n++) {
        long status = 0;
        std::string body, word;
        if (watch_http_get(url, w->user, w->pass, UPDATE_TIMEOUT_S, &status, &body) == 0)
            word = body.substr(0, body.find_first_of(" \r\n"));
        printf("[vidwatch] update_videotype: update_videotype count = %d result = %s\n", n,
               word.c_str());
        fflush(stdout);
        if (word.find("OK") != std::string::npos)
            return;
        real_sleep_s(3);
    }
}

void run_gpio(const char *value)
{
    SpawnOptions o;
    o.timeout_ms = 10000;
    spawn({cam_path("/bin/gpio"), "videoreset", "-d", "out", "-v", value}, o);
}

// A failed spawn is parsed as empty text, so no state is found and no pulse is given. Otherwise
// the line goes to the other value and back, ending where it began, and then two seconds pass.
void real_reset(void *)
{
    SpawnOptions o;
    o.timeout_ms = 10000;
    SpawnResult r = spawn({"gpio", "videoreset", "-q"}, o);
    char state[32];
    vidwatch_gpio_state(r.status < 0 ? "" : r.out.c_str(), state, sizeof state);
    printf("[vidwatch] videoreset state = [%s]\n", state);
    if (!strcmp(state, "off")) {
        printf("[vidwatch] reset sensor by gpio from off to on\n");
        run_gpio("on");
        run_gpio("off");
    } else if (!strcmp(state, "on")) {
        printf("[vidwatch] reset sensor by gpio from on to off\n");
        run_gpio("off");
        run_gpio("on");
    }
    fflush(stdout);
    real_sleep_s(2);
}

int real_upgrading(void *)
{
    return access(cam_path("/tmp/firmware_upgrade").c_str(), F_OK) == 0;
}

void real_log(void *, const char *line)
{
    cam_syslog(LOG_ERR, "%s", line);
}

bool watched(const char *sensor)
{
    return !strcasecmp(sensor, "tw9910") || !strcasecmp(sensor, "mt9m112");
}

} // namespace

// Zeroing leaves last_status and type empty, so the first pass publishes and updates.
extern "C" void vidwatch_init(VidWatch *w)
{
    *w = VidWatch{};
    w->period = VW_PERIOD_S;
}

// Exact matches, ignoring case; any other text, including the "0" of an unanswered question, gives
// NULL.
extern "C" const char *vidwatch_type_of(const char *reply)
{
    if (!strcasecmp(reply, "frequency 0x3c"))
        return "ntsc";
    if (!strcasecmp(reply, "frequency 0x32"))
        return "pal";
    return nullptr;
}

// The period is set back on every pass, so a reset's extra ten seconds apply to one sleep only.
// Answers other than the two exact video texts, such as "0", neither publish nor count. The
// standard is remembered before the update is sent, so a failed update is not repeated while the
// standard stays.
extern "C" void vidwatch_tw9910_pass(VidWatch *w, const VidOps *ops)
{
    char reply[64];
    ops->query(ops->ctx, "SENSOR:video:GET", reply, sizeof reply);
    w->period = VW_PERIOD_S;
    if (!strcasecmp(reply, "video 0x00")) {
        printf("[vidwatch] handle_tw9910: detect no video => %s\n", reply);
        publish_status(w, ops, "0x00");
        count_no_video(w, ops);
    } else if (!strcasecmp(reply, "video 0x01")) {
        printf("[vidwatch] handle_tw9910: detect video => %s\n", reply);
        publish_status(w, ops, "0x01");
        ops->query(ops->ctx, "SENSOR:frequency:get", reply, sizeof reply);
        const char *type = vidwatch_type_of(reply);
        if (type && strcmp(type, w->type) != 0) {
            snprintf(w->type, sizeof w->type, "%s", type);
            ops->update(ops->ctx, type);
        }
    }
    fflush(stdout);
}

// Runs only when the method is auto, ignoring case, and otherwise returns without touching the
// period. It compares with the stored DetectedType rather than w->type, so the update repeats each
// pass until the store holds the new standard.
extern "C" void vidwatch_mt9m112_pass(VidWatch *w, const VidOps *ops)
{
    if (strcasecmp(nvram_safe_get("ImageSource.I0.Video.DetectedMethod"), "auto") != 0)
        return;
    std::string current = nvram_safe_get("ImageSource.I0.Video.DetectedType");
    char reply[64];
    ops->query(ops->ctx, "SENSOR:frequency:get", reply, sizeof reply);
    const char *type = vidwatch_type_of(reply);
    if (type && strcasecmp(type, current.c_str()) != 0)
        ops->update(ops->ctx, type);
    w->period = VW_MT9M112_PERIOD_S;
}

extern "C" void vidwatch_gpio_state(const char *query_output, char *state, size_t cap)
{
    if (cap)
        state[0] = '\0';
    // Only the first line containing "val" is parsed; with fewer than seven words the state stays
    // empty, and the state keeps at most 31 characters.
    for (const char *line = query_output; line && *line;) {
        const char *end = strchr(line, '\n');
        std::string l(line, end ? (size_t)(end - line) : strlen(line));
        line = end ? end + 1 : nullptr;
        if (l.find("val") == std::string::npos)
            continue;
        for (char &c : l)
            if (c == ',' || c == '\\' || c == '[' || c == '(' || c == ')')
                c = ' ';
        /* Words of the driver's status line, the seventh kept as text. */
        char f[7][64];
        if (sscanf(l.c_str(), "%63s %63s %63s %63s %63s %63s %63s", f[0], f[1], f[2], f[3], f[4],
                   f[5], f[6]) == 7)
            snprintf(state, cap, "%.31s", f[6]);
        return;
    }
}

// "admin,viewer" gives "admin"; without a comma the whole text is taken, cut to 63 characters and
// then to cap.
extern "C" void vidwatch_first_entry(const char *list, char *out, size_t cap)
{
    size_t n = strcspn(list, ",");
    if (n > 63)
        n = 63;
    snprintf(out, cap, "%.*s", (int)n, list);
}

// The sensor is read once to decide whether to run, then again before every pass. A change to the
// other watched sensor switches passes, and any other sensor ends the loop. The password is
// printed only as stars.
extern "C" int vidwatch_main(void)
{
    char sensor[32];
    nvram_get_with_buffer(sensor, sizeof sensor, "", "Properties.ImageSource.Sensor");
    if (!watched(sensor)) {
        printf("[vidwatch] sensor_type %s\n", sensor);
        return 0;
    }
    real_sleep_s(VW_FIRST_WAIT_S);
    World world;
    vidwatch_first_entry(nvram_safe_get("user.username"), world.user, sizeof world.user);
    vidwatch_first_entry(nvram_safe_get("user.password"), world.pass, sizeof world.pass);
    printf("[vidwatch] user = %s, pass = %s\n", world.user, world.pass[0] ? "********" : "");
    fflush(stdout);
    VidOps ops = {&world,     real_query,     real_publish, real_update,
                  real_reset, real_upgrading, real_log};
    VidWatch w;
    vidwatch_init(&w);
    for (;;) {
        nvram_get_with_buffer(sensor, sizeof sensor, "", "Properties.ImageSource.Sensor");
        if (!strcasecmp(sensor, "tw9910"))
            vidwatch_tw9910_pass(&w, &ops);
        else if (!strcasecmp(sensor, "mt9m112"))
            vidwatch_mt9m112_pass(&w, &ops);
        else
            return 0;
        real_sleep_s(w.period);
    }
}
