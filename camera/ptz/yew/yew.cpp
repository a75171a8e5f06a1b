// libptz_yew: the maker's pan/tilt head (pt_fd) with a 10x zoom camera
// module (zoom_fd). It reads, writes and sets up both descriptors itself;
// the module's line speed and parity are found by trying each until it
// answers, and pan and tilt slow down as the lens zooms in.
#include <algorithm>
#include <ptz/head_isp.h>
#include <ptz/ptz_common.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

using namespace ptz;

extern "C" {
/* Axis ranges (head steps; module positions) and the module's state. */
CCM_EXPORT int total_x = 19768;
// These starting ranges hold until read_axes replaces them with what the head and module report,
// and ccm_go_axis_angle scales angles by whatever total_x and total_y hold at the time.
CCM_EXPORT int total_y = 5488;
CCM_EXPORT int total_zoom = 1174;
CCM_EXPORT int total_focus = 1174;
CCM_EXPORT int total_iris = 100;
// Written by ccm_zoom as the step from its speed formula, so a clamped speed of 50 leaves 4 here.
CCM_EXPORT int zoom_speed = 4;       /* the last zoom step sent */
// ccm_focus clears this for manual near or far focus; update_autofocus, run before each motion or
// zoom, sends the automatic focus mode again and sets it back to 1.
CCM_EXPORT int autofocus = 1;        /* the module's automatic focus is in force */
// Every call that may move the lens sets this, and update_zoom_pos consumes it, so the zoom is
// queried at most once between such moves.
CCM_EXPORT int need_update_zoom = 1; /* the remembered zoom position is stale */
CCM_EXPORT int current_zoom = 0;
CCM_EXPORT int current_focus = 0;
CCM_EXPORT int current_iris = 0;
CCM_EXPORT int current_y = 0;
CCM_EXPORT int current_z = 0;

// Declared up front because the helpers in the anonymous namespace, such as fd_read and fd_write,
// call these before their definitions.
CCM_EXPORT int my_ccm_read(int fd, unsigned char *buffer, int maximum, int timeout_ms);
CCM_EXPORT int my_ccm_write(int fd, const unsigned char *bytes, int length);
CCM_EXPORT int setup_zoom_serial(ccm_port *port, int speed, int parity);
CCM_EXPORT int init_zoom_module_serial(ccm_port *port);
CCM_EXPORT int init_zoom_module(ccm_port *port);
CCM_EXPORT int uninit_zoom_module(ccm_port *port);
CCM_EXPORT int update_zoom_pos(ccm_port *port);
CCM_EXPORT int zoom_factor(void);
CCM_EXPORT int cgi2ccm_autopan_speed_convert(int speed);
CCM_EXPORT int update_autofocus(ccm_port *port);
}

namespace
{

/* Head frames: 0xFF, address, 0, command 2, data 1, data 2, sum of 1 to 5. */
constexpr int kHeadFrame = 7;
constexpr int kCmdSetPreset = 0x03;
constexpr int kCmdQuery = 0x07;
constexpr int kCmdPanTo = 0x47;
constexpr int kCmdTiltTo = 0x49;
constexpr int kCmdAutopan = 0x51;
constexpr int kHomePreset = 34;
constexpr int kQueryVersion = 0x80;
constexpr int kQueryTilt = 0x81;
constexpr int kQueryPan = 0x82;
constexpr int kStartMove = 0x83;

/* Zoom-module frames: 0xA0, command, data 1 to 3, 0xAF; no checksum. */
constexpr int kZoomFrame = 6;
constexpr int kZProbe = 0x80;
constexpr int kZSetup = 0x1E;
constexpr int kZQueryZoom = 0x82;
constexpr int kZQueryFocus = 0x83;
constexpr int kZQueryIris = 0x8B;
constexpr int kZZoomTo = 0x12;
constexpr int kZFocusTo = 0x1B;
constexpr int kZIrisTo = 0x23;
constexpr int kZZoomMove = 0x11;
constexpr int kZZoomStop = 0x10;
constexpr int kZFocusMode = 0x1C;
constexpr int kZFocusMove = 0x1A;
constexpr int kZFocusStop = 0x19;
constexpr int kZIcr = 0x27;
constexpr int kZReverse = 0x44;
constexpr int kZHome = 0x31;
constexpr int kZStorePreset = 0x45;
constexpr int kZRecallPreset = 0x46;

// Fallback pan and tilt ranges: the first pair replaces a zero range in a head reply, the second
// stands in when total_x or total_y is not positive while converting to angles.
constexpr int kPanRangeZero = 4142;
constexpr int kTiltRangeZero = 1878;
constexpr int kPanRangeUnknown = 9940;
constexpr int kTiltRangeUnknown = 1878;
constexpr int kModuleRange = 1174;
constexpr int kIrisRange = 100;
// Fixed head speed for ccm_go_relative_xy, which takes no speed from its caller.
constexpr int kRelativeSpeed = 37;
// Each read waits this long for bytes, and kDrainMaxReads bounds the draining before a send: at
// most 20 reads, about a second on a line that never goes quiet.
constexpr int kReadMs = 50;
constexpr int kDrainMaxReads = 20;

// Prints each byte as two hex digits and a space, then a newline, flushing so the trace
// interleaves with other output in order.
void print_bytes(const unsigned char *bytes, int n)
{
    for (int i = 0; i < n; i++)
        printf("%02x ", bytes[i]);
    printf("\n");
    fflush(stdout);
}

/* One read of what arrives within timeout_ms: bytes read, 0 when nothing. */
int read_within(int fd, unsigned char *buffer, int maximum, int timeout_ms)
{
    // A timeout, a poll error, a read error and end of file all come back as 0, so callers treat
    // every one of them as "nothing arrived".
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r <= 0)
        return 0;
    ssize_t n = read(fd, buffer, (size_t)maximum);
    return n > 0 ? (int)n : 0;
}

