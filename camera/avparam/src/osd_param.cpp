// On-screen display, motion-window and mask-window readers.
#include <avparam/osd_param.h>

#include <algorithm>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include <avparam/dbcache.h>
#include <cambase/base.h>
#include <camutil/camutil.h>
#include "param_read.h"

using avparam::Value;
using avparam::value_is;

namespace
{

/* A colour as 0xRRGGBB: decimal, hexadecimal after "0x", octal after a
 * leading zero; blanks around it are allowed. Anything else (letters,
 * trailing junk, a value that is not a colour) gives the default. */
int parse_color(const char *text, int def)
{
    if (!text)
        return def;
    std::string_view t = cam_trim_line_end(text);
    t.remove_prefix(std::min(t.size(), t.find_first_not_of(" \t\n\v\f\r")));
    return (int)cam_parse_int(t, 0, 0xFFFFFF, CAM_BASE_PREFIXED).value_or(def);
}

/* Floor division by two, for negative coordinates too. */
int half_down(int v)
{
    return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

} // namespace

extern "C" int param_get_osd(OSDParam *osd)
{
    if (!osd)
        return 0;
    memset(osd, 0, sizeof *osd);
    const char *text_group = "Image.I0.Text";
    osd->text_enabled = value_is("TextEnabled", text_group, "yes");
    osd->date_enabled = value_is("DateEnabled", text_group, "yes");
    osd->clock_enabled = value_is("ClockEnabled", text_group, "yes");
    osd->enabled = osd->text_enabled || osd->date_enabled || osd->clock_enabled;
    osd->x = 10;
    osd->y = 10;

    osd->color = parse_color(Value("Color", text_group).text, OSD_DEFAULT_COLOR);
    osd->bg_color = parse_color(Value("BGColor", text_group).text, OSD_DEFAULT_BGCOLOR);

    /* The overlay device takes 0..99; 100 and above mean fully transparent. */
    int transparent = db_get_int("Transparent", text_group, 0);
    osd->transparent = transparent < 0 ? 0 : transparent > 99 ? 99 : transparent;

    str_copy_to(osd->string, sizeof osd->string, Value("String", text_group).text);

    const char *image = "Image";
    Value date_format("DateFormat", image);
    str_copy_to(osd->date_format, sizeof osd->date_format,
                date_format.empty() ? "YYYY-MM-DD" : date_format.text);
    Value own_date("OwnDateFormat", image);
    str_copy_to(osd->own_date_format, sizeof osd->own_date_format,
                own_date.empty() ? "%Y%b%d" : own_date.text);
    osd->own_date_format_enabled = value_is("OwnDateFormatEnabled", image, "yes");
    osd->time_format = db_get_int("TimeFormat", image, 0);
    Value own_time("OwnTimeFormat", image);
    str_copy_to(osd->own_time_format, sizeof osd->own_time_format,
                own_time.empty() ? "%H%M%S" : own_time.text);
    osd->own_time_format_enabled = value_is("OwnTimeFormatEnabled", image, "yes");

    /* Custom texts: each read into its own zeroed buffer, up to the first
     * empty one. */
    for (int k = 1; k <= OSD_CUSTOM_MAX; k++) {
        char field[32];
        snprintf(field, sizeof field, "OSDFont%d", k);
        Value font(field, image);
        if (font.empty())
            break;
        char *slot = osd->custom[osd->custom_count];
        str_copy_to(slot, OSD_CUSTOM_SIZE, font.text);
        printf("custom osd_%d [%s]\n", osd->custom_count, slot);
        osd->custom_count++;
    }
    printf("osd=[%s]\n", osd->string);
    return 0;
}

extern "C" int param_get_md_window(MDWindow *win, int n)
{
    if (!win)
        return 0;
    win->valid = 0;
    char group[32];
    snprintf(group, sizeof group, "Motion.M%d", n);

    /* Both texts go into one buffer on purpose: an empty "WindowType" takes no
     * room, so its pointer then shows the "Name" read after it. A window whose
     * type is unset but whose name is set therefore exists, and is an exclude
     * window unless its name reads "include". */
    char buf[DB_BUF_SIZE];
    buf_zero(buf, sizeof buf);
    const char *type = db_get_field(buf, "WindowType", group);
    const char *name = db_get_field(buf, "Name", group);
    if (!type || !*type || !name || !*name)
        return 0;

    win->valid = 1;
    win->index = n;
    win->left = db_get_int("Left", group, 0);
    win->top = db_get_int("Top", group, 0);
    win->right = db_get_int("Right", group, 0);
    win->bottom = db_get_int("Bottom", group, 0);
    win->Sensitivity = db_get_int("Sensitivity", group, 0);
    win->ObjectSize = db_get_int("ObjectSize", group, 0);
    win->exclude = strcasecmp(type, "include") != 0;
    if (win->right < win->left || win->bottom < win->top)
        win->valid = 0;
    return 0;
}

extern "C" int param_get_md_windows(MDWindow **head)
{
    if (!head)
        return -1;
    for (int n = 0; n < MD_WINDOW_COUNT; n++) {
        MDWindow win;
        memset(&win, 0, sizeof win);
        param_get_md_window(&win, n);
        if (!win.valid)
            continue;
        auto *copy = (MDWindow *)calloc(1, sizeof(MDWindow));
        if (!copy) {
            cam_syslog(LOG_ERR, "alloc memory fail(MDWindow)\n");
            return -1;
        }
        *copy = win;
        copy->next = copy->prev = nullptr;
        linklist_append(head, copy);
    }
    return 0;
}

extern "C" int md_window_contains(int x, int y, const MDWindow *win)
{
    return win && win->left <= x && x < win->right && win->top <= y && y < win->bottom;
}

extern "C" int md_window_contains_field(int x, int y, const MDWindow *win)
{
    return win && win->left <= x && x < win->right && half_down(win->top) <= y &&
           y < half_down(win->bottom);
}

extern "C" int param_get_mask_window(MaskWindow *mask, int n)
{
    if (!mask)
        return 0;
    char group[48];
    snprintf(group, sizeof group, "Image.I0.Overlay.MaskWindows.M%d", n);
    mask->enabled = value_is("Enabled", group, "yes");
    mask->x = db_get_int("XPos", group, 0);
    mask->y = db_get_int("YPos", group, 0);
    mask->width = db_get_int("Width", group, 0);
    mask->height = db_get_int("Height", group, 0);
    mask->reserved = 0;
    return 0;
}
