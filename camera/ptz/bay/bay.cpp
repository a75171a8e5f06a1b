// libptz_bay: the maker's pan/tilt head on its own head protocol (Pelco-D
// shaped 7-byte frames with private queries and absolute moves), and the
// in-system upgrade of the head's firmware through its boot loader.
#include "ptz_common.h"

#include "cam/base.h"

#include <errno.h>
#include <glob.h>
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
CCM_EXPORT int total_x = 9940;
CCM_EXPORT int total_y = 1878;
CCM_EXPORT int total_zoom = 9999;
CCM_EXPORT int total_focus = 9999;
CCM_EXPORT int total_iris = 9999;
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
constexpr int kCmdPanTo = 0x47;
constexpr int kCmdTiltTo = 0x49;
constexpr int kHomePreset = 34;
constexpr int kQueryVersion = 0x80;
constexpr int kQueryTilt = 0x81;
constexpr int kQueryPan = 0x82;
constexpr int kStartMove = 0x83;
constexpr int kAutopan = 0x33;

/* Ranges that stand for a head reporting 0, and for one never asked. */
constexpr int kPanRangeZero = 4142;
constexpr int kTiltRangeZero = 1878;
constexpr int kPanRangeUnknown = 9940;
constexpr int kTiltRangeUnknown = 1878;
constexpr int kNoZoomModule = 9999;
constexpr int kRelativeSpeed = 37; /* raw head speed of a relative move */

constexpr int kReplyWaitMs = 1000; /* an exchange ends when a reply stalls this long */
constexpr int kInitAttempts = 20;

const SendStyle kStyle = {true, true};

long long monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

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
    long long start = monotonic_ms();
    drain_input(port);
    print_bytes("Send to PT  :", frame, kFrame);
    if (port->write_cb(port, frame, kFrame) < 0)
        return 0;
    int got = 0, last = 0;
    while (got < kFrame) {
        last = port->read_cb(port, reply + got, kFrame - got, 50);
        if (last > 0) {
            got += last;
            continue;
        }
        if (last == 0) {
            if (monotonic_ms() - start > kReplyWaitMs)
                break;
            continue;
        }
        if (errno == EINTR)
            continue;
        break;
    }
    print_bytes("Recv from PT:", reply, got);
    return got == kFrame ? kFrame : last;
}

int exchange_ok(ccm_port *port, int address, int cmd2, int data1, int data2)
{
    unsigned char f[kFrame], r[kFrame];
    build(f, address, cmd2, data1, data2);
    return pt_exchange(port, f, r) == kFrame ? CCM_OK : CCM_FAIL;
}

/* One axis query, asked again once when the reply does not start with 0xFF;
 * a reply that still does not is no answer. */
int query_axis(ccm_port *port, int address, int query, int *range, int *pos)
{
    unsigned char f[kFrame], r[kFrame];
    build(f, address, kCmdQuery, 0, query);
    for (int attempt = 0; attempt < 2; attempt++) {
        if (pt_exchange(port, f, r) != kFrame)
            return CCM_FAIL;
        if (r[0] == 0xFF) {
            *range = r[2] << 8 | r[3];
            *pos = r[4] << 8 | r[5];
            return CCM_OK;
        }
    }
    return CCM_FAIL;
}

int read_axes(ccm_port *port, int address, int *pan, int *tilt)
{
    int range = 0;
    if (query_axis(port, address, kQueryPan, &range, pan) < 0)
        return CCM_FAIL;
    total_x = range ? range : kPanRangeZero;
    if (query_axis(port, address, kQueryTilt, &range, tilt) < 0)
        return CCM_FAIL;
    total_y = range ? range : kTiltRangeZero;
    printf("camera_get_xy : total (%d, %d, %d, %d, %d) pos (%d, %d, %d, %d, %d)\n", total_x,
           total_y, 10000, 10000, 10000, *pan, *tilt, 10000, 10000, 10000);
    fflush(stdout);
    return CCM_OK;
}

int go_position(ccm_port *port, int address, int pan, int tilt, int speed)
{
    printf("TOVIN: camera_set_xy: speed = 0x%02x\n", speed);
    fflush(stdout);
    if (pan < 0 || tilt < 0)
        return CCM_OK;
    if (exchange_ok(port, address, kCmdPanTo, pan >> 8 & 0xFF, pan & 0xFF) < 0 ||
        exchange_ok(port, address, kCmdTiltTo, tilt >> 8 & 0xFF, tilt & 0xFF) < 0 ||
        exchange_ok(port, address, kCmdQuery, speed, kStartMove) < 0)
        return CCM_FAIL;
    return CCM_OK;
}

