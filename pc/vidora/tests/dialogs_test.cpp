// The statistics window and the about box: their texts by language, the
// figures the timer's refresh shows, the layout by AudioMode, and PNGs of
// both to look at (written to the build tree).
#include "vidora_fixture.h"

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
    void remake(const std::string &language, int audioMode = 1)
    {
        PropertyBag page;
        page.Set("Language", language);
        page.Set("AudioMode", std::to_string(audioMode));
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
