// Resolution table, size classes, profile sizes and fitting to the inputs.
#include <gtest/gtest.h>

#include <cstring>

#include <avparam/resolution.h>
#include "param_fixture.h"

using namespace avparam_test;

namespace
{

// One lookup and its expected outcome: a non-zero format is looked up by number, format 0 by the
// text, with standard choosing between rows that share a text; want_format 0 with 0x0 marks no
// match, and warns expects the "resolution not find" warning in the printed output.
struct LookupCase {
    const char *what;
    int format;
    const char *text;
    int standard;
    int want_format, want_w, want_h;
    bool warns;
};

// Gives gtest a printer for this type, so failure messages and listings show the case's
// description.
void PrintTo(const LookupCase &c, std::ostream *os)
{
    *os << c.what;
}

// Text matching ignores case ("4CIF", "Cif", "VGA"), and one text gives different rows by
// standard: "4cif" is format 4 at 704x576 under PAL but format 5 at 704x480 under NTSC. Format 9
// holds 176x120 before 176x112, so a lookup by format 9 returns the first row, and a non-zero
// format ignores the text ("ignored").
const LookupCase lookups[] = {
    {"4cif under PAL", 0, "4cif", VIDEO_STD_PAL, 4, 704, 576, false},
    {"4cif under NTSC", 0, "4CIF", VIDEO_STD_NTSC, 5, 704, 480, false},
    {"cif under NTSC", 0, "cif", VIDEO_STD_NTSC, 7, 352, 240, false},
    {"cif under PAL", 0, "Cif", VIDEO_STD_PAL, 6, 352, 288, false},
    {"qcif under NTSC takes the first row", 0, "qcif", VIDEO_STD_NTSC, 9, 176, 120, false},
    {"qcif under PAL", 0, "qcif", VIDEO_STD_PAL, 8, 176, 144, false},
    {"176x112 is NTSC only", 0, "176x112", VIDEO_STD_PAL, 0, 0, 0, true},
    {"176x112 under NTSC", 0, "176x112", VIDEO_STD_NTSC, 9, 176, 112, false},
    {"d1 text 720x576 under PAL", 0, "720x576", VIDEO_STD_PAL, 2, 720, 576, false},
    {"d1 text 720x576 under NTSC", 0, "720x576", VIDEO_STD_NTSC, 3, 720, 576, false},
    {"vga under any standard", 0, "VGA", VIDEO_STD_PAL, 11, 640, 480, false},
    {"hd720 by name", 0, "hd720", VIDEO_STD_NTSC, 19, 1280, 720, false},
    {"nameless row by text", 0, "640x400", VIDEO_STD_NTSC, 15, 640, 400, false},
    {"format 9 finds its first row", 9, nullptr, 0, 9, 176, 120, false},
    {"format 13 finds its first row", 13, "ignored", 0, 13, 160, 120, false},
    {"unknown name", 0, "huge", VIDEO_STD_NTSC, 0, 0, 0, true},
    {"unknown format", 99, nullptr, 0, 0, 0, 0, true},
};

class Lookup : public ::testing::TestWithParam<LookupCase>
{
};

TEST_P(Lookup, ByNameTextOrFormat)
{
    const LookupCase &c = GetParam();
    // f starts at -1, so even the not-found cases, which expect 0, prove the return value was
    // written.
    int w = 0, h = 0, f = -1;
    // printed captures what the call prints, so the warning is checked as text.
    std::string out =
        printed([&] { f = resolution_get_w_h(c.format, c.text, c.standard, &w, &h); });
    EXPECT_EQ(f, c.want_format);
    EXPECT_EQ(w, c.want_w);
    EXPECT_EQ(h, c.want_h);
    EXPECT_EQ(out.find("Warning : resolution not find") != std::string::npos, c.warns) << out;
}

INSTANTIATE_TEST_SUITE_P(Table, Lookup, ::testing::ValuesIn(lookups),
                         [](const auto &i) { return case_name(i.param.what); });

TEST(Resolution, NullTextWithoutFormatIsAnError)
{
    // The 7s show the error path leaves the outputs untouched: w stays 7 while the return is 0.
    int w = 7, h = 7, f = -1;
    std::string out = printed([&] { f = resolution_get_w_h(0, nullptr, 1, &w, &h); });
    EXPECT_EQ(f, 0);
    EXPECT_EQ(w, 7);
    EXPECT_NE(out.find("Error! : resolution_get_w_h parameter error"), std::string::npos);
}

TEST(Resolution, FormatOfSizeAndTextsOfRow)
{
    // A row is found only by its exact size: 123x45 matches none and gives 0, and 176x120 gives 9,
    // the same format as the lookup by number.
    EXPECT_EQ(resolution_get_format(176, 120), 9);
    EXPECT_EQ(resolution_get_format(160, 128), 13);
    EXPECT_EQ(resolution_get_format(720, 576), 2);
    EXPECT_EQ(resolution_get_format(123, 45), 0);

    const char *s = nullptr;
    // Format 0 searches by size; str1 yields a row's name and str2 its text, and a row without a
    // name leaves the pointer NULL while still returning 0.
    EXPECT_EQ(resolution_get_str1(0, 704, 480, &s), 0);
    EXPECT_STREQ(s, "4cif");
    s = nullptr;
    EXPECT_EQ(resolution_get_str2(15, 0, 0, &s), 0);
    EXPECT_STREQ(s, "640x400");
    s = nullptr;
    EXPECT_EQ(resolution_get_str1(15, 0, 0, &s), 0);
    EXPECT_EQ(s, nullptr); /* the row has no name */

    // The output pointer must be NULL on entry: a non-NULL one returns -1 and is left as it was.
    const char *busy = "x";
    std::string out = printed([&] { EXPECT_EQ(resolution_get_str2(11, 0, 0, &busy), -1); });
    EXPECT_STREQ(busy, "x");
    EXPECT_NE(out.find("resolution_get_str1: str must be NULL"), std::string::npos);
    s = nullptr;
    out = printed([&] { EXPECT_EQ(resolution_get_str1(0, 1, 2, &s), -1); });
    EXPECT_NE(out.find("resolution not find, format=0, 1x2"), std::string::npos);
}

TEST(Resolution, SizeClasses)
{
    // Each call returns a pointer to a class name; a text that matches no row ("unheard of") lands
    // in the last class, qcif.
    EXPECT_STREQ(*resolution_get_group("VGA"), "d1");
    EXPECT_STREQ(*resolution_get_group("1280x720"), "sxga");
    EXPECT_STREQ(*resolution_get_group("sxga"), "sxga");
    EXPECT_STREQ(*resolution_get_group("320x176"), "cif");
    EXPECT_STREQ(*resolution_get_group("176x112"), "qcif");
    EXPECT_STREQ(*resolution_get_group("unheard of"), "qcif"); /* the last class */
    EXPECT_STREQ(*resolution_get_group_w_h(640, 352), "d1");
    EXPECT_STREQ(*resolution_get_group_w_h(160, 80), "qcif");
}

/* ---- profile sizes from the store ---- */

struct ProfileSizeCase {
    // n is the profile number; 0 reads the default profile's keys, Image.I0.Appearance with no
    // digit.
    const char *what;
    Keys keys;
    int n;
    int want, want_w, want_h;
};

void PrintTo(const ProfileSizeCase &c, std::ostream *os)
{
    *os << c.what;
}

// DetectedType is read without regard to case, and a missing or empty value counts as NTSC; "d1"
// is taken as 4cif. A disabled profile or an empty resolution gives -1 with 0x0, a text with no
// row gives 0 with 0x0, and the default profile is read even with Enabled "no".
const ProfileSizeCase profile_sizes[] = {
    {"4cif under PAL",
     {{"ImageSource.I0.Video.DetectedType", "PAL"},
      {"Image.I0.Appearance3.Enabled", "yes"},
      {"Image.I0.Appearance3.Resolution", "4cif"}},
     3,
     4,
     704,
     576},
    {"d1 reads as 4cif under PAL",
     {{"ImageSource.I0.Video.DetectedType", "pal"},
      {"Image.I0.Appearance3.Enabled", "yes"},
      {"Image.I0.Appearance3.Resolution", "D1"}},
     3,
     4,
     704,
     576},
    {"d1 reads as 4cif under NTSC",
     {{"Image.I0.Appearance3.Enabled", "yes"}, {"Image.I0.Appearance3.Resolution", "d1"}},
     3,
     5,
     704,
     480},
    {"cif with an empty standard is NTSC",
     {{"ImageSource.I0.Video.DetectedType", ""},
      {"Image.I0.Appearance3.Enabled", "YES"},
      {"Image.I0.Appearance3.Resolution", "cif"}},
     3,
     7,
     352,
     240},
    {"176x112 under PAL finds nothing",
     {{"ImageSource.I0.Video.DetectedType", "pal"},
      {"Image.I0.Appearance3.Enabled", "yes"},
      {"Image.I0.Appearance3.Resolution", "176x112"}},
     3,
     0,
     0,
     0},
    {"disabled profile", {{"Image.I0.Appearance1.Enabled", "no"}}, 1, -1, 0, 0},
    {"empty resolution",
     {{"Image.I0.Appearance3.Enabled", "yes"}, {"Image.I0.Appearance3.Resolution", ""}},
     3,
     -1,
     0,
     0},
    {"default profile needs no Enabled",
     {{"Image.I0.Appearance.Enabled", "no"}, {"Image.I0.Appearance.Resolution", "qvga"}},
     0,
     12,
     320,
     240},
};

class ProfileSize : public ::testing::TestWithParam<ProfileSizeCase>
{
};

TEST_P(ProfileSize, FromStore)
{
    const ProfileSizeCase &c = GetParam();
    Store store(c.keys);
    // w and h start at -1, so the expected zeros prove the call writes them on every path.
    int w = -1, h = -1, r = 0;
    printed([&] { r = param_get_resolution(c.n, &w, &h); });
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(w, c.want_w);
    EXPECT_EQ(h, c.want_h);
}

INSTANTIATE_TEST_SUITE_P(Table, ProfileSize, ::testing::ValuesIn(profile_sizes),
                         [](const auto &i) { return case_name(i.param.what); });

struct MaxCase {
    const char *what;
    Keys keys;
    int want_w, want_h, megapixel;
};

void PrintTo(const MaxCase &c, std::ostream *os)
{
    *os << c.what;
}

// A store where profiles 1 and 5 are enabled with the two given resolutions.
Keys two(const char *r1, const char *r2)
{
    return only_profiles({{"Image.I0.Appearance1.Enabled", "yes"},
                          {"Image.I0.Appearance1.Resolution", r1},
                          {"Image.I0.Appearance5.Enabled", "yes"},
                          {"Image.I0.Appearance5.Resolution", r2}});
}

// At width 1280, 720 lines is not megapixel but 960 and 1024 are. In the tie case 640x400 is kept
// over a later 640x480, so a later profile replaces the largest only when it is strictly wider.
// With nothing enabled the size is 0x0.
const MaxCase max_cases[] = {
    {"hd720 is not megapixel", two("hd720", "vga"), 1280, 720, 0},
    {"4vga is megapixel", two("vga", "1280x960"), 1280, 960, 1},
    {"sxga is megapixel", two("qvga", "sxga"), 1280, 1024, 1},
    {"a tie in width keeps the earlier height", two("640x400", "vga"), 640, 400, 0},
    {"nothing enabled", only_profiles({}), 0, 0, 0},
};

class MaxResolution : public ::testing::TestWithParam<MaxCase>
{
};

TEST_P(MaxResolution, LargestEnabledProfile)
{
    const MaxCase &c = GetParam();
    Store store(c.keys);
    int w = -1, h = -1;
    // The call returns 0 in every case here, even when no profile is enabled.
    EXPECT_EQ(param_get_max_resolution(&w, &h), 0);
    EXPECT_EQ(w, c.want_w);
    EXPECT_EQ(h, c.want_h);
    EXPECT_EQ(param_is_megapixel(), c.megapixel);
}

INSTANTIATE_TEST_SUITE_P(Table, MaxResolution, ::testing::ValuesIn(max_cases),
                         [](const auto &i) { return case_name(i.param.what); });

// The request becomes the first input, in table order, that is no wider than it: 352x288 skips
// 640x480 and takes 320x240. 320x176 also becomes 320x240, so the height may grow. 100x80 is
// narrower than every input and stays as it was.
TEST(SensorFitSize, FirstInputNotWider)
{
    SensorParam s;
    // Zeroing leaves the unused inputs and all other fields at 0.
    memset(&s, 0, sizeof s);
    s.input_count = 3;
    s.input[0] = {640, 480};
    s.input[1] = {320, 240};
    s.input[2] = {160, 128};
    struct {
        int w, h, want_w, want_h;
    } cases[] = {
        {1280, 1024, 640, 480}, {640, 480, 640, 480}, {352, 288, 320, 240},
        {320, 176, 320, 240},   {176, 144, 160, 128}, {100, 80, 100, 80},
    };
    for (auto &c : cases) {
        int w = c.w, h = c.h;
        sensor_fit_size(&s, &w, &h);
        EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
    }
}

} // namespace