int clamp(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

/* ---- firmware upgrade ---- */

/* The boot loader's entry words, constants of the head's boot loader. */
constexpr char kIspEntry1[] = "flashm";
constexpr char kIspEntry2[] = "prog";
constexpr int kIspPages = 239;
constexpr int kIspPage = 256;
constexpr int kIspMaxImage = kIspPages * kIspPage; /* 61,184 bytes */
constexpr int kIspVersionMs = 1000;
constexpr int kIspByteMs = 2000;
constexpr int kIspEchoMaxBytes = 256; /* a chattering line cannot hold the entry */
constexpr int kMaxVersion = 31;       /* versions are 5 bits */

/* Writes all bytes on pt_fd, waiting for room a bounded time. */
int isp_write(ccm_port *port, const unsigned char *bytes, int n)
{
    long long deadline = monotonic_ms() + kIspByteMs;
    int done = 0;
    while (done < n) {
        int w = my_ccm_write(port, bytes + done, n - done);
        if (w > 0) {
            done += w;
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return -1;
        long long left = deadline - monotonic_ms();
        if (left <= 0)
            return -1;
        struct pollfd p = {port->pt_fd, POLLOUT, 0};
        poll(&p, 1, (int)left);
    }
    return 0;
}

int isp_byte(ccm_port *port, int byte)
{
    unsigned char b = (unsigned char)byte;
    return isp_write(port, &b, 1);
}

/* One byte within timeout_ms: the byte, or -1. */
int isp_read(ccm_port *port, int timeout_ms)
{
    unsigned char b = 0;
    return my_ccm_read(port, &b, 1, timeout_ms) > 0 ? b : -1;
}

/* Reads one notice byte that must be want. */
bool isp_expect(ccm_port *port, int want, const char *fail, const char *wrong_fmt)
{
    int b = isp_read(port, kIspByteMs);
    if (b < 0) {
        printf("%s\n", fail);
        return false;
    }
    if (b != want) {
        printf(wrong_fmt, b);
        return false;
    }
    return true;
}

bool load_image(const char *path, std::vector<unsigned char> *image)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        printf("Can not open firmware : %s\n", path);
        return false;
    }
    unsigned char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && image->size() <= (size_t)kIspMaxImage)
        image->insert(image->end(), buf, buf + n);
    bool failed = ferror(f);
    fclose(f);
    if (failed) {
        printf("Can not read firmware : %d\n", (int)image->size());
        return false;
    }
    /* The boot loader holds 239 pages; a larger or empty image would be
     * cut or flash nothing: refused before the head leaves its firmware. */
    if (image->empty() || image->size() > (size_t)kIspMaxImage) {
        printf("Can not use firmware %s : %s bytes, 1 to %d allowed\n", path,
               image->empty() ? "0" : "too many", kIspMaxImage);
        return false;
    }
    printf("firmware size %d\n", (int)image->size());
    printf("Read firmware %s : %d\n", path, (int)image->size());
    return true;
}

