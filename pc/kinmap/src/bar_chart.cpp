// The chart window: a grid, one-pixel bars (newest on the right), the
// threshold line and a caption strip, drawn into an off-screen bitmap.
#include <kinmap/kinmap_ctrl.h>

#include <algorithm>

#include <pcwin/input.h>

#include <cmath>
#include <cstdlib>

namespace kinmap
{

namespace
{

// The bottom strip: 21 pixels kept free of grid, 18 of them the caption.
constexpr int kGridBottomMargin = 21;
// Also lifts every bar and the threshold scale above the caption strip.
constexpr int kCaptionHeight = 18;
// A full-scale bar, and the threshold line's scale (100 = 180 pixels).
constexpr double kFullScale = 180.0;

} // namespace

// Channels below k fold back. With the default 240 grey, k=100 gives 140 and k=50 gives 190; a
// channel of 30 with k=100 gives 70.
COLORREF ColorDiff(COLORREF c, int k)
{
    return RGB(std::abs(GetRValue(c) - k), std::abs(GetGValue(c) - k), std::abs(GetBValue(c) - k));
}

// Erase-background answers TRUE, so nothing is filled before OnPaint copies the bitmap.
BEGIN_MESSAGE_MAP(CBarChart, CWnd)
ON_WM_PAINT()
ON_MESSAGE(WM_ERASEBKGND, OnEraseBkgnd)
ON_MESSAGE(WM_MOUSEMOVE, OnMouseMove)
END_MESSAGE_MAP()

CBarChart::CBarChart()
{
    // Creates the frame brush and grid pen for the default colour; with no window yet, nothing is
    // invalidated.
    SetBkColor(bkColor_);
}

// Puts the DC's first bitmap back so bitmap_ is no longer selected when it is destroyed.
CBarChart::~CBarChart()
{
    if (memDC_.m_hDC && oldBitmap_)
        SelectObject(memDC_.m_hDC, oldBitmap_);
    if (gridPen_)
        DeleteObject(gridPen_);
}

void CBarChart::SetBkColor(COLORREF c)
{
    bkColor_ = c;
    frameBrush_.CreateSolidBrush(ColorDiff(c, 100));
    if (gridPen_)
        DeleteObject(gridPen_);
    gridPen_ = CreatePen(PS_SOLID, 1, ColorDiff(c, 50));
    // OnPaint copies the existing bitmap, so the new colours show only after the next Rebuild.
    if (m_hWnd)
        Invalidate();
}

std::shared_ptr<Surface> CBarChart::Bitmap() const
{
    return bitmap_.m_hObject ? GetBitmapSurface(bitmap_.m_hObject) : nullptr;
}

// largest only grows until Clear sets it back to 100, so the scale never drops below 100. With
// redraw false, the sample is stored but not drawn.
void CBarChart::AddValue(const std::string &label, COLORREF color, bool redraw, double value)
{
    series_.samples.push_back({label, value, color});
    series_.largest = std::max(series_.largest, value);
    if (redraw && m_hWnd) {
        HDC dc = GetDC(m_hWnd);
        Rebuild(dc);
        ReleaseDC(m_hWnd, dc);
        Invalidate();
    }
}

void CBarChart::Reset()
{
    series_.Clear();
    if (m_hWnd) {
        HDC dc = GetDC(m_hWnd);
        Rebuild(dc);
        ReleaseDC(m_hWnd, dc);
    }
}

// The memory DC is made once; bitmap_ is deselected before it may be replaced. If creating the
// bitmap fails, nothing is selected and Draw is not run.
void CBarChart::Rebuild(HDC dc)
{
    if (!memDC_.m_hDC) {
        CDC window(dc);
        memDC_.CreateCompatibleDC(&window);
    }
    if (oldBitmap_) {
        SelectObject(memDC_.m_hDC, oldBitmap_);
        oldBitmap_ = 0;
    }
    RECT client;
    GetClientRect(&client);
    // A bitmap of the client's size is drawn over, not made again.
    if (!bitmap_.m_hObject || bitmapRect_.right != client.right ||
        bitmapRect_.bottom != client.bottom) {
        bitmapRect_ = RECT{0, 0, client.right, client.bottom};
        if (!bitmap_.CreateCompatibleBitmap(dc, client.right, client.bottom))
            return;
    }
    // Keeps the DC's previous bitmap for the next Rebuild and the destructor.
    oldBitmap_ = memDC_.SelectObject(&bitmap_);
    Draw();
}

void CBarChart::DrawCaption(const RECT &strip, COLORREF color)
{
    HDC dc = memDC_.m_hDC;
    SIZE size;
    GetTextExtentPoint32A(dc, caption_.data(), static_cast<int>(caption_.size()), &size);
    // A 200-pixel strip with 80-pixel text gives x = 60; text wider than the strip gets a negative
    // offset.
    int x = strip.left + (strip.right - strip.left - size.cx) / 2;
    int y = strip.top + (strip.bottom - strip.top - size.cy) / 2;
    pcwin::SetTextColor(dc, color);
    TextOutA(dc, x, y, caption_.data(), static_cast<int>(caption_.size()));
}

// Order matters: background, grid, bars, threshold, then the caption strip over the bottom rows,
// and the frame last.
void CBarChart::Draw()
{
    if (!m_hWnd || !memDC_.m_hDC || !bitmap_.m_hObject)
        return;
    HDC dc = memDC_.m_hDC;
    const int w = bitmapRect_.right, h = bitmapRect_.bottom;

    HBRUSH bk = CreateSolidBrush(bkColor_);
    FillRect(dc, &bitmapRect_, bk);

    if (gridOn_) {
        HGDIOBJ oldPen = SelectObject(dc, gridPen_);
        const int gridHeight = h - kGridBottomMargin;
        // Zero columns means a 10-pixel step. The max of 1 keeps a chart narrower than its column
        // count from looping forever; w=200 with 8 columns steps 25.
        int colStep = std::max(gridColumns_ ? w / gridColumns_ : 10, 1);
        for (int x = 0; x < w; x += colStep) {
            MoveToEx(dc, x, 0, nullptr);
            LineTo(dc, x, gridHeight);
        }
        int rowStep = std::max(gridRows_ ? gridHeight / gridRows_ : 10, 1);
        // From the bottom up: h=200 gives gridHeight 179 and rows at 179, 169, … 9.
        for (int y = gridHeight; y >= 0; y -= rowStep) {
            MoveToEx(dc, 0, y, nullptr);
            LineTo(dc, w, y);
        }
        SelectObject(dc, oldPen);
    }

    // Bars: sample i in column i + 1, its foot just above y = 180 on a
    // 200-pixel chart.
    series_.drawHeight = h - 2;
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(BLACK_PEN));
    for (size_t i = 0; i < series_.samples.size(); i++) {
        const ChartSample &s = series_.samples[i];
        double scale = series_.largest == 0 ? 1.0 : series_.largest;
        // With largest 100, a value of 50 gives 90 pixels, and 0.4 gives 0.72, truncated to 0 and
        // skipped. Once largest reaches 200, every bar halves.
        int bar = static_cast<int>(std::trunc(s.value * kFullScale / scale));
        if (bar <= 0)
            continue;
        int x = static_cast<int>(i) * (series_.barWidth + series_.barGap) + 1;
        // h=200 gives drawHeight 198; a 90-pixel bar spans 90 up to 180.
        int top = (series_.drawHeight - bar) - kCaptionHeight;
        RECT r{x, top, x + series_.barWidth, top + bar};
        HBRUSH b = CreateSolidBrush(s.color);
        FillRect(dc, &r, b);
        DeleteObject(b);
    }
    SelectObject(dc, oldPen);

