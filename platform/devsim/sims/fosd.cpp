// On-screen display devices /dev/fosd1 and /dev/fosd3: each keeps its
// glyphs, palette, transparency, windows and string for the life of the
// process, like the chip's overlay, and the capture simulator stamps window 0
// into every frame of the paired input (/dev/video1 and /dev/video3). Every
// request is logged to $CAM_ROOT/sim/osd.log ("fosd1 STRING n=19 text=..."),
// so tests see what the daemon asked of the overlay and when.
//
// The window's x and y count in steps of FOSD_POS_UNIT pixels; each code
// takes a cell of 12 x 18 pixels. Glyph ink takes palette entry 0, the rest
// of a cell palette entry 1 mixed with the picture by the transparency level
// (0 opaque .. 3 clear); a code without a glyph shows as background.
#include "fosd_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <devsim/devsim.h>
#include <devsim/fosd.h>

namespace
{

const char *const SIM = "osd";

struct Overlay {
    uint8_t glyph[256][FOSD_GLYPH_BYTES] = {};
    bool has_glyph[256] = {};
    uint8_t yuv[2][3] = {{235, 128, 128}, {16, 128, 128}};
    int level = 0;
    bool on[FOSD_WINDOWS] = {};
    int x = 0, y = 0, width = 0, rows = 0;
    uint8_t codes[FOSD_STRING_MAX] = {};
    int count = 0;
};

std::mutex overlay_lock; /* guards overlays: requests come from the video
                            threads, frames are stamped in the capture sync */
Overlay overlays[2];     /* fosd1, fosd3 */

struct Priv {
    int devno; /* 1 or 3 */
};

Overlay &overlay_of(int devno)
{
    return overlays[devno == 3 ? 1 : 0];
}

/* The string as text for the log: user glyphs as |nn, other codes outside
 * printable ASCII (and the bar) as <hex>. */
std::string codes_text(const uint8_t *codes, int n)
{
    std::string t;
    for (int i = 0; i < n; i++) {
        int c = codes[i];
        char b[8];
        if (FOSD_IS_USER_CODE(c))
            snprintf(b, sizeof b, "|%02d", c - FOSD_USER_CODE_BASE + 1);
        else if (c >= 0x20 && c < 0x7F && c != '|' && c != '<')
            snprintf(b, sizeof b, "%c", c);
        else
            snprintf(b, sizeof b, "<%02X>", c);
        t += b;
    }
    return t;
}

int fosd_open(void *priv, const char *path, int)
{
    int devno = devsim_device_number(path, "/dev/fosd", 1, 3);
    if (devno != 1 && devno != 3) {
        errno = ENODEV;
        return -1;
    }
    if (devsim_fault(SIM, "open")) {
        devsim_log(SIM, "open %s: fault, ENODEV", path);
        errno = ENODEV;
        return -1;
    }
    static_cast<Priv *>(priv)->devno = devno;
    devsim_log(SIM, "open %s", path);
    return 0;
}

int fosd_ioctl(void *priv, unsigned long request, void *arg)
{
    int devno = static_cast<Priv *>(priv)->devno;
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    if (devsim_fault(SIM, "ioctl")) {
        devsim_log(SIM, "fosd%d request 0x%lX: fault, EIO", devno, request);
        errno = EIO;
        return -1;
    }
    const auto *rec = static_cast<const uint8_t *>(arg);
    std::lock_guard<std::mutex> g(overlay_lock);
    Overlay &o = overlay_of(devno);
    switch (request) {
    case FIOSDS_ON:
    case FIOSDS_OFF: {
        uint32_t win;
        memcpy(&win, rec, 4);
        if (win >= FOSD_WINDOWS) {
            errno = EINVAL;
            return -1;
        }
        o.on[win] = request == FIOSDS_ON;
        devsim_log(SIM, "fosd%d %s %u", devno, request == FIOSDS_ON ? "ON" : "OFF", win);
        return 0;
    }
    case FIOSDS_WIN:
        if (rec[8] >= FOSD_WINDOWS) {
            errno = EINVAL;
            return -1;
        }
        /* Only window 0 carries text here; the others only hide. */
        if (rec[8] == 0) {
            o.x = (int)fosd_get16(rec);
            o.y = (int)fosd_get16(rec + 2);
            o.width = (int)fosd_get16(rec + 4);
            o.rows = (int)fosd_get16(rec + 6);
        }
        devsim_log(SIM, "fosd%d WIN %u x=%u y=%u width=%u rows=%u", devno, rec[8], fosd_get16(rec),
                   fosd_get16(rec + 2), fosd_get16(rec + 4), fosd_get16(rec + 6));
        return 0;
    case FIOSDS_TRANSPARENT:
        if (rec[1] > 3) {
            errno = EINVAL;
            return -1;
        }
        o.level = rec[1];
        devsim_log(SIM, "fosd%d TRANSPARENT %u level=%u", devno, rec[0], rec[1]);
        return 0;
    case FIOSDS_CHAR:
        memcpy(o.glyph[rec[0]], rec + 1, FOSD_GLYPH_BYTES);
        o.has_glyph[rec[0]] = true;
        devsim_log(SIM, "fosd%d CHAR %s", devno, codes_text(rec, 1).c_str());
        return 0;
    case FIOSDS_STRING: {
        int n = 0;
        while (n < FOSD_STRING_MAX && rec[4 + n])
            n++;
        memcpy(o.codes, rec + 4, (size_t)n);
        o.count = n;
        devsim_log(SIM, "fosd%d STRING n=%d text=%s", devno, n, codes_text(o.codes, n).c_str());
        return 0;
    }
    case FIOSDS_PALTCOLOR:
        if (rec[0] > 1) {
            errno = EINVAL;
            return -1;
        }
        memcpy(o.yuv[rec[0]], rec + 1, 3);
        devsim_log(SIM, "fosd%d PALTCOLOR %u yuv=%u,%u,%u", devno, rec[0], rec[1], rec[2], rec[3]);
        return 0;
    case FIOSDS_RMCHAR:
        if (rec[0] == 0) {
            memset(o.has_glyph, 0, sizeof o.has_glyph);
            devsim_log(SIM, "fosd%d RMCHAR all", devno);
        } else {
            o.has_glyph[rec[0]] = false;
            devsim_log(SIM, "fosd%d RMCHAR %s", devno, codes_text(rec, 1).c_str());
        }
        return 0;
    default:
        devsim_log(SIM, "fosd%d request 0x%lX: ENOTTY", devno, request);
        errno = ENOTTY;
        return -1;
    }
}

void fosd_close(void *priv)
{
    devsim_log(SIM, "close fosd%d", static_cast<Priv *>(priv)->devno);
}

const DevSimOps fosd_ops = {
    .name = SIM,
    .prefix = "/dev/fosd",
    .priv_size = sizeof(Priv),
    .open = fosd_open,
    .ioctl = fosd_ioctl,
    .mmap = nullptr,
    .munmap = nullptr,
    .read = nullptr,
    .write = nullptr,
    .close = fosd_close,
};
DEVSIM_REGISTER(fosd_ops)

bool ink(const uint8_t *glyph, int row, int col)
{
    unsigned bits = (unsigned)glyph[row * 2] << 8 | glyph[row * 2 + 1];
    return bits >> (15 - col) & 1;
}

} // namespace

