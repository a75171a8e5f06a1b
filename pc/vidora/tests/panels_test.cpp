// The tool strip: the tool menu as the settings and the language make it,
// the picture's context menu, the panels the commands open, and the volume
// slider and mute button as the user works them.
#include "vidora_fixture.h"

#include <vidora/dialogs.h>
#include <vidora/osd_text.h>

#include <pcwin/menu.h>
#include <pcwin/winmm.h>

#include <cam_test/root.h>

using namespace pcwin;
using namespace vidora;
using vidora_test::Embedded;
using vidora_test::reg_dword;

namespace
{

// The items of a menu as "id kind": o owner-drawn, p plain, * checked;
// "-" a separator.
std::string Describe(const std::vector<MenuItem> &items)
{
    std::string out;
    for (const MenuItem &m : items) {
        if (!out.empty())
            out += ' ';
        if (m.flags & MF_SEPARATOR) {
            out += '-';
            continue;
        }
        out += std::to_string(m.id);
        out += (m.flags & MF_OWNERDRAW) ? 'o' : 'p';
        if (m.flags & MF_CHECKED)
            out += '*';
    }
    return out;
}

// Opens the tool button's menu and picks `pick` (0: dismisses it).
PopupShown OpenToolMenu(Embedded &e, UINT pick = 0)
{
    PopupShown shown;
    int times = 0;
    SetTrackPopupMenuHook([&](const PopupShown &p) {
        shown = p;
        times++;
        return pick;
    });
    SendMessage(e.ctrl->m_hWnd, WM_COMMAND, IDC_TOOL_BUTTON, 0);
    SetTrackPopupMenuHook(nullptr);
    PumpPending();
    EXPECT_EQ(times, 1);
    return shown;
}

PropertyBag Bag(std::initializer_list<std::pair<const char *, const char *>> values)
{
    PropertyBag bag;
    for (const auto &[k, v] : values)
        bag.Set(k, v);
    return bag;
}

} // namespace