// Keeps writing until all n bytes are out; EAGAIN, EINTR or a zero-byte write count as a stall
// that waits up to 50 ms for the descriptor to become writable, and 20 stalls give up with -1.
int write_all(int fd, const unsigned char *bytes, int n)
{
    int done = 0;
    for (int stalls = 0; done < n && stalls < 20;) {
        ssize_t w = write(fd, bytes + done, (size_t)(n - done));
        if (w > 0) {
            done += (int)w;
            continue;
        }
        // Any other write error ends the attempt at once.
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return -1;
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 50);
        stalls++;
    }
    return done == n ? 0 : -1;
}

/* One request on a descriptor and as many reply bytes as were sent, each read
 * waiting 50 ms, stopping at the first that brings nothing. Returns the
 * count, or -1 on a closed descriptor. */
int pt_exchange(int fd, const unsigned char *frame, int length, unsigned char *reply)
{
    if (fd < 0) {
        printf("exchange fd < 0\n");
        return -1;
    }
    unsigned char scratch[100];
    // Reads away stale input first so the reply counted below belongs to this request; the loop
    // stops at the first empty read or after kDrainMaxReads reads.
    for (int i = 0; i < kDrainMaxReads && read_within(fd, scratch, sizeof scratch, kReadMs) > 0;
         i++) {
    }
    printf("Send to PT  : %d : ", length);
    print_bytes(frame, length);
    // Its result is not checked: a failed write shows up as a short or empty reply.
    write_all(fd, frame, length);
    int got = 0;
    // Replies are expected to be as long as the request, so at most length bytes are gathered,
    // across several reads if they arrive in pieces.
    while (got < length) {
        int n = read_within(fd, reply + got, length - got, kReadMs);
        if (n <= 0)
            break;
        got += n;
    }
    printf("Recv from PT : %d : ", got);
    print_bytes(reply, got);
    return got;
}

/* ---- the head ---- */

int head_exchange(ccm_port *port, int address, int cmd2, int data1, int data2, unsigned char *reply)
{
    unsigned char f[kHeadFrame];
    // pelco_d_build fills the seven bytes described at kHeadFrame.
    pelco_d_build(f, address, 0, cmd2, data1, data2);
    return pt_exchange(port->pt_fd, f, kHeadFrame, reply);
}

int head_ok(ccm_port *port, int address, int cmd2, int data1, int data2)
{
    unsigned char r[kHeadFrame];
    // Only a full seven-byte reply counts as success; its contents are not checked.
    return head_exchange(port, address, cmd2, data1, data2, r) == kHeadFrame ? CCM_OK : CCM_FAIL;
}

