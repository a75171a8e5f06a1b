// The audio codec's capture device /dev/dsp1, answering the OSS requests the
// media daemon makes (sample format, stereo, speed, block size) and reads
// paced in real time: at 8000 samples per second, mono, 16-bit little-endian
// the device produces 16,000 bytes a second, and a read blocks until the
// bytes it asks for exist. A reader that falls behind by more than the
// device buffer (64 KiB) loses the oldest bytes, as a real overrun does.
// What the microphone hears is set by $CAM_ROOT/sim/dsp/source, read at
// open:
//
//   source=tone       tone, silence, speech (speech-like noise), file, absent
//   freq=1000         tone frequency in Hz
//   level=8000        peak amplitude (tone, speech), 0-32767
//   file=PATH         a WAV file (PCM 16-bit, mono) played in a loop
//
// "absent" makes the node missing (open answers ENOENT). Faults
// ($CAM_ROOT/sim/faults/): dsp.open (ENODEV), dsp.setfmt (the device
// answers 8-bit unsigned), dsp.stereo, dsp.speed (EINVAL), dsp.read (EIO),
// dsp.eintr (EINTR), dsp.eagain (EAGAIN). Every request goes to the log
// $CAM_ROOT/sim/dsp.log; reads are logged with their stream position so a
// test can tell which bytes the daemon got.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/soundcard.h>
#include <vector>

#include <cambase/base.h>
#include <devsim/devsim.h>

namespace
{

const char *const SIM = "dsp";
constexpr int64_t DEVICE_BUFFER = 65536; /* bytes the device holds before it overruns */
constexpr int BLOCK_SIZE = 512;          /* what SNDCTL_DSP_GETBLKSIZE answers */
constexpr uint64_t LOG_EVERY = 50;       /* reads: log the first few, then a sample */

enum class Source { tone, silence, speech, file, absent };

struct Settings {
    Source source = Source::tone;
    int freq = 1000;
    int level = 8000;
    std::string file;
};

struct DspState {
    Settings set;
    std::vector<int16_t> wav; /* the file's samples (Source::file) */
    int format = AFMT_S16_LE;
    int channels = 1;
    int rate = 8000;
    bool nonblock = false;
    int64_t t0_ns = 0;
    int64_t pos = 0; /* bytes delivered or skipped so far */
    uint32_t rng = 0x9E3779B9;
    double env = 0, lp = 0; /* speech: envelope phase, low-pass memory */
    uint64_t reads = 0;
};

struct Priv {
    DspState *s;
};

/* One line of the source file; a number that is none leaves the setting as
 * it was, one out of range is held to its range. */
void setting(const char *k, const char *v, void *ctx)
{
    Settings &st = *static_cast<Settings *>(ctx);
    if (!strcmp(k, "source")) {
        static const struct {
            const char *name;
            Source s;
        } names[] = {{"tone", Source::tone},
                     {"silence", Source::silence},
                     {"speech", Source::speech},
                     {"file", Source::file},
                     {"absent", Source::absent}};
        for (const auto &n : names)
            if (!strcmp(v, n.name))
                st.source = n.s;
    } else if (!strcmp(k, "freq")) {
        devsim_setting_int(v, 1, 20000, &st.freq);
    } else if (!strcmp(k, "level")) {
        devsim_setting_int(v, 0, 32767, &st.level);
    } else if (!strcmp(k, "file")) {
        st.file = v;
    }
}

Settings settings_read()
{
    Settings st;
    char dir[512];
    if (devsim_state_dir(SIM, dir, sizeof dir) < 0)
        return st;
    devsim_settings_read((std::string(dir) + "/source").c_str(), setting, &st);
    return st;
}

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint16_t le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

/* The samples of a WAV file: PCM, 16-bit, one channel. Every chunk length
 * is checked against what is left of the file. false when the file is not
 * such a file. */
bool wav_load(const std::string &path, std::vector<int16_t> &out)
{
    FILE *f = fopen(path.c_str(), "rbe");
    if (!f)
        return false;
    std::vector<uint8_t> b;
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0 && b.size() < (64u << 20))
        b.insert(b.end(), chunk, chunk + got);
    fclose(f);
    if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) || memcmp(b.data() + 8, "WAVE", 4))
        return false;
    bool fmt_ok = false;
    size_t p = 12;
    while (b.size() - p >= 8) {
        uint32_t len = le32(&b[p + 4]);
        size_t body = p + 8;
        if (len > b.size() - body)
            len = (uint32_t)(b.size() - body); /* a data chunk cut short: take what is there */
        if (!memcmp(&b[p], "fmt ", 4) && len >= 16) {
            fmt_ok = le16(&b[body]) == 1 && le16(&b[body + 2]) == 1 && le16(&b[body + 14]) == 16;
        } else if (!memcmp(&b[p], "data", 4)) {
            if (!fmt_ok)
                return false;
            out.resize(len / 2);
            for (size_t i = 0; i < out.size(); i++)
                out[i] = (int16_t)le16(&b[body + 2 * i]);
            return !out.empty();
        }
        p = body + len + (len & 1);
    }
    return false;
}

