// The language tables and the placement of the on-screen message.
#include <vidora/osd_text.h>
#include <vidora/vidora_ctrl.h>

#include <algorithm>
#include <iterator>

namespace vidora
{

namespace
{

// clang-format off
constexpr LanguageTexts kLanguages[] = {
//  Language, key,
//  volume caption, speaker, mute, zoom caption,
//  snapshot caption, button, browse, record caption, idle, recording, browse,
//  menu: zoom, snapshot, record, volume, statistics, About; context menu statistics
    {"TC", "ResourceTC.DLL", "音量", "擴音器", "靜音", "數位變焦", "拍照", "拍照", "瀏覽", "錄影", "錄影", "停止", "瀏覽", "數位變焦", "拍照", "錄影", "音量", "統計", "關於", "統計資訊"},
    {"Japanese", "ResourceJapanese.DLL", "音量", "スピーカー", "ミュート", "デジタルズーム", "スナップショット", "スナップショット", "ブラウザ", "録画", "録画", "停止", "ブラウザ", "デジタルズーム", "スナップショット", "録画", "音量", "状態", "バージョン", "状態の表示"},
    {"French", "ResourceFrench.DLL", "volume", "haut-parleur", "silence", "zoom digital", "photo instantanée", "photo instantanée", "navigateur", "enregistrer", "enregistrer", "arrêt enregistrement", "navigateur", "zoom digital", "photo instantanée", "enregistrer", "volume", "statistique", "à propos de", "statistique information"},
    {"Korean", "ResourceKorea.DLL", "음량", "스피커", "음소거", "디지털줌", "스냅샷", "스냅샷", "브라우저", "녹화", "녹화시작", "녹화정지", "브라우저", "디지털줌", "스냅샷", "녹화", "음량", "상태표시", "대하여", "상태표시"},
    {"Czech", "ResourceCzech.DLL", "Hlasitost", "Reproduktor", "Ztlumit", "Digitální zoom", "Snapshot", "Snapshot", "Prohlížeč", "Nahrávat", "Nahrávat", "Ukončit nahrávání", "Prohlížeč", "Digitální zoom", "Snapshot", "Nahrávat", "Hlasitost", "Statistické", "O softwaru", "Statistické informace"},
    {"Portuguese", "ResourcePortuguese.DLL", "Volume", "Alto-falante", "Mudo", "Digital Zoom", "Instantâneo", "Instantâneo", "Navegador", "Gravação", "Gravação", "Parar Gravação", "Navegador", "Digital Zoom", "Instantâneo", "Gravação", "Imagem", "Estatistica", "Acerca", "Informação Estatistica"},
    {"Spanish", "ResourceSpanish.DLL", "volúmen", "altavoz", "mute", "zoom digital", "snapshot", "snapshot", "buscador", "grabando", "grabando", "Parar de grabar", "buscador", "zoom digital", "snapshot", "grabando", "volúmen", "estática", "sobre", "información estática"},
    {"Polish", "ResourcePolish.DLL", "Głośność", "Głośnik", "Wycisz", "Zoom Cyfrowy", "Zdjęcie", "Zdjęcie", "Przeglądarka", "Nagrywanie", "Nagrywanie", "Zatrzymaj Nagrywanie", "Przeglądarka", "Zoom Cyfrowy", "Zdjęcie", "Nagrywanie", "Głośność", "Statystyki", "około", "Statystyki"},
    {"Croatian", "ResourceCroatian.DLL", "Jačina zvuka", "Zvučnik", "Mute", "Digital Zoom", "Fotografija", "Fotografija", "Preglednik", "Snimaj", "Snimaj", "Prestanak snimanja", "Preglednik ", "Digital Zoom", "Fotografija", "Snimaj", "Jačina zvuka", "Statistička", "O", "Statistička informacija"},
    {"German", "ResourceGerman.DLL", "Lautstärke", "Lautsprecher", "Stumm", "Digitalzoom", "Schappschuss", "Schappschuss", "Browser", "Aufnahme", "Aufnahme", "Aufnahme stoppen", "Browser", "Digitalzoom", "Schappschuss", "Aufnahme", "Lautstärke", "Statistiken", "Über", "Statistiken"},
    {"Hungarian", "ResourceHungarian.DLL", "Hangerő", "Hangszóró", "Némítás", "Digitális zoom", "Pillanatkép", "Pillanatkép", "Kereső", "Rögzítés", "Rögzítés", "Rögz.Leállít", "Kereső", "Digitális zoom", "Pillanatkép", "Rögzítés", "Hangerő", "Statisztika", "Névjegy", "Statisztika"},
    {"Ex-YU", "ResourceExYU.DLL", "Glasnoća", "Zvučnik", "Tišina", "Digitalni Zum", "Snimak", "Snimak", "Pretraživač", "Snimanje", "Snimanje", "Stop Snimanje", "Pretraživač", "Digitalni Zum", "Snimak", "Snimanje", "Glasnoća", "Statistika", "Objašnjenje", "Statistika"},
    {"Persian", "ResourcePersian.DLL", "                              درجه", "بلندگو", "بی صدا", "             بزرگنمایی دیجیتال", "                    عکس فوری", "عکس فوری", "مرورگر", "                              ضبط", "ضبط", "توقف ضبط كردن", "مرورگ", "بزرگنمایی دیجیتال", "     عکس فوری", "           ضبط", "           درجه", "اطلاعات مشخصه ه", "         درباره...", "اطلاعات آماري مشخصه ه"},
    {"Finnish", "ResourceFinnish.DLL", "Ääni", "Kaiutin", "Mykistys", "Digitaalinen zoom", "Tilannekuva", "Tilannekuva", "Selain", "Nauhoitus", "Nauhoitus", "Pysäytä", "Selain", "Digitaalinen zoom", "Tilannekuva", "Nauhoitus", "Ääni", "Tilastotiedot", "Tietoja", "Tilastotiedot"},
    {"SC", "ResourceSC.DLL", "音量", "扬声器", "静音", "电子变焦", "抓图", "抓图", "浏览", "录像", "录像", "停止", "浏览", "电子变焦", "抓图", "录像", "音量", "参数", "关于", "参数显示"},
    {"Russian", "ResourceRussian.DLL", "Звук", "Рупор", "Отключить звук", "Цифровой Зум", "Стоп-Кадр", "Стоп-Кадр", "Браузер", "Запись", "Запись", "Остановка Записи", "Браузер", "Цифровой Зум", "Стоп-Кадр", "Запись", "Звук", "Статистическая информация", "Об", "Статистическая информация"},
    {"Greek", "ResourceGreek.DLL", "Ένταση ήχου", "Ηχείο", "Σίγαση", "Ψηφιακό ζουμ", "Στιγμιότυπο", "Στιγμιότυπο", "Αναζήτηση", "Εγγραφή", "Εγγραφή", "SΛήξη εγγραφής", "Αναζήτηση", "Ψηφιακό ζουμ", "Στιγμιότυπο", "Εγγραφή", "Ένταση ήχου", "Στατιστικά", "Περί", "Στατιστικά"},
    {"Portuguese_Br", "Portuguese_Br.DLL", "Volume", "Alto-Falante", "Mudo", "Zoom Digital", "Foto", "Foto", "Abrir", "Gravação", "Gravação", "Parar Gravação", "Abrir", "Zoom Digital", "Foto", "Gravação", "Volume", "Estatísticas", "Sobre", "Estatísticas"},
    {"Danish", "Danish.DLL", "Lydstyrke", "Højttaler", "Lydløs", "Digitalt zoom", "Snapshot", "Snapshot", "Browse", "Optagelse", "Optagelse", "Stop optagelse", "Browse", "Digitalt zoom", "Snapshot", "Optagelse", "Lydstyrke", "Statistik", "Om", "Statistik"},
    {"English", "ResourceEnglish.DLL", "Volume", "Speaker", "Mute", "Digital Zoom", "Snapshot", "Snapshot", "Browser", "Record", "Record", "Stop Rec", "Browse", "Digital Zoom", "Snapshot", "Record", "Volume", "Statistics", "About", "Statistic Information"},
};
// clang-format on

// English is the last row and every fallback.
const LanguageTexts &kEnglish = kLanguages[std::size(kLanguages) - 1];

} // namespace

// Exact, case-sensitive match on the language name. "German" gives "ResourceGerman.DLL", while
// "german" or an unknown name gives the English key.
std::string LanguageKeyFor(const std::string &language)
{
    for (const LanguageTexts &t : kLanguages)
        if (language == t.language)
            return t.key;
    return kEnglish.key;
}

// Looks up a row by its key; an unknown key yields the English row, so callers always get a full
// set of texts.
const LanguageTexts &TextsFor(const std::string &languageKey)
{
    for (const LanguageTexts &t : kLanguages)
        if (languageKey == t.key)
            return t;
    return kEnglish;
}

// Hands out the whole static table and its row count; the rows live for the whole program.
const LanguageTexts *AllLanguages(size_t *count)
{
    *count = std::size(kLanguages);
    return kLanguages;
}

// Picks a font size by the picture width, then roughly centres the text. Take w 352, h 288 and 9
// characters: the 320 step gives 148 tenths and 16 pixels, so the text is 144 wide. That gives x =
// (352-144)/2+10 = 114 and y = (288-40)/2 = 124.
OsdTextPlacement OsdTextPlacementFor(int w, int h, size_t length)
{
    // Font size and an estimate of one character's width, by the width.
    struct Step {
        // pointTenths is in tenths of a point, as CreatePointFont expects.
        int minWidth, pointTenths, charWidth;
    };
    // The steps are ordered widest first and the loop stops at the first one that fits. A width
    // under 190 keeps the defaults of 70 tenths and 8 pixels.
    static constexpr Step steps[] = {{640, 218, 20}, {320, 148, 16}, {200, 90, 12}, {190, 88, 11}};
    int tenths = 70, c = 8;
    for (const Step &s : steps) {
        if (w >= s.minWidth) {
            tenths = s.pointTenths;
            c = s.charWidth;
            break;
        }
    }
    // The product is taken in long long, so a very long text cannot overflow the multiplication.
    const long long textWidth = static_cast<long long>(c) * static_cast<long long>(length);
    // Text wider than the picture starts at x 10; every text is shifted right by 10.
    const int x = static_cast<int>(std::max(0LL, w - textWidth) / 2) + 10;
    // y centres a 40-pixel band, and a height under 40 gives 0.
    const int y = std::max(0, h - 40) / 2;
    return {tenths, x, y};
}

// Renders the message once into an off-screen bitmap the size recorded for the OSD, using a font
// sized by OsdTextPlacementFor. The previous OSD DC, bitmap and font are thrown away first.
// Afterwards it marks the OSD as shown and invalidates that area.
void CVexorCtrl::ShowOsdText(const std::string &text, COLORREF color)
{
    // The size the control had when the window was made or at the last Stop.
    const int w = osdWidth_, h = osdHeight_;
    const OsdTextPlacement at = OsdTextPlacementFor(w, h, text.size());
    {
        std::lock_guard lk(display.mu);
        if (display.osdDC.m_hDC) {
            // The stock font goes back into the old DC before it is deleted, so the old OSD font
            // is no longer selected when it is deleted just below.
            SelectObject(display.osdDC.m_hDC, GetStockObject(SYSTEM_FONT));
            display.osdDC.DeleteDC();
        }
        display.osdBitmap.DeleteObject();
        display.osdFont.DeleteObject();
        display.osdFont.CreatePointFont(at.pointTenths, "Courier New Bold", display.windowDC.m_hDC);
    }
    if (!display.windowDC.m_hDC)
        MessageBoxA(m_hWnd, "mydc.display_dc.GetSafeHdc()==NULL 444 ", "", MB_OK);
    {
        std::lock_guard lk(display.mu);
        display.osdDC.CreateCompatibleDC(&display.windowDC);
        // Each side is at least 1, so a zero control size still gives a bitmap.
        display.osdBitmap.CreateCompatibleBitmap(display.windowDC.m_hDC, std::max(w, 1),
                                                 std::max(h, 1));
        display.osdDC.SelectObject(&display.osdBitmap);
        // With a transparent background only the glyphs are written into the bitmap.
        display.osdDC.SetBkMode(TRANSPARENT);
        display.osdDC.SelectObject(&display.osdFont);
        display.osdDC.SetTextColor(color);
        display.osdDC.TextOut(at.x, at.y, text);
    }
    display.osdShown = 1;
    RECT rc{0, 0, w, h};
    // Invalidates the whole OSD area and erases it, so it is repainted with the new text.
    InvalidateRect(&rc, TRUE);
}

void CVexorCtrl::UpdateLanguageKey()
{
    // An unknown language name leaves the English key; the menus then take their texts and the
    // Persian layout rule from this key.
    languageKey_ = LanguageKeyFor(language);
}

} // namespace vidora
