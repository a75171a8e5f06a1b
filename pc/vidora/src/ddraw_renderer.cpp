// The full-screen renderer over DirectDraw 7 or GDI.
#include <vidora/ddraw_renderer.h>

#include <cstring>

namespace vidora
{

namespace
{

template <class T> void ReleaseObject(T *&p)
{
    // The pointer is nulled after releasing, so a second call on it does nothing.
    if (p)
        p->Release();
    p = nullptr;
}

// DirectDraw is used only when the device reports all four of these blit capabilities.
constexpr DWORD kNeededCaps =
    DDCAPS_BLT | DDCAPS_BLTFOURCC | DDCAPS_BLTSTRETCH | DDCAPS_BLTCOLORFILL;

} // namespace

DDrawRenderer::DDrawRenderer()
{
    // A zero bit count never equals 32, so the first DirectDraw frame always runs SetUp.
    header_.biSize = 0;
    header_.biBitCount = 0;
    void *obj = nullptr;
    // This object only probes capabilities and is released at once; if it cannot be made
    // available_ is left untouched.
    if (DirectDrawCreateEx(nullptr, &obj, IID_IDirectDraw7, nullptr) != DD_OK)
        return;
    auto *dd = static_cast<IDirectDraw7 *>(obj);
    DDCAPS caps;
    if (dd->SetCooperativeLevel(0, DDSCL_NORMAL) == DD_OK && dd->GetCaps(&caps, nullptr) == DD_OK)
        available_ = (caps.dwCaps & kNeededCaps) == kNeededCaps;
    dd->Release();
}

DDrawRenderer::~DDrawRenderer()
{
    Release();
}

void DDrawRenderer::Release()
{
    ReleaseObject(offscreen_);
    ReleaseObject(clipper_);
    ReleaseObject(primary_);
    ReleaseObject(dd_);
}

bool DDrawRenderer::SetUp()
{
    // Set-up always starts from nothing; with DirectDraw unavailable it makes nothing and reports
    // success.
    Release();
    if (!available_)
        return true;
    void *obj = nullptr;
    if (DirectDrawCreateEx(nullptr, &obj, IID_IDirectDraw7, nullptr) != DD_OK)
        return false;
    dd_ = static_cast<IDirectDraw7 *>(obj);
    // A failure in any step leaves some objects null, so Render's four-way check fails and
    // switches to GDI for good.
    if (dd_->SetCooperativeLevel(window_, DDSCL_NORMAL) != DD_OK)
        return false;
    DDSURFACEDESC2 pd;
    pd.dwFlags = DDSD_CAPS;
    pd.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    if (dd_->CreateSurface(&pd, &primary_, nullptr) != DD_OK)
        return false;
    // The clipper tied to the window keeps blits to the primary surface within the window's
    // visible area.
    if (dd_->CreateClipper(0, &clipper_, nullptr) != DD_OK ||
        clipper_->SetHWnd(0, window_) != DD_OK || primary_->SetClipper(clipper_) != DD_OK)
        return false;
    DDSURFACEDESC2 od;
    od.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
    od.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
    od.dwWidth = static_cast<DWORD>(header_.biWidth);
    // The absolute value is needed because a negative biHeight marks a top-down DIB.
    od.dwHeight = static_cast<DWORD>(std::abs(header_.biHeight));
    od.ddpfPixelFormat.dwFlags = DDPF_RGB;
    od.ddpfPixelFormat.dwRGBBitCount = header_.biBitCount;
    od.ddpfPixelFormat.dwRBitMask = 0xFF0000;
    od.ddpfPixelFormat.dwGBitMask = 0x00FF00;
    od.ddpfPixelFormat.dwBBitMask = 0x0000FF;
    return dd_->CreateSurface(&od, &offscreen_, nullptr) == DD_OK;
}

void DDrawRenderer::Render(HWND window, int border, const uint8_t *pixels,
                           const BITMAPINFOHEADER *header, int left, int top, int right, int bottom)
{
    // A null window tears the surfaces down; since window_ is then 0, the next frame for a real
    // window rebuilds them.
    if (!window) {
        window_ = 0;
        Release();
        return;
    }
    if (!pixels || !header || header->biWidth <= 0 || header->biHeight == 0)
        return;
    const int w = header->biWidth, h = std::abs(header->biHeight);
    RECT client;
    GetClientRect(window, &client);
    RECT src{left, top, right, bottom};

    if (available_) {
        BITMAPINFOHEADER want = *header;
        want.biBitCount = 32;
        want.biCompression = BI_RGB;
        // Surfaces are rebuilt when the window, width or height change or the last set-up was not
        // 32-bit RGB.
        if (window != window_ || want.biWidth != header_.biWidth ||
            want.biHeight != header_.biHeight || header_.biCompression != BI_RGB ||
            header_.biBitCount != 32) {
            window_ = window;
            header_ = want;
            SetUp();
        }
        if (dd_ && primary_ && offscreen_ && clipper_) {
            DDSURFACEDESC2 desc;
            // If the lock fails the surfaces are restored and this frame is skipped.
            if (offscreen_->Lock(nullptr, &desc, DDLOCK_WAIT, 0) != DD_OK) {
                primary_->Restore();
                offscreen_->Restore();
                offscreen_->Unlock(nullptr);
                return;
            }
            // Each 24-bit pixel becomes four bytes, rows in buffer order.
            const size_t stride = DibStride(*header);
            // Rows stop at whichever is shorter, the picture or the surface.
            for (int y = 0; y < h && y < static_cast<int>(desc.dwHeight); y++) {
                const uint8_t *from = pixels + stride * static_cast<size_t>(y);
                auto *to = static_cast<uint8_t *>(desc.lpSurface) +
                           static_cast<size_t>(desc.lPitch) * static_cast<size_t>(y);
                for (int x = 0; x < w; x++) {
                    to[x * 4] = from[x * 3];
                    to[x * 4 + 1] = from[x * 3 + 1];
                    to[x * 4 + 2] = from[x * 3 + 2];
                    to[x * 4 + 3] = 0;
                }
            }
            offscreen_->Unlock(nullptr);
            // The primary surface is the screen: the client area in screen
            // coordinates.
            RECT wr;
            GetWindowRect(window, &wr);
            // The window's screen origin is added to the client rectangle: a window at (100, 50)
            // with a 640x480 client area gives 100,50,740,530.
            RECT dst{wr.left + client.left, wr.top + client.top, wr.left + client.right,
                     wr.top + client.bottom};
            // The caller's source rectangle is scaled onto the client area, then Flip is called on
            // the primary surface.
            primary_->Blt(&dst, offscreen_, &src, DDBLT_WAIT, nullptr);
            primary_->Flip(nullptr, DDFLIP_WAIT);
            return;
        }
        // A DirectDraw object could not be made: GDI from now on.
        available_ = false;
        header_ = BITMAPINFOHEADER{};
        header_.biSize = 0;
        header_.biBitCount = 0;
    }

    // On the GDI path header_ only records the last header seen.
    if (header->biWidth != header_.biWidth || header->biHeight != header_.biHeight)
        header_ = *header;
    HDC dc = GetDC(window);
    if (client.right > client.left && client.bottom > client.top) {
        // The border is taken from every side: a 640x480 client area with border 2 draws 636x476
        // at (2, 2).
        RECT r{client.left + border, client.top + border, client.right - border,
               client.bottom - border};
        SetStretchBltMode(dc, COLORONCOLOR);
        BITMAPINFO bmi;
        bmi.bmiHeader = *header;
        StretchDIBits(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, src.left, src.top,
                      src.right - src.left, src.bottom - src.top, pixels, &bmi, DIB_RGB_COLORS,
                      SRCCOPY);
    }
    ReleaseDC(window, dc);
}

} // namespace vidora
