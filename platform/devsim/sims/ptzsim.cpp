// ptzsim: the far end of a PTZ line on a pseudo-terminal. A receiver for one
// protocol finds frames by their start byte, checks their fixed bytes and
// checksum (its own code, nothing shared with the plug-ins), and logs every
// frame with its arrival time:
//
//   <seconds since start> <protocol> ok|bad|junk|short <hex bytes>
//
//   ptzsim --pelco-d|--pelco-p|--kzm [--link PATH] [--log FILE] [--ack]
//          [--chatter MS] [--lifetime S]
//   ptzsim --head [--pan-range N] [--tilt-range N] [--pan N] [--tilt N]
//          [--version N] [--status-bit] [--flash FILE] [--fault STEP]
//          [--partial] [common options]
//
// --head plays the maker's pan/tilt head: it answers its queries (ranges,
// positions, version and status), keeps presets, moves to absolute
// positions, echoes an auto-pan request (0x51), and has the boot loader that takes a new firmware:
// the entry words, 239 erase echoes, pages of 256 bytes with their echoes and the end notices. The
// flash it was given is written to --flash FILE (the pages programmed), and the firmware's first
// byte is its version from then on.
// --fault STEP breaks one boot-loader step (entry, version, erase-notice,
// erase-echo, erase-ok, program-start, page-echo, program-ok, checksum,
// reset); --partial answers every query with only 4 bytes.
//
//   ptzsim --zoom-module [--zoom-speed BAUD] [--zoom-parity none|even|odd]
//          [--parity-file FILE] [common options]
//
// --zoom-module plays the 10x zoom camera module: 6-byte frames (A0 cmd d1 d2
// d3 AF) answered with their echo or a position, but only while the line is
// set to the module's own speed (default 9600) and parity (default none).
// A pseudo-terminal keeps the speed but drops the parity bits, so the
// parity the host asked for is read from --parity-file, which a test's
// interposed tcsetattr writes; without it the line counts as no parity.
//
// On start it prints "ready <slave terminal>" (and points PATH at the slave).
// --ack answers each good Pelco-D frame with the general response
// (FF addr 00 sum). --chatter writes a junk byte towards the host every MS
// milliseconds, the way a noisy line does. --lifetime ends it after S seconds
// (so a simulator whose test died does not linger). SIGTERM or SIGINT end it after the
// line has been quiet for a moment, so nothing already written is lost.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <cambase/base.h>

