// ptzhost: loads one PTZ plug-in, fills its port record with a serial port (or
// a pseudo-terminal) in raw mode, and runs a script of calls, one a line,
// printing each return code. Tests drive the plug-ins with it; a person can
// drive a real head from the shell with it.
//
//   ptzhost [--script FILE] [--baud RATE] [--zoom DEVICE] [--global] [--timing]
//           PLUGIN DEVICE
//
// DEVICE "-" starts with the port closed. Script lines (numbers are decimal or
// 0x hexadecimal; "#" starts a comment):
//   init A | uninit | query_protocol A | query_info A | power A ON | home A
//   motion A CODE PAN TILT | preset A N | recall A N | pattern A N
//   vectorscan A N | autopan A SPEED ON | zoom A CODE SPEED | focus A CODE SPEED
//   autoiris A CODE [ON] | osd BYTE... | firmware_upgrade A [PATH]
//   query_status A | get_axis_angle A | go_axis_angle A PAN TILT ZOOM FOCUS IRIS SPEED
//   go_relative_xy A X Y | icr A MODE | reverse A MIRROR FLIP
//   close_port | open_port | sleep MS
#include <cambase/base.h>
#include <ptzport/ccm_port.h>

#include <dlfcn.h>
#include <climits>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Bounds one whole host_write call, not each write() inside it, so a port that takes no bytes for
// a second makes the plug-in's write fail with -1.
constexpr int kWriteTimeoutMs = 1000;

// State shared by one run: the port record passed to every plug-in call, the library handle, and
// the device paths and speed that open_ports reopens with after close_port.
struct Host {
    ccm_port port{};
    void *plugin = nullptr;
    std::string device;
    std::string zoom_device;
    // Used when --baud is absent; main replaces it only with a code found in kBauds.
    speed_t baud = B2400;
};

/* ---- the port ------------------------------------------------------------ */

