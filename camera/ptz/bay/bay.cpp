// libptz_bay: the maker's pan/tilt head on its own head protocol (Pelco-D
// shaped 7-byte frames with private queries and absolute moves), and the
// in-system upgrade of the head's firmware through its boot loader.
#include <algorithm>
#include <cambase/base.h>
#include <ptz/head_isp.h>
#include <ptz/ptz_common.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace ptz;

/* Axis ranges in head steps, replaced by every axis query; zoom, focus and
 * iris: this head has no zoom module. */
extern "C" {
// read_axes overwrites total_x and total_y on every successful axis query; their starting values
// equal the "unknown" ranges below.
CCM_EXPORT int total_x = 9940;
CCM_EXPORT int total_y = 1878;
CCM_EXPORT int total_zoom = 9999;
CCM_EXPORT int total_focus = 9999;
CCM_EXPORT int total_iris = 9999;
// Declared here so that the upgrade callbacks in the anonymous namespace can call them before they
// are defined.
CCM_EXPORT int my_ccm_read(ccm_port *port, unsigned char *buffer, int maximum, int timeout_ms);
CCM_EXPORT int my_ccm_write(ccm_port *port, const unsigned char *bytes, int length);
}

namespace
{

/* ---- the head protocol ----
 *
 *   +------+---------+-------+------------+--------+--------+----------------+
 *   | 0xFF | address | cmd 1 | cmd 2      | data 1 | data 2 | sum of 1 to 5  |
 *   +------+---------+-------+------------+--------+--------+----------------+
 *
 * Command 1 is always 0. Replies have the same shape. */
constexpr int kFrame = 7;
constexpr int kCmdSetPreset = 0x03;
constexpr int kCmdQuery = 0x07; /* go to preset, home, queries, start of a move */
// The pan and tilt targets travel big-endian, with the high byte in data 1 and the low byte in
// data 2.
constexpr int kCmdPanTo = 0x47;
constexpr int kCmdTiltTo = 0x49;
constexpr int kHomePreset = 34;
constexpr int kQueryVersion = 0x80;
constexpr int kQueryTilt = 0x81;
constexpr int kQueryPan = 0x82;
// Sent in data 2 of a kCmdQuery frame whose data 1 is the speed; it starts the move to the targets
// already loaded.
constexpr int kStartMove = 0x83;
constexpr int kAutopan = 0x33;

/* Ranges that stand for a head reporting 0, and for one never asked. */
constexpr int kPanRangeZero = 4142;
// kPanRangeZero replaces a range the head reports as 0; the "unknown" pair replaces a total that
// is still 0 or negative when angles are computed.
constexpr int kTiltRangeZero = 1878;
constexpr int kPanRangeUnknown = 9940;
constexpr int kTiltRangeUnknown = 1878;
constexpr int kNoZoomModule = 9999;
constexpr int kRelativeSpeed = 37; /* raw head speed of a relative move */

constexpr int kReplyWaitMs = 1000; /* an exchange ends when a reply stalls this long */
// With a 5 s pause after each failure, initialisation can take about 100 s.
constexpr int kInitAttempts = 20;

void print_bytes(const char *label, const unsigned char *bytes, int n)
{
    printf("%s", label);
    for (int i = 0; i < n; i++)
        printf("%02x ", bytes[i]);
    printf("\n");
    fflush(stdout);
}

void build(unsigned char *f, int address, int cmd2, int data1, int data2)
{
    pelco_d_build(f, address, 0, cmd2, data1, data2);
}

/* Movement and stop frames go out without waiting for anything. */
int send_move(ccm_port *port, int address, int cmd2, int data1, int data2)
{
    // The write result is ignored, so CCM_OK only means the frame was handed to write_cb.
    if (port->pt_fd < 0 || !port->write_cb)
        return CCM_FAIL;
    unsigned char f[kFrame];
    build(f, address, cmd2, data1, data2);
    print_bytes("Send to PT  :", f, kFrame);
    port->write_cb(port, f, kFrame);
    return CCM_OK;
}

/* One request and its 7-byte reply. Returns 7 when the reply is complete,
 * else the last read's result (0 on a stall, negative on an error). */
int pt_exchange(ccm_port *port, const unsigned char *frame, unsigned char *reply)
{
    if (port->pt_fd < 0 || !port->write_cb || !port->read_cb)
        return CCM_FAIL;
    // The clock starts before the drain and the write, so the 1000 ms budget covers the whole
    // exchange, not each read.
    long long start = cam_mono_ms();
    // Stale input is read away so that an earlier reply cannot be taken as this one.
    drain_input(port);
    print_bytes("Send to PT  :", frame, kFrame);
    // A failed write returns 0, the same as a stall, so callers simply see a result other than 7.
    if (port->write_cb(port, frame, kFrame) < 0)
        return 0;
    int got = 0, last = 0;
    while (got < kFrame) {
        // Each read waits at most 50 ms and may return part of the reply; the parts accumulate in
        // reply.
        last = port->read_cb(port, reply + got, kFrame - got, 50);
        if (last > 0) {
            got += last;
            continue;
        }
        // An empty read ends the exchange only once more than 1000 ms have passed since the start.
        if (last == 0) {
            if (cam_mono_ms() - start > kReplyWaitMs)
                break;
            continue;
        }
        if (errno == EINTR)
            continue;
        break;
    }
    print_bytes("Recv from PT:", reply, got);
    // For example, 5 bytes followed by a stall returns 0, not 5.
    return got == kFrame ? kFrame : last;
}

int exchange_ok(ccm_port *port, int address, int cmd2, int data1, int data2)
{
    unsigned char f[kFrame], r[kFrame];
    build(f, address, cmd2, data1, data2);
    // Only the reply's length is checked here, not its content or checksum.
    return pt_exchange(port, f, r) == kFrame ? CCM_OK : CCM_FAIL;
}

/* One axis query, asked again once when the reply does not start with 0xFF;
 * a reply that still does not is no answer. */
int query_axis(ccm_port *port, int address, int query, int *range, int *pos)
{
    unsigned char f[kFrame], r[kFrame];
    build(f, address, kCmdQuery, 0, query);
    // A failed exchange ends at once; only a complete reply with the wrong first byte is asked
    // again.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (pt_exchange(port, f, r) != kFrame)
            return CCM_FAIL;
        // The range is in bytes 2-3 and the position in bytes 4-5, big-endian: 0x26, 0xD4 gives
        // 9940. No checksum is checked.
        if (r[0] == 0xFF) {
            *range = r[2] << 8 | r[3];
            *pos = r[4] << 8 | r[5];
            return CCM_OK;
        }
    }
    return CCM_FAIL;
}