namespace
{

volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* ---- receivers ------------------------------------------------------------ */

struct Protocol {
    const char *name;
    unsigned char start;
    size_t length;
    bool (*valid)(const unsigned char *frame);
};

/* FF addr cmd1 cmd2 data1 data2 sum(1..5) */
bool pelco_d_valid(const unsigned char *f)
{
    unsigned sum = f[1] + f[2] + f[3] + f[4] + f[5];
    return (sum & 0xFF) == f[6];
}

/* A0 addr d1 d2 d3 d4 AF xor(0..6) */
bool pelco_p_valid(const unsigned char *f)
{
    unsigned char x = 0;
    for (int i = 0; i < 7; i++)
        x ^= f[i];
    return f[6] == 0xAF && x == f[7];
}

/* 02 '!' 'E' sub param 0..0 03 ck, all 18 bytes summing to 0 */
bool kzm_valid(const unsigned char *f)
{
    unsigned sum = 0;
    for (int i = 0; i < 18; i++)
        sum += f[i];
    return f[16] == 0x03 && (sum & 0xFF) == 0;
}

const Protocol kPelcoD = {"pelco-d", 0xFF, 7, pelco_d_valid};
const Protocol kPelcoP = {"pelco-p", 0xA0, 8, pelco_p_valid};
const Protocol kKzm = {"kzm", 0x02, 18, kzm_valid};

/* A partial frame older than this is dropped as short. */
constexpr double kStallS = 0.5;

/* The head: 7-byte frames as Pelco-D, with its own commands. */
const Protocol kHeadProto = {"head", 0xFF, 7, pelco_d_valid};

/* The boot loader's entry words (the head's own constants). */
const std::string kIspEntry1 = "flashm";
const std::string kIspEntry2 = "prog";
constexpr int kIspPage = 256;

struct Head {
    int pan_range = 4142, tilt_range = 1878;
    int pan = 2071, tilt = 939;
    int pan_target = 0, tilt_target = 0;
    int version = 5;
    bool status_bit = false;
    bool partial = false;
    std::string fault;
    std::string flash_path;
    std::map<int, std::pair<int, int>> presets;
    enum Isp { NORMAL, ENTERED, ERASE, PAGE_INDEX, PAGE_DATA, END_PROGRAM, END_CHECK } isp = NORMAL;
    int page = -1;
    std::vector<unsigned char> page_bytes;
    std::vector<unsigned char> flash;
    int erased = 0;
};

const Protocol kZoomProto = {"zoom", 0xA0, 6, [](const unsigned char *f) { return f[5] == 0xAF; }};

struct ZoomModule {
    speed_t speed = B9600;
    std::string parity = "none";
    std::string parity_file;
    int zoom = 0, focus = 0, iris = 0;
    std::map<int, int> presets;
};

struct Sim {
    const Protocol *proto = nullptr;
    Head *head = nullptr;
    ZoomModule *zoom = nullptr;
    int master = -1;
    int slave = -1;
    FILE *log = stdout;
    bool ack = false;
    double start = 0;
    std::vector<unsigned char> buf;
    double partial_since = 0;
};

void log_bytes(Sim &s, const char *status, const unsigned char *bytes, size_t n)
{
    fprintf(s.log, "%.6f %s %s", now_s() - s.start, s.proto->name, status);
    for (size_t i = 0; i < n; i++)
        fprintf(s.log, " %02x", bytes[i]);
    fprintf(s.log, "\n");
    fflush(s.log);
}

void write_all(int fd, const unsigned char *bytes, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, bytes, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                struct pollfd p = {fd, POLLOUT, 0};
                if (poll(&p, 1, 200) <= 0)
                    return; /* nobody is reading: drop it, as a line would */
                continue;
            }
            return;
        }
        bytes += w;
        n -= (size_t)w;
    }
}

/* Whether the line is at the module's speed and parity. */
bool zoom_hears(Sim &s)
{
    struct termios tio;
    if (tcgetattr(s.slave, &tio) != 0 || cfgetospeed(&tio) != s.zoom->speed)
        return false;
    std::string parity = "none";
    if (!s.zoom->parity_file.empty()) {
        FILE *f = fopen(s.zoom->parity_file.c_str(), "r");
        char word[16] = "";
        if (f) {
            if (fscanf(f, "%15s", word) == 1)
                parity = word;
            fclose(f);
        }
    }
    return parity == s.zoom->parity;
}

void zoom_answer(Sim &s, const unsigned char *f)
{
    ZoomModule &z = *s.zoom;
    unsigned char r[6] = {0xA0, f[1], f[2], f[3], f[4], 0xAF};
    switch (f[1]) {
    case 0x82:
        r[2] = (unsigned char)(z.zoom >> 8);
        r[3] = (unsigned char)z.zoom;
        break;
    case 0x83:
        r[2] = (unsigned char)(z.focus >> 8);
        r[3] = (unsigned char)z.focus;
        break;
    case 0x8B:
        r[2] = 1;
        r[3] = (unsigned char)z.iris;
        break;
    case 0x12:
        z.zoom = f[2] << 8 | f[3];
        break;
    case 0x1B:
        z.focus = f[2] << 8 | f[3];
        break;
    case 0x23:
        z.iris = f[3];
        break;
    case 0x31:
        z.zoom = 0;
        break;
    case 0x45:
        z.presets[f[2]] = z.zoom;
        break;
    case 0x46:
        if (z.presets.count(f[2]))
            z.zoom = z.presets[f[2]];
        break;
    }
    write_all(s.master, r, sizeof r);
}