int host_write(ccm_port *port, const unsigned char *bytes, int length)
{
    // Sends all length bytes or fails. It polls for room, writes whatever the descriptor takes and
    // loops on the rest, so a full queue on a non-blocking line means waiting rather than loss. A
    // length of 0 returns 0 at once. A closed port, bad arguments, the deadline, or any error
    // other than EINTR and EAGAIN gives -1.
    int fd = port->pt_fd;
    if (fd < 0 || length < 0 || (!bytes && length > 0))
        return -1;
    long long deadline = cam_mono_ms() + kWriteTimeoutMs;
    int done = 0;
    while (done < length) {
        // The time left is recomputed on each pass, so retries never stretch the call past one
        // second: 300 ms spent on a first partial write leaves poll 700 ms.
        long long left = deadline - cam_mono_ms();
        if (left <= 0)
            return -1;
        struct pollfd p = {fd, POLLOUT, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        // On a partial write, for example 4 of 10 bytes, the next write starts at bytes+4 and asks
        // for 6.
        done += (int)n;
    }
    return done;
}

int host_read(ccm_port *port, unsigned char *buffer, int maximum, int timeout_ms)
{
    // Waits up to timeout_ms for input, then does a single read() of at most maximum bytes, so a
    // reply can arrive in several pieces that the plug-in must gather. A timeout, a read that
    // finds nothing or end of file gives 0; an error gives -1.
    int fd = port->pt_fd;
    if (fd < 0 || !buffer || maximum <= 0)
        return -1;
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do {
        // A negative timeout becomes 0, a check without waiting, instead of poll's endless wait
        // for -1. Each EINTR retry starts the full timeout again.
        r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    if (r == 0)
        return 0;
    ssize_t n = read(fd, buffer, maximum);
    if (n < 0)
        return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    return (int)n;
}

// Pairs a number accepted by --baud with its termios speed code.
struct BaudName {
    long rate;
    speed_t code;
};

constexpr BaudName kBauds[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

/* Opens a serial line raw, 8N1, no flow control. Anything that is not a
 * terminal (a FIFO, a file) is used as it is. */
int open_line(const std::string &path, speed_t baud)
{
    // O_NONBLOCK makes open and every read and write return at once, so the callbacks do all their
    // waiting in poll. UniqueFd closes the descriptor on each early return.
    cam::UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        fprintf(stderr, "ptzhost: cannot open %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    struct termios tio;
    // A descriptor that is not a terminal, or whose tcgetattr fails, is returned without setup.
    if (isatty(fd.get()) && tcgetattr(fd.get(), &tio) == 0) {
        cfmakeraw(&tio);
        // Sets 8 data bits, one stop bit, no parity and no hardware flow control. CLOCAL ignores
        // the modem lines, so a head without carrier detect still talks.
        tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
        tio.c_cflag |= CLOCAL | CREAD | CS8;
        // read() may return after one byte; with O_NONBLOCK set, these settings never make it
        // block.
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        cfsetispeed(&tio, baud);
        cfsetospeed(&tio, baud);
        if (tcsetattr(fd.get(), TCSANOW, &tio) != 0) {
            fprintf(stderr, "ptzhost: cannot set up %s: %s\n", path.c_str(), strerror(errno));
            return -1;
        }
    }
    // Hands ownership to the caller; Host keeps raw descriptors, which close_fd closes.
    return fd.release();
}

// Sets the descriptor to -1 after closing, so a repeated close_port does nothing and open_ports' <
// 0 test sees the port as closed.
void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Opens only ports that are closed, so open_port leaves an open line untouched. DEVICE "-" keeps
// the main port closed, and the zoom port exists only with --zoom. If the zoom port fails, the
// main port opened just before it stays open.
int open_ports(Host &h)
{
    if (h.device != "-" && h.port.pt_fd < 0) {
        h.port.pt_fd = open_line(h.device, h.baud);
        if (h.port.pt_fd < 0)
            return -1;
    }
    if (!h.zoom_device.empty() && h.port.zoom_fd < 0) {
        h.port.zoom_fd = open_line(h.zoom_device, h.baud);
        if (h.port.zoom_fd < 0)
            return -1;
    }
    return 0;
}

/* ---- the script ---------------------------------------------------------- */

/* One script command: its word, the exported symbol it calls, how many
 * numeric arguments it takes, and how it calls the operation. */
struct Call {
    // Script word; symbol is looked up with dlsym each time the word runs.
    const char *word;
    const char *symbol;
    // Bounds on the count of numeric arguments, checked before the call.
    int min_args;
    int max_args;
    // Casts fn to its typed pointer from ccm_port.h and calls it. It may fill extra with text
    // printed after the return code.
    int (*invoke)(void *fn, ccm_port *port, const std::vector<long> &a, std::string &extra);
};

// Narrows a parsed argument to int. run_line has already checked the count against min_args and
// each value against the int range, so the index is valid and the value unchanged.
#define A(i) (int)a[i]

const Call kCalls[] = {
    {"init", "ccm_init", 1, 1,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &) {
         return ((ccm_init_fn)fn)(port, A(0));
     }},
    {"uninit", "ccm_uninit", 0, 0,
     [](void *fn, ccm_port *port, const std::vector<long> &, std::string &) {
         return ((ccm_uninit_fn)fn)(port);
     }},
    {"query_protocol", "ccm_query_protocol", 1, 1,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &extra) {
         // Starts empty, so the text printed is defined if the plug-in writes nothing. The last
         // byte is forced to a terminator afterwards, so a full buffer still ends.
         char name[CCM_PROTOCOL_NAME_MIN] = "";
         int rc = ((ccm_query_protocol_fn)fn)(port, A(0), name);
         name[sizeof name - 1] = '\0';
         extra = name;
         return rc;
     }},
    {"query_info", "ccm_query_info", 1, 1,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &extra) {
         // Stays null if the plug-in sets nothing, which prints "(none)".
         const char *info = nullptr;
         int rc = ((ccm_query_info_fn)fn)(port, A(0), &info);
         extra = info ? info : "(none)";
         return rc;
     }},
    {"power", "ccm_power", 2, 2,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &) {
         return ((ccm_power_fn)fn)(port, A(0), A(1));
     }},
    {"home", "ccm_home_position", 1, 1,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &) {
         return ((ccm_home_position_fn)fn)(port, A(0));
     }},
    {"motion", "ccm_motion", 4, 4,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &) {
         return ((ccm_motion_fn)fn)(port, A(0), A(1), A(2), A(3));
     }},
    {"preset", "ccm_preset", 2, 2,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &) {
         return ((ccm_preset_fn)fn)(port, A(0), A(1));
     }},
    {"recall", "ccm_recall", 2, 2,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &) {
         return ((ccm_recall_fn)fn)(port, A(0), A(1));
     }},
    {"pattern", "ccm_pattern", 2, 2,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &) {
         return ((ccm_pattern_fn)fn)(port, A(0), A(1));
     }},
    {"vectorscan", "ccm_vectorscan", 2, 2,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &) {
         return ((ccm_vectorscan_fn)fn)(port, A(0), A(1));
     }},
    {"autopan", "ccm_autopan", 3, 3,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &) {
         return ((ccm_autopan_fn)fn)(port, A(0), A(1), A(2));
     }},
    {"zoom", "ccm_zoom", 3, 3,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &) {
         return ((ccm_zoom_fn)fn)(port, A(0), A(1), A(2));
     }},
    {"focus", "ccm_focus", 3, 3,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &) {
         return ((ccm_focus_fn)fn)(port, A(0), A(1), A(2));
     }},
    {"autoiris", "ccm_autoiris", 2, 3,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &) {
         // The third argument is optional: "autoiris 1 2" calls the plug-in with 1, 2 and 0.
         return ((ccm_autoiris_fn)fn)(port, A(0), A(1), a.size() > 2 ? A(2) : 0);
     }},
    {"query_status", "ccm_query_status", 1, 1,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &extra) {
         // Preset so an untouched byte shows as status=170, as does a plug-in that stores that
         // value.
         unsigned char status = 0xAA;
         int rc = ((ccm_query_status_fn)fn)(port, A(0), &status);
         extra = "status=" + std::to_string(status);
         return rc;
     }},
    {"get_axis_angle", "ccm_get_axis_angle", 1, 1,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &extra) {
         // Zeroed so axes the plug-in leaves alone print 0.
         int v[5] = {0, 0, 0, 0, 0};
         int rc = ((ccm_get_axis_angle_fn)fn)(port, A(0), &v[0], &v[1], &v[2], &v[3], &v[4]);
         extra = "pan=" + std::to_string(v[0]) + " tilt=" + std::to_string(v[1]) +
                 " zoom=" + std::to_string(v[2]) + " focus=" + std::to_string(v[3]) +
                 " iris=" + std::to_string(v[4]);
         return rc;
     }},
    {"go_axis_angle", "ccm_go_axis_angle", 7, 7,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &) {
         return ((ccm_go_axis_angle_fn)fn)(port, A(0), A(1), A(2), A(3), A(4), A(5), A(6));
     }},
    {"go_relative_xy", "ccm_go_relative_xy", 3, 3,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &) {
         return ((ccm_go_relative_xy_fn)fn)(port, A(0), A(1), A(2));
     }},
    {"icr", "ccm_icr", 2, 2,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &) {
         return ((ccm_icr_fn)fn)(port, A(0), A(1));
     }},
    {"reverse", "ccm_reverse", 3, 3,
     [](void *fn, ccm_port *port, const std::vector<long> &a, std::string &) {
         return ((ccm_reverse_fn)fn)(port, A(0), A(1), A(2));
     }},
};