// Pan is queried before tilt, so total_x is already updated when the tilt query fails.
int read_axes(ccm_port *port, int address, int *pan, int *tilt)
{
    int range = 0;
    if (query_axis(port, address, kQueryPan, &range, pan) < 0)
        return CCM_FAIL;
    total_x = range ? range : kPanRangeZero;
    if (query_axis(port, address, kQueryTilt, &range, tilt) < 0)
        return CCM_FAIL;
    total_y = range ? range : kTiltRangeZero;
    // The 10000 values are fixed figures for the zoom, focus and iris the head lacks.
    printf("camera_get_xy : total (%d, %d, %d, %d, %d) pos (%d, %d, %d, %d, %d)\n", total_x,
           total_y, 10000, 10000, 10000, *pan, *tilt, 10000, 10000, 10000);
    fflush(stdout);
    return CCM_OK;
}

// Loads the pan target, then the tilt target, then starts the move at the given speed. Any
// negative target returns CCM_OK with nothing sent.
int go_position(ccm_port *port, int address, int pan, int tilt, int speed)
{
    printf("TOVIN: camera_set_xy: speed = 0x%02x\n", speed);
    fflush(stdout);
    if (pan < 0 || tilt < 0)
        return CCM_OK;
    // For example, pan 4970 goes out as 0x13, 0x6A.
    if (exchange_ok(port, address, kCmdPanTo, pan >> 8 & 0xFF, pan & 0xFF) < 0 ||
        exchange_ok(port, address, kCmdTiltTo, tilt >> 8 & 0xFF, tilt & 0xFF) < 0 ||
        exchange_ok(port, address, kCmdQuery, speed, kStartMove) < 0)
        return CCM_FAIL;
    return CCM_OK;
}

/* ---- firmware upgrade ---- */

int read_cb_line(void *ctx, unsigned char *buffer, int max, int timeout_ms)
{
    // These adapters give the boot-loader code plain read and write callbacks with the port as an
    // opaque context.
    return my_ccm_read(static_cast<ccm_port *>(ctx), buffer, max, timeout_ms);
}

int write_cb_line(void *ctx, const unsigned char *bytes, int length)
{
    return my_ccm_write(static_cast<ccm_port *>(ctx), bytes, length);
}

