// OSD record, motion windows and mask windows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <avparam/osd_param.h>
#include <camutil/camutil.h>
#include "param_fixture.h"

using namespace avparam_test;

namespace
{

// Used only in window cases whose `valid` is 0, where the test never looks at `exclude`.
constexpr int X_UNUSED = -2; /* exclude flag not checked */

// `keys` are set over the factory defaults; the three ints are the colours and transparency
// `param_get_osd` must produce.
struct OsdCase {
    const char *what;
    Keys keys;
    int color, bg_color, transparent;
};

void PrintTo(const OsdCase &c, std::ostream *os)
{
    *os << c.what;
}

// Any colour string that is rejected yields the factory pair 0x797979/0x101010. Accepted forms are
// decimal, octal with a leading 0, and hex with 0x or 0X, with blanks around them allowed. Empty,
// letters, a bare "0x", trailing junk, negatives and anything above 0xFFFFFF are all rejected.
// Transparency is clamped to 0..99, so 100 and 250 both read as 99.
const OsdCase osd_cases[] = {
    {"factory colours", {}, 0x797979, 0x101010, 0},
    {"hexadecimal red", {{"Image.I0.Text.Color", "0xFF0000"}}, 0xFF0000, 0x101010, 0},
    {"letters give the default",
     {{"Image.I0.Text.Color", "red"}, {"Image.I0.Text.BGColor", "x"}},
     0x797979,
     0x101010,
     0},
    {"decimal and octal",
     {{"Image.I0.Text.Color", "255"}, {"Image.I0.Text.BGColor", "010"}},
     255,
     8,
     0},
    {"blanks around a colour",
     {{"Image.I0.Text.Color", " 255\t"}, {"Image.I0.Text.BGColor", "0X1f "}},
     255,
     0x1f,
     0},
    {"bare 0x and trailing junk give the default",
     {{"Image.I0.Text.Color", "0x"}, {"Image.I0.Text.BGColor", "12abc"}},
     0x797979,
     0x101010,
     0},
    {"values past 0xFFFFFF give the default",
     {{"Image.I0.Text.Color", "0x1000000"}, {"Image.I0.Text.BGColor", "-1"}},
     0x797979,
     0x101010,
     0},
    {"empty colours give the default",
     {{"Image.I0.Text.Color", ""}, {"Image.I0.Text.BGColor", ""}},
     0x797979,
     0x101010,
     0},
    {"transparent 50", {{"Image.I0.Text.Transparent", "50"}}, 0x797979, 0x101010, 50},
    {"transparent 100 is 99", {{"Image.I0.Text.Transparent", "100"}}, 0x797979, 0x101010, 99},
    {"transparent 250 is 99", {{"Image.I0.Text.Transparent", "250"}}, 0x797979, 0x101010, 99},
    {"negative transparent is 0", {{"Image.I0.Text.Transparent", "-5"}}, 0x797979, 0x101010, 0},
};

class Osd : public ::testing::TestWithParam<OsdCase>
{
};

TEST_P(Osd, ColoursAndTransparency)
{
    const OsdCase &c = GetParam();
    Store store(c.keys);
    OSDParam o;
    // Filling the record with 0x5A bytes shows up any field `param_get_osd` leaves unwritten.
    memset(&o, 0x5A, sizeof o);
    // Keeps what `param_get_osd` prints out of the test log.
    printed([&] { EXPECT_EQ(param_get_osd(&o), 0); });
    EXPECT_EQ(o.color, c.color);
    EXPECT_EQ(o.bg_color, c.bg_color);
    EXPECT_EQ(o.transparent, c.transparent);
    // The position is fixed at 10,10 whatever the keys say.
    EXPECT_EQ(o.x, 10);
    EXPECT_EQ(o.y, 10);
}

INSTANTIATE_TEST_SUITE_P(Table, Osd, ::testing::ValuesIn(osd_cases),
                         [](const auto &i) { return case_name(i.param.what); });

TEST(OsdParam, FlagsFormatsAndString)
{
    {
        // "YES" counts as on, so the flag test ignores case. Empty format keys fall back to the
        // format strings checked below.
        Store store({{"Image.I0.Text.TextEnabled", "YES"},
                     {"Image.I0.Text.DateEnabled", "no"},
                     {"Image.I0.Text.ClockEnabled", "no"},
                     {"Image.I0.Text.String", "Gate 3"},
                     {"Image.DateFormat", ""},
                     {"Image.OwnDateFormat", ""},
                     {"Image.OwnTimeFormat", ""},
                     {"Image.TimeFormat", "12"},
                     {"Image.OwnTimeFormatEnabled", "yes"}});
        OSDParam o;
        std::string out = printed([&] { param_get_osd(&o); });
        // `enabled` is 1 here with only the text flag on; in the next block, with all three flags
        // off, it is 0.
        EXPECT_EQ(o.enabled, 1);
        EXPECT_EQ(o.text_enabled, 1);
        EXPECT_EQ(o.date_enabled, 0);
        EXPECT_EQ(o.clock_enabled, 0);
        EXPECT_STREQ(o.string, "Gate 3");
        EXPECT_STREQ(o.date_format, "YYYY-MM-DD");
        EXPECT_STREQ(o.own_date_format, "%Y%b%d");
        EXPECT_STREQ(o.own_time_format, "%H%M%S");
        EXPECT_EQ(o.time_format, 12);
        EXPECT_EQ(o.own_time_format_enabled, 1);
        EXPECT_EQ(o.own_date_format_enabled, 0);
        EXPECT_EQ(o.custom_count, 0);
        // The text is also printed, bracketed, on a line of its own.
        EXPECT_NE(out.find("osd=[Gate 3]\n"), std::string::npos) << out;
    }
    {
        // Both values are longer than their fields, so they must be cut to the field size minus
        // one, leaving room for the terminator.
        std::string long_text(100, 's'), long_format(50, 'f');
        Store store({{"Image.I0.Text.TextEnabled", "no"},
                     {"Image.I0.Text.DateEnabled", "no"},
                     {"Image.I0.Text.ClockEnabled", "no"},
                     {"Image.I0.Text.String", long_text},
                     {"Image.DateFormat", long_format}});
        OSDParam o;
        printed([&] { param_get_osd(&o); });
        EXPECT_EQ(o.enabled, 0);
        // Cut to `OSD_STRING_SIZE - 1` characters.
        EXPECT_EQ(std::string(o.string), long_text.substr(0, OSD_STRING_SIZE - 1));
        EXPECT_EQ(std::string(o.date_format), long_format.substr(0, OSD_FORMAT_SIZE - 1));
    }
}

TEST(OsdParam, CustomTextsStopAtTheFirstEmpty)
{
    // Font3 is empty, so the scan stops there and Font4 is never read, even though it is set.
    Store store({{"Image.OSDFont1", "00ff"},
                 {"Image.OSDFont2", "11ee"},
                 {"Image.OSDFont3", ""},
                 {"Image.OSDFont4", "22dd"}});
    OSDParam o;
    std::string out = printed([&] { param_get_osd(&o); });
    EXPECT_EQ(o.custom_count, 2);
    EXPECT_STREQ(o.custom[0], "00ff");
    EXPECT_STREQ(o.custom[1], "11ee");
    EXPECT_NE(out.find("custom osd_0 [00ff]\ncustom osd_1 [11ee]\n"), std::string::npos) << out;
}

TEST(OsdParam, SixtyFullCustomTextsAllArriveWhole)
{
    /* 60 texts of 127 characters are far more than one 4096-byte read
     * buffer holds: each must still arrive whole, and a longer one is cut. */
    Keys keys;
    for (int k = 1; k <= OSD_CUSTOM_MAX; k++) {
        // Each text is filled with a character picked by k % 16, so neighbouring texts differ and
        // a text shifted into its neighbour's slot would be caught. Key 60 is 300 characters long
        // and must come back cut to 127.
        std::string t(k == 60 ? 300 : 127, "0123456789abcdef"[k % 16]);
        keys.push_back({"Image.OSDFont" + std::to_string(k), t});
    }
    Store store(keys);
    OSDParam o;
    printed([&] { param_get_osd(&o); });
    // The assert stops the test before indexing `custom` if the count is wrong.
    ASSERT_EQ(o.custom_count, OSD_CUSTOM_MAX);
    for (int i = 0; i < OSD_CUSTOM_MAX; i++)
        EXPECT_EQ(std::string(o.custom[i]), std::string(127, "0123456789abcdef"[(i + 1) % 16]))
            << "text " << i;
}

/* ---- motion windows ---- */

struct WindowCase {
    // The six strings are written to the store unchanged for window M4.
    const char *what;
    const char *type, *name;
    const char *left, *top, *right, *bottom;
    // Expected results; `exclude` is checked only when `valid` is 1.
    int valid, exclude;
};

void PrintTo(const WindowCase &c, std::ostream *os)
{
    *os << c.what;
}

// The window type is compared ignoring case, and an unknown type means exclude. With no type, the
// name "include" makes an include window and any other name an exclude window. An empty name, or
// left past right, or top past bottom makes the window invalid; equal edges are still valid.
const WindowCase windows[] = {
    {"include in capitals with a name", "INCLUDE", "front", "0", "0", "5000", "5000", 1, 0},
    {"include without a name does not exist", "include", "", "0", "0", "5000", "5000", 0, X_UNUSED},
    {"exclude window", "exclude", "tree", "0", "0", "5000", "5000", 1, 1},
    {"an unknown type excludes", "sideways", "tree", "0", "0", "5000", "5000", 1, 1},
    {"no type but a name is an exclude window", "", "door", "0", "0", "5000", "5000", 1, 1},
    {"no type and the name include is an include window", "", "include", "0", "0", "10", "10", 1,
     0},
    {"no type and no name", "", "", "0", "0", "10", "10", 0, X_UNUSED},
    {"left past right is invalid", "include", "w", "100", "0", "50", "10", 0, X_UNUSED},
    {"top past bottom is invalid", "include", "w", "0", "20", "50", "10", 0, X_UNUSED},
    {"empty rectangle is valid", "include", "w", "30", "30", "30", "30", 1, 0},
};

class Window : public ::testing::TestWithParam<WindowCase>
{
};

TEST_P(Window, FromStore)
{
    const WindowCase &c = GetParam();
    Store store({{"Motion.M4.WindowType", c.type},
                 {"Motion.M4.Name", c.name},
                 {"Motion.M4.Left", c.left},
                 {"Motion.M4.Top", c.top},
                 {"Motion.M4.Right", c.right},
                 {"Motion.M4.Bottom", c.bottom},
                 {"Motion.M4.Sensitivity", "70"},
                 {"Motion.M4.ObjectSize", "12"}});
    MDWindow w;
    memset(&w, 0, sizeof w);
    // Preset to 1 so the test can see `param_get_md_window` clear it.
    w.valid = 1;
    // The call returns 0 even when the window comes out invalid.
    EXPECT_EQ(param_get_md_window(&w, 4), 0);
    EXPECT_EQ(w.valid, c.valid);
    if (c.valid) {
        EXPECT_EQ(w.exclude, c.exclude);
        EXPECT_EQ(w.index, 4);
        EXPECT_EQ(w.left, atoi(c.left));
        EXPECT_EQ(w.bottom, atoi(c.bottom));
        EXPECT_EQ(w.Sensitivity, 70);
        EXPECT_EQ(w.ObjectSize, 12);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Window, ::testing::ValuesIn(windows),
                         [](const auto &i) { return case_name(i.param.what); });

// M4 has left 50 past right 10, so it is invalid and left out of the list. M9 has no type but a
// name, so it lists as an exclude window.
TEST(MotionWindows, ListHoldsValidWindowsInIndexOrder)
{
    Store store({{"Motion.M1.WindowType", "include"},
                 {"Motion.M1.Name", "a"},
                 {"Motion.M1.Right", "10"},
                 {"Motion.M1.Bottom", "10"},
                 {"Motion.M4.WindowType", "include"},
                 {"Motion.M4.Name", "bad"},
                 {"Motion.M4.Left", "50"},
                 {"Motion.M4.Right", "10"},
                 {"Motion.M7.WindowType", "exclude"},
                 {"Motion.M7.Name", "c"},
                 {"Motion.M7.Right", "10"},
                 {"Motion.M7.Bottom", "10"},
                 {"Motion.M9.Name", "d"},
                 {"Motion.M9.Right", "10"}});
    MDWindow *head = nullptr;
    ASSERT_EQ(param_get_md_windows(&head), 0);
    std::string got;
    for (MDWindow *w = head; w; w = w->next)
        got += std::to_string(w->index) + (w->exclude ? "x" : "i") + " ";
    EXPECT_EQ(got, "1i 7x 9x ");
    // `linklist_free` frees the whole chain and sets `head` back to null.
    linklist_free(&head);
    EXPECT_EQ(head, nullptr);
}

// Left and top are inclusive, right and bottom exclusive: with left 0, right 100, top 11 and
// bottom 21, x 100 and y 21 fall outside. The field test halves the top and bottom edges, 11 to 5
// and 21 to 10, giving a y range of 5 up to 10 with 10 excluded.
TEST(MotionWindows, Containment)
{
    MDWindow w;
    memset(&w, 0, sizeof w);
    w.left = 0;
    w.right = 100;
    w.top = 11;
    w.bottom = 21;
    struct {
        int x, y, in, in_field;
    } cases[] = {
        {0, 11, 1, 0},  {99, 20, 1, 0}, {100, 15, 0, 0}, {-1, 15, 0, 0},
        {50, 21, 0, 0}, {50, 5, 0, 1},  {50, 9, 0, 1},   {50, 10, 0, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(md_window_contains(c.x, c.y, &w), c.in) << c.x << "," << c.y;
        EXPECT_EQ(md_window_contains_field(c.x, c.y, &w), c.in_field) << c.x << "," << c.y;
    }
    w.top = -3; /* halves toward minus infinity: -2 */
    EXPECT_EQ(md_window_contains_field(5, -2, &w), 1);
    EXPECT_EQ(md_window_contains_field(5, -3, &w), 0);
}

TEST(MaskWindow, FromStore)
{
    // "Yes" enables the window, so that flag also ignores case.
    Store store({{"Image.I0.Overlay.MaskWindows.M2.Enabled", "Yes"},
                 {"Image.I0.Overlay.MaskWindows.M2.XPos", "16"},
                 {"Image.I0.Overlay.MaskWindows.M2.YPos", "32"},
                 {"Image.I0.Overlay.MaskWindows.M2.Width", "64"},
                 {"Image.I0.Overlay.MaskWindows.M2.Height", "48"}});
    MaskWindow m;
    // The 0x5A fill shows whether `reserved` is cleared.
    memset(&m, 0x5A, sizeof m);
    EXPECT_EQ(param_get_mask_window(&m, 2), 0);
    EXPECT_EQ(m.enabled, 1);
    EXPECT_EQ(m.x, 16);
    EXPECT_EQ(m.y, 32);
    EXPECT_EQ(m.width, 64);
    EXPECT_EQ(m.height, 48);
    EXPECT_EQ(m.reserved, 0);
    // Mask window 3 has no keys set, so it comes out disabled.
    EXPECT_EQ(param_get_mask_window(&m, 3), 0);
    EXPECT_EQ(m.enabled, 0);
}

} // namespace
