// Text through fontconfig and FreeType, rendered in monochrome so that every
// pixel is either the text colour or untouched (exact, and the same on every
// machine with the same font files).
//
// LOGFONT is read as GDI reads it: a negative height is the character (em)
// height in pixels, a positive one the cell height (ascent plus descent from
// the face's Windows metrics), 0 a default cell of 16 pixels. A face name
// that ends in " Bold" or " Italic" (as "Courier New Bold") selects that
// style of the family, as Windows matches a face's full name.
//
// Text is drawn as Windows' TextOut shows it: a character the face lacks is
// taken from another installed face that has it (font linking, so Persian
// or Greek in "Arial" shows its letters, not boxes), and right-to-left
// runs (Persian, Arabic, Hebrew) read from the right with Arabic letters in
// their joined forms, inside a left-to-right line (the paragraph direction
// TextOut uses without ETO_RTLREADING, so leading spaces stay on the left).
#include "internal.h"

#include <fribidi.h>

#include <algorithm>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <cmath>
#include <cstring>
#include <strings.h>
#include <map>
#include <vector>
#include <mutex>

namespace pcwin::detail
{

namespace
{

std::mutex g_mu; // FreeType and fontconfig state below
FT_Library g_ft = nullptr;
std::map<std::string, std::pair<std::string, int>> g_match; // request -> file, index
std::map<std::pair<std::string, int>, FT_Face> g_faces;

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() &&
           strcasecmp(s.c_str() + s.size() - tail.size(), tail.c_str()) == 0;
}

// The face for lf (g_mu held); null when no font is installed at all.
FT_Face face_for_locked(const LOGFONT &lf, std::string *file)
{
    if (!g_ft && FT_Init_FreeType(&g_ft) != 0)
        return nullptr;
    std::string family = lf.lfFaceName;
    bool bold = lf.lfWeight >= 600, italic = lf.lfItalic != 0;
    for (bool again = true; again;) {
        again = false;
        if (ends_with(family, " Bold")) {
            family.resize(family.size() - 5);
            bold = again = true;
        } else if (ends_with(family, " Italic")) {
            family.resize(family.size() - 7);
            italic = again = true;
        }
    }
    if (family.empty())
        family = "sans-serif";
    std::string key = family + (bold ? "|b" : "|") + (italic ? "i" : "");
    auto m = g_match.find(key);
    if (m == g_match.end()) {
        std::pair<std::string, int> found{"", 0};
        FcPattern *pat = FcPatternCreate();
        FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8 *>(family.c_str()));
        FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
        FcPatternAddInteger(pat, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
        FcConfigSubstitute(nullptr, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult res;
        FcPattern *match = FcFontMatch(nullptr, pat, &res);
        if (match) {
            FcChar8 *path = nullptr;
            int index = 0;
            if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch) {
                FcPatternGetInteger(match, FC_INDEX, 0, &index);
                found = {reinterpret_cast<const char *>(path), index};
            }
            FcPatternDestroy(match);
        }
        FcPatternDestroy(pat);
        m = g_match.emplace(key, found).first;
    }
    if (m->second.first.empty())
        return nullptr;
    auto f = g_faces.find(m->second);
    if (f == g_faces.end()) {
        FT_Face face;
        if (FT_New_Face(g_ft, m->second.first.c_str(), m->second.second, &face) != 0)
            return nullptr;
        f = g_faces.emplace(m->second, face).first;
    }
    *file = m->second.first;
    return f->second;
}

// A face that has cp, for a character the requested face lacks: the
// installed face fontconfig likes best for it (g_mu held); null when none
// has it.
FT_Face fallback_face_locked(char32_t cp, bool bold)
{
    static std::map<std::pair<char32_t, bool>, FT_Face> g_fallback;
    const auto key = std::make_pair(cp, bold);
    if (auto it = g_fallback.find(key); it != g_fallback.end())
        return it->second;
    FT_Face found = nullptr;
    FcPattern *pat = FcPatternCreate();
    FcCharSet *cs = FcCharSetCreate();
    FcCharSetAddChar(cs, cp);
    FcPatternAddCharSet(pat, FC_CHARSET, cs);
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8 *>("sans-serif"));
    FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult res;
    if (FcPattern *match = FcFontMatch(nullptr, pat, &res)) {
        FcChar8 *path = nullptr;
        int index = 0;
        if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch) {
            FcPatternGetInteger(match, FC_INDEX, 0, &index);
            const std::pair<std::string, int> id{reinterpret_cast<const char *>(path), index};
            auto f = g_faces.find(id);
            if (f == g_faces.end()) {
                FT_Face face;
                if (FT_New_Face(g_ft, id.first.c_str(), id.second, &face) == 0)
                    f = g_faces.emplace(id, face).first;
            }
            if (f != g_faces.end() && FT_Get_Char_Index(f->second, cp) != 0)
                found = f->second;
        }
        FcPatternDestroy(match);
    }
    FcCharSetDestroy(cs);
    FcPatternDestroy(pat);
    g_fallback.emplace(key, found);
    return found;
}

// The face that draws cp at em pixels: the requested one, or a fallback
// that has the character (g_mu held). missing is set when none has it.
FT_Face glyph_face_locked(FT_Face face, const LOGFONT &lf, char32_t cp, int em, bool *missing)
{
    *missing = false;
    if (cp < 0x20 || FT_Get_Char_Index(face, cp) != 0)
        return face;
    if (FT_Face other = fallback_face_locked(cp, lf.lfWeight >= 600)) {
        FT_Set_Pixel_Sizes(other, 0, static_cast<FT_UInt>(em));
        return other;
    }
    *missing = true;
    return face;
}

} // namespace