int upgrade_ptz_firmware(ccm_port *port, const char *path)
{
    // The descriptor is passed as well because the boot-loader writer polls it for room.
    IspLine line = {port, read_cb_line, write_cb_line, port->pt_fd};
    int r = head_isp_upgrade(line, path);
    fflush(stdout);
    return r;
}

/* The head's firmware version (5 bits), or -1 after three tries. */
int head_version(ccm_port *port, int address, unsigned char *status_byte)
{
    // Up to three exchanges; a short reply or a checksum mismatch moves on to the next attempt.
    unsigned char f[kFrame], r[kFrame];
    build(f, address, kCmdQuery, 0, kQueryVersion);
    for (int attempt = 0; attempt < 3; attempt++) {
        if (pt_exchange(port, f, r) != kFrame)
            continue;
        // The checksum here covers reply bytes 2 to 5 only, modulo 256.
        unsigned sum = (r[2] + r[3] + r[4] + r[5]) & 0xFF;
        if (sum != r[6]) {
            printf("checksum error : %02x %02x\n", sum, r[6]);
            continue;
        }
        if (status_byte)
            *status_byte = r[5];
        // The version is the top 5 bits of byte 5: 0x29 gives 5. The whole byte goes to the
        // caller, where head_query_status tests its low bit.
        return r[5] >> 3;
    }
    return -1;
}

} // namespace

