// Digital zoom: the clamp, the thumbnail table, the wheel steps and the zoom
// steps of each picture.
#include <vidora/display.h>
#include <vidora/vidora_ctrl.h>
#include <vidora/zoom.h>

#include <pcwin/tracker.h>

#include <cstdlib>

namespace vidora
{

namespace
{

// Maps one picture size, matched exactly, to its thumbnail: the aspect numerator and denominator,
// then the thumbnail's width and height in pixels.
struct ThumbRow {
    int w, h;
    ZoomThumbnail thumb;
};

// Thumbnails by picture size; sizes not listed take 4:3 and 160 x 120.
constexpr ThumbRow kThumbs[] = {
    {704, 576, {11, 9, 176, 144}},    {352, 288, {11, 9, 176, 144}},
    {176, 144, {11, 9, 176, 144}},    {704, 480, {22, 15, 176, 120}},
    {352, 240, {22, 15, 176, 120}},   {176, 128, {22, 15, 176, 120}},
    {176, 112, {11, 7, 176, 112}},    {1280, 1024, {5, 4, 160, 128}},
    {1280, 800, {8, 5, 128, 80}},     {160, 112, {10, 7, 160, 112}},
    {1280, 720, {16, 9, 160, 90}},    {640, 352, {20, 11, 160, 88}},
    {320, 176, {20, 11, 160, 88}},    {160, 80, {2, 1, 160, 80}},
    {1920, 1072, {30, 16, 240, 134}},
};
constexpr ZoomThumbnail kDefaultThumb = {4, 3, 160, 120};

// Euclid's algorithm on the absolute values, so the result is never negative; for example, (1280,
// 720) gives 80. When both inputs are 0 it returns 0, which WheelStepsFor tests for.
int Gcd(int a, int b)
{
    a = std::abs(a), b = std::abs(b);
    while (b) {
        int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

} // namespace

// Works in a fixed order: it shrinks the rectangle to fit the area, slides it inside without
// changing its size, raises each side to at least 16, then applies the mode. Mode 1 gives a whole
// multiple of the aspect, and mode 2 snaps the edges to a 16-pixel grid from the area's origin.
// The last two steps move only the right and bottom edges, or all edges for the snap, after the
// slide. It always returns 0.
int ClampWindowRect(RECT *rc, int areaLeft, int areaTop, int areaWidth, int areaHeight, int mode,
                    int aspectNum, int aspectDen)
{
    if (rc->right - rc->left > areaWidth)
        rc->right = rc->left + areaWidth;
    if (rc->bottom - rc->top > areaHeight)
        rc->bottom = rc->top + areaHeight;

    if (rc->left < areaLeft) {
        int d = areaLeft - rc->left;
        rc->left += d, rc->right += d;
    } else if (rc->right > areaLeft + areaWidth) {
        int d = rc->right - (areaLeft + areaWidth);
        rc->left -= d, rc->right -= d;
    }
    if (rc->top < areaTop) {
        int d = areaTop - rc->top;
        rc->top += d, rc->bottom += d;
    } else if (rc->bottom > areaTop + areaHeight) {
        int d = rc->bottom - (areaTop + areaHeight);
        rc->top -= d, rc->bottom -= d;
    }

    if (rc->right - rc->left < 16)
        rc->right = rc->left + 16;
    if (rc->bottom - rc->top < 16)
        rc->bottom = rc->top + 16;

    const int a = aspectNum, b = aspectDen;
    if (mode == 1 && a > 0 && b > 0) {
        const int W = rc->right - rc->left, H = rc->bottom - rc->top;
        // Takes the largest whole number of aspect units that fits the height. For a=4, b=3,
        // W=100, H=60: 300 > 240, so n=20 and the rectangle becomes 80 x 60.
        if (b * W > a * H) { // too wide
            int n = H > b ? H / b : 1;
            rc->bottom = rc->top + b * n;
            rc->right = rc->left + a * n;
        } else if (b * W < a * H) { // too tall
            int n = W > a ? W / a : 1;
            rc->right = rc->left + a * n;
            rc->bottom = rc->top + b * n;
        }
    } else if (mode == 2) {
        // Integer division truncates toward zero, also left of the origin.
        auto snap = [](LONG &v, int origin) { v = origin + (v - origin) / 16 * 16; };
        // For an origin of 709 and an edge at 750, the edge becomes 709 + 41/16*16 = 741.
        snap(rc->left, areaLeft);
        snap(rc->right, areaLeft);
        snap(rc->top, areaTop);
        snap(rc->bottom, areaTop);
    }
    return 0;
}

ZoomThumbnail ZoomThumbnailFor(int w, int h)
{
    for (const ThumbRow &r : kThumbs)
        if (r.w == w && r.h == h)
            return r.thumb;
    return kDefaultThumb;
}

// 1024 x 768 is not in the table and would otherwise take the 160 x 120 default.
SIZE WheelStartSize(int w, int h)
{
    if (w == 1024 && h == 768)
        return SIZE{128, 96};
    ZoomThumbnail t = ZoomThumbnailFor(w, h);
    return SIZE{t.width, t.height};
}

// The steps are the picture's proportions in lowest terms: 1280 x 720 divides by 80 to give 16 x
// 9. The 240 x 134 start, the thumbnail of 1920 x 1072, gets 15 x 8 instead. A 0 x 0 picture gives
// zero steps.
WheelSteps WheelStepsFor(int W, int H, SIZE start)
{
    if (start.cx == 240 && start.cy == 134)
        return {15, 8};
    int d = Gcd(W, H);
    if (d == 0)
        return {};
    return {W / d, H / d};
}

bool WheelZoomStep(RECT *rc, int x, int y, int W, int H, WheelSteps steps, int delta, bool *ended)
{
    *ended = false;
    // A displayed size whose proportions reduce to nothing smaller than the
    // picture gives cells of no width: there is no cell to zoom around.
    const int cellW = W / (steps.x + 1), cellH = H / (steps.y + 1);
    if (cellW <= 0 || cellH <= 0)
        return false;
    // Cell index of the mouse, from 0 to steps. It decides how the shrink or growth is split
    // between the sides. For W=1280 and 16 steps, cellW is 75, so x=640 gives cx=8: the left edge
    // moves 8 and the right edge moves 8 back, centred. x=0 keeps the left edge fixed.
    const int cx = x / cellW, cy = y / cellH;
    if (delta > 0) {
        // Zooming in reduces width by steps.x and height by steps.y. It is refused once the width
        // would fall below 16; the height is not tested.
        if (rc->right - rc->left - steps.x >= 16) {
            rc->left += cx;
            rc->top += cy;
            rc->right += cx - steps.x;
            rc->bottom += cy - steps.y;
        }
    } else if (rc->left == W + 5 && rc->top == 80) {
        // Back at the start: the rectangle covers the whole thumbnail.
        *ended = true;
    } else {
        rc->left -= cx;
        rc->top -= cy;
        rc->right += steps.x - cx;
        rc->bottom += steps.y - cy;
    }
    return true;
}

void DrawZoomTracker(CDC &dc, const RECT &rc, int handleSize)
{
    CRectTracker t;
    t.m_rect = rc;
    t.m_nStyle = CRectTracker::solidLine | CRectTracker::resizeInside;
    t.m_nHandleSize = handleSize;
    t.Draw(&dc);
}

// The first call after thumbnailChosen is cleared picks the thumbnail for the picture size and
// rebuilds the memory DC and bitmap at that size; only that call returns true. Each call then
// clamps zoomRect into the thumbnail area at (dw+5, 80). It maps the rectangle to picture pixels
// in zoomSource and draws the tracker into the memory DC.
bool PaintZoomThumbnail(DisplaySurface &ds, const BITMAPINFO *bmi, const uint8_t *pixels)
{
    const int pw = bmi->bmiHeader.biWidth, ph = std::abs(bmi->bmiHeader.biHeight);
    const int dw = ds.displayedWidth;
    bool announce = false;
    if (!ds.thumbnailChosen) {
        ZoomThumbnail t = ZoomThumbnailFor(pw, ph);
        ds.zoomAspectNum = t.aspectNum;
        ds.zoomAspectDen = t.aspectDen;
        ds.zoomThumbWidth = t.width;
        ds.zoomThumbHeight = t.height;
        // Selects the stock system font into the old DC before deleting it, so no font of its own
        // stays selected in it when it goes.
        if (ds.zoomDC.m_hDC) {
            SelectObject(ds.zoomDC.m_hDC, GetStockObject(SYSTEM_FONT));
            ds.zoomDC.DeleteDC();
        }
        ds.zoomBitmap.DeleteObject();
        ds.zoomDC.CreateCompatibleDC(&ds.windowDC);
        ds.zoomBitmap.CreateCompatibleBitmap(ds.windowDC.m_hDC, t.width, t.height);
        ds.zoomDC.SelectObject(&ds.zoomBitmap);
        SetBoldTextStyle(ds, ds.zoomDC, kBufferTextColor);
        ds.thumbnailChosen = 1;
        announce = true;
    }
    const int tw = ds.zoomThumbWidth, th = ds.zoomThumbHeight;
    // Outside the zoom panel the picture is neither stretched nor copied to the window, but
    // zoomRect, zoomSource and the tracker are still updated.
    const bool panel = ds.toolPanelMode == kPanelZoom;
    if (panel) {
        ds.zoomDC.SetStretchBltMode(COLORONCOLOR);
        StretchDIBits(ds.zoomDC.m_hDC, 0, 0, tw, th, 0, 0, pw, ph, pixels, bmi, DIB_RGB_COLORS,
                      SRCCOPY);
    }
    RECT &r = ds.zoomRect;
    ClampWindowRect(&r, dw + 5, 80, tw, th, 1, ds.zoomAspectNum, ds.zoomAspectDen);
    RECT shifted{r.left - (dw + 5), r.top - 80, r.right - (dw + 5), r.bottom - 80};
    // The whole-number scale comes from the widths alone and is used for both axes. For pw=1280
    // and tw=160, s=8, so a shifted left edge of 10 becomes source column 80. A zero thumbnail
    // width gives 1.
    const int s = tw > 0 ? pw / tw : 1;
    ds.zoomSource = RECT{shifted.left * s, shifted.top * s, shifted.right * s, shifted.bottom * s};
    DrawZoomTracker(ds.zoomDC, shifted, ds.zoomHandleSize);
    ds.zoomDC.DrawEdge(&shifted, BDR_SUNKENINNER, BF_RECT);
    if (panel)
        ds.windowDC.BitBlt(dw + 5, 80, tw, th, &ds.zoomDC, 0, 0, SRCCOPY);
    return announce;
}

} // namespace vidora