uint32_t xorshift(uint32_t &x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

/* Sample number k of the stream (one channel; a stereo device repeats it). */
int16_t sample_at(DspState *s, int64_t k)
{
    const Settings &st = s->set;
    switch (st.source) {
    case Source::tone: {
        double ph = 2.0 * M_PI * (double)st.freq * (double)k / (double)s->rate;
        return (int16_t)lround(st.level * sin(ph));
    }
    case Source::speech: {
        /* White noise through a one-pole low-pass, under an envelope of
         * about four syllables a second with pauses between them. */
        double white = (double)(int32_t)xorshift(s->rng) / 2147483648.0;
        s->lp = 0.75 * s->lp + 0.25 * white;
        double syl = sin(2.0 * M_PI * 4.0 * (double)k / (double)s->rate);
        double env = syl > 0 ? syl : 0;
        double v = st.level * 2.0 * s->lp * env;
        return (int16_t)std::clamp((int)lround(v), -32768, 32767);
    }
    case Source::file:
        return s->wav.empty() ? 0 : s->wav[(size_t)(k % (int64_t)s->wav.size())];
    case Source::silence:
    case Source::absent:
        break;
    }
    return 0;
}

int64_t bytes_per_second(const DspState *s)
{
    return (int64_t)s->rate * s->channels * 2;
}

/* Bytes the device has produced since it was opened. */
int64_t produced(const DspState *s, int64_t now_ns)
{
    return (now_ns - s->t0_ns) * bytes_per_second(s) / 1000000000LL;
}

void sleep_until(int64_t t_ns)
{
    struct timespec ts;
    ts.tv_sec = t_ns / 1000000000LL;
    ts.tv_nsec = t_ns % 1000000000LL;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

int dsp_open(void *priv, const char *path, int flags)
{
    if (strcmp(path, "/dev/dsp1") != 0) {
        errno = ENODEV;
        return -1;
    }
    Settings st = settings_read();
    if (st.source == Source::absent) {
        devsim_log(SIM, "open: no device, ENOENT");
        errno = ENOENT;
        return -1;
    }
    if (devsim_fault(SIM, "open")) {
        devsim_log(SIM, "open: fault, ENODEV");
        errno = ENODEV;
        return -1;
    }
    if ((flags & O_ACCMODE) != O_RDONLY) {
        devsim_log(SIM, "open: only capture here, EINVAL");
        errno = EINVAL;
        return -1;
    }
    auto *s = new DspState;
    s->set = st;
    if (st.source == Source::file && !wav_load(st.file, s->wav)) {
        devsim_log(SIM, "open: %s is no 16-bit mono PCM WAV file; silence instead",
                   st.file.c_str());
        s->set.source = Source::silence;
    }
    s->nonblock = (flags & O_NONBLOCK) != 0;
    s->t0_ns = cam_mono_ns();
    ((Priv *)priv)->s = s;
    static const char *const names[] = {"tone", "silence", "speech", "file", "absent"};
    devsim_log(SIM, "open source=%s freq=%d level=%d", names[(int)s->set.source], s->set.freq,
               s->set.level);
    return 0;
}

int answer(int *arg, int value)
{
    *arg = value;
    return 0;
}

int refuse(const char *what)
{
    devsim_log(SIM, "%s: fault, EINVAL", what);
    errno = EINVAL;
    return -1;
}

int dsp_ioctl(void *priv, unsigned long request, void *arg)
{
    DspState *s = ((Priv *)priv)->s;
    int *v = (int *)arg;
    if (!v) {
        errno = EFAULT;
        return -1;
    }
    switch (request) {
    case SNDCTL_DSP_SETFMT:
        if (devsim_fault(SIM, "setfmt")) {
            devsim_log(SIM, "SNDCTL_DSP_SETFMT %d: fault, answers %d", *v, AFMT_U8);
            return answer(v, AFMT_U8);
        }
        /* The codec driver captures signed 16-bit little-endian only. */
        devsim_log(SIM, "SNDCTL_DSP_SETFMT %d -> %d", *v, AFMT_S16_LE);
        s->format = AFMT_S16_LE;
        return answer(v, AFMT_S16_LE);
    case SNDCTL_DSP_STEREO:
        if (devsim_fault(SIM, "stereo"))
            return refuse("SNDCTL_DSP_STEREO");
        s->channels = *v ? 2 : 1;
        devsim_log(SIM, "SNDCTL_DSP_STEREO %d", *v ? 1 : 0);
        return answer(v, *v ? 1 : 0);
    case SNDCTL_DSP_SPEED:
        if (devsim_fault(SIM, "speed"))
            return refuse("SNDCTL_DSP_SPEED");
        s->rate = std::clamp(*v, 8000, 48000);
        devsim_log(SIM, "SNDCTL_DSP_SPEED %d -> %d", *v, s->rate);
        s->t0_ns = cam_mono_ns();
        s->pos = 0;
        return answer(v, s->rate);
    case SNDCTL_DSP_GETBLKSIZE:
        devsim_log(SIM, "SNDCTL_DSP_GETBLKSIZE -> %d", BLOCK_SIZE);
        return answer(v, BLOCK_SIZE);
    default:
        devsim_log(SIM, "ioctl 0x%lx: unknown, ENOTTY", request);
        errno = ENOTTY;
        return -1;
    }
}

ssize_t read_fault(DspState *s, const char *fault, int err)
{
    devsim_log(SIM, "read %llu: fault, %s", (unsigned long long)s->reads, fault);
    errno = err;
    return -1;
}

ssize_t dsp_read(void *priv, void *buf, size_t n)
{
    DspState *s = ((Priv *)priv)->s;
    s->reads++;
    if (devsim_fault(SIM, "read"))
        return read_fault(s, "EIO", EIO);
    if (devsim_fault(SIM, "eintr"))
        return read_fault(s, "EINTR", EINTR);
    if (devsim_fault(SIM, "eagain"))
        return read_fault(s, "EAGAIN", EAGAIN);
    int frame = 2 * s->channels;
    int64_t want = (int64_t)std::min<size_t>(n, DEVICE_BUFFER);
    want -= want % frame;
    if (want <= 0)
        return 0;

    int64_t have = produced(s, cam_mono_ns());
    if (have - s->pos > DEVICE_BUFFER) {
        int64_t lost = have - DEVICE_BUFFER - s->pos;
        lost -= lost % frame;
        devsim_log(SIM, "overrun: %lld bytes lost at %lld", (long long)lost, (long long)s->pos);
        s->pos += lost;
    }
    if (have < s->pos + want) {
        if (s->nonblock) {
            want = have - s->pos;
            want -= want % frame;
            if (want <= 0) {
                errno = EAGAIN;
                return -1;
            }
        } else {
            int64_t bps = bytes_per_second(s);
            int64_t due = (s->pos + want) * 1000000000LL / bps + 1;
            sleep_until(s->t0_ns + due);
        }
    }
    auto *out = (uint8_t *)buf;
    int64_t first = s->pos / frame;
    for (int64_t i = 0; i < want / frame; i++) {
        int16_t v = sample_at(s, first + i);
        for (int c = 0; c < s->channels; c++) {
            out[i * frame + 2 * c] = (uint8_t)(v & 0xFF);
            out[i * frame + 2 * c + 1] = (uint8_t)((uint16_t)v >> 8);
        }
    }
    if (s->reads <= 5 || s->reads % LOG_EVERY == 0)
        devsim_log(SIM, "read %llu pos=%lld n=%lld", (unsigned long long)s->reads,
                   (long long)s->pos, (long long)want);
    s->pos += want;
    return (ssize_t)want;
}

void dsp_close(void *priv)
{
    DspState *s = ((Priv *)priv)->s;
    if (!s)
        return;
    devsim_log(SIM, "close after %llu reads, %lld bytes", (unsigned long long)s->reads,
               (long long)s->pos);
    delete s;
}

const DevSimOps dsp_ops = {
    .name = SIM,
    .prefix = "/dev/dsp",
    .priv_size = sizeof(Priv),
    .open = dsp_open,
    .ioctl = dsp_ioctl,
    .mmap = nullptr,
    .munmap = nullptr,
    .read = dsp_read,
    .write = nullptr,
    .close = dsp_close,
};

} // namespace

DEVSIM_REGISTER(dsp_ops)