// Unlike head_ok, it sends without waiting for or draining replies, so it fails only on a closed
// descriptor and movement commands return at once.
int head_move(ccm_port *port, int address, int cmd2, int data1, int data2)
{
    if (port->pt_fd < 0)
        return CCM_FAIL;
    unsigned char f[kHeadFrame];
    pelco_d_build(f, address, 0, cmd2, data1, data2);
    printf("Send to PT  :");
    print_bytes(f, kHeadFrame);
    write_all(port->pt_fd, f, kHeadFrame);
    return CCM_OK;
}

int query_axis(ccm_port *port, int address, int query, int *range, int *pos)
{
    unsigned char r[kHeadFrame];
    // A reply of the right length that does not start with 0xFF is asked once more; a short reply
    // fails straight away.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (head_exchange(port, address, kCmdQuery, 0, query, r) != kHeadFrame)
            return CCM_FAIL;
        if (r[0] == 0xFF) {
            *range = r[2] << 8 | r[3];
            *pos = r[4] << 8 | r[5];
            return CCM_OK;
        }
    }
    return CCM_FAIL;
}

/* ---- the zoom module ---- */

int module_exchange(ccm_port *port, int cmd, int d1, int d2, int d3, unsigned char *reply)
{
    // Module frames have a fixed 0xA0 start and 0xAF end; each data value is truncated to its low
    // byte.
    unsigned char f[kZoomFrame] = {
        0xA0, (unsigned char)cmd, (unsigned char)d1, (unsigned char)d2, (unsigned char)d3, 0xAF};
    return pt_exchange(port->zoom_fd, f, kZoomFrame, reply);
}

int module_ok(ccm_port *port, int cmd, int d1, int d2, int d3)
{
    unsigned char r[kZoomFrame];
    return module_exchange(port, cmd, d1, d2, d3, r) == kZoomFrame ? CCM_OK : CCM_FAIL;
}

/* A module query, asked again once when the reply does not start with 0xA0. */
int module_query(ccm_port *port, int cmd, unsigned char *r)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        if (module_exchange(port, cmd, 0, 0, 0, r) < kZoomFrame)
            return CCM_FAIL;
        if (r[0] == 0xA0)
            return CCM_OK;
    }
    return CCM_FAIL;
}

// Asks the module for zoom, focus and iris, then the head for pan and tilt, filling pos in that
// order; the first failing query ends the call, leaving the later globals unchanged.
int read_axes(ccm_port *port, int address, int pos[5])
{
    unsigned char r[kZoomFrame];
    if (module_query(port, kZQueryZoom, r) < 0)
        return CCM_FAIL;
    total_zoom = kModuleRange;
    pos[2] = r[2] << 8 | r[3];
    current_zoom = pos[2];
    if (module_query(port, kZQueryFocus, r) < 0)
        return CCM_FAIL;
    total_focus = kModuleRange;
    pos[3] = r[2] << 8 | r[3];
    if (module_query(port, kZQueryIris, r) < 0)
        return CCM_FAIL;
    total_iris = kIrisRange;
    // A zero first data byte means the module reports no iris position, and 10000 is stored, the
    // top of the page scale.
    pos[4] = r[2] ? r[3] : 10000;
    int range = 0;
    if (query_axis(port, address, kQueryPan, &range, &pos[0]) < 0)
        return CCM_FAIL;
    // A head that reports a zero range gets the fixed fallback so later divisions by total_x and
    // total_y stay nonzero.
    total_x = range ? range : kPanRangeZero;
    if (query_axis(port, address, kQueryTilt, &range, &pos[1]) < 0)
        return CCM_FAIL;
    total_y = range ? range : kTiltRangeZero;
    printf("camera_get_xy : pos (%d, %d, 0x%x, 0x%x, 0x%x) total (%d, %d, 0x%x, 0x%x, 0x%x)\n",
           pos[0], pos[1], pos[2], pos[3], pos[4], total_x, total_y, total_zoom, total_focus,
           total_iris);
    fflush(stdout);
    return CCM_OK;
}

/* Module position to the 1..10000 scale of the web pages, and back. */
int to_page_scale(int v, int range, int fallback)
{
    if (range <= 0)
        range = fallback;
    if (v > 9999)
        return 10000;
    if (v <= 0)
        return 1;
    return v * 9999 / range;
}

// The inverse: page value 5000 on range 1174 gives 5000 * 1174 / 9999 = 587. Values outside
// 1..9999 give -1, which go_position reads as "leave this axis alone".
int from_page_scale(int v, int range)
{
    return v >= 1 && v <= 9999 ? v * range / 9999 : -1;
}