int isp_download(ccm_port *port, const std::vector<unsigned char> &image)
{
    const int size = (int)image.size();
    if (isp_write(port, (const unsigned char *)kIspEntry1, 6) < 0) {
        printf("ISP send entry word 1 fail\n");
        return CCM_FAIL;
    }
    for (int i = 0, b; i < kIspEchoMaxBytes && (b = isp_read(port, kIspByteMs)) >= 0; i++)
        printf("%c", b);
    printf("\n");
    if (isp_write(port, (const unsigned char *)kIspEntry2, 4) < 0) {
        printf("ISP send entry word 2 fail\n");
        return CCM_FAIL;
    }
    int version = isp_read(port, kIspVersionMs);
    if (version < 0) {
        printf("ISP receive version fail\n");
        return CCM_FAIL;
    }
    printf("ISP receive version 0x%02x\n", version);
    if (!isp_expect(port, 0x22, "ISP receive erase notice fail",
                    "ISP receive erase notice fail %02x\n"))
        return CCM_FAIL;
    printf("ISP receive erase notice 0x%02x\n", 0x22);

    for (int i = 0; i < kIspPages; i++) {
        if (isp_byte(port, i) < 0) {
            printf("ISP send erase index fail\n");
            return CCM_FAIL;
        }
        if (!isp_expect(port, i, "ISP receive erase notice fail",
                        "ISP receive erase notice fail %02x\n"))
            return CCM_FAIL;
    }
    if (isp_byte(port, 0xFF) < 0) {
        printf("ISP send end erase notice fail\n");
        return CCM_FAIL;
    }
    if (!isp_expect(port, 0x26, "ISP receive erase ok notice fail",
                    "ISP receive erase ok notice fail %02x\n"))
        return CCM_FAIL;
    printf("ISP receive erase ok notice 0x%02x\n", 0x26);
    if (!isp_expect(port, 0x23, "ISP receive program start notice fail",
                    "ISP receive program start notice fail %02x\n"))
        return CCM_FAIL;
    printf("ISP receive start program notice 0x%02x\n", 0x23);

    for (int page = 0; page * kIspPage < size && page < kIspPages; page++) {
        if (isp_byte(port, page) < 0) {
            printf("ISP send erase index fail\n");
            return CCM_FAIL;
        }
        for (int i = 0; i < kIspPage; i++) {
            int at = page * kIspPage + i;
            if (isp_byte(port, at < size ? image[at] : 0xFF) < 0) {
                printf("ISP write program fail %d\n", at);
                return CCM_FAIL;
            }
        }
        usleep(1000);
        if (!isp_expect(port, page, "ISP receive program notice fail",
                        "ISP receive program notice fail %d\n"))
            return CCM_FAIL;
        printf("ISP receive program notice %d\n", page);
    }

    if (isp_byte(port, 0xFF) < 0) {
        printf("ISP send end program fail\n");
        return CCM_FAIL;
    }
    for (int want : {0x26, 0x24}) {
        if (!isp_expect(port, want, "ISP receive program ok notice fail",
                        "ISP receive program ok notice fail %d\n"))
            return CCM_FAIL;
        printf("ISP receive program ok notice 0x%02x\n", want);
    }
    if (isp_byte(port, 0xFF) < 0) {
        printf("ISP send end program fail\n");
        return CCM_FAIL;
    }
    if (!isp_expect(port, 0x26, "ISP receive program ok notice fail",
                    "ISP receive program ok notice fail %d\n"))
        return CCM_FAIL;
    printf("ISP receive read data ok notice 0x%02x\n", 0x26);
    if (!isp_expect(port, 0x25, "ISP receive program ok notice fail",
                    "ISP receive checksum start notice fail %d\n"))
        return CCM_FAIL;
    printf("ISP checksum start notice 0x%02x\n", 0x25);
    if (isp_byte(port, 0xFF) < 0) {
        printf("ISP send end program fail\n");
        return CCM_FAIL;
    }
    if (!isp_expect(port, 0x26, "ISP receive program ok notice fail",
                    "ISP receive program ok notice fail %d\n"))
        return CCM_FAIL;
    printf("ISP reset notice 0x%02x\n", 0x26);
    return CCM_OK;
}

int upgrade_ptz_firmware(ccm_port *port, const char *path)
{
    std::vector<unsigned char> image;
    if (!load_image(path, &image))
        return CCM_FAIL;
    int r = isp_download(port, image);
    fflush(stdout);
    return r;
}

/* The head's firmware version (5 bits), or -1 after three tries. */
int head_version(ccm_port *port, int address, unsigned char *status_byte)
{
    unsigned char f[kFrame], r[kFrame];
    build(f, address, kCmdQuery, 0, kQueryVersion);
    for (int attempt = 0; attempt < 3; attempt++) {
        if (pt_exchange(port, f, r) != kFrame)
            continue;
        unsigned sum = (r[2] + r[3] + r[4] + r[5]) & 0xFF;
        if (sum != r[6]) {
            printf("checksum error : %02x %02x\n", sum, r[6]);
            continue;
        }
        if (status_byte)
            *status_byte = r[5];
        return r[5] >> 3;
    }
    return -1;
}

/* The image to flash: the highest /etc/ptz/N.bin with N a version (0 to 31).
 * Returns N, or -1 when there is none. */
int newest_image(std::string *path)
{
    std::string dir = cam_path("/etc/ptz/");
    glob_t g = {};
    int best = -1;
    if (glob((dir + "*.bin").c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; i++) {
            const char *name = g.gl_pathv[i] + dir.size();
            char *end = nullptr;
            errno = 0;
            long n = strtol(name, &end, 10);
            if (end == name || strcmp(end, ".bin") != 0 || errno || n < 0 || n > kMaxVersion)
                continue;
            if (n > best) {
                best = (int)n;
                *path = g.gl_pathv[i];
            }
        }
    }
    globfree(&g);
    return best;
}

} // namespace