void answer(Sim &s, const unsigned char *frame)
{
    if (s.zoom) {
        if (zoom_hears(s))
            zoom_answer(s, frame);
        else
            log_bytes(s, "deaf", frame, 6);
        return;
    }
    if (!s.ack || s.proto != &kPelcoD)
        return;
    /* General response: sync, address, alarm bits, sum of address and alarms. */
    unsigned char r[4] = {0xFF, frame[1], 0x00, frame[1]};
    write_all(s.master, r, sizeof r);
}

void receive(Sim &s)
{
    size_t pos = 0;
    while (pos < s.buf.size()) {
        if (s.buf[pos] != s.proto->start) {
            size_t end = pos;
            while (end < s.buf.size() && s.buf[end] != s.proto->start)
                end++;
            log_bytes(s, "junk", &s.buf[pos], end - pos);
            pos = end;
            continue;
        }
        if (s.buf.size() - pos < s.proto->length)
            break;
        const unsigned char *f = &s.buf[pos];
        if (s.proto->valid(f)) {
            log_bytes(s, "ok", f, s.proto->length);
            answer(s, f);
            pos += s.proto->length;
        } else {
            /* Show the whole candidate, then hunt again from its next byte.
             * The hunt stays inside the candidate: what follows it is judged
             * on its own, whether it came in the same read or a later one. */
            log_bytes(s, "bad", f, s.proto->length);
            size_t end = pos + s.proto->length;
            pos += 1;
            while (pos < end && s.buf[pos] != s.proto->start)
                pos++;
        }
    }
    s.buf.erase(s.buf.begin(), s.buf.begin() + pos);
    if (s.buf.empty())
        s.partial_since = 0;
    else if (s.partial_since == 0)
        s.partial_since = now_s();
}

/* ---- the head -------------------------------------------------------------- */

void head_send(Sim &s, std::vector<unsigned char> bytes)
{
    write_all(s.master, bytes.data(), bytes.size());
}

void head_reply(Sim &s, const unsigned char *f, int b2, int b3, int b4, int b5)
{
    std::vector<unsigned char> r = {
        0xFF, f[1], (unsigned char)b2, (unsigned char)b3, (unsigned char)b4, (unsigned char)b5, 0};
    r[6] = (unsigned char)(r[1] + r[2] + r[3] + r[4] + r[5]);
    if (s.head->partial)
        r.resize(4);
    head_send(s, r);
}

void head_echo(Sim &s, const unsigned char *f)
{
    head_send(s, std::vector<unsigned char>(f, f + 7));
}

void head_frame(Sim &s, const unsigned char *f)
{
    Head &h = *s.head;
    const int cmd2 = f[3], d1 = f[4], d2 = f[5];
    switch (cmd2) {
    case 0x03:
        h.presets[d2] = {h.pan, h.tilt};
        head_echo(s, f);
        return;
    case 0x47:
        h.pan_target = d1 << 8 | d2;
        head_echo(s, f);
        return;
    case 0x49:
        h.tilt_target = d1 << 8 | d2;
        head_echo(s, f);
        return;
    case 0x51: /* auto-pan: count (255 for ever), speed 1..8 */
        head_echo(s, f);
        return;
    case 0x07:
        break;
    default:
        return; /* movement and stop frames have no reply */
    }
    switch (d2) {
    case 0x80: {
        /* The version reply sums bytes 2 to 5. */
        std::vector<unsigned char> r = {
            0xFF, f[1], 0, 0, 0, (unsigned char)(h.version << 3 | (h.status_bit ? 1 : 0)), 0};
        r[6] = (unsigned char)(r[2] + r[3] + r[4] + r[5]);
        if (h.partial)
            r.resize(4);
        head_send(s, r);
        return;
    }
    case 0x81:
        head_reply(s, f, h.tilt_range >> 8, h.tilt_range & 0xFF, h.tilt >> 8, h.tilt & 0xFF);
        return;
    case 0x82:
        head_reply(s, f, h.pan_range >> 8, h.pan_range & 0xFF, h.pan >> 8, h.pan & 0xFF);
        return;
    case 0x83:
        h.pan = h.pan_target;
        h.tilt = h.tilt_target;
        break;
    case 0x33:
        break;
    case 34:
        h.pan = h.pan_range / 2;
        h.tilt = h.tilt_range / 2;
        break;
    default:
        if (h.presets.count(d2)) {
            h.pan = h.presets[d2].first;
            h.tilt = h.presets[d2].second;
        }
    }
    head_echo(s, f);
}

