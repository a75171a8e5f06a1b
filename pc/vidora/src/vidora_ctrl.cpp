// The control object: construction, window set-up and tear-down, the
// property exchange, the message map, painting and the on-screen text.
#include <vidora/display.h>
#include <vidora/osd_text.h>
#include <vidora/resources.h>
#include <vidora/vidora_ctrl.h>
#include <vidora/zoom.h>

#include <pcwin/input.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace vidora
{

namespace
{
// The system's hand cursor (IDC_HAND); the layer always has it, so the
// copy from the help program that stands in for a missing one is not needed.
constexpr int kHandCursor = 32649;
} // namespace

// Each ON_COMMAND_RANGE here passes the command id to its handler, so the single-id ranges and the
// two wider ones all reach OnWindowCheck, which can tell the check boxes apart by that id; the ROI
// boxes, created with consecutive ids from IDC_ROI_CHECK_FIRST, are matched as one range.
BEGIN_MESSAGE_MAP(CVexorCtrl, COleControl)
ON_WM_CREATE()
ON_WM_DESTROY()
ON_WM_TIMER()
ON_COMMAND(IDC_MDD_CHECK, OnMddCheck)
ON_NOTIFY(NM_RELEASEDCAPTURE, IDC_VOLUME_SLIDER, OnSliderReleased)
ON_COMMAND_RANGE(32768, 32773, OnToolCommand)
ON_COMMAND_RANGE(2004, 2004, OnWindowCheck)
ON_COMMAND_RANGE(2010, 2010, OnWindowCheck)
ON_COMMAND_RANGE(2016, 2016, OnWindowCheck)
ON_COMMAND_RANGE(2022, 2022, OnWindowCheck)
ON_COMMAND_RANGE(2100, 2100, OnWindowCheck)
ON_COMMAND_RANGE(2106, 2106, OnWindowCheck)
ON_COMMAND_RANGE(2112, 2112, OnWindowCheck)
ON_COMMAND_RANGE(2118, 2118, OnWindowCheck)
ON_COMMAND_RANGE(2124, 2124, OnWindowCheck)
ON_COMMAND_RANGE(2130, 2130, OnWindowCheck)
ON_COMMAND_RANGE(IDC_ROI_CHECK_FIRST, IDC_ROI_CHECK_LAST, OnWindowCheck)
ON_COMMAND_RANGE(1002, 1004, OnWindowCheck)
ON_COMMAND(IDC_SNAPSHOT, OnSnapshotButton)
ON_COMMAND(IDC_RECORD, OnRecordButton)
ON_COMMAND(IDC_SNAP_BROWSE, OnBrowseSnapFolder)
ON_COMMAND(IDC_REC_BROWSE, OnBrowseRecordFolder)
ON_COMMAND(IDC_MUTE, OnMuteButton)
ON_COMMAND(IDC_TOOL_BUTTON, OnToolButton)
ON_MESSAGE(WM_CONTEXTMENU, OnContextMenuMsg)
ON_COMMAND(ID_STATISTICS, OnStatisticsCommand)
ON_COMMAND(ID_ABOUT, OnAboutCommand)
ON_MESSAGE(WM_VIEWER_ERROR, OnViewerError)
ON_MESSAGE(WM_VIEWER_NOOP, OnViewerNoop)
ON_MESSAGE(WM_FRAME_SIZE_CHANGED, OnFrameSizeChanged)
ON_MESSAGE(WM_TOOL_MENU, OnToolMenu)
ON_MESSAGE(WM_VIEWER_CONNECTED, OnViewerConnected)
ON_MESSAGE(WM_STATS_CLOSED, OnStatsClosed)
ON_MESSAGE(WM_REDRAW_MOTION, OnRedrawMotion)
ON_MESSAGE(WM_REDRAW_ROI, OnRedrawRoi)
ON_MESSAGE(WM_VIEWER_ERROR_BOX, OnErrorBoxRequest)
ON_MESSAGE(WM_RECORD_WRITE_FAILED, OnRecordWriteFailed)
ON_MESSAGE(WM_LBUTTONDOWN, OnLButtonDownMsg)
ON_MESSAGE(WM_LBUTTONUP, OnLButtonUpMsg)
ON_MESSAGE(WM_LBUTTONDBLCLK, OnLButtonDblClkMsg)
ON_MESSAGE(WM_MBUTTONDOWN, OnMButtonDownMsg)
ON_MESSAGE(WM_MOUSEMOVE, OnMouseMoveMsg)
ON_MESSAGE(WM_MOUSEWHEEL, OnMouseWheelMsg)
ON_MESSAGE(WM_MOUSELEAVE, OnMouseLeaveMsg)
ON_MESSAGE(WM_RBUTTONDOWN, OnConsumedMsg)
ON_MESSAGE(WM_CHAR, OnConsumedMsg)
ON_MESSAGE(WM_MOVE, OnMoveMsg)
ON_MESSAGE(WM_SETCURSOR, OnDefaultMsg)
END_MESSAGE_MAP()

CVexorCtrl::CVexorCtrl()
{
    // The full-screen, wheel-zoom, playing, mute and first-picture flags
    // start clear and the display asks for a repaint; the members'
    // initialisers say so.
    display.firstPicture = 0;
    display.wheelZoom = 0;
    playing = 0;
    mute = 0;
}

CVexorCtrl::~CVexorCtrl()
{
    // Destroying the window runs OnDestroy, which ends a playing session and releases the drawing
    // objects while the window still exists.
    if (m_hWnd)
        DestroyWindow();
    // A session started without a window ends here.
    WaitSessionEnd();
}

DWORD CVexorCtrl::GetMiscStatus() const
{
    return kMiscStatus;
}

void CVexorCtrl::DoPropExchange(CPropExchange *px)
{
    DWORD version = MAKELPARAM(kTypeLibMinor, kTypeLibMajor);
    // MAKELPARAM puts the minor number in the low word and the major in the high word, so minor 2
    // and major 1 give 0x00010002; when properties are loaded, version takes the stored value, and
    // the current type-library version is the default.
    px->ExchangeVersion(&version, static_cast<DWORD>(MAKELPARAM(kTypeLibMinor, kTypeLibMajor)));
    // Kept so later code can tell which version the stored properties were written by.
    SetPersistedVersion(version);
    COleControl::DoPropExchange(px);
    GetDispatchMap().Exchange(*this, *px);
    // Called after the dispatch-map exchange, so it sees the properties just loaded rather than
    // the defaults.
    UpdateLanguageKey();
}

void CVexorCtrl::SetBoldTextStyle(CDC &dc, COLORREF color)
{
    vidora::SetBoldTextStyle(display, dc, color);
}

int CVexorCtrl::OnCreate(CREATESTRUCT *cs)
{
    // A failed base creation returns -1, which aborts the window's creation before any child or
    // surface is made.
    if (COleControl::OnCreate(cs) == -1)
        return -1;
    // The zoom thumbnail is 160 by 120 at 4:3, the same size as the zoom bitmap made in
    // CreateDrawingSurfaces.
    display.zoomThumbWidth = 160;
    display.zoomThumbHeight = 120;
    display.zoomAspectNum = 4;
    display.zoomAspectDen = 3;
    display.toolPanelMode = 0;
    display.wheelZoom = 0;
    display.fullScreenWindow = 0;
    display.videoStreamOpen = 0;
    display.window = m_hWnd;
    // Records the creating thread's id.
    uiThread_ = GetCurrentThreadId();

    // Surfaces come before the fonts, because CreateFonts builds its point fonts against
    // display.windowDC.
    CreateDrawingSurfaces();
    CreateFonts();
    // Child windows; all hidden but the tool button.
    CreateToolButton();
    CreateVolumeControls();
    CreatePanelControls();
    ApplyPanelWords();

    // Settings are read only after the child controls exist, since they set the mute box, the
    // slider position and the folder boxes.
    LoadStartupSettings();
    ApplyWindowMode();
    integrityLevel = GetProcessIntegrityLevel();
    // The last step: Play needs the window and its controls, and it sets the tick timer on this
    // window.
    StartOrShowNoSignal();
    return 0;
}

// The back buffers the picture, the client area and the zoom thumbnail are
// drawn into, sized from the control.
void CVexorCtrl::CreateDrawingSurfaces()
{
    // Containers that report the extent in hundredths of a millimetre give
    // widths above 3000.
    int cx, cy;
    GetControlSize(&cx, &cy);
    // Example: a reported extent of 64000 by 48000 becomes 640 by 480; the height is divided
    // whenever the width is, whatever the height's own value.
    if (cx > 3000) {
        cx /= 100;
        cy /= 100;
    }
    display.displayedWidth = display.backWidth = cx;
    display.displayedHeight = display.backHeight = cy;
    osdWidth_ = cx;
    osdHeight_ = cy;

    {
        // Held while the DCs and bitmaps are built, so any code that draws under display.mu never
        // meets a half-made surface.
        std::lock_guard lk(display.mu);
        display.windowDC.AttachWindowDC(m_hWnd, GetDC(m_hWnd));
        display.frameDC.CreateCompatibleDC(&display.windowDC);
        display.frameBitmap.CreateCompatibleBitmap(display.windowDC.m_hDC, cx, cy);
        display.frameDC.SelectObject(&display.frameBitmap);
        RECT client;
        GetClientRect(&client);
        clientDC.CreateCompatibleDC(&display.windowDC);
        // The client buffer is sized from the client rectangle, which can differ from the control
        // extent used for the frame bitmap.
        clientBitmap.CreateCompatibleBitmap(display.windowDC.m_hDC, client.right, client.bottom);
        clientDC.SelectObject(&clientBitmap);
        clientDC.SetBkMode(TRANSPARENT);
        clientWidth = client.right;
        clientHeight = client.bottom;
        display.zoomDC.CreateCompatibleDC(&display.windowDC);
        display.zoomBitmap.CreateCompatibleBitmap(display.windowDC.m_hDC, 160, 120);
        display.zoomDC.SelectObject(&display.zoomBitmap);
        // Every DC gets the same bold text style and colour, so on-screen text looks alike
        // whichever surface it is drawn on.
        for (CDC *dc : {&display.windowDC, &display.frameDC, &clientDC, &display.zoomDC})
            SetBoldTextStyle(*dc, 0x00E4FFFF);
    }
}

void CVexorCtrl::CreateFonts()
{
    LOGFONT light;
    light.lfHeight = 14;
    light.lfWeight = FW_LIGHT;
    light.lfCharSet = DEFAULT_CHARSET;
    lightFont.CreateFontIndirect(&light);
    // CreatePointFont takes tenths of a point, so 120 is 12 points; arialFont1 serves the folder
    // boxes and arialFont2 the slider's value box.
    arialFont1.CreatePointFont(120, "Arial", display.windowDC.m_hDC);
    arialFont2.CreatePointFont(120, "Arial", display.windowDC.m_hDC);
}

void CVexorCtrl::CreateToolButton()
{
    const DWORD child = WS_CHILD;
    toolButton.Create("", child | WS_VISIBLE, RECT{}, this, IDC_TOOL_BUTTON);
    // The 32 by 32 bitmap is drawn in code rather than loaded; toolIcon holds its handle for the
    // button.
    toolIcon.m_hObject = LoadBitmapResource(IDI_TOOL_BUTTON);
    toolButton.SetBitmap(static_cast<HBITMAP>(toolIcon.m_hObject));
}

// The speaker label, the volume slider and the mute button.
void CVexorCtrl::CreateVolumeControls()
{
    const DWORD child = WS_CHILD;
    speakerLabel.Create("", child, RECT{}, this, IDC_SPEAKER_LABEL);
    speakerLabel.SetFont(&lightFont);
    volumeSlider.Create(child | TBS_NOTICKS, RECT{}, this, IDC_VOLUME_SLIDER);
    // The range 0 to 100 matches the limit LoadStartupSettings applies to the stored VOLUME value.
    volumeSlider.SetRange(0, 100);
    volumeSlider.SetTicFreq(10);
    volumeSlider.SetPageSize(10);
    // The hand over the slider and its thumb; the thumb in frames 8 wide,
    // 2 below the slider's top; the position in a box 6 below it.
    volumeSlider.SetSliderCursor(LoadCursorResource(kHandCursor));
    volumeSlider.SetShowValue(true);
    volumeSlider.SetThumbOffset(2);
    // The thumb bitmap is 24 pixels wide and holds three 8-pixel frames: at rest, under the
    // pointer and pressed.
    volumeSlider.SetThumb(IDB_SLIDER_THUMB, 8, 0);
    volumeSlider.SetBitmaps(IDB_SLIDER_CHANNEL, IDB_SLIDER_CHANNEL);
    volumeSlider.SetValueBox(nullptr, 6, 14);
    volumeSlider.SetFont(&arialFont2);
    // The volume controls are created without WS_VISIBLE and the slider is hidden as well, so none
    // of them shows until it is explicitly shown.
    volumeSlider.ShowSlider(SW_HIDE);
    muteButton.Create("", child | BS_AUTOCHECKBOX, RECT{}, this, IDC_MUTE);
    muteButton.SetCheck(0);
}

// The check boxes of the motion and ROI windows and the snapshot and record
// panels.
void CVexorCtrl::CreatePanelControls()
{
    const DWORD child = WS_CHILD;
    mddCheck.Create("Present MDD", child | BS_AUTOCHECKBOX, RECT{}, this, IDC_MDD_CHECK);
    mddCheck.SetCheck(1);
    // Ten motion windows: i from 0 to 2 gives Window 1 to 3, labelled (include); Window 4 to 10
    // are labelled (exclude). All start checked.
    for (int i = 0; i < 10; i++) {
        std::string text = "Window " + std::to_string(i + 1) + (i < 3 ? "(include)" : "(exclude)");
        motionChecks[i].Create(text, child | BS_AUTOCHECKBOX, RECT{}, this, kMotionCheckIds[i]);
        motionChecks[i].SetCheck(1);
    }
    for (int i = 0; i < 10; i++) {
        roiChecks[i].Create("ROI Window " + std::to_string(i + 1), child | BS_AUTOCHECKBOX, RECT{},
                            this, IDC_ROI_CHECK_FIRST + i);
        roiChecks[i].SetCheck(1);
    }
    // The panel buttons are 65 pixels wide: longer words (German, French,
    // Polish...) take a second line rather than run past their frame.
    snapshotButton.Create("", child | BS_MULTILINE, RECT{}, this, IDC_SNAPSHOT);
    snapBrowse.Create("", child | BS_MULTILINE, RECT{}, this, IDC_SNAP_BROWSE);
    // The folder boxes show a folder the browse button chose.
    const DWORD folderBox = child | WS_BORDER | ES_READONLY | ES_AUTOHSCROLL;
    MyEdit_Snap.Create(folderBox, RECT{}, this, IDC_SNAP_EDIT);
    MyEdit_Snap.SetFont(&arialFont1);
    snapTip.Create(this);
    // The tip starts empty; LoadStartupSettings fills in the resolved folder.
    snapTip.AddTool(&MyEdit_Snap, "");
    recordButton.Create("", child | BS_MULTILINE, RECT{}, this, IDC_RECORD);
    recBrowse.Create("", child | BS_MULTILINE, RECT{}, this, IDC_REC_BROWSE);
    MyEdit_Rec.Create(folderBox, RECT{}, this, IDC_REC_EDIT);
    MyEdit_Rec.SetFont(&arialFont1);
    recTip.Create(this);
    recTip.AddTool(&MyEdit_Rec, "");
}

// The ROI and motion-detection pages hide the tool button; the motion page
// shows the motion windows over the picture.
void CVexorCtrl::ApplyWindowMode()
{
    display.roiMode = roiMode;
    // roiMode wins over mdMode: with both set, the tool button is hidden and motionOverlay keeps
    // its previous value.
    if (roiMode) {
        toolButton.ShowWindow(SW_HIDE);
    } else if (mdMode) {
        toolButton.ShowWindow(SW_HIDE);
        display.motionOverlay = 1;
    } else {
        toolButton.ShowWindow(SW_SHOW);
        display.motionOverlay = 0;
    }
}

void CVexorCtrl::StartOrShowNoSignal()
{
    // Without autoStart, no session is started; the window only shows No Signal until Play is
    // called.
    if (autoStart) {
        Play();
    } else {
        tickCount = 0;
        display.firstPicture = 0;
        // Set so OnDraw copies the OSD buffer even though no picture size has been announced yet.
        display.osdShown = 1;
        ShowOsdText("No Signal", 0x00FFE4E4);
    }
}

void CVexorCtrl::LoadStartupSettings()
{
    DWORD v = 0;
    LSTATUS st = ReadRegistryDword("Mute", &v, 0);
    // A missing value reads as unmuted; any non-zero stored value reads as muted.
    mute = (st == ERROR_SUCCESS && v != 0) ? 1 : 0;
    muteButton.SetCheck(mute);
    audioPlayback.mute = mute;

    v = 50;
    st = ReadRegistryDword("VOLUME", &v, 50);
    // A failed read or a value above 100 falls back to 50, so a stored 250 becomes 50.
    volume = (st != ERROR_SUCCESS || v > 100) ? 50 : static_cast<int32_t>(v);
    volumeSlider.SetPos(volume);
    // As the slider's release does: keep the volume as the user's setting.
    WriteRegistryDword("VOLUME", static_cast<DWORD>(volume));

    // A stored folder that neither exists nor can be created is dropped, as is a missing one; an
    // empty result then falls back to the common desktop folder.
    auto resolve = [&](std::string &folder,
                       LSTATUS (CVexorCtrl::*read)(std::string *, const std::string &), CEdit &edit,
                       CToolTipCtrl &tip) {
        std::string value;
        if ((this->*read)(&value, folder) != ERROR_SUCCESS) {
            folder.clear();
        } else {
            folder = value;
            if (!FolderExistsByChdir(folder) && !CreateDirectoryA(folder, nullptr))
                folder.clear();
        }
        if (folder.empty())
            SHGetSpecialFolderPathA(m_hWnd, &folder, CSIDL_COMMON_DESKTOPDIRECTORY, FALSE);
        tip.UpdateTipText(folder, &edit);
        edit.SetWindowText(folder);
    };
    // Snapshots and recordings resolve the same way, each with its own registry value, edit box
    // and tip.
    resolve(snapDir, &CVexorCtrl::ReadSnapDirValue, MyEdit_Snap, snapTip);
    resolve(recordDir, &CVexorCtrl::ReadRecDirValue, MyEdit_Rec, recTip);
}

void CVexorCtrl::OnDestroy()
{
    COleControl::OnDestroy();
    if (display.videoStreamOpen)
        StopRecord();
    // The timer is killed first, because a tick that found a time-out could reconnect and start a
    // new session during teardown.
    if (playing) {
        KillTimer(IDT_VIEWER_TICK);
        if (display.videoStreamOpen)
            StopRecord();
        // The session thread always reaches 1000; the bound only keeps a
        // thread that hangs in a library call from hanging the page too.
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(destroyWaitLimitMs);
        // The session thread checks stop between reads, each of which waits at most 100 ms, so it
        // normally ends within one loop.
        session.stop = 1;
        // At most destroyWaitLimitMs, polled every 100 ms: a limit of 3000 ms allows about 30
        // rounds.
        while (session.sessionState.load() != 1000 && std::chrono::steady_clock::now() < deadline) {
            session.stop = 1;
            int32_t expected = 401;
            // Only a state of 401, set just before the source is opened, becomes 402; any other
            // state is left unchanged.
            session.sessionState.compare_exchange_strong(expected, 402);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        WaitSessionEnd();
        // Bumping the serial makes any message the ended session already posted count as stale
        // when the UI thread handles it.
        ++display.sessionSerial;
        // Event 103, the same one StopSession fires, so the page hears of a teardown and a stop
        // alike.
        FireEvent(103);
        playing = 0;
    }
    ReleaseDrawingObjects();
    if (frameWnd_) {
        {
            // The full-screen window and its renderer are cleared under the display lock, so no
            // drawing under display.mu can reach them afterwards.
            std::lock_guard lk(display.mu);
            display.fullScreenWindow = 0;
            display.renderer.Release();
        }
        display.fullScreenOn = 0;
        if (frameDC_)
            pcwin::ReleaseDC(frameWnd_->m_hWnd, frameDC_);
        frameDC_ = 0;
        frameWnd_.reset();
    }
}

void CVexorCtrl::ReleaseDrawingObjects()
{
    std::lock_guard lk(display.mu);
    // A DC lets go of its objects before they are deleted.
    for (CDC *dc : {&display.frameDC, &display.osdDC, &display.zoomDC, &clientDC}) {
        if (dc->m_hDC) {
            // The stock font is selected in first, so a font this control made is no longer
            // selected when it is deleted below.
            SelectObject(dc->m_hDC, GetStockObject(SYSTEM_FONT));
            dc->DeleteDC();
        }
    }
    if (display.windowDC.m_hDC)
        SelectObject(display.windowDC.m_hDC, GetStockObject(SYSTEM_FONT));
    // The window DC was attached from GetDC, so it is released rather than deleted.
    display.windowDC.ReleaseWindowDC();
    // Deleted only after every DC has let go of them.
    for (CGdiObject *o : std::initializer_list<CGdiObject *>{
             &display.frameBitmap, &display.osdBitmap, &display.zoomBitmap, &clientBitmap,
             &display.osdFont, &display.boldFont, &lightFont, &arialFont1, &arialFont2})
        o->DeleteObject();
}

// OnTimer, the one-second tick of a session, lives with the session.

void CVexorCtrl::OnDraw(CDC *dc, const CRect &bounds, const CRect &)
{
    // The panels' words follow the language at every paint.
    ApplyPanelWords();
    // Held for the whole paint, so the frame, OSD and zoom buffers do not change while they are
    // copied.
    std::lock_guard lk(display.mu);
    // The client buffer is rebuilt when the paint bounds no longer match the last client size, for
    // example after a resize from 640 by 480 to 800 by 600; its new size comes from the client
    // rectangle.
    if (bounds.Width() != clientWidth || bounds.Height() != clientHeight || !clientDC.m_hDC) {
        if (clientDC.m_hDC)
            SelectObject(clientDC.m_hDC, GetStockObject(SYSTEM_FONT));
        clientDC.DeleteDC();
        clientBitmap.DeleteObject();
        clientDC.CreateCompatibleDC(dc);
        RECT client;
        GetClientRect(&client);
        clientWidth = client.right;
        clientHeight = client.bottom;
        clientBitmap.CreateCompatibleBitmap(display.windowDC.m_hDC, clientWidth, clientHeight);
        clientDC.SelectObject(&clientBitmap);
        clientDC.SetBkMode(TRANSPARENT);
        SetBoldTextStyle(clientDC, 0x00E4FFFF);
    }
    // With neither a picture size nor OSD text to show, the paint returns without touching the
    // window.
    if (!display.sizeAnnounced && !display.osdShown)
        return;
    pcwin::FillRect(clientDC.m_hDC, &bounds, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    // Zoom applies both in the zoom panel and after a wheel zoom.
    const bool zoom = display.toolPanelMode == kPanelZoom || display.wheelZoom;
    if (display.sizeAnnounced) {
        FillOwedBackBuffer(display);
        // The picture size the sinks report.
        const int pw = session.stats.pictureWidth, ph = session.stats.pictureHeight;
        // Stretch mode scales the whole picture, pw by ph, into the view size Play worked out; the
        // motion and ROI pages are drawn unscaled instead.
        if (display.stretchToFit && !display.motionOverlay && !display.roiMode) {
            clientDC.SetStretchBltMode(COLORONCOLOR);
            clientDC.StretchBlt(0, 0, display.viewWidth, display.viewHeight, &display.frameDC, 0, 0,
                                pw, ph, SRCCOPY);
        } else if (display.stretchToFit || !zoom) {
            clientDC.BitBlt(0, 0, display.displayedWidth, display.displayedHeight, &display.frameDC,
                            0, 0, SRCCOPY);
        } else {
            // Zoom enlarges zoomSource to the picture size: a 160 by 120 source in a 640 by 480
            // picture is shown four times larger.
            const RECT &z = display.zoomSource;
            clientDC.SetStretchBltMode(COLORONCOLOR);
            clientDC.StretchBlt(0, 0, pw, ph, &display.frameDC, z.left, z.top, z.right - z.left,
                                z.bottom - z.top, SRCCOPY);
        }
        // Once a picture has been painted, the OSD text is no longer drawn over the frame.
        display.osdShown = 0;
    } else if (display.osdShown && display.osdDC.m_hDC) {
        clientDC.BitBlt(0, 0, display.displayedWidth, display.displayedHeight, &display.osdDC, 0, 0,
                        SRCCOPY);
    }
    PaintPanelCaption(clientDC);
    // The finished buffer goes to the window in one copy, so the window never shows a half-drawn
    // frame.
    display.windowDC.BitBlt(0, 0, bounds.right, bounds.bottom, &clientDC, 0, 0, SRCCOPY);
}

// ---- accessors -------------------------------------------------------------------

void CVexorCtrl::OnPropertyChanged()
{
    // Marks the control's properties as changed, so the container knows they differ from what it
    // last saved.
    SetModifiedFlag();
}

void CVexorCtrl::OnMDModeChanged()
{
    display.motionOverlay = mdMode;
    SetModifiedFlag();
}

void CVexorCtrl::SetAudioTransmitURL(const std::string &url)
{
    // Stored as given; unlike the folder setters, no check is made here.
    audioTransmitURL = url;
}

HRESULT CVexorCtrl::SetSnapDir(const std::string &dir)
{
    // A folder refused here leaves the registry, the member and the tip unchanged, and the script
    // gets E_INVALIDARG.
    if (!IsAcceptableScriptFolder(dir))
        return E_INVALIDARG;
    WriteSnapDirValue(dir);
    snapDir = dir;
    snapTip.UpdateTipText(snapDir, &MyEdit_Snap);
    SetModifiedFlag();
    return S_OK;
}

HRESULT CVexorCtrl::SetRecordDir(const std::string &dir)
{
    if (!IsAcceptableScriptFolder(dir))
        return E_INVALIDARG;
    WriteRecDirValue(dir);
    recordDir = dir;
    recTip.UpdateTipText(recordDir, &MyEdit_Rec);
    SetModifiedFlag();
    return S_OK;
}

LRESULT CVexorCtrl::OnViewerError(WPARAM wp, LPARAM lp)
{
    const char *text = reinterpret_cast<const char *>(lp);
    // lp carries the message text, with null sent to the page as an empty string; wp is passed on
    // as the error code of event 12002.
    FireEvent(12002, {Variant::I4(static_cast<int32_t>(wp)), Variant::Str(text ? text : "")});
    return 0;
}

LRESULT CVexorCtrl::OnViewerConnected(WPARAM wp, LPARAM)
{
    // A message whose serial in wp does not belong to the current session is dropped, so a
    // connection that was stopped or replaced never reports itself as connected.
    if (!IsCurrentSession(static_cast<uint32_t>(wp)))
        return 0;
    FireEvent(102);
    OnFullScreenChanged();
    return 0;
}

} // namespace vidora
