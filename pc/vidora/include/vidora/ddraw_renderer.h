// The full-screen renderer: DirectDraw 7 when the display adapter can blit,
// stretch and fill, plain GDI otherwise, and GDI for good once a DirectDraw
// object goes missing. Both ways show the same pixels.
#pragma once

#include <pcwin/ddraw.h>
#include <pcwin/gdi.h>

#include <cstdint>

namespace vidora
{

using namespace pcwin;

class DDrawRenderer
{
  public:
    // Tests the adapter's capabilities.
    DDrawRenderer();
    ~DDrawRenderer();
    DDrawRenderer(const DDrawRenderer &) = delete;
    DDrawRenderer &operator=(const DDrawRenderer &) = delete;

    // Draws a top-down 24-bit picture's source rectangle over the window's
    // client area, less a border on every side. A null window forgets the
    // window and lets everything go.
    void Render(HWND window, int border, const uint8_t *pixels, const BITMAPINFOHEADER *header,
                int left, int top, int right, int bottom);
    void Release();
    bool available() const { return available_; }

  private:
    bool SetUp();

    bool available_ = false;
    BITMAPINFOHEADER header_{}; // the picture's header as last used
    HWND window_ = 0;
    IDirectDraw7 *dd_ = nullptr;
    IDirectDrawSurface7 *primary_ = nullptr;
    IDirectDrawSurface7 *offscreen_ = nullptr;
    IDirectDrawClipper *clipper_ = nullptr;
};

} // namespace vidora