void isp_log(Sim &s, const char *what, int value)
{
    fprintf(s.log, "%.6f head isp %s %d\n", now_s() - s.start, what, value);
    fflush(s.log);
}

bool fault(const Sim &s, const char *step)
{
    return s.head->fault == step;
}

void isp_finish(Sim &s)
{
    Head &h = *s.head;
    if (!h.flash.empty())
        h.version = h.flash[0] & 0x1F;
    if (!h.flash_path.empty()) {
        FILE *f = fopen(h.flash_path.c_str(), "wb");
        if (f) {
            fwrite(h.flash.data(), 1, h.flash.size(), f);
            fclose(f);
        }
    }
    isp_log(s, "done", (int)h.flash.size());
}

/* One byte in the boot loader; returns false in normal operation. */
bool isp_byte(Sim &s, unsigned char b)
{
    Head &h = *s.head;
    switch (h.isp) {
    case Head::NORMAL:
        return false;
    case Head::ENTERED:
        return true; /* the second entry word is taken whole, below */
    case Head::ERASE:
        if (b == 0xFF) {
            isp_log(s, "erased", h.erased);
            head_send(s, {(unsigned char)(fault(s, "erase-ok") ? 0x00 : 0x26)});
            head_send(s, {(unsigned char)(fault(s, "program-start") ? 0x00 : 0x23)});
            h.flash.clear();
            h.isp = Head::PAGE_INDEX;
        } else {
            h.erased++;
            head_send(s, {(unsigned char)(fault(s, "erase-echo") && b == 5 ? 4 : b)});
        }
        return true;
    case Head::PAGE_INDEX:
        if (b == 0xFF) {
            head_send(s, {0x26, (unsigned char)(fault(s, "program-ok") ? 0x00 : 0x24)});
            h.isp = Head::END_PROGRAM;
        } else {
            h.page = b;
            h.page_bytes.clear();
            h.isp = Head::PAGE_DATA;
        }
        return true;
    case Head::PAGE_DATA:
        h.page_bytes.push_back(b);
        if ((int)h.page_bytes.size() == kIspPage) {
            size_t at = (size_t)h.page * kIspPage;
            if (h.flash.size() < at + kIspPage)
                h.flash.resize(at + kIspPage, 0xFF);
            std::copy(h.page_bytes.begin(), h.page_bytes.end(), h.flash.begin() + at);
            isp_log(s, "page", h.page);
            head_send(s, {(unsigned char)(fault(s, "page-echo") && h.page == 1 ? 7 : h.page)});
            h.isp = Head::PAGE_INDEX;
        }
        return true;
    case Head::END_PROGRAM:
        if (b == 0xFF) {
            head_send(s, {0x26, (unsigned char)(fault(s, "checksum") ? 0x00 : 0x25)});
            h.isp = Head::END_CHECK;
        }
        return true;
    case Head::END_CHECK:
        if (b == 0xFF) {
            if (!fault(s, "reset")) {
                head_send(s, {0x26});
                isp_finish(s);
            }
            h.isp = Head::NORMAL;
        }
        return true;
    }
    return false;
}

bool starts_with(const std::vector<unsigned char> &buf, size_t pos, const std::string &word)
{
    return buf.size() - pos >= word.size() &&
           std::equal(word.begin(), word.end(), buf.begin() + pos);
}

