// Automatic DC iris: once a second the sensor's gain and exposure are sorted
// into an open, hold or close zone, a small running offset moves, and the
// lens is driven through the "iris" tool with a closing drive derived from a
// base value and that offset.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cambase/base.h>
#include <duskwatch/duskwatch.h>
#include <nvram/nvram.h>

namespace
{

// Fallback base pair for iris_read_base; when either stored key is missing or outside 1..255, both
// values are replaced together, so a stored ad1 is never mixed with a default ad2.
constexpr int BASE_AD1_DEFAULT = 20;
constexpr int BASE_AD2_DEFAULT = 255;
// The ov9710 uses this fixed pair instead of the stored keys, and step_ov9710 always drives
// OV9710_AD2 rather than st->ad2.
constexpr int OV9710_AD1 = 153;
constexpr int OV9710_AD2 = 130;
constexpr int OV9710_GAIN_FULL_OPEN = 126; /* above it the scene is too dark to close at all */
constexpr int OV9710_EXPOSURE_HOLD = 344;

// Direction of a reading from the previous sample to the current one. Equal values give STEADY.
enum Trend { STEADY, FALLING, RISING };

Trend trend(int prev, int now)
{
    return prev > now ? FALLING : prev < now ? RISING : STEADY;
}

/* "Unless rising, offset -k" and "unless falling, offset +k". */
void close_by(IrisState *st, Trend t, int k)
{
    // ad1 is computed as ad1_base - offset, so lowering the offset raises ad1. The change is
    // skipped while the reading is rising, and the offset stays within ±IRIS_OFFSET_LIMIT.
    if (t != RISING)
        st->offset = std::clamp(st->offset - k, -IRIS_OFFSET_LIMIT, IRIS_OFFSET_LIMIT);
}

// Mirror of close_by: raising the offset lowers ad1. It is skipped while the reading is falling.
void open_by(IrisState *st, Trend t, int k)
{
    if (t != FALLING)
        st->offset = std::clamp(st->offset + k, -IRIS_OFFSET_LIMIT, IRIS_OFFSET_LIMIT);
}

// Adds to whatever io->text already holds, and snprintf truncates at the buffer's end. A format
// without %d simply ignores a.
void append(IrisIo *io, const char *fmt, int a = 0)
{
    size_t used = strlen(io->text);
    snprintf(io->text + used, sizeof io->text - used, fmt, a);
}

// Only ad1 is clamped. ad2 is passed on unchanged.
void drive_set(IrisIo *io, int ad1, int ad2)
{
    io->drive = IRIS_DRIVE_SET;
    io->ad1 = std::clamp(ad1, 0, 255); /* the tool's range */
    io->ad2 = ad2;
}

// A negative field means read_sample could not read it. The early return leaves io as iris_step
// cleared it, so nothing is driven.
void step_generic(IrisState *st, const IrisReading *s, IrisIo *io)
{
    if (s->gain < 0 || s->width < 0)
        return;
    int g = iris_gain_value(s->gain);
    int w = s->width;
    snprintf(io->text, sizeof io->text, "gain = %d, width = %d, offset=%d, ad1_base=%d\n", g, w,
             st->offset, st->ad1_base);
    // The first complete reading only records the gain. Drives start with the second.
    if (st->prev == IRIS_UNSET) {
        st->prev = g;
        return;
    }
    // Trend starts STEADY when there is no previous width. Example: w=150 with a steady width
    // falls in the third band, so the offset rises by 1 and the zone is OPEN.
    if (g == 1) {
        /* At the lowest gain the shutter width tells how bright it is. */
        Trend t = trend(st->prev_width == IRIS_UNSET ? w : st->prev_width, w);
        if (w <= 119) {
            close_by(st, t, 1);
            io->zone = IRIS_CLOSE;
        } else if (w <= 134) {
            io->zone = IRIS_HOLD;
        } else if (w <= 159) {
            open_by(st, t, 1);
            io->zone = IRIS_OPEN;
        } else {
            open_by(st, t, 2);
            io->zone = IRIS_OPEN;
        }
        st->prev_width = w;
    } else {
        Trend t = trend(st->prev, g);
        if (g <= 2) {
            close_by(st, t, 1);
            io->zone = IRIS_CLOSE;
        } else if (g <= 4) {
            io->zone = IRIS_HOLD;
        } else if (g <= 6) {
            open_by(st, t, 1);
            io->zone = IRIS_OPEN;
        } else {
            open_by(st, t, 2);
            io->zone = IRIS_OPEN;
        }
        // Leaving the lowest gain forgets the width, so a later return to gain 1 starts from
        // STEADY again.
        st->prev_width = IRIS_UNSET;
    }
    // Zone bias on top of the offset. Example: base 20 and offset -3 in the open zone give 20+3-4
    // = 19.
    int ad1 = st->ad1_base - st->offset;
    if (io->zone == IRIS_OPEN) {
        ad1 -= 4;
        append(io, "do opening\n");
    } else if (io->zone == IRIS_CLOSE) {
        ad1 += 2;
        append(io, "do closing\n");
    } else {
        append(io, "do stoping\n");
    }
    // st->prev becomes the gain only after a drive has been decided.
    drive_set(io, ad1, st->ad2);
    st->prev = g;
}

// Only the shutter width is used here, and st->prev holds a width rather than a gain.
void step_ov2715(IrisState *st, const IrisReading *s, IrisIo *io)
{
    if (s->gain < 0 || s->width < 0)
        return;
    int w = s->width;
    Trend t = trend(st->prev == IRIS_UNSET ? w : st->prev, w);
    int extra;
    // extra both biases ad1 and chooses the zone.
    if (w < 4000) {
        close_by(st, t, 1);
        extra = 2;
    } else if (w < 7000) {
        close_by(st, t, 1);
        extra = 1;
    } else if (w < 10000) {
        extra = 0;
    } else if (w < 30000) {
        open_by(st, t, 1);
        extra = -1;
    } else {
        open_by(st, t, 2);
        extra = -2;
    }
    // Example: base 20, offset 0, w=5000 and a falling width. close_by sets the offset to -1, so
    // ad1 = 20+1+1 = 22 and the zone is CLOSE.
    int ad1 = st->ad1_base - st->offset + extra;
    io->zone = extra > 0 ? IRIS_CLOSE : extra < 0 ? IRIS_OPEN : IRIS_HOLD;
    if (extra > 0)
        append(io, "do closing\n");
    else if (extra == 0)
        append(io, "do stoping\n");
    else
        append(io, "do opening %d\n", std::clamp(ad1, 0, 255));
    drive_set(io, ad1, st->ad2);
    st->prev = w;
}

// The low byte aecl and the high byte aech form one exposure. For example, aecl 88 and aech 1 give
// 344, which is the hold value.
void step_ov9710(IrisState *st, const IrisReading *s, IrisIo *io)
{
    if (s->gain < 0 || s->aecl < 0 || s->aech < 0)
        return;
    int e = s->aecl + 256 * s->aech;
    // A gain above the limit forces a direct full-open drive and leaves the offset alone. prev
    // still tracks the exposure, so the trend carries on afterwards.
    if (s->gain > OV9710_GAIN_FULL_OPEN) {
        st->prev = e;
        io->drive = IRIS_DRIVE_DIRECT;
        io->ad1 = 0;
        io->ad2 = 255;
        io->zone = IRIS_OPEN;
        return;
    }
    if (st->prev == IRIS_UNSET) {
        st->prev = e;
        return;
    }
    Trend t = trend(st->prev, e);
    // Exactly 344 holds. Below 344 closes by 1, 345..516 opens by 2, and anything above opens by
    // 1.
    if (e == OV9710_EXPOSURE_HOLD) {
        io->zone = IRIS_HOLD;
    } else if (e < OV9710_EXPOSURE_HOLD) {
        close_by(st, t, 1);
        io->zone = IRIS_CLOSE;
    } else if (e <= 516) {
        open_by(st, t, 2);
        io->zone = IRIS_OPEN;
    } else {
        open_by(st, t, 1);
        io->zone = IRIS_OPEN;
    }
    st->prev = e;
    st->prev_gain = s->gain;
    int ad1 = st->ad1_base - st->offset;
    // A ±4 zone bias is applied, then ad1 is clamped to the tool's range. The hold zone keeps base
    // - offset unclamped.
    if (io->zone == IRIS_OPEN)
        ad1 = std::clamp(ad1 - 4, 0, 255);
    else if (io->zone == IRIS_CLOSE)
        ad1 = std::clamp(ad1 + 4, 0, 255);
    drive_set(io, ad1, OV9710_AD2);
}

/* What /tmp/sensor_status looked like before a request. */
struct StatusSnapshot {
    // exists is true once open succeeds. If fstat or read fails, text stays empty.
    bool exists = false;
    struct stat st = {};
    std::string text;
};

// Returns false only when the file cannot be opened. At most 127 bytes are kept.
bool read_status(StatusSnapshot *s)
{
    *s = StatusSnapshot{};
    int fd = open(cam_path("/tmp/sensor_status").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[128];
    ssize_t n = fstat(fd, &s->st) == 0 ? read(fd, buf, sizeof buf - 1) : -1;
    close(fd);
    s->exists = true;
    if (n > 0)
        s->text.assign(buf, (size_t)n);
    return true;
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/* A reply written after the snapshot: the file was rewritten (its times or
 * its content moved on) or replaced. */
bool newer(const StatusSnapshot &now, const StatusSnapshot &before)
{
    // When the file was missing before the request, any readable file counts as a reply.
    if (!before.exists)
        return true;
    // A change of inode, modification time, change time or content counts as a new write.
    return now.st.st_ino != before.st.st_ino || !same_time(now.st.st_mtim, before.st.st_mtim) ||
           !same_time(now.st.st_ctim, before.st.st_ctim) || now.text != before.text;
}

/* "<op> <hex>" naming exactly this op. */
bool parse_reply(const std::string &text, const char *op, int *value)
{
    size_t n = strlen(op);
    // The reply needs the op name, one space and at least one more character.
    if (text.size() <= n + 1 || text.compare(0, n, op) != 0 || text[n] != ' ')
        return false;
    // The value is hexadecimal, in 0..0xFFFFFF, with the line end trimmed. For example,
    // "analog_gain 1a\n" yields 26.
    auto v =
        cam_parse_int(cam_trim_line_end(std::string_view(text).substr(n + 1)), 0, 0xFFFFFF, 16);
    if (!v)
        return false;
    *value = (int)*v;
    return true;
}

// After a signal, the sleep resumes with the remaining time that nanosleep wrote back.
void real_sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

// The command is printed and run only when iris_drive reports a new pair or a direct drive.
void run_drive(IrisState *st, int ad1, int ad2, int direct)
{
    char cmd[32];
    if (iris_drive(st, ad1, ad2, direct, cmd, sizeof cmd)) {
        puts(cmd);
        run_shell(cmd);
    }
}

// Fields that were not read stay -1, which the step functions treat as a missing sample.
IrisReading read_sample(int variant)
{
    IrisReading s = {-1, -1, -1, -1};
    if (iris_query("analog_gain", &s.gain) < 0)
        return s;
    if (variant == IRIS_OV9710) {
        /* The high byte only after a readable low byte. */
        if (iris_query("aecl", &s.aecl) == 0)
            iris_query("aech", &s.aech);
    } else {
        iris_query("shutter_width", &s.width);
    }
    return s;
}

} // namespace

// The low 7 bits are divided by 32, then each set bit among 8, 7, 14, 13 and 12 doubles the
// result. Example: raw 0x1A0 gives 32/32 = 1, doubled by bits 8 and 7, so 4.
extern "C" int iris_gain_value(int raw)
{
    double g = (double)(raw & 0x7F) / 32.0;
    for (int bit : {8, 7, 14, 13, 12})
        g *= 1 + ((raw >> bit) & 1);
    return (int)g;
}

extern "C" void iris_read_base(int *ad1, int *ad2)
{
    char b1[32], b2[32];
    nvram_get_with_buffer(b1, sizeof b1, "", "Iris.ad1");
    nvram_get_with_buffer(b2, sizeof b2, "", "Iris.ad2");
    // Both values must parse as integers in 1..255, or the defaults are used.
    auto v1 = cam_parse_int(b1, 1, 255), v2 = cam_parse_int(b2, 1, 255);
    if (!v1 || !v2) {
        v1 = BASE_AD1_DEFAULT;
        v2 = BASE_AD2_DEFAULT;
    }
    *ad1 = (int)*v1;
    *ad2 = (int)*v2;
}

// Zeroing also sets the remembered drive pair to 0,0, so a first non-direct drive to any other
// pair is run.
extern "C" void iris_init(IrisState *st, int variant, int ad1_base, int ad2)
{
    *st = IrisState{};
    st->variant = variant;
    st->ad1_base = ad1_base;
    st->ad2 = ad2;
    st->prev = st->prev_width = st->prev_gain = IRIS_UNSET;
}

// -1 tells iris_run that the camera module handles the iris itself.
extern "C" int iris_variant_for(const char *sensor)
{
    if (!strcmp(sensor, "sony_its"))
        return -1;
    if (!strcmp(sensor, "ov9710"))
        return IRIS_OV9710;
    if (!strcmp(sensor, "ov2715"))
        return IRIS_OV2715;
    return IRIS_GENERIC;
}

// io is cleared first, so a variant that returns early reports no zone, no text and no drive.
extern "C" void iris_step(IrisState *st, const IrisReading *s, IrisIo *io)
{
    *io = IrisIo{};
    switch (st->variant) {
    case IRIS_OV9710:
        step_ov9710(st, s, io);
        break;
    case IRIS_OV2715:
        step_ov2715(st, s, io);
        break;
    default:
        step_generic(st, s, io);
        break;
    }
}

// cmd is always filled, even when 0 says the unchanged pair need not be run.
extern "C" int iris_drive(IrisState *st, int ad1, int ad2, int direct, char *cmd, size_t cap)
{
    snprintf(cmd, cap, "iris %d %d", ad1, ad2);
    if (!direct && ad1 == st->drive_ad1 && ad2 == st->drive_ad2)
        return 0;
    /* A direct drive is remembered too, so the loop drives the lens back
     * when it returns to the pair it had before. */
    st->drive_ad1 = ad1;
    st->drive_ad2 = ad2;
    return 1;
}

// The request is sent after the snapshot, followed by a 100 ms wait. The file is then checked
// every 20 ms, 51 times. The result is -1 when sending fails, the process stops or no reply
// arrives.
extern "C" int iris_query(const char *op, int *value)
{
    StatusSnapshot before, now;
    read_status(&before);
    char line[64];
    snprintf(line, sizeof line, "SENSOR:%s:get", op);
    if (duskwatch_sensor_send(line) < 0)
        return -1;
    real_sleep_ms(100);
    for (int waited = 0; waited <= 1000; waited += 20) {
        /* Only a reply written after the request and naming it is the
         * answer: not an older one, nor one for another client's question. */
        if (read_status(&now) && newer(now, before) && parse_reply(now.text, op, value))
            return 0;
        if (!duskwatch_running())
            return -1;
        real_sleep_ms(20);
    }
    return -1;
}

extern "C" void iris_run(int mode, const char *sensor)
{
    int variant = iris_variant_for(sensor);
    if (variant < 0) {
        /* The camera module has its own automatic iris. */
        duskwatch_sensor_send(mode == LM_OFF ? "SENSOR:ai:set:0" : "SENSOR:ai:set:1");
        return;
    }
    IrisState st;
    if (mode == LM_OFF) {
        // One non-direct drive to full open. The zeroed remembered pair guarantees that it runs.
        iris_init(&st, variant, 0, 0);
        run_drive(&st, 0, 255, 0); /* fully open */
        return;
    }
    int ad1 = OV9710_AD1, ad2 = OV9710_AD2;
    if (variant != IRIS_OV9710)
        iris_read_base(&ad1, &ad2);
    iris_init(&st, variant, ad1, ad2);
    // A direct full-open drive starts every run. After that the loop samples once a second until
    // stopped.
    run_drive(&st, 0, 255, 1);
    while (duskwatch_running()) {
        duskwatch_sleep_ms(1000);
        if (!duskwatch_running())
            break;
        IrisReading s = read_sample(variant);
        IrisIo io;
        iris_step(&st, &s, &io);
        // The step's text is printed even when no drive follows.
        if (io.text[0])
            fputs(io.text, stdout);
        if (io.drive != IRIS_DRIVE_NONE)
            run_drive(&st, io.ad1, io.ad2, io.drive == IRIS_DRIVE_DIRECT);
    }
}
