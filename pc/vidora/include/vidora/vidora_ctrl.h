// The viewer control: one CVexorCtrl per embedding holds every piece of
// viewer state (session, display, recording, windows, panels); the other
// modules of the viewer are operations on it.
#pragma once

#include <vidora/audio_playback.h>
#include <vidora/audio_transmit.h>
#include <vidora/bit_slider.h>
#include <vidora/ddraw_renderer.h>
#include <vidora/dialogs.h>
#include <vidora/editor.h>
#include <vidora/record.h>

#include <pcwin/afx.h>
#include <pcwin/menu.h>
#include <pcwin/ocx.h>
#include <pcwin/typelib.h>
#include <vidora_rtsp/media_decoder.h>
#include <vidora_rtsp/rtsp_source.h>

#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace vidora
{

using namespace pcwin;

// Private window messages of the viewer.
constexpr UINT WM_VIEWER_ERROR = 0x8010;
constexpr UINT WM_VIEWER_NOOP = 0x8011;
constexpr UINT WM_FRAME_SIZE_CHANGED = 0x8061;
constexpr UINT WM_TOOL_MENU = 0x8062;
constexpr UINT WM_VIEWER_CONNECTED = 0x8063;
constexpr UINT WM_STATS_CLOSED = 0x8080;
constexpr UINT WM_REDRAW_MOTION = 0x8082;
constexpr UINT WM_REDRAW_ROI = 0x8083;
// Asks the window's thread to show the box of an error raised elsewhere.
constexpr UINT WM_VIEWER_ERROR_BOX = 0x8020;

constexpr UINT_PTR IDT_VIEWER_TICK = 1;

// Child window ids.
enum : UINT {
    IDC_MDD_CHECK = 2000,
    IDC_VOLUME_SLIDER = 2001,
    IDC_TOOL_BUTTON = 2002,
    IDC_SPEAKER_LABEL = 2032,
    IDC_SNAPSHOT = 2033,
    IDC_RECORD = 2034,
    IDC_SNAP_BROWSE = 2046,
    IDC_SNAP_EDIT = 2047,
    IDC_MUTE = 2048,
    IDC_REC_BROWSE = 2050,
    IDC_REC_EDIT = 2051,
    IDC_ROI_CHECK_FIRST = 2136,
    IDC_ROI_CHECK_LAST = 2145,
    ID_STATISTICS = 1000,
    ID_ABOUT = 1001,
};
// Motion-window check buttons 1 to 10.
constexpr UINT kMotionCheckIds[10] = {2004, 2010, 2016, 2022, 2100, 2106, 2112, 2118, 2124, 2130};

// Codes in StreamStatistics when nothing is known.
constexpr uint8_t kCodecNone = 0xFF;

// Counters of one connection. The session thread writes them, the UI
// thread reads them; each is an atomic of its own (a value read mid-update
// is accepted, a torn one is not).
struct StreamStatistics {
    std::atomic<float> framesLastSecond{0};
    std::atomic<uint32_t> framesThisSecond{0};
    std::atomic<float> averageFrameRate{0};
    std::atomic<uint8_t> videoCodec{kCodecNone};
    std::atomic<uint16_t> pictureWidth{0}, pictureHeight{0};
    std::atomic<uint32_t> bytesThisSecond{0};
    std::atomic<uint32_t> bytesLastSecond{0};
    std::atomic<uint8_t> audioCodec{kCodecNone};
    std::atomic<uint32_t> audioBitRate{0};
    std::atomic<uint64_t> totalFrames{0};
    std::atomic<uint16_t> secondsWithoutFrame{0};
};

// The per-connection block the UI thread fills before a session starts and
// the session thread reads. Words both threads touch are atomics; the rest
// is written only while no session thread runs.
struct SessionContext {
    StreamStatistics stats;
    std::string host;     // the camera's address (dotted when it resolves)
    std::string hostName; // the camera as MediaURL names it
    std::string path;     // path and query of MediaURL
    int32_t port = 554;
    std::string user, password;
    int32_t httpPort = 80;   // UI thread; copied for the session at Play
    int32_t httpsPort = 443; // UI thread
    int16_t tunnelCode = 0, transportCode = 0;
    TlsVerify tlsVerify = TlsVerify::system;
    // The largest picture this session's decoders take on (the registry's
    // "MaxPictureWidth" and "MaxPictureHeight"); a stream declaring more is
    // one the viewer cannot show.
    PictureLimit pictureLimit;
    std::string tlsPin; // the camera certificate or fingerprint the user trusts
    std::atomic<bool> stop{false};
    std::atomic<uint16_t> keyPictureSeen{0};
    std::atomic<int32_t> sessionState{1000}; // 1000: no session thread running
    // Keep-alives the timer asked for; the session thread has its source
    // send each (the source belongs to that thread).
    std::atomic<uint32_t> keepAlivesAsked{0};
    // Set while the statistics window was opened in this session (menus
    // check their item by it).
    std::atomic<uint8_t> statisticsOpenMark{0};
    // Why the camera could not be reached or ended the session, as the
    // media source says it ("Connection refused", "Not Found (404)"):
    // written by the session thread before it ends, read by the UI thread
    // once it has joined it; empty when the session was stopped or plays.
    std::string failure;
};

// What the viewer draws with. `mu` serialises the drawing of the session
// thread and the UI thread: it is taken for each drawing operation on the
// buffers below (a whole picture is one operation) and never across a modal
// loop. Fields marked "mu" are read and written only with it held.
struct DisplaySurface {
    std::mutex mu;
    std::atomic<uint8_t> sizeAnnounced{0};
    HWND window = 0;
    CDC windowDC; // mu; the control window's DC, kept for the control's life
    CDC frameDC;  // mu; frame back buffer
    CDC osdDC;    // mu; the message shown while no picture is there
    CDC zoomDC;   // mu; zoom thumbnail
    CBitmap osdBitmap, frameBitmap, zoomBitmap; // mu
    CFont osdFont;
    CFont boldFont;                              // the bold default face SetBoldTextStyle selects
    int displayedWidth = 0, displayedHeight = 0; // mu
    uint8_t toolPanelMode = 0;                   // mu
    std::atomic<int32_t> osdShown{0};
    std::atomic<int32_t> motionOverlay{0};
    std::atomic<uint8_t> firstPicture{0};
    // Which session the pictures belong to: raised when a session starts
    // and when one ends. The messages the drawing sends the UI thread carry
    // it, and the UI thread drops those of a session that has ended (a
    // connected notice handled after Stop fired no OnConnected after
    // OnDisconnected).
    std::atomic<uint32_t> sessionSerial{0};
    int32_t stretchToFit = 1; // the persisted StretchToFit property lives here
    int viewWidth = 0, viewHeight = 0;
    int backWidth = 0, backHeight = 0;
    // The back buffer has the size a stream announced, which no picture has
    // confirmed yet: the first picture of another size replaces it. mu
    bool backSizeGuessed = false;
    std::atomic<int32_t> videoStreamOpen{0};
    int8_t zoomAspectNum = 4, zoomAspectDen = 3;
    int16_t zoomThumbWidth = 160, zoomThumbHeight = 120;
    std::atomic<uint8_t> wheelZoom{0};
    HWND fullScreenWindow = 0; // mu
    // Digital zoom: the tracker's rectangle in control-window coordinates
    // (moved by the UI thread, clamped by the session thread), the part of
    // the picture it selects, and whether this session's thumbnail size has
    // been chosen.
    RECT zoomRect{};             // mu
    RECT zoomSource{};           // mu
    int zoomHandleSize = 10;     // mu
    uint8_t thumbnailChosen = 0; // mu
    // Full screen: the screen's size when it started, the FullScreen
    // property as the session thread reads it, the renderer of its window.
    int fullScreenWidth = 0, fullScreenHeight = 0; // mu
    std::atomic<int32_t> fullScreenOn{0};
    DDrawRenderer renderer; // mu
    // The latest picture the video sink drew: the decoder's planes and the
    // turn it was shown with; null while there is none. A snapshot converts
    // it to BGR24, so no picture is kept in that form for nothing, and so
    // does the back buffer while it owes it.
    std::shared_ptr<const PictureFrame> picture;          // mu
    bool pictureFlipped = false, pictureMirrored = false; // mu
    // The latest picture went straight into the window and the back buffer
    // does not hold it yet (FillOwedBackBuffer). mu
    bool backOwed = false;
    // The 24-bit picture drawn where a DIB is drawn from (full screen, the
    // zoom thumbnail); made only for those.
    std::vector<uint8_t> dibPicture; // mu
    // The window editor (editor.h): the trackers of the ten motion and ten
    // ROI windows, and ROIMode as the session thread reads it.
    EditorWindow motionWindows[kEditorWindows]; // mu
    EditorWindow roiWindows[kEditorWindows];    // mu
    std::atomic<int32_t> roiMode{0};
};

class CVexorCtrl;

// The full-screen window: a key or a left click in it leaves full screen.
class MyFrameWnd : public CWnd
{
  public:
    explicit MyFrameWnd(CVexorCtrl &ctrl) : ctrl_(ctrl) {}
    LRESULT OnLeave(WPARAM, LPARAM);
    LRESULT OnChar(WPARAM, LPARAM) { return 0; }

  private:
    CVexorCtrl &ctrl_;

    DECLARE_MESSAGE_MAP()
};

// One ROI or motion window's script properties.
struct WindowProps {
    int32_t x = 0, y = 0, width = 0, height = 0, enabled = 0;
    int32_t resizeable = 0;
    std::string title;
};

class CVexorCtrl : public COleControl
{
  public:
    CVexorCtrl();
    ~CVexorCtrl() override;

    // ---- framework overrides ----
    const DispatchMap &GetDispatchMap() const override;
    std::span<const EventDef> GetEventMap() const override;
    void DoPropExchange(CPropExchange *px) override;
    void OnDraw(CDC *dc, const CRect &bounds, const CRect &invalid) override;
    DWORD GetMiscStatus() const override;
    // The control's type information: one, its dispatch interface.
    UINT GetTypeInfoCount() const { return 1; }
    // The registered type library VEXORLib 6.0 with _DVexor and
    // _DVexorEvents, made from the dispatch table and the event map (the
    // same for every locale); TYPE_E_LIBNOTREGISTERED while it is not
    // registered.
    HRESULT GetTypeLib(DWORD lcid, std::shared_ptr<const TypeLib> *lib) const;
    // The control's property pages: CVexorPropPage.
    std::vector<std::string> GetPropPageIDs() const;
    int OnCreate(CREATESTRUCT *cs) override;
    void OnDestroy() override;
    void OnTimer(UINT_PTR id) override;

    // ---- the session (session.cpp) ----
    void StartSession();
    void StopSession();
    // Asks the session thread to end and waits for it; the stop flag cuts
    // short any network wait, so this returns within a bounded time.
    void WaitSessionEnd();

    // ---- scripting methods and accessors ----
    void Play();
    void Stop();
    int32_t AudioTransmitStart();
    int32_t AudioTransmitStop();
    BOOL Snap();
    void StartRecord();
    void StopRecord();
    void Statistic(BOOL show);
    void DigitalZoom(BOOL show);
    void DigitalZoomInOut(int32_t) {}
    void Volume(BOOL show);
    void AboutBox();
    void OnToolDigitalZoom();
    // Ends a wheel zoom in force: the rectangle goes back to the thumbnail.
    void EndWheelZoom();
    void OnPropertyChanged();
    void OnMDModeChanged();
    void OnROIModeChanged();

    // ---- the window editor (editor.cpp) ----
    // Opens the editor of its kind (or closes it when it is open): the
    // check buttons take the Enabled properties, the shown windows' trackers
    // the coordinates.
    void OnToolMotionWindows();
    void OnToolRoiWindows();
    // The Enabled setters: the low byte is stored, any panel closes and the
    // editor of the kind opens with every window's values.
    void SetWindowEnabled(bool roiKind, int index, int32_t value);
    void SetRoiTitle(int index, const std::string &title);
    // Offers a press in the open editor to its windows: true when a window
    // was moved or resized (its properties are written and MsgOut fired).
    bool TrackEditorWindows(int x, int y);

    // ---- tool panels (panels.cpp) ----
    // Places the open panel's children right of the displayed picture (x).
    void LayoutToolPanel(int x, int y);
    void HideToolPanels();
    void OnFullScreenChanged();
    void SetVerticalFlip(int32_t v);
    void SetMirror(int32_t v);
    // The folder setters refuse what a page must not set (E_INVALIDARG).
    HRESULT SetSnapDir(const std::string &dir);
    HRESULT SetRecordDir(const std::string &dir);
    void SetAudioTransmitURL(const std::string &url);

    // ---- registry settings ----
    LSTATUS ReadRegistryDword(const std::string &name, DWORD *out, DWORD def);
    LSTATUS WriteRegistryDword(const std::string &name, DWORD v);
    LSTATUS WriteSnapDirValue(const std::string &path);
    LSTATUS WriteRecDirValue(const std::string &path);
    LSTATUS ReadSnapDirValue(std::string *out, const std::string &current);
    LSTATUS ReadRecDirValue(std::string *out, const std::string &current);
    void OnBrowseSnapFolder();
    void OnBrowseRecordFolder();
    void LoadStartupSettings();
    // OnCreate's steps, in order.
    void CreateDrawingSurfaces();
    void CreateFonts();
    void CreateToolButton();
    void CreateVolumeControls();
    void CreatePanelControls();
    void ApplyWindowMode();
    void StartOrShowNoSignal();

    // ---- errors ----
    // Shows the error's box when DisplayMessages is set (on the window's
    // thread) and always fires OnError there; text must outlive the control.
    LRESULT ReportError(int code, const char *text);
    LRESULT OnErrorBoxRequest(WPARAM wp, LPARAM lp);

    // ---- recording and snapshots (record.cpp, snapshot.cpp) ----
    // Opens or closes the recording file: 1 after a start or a stop, 0 when
    // a start was refused. UI thread.
    int ToggleRecord();
    // The two halves: the part file _NNN of the recording opened in the
    // record folder (0 when the folder or the file is refused), or closed
    // with its measured rate (a part without a frame is deleted).
    int OpenRecordFile();
    int CloseRecordFile();
    // The AVI file and video stream of a part at path, described by the
    // stream as it plays now; false when the layer refuses either.
    bool CreateRecordPart(RecordFile *part, const std::string &path);
    // The path of part _NNN of the running recording.
    std::string RecordPartPath() const;
    // The split: the next part opened beside the running one.
    void SplitRecordFile();
    // Closes the parts the session thread has left.
    void CloseFinishedParts();
    // The one-second timer: a second with or without frames (splitting).
    void RecordTimerTick(bool framesArrived);
    // A network time-out closes the file and keeps the mark to resume.
    void RecordNetworkLost();
    // Clears the mark to resume; when reconnecting, opens the next part.
    void RecordResume(bool reconnecting);
    LRESULT OnRecordWriteFailed(WPARAM, LPARAM);
    // Session thread: what the sinks hand over while recording.
    void RecordVideoTrack(const RtspTrack &track);
    void RecordVideoFrame(const RtspFrame &frame);
    // A block of 16-bit 8 kHz sound; timeUs is its first sample's time on
    // the frames' time line (RtspFrame::time_us), -1 unknown.
    void RecordAudioBlock(const int16_t *pcm, size_t samples, int64_t timeUs);
    void TakeSnapshot();
    RecordState record;

    // ---- dialogs (dialogs.cpp) ----
    void ShowStatistics(BOOL show);
    // The timer's second: the open statistics window shows the figures.
    void RefreshStatistics();
    CSInfoDlg statsDlg;

    // ---- on-screen text ----
    void ShowOsdText(const std::string &text, COLORREF color);
    void UpdateLanguageKey();
    // Sets the panels' labels and buttons in the current language.
    void ApplyPanelWords();
    const std::string &LanguageKey() const { return languageKey_; }

    // ---- window messages ----
    LRESULT OnViewerError(WPARAM wp, LPARAM lp);
    LRESULT OnViewerNoop(WPARAM, LPARAM) { return 0; }
    LRESULT OnFrameSizeChanged(WPARAM wp, LPARAM lp);
    // Rebuilds the tool menu (wParam: the CMenu) as it is about to open.
    LRESULT OnToolMenu(WPARAM wp, LPARAM);
    // The tool button opens the tool menu below itself.
    void OnToolButton();
    LRESULT OnContextMenuMsg(WPARAM wp, LPARAM lp);
    LRESULT OnViewerConnected(WPARAM wp, LPARAM lp);
    LRESULT OnStatsClosed(WPARAM wp, LPARAM lp);
    LRESULT OnRedrawMotion(WPARAM wp, LPARAM)
    {
        if (IsCurrentSession(static_cast<uint32_t>(wp)))
            OnToolMotionWindows();
        return 0;
    }
    LRESULT OnRedrawRoi(WPARAM wp, LPARAM)
    {
        if (IsCurrentSession(static_cast<uint32_t>(wp)))
            OnToolRoiWindows();
        return 0;
    }
    LRESULT OnLButtonDownMsg(WPARAM wp, LPARAM lp);
    LRESULT OnLButtonUpMsg(WPARAM wp, LPARAM lp);
    LRESULT OnLButtonDblClkMsg(WPARAM wp, LPARAM lp);
    LRESULT OnMButtonDownMsg(WPARAM wp, LPARAM lp);
    LRESULT OnMouseMoveMsg(WPARAM wp, LPARAM lp);
    LRESULT OnMouseWheelMsg(WPARAM wp, LPARAM lp);
    LRESULT OnMouseLeaveMsg(WPARAM wp, LPARAM lp);
    LRESULT OnConsumedMsg(WPARAM, LPARAM) { return 0; }
    LRESULT OnDefaultMsg(WPARAM, LPARAM) { return Default(); }
    LRESULT OnMoveMsg(WPARAM, LPARAM)
    {
        Default();
        Invalidate(TRUE);
        return 0;
    }
    void OnToolCommand(UINT id);
    void OnWindowCheck(UINT id);
    void OnMddCheck() {}
    void OnSnapshotButton() { Snap(); }
    void OnRecordButton();
    void OnMuteButton();
    void OnStatisticsCommand();
    void OnAboutCommand() { AboutBox(); }
    void OnSliderReleased(NMHDR *, LRESULT *result);

    // ---- state (the property table reaches these) ----
    SessionContext session;
    DisplaySurface display;
    int32_t httpsPort = 443, httpPort = 80;
    std::string mediaURL, mediaUsername, mediaPassword, rtspStream;
    int32_t autoStart = 0, uiMode = 0, mdMode = 0, roiMode = 0;
    int32_t enableReconnect = 0, verticalFlip = 0, mirror = 0;
    int32_t networkTimeout = 15000;
    WindowProps roi[10];
    WindowProps motion[10];
    std::string audioTransmitURL, audioFormat;
    int32_t displayMessages = 1, mouseWheelZoom = 1, videoSplPeriod = 300;
    std::string language;
    int32_t audioMode = 1, showFPS = 1, fullScreen = 0;
    std::string snapDir, recordDir;
    int32_t enableStastics = 1;
    std::string audioCGI;
    int32_t viewWidth = 0, viewHeight = 0;
    std::atomic<int32_t> audioUploadRunning{0};

    // Audio settings of the start-up (mute button, volume slider).
    int32_t mute = 0;
    int32_t volume = 50;
    AudioPlayback audioPlayback;
    AudioTransmitter audioTransmitter{*this, audioUploadRunning};
    std::atomic<int32_t> playing{0};
    DWORD integrityLevel = 0;
    int64_t tickCount = 0;
    // Reconnections since the last picture; the watchdog gives up after 3.
    std::atomic<int16_t> reconnectCount{0};
    // The text of the last network error's OnError: the Part's sentence,
    // then the reason the session gave. Kept here so that the text the
    // notification points to outlives it.
    std::string networkErrorText;
    // Makes the session's media source; empty: the RTSP source on the
    // network (tests put a scripted one here).
    std::function<std::unique_ptr<RtspSource>()> rtspSourceFactory;
    // How long OnDestroy waits for the session thread to end.
    int destroyWaitLimitMs = 10000;
    // Tests only: called on the UI thread right after StartSession has
    // started the session thread, before it waits for the thread's first
    // step.
    std::function<void()> afterSessionThreadStart;

    // Child windows.
    CButton toolButton, muteButton, mddCheck, snapshotButton, snapBrowse, recordButton, recBrowse;
    CButton motionChecks[10], roiChecks[10];
    CStatic speakerLabel;
    CBitSlider volumeSlider;
    CMenu toolMenu;
    CEdit MyEdit_Snap, MyEdit_Rec;
    CToolTipCtrl snapTip, recTip;
    CDC clientDC; // paint buffer of the client area
    CBitmap clientBitmap;
    int clientWidth = 0, clientHeight = 0;
    CFont lightFont, arialFont1, arialFont2;
    CBitmap toolIcon; // the tool button's picture

  private:
    static void SessionThread(CVexorCtrl *ctrl);
    // Whether a message the drawing sent carries the running session's
    // serial; those of an ended session are dropped.
    bool IsCurrentSession(uint32_t serial) const { return serial == display.sessionSerial.load(); }
    std::thread sessionThread_;
    void SetBoldTextStyle(CDC &dc, COLORREF color);
    // The caption of the open tool panel, in the control's language.
    void PaintPanelCaption(CDC &dc);
    void ReleaseDrawingObjects();
    void ShowErrorBox(int code);
    // Reports code, asks whether to switch to the level's default folder
    // and, on Yes, makes it folder (edit, tooltip, registry by store).
    void RefuseCaptureFolder(int code, const char *text, FolderVerdict verdict, std::string &folder,
                             CEdit &edit, CToolTipCtrl &tip,
                             LSTATUS (CVexorCtrl::*store)(const std::string &));
    DWORD uiThread_ = 0;               // the thread that made the window
    int osdWidth_ = 0, osdHeight_ = 0; // control size taken at creation and at Stop
    std::string languageKey_ = "ResourceEnglish.DLL";
    int lastMouseX_ = 0, lastMouseY_ = 0;
    int32_t mouseInside_ = 0; // set by the first move, cleared by WM_MOUSELEAVE
    std::unique_ptr<MyFrameWnd> frameWnd_;
    HDC frameDC_ = 0;
    bool fullScreenPending_ = false; // FullScreen asked for before the first picture

    friend class MyFrameWnd;

    DECLARE_MESSAGE_MAP()
};

// How the user judges the camera's certificate over TLS (the registry
// values "HttpsCertificate" and "HttpsVerify"): the HTTPS tunnel and the
// talk-back upload both follow it.
void ReadTlsSettings(CVexorCtrl &c, TlsVerify *mode, std::string *pin);

// The registry key of the viewer's per-user settings (under HKCU).
constexpr const char *kRegistryKey = "Software\\TOVIN\\Vexor";

// Folder tests shared by recording and snapshots.
int IsPresentDrivePath(const std::string &path);
int IsUsableFolder(const std::string &path, int folderRequired);
// A folder exists when it can be made the current folder (which it stays).
bool FolderExistsByChdir(const std::string &path);
// What a script may set as SnapDir or RecordDir: an absolute drive path,
// without "..", control characters, or more than one folder level that
// does not exist yet.
bool IsAcceptableScriptFolder(const std::string &path);

// The message box of an error code in the language of a language key:
// false for a code without one.
bool ErrorBoxFor(int code, const std::string &languageKey, std::string *text, std::string *caption,
                 UINT *type);

// The property table as the control's dispatch map uses it.
const DispatchTable<CVexorCtrl> &VexorDispatchTable();
std::span<const EventDef> VexorEvents();

// Identity of the module.
extern const char *const kControlClsid;
extern const char *const kPropPageClsid;
extern const char *const kTypeLibId;
extern const char *const kDispatchIid;
extern const char *const kEventsIid;
extern const char *const kControlProgId;
extern const char *const kPropPageProgId;
constexpr WORD kTypeLibMajor = 6, kTypeLibMinor = 0;
constexpr DWORD kMiscStatus = OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_SETCLIENTSITEFIRST |
                              OLEMISC_INSIDEOUT | OLEMISC_CANTLINKINSIDE |
                              OLEMISC_RECOMPOSEONRESIZE;

// The control's only property page ("General", dialog 201): a page with
// the control's name on it and nothing to set.
class CVexorPropPage : public COlePropertyPage
{
  public:
    CVexorPropPage();
    std::string GetClassID() const override;
};
// The page factory: a new page of the class, null for another class.
std::unique_ptr<COlePropertyPage> CreatePropertyPage(const std::string &clsid);

// The module's self-registration.
HRESULT DllRegisterServer();
HRESULT DllUnregisterServer();

} // namespace vidora