void head_receive(Sim &s)
{
    Head &h = *s.head;
    size_t pos = 0;
    while (pos < s.buf.size()) {
        if (h.isp == Head::ENTERED) {
            if (s.buf.size() - pos < kIspEntry2.size())
                break;
            if (starts_with(s.buf, pos, kIspEntry2)) {
                pos += kIspEntry2.size();
                isp_log(s, "entered", h.version);
                if (!fault(s, "version")) {
                    head_send(s, {(unsigned char)h.version});
                    head_send(s, {(unsigned char)(fault(s, "erase-notice") ? 0x21 : 0x22)});
                }
                h.erased = 0;
                h.isp = Head::ERASE;
            } else {
                pos++; /* not the word: the boot loader waits on */
            }
            continue;
        }
        if (h.isp != Head::NORMAL) {
            isp_byte(s, s.buf[pos++]);
            continue;
        }
        if (s.buf[pos] == 'f') {
            if (s.buf.size() - pos < kIspEntry1.size())
                break;
            if (starts_with(s.buf, pos, kIspEntry1)) {
                pos += kIspEntry1.size();
                if (fault(s, "entry"))
                    continue; /* the boot loader does not take the word */
                isp_log(s, "boot loader", 0);
                static const char hello[] = "isp ready\r\n";
                write_all(s.master, (const unsigned char *)hello, sizeof hello - 1);
                h.isp = Head::ENTERED;
                continue;
            }
        }
        if (s.buf[pos] != 0xFF) {
            log_bytes(s, "junk", &s.buf[pos], 1);
            pos++;
            continue;
        }
        if (s.buf.size() - pos < 7)
            break;
        const unsigned char *f = &s.buf[pos];
        if (pelco_d_valid(f)) {
            log_bytes(s, "ok", f, 7);
            head_frame(s, f);
            pos += 7;
        } else {
            log_bytes(s, "bad", f, 7);
            pos++;
        }
    }
    s.buf.erase(s.buf.begin(), s.buf.begin() + pos);
    if (s.buf.empty())
        s.partial_since = 0;
    else if (s.partial_since == 0)
        s.partial_since = now_s();
}

void expire_partial(Sim &s)
{
    if (!s.buf.empty() && s.partial_since > 0 && now_s() - s.partial_since > kStallS) {
        log_bytes(s, "short", s.buf.data(), s.buf.size());
        s.buf.clear();
        s.partial_since = 0;
    }
}