#undef A

struct Options {
    bool timing = false;
};

/* Runs one script line. Returns 0, or -1 when the line is not a valid call. */
int run_line(Host &h, const Options &opt, const std::string &raw)
{
    // Cuts at the first "#", then splits on whitespace. A blank or comment-only line succeeds with
    // no output.
    std::string line = raw.substr(0, raw.find('#'));
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.empty())
        return 0;
    const std::string &word = words[0];
    std::vector<std::string> rest(words.begin() + 1, words.end());

    if (word == "sleep") {
        std::optional<long long> ms;
        // Takes exactly one value from 0 to INT_MAX. For example, 1500 becomes {1, 500000000}.
        if (rest.size() != 1 || !(ms = cam_parse_int(rest[0], 0, INT_MAX, 0))) {
            fprintf(stderr, "ptzhost: sleep takes one number of milliseconds\n");
            return -1;
        }
        struct timespec ts = {*ms / 1000, (*ms % 1000) * 1000000};
        // nanosleep stores the remaining time back into ts, so a restart after a signal sleeps
        // only the rest.
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        return 0;
    }
    if (word == "close_port") {
        // With pt_fd at -1, both callbacks return -1 until open_port, which lets tests watch a
        // plug-in meet a closed line.
        close_fd(h.port.pt_fd);
        close_fd(h.port.zoom_fd);
        printf("close_port\n");
        return 0;
    }
    if (word == "open_port") {
        int rc = open_ports(h);
        // The result is printed, but the line still counts as success, so a failed reopen does not
        // set exit status 1.
        printf("open_port -> %d\n", rc);
        return 0;
    }

    // Rebuilds the line from its words as typed, without the comment or the extra spaces; 0x10
    // still prints as 0x10.
    std::string echo = word;
    for (const std::string &r : rest)
        echo += " " + r;

    // These two sit outside kCalls because they take a byte list or a path, not a fixed count of
    // ints.
    if (word == "osd" || word == "firmware_upgrade") {
        void *fn = dlsym(h.plugin, word == "osd" ? "ccm_osdcontrol" : "ccm_firmware_upgrade");
        std::optional<long long> v;
        if (word == "osd") {
            std::vector<unsigned char> bytes;
            for (const std::string &r : rest) {
                // Every osd word must be 0 to 255. An osd line with no bytes calls the plug-in
                // with length 0.
                if (!(v = cam_parse_int(r, 0, 255, 0))) {
                    fprintf(stderr, "ptzhost: osd takes byte values\n");
                    return -1;
                }
                bytes.push_back((unsigned char)*v);
            }
            // The symbol is checked after parsing, so a malformed line reports its syntax even
            // against a plug-in without the call.
            if (!fn) {
                printf("%s -> absent\n", echo.c_str());
                return -1;
            }
            long long t0 = cam_mono_ms();
            int rc = ((ccm_osdcontrol_fn)fn)(&h.port, bytes.data(), (int)bytes.size());
            printf("%s -> %d", echo.c_str(), rc);
            if (opt.timing)
                printf(" (%lld ms)", cam_mono_ms() - t0);
            printf("\n");
            return 0;
        }
        // The address, then an optional path; without a path the plug-in receives nullptr.
        if (rest.empty() || rest.size() > 2 || !(v = cam_parse_int(rest[0], INT_MIN, INT_MAX, 0))) {
            fprintf(stderr, "ptzhost: firmware_upgrade takes an address and an optional path\n");
            return -1;
        }
        if (!fn) {
            printf("%s -> absent\n", echo.c_str());
            return -1;
        }
        int rc = ((ccm_firmware_upgrade_fn)fn)(&h.port, (int)*v,
                                               rest.size() > 1 ? rest[1].c_str() : nullptr);
        printf("%s -> %d\n", echo.c_str(), rc);
        return 0;
    }

    // Linear search by word. All words are parsed before the count is checked, so a non-number is
    // reported ahead of a wrong count.
    for (const Call &c : kCalls) {
        if (word != c.word)
            continue;
        std::vector<long> args;
        for (const std::string &r : rest) {
            auto v = cam_parse_int(r, INT_MIN, INT_MAX, 0);
            if (!v) {
                fprintf(stderr, "ptzhost: %s: not a number: %s\n", c.word, r.c_str());
                return -1;
            }
            args.push_back((long)*v);
        }
        if ((int)args.size() < c.min_args || (int)args.size() > c.max_args) {
            fprintf(stderr, "ptzhost: %s takes %d to %d numbers\n", c.word, c.min_args, c.max_args);
            return -1;
        }
        // Not cached. A plug-in that exports only some operations prints "-> absent" for the rest,
        // and those lines fail.
        void *fn = dlsym(h.plugin, c.symbol);
        if (!fn) {
            printf("%s -> absent\n", echo.c_str());
            return -1;
        }
        std::string extra;
        // Times only the plug-in call, including the waits inside its read and write callbacks.
        long long t0 = cam_mono_ms();
        int rc = c.invoke(fn, &h.port, args, extra);
        long long took = cam_mono_ms() - t0;
        // Prints, for example, "get_axis_angle 1 -> 0 pan=0 tilt=0 zoom=0 focus=0 iris=0 (12 ms)".
        printf("%s -> %d", echo.c_str(), rc);
        if (!extra.empty())
            printf(" %s", extra.c_str());
        if (opt.timing)
            printf(" (%lld ms)", took);
        printf("\n");
        return 0;
    }
    fprintf(stderr, "ptzhost: unknown call: %s\n", word.c_str());
    return -1;
}

