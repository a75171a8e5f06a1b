// The statistics window and the about box: their texts by language, the
// figures the timer's refresh shows, the layout by AudioMode, and PNGs of
// both to look at (written to the build tree).
#include "vidora_fixture.h"

#include <vidora/osd_text.h>

#include <algorithm>
#include <regex>

using namespace vidora_test;
using namespace vidora;

namespace
{

std::string artifact(const std::string &name)
{
    return std::string(CAM_BINARY_DIR) + "/" + name;
}

class Dialogs : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        e_.reset();
        SetModalDialogHook(nullptr);
    }
    CSInfoDlg &stats() { return e_->ctrl->statsDlg; }
    // A control made as a page with these parameters makes it.
    void remake(const std::string &language, int audioMode = 1, int showFPS = 1)
    {
        PropertyBag page;
        page.Set("Language", language);
        page.Set("AudioMode", std::to_string(audioMode));
        page.Set("ShowFPS", std::to_string(showFPS));
        e_.reset();
        e_ = std::make_unique<Embedded>(320, 240, page);
    }
    void refresh()
    {
        e_->ctrl->RefreshStatistics();
        PumpPending();
    }

    cam_test::TempRoot root_;
    std::unique_ptr<Embedded> e_ = std::make_unique<Embedded>();
};

// What a person sees wrong in a laid-out dialog, one line each: two
// controls that cover each other more than the template makes them, a
// control the template puts in a group box that stands outside it or on its
// caption, a box lower than a line of its font, a text wider than its
// control.
std::vector<std::string> LayoutFaults(CDialog &d)
{
    struct Shown {
        const DialogItem *item;
        CWnd *wnd;
        RECT rc, design; // laid out, and where the template puts it
    };
    std::vector<Shown> shown;
    for (const DialogItem &it : d.Template().items) {
        CWnd *w = it.id < 0 ? nullptr : d.GetItem(it.id);
        if (!w || !w->IsWindowVisible())
            continue;
        RECT rc;
        GetWindowRect(w->m_hWnd, &rc);
        shown.push_back(
            {&it, w, rc, d.MapDialogRect(RECT{it.x, it.y, it.x + it.cx, it.y + it.cy})});
    }
    std::vector<std::string> faults;
    if (shown.empty())
        return faults;
    HDC dc = GetDC(d.m_hWnd);
    const HGDIOBJ old = SelectObject(dc, shown[0].wnd->GetFontHandle());
    auto extent = [&](const std::string &s) {
        SIZE sz{};
        GetTextExtentPoint32A(dc, s.data(), static_cast<int>(s.size()), &sz);
        return sz;
    };
    const LONG line = extent("Ag").cy;
    auto common = [](const RECT &a, const RECT &b) {
        const LONG w = std::min(a.right, b.right) - std::max(a.left, b.left);
        const LONG h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
        return w > 0 && h > 0 ? w * h : 0;
    };
    auto cut = [](const std::string &id, const std::string &text) {
        std::string fault = id;
        fault.append(" cuts \"").append(text).append("\"");
        return fault;
    };
    auto within = [](const RECT &in, const RECT &out) {
        return in.left >= out.left && in.right <= out.right && in.top >= out.top &&
               in.bottom <= out.bottom;
    };
    auto group = [](const Shown &s) {
        return std::string(s.item->className) == "Button" &&
               (s.item->style & BS_TYPEMASK) == BS_GROUPBOX;
    };
    for (size_t i = 0; i < shown.size(); i++) {
        const Shown &a = shown[i];
        const std::string id = std::to_string(a.item->id), text = a.wnd->GetWindowText();
        const std::string cls = a.item->className;
        for (size_t j = i + 1; j < shown.size(); j++) {
            const Shown &b = shown[j];
            if (!group(a) && !group(b) && common(a.rc, b.rc) > common(a.design, b.design))
                faults.push_back(id + " and " + std::to_string(b.item->id) + " cover each other");
        }
        if (group(a)) {
            for (const Shown &in : shown)
                if (!group(in) && within(in.design, a.design) &&
                    (!within(in.rc, a.rc) || in.rc.top < a.rc.top + line))
                    faults.push_back(std::to_string(in.item->id) + " is not inside group " + id);
            if (extent(text).cx + 10 > a.rc.width())
                faults.push_back("group " + id + " cuts its caption");
        } else if (cls == "Edit" || cls == "Static") {
            if (a.rc.bottom - a.rc.top < line + (cls == "Edit" ? 2 : 0))
                faults.push_back(id + " is lower than a line");
            if (extent(text).cx > a.rc.width() - (cls == "Edit" ? 6 : 0))
                faults.push_back(cut(id, text));
        } else if (extent(text).cx + 6 > a.rc.width() || a.rc.height() < line + 4) {
            faults.push_back(cut(id, text));
        }
    }
    SelectObject(dc, old);
    ReleaseDC(d.m_hWnd, dc);
    return faults;
}

