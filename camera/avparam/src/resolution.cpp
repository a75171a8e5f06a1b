// Resolution table and the size lookups over it.
#include <avparam/resolution.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include <avparam/param.h>
#include "param_read.h"

using avparam::Value;

// clang-format off
extern "C" const ResolutionEntry resolution_table[] = {
    {10, VIDEO_STD_ANY, "sxga", "1280x1024", 1280, 1024},
    {18, VIDEO_STD_ANY, "4vga", "1280x960", 1280, 960},
    {19, VIDEO_STD_ANY, "hd720", "1280x720", 1280, 720},
    {1, VIDEO_STD_ANY, "xvga", "1024x768", 1024, 768},
    /* "d1" is read as "4cif" before a lookup by name: these two rows answer
     * only lookups by format number or by their text. */
    {2, VIDEO_STD_PAL, "d1", "720x576", 720, 576},
    {3, VIDEO_STD_NTSC, "d1", "720x576", 720, 576},
    {4, VIDEO_STD_PAL, "4cif", "704x576", 704, 576},
    {5, VIDEO_STD_NTSC, "4cif", "704x480", 704, 480},
    {6, VIDEO_STD_PAL, "cif", "352x288", 352, 288},
    {7, VIDEO_STD_NTSC, "cif", "352x240", 352, 240},
    {8, VIDEO_STD_PAL, "qcif", "176x144", 176, 144},
    {9, VIDEO_STD_NTSC, "qcif", "176x120", 176, 120},
    {9, VIDEO_STD_NTSC, "qcif", "176x112", 176, 112},
    {11, VIDEO_STD_ANY, "vga", "640x480", 640, 480},
    {12, VIDEO_STD_ANY, "qvga", "320x240", 320, 240},
    {13, VIDEO_STD_ANY, "qqvga", "160x120", 160, 120},
    {13, VIDEO_STD_ANY, "qqvga", "160x128", 160, 128},
    {14, VIDEO_STD_ANY, "wxga", "1280x800", 1280, 800},
    {15, VIDEO_STD_ANY, nullptr, "640x400", 640, 400},
    {20, VIDEO_STD_ANY, nullptr, "640x352", 640, 352},
    {21, VIDEO_STD_ANY, nullptr, "320x176", 320, 176},
    {16, VIDEO_STD_ANY, nullptr, "320x192", 320, 192},
    {17, VIDEO_STD_ANY, nullptr, "160x96", 160, 96},
    {22, VIDEO_STD_ANY, nullptr, "160x80", 160, 80},
    {23, VIDEO_STD_ANY, nullptr, "160x112", 160, 112},
    {0, 0, nullptr, nullptr, 0, 0},
};
// Keeps RESOLUTION_ROWS in step with the table, which has one all-zero terminator row.
static_assert(sizeof resolution_table / sizeof resolution_table[0] == RESOLUTION_ROWS + 1);

// Classes of related sizes, each ended by an empty entry; a second empty entry ends the list.
extern "C" const char *const resolution_groups[] = {
    "sxga", "1280x1024", "xvga", "1024x768", "wxga", "1280x800", "1280x960", "4vga",
    "1280x720", "hd720", "",
    "d1", "720x480", "720x576", "4cif", "704x480", "704x576", "vga", "640x480", "640x400",
    "640x352", "",
    "cif", "352x288", "352x240", "qvga", "320x240", "320x192", "320x176", "",
    "qcif", "176x144", "176x120", "176x128", "176x112", "qqvga", "160x120", "160x128",
    "160x112", "160x96", "160x80", "",
    "",
};
// clang-format on

namespace
{

// Null on either side gives false, so nameless rows never match by name.
bool same_text(const char *a, const char *b)
{
    return a && b && strcasecmp(a, b) == 0;
}

/* First row of format, or (format 0) of width x height. */
const ResolutionEntry *find_row(int format, int width, int height)
{
    // Stops at the format-0 terminator, and the first row wins: format 9 gives 176x120 and format
    // 13 gives 160x120.
    for (const ResolutionEntry *r = resolution_table; r->format; r++) {
        if (format ? r->format == format : (r->width == width && r->height == height))
            return r;
    }
    return nullptr;
}

int get_str(int format, int width, int height, const char **str, bool name)
{
    // The output must point to a null pointer on entry; otherwise nothing is looked up.
    if (!str || *str) {
        printf("resolution_get_str1: str must be NULL\n");
        return -1;
    }
    // For rows without a short name, a lookup by name still returns 0 but leaves *str null.
    const ResolutionEntry *r = find_row(format, width, height);
    if (!r) {
        printf("resolution not find, format=%d, %dx%d\n", format, width, height);
        return -1;
    }
    *str = name ? r->name : r->text;
    return 0;
}

} // namespace

