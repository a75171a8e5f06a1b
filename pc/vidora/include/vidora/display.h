// The video display: every decoded picture goes through DrawVideoFrame on the
// session thread into the frame back buffer and the control's window (or the
// full-screen window); OnDraw repaints from the same buffers on the UI thread.
// A sink's picture shown pixel for pixel with nothing over it is converted
// straight into the window, and the back buffer is filled from it only when
// a repaint needs it (FillOwedBackBuffer).
//
// Pictures are top-down DIBs (biHeight < 0) of 24-bit BGR with 4-byte
// aligned rows, or a sink's PictureSource that converts itself into the
// back buffer. The sinks turn the decoded picture as VerticalFlip (upside
// down) and Mirror (left to right) ask before they hand it in, so every path
// below draws the rows in buffer order.
#pragma once

#include <pcwin/afx.h>
#include <vidora_rtsp/bgr_convert.h>

#include <cstdint>
#include <vector>

namespace vidora
{

using namespace pcwin;

struct DisplaySurface;
struct StreamStatistics;

// The text colour of every display buffer.
constexpr COLORREF kBufferTextColor = 0x00E4FFFF;

// Draws one picture (session thread). bmi describes pixels; its compression
// is set to BI_RGB. Null pixels, or a display whose back buffer is gone, drop
// the picture.
void DrawVideoFrame(DisplaySurface &ds, StreamStatistics *stats, BITMAPINFO *bmi,
                    const uint8_t *pixels);

// A picture the display converts itself, once, straight into the buffer it
// is drawn from: the frame back buffer's 32-bit rows, or a 24-bit DIB where
// one is drawn (full screen, the zoom thumbnail).
class PictureSource
{
  public:
    int width = 0, height = 0;
    // Writes the picture, turned as it is to be shown, into rows stride
    // bytes apart, top row first. False when it cannot be converted.
    virtual bool write(PixelLayout layout, uint8_t *rows, size_t stride) = 0;

  protected:
    ~PictureSource() = default;
};

// Draws one picture of a decoder sink (session thread), as the DIB form
// draws a top-down 24-bit picture of the same pixels.
void DrawVideoFrame(DisplaySurface &ds, StreamStatistics *stats, PictureSource &picture);

// Paints into the frame back buffer the picture that was drawn straight into
// the window (ds.picture, turned as it was shown) when the buffer owes it:
// whatever reads the back buffer calls it first. Call with ds.mu held.
void FillOwedBackBuffer(DisplaySurface &ds);

// Makes the frame back buffer ready for pictures of width x height (session
// thread, from the size a stream announces, before its first picture): a
// buffer made and touched while the session is set up is not made, page by
// page, under the first picture.
void PrepareBackBuffer(DisplaySurface &ds, int width, int height);

// Selects the bold default face into dc, sets the text colour and a
// transparent background. Call with ds.mu held.
void SetBoldTextStyle(DisplaySurface &ds, CDC &dc, COLORREF color);

// How the drawing's messages carry the session serial (DisplaySurface):
// WM_VIEWER_CONNECTED, WM_REDRAW_MOTION and WM_REDRAW_ROI in wParam;
// WM_FRAME_SIZE_CHANGED, whose wParam and lParam are the displayed width and
// height, above the height's 32 bits of lParam.
constexpr LPARAM SizeNoticeLParam(int height, uint32_t serial)
{
    return static_cast<LPARAM>(static_cast<uint64_t>(serial) << 32 | static_cast<uint32_t>(height));
}
constexpr uint32_t SizeNoticeSerial(LPARAM lp)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(lp) >> 32);
}

// Bytes of one row of a picture buffer of width w (4-byte aligned).
constexpr size_t PictureStride(int w)
{
    return (static_cast<size_t>(w) * 3 + 3) & ~size_t{3};
}

} // namespace vidora