TEST_F(Dialogs, StatisticsShowTheStreamsFigures)
{
    ASSERT_EQ(e_->call("Statistic", {Variant::Bool(true)}), S_OK);
    ASSERT_TRUE(stats().m_hWnd);
    const HWND first = stats().m_hWnd;
    e_->call("Statistic", {Variant::Bool(true)}); // still one window
    EXPECT_EQ(stats().m_hWnd, first);
    EXPECT_EQ(GetParent(first), 0u);
    EXPECT_EQ(stats().GetWindowText(), "Statistics Information");
    // Before the first refresh every value reads " - " and the labels are
    // still empty.
    EXPECT_EQ(stats().GetDlgItemText(203), " - ");
    EXPECT_EQ(stats().GetDlgItemText(239), "");
    EXPECT_EQ(e_->ctrl->session.statisticsOpenMark.load(), 1);

    StreamStatistics &st = e_->ctrl->session.stats;
    st.videoCodec = 102;
    st.pictureWidth = 1280;
    st.pictureHeight = 720;
    st.averageFrameRate = 24.6f;
    st.bytesLastSecond = 250000;
    st.totalFrames = (uint64_t{1} << 32) + 4321;
    e_->ctrl->tickCount = 93784;
    refresh();
    const std::pair<int, const char *> shown[] = {
        {203, "H.264"},  {204, "1280x720"},    {207, "25"},      {208, "2000 Kbps"},
        {211, "4321"},   {217, "1D 02:03:04"}, {229, " - "},     {210, " - "},
        {239, "Format"}, {231, "Image"},       {247, "Elapsed"},
    };
    for (auto [id, text] : shown)
        EXPECT_EQ(stats().GetDlgItemText(id), text) << id;
    st.audioCodec = 0;
    st.audioBitRate = 64000;
    e_->ctrl->tickCount = 30 * 86400;
    refresh();
    EXPECT_EQ(stats().GetDlgItemText(229), "G.711");
    EXPECT_EQ(stats().GetDlgItemText(210), "64000 bps");
    EXPECT_EQ(stats().GetDlgItemText(217), "30D 00:00:00");
    EXPECT_TRUE(stats().WritePng(artifact("vidora-statistics.png")));
    RECT with;
    GetWindowRect(stats().m_hWnd, &with);
    EXPECT_EQ(with.height(), 370);

    // The close box: the control is told and the window goes.
    stats().SendMessage(WM_CLOSE);
    PumpPending();
    EXPECT_EQ(stats().m_hWnd, 0u);
    EXPECT_EQ(stats().StatisticsShownFlag.load(), 0);
    EXPECT_EQ(e_->ctrl->session.statisticsOpenMark.load(), 0);
    e_->call("Statistic", {Variant::Bool(false)}); // nothing open: nothing happens

    // Without audio the window is 80 pixels shorter and has no audio group;
    // in German its title is its own from the start.
    remake("German", 0);
    e_->call("Statistic", {Variant::Bool(true)});
    RECT without;
    GetWindowRect(stats().m_hWnd, &without);
    EXPECT_EQ(without.height(), 290);
    EXPECT_FALSE(stats().GetItem(237)->IsWindowVisible());
    EXPECT_EQ(stats().GetWindowText(), "Statistiken");
    refresh();
    EXPECT_EQ(stats().GetDlgItemText(247), "verstrichen");
    EXPECT_TRUE(stats().WritePng(artifact("vidora-statistics-german-no-audio.png")));
}

// Every row of the statistics window stands where the template puts it and
// each label and figure lies inside its box, with and without the audio and
// frame-rate rows, for the longest figures a session shows.
TEST_F(Dialogs, StatisticsLayOutAsTheirTemplateSays)
{
    const struct {
        int audio, fps;
    } cases[] = {{1, 1}, {0, 1}, {1, 0}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "AudioMode " << c.audio << ", ShowFPS " << c.fps);
        remake("English", c.audio, c.fps);
        e_->call("Statistic", {Variant::Bool(true)});
        StreamStatistics &st = e_->ctrl->session.stats;
        st.videoCodec = 102;
        st.pictureWidth = 1920;
        st.pictureHeight = 1072;
        st.averageFrameRate = 30.0f;
        st.bytesLastSecond = 1250000;
        st.totalFrames = 4294967295u;
        st.audioCodec = 103;
        st.audioBitRate = 128000;
        e_->ctrl->tickCount = 99 * 86400 + 86399;
        refresh();
        EXPECT_EQ(LayoutFaults(stats()), std::vector<std::string>{});
    }
    EXPECT_TRUE(stats().WritePng(artifact("vidora-statistics-no-audio-no-fps.png")));
}