TEST(ToolMenu, ItemsFollowTheSettingsAndTheLanguage)
{
    struct Case {
        const char *what;
        PropertyBag params;
        UINT openCommand;    // a panel opened before the menu (0: none)
        bool statisticsOpen; // the statistics window is open
        const char *items;
    } cases[] = {
        {"everything on", Bag({{"StretchToFit", "0"}}), 0, false,
         "32772o 32773o 32768o 32769o - 1000o 1001o"},
        {"StretchToFit: no digital zoom", Bag({{"StretchToFit", "1"}}), 0, false,
         "32773o 32768o 32769o - 1000o 1001o"},
        {"AudioMode off: no volume", Bag({{"StretchToFit", "0"}, {"AudioMode", "0"}}), 0, false,
         "32772o 32773o 32768o - 1000o 1001o"},
        {"statistics disabled", Bag({{"StretchToFit", "0"}, {"EnableStastics", "0"}}), 0, false,
         "32772o 32773o 32768o 32769o - 1001o"},
        {"Persian: plain items", Bag({{"StretchToFit", "0"}, {"Language", "Persian"}}), 0, false,
         "32772p 32773p 32768p 32769p - 1000p 1001p"},
        {"the open panel is checked", Bag({{"StretchToFit", "0"}}), 32773, false,
         "32772o 32773o* 32768o 32769o - 1000o 1001o"},
        {"the volume panel is checked", Bag({{"StretchToFit", "1"}}), 32769, false,
         "32773o 32768o 32769o* - 1000o 1001o"},
        {"the open statistics window is checked", Bag({{"StretchToFit", "1"}}), 0, true,
         "32773o 32768o 32769o - 1000o* 1001o"},
        {"Persian with the statistics window open", Bag({{"Language", "Persian"}}), 32769, true,
         "32773p 32768p 32769p* - 1000p* 1001p"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cam_test::TempRoot root;
        Embedded e(320, 240, c.params);
        if (c.openCommand)
            SendMessage(e.ctrl->m_hWnd, WM_COMMAND, c.openCommand, 0);
        if (c.statisticsOpen) {
            ASSERT_EQ(e.call("Statistic", {Variant::Bool(true)}), S_OK);
        }
        const PopupShown shown = OpenToolMenu(e);
        EXPECT_EQ(Describe(shown.items), c.items);
        EXPECT_EQ(shown.owner, e.ctrl->m_hWnd);
    }
}

// The check goes when the statistics window closes.
TEST(ToolMenu, StatisticsCheckFollowsTheWindow)
{
    cam_test::TempRoot root;
    Embedded e(320, 240, Bag({{"StretchToFit", "1"}}));
    ASSERT_EQ(e.call("Statistic", {Variant::Bool(true)}), S_OK);
    EXPECT_EQ(Describe(OpenToolMenu(e).items), "32773o 32768o 32769o - 1000o* 1001o");
    ASSERT_EQ(e.call("Statistic", {Variant::Bool(false)}), S_OK);
    EXPECT_EQ(Describe(OpenToolMenu(e).items), "32773o 32768o 32769o - 1000o 1001o");
}

// Persian items carry their texts with the leading spaces; a second opening
// is built afresh from the settings of the moment, not appended to the first.
TEST(ToolMenu, PersianTextsAndRebuilding)
{
    cam_test::TempRoot root;
    Embedded e(320, 240, Bag({{"StretchToFit", "1"}, {"Language", "Persian"}}));
    PopupShown shown = OpenToolMenu(e);
    ASSERT_EQ(shown.items.size(), 6u);
    EXPECT_EQ(shown.items[0].text, "     عکس فوری");
    EXPECT_EQ(shown.items[1].text, "           ضبط");
    EXPECT_TRUE(shown.items[0].wide);

    e.put("AudioMode", Variant::Bool(false));
    shown = OpenToolMenu(e);
    EXPECT_EQ(Describe(shown.items), "32773p 32768p - 1000p 1001p");
}

// Picking a panel from the menu opens it; picking it again closes it, and
// the snapshot panel replaces the volume panel's children.
TEST(ToolMenu, PickedPanelsOpenAndClose)
{
    cam_test::TempRoot root;
    Embedded e(320, 240, Bag({{"StretchToFit", "0"}}));
    CVexorCtrl &c = *e.ctrl;
    OpenToolMenu(e, 32769);
    EXPECT_EQ(c.display.toolPanelMode, 1);
    EXPECT_TRUE(c.volumeSlider.IsWindowVisible());
    EXPECT_TRUE(c.muteButton.IsWindowVisible());
    OpenToolMenu(e, 32773);
    EXPECT_EQ(c.display.toolPanelMode, 5);
    EXPECT_FALSE(c.volumeSlider.IsWindowVisible());
    EXPECT_FALSE(c.muteButton.IsWindowVisible());
    EXPECT_TRUE(c.snapshotButton.IsWindowVisible());
    RECT r{};
    GetWindowRect(c.MyEdit_Snap.m_hWnd, &r);
    EXPECT_EQ(r.left, 325);
    EXPECT_EQ(r.top, 144);
    EXPECT_EQ(r.right, 465);
    EXPECT_EQ(r.bottom, 173);
    OpenToolMenu(e, 32773);
    EXPECT_EQ(c.display.toolPanelMode, 0);
    EXPECT_FALSE(c.snapshotButton.IsWindowVisible());
}

// Stop takes the open panel off the screen with the picture and forgets its
// mode, so "No Signal" is not drawn beside a volume panel.
TEST(ToolMenu, StopHidesThePanelAndClearsItsMode)
{
    cam_test::TempRoot root;
    Embedded e(320, 240, Bag({{"StretchToFit", "0"}}));
    CVexorCtrl &c = *e.ctrl;
    OpenToolMenu(e, 32769);
    ASSERT_EQ(c.display.toolPanelMode, 1);
    ASSERT_TRUE(c.volumeSlider.IsWindowVisible());
    c.playing = 1; // a session without a thread: Stop has nothing to wait for
    c.Stop();
    PumpPending();
    EXPECT_EQ(c.playing, 0);
    EXPECT_EQ(c.display.toolPanelMode, 0);
    EXPECT_FALSE(c.volumeSlider.IsWindowVisible());
    EXPECT_FALSE(c.muteButton.IsWindowVisible());
    EXPECT_FALSE(c.speakerLabel.IsWindowVisible());
    EXPECT_FALSE(c.toolButton.IsWindowVisible());
}

TEST(ContextMenu, StatisticsEntryInsideThePictureOnly)
{
    struct Case {
        const char *what;
        const char *enable;
        bool statisticsOpen;
        int x, y;
        int shownTimes;
        const char *items;
    } cases[] = {
        {"inside", "1", false, 100, 100, 1, "1000p"},
        {"the statistics window open: checked", "1", true, 100, 100, 1, "1000p*"},
        {"statistics disabled: an empty menu", "0", true, 100, 100, 1, ""},
        {"right of the picture", "1", false, 320, 100, 0, ""},
        {"below the picture", "1", false, 100, 240, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cam_test::TempRoot root;
        Embedded e(320, 240, Bag({{"EnableStastics", c.enable}}));
        if (c.statisticsOpen) {
            ASSERT_EQ(e.call("Statistic", {Variant::Bool(true)}), S_OK);
        }
        int times = 0;
        PopupShown shown;
        SetTrackPopupMenuHook([&](const PopupShown &p) {
            shown = p;
            times++;
            return 0u;
        });
        SendMessage(e.ctrl->m_hWnd, WM_CONTEXTMENU, 0, MAKELPARAM(c.x, c.y));
        SetTrackPopupMenuHook(nullptr);
        EXPECT_EQ(times, c.shownTimes);
        EXPECT_EQ(Describe(shown.items), c.items);
        if (times) {
            EXPECT_EQ(shown.flags & TPM_RIGHTBUTTON, TPM_RIGHTBUTTON);
        }
    }
}

// The user drags the volume slider's thumb to the middle and lets go; the
// mute button is pressed. Both settings are kept, the volume reaches the
// open wave device on both channels.
TEST(VolumePanel, SliderReleaseAndMute)
{
    cam_test::TempRoot root;
    ASSERT_TRUE(SetWaveOutDevice("wav:" + root.path("/speaker.wav")));
    {
        Embedded e(320, 240, Bag({{"StretchToFit", "0"}}));
        CVexorCtrl &c = *e.ctrl;
        ASSERT_EQ(e.call("Volume", {Variant::Bool(true)}), S_OK);
        EXPECT_TRUE(c.volumeSlider.IsWindowVisible());
        int16_t pcm[160] = {};
        c.audioPlayback.Play(sizeof pcm, pcm, 0);
        ASSERT_TRUE(c.audioPlayback.IsOpen());

        // The user's last setting was 20.
        c.volumeSlider.SetPos(20);
        c.OnSliderReleased(nullptr, nullptr);
        HWND s = c.volumeSlider.m_hWnd;
        RECT thumb{};
        c.volumeSlider.GetThumbRect(&thumb);
        const int y = (thumb.top + thumb.bottom) / 2;
        SendMessage(s, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(c.volumeSlider.PointOf(20), y));
        SendMessage(s, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(c.volumeSlider.PointOf(50), y));
        EXPECT_EQ(c.volumeSlider.GetPos(), 50);
        EXPECT_EQ(reg_dword("VOLUME"), 20); // nothing is kept before the release
        SendMessage(s, WM_LBUTTONUP, 0, MAKELPARAM(c.volumeSlider.PointOf(50), y));
        EXPECT_EQ(c.volumeSlider.GetPos(), 50);
        EXPECT_EQ(reg_dword("VOLUME"), 50);
        DWORD word = 0;
        ASSERT_EQ(waveOutGetVolume(c.audioPlayback.Device(), &word), 0u);
        EXPECT_EQ(word, 0x80008000u);

        c.muteButton.SetCheck(1);
        SendMessage(c.m_hWnd, WM_COMMAND, IDC_MUTE, 0);
        EXPECT_EQ(reg_dword("Mute"), 1);
        EXPECT_EQ(c.audioPlayback.mute.load(), 1);

        ASSERT_EQ(e.call("Volume", {Variant::Bool(false)}), S_OK);
        EXPECT_FALSE(c.volumeSlider.IsWindowVisible());
    }
    SetWaveOutDevice("none");
}

// Every word of the panels follows Language (its key, taken at the property
// exchange) at the next paint, in each of the twenty languages; the Persian
// speaker label is right-aligned.
TEST(ToolPanels, WordsFollowTheLanguage)
{
    cam_test::TempRoot root;
    Embedded e(560, 300, Bag({{"StretchToFit", "0"}}));
    CVexorCtrl &c = *e.ctrl;
    size_t n = 0;
    const LanguageTexts *all = AllLanguages(&n);
    ASSERT_EQ(n, 20u);
    // Back to English at the end: the first language is not English.
    std::vector<const LanguageTexts *> order;
    for (size_t i = 0; i < n; i++)
        order.push_back(&all[i]);
    order.push_back(&all[n - 1]);
    for (const LanguageTexts *t : order) {
        SCOPED_TRACE(t->language);
        e.put("Language", Variant::Str(t->language));
        c.SaveProperties(); // the key follows at the property exchange
        c.Invalidate();     // and the words at the next paint
        PumpPending();
        EXPECT_EQ(c.LanguageKey(), t->key);
        EXPECT_EQ(c.speakerLabel.GetWindowText(), t->speakerLabel);
        EXPECT_EQ(c.muteButton.GetWindowText(), t->mute);
        EXPECT_EQ(c.snapshotButton.GetWindowText(), t->snapshotButton);
        EXPECT_EQ(c.snapBrowse.GetWindowText(), t->snapshotBrowse);
        EXPECT_EQ(c.recordButton.GetWindowText(), t->recordIdle);
        EXPECT_EQ(c.recBrowse.GetWindowText(), t->recordBrowse);
        // A label longer than its 75 pixels takes the room beside it.
        RECT label;
        GetWindowRect(c.speakerLabel.m_hWnd, &label);
        EXPECT_GE(label.width(), 75);
        EXPECT_LE(label.width(), 200);
        if (std::string(t->language) == "German") {
            EXPECT_GT(label.width(), 75);
        }
        EXPECT_EQ((c.speakerLabel.GetStyle() & SS_RIGHT) != 0,
                  std::string(t->key) == "ResourcePersian.DLL");
        // The tool menu is built in the language now in force.
        PopupShown shown = OpenToolMenu(e);
        std::vector<std::string> words;
        for (const MenuItem &m : shown.items)
            words.push_back(m.text);
        EXPECT_EQ(words,
                  (std::vector<std::string>{t->menuZoom, t->menuSnapshot, t->menuRecord,
                                            t->menuVolume, "", t->menuStatistics, t->menuAbout}));
        // The context menu on the picture.
        std::string context;
        SetTrackPopupMenuHook([&](const PopupShown &p) {
            context = p.items.empty() ? "" : p.items[0].text;
            return 0u;
        });
        SendMessage(c.m_hWnd, WM_CONTEXTMENU, c.m_hWnd, MAKELPARAM(10, 10));
        SetTrackPopupMenuHook(nullptr);
        EXPECT_EQ(context, t->contextStatistics);
        // The statistics window: its title at once, its labels with the
        // first refresh, right-aligned for Persian.
        c.ShowStatistics(TRUE);
        c.RefreshStatistics();
        PumpPending();
        const char *const *stats = StatisticsTextsFor(t->key);
        EXPECT_EQ(c.statsDlg.GetWindowText(), stats[12]);
        const int labelIds[] = {231, 239, 241, 233, 235, 237, 238, 242, 243, 244, 246, 247};
        for (int i = 0; i < 12; i++)
            EXPECT_EQ(c.statsDlg.GetDlgItemText(labelIds[i]), stats[i]) << labelIds[i];
        EXPECT_EQ((c.statsDlg.GetItem(239)->GetStyle() & SS_RIGHT) != 0,
                  std::string(t->language) == "Persian");
        c.ShowStatistics(FALSE);
        // The About box: its title and the build stamp's label.
        std::string aboutTitle, stamp, ok;
        SetModalDialogHook([&](CDialog &d) {
            aboutTitle = d.GetWindowText();
            stamp = d.GetDlgItemText(225);
            ok = d.GetDlgItemText(IDOK);
            return IDOK;
        });
        c.AboutBox();
        SetModalDialogHook(nullptr);
        EXPECT_EQ(ok, "OK");
        words = {aboutTitle, stamp.substr(0, stamp.find(':'))};
        if (std::string(t->language) == "German") {
            EXPECT_EQ(words, (std::vector<std::string>{"Über", "Erstellungszeit"}));
        }
        if (std::string(t->language) == "Persian") {
            EXPECT_EQ(words, (std::vector<std::string>{"درباره...", "Build Time"}));
        }
        if (std::string(t->language) == "English") {
            EXPECT_EQ(words, (std::vector<std::string>{"About", "Build Time"}));
        }
        EXPECT_EQ(aboutTitle == "About", std::string(t->menuAbout) == "About");
    }
}

// Every panel caption of every language stays inside its caption bar
// (x + 15 to x + 162): as it is when it fits, a Persian one without its
// leading spaces at the bar's right end, a longer one cut with an ellipsis.
TEST(ToolPanels, CaptionsStayInsideTheirBar)
{
    cam_test::TempRoot root;
    Embedded e(320, 240, Bag({{"StretchToFit", "0"}}));
    CVexorCtrl &c = *e.ctrl;
    size_t n = 0;
    const LanguageTexts *all = AllLanguages(&n);
    const int x = 320;
    for (size_t i = 0; i < n; i++) {
        const LanguageTexts &t = all[i];
        SCOPED_TRACE(t.language);
        e.put("Language", Variant::Str(t.language));
        c.SaveProperties();
        const struct {
            UINT command;
            const char *caption;
        } panels[] = {{32769, t.volumeCaption},
                      {32772, t.zoomCaption},
                      {32773, t.snapshotCaption},
                      {32768, t.recordCaption}};
        for (const auto &p : panels) {
            SCOPED_TRACE(p.command);
            c.OnToolCommand(p.command);
            ClearDrawLog();
            c.Invalidate();
            PumpPending();
            std::vector<DrawRecord> captions;
            for (const DrawRecord &r : GetDrawLog())
                if (r.kind == DrawRecord::Kind::Text && r.y == 50 && r.x >= x + 15)
                    captions.push_back(r);
            c.OnToolCommand(p.command); // closes it again
            ASSERT_EQ(captions.size(), 1u);
            const DrawRecord &r = captions[0];
            EXPECT_LE(r.x + r.cx, x + 162) << r.text;
            EXPECT_EQ(r.missing, 0) << r.text;
            const std::string caption = p.caption;
            const std::string bare = caption.substr(caption.find_first_not_of(' '));
            if (r.text == caption) {
                EXPECT_EQ(r.x, x + 15);
            } else if (r.text == bare) {
                EXPECT_GE(r.x + r.cx, x + 150) << "not at the bar's right end";
            } else {
                ASSERT_TRUE(r.text.ends_with("…")) << r.text;
                EXPECT_TRUE(bare.starts_with(r.text.substr(0, r.text.size() - 3))) << r.text;
            }
        }
    }
}

// Every word of the volume, snapshot and record panels, in every language,
// lies inside its control as the control draws it with its own font: the
// labels, the check box's word after its box, and the buttons' words (the
// record button's while recording too) inside their edges, on two lines
// where one is too short.
TEST(ToolPanels, WordsFitTheirControls)
{
    cam_test::TempRoot root;
    Embedded e(560, 300, Bag({{"StretchToFit", "0"}}));
    CVexorCtrl &c = *e.ctrl;
    size_t n = 0;
    const LanguageTexts *all = AllLanguages(&n);
    std::vector<std::string> cut;
    for (size_t i = 0; i < n; i++) {
        const LanguageTexts &t = all[i];
        e.put("Language", Variant::Str(t.language));
        c.SaveProperties();
        const struct {
            UINT command;
            CWnd *wnd;
            const char *text;
            int margin; // what the control's box or edges take of its width
        } words[] = {{32769, &c.speakerLabel, t.speakerLabel, 0},
                     {32769, &c.muteButton, t.mute, 1 + 13 + 4},
                     {32773, &c.snapshotButton, t.snapshotButton, 4},
                     {32773, &c.snapBrowse, t.snapshotBrowse, 4},
                     {32768, &c.recordButton, t.recordIdle, 4},
                     {32768, &c.recordButton, t.recordRunning, 4},
                     {32768, &c.recBrowse, t.recordBrowse, 4}};
        for (const auto &w : words) {
            c.OnToolCommand(w.command);
            c.Invalidate();
            PumpPending();
            w.wnd->SetWindowText(w.text); // the running text outside a recording
            w.wnd->Invalidate();
            HDC dc = GetDC(w.wnd->m_hWnd);
            const uint64_t surface = GetDCSurface(dc)->serial();
            ReleaseDC(w.wnd->m_hWnd, dc);
            ClearDrawLog();
            w.wnd->UpdateWindow();
            RECT rc;
            GetWindowRect(w.wnd->m_hWnd, &rc);
            const int edge = w.margin == 4 ? 2 : 0;
            std::string shown;
            bool inside = w.wnd->IsWindowVisible();
            for (const DrawRecord &r : GetDrawLog())
                if (r.kind == DrawRecord::Kind::Text && r.surface == surface) {
                    shown += shown.empty() ? r.text : " " + r.text;
                    inside = inside && r.x >= edge && r.y >= edge &&
                             r.x + r.cx <= rc.width() - edge && r.y + r.cy <= rc.height() - edge;
                }
            // The lines hold every letter of the words, in order.
            auto letters = [](std::string text) {
                std::erase(text, ' ');
                return text;
            };
            if (!inside || letters(shown) != letters(w.text))
                cut.push_back(std::string(t.language) + ": \"" + w.text + "\" shows \"" + shown +
                              "\"" + (inside ? "" : " outside its control"));
            c.OnToolCommand(w.command); // closes it again
        }
    }
    std::string listed;
    for (const std::string &line : cut)
        listed.append(line).append("\n");
    EXPECT_TRUE(cut.empty()) << listed;
}