    // A single value is read with nothing else depending on it, so a relaxed load suffices.
    int32_t threshold = SharedThreshold.load(std::memory_order_relaxed);
    if (threshold >= 0) {
        // The worker holds it within 0 to 100; a line off the chart's
        // scale would be no line.
        threshold = std::min(threshold, 100);
        // Independent of the chart's height: 50 gives 89, 100 gives 0, 0 gives 179. The line
        // always runs to x = 200.
        int y = static_cast<int>(kFullScale - (threshold / 100.0 * kFullScale + 0.5));
        HGDIOBJ old = SelectObject(dc, GetStockObject(BLACK_PEN));
        MoveToEx(dc, 0, y, nullptr);
        LineTo(dc, 200, y);
        SelectObject(dc, old);
    }

    RECT strip{0, h - kCaptionHeight, w, h};
    FillRect(dc, &strip, bk);
    DeleteObject(bk);
    // Transparent text, with a light shadow 2 pixels down-right drawn before the black caption.
    int oldMode = SetBkMode(dc, TRANSPARENT);
    RECT shadow{strip.left + 2, strip.top + 2, strip.right + 2, strip.bottom + 2};
    DrawCaption(shadow, RGB(200, 200, 200));
    DrawCaption(strip, RGB(0, 0, 0));
    SetBkMode(dc, oldMode);

    // Invalidate(FALSE) repaints without erasing, so OnPaint copies the fresh bitmap.
    FrameRect(dc, &bitmapRect_, static_cast<HBRUSH>(frameBrush_.m_hObject));
    Invalidate(FALSE);
}

LRESULT CBarChart::OnMouseMove(WPARAM, LPARAM lp)
{
    // Default handling runs first, and its result is returned unchanged.
    const LRESULT r = Default();
    // While captured the point can lie outside the window (negative too).
    const POINT pt{static_cast<int16_t>(LOWORD(lp)), static_cast<int16_t>(HIWORD(lp))};
    const RECT &b = bitmapRect_;
    const bool inside = pt.x >= b.left && pt.x < b.right && pt.y >= b.top && pt.y < b.bottom;
    // The capture keeps moves coming after the pointer leaves, so leaving can be seen and the
    // capture released.
    if (inside) {
        if (GetCapture() != m_hWnd)
            SetCapture(m_hWnd);
    } else if (GetCapture() == m_hWnd) {
        ReleaseCapture();
    }
    return r;
}

void CBarChart::OnPaint()
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(m_hWnd, &ps);
    // Without a bitmap, Rebuild draws one; Draw's Invalidate then brings the next paint, which
    // copies it.
    if (memDC_.m_hDC && bitmap_.m_hObject)
        pcwin::BitBlt(dc, 0, 0, bitmapRect_.right, bitmapRect_.bottom, memDC_.m_hDC, 0, 0, SRCCOPY);
    else
        Rebuild(dc);
    EndPaint(m_hWnd, &ps);
}

} // namespace kinmap