// A non-zero format takes priority over text. Text matches either the short name or the "WxH"
// text, case-insensitively, in a row of the given standard or of any standard: "4cif" with NTSC
// skips format 4 and gives 704x480, format 5.
extern "C" int resolution_get_w_h(int format, const char *text, int standard, int *width,
                                  int *height)
{
    if (!format && !text) {
        printf("Error! : resolution_get_w_h parameter error\n");
        return 0;
    }
    for (const ResolutionEntry *r = resolution_table; r->format; r++) {
        bool match;
        if (format)
            match = r->format == format;
        else
            match = (same_text(r->name, text) || same_text(r->text, text)) &&
                    (r->standard == VIDEO_STD_ANY || r->standard == standard);
        if (match) {
            if (width)
                *width = r->width;
            if (height)
                *height = r->height;
            return r->format;
        }
    }
    // Unknown input leaves the outputs untouched and returns 0.
    printf("Warning : resolution not find, format %d, str %s\n", format, text ? text : "(null)");
    return 0;
}

extern "C" int resolution_get_format(int width, int height)
{
    // Sizes are unique except for the duplicated rows, so 160x128 gives 13.
    const ResolutionEntry *r = find_row(0, width, height);
    return r ? r->format : 0;
}

extern "C" int resolution_get_str1(int format, int width, int height, const char **str)
{
    return get_str(format, width, height, str, true);
}

extern "C" int resolution_get_str2(int format, int width, int height, const char **str)
{
    return get_str(format, width, height, str, false);
}

// Returns the start of the class holding text; when no entry matches, the start of the last class
// scanned (the qcif class) is returned.
extern "C" const char *const *resolution_get_group(const char *text)
{
    const char *const *start = resolution_groups;
    const char *const *p = resolution_groups;
    while (**p) {
        /* one class: entries up to its empty end */
        start = p;
        for (; **p; p++)
            if (same_text(*p, text))
                return start;
        // Lands on the next class's first entry, or on the final empty entry, which stops the
        // outer loop.
        p++; /* past the class end; a second empty entry ends the list */
    }
    return start;
}

extern "C" const char *const *resolution_get_group_w_h(int width, int height)
{
    char text[32];
    // 352 and 240 become "352x240", which is found in the cif class.
    snprintf(text, sizeof text, "%dx%d", width, height);
    return resolution_get_group(text);
}

extern "C" int param_get_resolution(int n, int *width, int *height)
{
    int w = 0, h = 0;
    if (width)
        *width = 0;
    if (height)
        *height = 0;
    // Any detected type other than "pal", unset included, is taken as NTSC here.
    int standard =
        Value("DetectedType", "ImageSource.I0.Video").is("pal") ? VIDEO_STD_PAL : VIDEO_STD_NTSC;
    char group[64];
    if (n)
        snprintf(group, sizeof group, "Image.I0.Appearance%d", n);
    else
        snprintf(group, sizeof group, "Image.I0.Appearance");
    // The unsuffixed group is read without an Enabled check.
    if (n && !Value("Enabled", group).is("yes"))
        return -1;

    Value res("Resolution", group);
    if (res.empty())
        return -1;
    // "d1" is read as "4cif", so NTSC d1 becomes 704x480, format 5, instead of the 720-wide rows.
    const char *text = res.is("d1") ? "4cif" : res.text;
    // An unknown text gives format 0 and zero sizes.
    int format = resolution_get_w_h(0, text, standard, &w, &h);
    if (width)
        *width = w;
    if (height)
        *height = h;
    return format;
}

extern "C" int param_get_max_resolution(int *width, int *height)
{
    int max_w = 0, max_h = 0;
    // Uses the same group numbers as param_get_profile, which reads index plus one.
    for (int n = 1; n <= PROFILE_COUNT; n++) {
        int w = 0, h = 0;
        param_get_resolution(n, &w, &h);
        // The widest profile wins, with its own height; on equal widths the first one is kept.
        if (w > max_w) {
            max_w = w;
            max_h = h;
        }
    }
    if (width)
        *width = max_w;
    if (height)
        *height = max_h;
    return 0;
}

extern "C" int param_is_megapixel(void)
{
    int w = 0, h = 0;
    param_get_max_resolution(&w, &h);
    // The product is taken in long: 1280x1024 (1310720) and 1280x800 (1024000) count as megapixel,
    // while 1280x720 (921600) does not.
    return (long)w * h > 1000000 ? 1 : 0;
}

extern "C" int sensor_fit_size(const SensorParam *sensor, int *width, int *height)
{
    if (!sensor || !width || !height)
        return 0;
    // Capped at the array size so a corrupt count cannot run past the inputs.
    int count = sensor->input_count;
    if (count > SENSOR_MAX_INPUTS)
        count = SENSOR_MAX_INPUTS;
    for (int i = 0; i < count; i++) {
        // The first input no wider than the request sets both sizes, and its height replaces the
        // requested height; if every input is wider, the sizes are left as given.
        if (sensor->input[i].width <= *width) {
            *width = sensor->input[i].width;
            *height = sensor->input[i].height;
            break;
        }
    }
    return 0;
}