int go_position(ccm_port *port, int address, int pan, int tilt, int zoom, int focus, int iris,
                int speed)
{
    printf("TOVIN-PTZ: camera_set_xy: speed = 0x%02x\n", speed);
    fflush(stdout);
    // Each module target is sent only when non-negative, high byte first: zoom 587 goes as 0x02
    // 0x4B. The first failure stops the rest and the head is not moved.
    if ((zoom >= 0 && module_ok(port, kZZoomTo, zoom >> 8 & 0xFF, zoom & 0xFF, 0) < 0) ||
        (focus >= 0 && module_ok(port, kZFocusTo, focus >> 8 & 0xFF, focus & 0xFF, 0) < 0) ||
        (iris >= 0 && module_ok(port, kZIrisTo, 1, iris & 0xFF, 0) < 0))
        return CCM_FAIL;
    // The lens may have moved, so the next update_zoom_pos asks the module again.
    need_update_zoom = 1;
    if (pan < 0 || tilt < 0)
        return CCM_OK;
    // Pan and tilt targets are loaded first, then the query command with the speed and kStartMove
    // starts the move; each must be answered in full.
    if (head_ok(port, address, kCmdPanTo, pan >> 8 & 0xFF, pan & 0xFF) < 0 ||
        head_ok(port, address, kCmdTiltTo, tilt >> 8 & 0xFF, tilt & 0xFF) < 0 ||
        head_ok(port, address, kCmdQuery, speed, kStartMove) < 0)
        return CCM_FAIL;
    return CCM_OK;
}

// Up to three tries; a short reply or a bad checksum over bytes 2 to 5 tries again, and three
// failures give -1.
int head_version(ccm_port *port, int address, unsigned char *status_byte)
{
    unsigned char r[kHeadFrame];
    for (int attempt = 0; attempt < 3; attempt++) {
        if (head_exchange(port, address, kCmdQuery, 0, kQueryVersion, r) != kHeadFrame)
            continue;
        unsigned sum = (r[2] + r[3] + r[4] + r[5]) & 0xFF;
        if (sum != r[6]) {
            printf("checksum error : %02x %02x\n", sum, r[6]);
            continue;
        }
        if (status_byte)
            *status_byte = r[5];
        // The version is the top five bits of the status byte: 0x2A gives 5.
        return r[5] >> 3;
    }
    return -1;
}

// Adapters that let the update code reach a descriptor through the void pointer it carries as
// context.
int fd_read(void *ctx, unsigned char *buffer, int max, int timeout_ms)
{
    return my_ccm_read(*static_cast<int *>(ctx), buffer, max, timeout_ms);
}

int fd_write(void *ctx, const unsigned char *bytes, int length)
{
    return my_ccm_write(*static_cast<int *>(ctx), bytes, length);
}

int upgrade_ptz_firmware(ccm_port *port, const char *path)
{
    int fd = port->pt_fd;
    // The context points at the local copy of pt_fd, which stays valid for the whole synchronous
    // upgrade call.
    IspLine line = {&fd, fd_read, fd_write, fd};
    return head_isp_upgrade(line, path);
}

/* Line speeds of the autodetect, in the order they are tried. */
const speed_t kZoomSpeeds[] = {B38400, B2400, B4800, B9600, B19200, B57600};

} // namespace