/* Reads what is there. Returns bytes read (0 when nothing). */
int read_line(Sim &s)
{
    unsigned char chunk[512];
    int total = 0;
    for (;;) {
        ssize_t n = read(s.master, chunk, sizeof chunk);
        if (n > 0) {
            s.buf.insert(s.buf.end(), chunk, chunk + n);
            total += (int)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    if (total > 0) {
        if (s.head)
            head_receive(s);
        else
            receive(s);
    }
    return total;
}

int make_raw(int fd)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return -1;
    cfmakeraw(&tio);
    return tcsetattr(fd, TCSANOW, &tio);
}

void usage()
{
    fprintf(stderr, "usage: ptzsim --pelco-d|--pelco-p|--kzm [--link PATH] [--log FILE] [--ack] "
                    "[--chatter MS] [--lifetime S]\n"
                    "       ptzsim --head [--pan-range N] [--tilt-range N] [--pan N] [--tilt N] "
                    "[--version N] [--status-bit] [--flash FILE] [--fault STEP] [--partial] ...\n"
                    "       ptzsim --zoom-module [--zoom-speed BAUD] [--zoom-parity none|even|odd] "
                    "[--parity-file FILE] ...\n");
}

/* What the command line sets beside the simulated device. */
struct Options {
    std::string link_path, log_path;
    long chatter_ms = 0;
    long lifetime_s = 0;
};

bool takes_value(const std::string &a)
{
    static const char *const with_value[] = {
        "--link",       "--log",        "--chatter",     "--lifetime",   "--pan-range",
        "--tilt-range", "--pan",        "--tilt",        "--version",    "--flash",
        "--fault",      "--zoom-speed", "--zoom-parity", "--parity-file"};
    for (const char *w : with_value)
        if (a == w)
            return true;
    return false;
}

/* The head's numeric options: the field each sets, or nullptr. */
int *head_number(Head &head, const std::string &a)
{
    return a == "--pan-range"    ? &head.pan_range
           : a == "--tilt-range" ? &head.tilt_range
           : a == "--pan"        ? &head.pan
           : a == "--tilt"       ? &head.tilt
           : a == "--version"    ? &head.version
                                 : nullptr;
}

bool parse_zoom_speed(const char *text, speed_t *out)
{
    static const struct {
        long baud;
        speed_t code;
    } speeds[] = {{2400, B2400},   {4800, B4800},   {9600, B9600},
                  {19200, B19200}, {38400, B38400}, {57600, B57600}};
    auto baud = cam_parse_int(text, 0, LONG_MAX);
    for (const auto &sp : speeds)
        if (baud && sp.baud == *baud) {
            *out = sp.code;
            return true;
        }
    return false;
}

/* One option of the head or the zoom module; false when a is none of theirs
 * or its value is wrong (*known tells which). */
bool parse_device_option(const std::string &a, const char *v, Sim &s, Head &head, ZoomModule &zoom,
                         bool *known)
{
    *known = true;
    if (int *field = head_number(head, a)) {
        auto n = cam_parse_int(v, 0, a == "--version" ? 31 : 65535);
        if (n)
            *field = static_cast<int>(*n);
        return n.has_value();
    }
    if (a == "--zoom-module") {
        s.proto = &kZoomProto;
        s.zoom = &zoom;
    } else if (a == "--zoom-speed") {
        return parse_zoom_speed(v, &zoom.speed);
    } else if (a == "--zoom-parity") {
        zoom.parity = v;
        return zoom.parity == "none" || zoom.parity == "even" || zoom.parity == "odd";
    } else if (a == "--parity-file") {
        zoom.parity_file = v;
    } else if (a == "--head") {
        s.proto = &kHeadProto;
        s.head = &head;
    } else if (a == "--status-bit") {
        head.status_bit = true;
    } else if (a == "--partial") {
        head.partial = true;
    } else if (a == "--flash") {
        head.flash_path = v;
    } else if (a == "--fault") {
        head.fault = v;
    } else {
        *known = false;
        return false;
    }
    return true;
}

/* One of the options every protocol takes; false when a is none of them
 * or its value is wrong. */
bool parse_common_option(const std::string &a, const char *v, Sim &s, Options *o)
{
    if (a == "--pelco-d") {
        s.proto = &kPelcoD;
    } else if (a == "--pelco-p") {
        s.proto = &kPelcoP;
    } else if (a == "--kzm") {
        s.proto = &kKzm;
    } else if (a == "--link") {
        o->link_path = v;
    } else if (a == "--log") {
        o->log_path = v;
    } else if (a == "--ack") {
        s.ack = true;
    } else if (a == "--chatter") {
        auto n = cam_parse_int(v, 1, 60000);
        if (!n)
            return false;
        o->chatter_ms = static_cast<long>(*n);
    } else if (a == "--lifetime") {
        auto n = cam_parse_int(v, 1, LONG_MAX);
        if (!n)
            return false;
        o->lifetime_s = static_cast<long>(*n);
    } else {
        return false;
    }
    return true;
}

/* The command line; false (after the usage) when it is wrong. */
bool parse_args(int argc, char **argv, Sim &s, Head &head, ZoomModule &zoom, Options *o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = nullptr;
        if (takes_value(a)) {
            if (i + 1 >= argc) {
                usage();
                return false;
            }
            v = argv[++i];
        }
        bool known;
        bool ok = parse_device_option(a, v, s, head, zoom, &known);
        if (!known)
            ok = parse_common_option(a, v, s, o);
        if (!ok) {
            usage();
            return false;
        }
    }
    if (!s.proto) {
        usage();
        return false;
    }
    return true;
}

