// Languages and the on-screen message.
#include "vidora_fixture.h"

#include <vidora/osd_text.h>

#include <cstring>

using namespace vidora;
using vidora_test::Embedded;

// LanguageKeyFor matches the name exactly; the keys follow no single pattern, e.g. Korean gives
// ResourceKorea.DLL and Danish gives Danish.DLL, so each is listed.
TEST(Languages, EveryLanguageMapsToItsKey)
{
    const std::pair<const char *, const char *> keys[] = {
        {"TC", "ResourceTC.DLL"},
        {"SC", "ResourceSC.DLL"},
        {"Japanese", "ResourceJapanese.DLL"},
        {"Korean", "ResourceKorea.DLL"},
        {"French", "ResourceFrench.DLL"},
        {"Czech", "ResourceCzech.DLL"},
        {"Portuguese", "ResourcePortuguese.DLL"},
        {"Spanish", "ResourceSpanish.DLL"},
        {"Polish", "ResourcePolish.DLL"},
        {"German", "ResourceGerman.DLL"},
        {"Hungarian", "ResourceHungarian.DLL"},
        {"Ex-YU", "ResourceExYU.DLL"},
        {"Persian", "ResourcePersian.DLL"},
        {"Finnish", "ResourceFinnish.DLL"},
        {"Russian", "ResourceRussian.DLL"},
        {"Greek", "ResourceGreek.DLL"},
        {"Portuguese_Br", "Portuguese_Br.DLL"},
        {"Danish", "Danish.DLL"},
        {"Croatian", "ResourceCroatian.DLL"},
        // Anything else is English; the comparison is exact.
        {"English", "ResourceEnglish.DLL"},
        {"japanese", "ResourceEnglish.DLL"},
        {"", "ResourceEnglish.DLL"},
        {"Klingon", "ResourceEnglish.DLL"},
    };
    for (auto [language, key] : keys) {
        EXPECT_EQ(LanguageKeyFor(language), key) << language;
        // The key picks that language's words (English for the fallbacks).
        const char *want =
            LanguageKeyFor(language) == std::string("ResourceEnglish.DLL") ? "English" : language;
        EXPECT_STREQ(TextsFor(key).language, want) << language;
    }
    size_t n = 0;
    // AllLanguages returns the table and writes its length to n; the table holds 20 entries with
    // English last.
    const LanguageTexts *all = AllLanguages(&n);
    EXPECT_EQ(n, 20u);
    EXPECT_STREQ(all[n - 1].language, "English");
}

// A script's Language reaches the words at the next property exchange.
TEST(Languages, KeyFollowsThePropertyExchange)
{
    cam_test::TempRoot root;
    PropertyBag bag;
    bag.Set("Language", "German");
    Embedded e(320, 240, bag);
    EXPECT_EQ(e.ctrl->LanguageKey(), "ResourceGerman.DLL");
    // The put alone leaves the key as it was; the key changes only when SaveProperties runs the
    // property exchange.
    e.put("Language", Variant::Str("Korean"));
    EXPECT_EQ(e.ctrl->LanguageKey(), "ResourceGerman.DLL");
    e.ctrl->SaveProperties();
    EXPECT_EQ(e.ctrl->LanguageKey(), "ResourceKorea.DLL");
    EXPECT_STREQ(TextsFor(e.ctrl->LanguageKey()).recordIdle, "녹화시작");
}