extern "C" {

CCM_EXPORT int my_ccm_read(ccm_port *port, unsigned char *buffer, int maximum, int timeout_ms)
{
    if (!port || port->pt_fd < 0) {
        syslog(LOG_ERR, "my_ccm_read fail: fd < 0");
        return -1;
    }
    // FD_SET on a descriptor at or beyond FD_SETSIZE would write outside the set.
    if (port->pt_fd >= FD_SETSIZE)
        return -1;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(port->pt_fd, &set);
    // For example, 1500 ms becomes {1 s, 500000 µs}.
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int r = select(port->pt_fd + 1, &set, nullptr, nullptr, &tv);
    if (r == 0) {
        printf("Read timeout\n");
        // Timeout returns 0, which pt_exchange treats as a stall.
        return 0;
    }
    if (r < 0) {
        printf("Read error!\n");
        return -1;
    }
    // Returns whatever is available, up to maximum bytes, which may be less than was asked for.
    ssize_t n = read(port->pt_fd, buffer, (size_t)maximum);
    if (n <= 0)
        printf("Read fail !\n");
    return (int)n;
}

CCM_EXPORT int my_ccm_write(ccm_port *port, const unsigned char *bytes, int length)
{
    if (!port || port->pt_fd < 0)
        return -1;
    return (int)write(port->pt_fd, bytes, (size_t)length);
}

CCM_EXPORT int ccm_init(ccm_port *port, int address)
{
    int pan = 0, tilt = 0;
    // ccm_init returns CCM_OK even when all 20 attempts fail; pan and tilt are then logged as 0.
    for (int attempt = 0; attempt < kInitAttempts; attempt++) {
        if (read_axes(port, address, &pan, &tilt) == 0)
            break;
        SLEEP(5, 0);
        syslog(LOG_ERR, "ccm_init fail %d", attempt);
    }
    syslog(LOG_INFO, "ccm_init %d %d\n", pan, tilt);
    return CCM_OK;
}

CCM_EXPORT int ccm_query_protocol(ccm_port *, int, char *)
{
    return CCM_OK;
}

CCM_EXPORT int ccm_query_info(ccm_port *, int, const char **info)
{
    return point_info(info, "TOVIN");
}

CCM_EXPORT int ccm_power(ccm_port *, int, int)
{
    return CCM_OK;
}

CCM_EXPORT int ccm_home_position(ccm_port *port, int address)
{
    // Home is a go-to-preset exchange with preset 34 in data 2.
    return exchange_ok(port, address, kCmdQuery, 0, kHomePreset);
}

CCM_EXPORT int ccm_motion(ccm_port *port, int address, int code, int pan_speed, int tilt_speed)
{
    printf("ccm_motion\n");
    // The pan and tilt flags choose which speeds are scaled; the axis that does not move gets
    // speed 0.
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
    for (const auto &m : moves)
        if (m.code == code)
            return send_move(port, address, m.bits,
                             m.pan ? ccm_speed_scale(pan_speed, CCM_SCALE_PELCO_PT) : 0,
                             m.tilt ? ccm_speed_scale(tilt_speed, CCM_SCALE_PELCO_PT) : 0);
    // Codes not in the table: stop codes send the all-zero frame, anything else fails with nothing
    // sent.
    switch (code) {
    case CCM_STOP:
    case CCM_STOP_2:
    case CCM_STOP_3:
    case CCM_ZOOM_STOP:
    case CCM_FOCUS_STOP:
        return send_move(port, address, 0, 0, 0);
    default:
        return CCM_FAIL;
    }
}

CCM_EXPORT int ccm_preset(ccm_port *port, int address, int preset)
{
    // Unlike Pelco-P, preset 0 is allowed here.
    if (preset < 0 || preset > 255)
        return CCM_FAIL;
    return exchange_ok(port, address, kCmdSetPreset, 0, preset);
}

CCM_EXPORT int ccm_recall(ccm_port *port, int address, int preset)
{
    if (preset < 0 || preset > 255)
        return CCM_FAIL;
    // A recall has the same shape as home, with the preset number in data 2.
    return exchange_ok(port, address, kCmdQuery, 0, preset);
}

CCM_EXPORT int ccm_autopan(ccm_port *port, int address, int speed, int count)
{
    // count == 0 stops.
    if (count == 0)
        return send_move(port, address, 0, 0, 0);
    int s = ccm_speed_scale(speed, CCM_SCALE_PELCO_PT);
    // Data 1 packs the low 5 bits of count with bits 1-2 of the scaled speed in bits 6-7: count 3,
    // speed 5 gives 0x83.
    return exchange_ok(port, address, kCmdQuery, (count & 0x1F) | ((s >> 1) & 3) << 6, kAutopan);
}

CCM_EXPORT int ccm_query_status(ccm_port *port, int address, unsigned char *status)
{
    // Both status and upgrade reach the shared head code through this head's version query and
    // boot-loader upgrade.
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
    int p = 0, t = 0;
    // read_axes also refreshes total_x and total_y before they are used below.
    if (read_axes(port, address, &p, &t) < 0)
        return CCM_FAIL;
    int tx = total_x > 0 ? total_x : kPanRangeUnknown;
    int ty = total_y > 0 ? total_y : kTiltRangeUnknown;
    *pan = p * 360 / tx - 180;
    *tilt = t * 360 / ty - 180;
    *zoom = *focus = *iris = kNoZoomModule;
    printf("ccm_get_axis_angle : (%d, %d, %d, %d, %d)\n", *pan, *tilt, *zoom, *focus, *iris);
    fflush(stdout);
    return CCM_OK;
}

CCM_EXPORT int ccm_go_axis_angle(ccm_port *port, int address, int pan, int tilt, int zoom,
                                 int focus, int iris, int speed)
{
    // Uses total_x and total_y from the last read, without asking the head again: pan 0 with
    // total_x 9940 gives step 4970.
    int pan_t = pan >= -180 && pan <= 180 ? (pan + 180) * total_x / 360 : -1;
    int tilt_t = tilt >= -180 && tilt <= 180 ? (tilt + 180) * total_y / 360 : -1;
    printf("cgi (%d, %d, %d, %d, %d), ccm (%d, %d, %d, %d, %d) %d\n", pan, tilt, zoom, focus, iris,
           pan_t, tilt_t, zoom, focus, iris, speed);
    /* An angle outside -180..180 is a bad request: nothing moves. */
    if (pan_t < 0 || tilt_t < 0)
        return CCM_FAIL;
    // Zoom, focus and iris are only printed.
    return go_position(port, address, pan_t, tilt_t, ccm_speed_scale(speed, CCM_SCALE_HEAD_ABS));
}

CCM_EXPORT int ccm_go_relative_xy(ccm_port *port, int address, int x, int y)
{
    // 500 is the centre: x 500 and y 500 leave the position unchanged.
    x = std::clamp(x, 0, 1000);
    y = std::clamp(y, 0, 1000);
    int p = 0, t = 0;
    if (read_axes(port, address, &p, &t) < 0)
        return CCM_FAIL;
    // x 1000 with total_x 9940 moves 9940/8 = 1242, times 500/1000 = 621 steps, to p - 621, held
    // to 0..total_x.
    int pan_t = std::clamp(p - (total_x / 8) * (x - 500) / 1000, 0, total_x);
    // y 1000 with total_y 1878 gives 500 × 536.57 / 1000 = 268 steps, so t - 268.
    int tilt_t = std::clamp(t - (int)((y - 500) * (total_y / 3.5) / 1000), 0, total_y);
    // Relative moves always use the fixed raw speed, not a scaled one.
    return go_position(port, address, pan_t, tilt_t, kRelativeSpeed);
}

} // extern "C"
