// The viewer's two dialogs: the modeless statistics window the one-second
// timer refreshes, and the modal about box.
#pragma once

#include <pcwin/dialog.h>

#include <atomic>
#include <string>

namespace vidora
{

using namespace pcwin;

struct StreamStatistics;

// The timer's refresh of the statistics window (wParam: StreamStatistics*).
constexpr UINT WM_STATS_REFRESH = 0x8060;

// The template of the statistics window, and of the about box.
const DialogTemplate &StatisticsTemplate();
const DialogTemplate &AboutTemplate();

class CSInfoDlg : public CDialog
{
  public:
    CSInfoDlg() : CDialog(StatisticsTemplate()) {}
    ~CSInfoDlg() override;

    // The values, in the order the window lists them to the framework.
    enum Value {
        kAudioBitRate,
        kFramesReceived,
        kPacketsLost,
        kPacketsDropped,
        kDataRate,
        kResolution,
        kVideoFormat,
        kUnused1,
        kElapsed,
        kCameraTime,
        kUnused2,
        kFrameRate,
        kUnused3,
        kUnused4,
        kAudioFormat,
        kValueCount
    };
    enum Label {
        kVideoGroup,
        kVideoFormatLabel,
        kResolutionLabel,
        kFrameRateLabel,
        kDataRateLabel,
        kAudioGroup,
        kAudioFormatLabel,
        kBitRateLabel,
        kNetworkGroup,
        kReceivedLabel,
        kTimeGroup,
        kElapsedLabel,
        kLabelCount
    };
    std::string values[kValueCount];
    std::string labels[kLabelCount + 1]; // and one the window never shows
    // 1 while the window is shown.
    std::atomic<int32_t> StatisticsShownFlag{0};
    HWND controlWindow = 0;           // receives WM_STATS_CLOSED
    const int64_t *elapsed = nullptr; // the session's seconds

    void ClearStatisticsTexts();
    void DoDataExchange(CDataExchange *dx) override;
    LRESULT OnStatsRefresh(WPARAM wp, LPARAM lp);
    LRESULT OnClose(WPARAM wp, LPARAM lp);

  protected:
    DECLARE_MESSAGE_MAP()
};

class CCtAbout : public CDialog
{
  public:
    explicit CCtAbout(CWnd *parent) : CDialog(AboutTemplate(), parent) {}
    std::string buildStamp, okText;
    std::string languageKey;
    void DoDataExchange(CDataExchange *dx) override;
};

// The texts of the statistics window by language key: the twelve labels,
// then the title.
const char *const *StatisticsTextsFor(const std::string &languageKey);
// "%dD %02d:%02d:%02d" of seconds.
std::string ElapsedText(int64_t seconds);

} // namespace vidora