// What is wrong with how a box shows its text, one line each: a line that
// breaks a word which would fit the box alone, or a line wider than the
// box that is not one such word (a word wider than the box breaks where the
// box ends, and a text with more lines than the box holds is cut, as on
// Windows).
std::vector<std::string> WordFaults(const std::string &text, const std::vector<DrawRecord> &lines,
                                    int width, HDC dc)
{
    auto extent = [&](const std::string &w) {
        SIZE sz{};
        GetTextExtentPoint32A(dc, w.data(), static_cast<int>(w.size()), &sz);
        return static_cast<int>(sz.cx);
    };
    std::vector<std::string> words;
    for (size_t at = 0; at <= text.size();) {
        size_t end = std::min(text.find_first_of(" \n", at), text.size());
        if (end > at)
            words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    auto wide = [&](const std::string &w) { return extent(w) > width; };
    // Each word of a line is one of the text's, but at the line's ends,
    // where a word wider than the box may have broken.
    auto wholeWords = [&](std::string l) {
        std::vector<std::string> toks;
        for (size_t at = 0; at <= l.size();) {
            size_t end = std::min(l.find(' ', at), l.size());
            toks.push_back(l.substr(at, end - at));
            at = end + 1;
        }
        for (size_t i = 0; i < toks.size(); i++) {
            const std::string &t = toks[i];
            bool ok = false;
            for (const std::string &w : words)
                ok |= t == w ||
                      (i == 0 && wide(w) && w.size() >= t.size() &&
                       w.compare(w.size() - t.size(), t.size(), t) == 0) ||
                      (i + 1 == toks.size() && wide(w) && w.rfind(t, 0) == 0) ||
                      (toks.size() == 1 && wide(w) && w.find(t) != std::string::npos);
            if (!ok)
                return false;
        }
        return true;
    };
    std::vector<std::string> faults;
    for (const DrawRecord &r : lines) {
        const std::string &l = r.text;
        const bool ellipsis = l.size() >= 3 && l.compare(l.size() - 3, 3, "…") == 0;
        const bool inside = r.x >= 0 && r.x + r.cx <= width;
        bool wideWord = false;
        if (l.find(' ') == std::string::npos)
            for (const std::string &w : words)
                wideWord |= w.find(l) != std::string::npos && wide(w);
        if (!wholeWords(l) && !ellipsis)
            faults.push_back(std::string("\"")
                                 .append(l)
                                 .append("\" of \"")
                                 .append(text)
                                 .append("\" breaks a word that fits"));
        if (!inside && !wideWord)
            faults.push_back(std::string("\"")
                                 .append(l)
                                 .append("\" of \"")
                                 .append(text)
                                 .append("\" runs past its box"));
    }
    return faults;
}

// The text lines drawn on a window's own pixels since the log was cleared.
std::vector<DrawRecord> LinesOn(HWND h)
{
    HDC dc = GetDC(h);
    const uint64_t serial = GetDCSurface(dc)->serial();
    ReleaseDC(h, dc);
    std::vector<DrawRecord> out;
    for (const DrawRecord &r : GetDrawLog())
        if (r.kind == DrawRecord::Kind::Text && r.surface == serial)
            out.push_back(r);
    return out;
}

// In every language the viewer speaks, the labels and group captions of
// the statistics window and the captions of the snapshot and record panels'
// buttons keep to their boxes, broken between words.
TEST_F(Dialogs, EveryLanguagesWordsStayInTheirBoxes)
{
    size_t count = 0;
    const LanguageTexts *all = AllLanguages(&count);
    ASSERT_EQ(count, 20u);
    for (size_t i = 0; i < count; i++) {
        const LanguageTexts &lang = all[i];
        SCOPED_TRACE(lang.language);
        remake(lang.language);
        e_->call("Statistic", {Variant::Bool(true)});
        refresh();
        ClearDrawLog();
        stats().Render();
        for (const DialogItem &it : stats().Template().items) {
            CWnd *w = it.id < 0 ? nullptr : stats().GetItem(it.id);
            if (!w || !w->IsWindowVisible() || std::string(it.className) == "Edit")
                continue;
            RECT rc;
            GetWindowRect(w->m_hWnd, &rc);
            HDC dc = GetDC(w->m_hWnd);
            const HGDIOBJ old = SelectObject(dc, w->GetFontHandle());
            const std::vector<DrawRecord> lines = LinesOn(w->m_hWnd);
            EXPECT_FALSE(lines.empty()) << it.id << " shows nothing";
            for (const std::string &f : WordFaults(w->GetWindowText(), lines, rc.width(), dc))
                ADD_FAILURE() << it.id << ": " << f;
            SelectObject(dc, old);
            ReleaseDC(w->m_hWnd, dc);
        }
        if (std::string(lang.language) == "German" || std::string(lang.language) == "Russian") {
            EXPECT_TRUE(stats().WritePng(
                artifact(std::string("vidora-statistics-") + lang.language + ".png")));
        }
        e_->call("Statistic", {Variant::Bool(false)});

        // The panels' buttons, with the record button's text while recording.
        CVexorCtrl &c = *e_->ctrl;
        c.SendMessage(WM_COMMAND, 32773); // the snapshot panel lays its buttons out
        c.SendMessage(WM_COMMAND, 32768); // and the record panel its own
        c.recordButton.SetWindowText(lang.recordRunning);
        for (CButton *b : {&c.snapshotButton, &c.snapBrowse, &c.recordButton, &c.recBrowse}) {
            b->ShowWindow(SW_SHOW);
            ClearDrawLog();
            b->Invalidate(TRUE);
            PumpPending();
            RECT rc;
            GetWindowRect(b->m_hWnd, &rc);
            HDC dc = GetDC(b->m_hWnd);
            const HGDIOBJ old = SelectObject(dc, b->GetFontHandle());
            const std::vector<DrawRecord> lines = LinesOn(b->m_hWnd);
            EXPECT_FALSE(lines.empty()) << b->GetWindowText() << " shows nothing";
            // Inside the button's 2-pixel edges.
            std::vector<DrawRecord> shifted = lines;
            for (DrawRecord &r : shifted)
                r.x -= 2;
            for (const std::string &f : WordFaults(b->GetWindowText(), shifted, rc.width() - 4, dc))
                ADD_FAILURE() << f;
            SelectObject(dc, old);
            ReleaseDC(b->m_hWnd, dc);
        }
    }
}

TEST_F(Dialogs, StatisticsNameEveryCodec)
{
    e_->call("Statistic", {Variant::Bool(true)});
    StreamStatistics &st = e_->ctrl->session.stats;
    const struct {
        uint8_t video, audio;
        const char *videoText, *audioText;
    } cases[] = {{26, 98, "MJPEG", "G.726"},
                 {96, 101, "MPEG4", "AMR"},
                 {255, 103, " - ", "AAC"},
                 {7, 7, "Unknown", "Unknown"}};
    for (const auto &c : cases) {
        st.videoCodec = c.video;
        st.audioCodec = c.audio;
        refresh();
        EXPECT_EQ(stats().GetDlgItemText(203), c.videoText);
        EXPECT_EQ(stats().GetDlgItemText(229), c.audioText);
    }
}

TEST_F(Dialogs, AboutBoxSpeaksTheControlsLanguage)
{
    struct Case {
        const char *language, *title, *label;
    } cases[] = {{"English", "About", "Build Time:"}, {"German", "Über", "Erstellungszeit:"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.language);
        remake(c.language);
        std::string title, stamp, ok;
        SetModalDialogHook([&](CDialog &d) {
            title = d.GetWindowText();
            stamp = d.GetDlgItemText(225);
            ok = d.GetDlgItemText(IDOK);
            EXPECT_EQ(LayoutFaults(d), std::vector<std::string>{});
            EXPECT_EQ(GetParent(d.m_hWnd), e_->ctrl->m_hWnd);
            EXPECT_TRUE(d.WritePng(artifact(std::string("vidora-about-") + c.language + ".png")));
            return IDOK;
        });
        ASSERT_EQ(e_->call("AboutBox", {}), S_OK);
        EXPECT_EQ(title, c.title);
        EXPECT_TRUE(std::regex_match(
            stamp,
            std::regex(std::string(c.label) + R"([A-Z][a-z]{2} [ 0-9]\d \d{4}  \d\d:\d\d:\d\d)")))
            << stamp;
        EXPECT_EQ(ok, "OK");
    }
}

} // namespace
