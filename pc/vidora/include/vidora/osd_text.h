// On-screen text and languages: the Language property's key, the words of
// the panels and menus in each language the viewer speaks, and where the
// message shown while no picture is there goes.
#pragma once

#include <cstddef>
#include <string>

namespace vidora
{

// Every localized word of the panels and menus in one language. Persian
// captions carry the leading spaces that push them to the right end of the
// caption bar.
struct LanguageTexts {
    const char *language; // the Language value
    const char *key;      // its LanguageKey
    const char *volumeCaption, *speakerLabel, *mute;
    const char *zoomCaption;
    const char *snapshotCaption, *snapshotButton, *snapshotBrowse;
    const char *recordCaption, *recordIdle, *recordRunning, *recordBrowse;
    const char *menuZoom, *menuSnapshot, *menuRecord, *menuVolume, *menuStatistics, *menuAbout;
    const char *contextStatistics;
};

// The key of a Language value; anything not in the table, "English" and a
// differently cased name included, gives "ResourceEnglish.DLL".
std::string LanguageKeyFor(const std::string &language);

// The words for a language key (English for an unknown key).
const LanguageTexts &TextsFor(const std::string &languageKey);

// Every language the viewer speaks, English last.
const LanguageTexts *AllLanguages(size_t *count);

// Where ShowOsdText puts a message of `length` bytes on a control w x h,
// and the font's size in tenths of a point.
struct OsdTextPlacement {
    int pointTenths;
    int x, y;
};
OsdTextPlacement OsdTextPlacementFor(int w, int h, size_t length);

// The colour of the on-screen messages, RGB(228, 228, 255).
constexpr unsigned kOsdTextColor = 0x00FFE4E4;

} // namespace vidora
