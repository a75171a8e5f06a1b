// The motion and ROI window editor: ten motion-detection windows and ten
// regions of interest drawn over the live picture, moved and resized with
// the mouse on a 16-pixel grid, their rectangles written back to the
// scriptable properties when the user lets go.
//
// Each window's tracker lives in DisplaySurface as its rectangle, style and
// handle size, guarded by the display's lock: the UI thread moves it (editor
// opening, mouse tracking), the session thread clamps it and stores the
// clamped rectangle at every picture.
#pragma once

#include <pcwin/afx.h>
#include <pcwin/tracker.h>
#include <pcwin/variant.h>

#include <cstdint>
#include <string>

namespace vidora
{

using namespace pcwin;

struct DisplaySurface;

// The ToolPanelMode of the two editors.
constexpr uint8_t kPanelMotion = 3;
constexpr uint8_t kPanelRoi = 7;

constexpr int kEditorWindows = 10;
constexpr int kEditorHandleSize = 10;
constexpr DISPID kMsgOutEvent = 101;

struct EditorWindow {
    RECT trackRect{}; // the tracker's rectangle, control-window coordinates
    UINT style = 0;
    int handleSize = 0;
    RECT drawn{};      // as clamped at the last picture
    uint8_t shown = 0; // drawn and offered the mouse
    std::string title; // ROI windows: the label (a copy of the Title property)
};

// A tracker of the display (a window's, or the zoom rectangle) while the
// mouse moves it: it starts from the shared rectangle and handle size and
// puts every change back, both under the display's lock, and draws no
// rubber band (the pictures show where the rectangle is).
class CMyRectTracker : public CRectTracker
{
  public:
    CMyRectTracker(DisplaySurface &ds, RECT *shared, const int *handleSize, UINT style);
    void DrawTrackerRect(const RECT *, CWnd *, CDC *, CWnd *) override {}
    void OnChangedRect(const CRect &old) override;

  private:
    DisplaySurface &ds_;
    RECT *shared_;
};

// Draws every shown window of one kind into the frame back buffer: clamped
// to the displayed picture on the 16-pixel grid, framed, sunken and
// labelled (motion windows with their number, ROI windows with their
// title). Session thread, ds.mu held.
void DrawMotionWindows(DisplaySurface &ds);
void DrawRoiWindows(DisplaySurface &ds);

} // namespace vidora
