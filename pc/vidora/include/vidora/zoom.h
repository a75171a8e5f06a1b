// Digital zoom: the zoom panel's thumbnail with its tracker, the mouse
// wheel's zoom with middle-button panning, and the clamp routine the window
// editor shares. Both zoom ways move one rectangle, DisplaySurface's
// zoomRect, in control-window coordinates over the thumbnail placed at
// x = displayed width + 5, y = 80; the picture region shown is that
// rectangle, relative to the thumbnail, times picture width / thumbnail
// width.
#pragma once

#include <pcwin/afx.h>

#include <cstdint>

namespace vidora
{

using namespace pcwin;

struct DisplaySurface;

// The ToolPanelMode of the zoom panel.
constexpr uint8_t kPanelZoom = 4;

// Keeps rc inside the area (left, top, width, height), at least 16 x 16;
// mode 1 also makes it a whole multiple of aspect num:den, mode 2 snaps its
// edges to a 16-pixel grid counted from the area's origin. Always 0.
int ClampWindowRect(RECT *rc, int areaLeft, int areaTop, int areaWidth, int areaHeight, int mode,
                    int aspectNum, int aspectDen);

// The zoom aspect and thumbnail size for a picture size.
struct ZoomThumbnail {
    int8_t aspectNum, aspectDen;
    int16_t width, height;
};
ZoomThumbnail ZoomThumbnailFor(int pictureWidth, int pictureHeight);

// Where the wheel zoom starts: the rectangle's size inside the thumbnail.
SIZE WheelStartSize(int pictureWidth, int pictureHeight);

// How far one wheel step moves the rectangle's edges, for the displayed size
// W x H and the starting size (the steps keep the picture's proportions).
struct WheelSteps {
    int x = 0, y = 0;
};
WheelSteps WheelStepsFor(int W, int H, SIZE start);

// One wheel step at the position (x, y) of the displayed picture W x H:
// zooms in (delta > 0) around the cursor or out. Returns false when the step
// cannot be taken at this size (the cursor's grid cell would divide by 0).
// *ended is set when zooming out from the starting rectangle, which ends the
// wheel zoom.
bool WheelZoomStep(RECT *rc, int x, int y, int W, int H, WheelSteps steps, int delta, bool *ended);

// The zoom steps of one picture (panel open or wheel zoom in force): picks
// the thumbnail on the first such picture of a session, draws the thumbnail
// and the tracker, clamps the rectangle and works out the source rectangle.
// Call with ds.mu held. True when the displayed size must be announced
// again (the thumbnail was chosen).
bool PaintZoomThumbnail(DisplaySurface &ds, const BITMAPINFO *bmi, const uint8_t *pixels);

// Draws the tracker's frame with its handles inside the rectangle.
void DrawZoomTracker(CDC &dc, const RECT &rc, int handleSize);

} // namespace vidora