void usage()
{
    fprintf(stderr, "usage: ptzhost [--script FILE] [--baud RATE] [--zoom DEVICE] [--global] "
                    "[--timing] PLUGIN DEVICE\n");
}

} // namespace

int main(int argc, char **argv)
{
    // Line buffering makes each result appear as soon as its line ends, even when stdout is a pipe
    // to a test reading line by line.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Host h;
    // Both ports start closed, so the callbacks and close_fd behave correctly if opening fails.
    h.port.pt_fd = -1;
    h.port.zoom_fd = -1;
    // The plug-in reaches the line through these callbacks in its port record.
    h.port.write_cb = host_write;
    h.port.read_cb = host_read;

    Options opt;
    std::string script;
    bool global = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Options that take a value need one more argument; otherwise the usage text is printed
        // and the exit status is 2.
        if ((a == "--script" || a == "--baud" || a == "--zoom") && i + 1 >= argc) {
            usage();
            return 2;
        }
        if (a == "--script") {
            script = argv[++i];
        } else if (a == "--baud") {
            bool found = false;
            // Only rates listed in kBauds are accepted: --baud 9600 selects B9600, and --baud 9601
            // exits with 2.
            if (auto rate = cam_parse_int(argv[++i], INT_MIN, INT_MAX, 0)) {
                for (const BaudName &b : kBauds) {
                    if (b.rate == *rate) {
                        h.baud = b.code;
                        found = true;
                    }
                }
            }
            if (!found) {
                fprintf(stderr, "ptzhost: unsupported baud rate %s\n", argv[i]);
                return 2;
            }
        } else if (a == "--zoom") {
            h.zoom_device = argv[++i];
        } else if (a == "--global") {
            global = true;
        } else if (a == "--timing") {
            opt.timing = true;
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            usage();
            return 2;
        } else {
            positional.push_back(a);
        }
    }
    // Exactly PLUGIN and DEVICE must remain.
    if (positional.size() != 2) {
        usage();
        return 2;
    }
    h.device = positional[1];

    // RTLD_NOW resolves every plug-in symbol at load, so a missing dependency fails here rather
    // than mid-script. --global makes the plug-in's symbols visible to libraries loaded after it.
    h.plugin = dlopen(positional[0].c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (!h.plugin) {
        fprintf(stderr, "ptzhost: cannot load %s: %s\n", positional[0].c_str(), dlerror());
        return 2;
    }
    // The ports open before the script, so the first call finds them ready.
    if (open_ports(h) != 0)
        return 2;

    std::ifstream file;
    if (!script.empty()) {
        file.open(script);
        if (!file) {
            fprintf(stderr, "ptzhost: cannot read %s\n", script.c_str());
            return 2;
        }
    }
    // Reads standard input when no --script is given.
    std::istream &in = script.empty() ? std::cin : file;
    int status = 0;
    // Every line runs even after a failure. The exit status is 0 when all lines succeed, 1 when
    // any fails, and 2 for a setup error.
    for (std::string line; std::getline(in, line);) {
        if (run_line(h, opt, line) != 0)
            status = 1;
    }
    close_fd(h.port.pt_fd);
    close_fd(h.port.zoom_fd);
    /* The plug-in stays loaded until exit: the loader owns its lifetime. */
    return status;
}
