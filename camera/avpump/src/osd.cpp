// On-screen display: the overlay devices of /dev/video1 and /dev/video3, and
// text drawn into the luma plane on the other inputs.
#include <avpump/osd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <syslog.h>

#include <avpump/luma.h>
#include <avpump/osd_font.h>
#include <cambase/base.h>
#include <devsim/devsim.h>
#include <nvram/nvram.h>

namespace
{

// Transparency is clamped to 0..99. send_colors maps it to 0..3 with *4/101 (25 gives 0, 26 gives
// 1, 99 gives 3). draw_text maps it with /25 (24 gives 0, 99 gives 3).
constexpr int TRANSPARENT_MAX = 99;
constexpr int DRAW_BLOCK = 16;

const char *const DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Without an open device every request returns -1, so an overlay whose open failed keeps working
// without output.
int osd_ioctl(OSDSetting *s, unsigned long request, void *arg)
{
    return s->fd >= 0 ? dev_ioctl(s->fd, request, arg) : -1;
}

int window_cmd(OSDSetting *s, unsigned long request, int win)
{
    uint32_t w = (uint32_t)win;
    return osd_ioctl(s, request, &w);
}

int upload(OSDSetting *s, int code, const uint8_t *glyph)
{
    uint8_t rec[FOSD_CHAR_SIZE];
    fosd_char_record(rec, code, glyph);
    return osd_ioctl(s, FIOSDS_CHAR, rec);
}

int remove_glyph(OSDSetting *s, int code)
{
    uint8_t c = (uint8_t)code;
    return osd_ioctl(s, FIOSDS_RMCHAR, &c);
}

bool basic_glyph(int code)
{
    // Code 0 is refused first because strchr would find the string's terminator for it.
    return code != 0 && strchr(OSD_BASIC_GLYPHS, code) != nullptr;
}

/* The digits nn of "|nn" at text when they name a user glyph (01..60). */
int user_glyph_ref(const char *text)
{
    // Example: "|07" gives 7, while "|00", "|61" and "|7x" give 0. The checks short-circuit, so a
    // text that ends after "|" never reads past its terminator.
    if (text[0] != '|' || !isdigit((unsigned char)text[1]) || !isdigit((unsigned char)text[2]))
        return 0;
    int n = (text[1] - '0') * 10 + (text[2] - '0');
    return n >= 1 && n <= FOSD_USER_GLYPHS ? n : 0;
}

bool has_code(const uint8_t *codes, int n, int code)
{
    return memchr(codes, code, (size_t)n) != nullptr;
}

void hide_all(OSDSetting *s)
{
    for (int w = 0; w < FOSD_WINDOWS; w++)
        window_cmd(s, FIOSDS_OFF, w);
}

void forget_shown(OSDSetting *s)
{
    // The next text is then treated as new, and no old glyphs are queued for removal.
    s->shown[0] = '\0';
    s->shown_count = 0;
}

/* Loads the glyphs every text may need and hides the overlay. */
void load_basic_glyphs(OSDSetting *s)
{
    // Failed uploads are only printed; the overlay is left hidden until refresh_overlay shows a
    // text.
    hide_all(s);
    remove_glyph(s, 0);
    for (const char *c = OSD_BASIC_GLYPHS; *c; c++)
        if (upload(s, *c, osd_overlay_glyph(*c)->glyph) < 0)
            printf("FIOSDS_CHAR Fail[%c]!\n", *c);
    window_cmd(s, FIOSDS_OFF, 0);
    s->hidden = 1;
}

int send_colors(OSDSetting *s, const OSDParam *osd)
{
    // Colours are 0xRRGGBB. Palette entry 0 gets the text colour and entry 1 the background. The
    // ioctls are skipped while colours and transparency match what was last sent.
    int transparent = std::clamp(osd->transparent, 0, TRANSPARENT_MAX);
    if (s->colors_sent && s->color == osd->color && s->bg_color == osd->bg_color &&
        s->transparent == transparent)
        return 0;
    int rgb[2] = {osd->color, osd->bg_color};
    for (int i = 0; i < 2; i++) {
        int y, u, v;
        rgb_to_yuv(rgb[i] >> 16 & 0xFF, rgb[i] >> 8 & 0xFF, rgb[i] & 0xFF, &y, &u, &v);
        uint8_t rec[4] = {(uint8_t)i, (uint8_t)y, (uint8_t)u, (uint8_t)v};
        if (osd_ioctl(s, FIOSDS_PALTCOLOR, rec) < 0) {
            printf("FIOSDS_PALTCOLOR %d Fail!\n", i);
            return -1;
        }
    }
    uint8_t rec[4] = {0, (uint8_t)(transparent * 4 / 101), 0, 0};
    if (osd_ioctl(s, FIOSDS_TRANSPARENT, rec) < 0) {
        printf("FIOSDS_TRANSPARENT Fail!\n");
        return -1;
    }
    // The settings count as sent only after all three requests succeeded, so a refused one is
    // tried again on the next refresh.
    s->color = osd->color;
    s->bg_color = osd->bg_color;
    s->transparent = transparent;
    s->colors_sent = 1;
    return 0;
}

int refresh_overlay(OSDSetting *s, const OSDParam *osd, const char *text)
{
    if (send_colors(s, osd) < 0)
        return -1;
    if (!s->hidden && strcmp(text, s->shown) == 0)
        return 0;

    // The text gets one character fewer than the padded width holds in glyphs. Without a raw input
    // no character fits and the window is shown empty.
    int max = s->raw ? s->raw->width16 / FOSD_GLYPH_WIDTH - 1 : 0;
    uint8_t codes[FOSD_STRING_MAX];
    int n = osd_text_codes(text, codes, std::clamp(max, 0, FOSD_STRING_MAX));

    /* Exchange only the glyphs that come and go; the basic ones and the
     * user glyphs stay loaded. */
    uint8_t done[FOSD_STRING_MAX];
    int nd = 0;
    // Removes each glyph of the old text that the new one no longer uses, once each, skipping
    // basic and user glyphs, which stay loaded.
    for (int i = 0; i < s->shown_count; i++) {
        int c = s->shown_codes[i];
        if (basic_glyph(c) || FOSD_IS_USER_CODE(c) || has_code(codes, n, c) ||
            has_code(done, nd, c))
            continue;
        done[nd++] = (uint8_t)c;
        printf("remove %d\n", c);
        if (remove_glyph(s, c) < 0)
            printf("FIOSDS_RMCHAR Fail [%c]!\n", c);
    }
    nd = 0;
    // The done list starts over here, so each new glyph not already shown is uploaded exactly
    // once.
    for (int i = 0; i < n; i++) {
        int c = codes[i];
        if (basic_glyph(c) || FOSD_IS_USER_CODE(c) || has_code(s->shown_codes, s->shown_count, c) ||
            has_code(done, nd, c))
            continue;
        done[nd++] = (uint8_t)c;
        if (upload(s, c, osd_overlay_glyph(c)->glyph) < 0)
            printf("FIOSDS_CHAR Fail!\n");
    }

    // Window 0 is turned off before its size and string change and turned on again afterwards.
    window_cmd(s, FIOSDS_OFF, 0);
    uint8_t win[FOSD_WIN_SIZE];
    // A window of n characters in one row at the fixed position.
    fosd_win_record(win, OSD_WIN_X, OSD_WIN_Y, n, 1, 0);
    if (osd_ioctl(s, FIOSDS_WIN, win) < 0) {
        printf("FIOSDS_WIN Fail!\n");
        return -1;
    }
    uint8_t str[FOSD_STRING_SIZE];
    fosd_string_record(str, 0, codes, n);
    if (osd_ioctl(s, FIOSDS_STRING, str) < 0) {
        cam_syslog(LOG_ERR, "FIOSDS_STRING Fail!");
        return -1;
    }
    if (window_cmd(s, FIOSDS_ON, 0) < 0) {
        printf("FIOSDS_ON Fail!\n");
        return -1;
    }
    /* Only a text that reached the device counts as shown, so a refused
     * request is tried again on the next frame. */
    str_copy_to(s->shown, sizeof s->shown, text);
    memcpy(s->shown_codes, codes, (size_t)n);
    s->shown_count = n;
    s->hidden = 0;
    return 0;
}

/* Draws the text into the first block row of the luma plane: groups of
 * characters per 16-pixel block, each block's top rows blended towards the
 * background, the glyphs' ink in the text colour. */
void draw_text(OSDSetting *s, const OSDParam *osd, const char *text)
{
    RawVideoContext *raw = s->raw;
    if (!raw || !raw->frame)
        return;
    LumaPlane p = luma_plane(raw);
    // Pictures narrower than 320 use the small font with three characters per 16-pixel block;
    // wider ones use the large font with two.
    bool small = p.width16 < 320;
    const DrawGlyph *font = small ? osd_font_small() : osd_font_large();
    int per_block = small ? 3 : 2;
    int gw = font->width, gh = font->height;
    if (gh > p.height16)
        return;

    char chars[OSD_TEXT_SIZE];
    int n = 0, max = per_block * (p.width16 / DRAW_BLOCK);
    for (const char *t = text; *t && n < max && n < (int)sizeof chars;) {
        // User glyph references are skipped here, since the drawn fonts have no user glyphs.
        if (user_glyph_ref(t)) {
            t += 3;
            continue;
        }
        chars[n++] = *t++;
    }

    // c runs 0..3. With c = 0 the block's top rows become the background luma; with c = 3 they
    // keep the picture. Example: background 16, pixel 235, c = 1 gives (32 + 235) / 3 = 89.
    int c = std::clamp(osd->transparent, 0, TRANSPARENT_MAX) / 25;
    int yt, yb, u, v;
    rgb_to_yuv(osd->color >> 16 & 0xFF, osd->color >> 8 & 0xFF, osd->color & 0xFF, &yt, &u, &v);
    rgb_to_yuv(osd->bg_color >> 16 & 0xFF, osd->bg_color >> 8 & 0xFF, osd->bg_color & 0xFF, &yb, &u,
               &v);
    for (int first = 0, block = 0; first < n; first += per_block, block++) {
        int x0 = block * DRAW_BLOCK;
        for (int row = 0; row < gh; row++) {
            uint8_t *run = luma_at(&p, x0, row);
            for (int i = 0; i < DRAW_BLOCK; i++)
                run[i] = (uint8_t)((yb * (3 - c) + run[i] * c) / 3);
            for (int i = 0; i < per_block && first + i < n; i++) {
                const DrawGlyph *g = osd_draw_glyph(font, (unsigned char)chars[first + i]);
                if (!g)
                    continue;
                for (int col = 0; col < gw; col++)
                    if (g->bitmap[row * gw + col])
                        run[i * gw + col] = (uint8_t)yt;
            }
        }
    }
}

} // namespace