int fosd_window_rect(int devno, int *x, int *y, int *w, int *h)
{
    if (devno != 1 && devno != 3)
        return 0;
    std::lock_guard<std::mutex> g(overlay_lock);
    const Overlay &o = overlay_of(devno);
    int n = o.count < o.width ? o.count : o.width;
    if (!o.on[0] || n <= 0 || o.rows <= 0)
        return 0;
    *x = o.x * FOSD_POS_UNIT;
    *y = o.y * FOSD_POS_UNIT;
    *w = n * FOSD_GLYPH_WIDTH;
    *h = FOSD_GLYPH_ROWS;
    return 1;
}

void fosd_composite(int devno, uint8_t *pic, int w, int h)
{
    if (devno != 1 && devno != 3)
        return;
    std::lock_guard<std::mutex> g(overlay_lock);
    const Overlay &o = overlay_of(devno);
    int n = o.count < o.width ? o.count : o.width;
    if (!o.on[0] || n <= 0 || o.rows <= 0)
        return;
    int x0 = o.x * FOSD_POS_UNIT, y0 = o.y * FOSD_POS_UNIT;
    int lv = o.level;
    size_t ys = (size_t)w * h;
    uint8_t *u = pic + ys, *v = u + ys / 4;
    auto mix = [lv](int bg, int scene) { return (uint8_t)((bg * (3 - lv) + scene * lv) / 3); };
    for (int row = 0; row < FOSD_GLYPH_ROWS; row++) {
        int py = y0 + row;
        if (py < 0 || py >= h)
            continue;
        for (int k = 0; k < n; k++) {
            int c = o.codes[k];
            for (int col = 0; col < FOSD_GLYPH_WIDTH; col++) {
                int px = x0 + k * FOSD_GLYPH_WIDTH + col;
                if (px < 0 || px >= w)
                    continue;
                bool text = o.has_glyph[c] && ink(o.glyph[c], row, col);
                size_t i = (size_t)py * w + px;
                pic[i] = text ? o.yuv[0][0] : mix(o.yuv[1][0], pic[i]);
                /* Chroma follows the top-left pixel of each 2x2 group. */
                if (!(py & 1) && !(px & 1)) {
                    size_t ci = (size_t)(py / 2) * (w / 2) + px / 2;
                    u[ci] = text ? o.yuv[0][1] : mix(o.yuv[1][1], u[ci]);
                    v[ci] = text ? o.yuv[0][2] : mix(o.yuv[1][2], v[ci]);
                }
            }
        }
    }
}