TEST(Languages, WordsAsTheyAreShown)
{
    const LanguageTexts &fa = TextsFor("ResourcePersian.DLL");
    // The Persian words carry leading spaces as part of the text: 30 before the volume word, 13
    // before the zoom words, 5 before the snapshot word.
    EXPECT_EQ(std::string(fa.volumeCaption), std::string(30, ' ') + "درجه");
    EXPECT_EQ(std::string(fa.zoomCaption), std::string(13, ' ') + "بزرگنمایی دیجیتال");
    EXPECT_EQ(std::string(fa.recordCaption), std::string(30, ' ') + "ضبط");
    EXPECT_EQ(std::string(fa.menuSnapshot), std::string(5, ' ') + "عکس فوری");
    EXPECT_STREQ(TextsFor("ResourceCroatian.DLL").recordBrowse, "Preglednik ");
    const LanguageTexts &en = TextsFor("ResourceEnglish.DLL");
    EXPECT_STREQ(en.recordRunning, "Stop Rec");
    EXPECT_STREQ(en.contextStatistics, "Statistic Information");
    EXPECT_STREQ(en.menuAbout, "About");
    EXPECT_STREQ(TextsFor("ResourceGreek.DLL").recordRunning, "SΛήξη εγγραφής");
    // No language leaves a word out.
    size_t n = 0;
    const LanguageTexts *all = AllLanguages(&n);
    for (size_t i = 0; i < n; i++) {
        // Treats volumeCaption and the 17 fields after it as an array of 18 word pointers, each of
        // which must be a non-empty string.
        const char *const *words = &all[i].volumeCaption;
        for (int k = 0; k < 18; k++)
            EXPECT_GT(strlen(words[k]), 0u) << all[i].language << " word " << k;
    }
}

TEST(OsdText, PlacementTable)
{
    // Each row: control width and height, message length in characters, and the expected point
    // size in tenths with the text's x and y.
    struct Case {
        int w, h;
        size_t len;
        int tenths, x, y;
    } cases[] = {
        {320, 240, 9, 148, 98, 100},  // "No Signal": (320 - 16 x 9) / 2 + 10
        {640, 480, 9, 218, 240, 220}, // (640 - 180) / 2 + 10
        {704, 576, 9, 218, 272, 268}, {200, 150, 9, 90, 56, 55}, // (200 - 108) / 2 + 10
        {190, 150, 9, 88, 55, 55},                               // (190 - 99) / 2 + 10, truncated
        {189, 150, 9, 70, 68, 55},                               // (189 - 72) / 2 + 10
        {320, 240, 40, 148, 10, 100},                            // longer than w / c: starts at 10
        {320, 30, 9, 148, 98, 0},                                // shorter than 40: at the top
    };
    // The rows fit x = (w − n × len) / 2 + 10, with n the width per character: 16 at 148 tenths,
    // 20 at 218, 12 at 90, 11 at 88, 8 at 70. y is h / 2 − 20, e.g. 240 gives 100 and 576 gives
    // 268, and 0 for the 30-pixel row.
    for (const Case &c : cases) {
        OsdTextPlacement p = OsdTextPlacementFor(c.w, c.h, c.len);
        EXPECT_EQ(p.pointTenths, c.tenths) << c.w << "x" << c.h;
        EXPECT_EQ(p.x, c.x) << c.w << "x" << c.h << " " << c.len;
        EXPECT_EQ(p.y, c.y) << c.w << "x" << c.h;
    }
}

// A control 320 pixels wide shows "No Signal" in 14.8-point Courier New
// Bold at x = 98, in the message colour.
TEST(OsdText, NoSignalIsDrawnWherePlaced)
{
    cam_test::TempRoot root;
    // Clearing the log before the control is built leaves only the new control's drawing in it.
    ClearDrawLog();
    Embedded e(320, 240);
    bool found = false;
    for (const DrawRecord &r : GetDrawLog()) {
        if (r.kind != DrawRecord::Kind::Text || r.text != "No Signal")
            continue;
        // Every record of the text is checked; found then requires at least one.
        found = true;
        EXPECT_EQ(r.x, 98);
        EXPECT_EQ(r.y, 100);
        EXPECT_EQ(r.face, "Courier New Bold");
        // 148 tenths × 96 / 720 is 19.73, kept as 19; in GDI a negative height asks for the
        // character height rather than the cell height.
        EXPECT_EQ(r.height, -19); // 14.8 points at 96 dots an inch, truncated
        EXPECT_EQ(r.color, kOsdTextColor);
    }
    EXPECT_TRUE(found);
}