/* The pseudo-terminal, its slave held open in raw mode, and the link to it
 * at link_path; prints why and returns -1 when it cannot be had. */
int open_line(Sim &s, const std::string &link_path, std::string *slave_path)
{
    s.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s.master < 0 || grantpt(s.master) != 0 || unlockpt(s.master) != 0) {
        fprintf(stderr, "ptzsim: no pseudo-terminal: %s\n", strerror(errno));
        return -1;
    }
    const char *slave_name = ptsname(s.master);
    *slave_path = slave_name ? slave_name : "";
    /* Holding the slave open keeps the line up while the host closes and
     * reopens it; raw mode keeps frame bytes such as 0x0a and 0x03 intact. */
    s.slave = open(slave_path->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s.slave < 0 || make_raw(s.slave) != 0) {
        fprintf(stderr, "ptzsim: cannot set up %s: %s\n", slave_path->c_str(), strerror(errno));
        return -1;
    }
    fcntl(s.master, F_SETFL, fcntl(s.master, F_GETFL) | O_NONBLOCK);

    if (link_path.empty())
        return 0;
    struct stat st;
    if (lstat(link_path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            fprintf(stderr, "ptzsim: %s exists and is not a link\n", link_path.c_str());
            return -1;
        }
        unlink(link_path.c_str());
    }
    if (symlink(slave_path->c_str(), link_path.c_str()) != 0) {
        fprintf(stderr, "ptzsim: cannot link %s: %s\n", link_path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

/* Takes in and answers frames until a signal or the lifetime ends it,
 * writing the chatter byte on its schedule. */
void serve(Sim &s, const Options &o)
{
    double next_chatter = o.chatter_ms ? s.start + o.chatter_ms / 1000.0 : 0;
    while (!g_stop) {
        if (o.lifetime_s && now_s() - s.start > o.lifetime_s)
            break;
        int timeout = 100;
        if (o.chatter_ms) {
            int until = (int)((next_chatter - now_s()) * 1000);
            timeout = until < 0 ? 0 : (until < timeout ? until : timeout);
        }
        struct pollfd p = {s.master, POLLIN, 0};
        int r = poll(&p, 1, timeout);
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0)
            read_line(s);
        if (o.chatter_ms && now_s() >= next_chatter) {
            const unsigned char noise = 0x55;
            write_all(s.master, &noise, 1);
            next_chatter += o.chatter_ms / 1000.0;
        }
        expire_partial(s);
    }
}

/* Takes in whatever is still on its way, until the line is quiet; what is
 * left of a frame is logged as short. */
void drain_line(Sim &s)
{
    for (int quiet_ms = 0; quiet_ms < 150;) {
        struct pollfd p = {s.master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0 && read_line(s) > 0)
            quiet_ms = 0;
        else
            quiet_ms += 50;
    }
    if (!s.buf.empty())
        log_bytes(s, "short", s.buf.data(), s.buf.size());
}

} // namespace

int main(int argc, char **argv)
{
    Sim s;
    Head head;
    ZoomModule zoom;
    Options o;
    if (!parse_args(argc, argv, s, head, zoom, &o))
        return 2;
    if (!o.log_path.empty()) {
        s.log = fopen(o.log_path.c_str(), "w");
        if (!s.log) {
            fprintf(stderr, "ptzsim: cannot write %s: %s\n", o.log_path.c_str(), strerror(errno));
            return 1;
        }
    }
    std::string slave_path;
    if (open_line(s, o.link_path, &slave_path) != 0)
        return 1;

    cam_on_stop_signals(on_signal);
    signal(SIGPIPE, SIG_IGN);

    s.start = now_s();
    printf("ready %s\n", slave_path.c_str());
    fflush(stdout);
    serve(s, o);
    drain_line(s);

    if (!o.link_path.empty())
        unlink(o.link_path.c_str());
    if (s.log != stdout)
        fclose(s.log);
    close(s.slave);
    close(s.master);
    return 0;
}