// BT.601-style weights with u and v centred on 128: black gives 0, 128, 128. Each result is
// clamped to 0..255.
void rgb_to_yuv(int r, int g, int b, int *y, int *u, int *v)
{
    *y = std::clamp((int)(0.299 * r + 0.587 * g + 0.114 * b), 0, 255);
    *u = std::clamp((int)(-0.169 * r - 0.331 * g + 0.499 * b + 128), 0, 255);
    *v = std::clamp((int)(0.499 * r - 0.418 * g - 0.0813 * b + 128), 0, 255);
}

void osd_date_text(const OSDParam *osd, time_t t, char out[OSD_PART_SIZE])
{
    struct tm tm;
    out[0] = '\0';
    if (!localtime_r(&t, &tm))
        return;
    // A custom format goes through strftime, with "%Y%b%d" when empty. A result that does not fit,
    // or is empty, leaves the part empty.
    if (osd->own_date_format_enabled) {
        const char *f = osd->own_date_format[0] ? osd->own_date_format : "%Y%b%d";
        if (strftime(out, OSD_PART_SIZE, f, &tm) == 0)
            out[0] = '\0';
        return;
    }
    // Only the three named formats produce text. Any other name leaves the part empty, and
    // osd_build_text then skips it.
    const char *f = osd->date_format[0] ? osd->date_format : "YYYY-MM-DD";
    if (!strcmp(f, "YYYY-MM-DD"))
        snprintf(out, OSD_PART_SIZE, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday);
    else if (!strcmp(f, "Www Mmm DD YYYY"))
        snprintf(out, OSD_PART_SIZE, "%s %s %02d %04d", DAY_NAMES[tm.tm_wday],
                 MONTH_NAMES[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900);
    else if (!strcmp(f, "MM/DD/YYYY"))
        snprintf(out, OSD_PART_SIZE, "%02d/%02d/%04d", tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_year + 1900);
}

void osd_clock_text(const OSDParam *osd, time_t t, char out[OSD_PART_SIZE])
{
    struct tm tm;
    out[0] = '\0';
    if (!localtime_r(&t, &tm))
        return;
    if (osd->own_time_format_enabled) {
        const char *f = osd->own_time_format[0] ? osd->own_time_format : "%H%M%S";
        if (strftime(out, OSD_PART_SIZE, f, &tm) == 0)
            out[0] = '\0';
        return;
    }
    // The 12-hour form uses hour % 12, so noon and midnight both show 00.
    int hour = osd->time_format == 12 ? tm.tm_hour % 12 : tm.tm_hour;
    snprintf(out, OSD_PART_SIZE, "%02d:%02d:%02d", hour, tm.tm_min, tm.tm_sec);
}

// Joins date, clock and fixed string with single blanks, cut at OSD_TEXT_SIZE. For example,
// "12:00:05 Gate" when the date is off.
void osd_build_text(const OSDParam *osd, time_t t, char out[OSD_TEXT_SIZE])
{
    char part[OSD_PART_SIZE];
    out[0] = '\0';
    /* An empty part (an unknown date format) adds no blank either. */
    auto add = [out](const char *p) {
        if (!*p)
            return;
        size_t len = strlen(out);
        // A blank goes in only after an earlier part, and only while there is room for it.
        if (len > 0 && len < OSD_TEXT_SIZE - 1)
            out[len++] = ' ';
        str_copy_to(out + len, OSD_TEXT_SIZE - len, p);
    };
    if (osd->date_enabled) {
        osd_date_text(osd, t, part);
        add(part);
    }
    if (osd->clock_enabled) {
        osd_clock_text(osd, t, part);
        add(part);
    }
    if (osd->text_enabled) {
        char text[OSD_STRING_SIZE];
        str_copy_to(text, sizeof text, osd->string);
        add(text);
    }
}

// A "|nn" reference takes three characters of text but only one code. Characters the font lacks
// are shown as '0'. At most max codes are written, and the count is returned.
int osd_text_codes(const char *text, uint8_t *codes, int max)
{
    int n = 0;
    for (const char *t = text; *t && n < max;) {
        int user = user_glyph_ref(t);
        if (user) {
            codes[n++] = (uint8_t)FOSD_USER_CODE(user);
            t += 3;
            continue;
        }
        int c = (unsigned char)*t++;
        codes[n++] = (uint8_t)(osd_font_has(c) ? c : '0');
    }
    return n;
}

void osd_reload_glyphs(OSDSetting *s, const OSDParam *osd)
{
    if (!s || s->kind != OSD_KIND_OVERLAY)
        return;
    // The glyphs of the previous load are removed by their count, so the codes 1..user_count are
    // freed first.
    for (int k = 1; k <= s->user_count; k++)
        if (remove_glyph(s, FOSD_USER_CODE(k)) < 0)
            printf("FIOSDS_RMCHAR Fail [%d]!\n", k);
    int count = std::clamp(osd->custom_count, 0, FOSD_USER_GLYPHS);
    for (int j = 0; j < count; j++) {
        uint8_t *g = s->user_glyph[j];
        memset(g, 0, FOSD_GLYPH_BYTES);
        const char *hex = osd->custom[j];
        // Two hex digits make a byte, high digit first: "F0" gives 0xF0. Characters that are not
        // hex digits count as 0, and a short string leaves the rest of the glyph zero.
        for (int i = 0; i < 2 * FOSD_GLYPH_BYTES && hex[i]; i++) {
            int ch = (unsigned char)hex[i], d = isdigit(ch)                ? ch - '0'
                                                : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
                                                : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
                                                                           : 0;
            g[i / 2] |= (uint8_t)(i % 2 ? d : d << 4);
        }
        if (upload(s, FOSD_USER_CODE(j + 1), g) < 0)
            printf("FIOSDS_CHAR Fail[#%d]!\n", j + 1);
        printf("FIOSDS_CHAR add %d\n", j + 1);
    }
    s->user_count = count;
}

// Runs once per raw input. Only /dev/video1 and /dev/video3 get an overlay device; other inputs
// draw into the picture. An overlay whose open fails is kept, and its requests then fail through
// osd_ioctl.
int osd_setup(VAContext *va)
{
    RawVideoContext *raw = va->raw;
    if (!raw)
        return -1;
    if (raw->osd) {
        cam_syslog(LOG_DEBUG, "[%s]osd already initial before", raw->device);
        return 0;
    }
    auto *s = static_cast<OSDSetting *>(calloc(1, sizeof(OSDSetting)));
    if (!s) {
        cam_syslog(LOG_ERR, "alloc memory OSDSetting fail");
        return -1;
    }
    s->fd = -1;
    s->raw = raw;
    // raw->osd is set before the device is opened, so a second call returns early even when this
    // one goes no further.
    raw->osd = s;
    const char *dev = !strcmp(raw->device, "/dev/video1")   ? "/dev/fosd1"
                      : !strcmp(raw->device, "/dev/video3") ? "/dev/fosd3"
                                                            : nullptr;
    if (!dev) {
        s->kind = OSD_KIND_DRAWN;
        return 0;
    }
    s->kind = OSD_KIND_OVERLAY;
    s->fd = dev_open(dev, O_RDWR);
    if (s->fd < 0) {
        printf("%s open fail!\n", dev);
        s->fd = -1;
    }
    load_basic_glyphs(s);
    osd_reload_glyphs(s, &va->osd);
    osd_refresh(va);
    return 0;
}

// Rebuilds the text from the current time on each call. A drawn OSD paints the current frame every
// time, while an overlay only talks to the device when its text or colours change.
int osd_refresh(VAContext *va)
{
    OSDSetting *s = va->raw ? va->raw->osd : nullptr;
    if (!s)
        return -1;
    const OSDParam *osd = &va->osd;
    char text[OSD_TEXT_SIZE] = "";
    if (osd->enabled)
        osd_build_text(osd, get_time(nullptr), text);
    if (!text[0]) {
        /* Disabled, or nothing to show: hide once; an overlay must not keep
         * showing the last text. */
        if (s->kind == OSD_KIND_OVERLAY && !s->hidden) {
            // An enabled OSD with nothing to show turns off window 0 only; a disabled one turns
            // off every window.
            if (osd->enabled)
                window_cmd(s, FIOSDS_OFF, 0);
            else
                hide_all(s);
            s->hidden = 1;
        }
        forget_shown(s);
        return 0;
    }
    if (s->kind == OSD_KIND_OVERLAY)
        return refresh_overlay(s, osd, text);
    draw_text(s, osd, text);
    return 0;
}

void osd_close(VAContext *va)
{
    RawVideoContext *raw = va->raw;
    if (!raw || !raw->osd)
        return;
    // Frees the settings and clears raw->osd, so osd_setup can create them again later.
    if (raw->osd->fd >= 0)
        dev_close(raw->osd->fd);
    free(raw->osd);
    raw->osd = nullptr;
}