extern "C" {

CCM_EXPORT int my_ccm_read(int fd, unsigned char *buffer, int maximum, int timeout_ms)
{
    // select cannot watch descriptors at or above FD_SETSIZE, so those are refused like a closed
    // one.
    if (fd < 0 || fd >= FD_SETSIZE)
        return -1;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int r = select(fd + 1, &set, nullptr, nullptr, &tv);
    if (r == 0) {
        printf("Read timeout\n");
        return 0;
    }
    if (r < 0) {
        printf("Read error!\n");
        return -1;
    }
    ssize_t n = read(fd, buffer, (size_t)maximum);
    if (n <= 0)
        printf("Read fail  %d!\n", (int)n);
    return (int)n;
}

CCM_EXPORT int my_ccm_write(int fd, const unsigned char *bytes, int length)
{
    if (fd < 0)
        return -1;
    return (int)write(fd, bytes, (size_t)length);
}

CCM_EXPORT int setup_zoom_serial(ccm_port *port, int speed, int parity)
{
    if (!port) {
        printf("setup_zoom_serial fail\n");
        return -1;
    }
    printf("setup_zoom_serial %d %d\n", speed, parity);
    struct termios tio;
    // Starting from zeroed settings leaves every unset input, output and local flag off, so the
    // line is raw: no echo, no line editing and no character translation.
    memset(&tio, 0, sizeof tio);
    cfsetispeed(&tio, (speed_t)speed);
    cfsetospeed(&tio, (speed_t)speed);
    tio.c_cflag |= CREAD | CLOCAL | CS8;
    /* Modes 1 and 2 are both even parity: the autodetect tries the even
     * settings twice, and a module set to odd parity is never one it finds. */
    if (parity == 1 || parity == 2)
        tio.c_cflag |= PARENB;
    // A blocking read returns as soon as one byte arrives; the reads here go through poll or
    // select first, so they do not wait forever.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    // Input received at the old setting is discarded before the new one takes effect.
    tcflush(port->zoom_fd, TCIFLUSH);
    return tcsetattr(port->zoom_fd, TCSANOW, &tio);
}

CCM_EXPORT int init_zoom_module_serial(ccm_port *port)
{
    if (!port) {
        printf("init_zoom_module_serial fail\n");
        return -1;
    }
    // Tries up to 3 parity modes by 6 speeds by 3 probes, 54 probes in all, stopping at the first
    // module-like reply.
    for (int parity = 0; parity < 3; parity++) {
        for (int i = 0; i < (int)(sizeof kZoomSpeeds / sizeof kZoomSpeeds[0]); i++) {
            printf("*** TOVIN 10 Zoom - Try %d %d\n", i, parity);
            setup_zoom_serial(port, (int)kZoomSpeeds[i], parity);
            // A new line setting makes the remembered zoom position doubtful, so it will be read
            // again.
            need_update_zoom = 1;
            for (int probe = 0; probe < 3; probe++) {
                unsigned char r[kZoomFrame];
                /* Only a reply that starts like a module frame is the
                 * module: line noise at a wrong setting is not. */
                if (module_exchange(port, kZProbe, 0, 0, 0, r) >= 1 && r[0] == 0xA0) {
                    // Once the module answers, this setup frame is sent and its reply ignored.
                    module_exchange(port, kZSetup, 0, 0x24, 0, r);
                    printf("*** TOVIN 10 Zoom - Success\n");
                    fflush(stdout);
                    return 0;
                }
            }
        }
    }
    // Nothing answered: the line is left at 38400 without parity, the first setting of the
    // autodetect.
    setup_zoom_serial(port, (int)B38400, 0);
    printf("init_zoom_module fail %s \n", "/dev/ttyS4");
    fflush(stdout);
    return -1;
}

CCM_EXPORT int init_zoom_module(ccm_port *port)
{
    printf("init_zoom_module\n");
    // Its result is not passed on, so ccm_init goes on to read the axes either way.
    init_zoom_module_serial(port);
    return 0;
}

CCM_EXPORT int uninit_zoom_module(ccm_port *port)
{
    if (!port || port->zoom_fd < 0)
        return 0;
    printf("uninit_zoom_module\n");
    // Marking the descriptor closed makes a second call, and later module exchanges, fail without
    // touching the old number.
    close(port->zoom_fd);
    port->zoom_fd = -1;
    return 0;
}

CCM_EXPORT int update_zoom_pos(ccm_port *port)
{
    // Returns -1 without asking when the remembered position is still fresh.
    if (need_update_zoom != 1)
        return -1;
    unsigned char r[kZoomFrame] = {0};
    int got = module_exchange(port, kZQueryZoom, 0, 0, 0, r);
    // A short reply or a wrong first byte is asked once more, into a cleared buffer.
    if (got < kZoomFrame || r[0] != 0xA0) {
        memset(r, 0, sizeof r);
        got = module_exchange(port, kZQueryZoom, 0, 0, 0, r);
    }
    // Fewer than four bytes leave position 0; the flag is cleared even then, so the next query
    // waits for the next lens move.
    int pos = got >= 4 ? (r[2] << 8 | r[3]) : 0;
    printf("update_zoom_pos %d\n", pos);
    need_update_zoom = 0;
    current_zoom = pos;
    return pos;
}

CCM_EXPORT int zoom_factor(void)
{
    // Maps the zoom into 1..5 for dividing speeds: with total_zoom 1174, position 0 gives 5 / 1174
    // = 0, which becomes 1, position 600 gives 3005 / 1174 = 2, and full zoom 1174 gives 5875 /
    // 1174 = 5.
    int f = total_zoom > 0 ? (current_zoom * 5 + 5) / total_zoom : 0;
    printf("***** zoom_factor=%d, current_zoom=%d, total_zoom=0x%x\n", f, current_zoom, total_zoom);
    return f >= 1 && f <= 5 ? f : 1;
}

CCM_EXPORT int cgi2ccm_autopan_speed_convert(int speed)
{
    // The clamped speed is divided by the zoom factor before scaling, so autopan slows as the lens
    // zooms in.
    return ccm_speed_scale(ccm_speed_clamp(speed) / zoom_factor(), CCM_SCALE_HEAD_AUTOPAN);
}

CCM_EXPORT int update_autofocus(ccm_port *port)
{
    if (autofocus == 0) {
        module_ok(port, kZFocusMode, 1, 0x80, 0x08);
        autofocus = 1;
    }
    return 0;
}

CCM_EXPORT int ccm_init(ccm_port *port, int)
{
    printf("ccm_init\n");
    init_zoom_module(port);
    int pos[5] = {0, 0, 0, 0, 0};
    // Module and head ranges and the current zoom are read once here; a failure leaves the
    // defaults and still reports success.
    read_axes(port, 0, pos);
    return CCM_OK;
}

CCM_EXPORT int ccm_uninit(ccm_port *port)
{
    printf("ccm_uninit\n");
    return uninit_zoom_module(port);
}

CCM_EXPORT int ccm_query_protocol(ccm_port *, int, char *)
{
    return CCM_OK;
}

CCM_EXPORT int ccm_query_info(ccm_port *, int, const char **info)
{
    return point_info(info, "TOVIN-PTZ");
}

CCM_EXPORT int ccm_power(ccm_port *, int, int)
{
    return CCM_OK;
}

CCM_EXPORT int ccm_home_position(ccm_port *port, int address)
{
    unsigned char r[kHeadFrame];
    // Sends the module home and then command 0x07 with kHomePreset to the head; neither reply is
    // checked, and the call reports success.
    module_exchange(port, kZHome, 0, 0, 0, r);
    head_exchange(port, address, kCmdQuery, 0, kHomePreset, r);
    need_update_zoom = 1;
    return CCM_OK;
}

CCM_EXPORT int ccm_motion(ccm_port *port, int address, int code, int pan_speed, int tilt_speed)
{
    printf("ccm_motion \n");
    // Refreshes current_zoom first, so the zoom factor below reflects the lens as it is now.
    update_zoom_pos(port);
    static const struct {
        int code, bits;
        bool pan, tilt;
    } moves[] = {
        {CCM_LEFT, CCM_DIR_LEFT, true, false},
        {CCM_RIGHT, CCM_DIR_RIGHT, true, false},
        {CCM_UP, CCM_DIR_UP, false, true},
        {CCM_DOWN, CCM_DIR_DOWN, false, true},
        {CCM_LEFT_UP, CCM_DIR_LEFT | CCM_DIR_UP, true, true},
        {CCM_LEFT_DOWN, CCM_DIR_LEFT | CCM_DIR_DOWN, true, true},
        {CCM_RIGHT_UP, CCM_DIR_RIGHT | CCM_DIR_UP, true, true},
        {CCM_RIGHT_DOWN, CCM_DIR_RIGHT | CCM_DIR_DOWN, true, true},
    };
    // Each direction sets only the axes it names: a pure left or right sends tilt speed 0. At full
    // zoom the factor 5 divides the clamped speed by five before scaling.
    for (const auto &m : moves) {
        if (m.code != code)
            continue;
        update_autofocus(port);
        int f = zoom_factor();
        return head_move(
            port, address, m.bits,
            m.pan ? ccm_speed_scale(ccm_speed_clamp(pan_speed) / f, CCM_SCALE_PELCO_PT) : 0,
            m.tilt ? ccm_speed_scale(ccm_speed_clamp(tilt_speed) / f, CCM_SCALE_PELCO_PT) : 0);
    }
    // Codes outside the table: the three stops halt the head without waiting, while zoom and focus
    // stops go to the module and need a full reply.
    switch (code) {
    case CCM_STOP:
    case CCM_STOP_2:
    case CCM_STOP_3:
        return head_move(port, address, 0, 0, 0);
    case CCM_ZOOM_STOP:
        return module_ok(port, kZZoomStop, 0, 0, 0);
    case CCM_FOCUS_STOP:
        return module_ok(port, kZFocusStop, 0, 0, 0);
    default:
        return CCM_FAIL;
    }
}

CCM_EXPORT int ccm_preset(ccm_port *port, int address, int preset)
{
    if (preset < 0 || preset > 255)
        return CCM_FAIL;
    // The head stores the preset first, then the module stores its zoom and focus under the same
    // number.
    head_ok(port, address, kCmdSetPreset, 0, preset);
    return module_ok(port, kZStorePreset, preset, 0, 0);
}

CCM_EXPORT int ccm_recall(ccm_port *port, int address, int preset)
{
    if (preset < 0 || preset > 255)
        return CCM_FAIL;
    // Recall runs module first, then head, and the first failure ends the call before
    // need_update_zoom is set.
    if (module_ok(port, kZRecallPreset, preset, 0, 0) < 0)
        return CCM_FAIL;
    if (head_ok(port, address, kCmdQuery, 0, preset) < 0)
        return CCM_FAIL;
    need_update_zoom = 1;
    return CCM_OK;
}

CCM_EXPORT int ccm_autopan(ccm_port *port, int address, int speed, int count)
{
    if (count == 0)
        return head_move(port, address, 0, 0, 0);
    // Counts above 30 are sent as 255; count 0 stops the head instead.
    return head_ok(port, address, kCmdAutopan, count > 30 ? 255 : count,
                   cgi2ccm_autopan_speed_convert(speed));
}

CCM_EXPORT int ccm_zoom(ccm_port *port, int, int code, int speed)
{
    if (code == CCM_ZOOM_STOP)
        return module_ok(port, kZZoomStop, 0, 0, 0);
    // Maps the clamped speed onto steps 1 to 8 in bands of 100/7: clamped 50 gives (int)3.5 + 1 =
    // 4, and 0 gives 1.
    int step = (int)(ccm_speed_clamp(speed) / (100.0 / 7)) + 1;
    printf("camera_zoom_step %d\n", step);
    zoom_speed = step;
    update_autofocus(port);
    // Data 0 moves toward tele and 1 toward wide; any code other than CCM_ZOOM_TELE, except the
    // stop handled above, counts as wide.
    if (module_ok(port, kZZoomMove, code == CCM_ZOOM_TELE ? 0 : 1, step, 0) < 0)
        return CCM_FAIL;
    need_update_zoom = 1;
    return CCM_OK;
}

CCM_EXPORT int ccm_focus(ccm_port *port, int, int code, int)
{
    switch (code) {
    case CCM_FOCUS_NEAR:
    case CCM_FOCUS_FAR:
        autofocus = 0;
        // Manual focus first switches the module out of automatic focus; autofocus is cleared
        // before the switch, so update_autofocus restores it later even if this send fails.
        if (module_ok(port, kZFocusMode, 0, 0x80, 0x08) < 0)
            return CCM_FAIL;
        return module_ok(port, kZFocusMove, code == CCM_FOCUS_NEAR ? 0 : 1, 0, 0);
    case CCM_FOCUS_AUTO:
        return module_ok(port, kZFocusMode, 1, 0x80, 0x08);
    case CCM_FOCUS_STOP:
        return module_ok(port, kZFocusStop, 0, 0, 0);
    default:
        return CCM_FAIL;
    }
}

CCM_EXPORT int ccm_autoiris(ccm_port *, int, int, int)
{
    return CCM_FAIL;
}

CCM_EXPORT int ccm_osdcontrol(ccm_port *port, const unsigned char *bytes, int length)
{
    // Bad input is ignored with success rather than reported.
    if (!port || !bytes || length <= 0 || length > 256)
        return CCM_OK;
    unsigned char reply[256];
    // An exchange that reaches the module but gets no reply bytes reruns the line autodetect; a
    // closed descriptor gives -1 and does not.
    if (pt_exchange(port->zoom_fd, bytes, length, reply) == 0)
        init_zoom_module_serial(port);
    return CCM_OK;
}

CCM_EXPORT int ccm_icr(ccm_port *port, int, int mode)
{
    // Modes other than 0 and 1 are sent as 2.
    return module_ok(port, kZIcr, mode == 0 || mode == 1 ? mode : 2, 0, 0);
}

CCM_EXPORT int ccm_reverse(ccm_port *port, int, int mirror, int flip)
{
    // Only the value 1 turns mirror or flip on; anything else turns it off.
    return module_ok(port, kZReverse, 0, mirror == 1 ? 1 : 0, flip == 1 ? 1 : 0);
}

CCM_EXPORT int ccm_query_status(ccm_port *port, int address, unsigned char *status)
{
    // The shared helpers receive this head's version reader and update routine as a pair.
    return ptz::head_query_status({head_version, upgrade_ptz_firmware}, port, address, status);
}

CCM_EXPORT int ccm_firmware_upgrade(ccm_port *port, int address, const char *image_path)
{
    return ptz::head_firmware_upgrade({head_version, upgrade_ptz_firmware}, port, address,
                                      image_path);
}

CCM_EXPORT int ccm_get_axis_angle(ccm_port *port, int address, int *pan, int *tilt, int *zoom,
                                  int *focus, int *iris)
{
    int pos[5] = {0, 0, 0, 0, 0};
    if (read_axes(port, address, pos) < 0)
        return CCM_FAIL;
    int tx = total_x > 0 ? total_x : kPanRangeUnknown;
    int ty = total_y > 0 ? total_y : kTiltRangeUnknown;
    *pan = pos[0] * 360 / tx - 180;
    *tilt = pos[1] * 360 / ty - 180;
    *zoom = to_page_scale(pos[2], total_zoom, kModuleRange);
    *focus = to_page_scale(pos[3], total_focus, kModuleRange);
    *iris = to_page_scale(pos[4], total_iris, kIrisRange);
    printf("cgi_get_axis_angle : (%d, %d, 0x%x, 0x%x, 0x%x)\n", *pan, *tilt, *zoom, *focus, *iris);
    fflush(stdout);
    return CCM_OK;
}

CCM_EXPORT int ccm_go_axis_angle(ccm_port *port, int address, int pan, int tilt, int zoom,
                                 int focus, int iris, int speed)
{
    // Degrees to head steps: pan 0 with total_x 19768 gives 180 * 19768 / 360 = 9884, and -180
    // gives 0.
    int pan_t = pan >= -180 && pan <= 180 ? (pan + 180) * total_x / 360 : -1;
    int tilt_t = tilt >= -180 && tilt <= 180 ? (tilt + 180) * total_y / 360 : -1;
    int zoom_t = from_page_scale(zoom, total_zoom);
    int focus_t = from_page_scale(focus, total_focus);
    int iris_t = from_page_scale(iris, total_iris);
    printf("cgi (%d, %d, 0x%x, 0x%x, 0x%x), ccm (%d, %d, 0x%x, 0x%x, 0x%x) %d\n", pan, tilt, zoom,
           focus, iris, pan_t, tilt_t, zoom_t, focus_t, iris_t, speed);
    /* A pan or tilt outside -180..180 leaves the head where it is, but the
     * module's targets still go: a zoom-only request names no angle. */
    int s = ccm_speed_scale(ccm_speed_clamp(speed) / zoom_factor(), CCM_SCALE_HEAD_ABS_ZOOM);
    return go_position(port, address, pan_t, tilt_t, zoom_t, focus_t, iris_t, s);
}

CCM_EXPORT int ccm_go_relative_xy(ccm_port *port, int address, int x, int y)
{
    x = std::clamp(x, 0, 1000);
    y = std::clamp(y, 0, 1000);
    int pos[5] = {0, 0, 0, 0, 0};
    if (read_axes(port, address, pos) < 0)
        return CCM_FAIL;
    int f = zoom_factor();
    // Offsets from the picture centre at 500: x 1000 with total_x 19768 and factor 1 gives 2471 *
    // 500 / 1000 = 1235 steps left of the current pan, and zooming in shrinks the offset. Results
    // are kept inside 0..total_x.
    int pan_t = std::clamp(pos[0] - (total_x / 8) * (x - 500) / 1000 / f, 0, total_x);
    // Tilt uses a seventh of twice total_y per full half-picture: y 1000 with total_y 5488 gives
    // 500 * 1568 / 1000 = 784 steps.
    int tilt_t = std::clamp(pos[1] - (int)((y - 500) * (total_y / 3.5) / 1000) / f, 0, total_y);
    // Only the head moves: -1 for zoom, focus and iris leaves the module where it is.
    return go_position(port, address, pan_t, tilt_t, -1, -1, -1, kRelativeSpeed);
}

} // extern "C"