extern "C" {

CCM_EXPORT int my_ccm_read(ccm_port *port, unsigned char *buffer, int maximum, int timeout_ms)
{
    if (!port || port->pt_fd < 0) {
        syslog(LOG_ERR, "my_ccm_read fail: fd < 0");
        return -1;
    }
    if (port->pt_fd >= FD_SETSIZE)
        return -1;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(port->pt_fd, &set);
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int r = select(port->pt_fd + 1, &set, nullptr, nullptr, &tv);
    if (r == 0) {
        printf("Read timeout\n");
        return 0;
    }
    if (r < 0) {
        printf("Read error!\n");
        return -1;
    }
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
    return exchange_ok(port, address, kCmdQuery, 0, kHomePreset);
}

CCM_EXPORT int ccm_motion(ccm_port *port, int address, int code, int pan_speed, int tilt_speed)
{
    printf("ccm_motion\n");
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
    if (preset < 0 || preset > 255)
        return CCM_FAIL;
    return exchange_ok(port, address, kCmdSetPreset, 0, preset);
}

CCM_EXPORT int ccm_recall(ccm_port *port, int address, int preset)
{
    if (preset < 0 || preset > 255)
        return CCM_FAIL;
    return exchange_ok(port, address, kCmdQuery, 0, preset);
}

CCM_EXPORT int ccm_autopan(ccm_port *port, int address, int speed, int count)
{
    if (count == 0)
        return send_move(port, address, 0, 0, 0);
    int s = ccm_speed_scale(speed, CCM_SCALE_PELCO_PT);
    return exchange_ok(port, address, kCmdQuery, (count & 0x1F) | ((s >> 1) & 3) << 6, kAutopan);
}

CCM_EXPORT int ccm_query_status(ccm_port *port, int address, unsigned char *status)
{
    unsigned char byte5 = 0;
    if (status)
        *status = 0;
    if (head_version(port, address, &byte5) >= 0 && (byte5 & 1) && status)
        *status |= 0x20;
    return CCM_OK;
}

CCM_EXPORT int ccm_firmware_upgrade(ccm_port *port, int address, const char *image_path)
{
    if (image_path && *image_path)
        return upgrade_ptz_firmware(port, image_path);
    int old_version = head_version(port, address, nullptr);
    if (old_version < 0)
        return CCM_FAIL;
    std::string path;
    int new_version = newest_image(&path);
    printf("upgrade_ptz_firmware:  old : %d new : %d\n", old_version,
           new_version < 0 ? 0 : new_version);
    fflush(stdout);
    if (new_version < 0 || new_version == old_version)
        return CCM_OK;
    return upgrade_ptz_firmware(port, path.c_str());
}

CCM_EXPORT int ccm_get_axis_angle(ccm_port *port, int address, int *pan, int *tilt, int *zoom,
                                  int *focus, int *iris)
{
    int p = 0, t = 0;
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
    int pan_t = pan >= -180 && pan <= 180 ? (pan + 180) * total_x / 360 : -1;
    int tilt_t = tilt >= -180 && tilt <= 180 ? (tilt + 180) * total_y / 360 : -1;
    printf("cgi (%d, %d, %d, %d, %d), ccm (%d, %d, %d, %d, %d) %d\n", pan, tilt, zoom, focus, iris,
           pan_t, tilt_t, zoom, focus, iris, speed);
    /* An angle outside -180..180 is a bad request: nothing moves. */
    if (pan_t < 0 || tilt_t < 0)
        return CCM_FAIL;
    return go_position(port, address, pan_t, tilt_t, ccm_speed_scale(speed, CCM_SCALE_HEAD_ABS));
}

CCM_EXPORT int ccm_go_relative_xy(ccm_port *port, int address, int x, int y)
{
    x = clamp(x, 0, 1000);
    y = clamp(y, 0, 1000);
    int p = 0, t = 0;
    if (read_axes(port, address, &p, &t) < 0)
        return CCM_FAIL;
    int pan_t = clamp(p - (total_x / 8) * (x - 500) / 1000, 0, total_x);
    int tilt_t = clamp(t - (int)((y - 500) * (total_y / 3.5) / 1000), 0, total_y);
    return go_position(port, address, pan_t, tilt_t, kRelativeSpeed);
}

} // extern "C"