// The characters in the order they are drawn (see the top of this file).
std::u32string visual_order(const std::u32string &text)
{
    bool rtl = false;
    for (char32_t c : text)
        rtl = rtl || FRIBIDI_IS_RTL(fribidi_get_bidi_type(static_cast<FriBidiChar>(c)));
    if (!rtl || text.size() > 0x7FFF)
        return text;
    std::vector<FriBidiChar> in(text.begin(), text.end()), out(text.size() + 1);
    FriBidiParType base = FRIBIDI_PAR_LTR;
    if (!fribidi_log2vis(in.data(), static_cast<FriBidiStrIndex>(in.size()), &base, out.data(),
                         nullptr, nullptr, nullptr))
        return text;
    std::u32string shown;
    for (size_t i = 0; i < in.size(); i++)
        if (out[i] != 0xFEFF) // the place a ligature took its second letter from
            shown.push_back(static_cast<char32_t>(out[i]));
    return shown;
}

namespace
{

struct Metrics {
    int em = 16;
    int ascent = 13;
    int descent = 3;
};

// Sets the pixel size for lf and gives the cell metrics (g_mu held).
Metrics size_face_locked(FT_Face face, const LOGFONT &lf)
{
    auto *os2 = static_cast<TT_OS2 *>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    double upem = face->units_per_EM ? face->units_per_EM : 2048;
    double asc = os2 ? os2->usWinAscent : face->ascender;
    double desc = os2 ? os2->usWinDescent : -face->descender;
    Metrics m;
    LONG h = lf.lfHeight == 0 ? 16 : lf.lfHeight;
    if (h < 0)
        m.em = -h;
    else
        m.em = static_cast<int>(std::lround(h * upem / (asc + desc)));
    m.em = std::clamp(m.em, 1, 2000);
    FT_Set_Pixel_Sizes(face, 0, m.em);
    m.ascent = static_cast<int>(std::lround(asc * m.em / upem));
    m.descent = static_cast<int>(std::lround(desc * m.em / upem));
    return m;
}

uint32_t to_pixel(COLORREF c)
{
    return static_cast<uint32_t>((GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c));
}

} // namespace

SIZE measure_text(const LOGFONT &font, const std::u32string &text)
{
    std::lock_guard lk(g_mu);
    std::string file;
    FT_Face face = face_for_locked(font, &file);
    if (!face)
        return SIZE{};
    Metrics m = size_face_locked(face, font);
    LONG w = 0;
    for (char32_t cp : visual_order(text)) {
        bool missing;
        FT_Face g = glyph_face_locked(face, font, cp, m.em, &missing);
        if (FT_Load_Char(g, cp, FT_LOAD_DEFAULT | FT_LOAD_TARGET_MONO) == 0)
            w += g->glyph->advance.x >> 6;
    }
    return SIZE{w, m.ascent + m.descent};
}

BOOL draw_text(Surface &s, const TextState &st, int x, int y, const std::u32string &text,
               DrawRecord *rec)
{
    std::lock_guard lk(g_mu);
    std::string file;
    FT_Face face = face_for_locked(st.font, &file);
    if (!face)
        return FALSE;
    Metrics m = size_face_locked(face, st.font);
    rec->file = file;
    rec->pixel_size = m.em;
    uint32_t ink = to_pixel(st.color);
    int pen = x, baseline = y + m.ascent;
    std::lock_guard sl(s.lock());
    auto &px = s.pixels();
    const RECT &clip = st.clip ? *st.clip : RECT{0, 0, s.width(), s.height()};
    const int left = std::max(0, clip.left), top = std::max(0, clip.top);
    const int right = std::min(s.width(), clip.right), bottom = std::min(s.height(), clip.bottom);
    auto put = [&](int px_x, int px_y, uint32_t v) {
        if (px_x >= left && px_y >= top && px_x < right && px_y < bottom)
            px[px_y * s.width() + px_x] = v;
    };
    for (char32_t cp : visual_order(text)) {
        bool missing;
        FT_Face gf = glyph_face_locked(face, st.font, cp, m.em, &missing);
        rec->missing += missing ? 1 : 0;
        if (FT_Load_Char(gf, cp, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0)
            continue;
        FT_GlyphSlot g = gf->glyph;
        int adv = static_cast<int>(g->advance.x >> 6);
        if (st.bk_mode == OPAQUE) {
            uint32_t bk = to_pixel(st.bk);
            for (int yy = y; yy < y + m.ascent + m.descent; yy++)
                for (int xx = pen; xx < pen + adv; xx++)
                    put(xx, yy, bk);
        }
        const FT_Bitmap &b = g->bitmap;
        for (unsigned r = 0; r < b.rows; r++) {
            const unsigned char *row = b.buffer + static_cast<int>(r) * b.pitch;
            for (unsigned c = 0; c < b.width; c++) {
                bool on = b.pixel_mode == FT_PIXEL_MODE_MONO ? (row[c >> 3] >> (7 - (c & 7))) & 1
                                                             : row[c] >= 128;
                if (on)
                    put(pen + g->bitmap_left + static_cast<int>(c),
                        baseline - g->bitmap_top + static_cast<int>(r), ink);
            }
        }
        pen += adv;
    }
    rec->cx = pen - x;
    rec->cy = m.ascent + m.descent;
    return TRUE;
}

} // namespace pcwin::detail

std::u32string pcwin::TextInDrawingOrder(const std::string &text)
{
    return detail::visual_order(Utf8ToCodepoints(text));
}
