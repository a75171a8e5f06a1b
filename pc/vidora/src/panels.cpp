// The tool strip right of the picture: the tool button and one panel at a
// time (volume, digital zoom, snapshot, record), the panel commands and
// the layout that follows the displayed size.
#include <vidora/display.h>
#include <vidora/editor.h>
#include <vidora/osd_text.h>
#include <vidora/vidora_ctrl.h>
#include <vidora/zoom.h>

#include <algorithm>

namespace vidora
{

namespace
{

// Values of display.toolPanelMode that LayoutToolPanel places. 0 is no panel, and OnToolCommand
// switches between these and 0.
constexpr uint8_t kPanelVolume = 1;
constexpr uint8_t kPanelSnapshot = 5;
constexpr uint8_t kPanelRecord = 6;

// The speaker label is 75 pixels wide; a word longer than that (German's
// "Lautsprecher") takes the free room to the label's right, up to the
// panel's 200 pixels, rather than lose its end.
void FitLabel(CWnd &label)
{
    // A label whose window does not exist yet has nothing to measure or move.
    if (!label.m_hWnd)
        return;
    HDC dc = GetDC(label.m_hWnd);
    // The label's own font is selected, so the width measured is the width the label draws. The
    // old font goes back before the DC is released.
    HGDIOBJ old = label.GetFontHandle() ? SelectObject(dc, label.GetFontHandle()) : 0;
    const std::string text = label.GetWindowText();
    SIZE sz{};
    GetTextExtentPoint32A(dc, text.data(), static_cast<int>(text.size()), &sz);
    if (old)
        SelectObject(dc, old);
    ReleaseDC(label.m_hWnd, dc);
    RECT rc, parent;
    // Both rectangles are in screen coordinates, and MoveWindow on a child wants its parent's.
    // Example: a label at screen x 410 in a parent at 300 moves to x 110.
    GetWindowRect(label.m_hWnd, &rc);
    GetWindowRect(GetParent(label.m_hWnd), &parent);
    // Example: a text 120 pixels wide gives 122, one 40 wide gives 75, and one 260 wide stops at
    // 200.
    const int want = std::clamp(static_cast<int>(sz.cx) + 2, 75, 200);
    // The label moves only when its width changes, so repeated calls from layout and language
    // changes leave it alone.
    if (rc.width() != want)
        label.MoveWindow(rc.left - parent.left, rc.top - parent.top, want, rc.height(), TRUE);
}

void Place(CWnd &w, int left, int top, int right, int bottom)
{
    // right and bottom are edges, not sizes: Place(w, 10, 80, 85, 98) gives a window 75 wide and
    // 18 high.
    w.MoveWindow(left, top, right - left, bottom - top, TRUE);
    w.UpdateWindow();
    w.ShowWindow(SW_SHOW);
}

} // namespace

void CVexorCtrl::HideToolPanels()
{
    // Every control of every panel is hidden, so that LayoutToolPanel can show just the ones of
    // the chosen mode.
    CWnd *children[] = {&speakerLabel, &muteButton,   &mddCheck,  &snapshotButton, &snapBrowse,
                        &MyEdit_Snap,  &recordButton, &recBrowse, &MyEdit_Rec};
    for (CWnd *w : children)
        w->ShowWindow(SW_HIDE);
    volumeSlider.ShowSlider(SW_HIDE); // with its value box
    for (CButton &b : motionChecks)
        b.ShowWindow(SW_HIDE);
}

void CVexorCtrl::ApplyPanelWords()
{
    if (!m_hWnd)
        return;
    // set writes a caption only when it differs from the current one.
    const LanguageTexts &t = TextsFor(languageKey_);
    auto set = [](CWnd &w, const char *text) {
        if (w.GetWindowText() != text)
            w.SetWindowText(text);
    };
    set(speakerLabel, t.speakerLabel);
    // Refitted after its text is set, since a longer word needs a wider label.
    FitLabel(speakerLabel);
    set(muteButton, t.mute);
    set(snapshotButton, t.snapshotButton);
    set(snapBrowse, t.snapshotBrowse);
    set(recordButton, record.recording ? t.recordRunning : t.recordIdle);
    set(recBrowse, t.recordBrowse);
    // Persian reads from the right.
    const bool rtl = languageKey_ == "ResourcePersian.DLL";
    // SS_RIGHT is changed only when the label's alignment disagrees with the language. The label
    // is then redrawn, so the new alignment shows.
    if (((speakerLabel.GetStyle() & SS_RIGHT) != 0) != rtl) {
        speakerLabel.ModifyStyle(rtl ? 0 : SS_RIGHT, rtl ? SS_RIGHT : 0);
        speakerLabel.Invalidate();
    }
}

// x is the left edge of the strip, the displayed picture width. The second argument is not used.
void CVexorCtrl::LayoutToolPanel(int x, int)
{
    uint8_t mode;
    bool announced;
    {
        // The mode and the announced flag are copied under display.mu, and the lock is released
        // before any window is touched.
        std::lock_guard lk(display.mu);
        mode = display.toolPanelMode;
        announced = display.sizeAnnounced != 0;
    }
    toolButton.MoveWindow(x + 5, 0, 40, 40, TRUE);
    toolButton.UpdateWindow();
    // Until the frame size has been announced, the whole control is repainted.
    if (!announced)
        Invalidate(TRUE);
    // Modes 2 and kPanelMotion only move the tool button. Their controls are left as they are.
    if (mode == 2 || mode == kPanelMotion)
        return;
    // The panel area, 200 pixels wide from y 50 to 500, is erased before the chosen panel's
    // controls are shown.
    const RECT panel{x, 50, x + 200, 500};
    InvalidateRect(&panel, TRUE);
    HideToolPanels();
    switch (mode) {
    case kPanelVolume:
        Place(speakerLabel, x, 80, x + 75, 98);
        // Fitted after Place, which resets the label to 75 pixels.
        FitLabel(speakerLabel);
        volumeSlider.MoveSlider(RECT{x + 30, 100, x + 168, 118}, TRUE);
        volumeSlider.UpdateWindow();
        volumeSlider.ShowSlider(SW_SHOW);
        Place(muteButton, x + 3, 172, x + 162, 190);
        break;
    case kPanelSnapshot:
        Place(snapshotButton, x + 5, 80, x + 70, 109);
        Place(MyEdit_Snap, x + 5, 144, x + 145, 173);
        Place(snapBrowse, x + 150, 144, x + 215, 173);
        break;
    case kPanelRecord:
        Place(recordButton, x + 5, 80, x + 70, 109);
        Place(MyEdit_Rec, x + 5, 144, x + 145, 173);
        Place(recBrowse, x + 150, 144, x + 215, 173);
        break;
    default: // 0, the zoom panel (its thumbnail is painted) and the ROI editor
        break;
    }
}

LRESULT CVexorCtrl::OnFrameSizeChanged(WPARAM wp, LPARAM lp)
{
    // lp carries a serial. A notice sent by an earlier session is ignored.
    if (!IsCurrentSession(SizeNoticeSerial(lp)))
        return 0;
    Invalidate(TRUE);
    UpdateWindow();
    // The low word is read as signed, so a value above 32767 becomes negative (for example 0xFFFF
    // gives -1).
    LayoutToolPanel(static_cast<int16_t>(LOWORD(wp)), 0);
    // The tool button shows only in UI mode, and only while neither motion-detection mode nor ROI
    // mode is on.
    toolButton.ShowWindow(uiMode && !mdMode && !roiMode ? SW_SHOW : SW_HIDE);
    return 0;
}

void CVexorCtrl::OnToolCommand(UINT id)
{
    // Choosing the panel that is already open closes it (mode 0). Any other choice replaces the
    // open one. The width is read in the same lock as the mode change.
    auto toggle = [&](uint8_t mode) {
        int width;
        {
            std::lock_guard lk(display.mu);
            display.toolPanelMode = display.toolPanelMode == mode ? 0 : mode;
            width = display.displayedWidth;
        }
        LayoutToolPanel(width, 0);
    };
    switch (id) {
    // Menu command ids: 32768 record, 32769 volume, 32770 motion windows, 32772 digital zoom,
    // 32773 snapshot.
    case 32768:
        toggle(kPanelRecord);
        break;
    case 32769:
        toggle(kPanelVolume);
        break;
    case 32770:
        OnToolMotionWindows();
        break;
    case 32772: {
        // Zoom keeps its own state in OnToolDigitalZoom. The strip is laid out again afterwards at
        // the current width.
        OnToolDigitalZoom();
        int width;
        {
            std::lock_guard lk(display.mu);
            width = display.displayedWidth;
        }
        LayoutToolPanel(width, 0);
        break;
    }
    case 32773:
        toggle(kPanelSnapshot);
        break;
    default: // 32771 has a check mark and no panel
        break;
    }
}

void CVexorCtrl::Volume(BOOL show)
{
    int width;
    {
        std::lock_guard lk(display.mu);
        // Only a value of exactly 1 opens the panel. Any other value, including other nonzero
        // BOOLs, closes it.
        display.toolPanelMode = show == 1 ? kPanelVolume : 0;
        width = display.displayedWidth;
    }
    LayoutToolPanel(width, 0);
}

} // namespace vidora
