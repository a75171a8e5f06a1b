// The DirectDraw 7 stand-in. Surfaces are the layer's own 32-bit surfaces;
// the primary surface writes into the window its clipper names.
#include "internal.h"

#include <pcwin/ddraw.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace pcwin
{

// DirectDrawCreateEx compares the requested interface id against this value, so only a request for
// this id ever yields a DirectDraw object.
const GUID IID_IDirectDraw7 = {
    0x15e65ec0, 0x3b9c, 0x11d2, {0xb9, 0x2f, 0x00, 0x60, 0x97, 0x97, 0xea, 0x5b}};

namespace
{

// g_mu guards g_settings. Lock also takes it, to consume the lost-lock countdown, so reads and
// that decrement never interleave.
std::mutex g_mu;
DirectDrawSettings g_settings; // guarded by g_mu
// Atomic, so Blt can count blits onto the screen and DirectDrawPrimaryBlits can read them without
// g_mu.
std::atomic<int> g_primary_blits{0};

// Returns a copy taken under g_mu, so a caller reads every field from one consistent snapshot even
// while SetDirectDrawSettings runs.
DirectDrawSettings settings()
{
    std::lock_guard lk(g_mu);
    return g_settings;
}

// The count starts at 1, so the object handed out by a create call already holds the caller's
// reference; the Release that reaches zero deletes the object.
template <class I> class RefCounted : public I
{
  public:
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override
    {
        // The returned value is taken from the decrement itself, because after delete this refs_
        // may no longer be read.
        ULONG n = --refs_;
        if (n == 0)
            delete this;
        return n;
    }

  private:
    std::atomic<ULONG> refs_{1};
};

// Only records the window. Blt reads it each time it draws to the screen, so a later SetHWnd takes
// effect on the next blit.
class Clipper : public RefCounted<IDirectDrawClipper>
{
  public:
    HRESULT SetHWnd(DWORD, HWND hwnd) override
    {
        hwnd_ = hwnd;
        return DD_OK;
    }
    HWND hwnd() const { return hwnd_; }

  private:
    HWND hwnd_ = 0;
};

// A null pixels_ marks the primary surface: it cannot be locked, and Blt onto it draws into the
// clipper's window instead of into its own pixels.
class DrawSurface : public RefCounted<IDirectDrawSurface7>
{
  public:
    // Primary when pixels is null.
    explicit DrawSurface(std::shared_ptr<Surface> pixels) : pixels_(std::move(pixels)) {}
    // Drops the reference SetClipper took, and frees the pixel lock if the surface is destroyed
    // while still locked, so the shared Surface is not left held.
    ~DrawSurface() override
    {
        if (clipper_)
            clipper_->Release();
        if (locked_)
            pixels_->lock().unlock();
    }

    // The lostLocks countdown is shared by all surfaces: each Lock on any surface with pixels
    // while it is above zero uses one and marks that surface lost. A lost surface fails every Lock
    // and Blt until Restore. For example, with lostLocks 1, the first such Lock anywhere fails and
    // the next one succeeds.
    HRESULT Lock(RECT *, DDSURFACEDESC2 *desc, DWORD, HANDLE) override
    {
        if (!desc || !pixels_)
            return DDERR_INVALIDPARAMS;
        {
            std::lock_guard lk(g_mu);
            if (g_settings.lostLocks > 0) {
                g_settings.lostLocks--;
                lost_ = true;
            }
        }
        if (lost_)
            return DDERR_SURFACELOST;
        // A second Lock without Unlock is refused before the surface's lock would be taken a
        // second time.
        if (locked_)
            return DDERR_GENERIC;
        // Held until Unlock: the surface's pixels are the caller's meanwhile.
        pixels_->lock().lock();
        locked_ = true;
        desc->dwFlags = DDSD_WIDTH | DDSD_HEIGHT | DDSD_PITCH | DDSD_PIXELFORMAT;
        desc->dwWidth = static_cast<DWORD>(pixels_->width());
        desc->dwHeight = static_cast<DWORD>(pixels_->height());
        // Rows have no padding: 4 bytes per pixel times the width, e.g. 640 wide gives a pitch of
        // 2560 bytes.
        desc->lPitch = pixels_->width() * 4;
        desc->lpSurface = pixels_->pixels().data();
        desc->ddpfPixelFormat.dwFlags = DDPF_RGB;
        desc->ddpfPixelFormat.dwRGBBitCount = 32;
        desc->ddpfPixelFormat.dwRBitMask = 0xFF0000;
        desc->ddpfPixelFormat.dwGBitMask = 0x00FF00;
        desc->ddpfPixelFormat.dwBBitMask = 0x0000FF;
        return DD_OK;
    }

    // Clears the flag before releasing the lock. Unlock without a matching Lock returns
    // DDERR_NOTLOCKED and leaves the lock alone.
    HRESULT Unlock(RECT *) override
    {
        if (!locked_)
            return DDERR_NOTLOCKED;
        locked_ = false;
        pixels_->lock().unlock();
        return DD_OK;
    }

    // The source is taken to be one of this layer's DrawSurfaces. A lost source reports
    // DDERR_SURFACELOST. A null source, a screen source or a lost destination all report
    // DDERR_INVALIDPARAMS.
    HRESULT Blt(RECT *dst, IDirectDrawSurface7 *src, RECT *srcRect, DWORD, void *) override
    {
        auto *from = static_cast<DrawSurface *>(src);
        if (!from || !from->pixels_ || lost_ || from->lost_)
            return from && from->lost_ ? DDERR_SURFACELOST : DDERR_INVALIDPARAMS;
        std::shared_ptr<Surface> to = pixels_;
        RECT d = dst ? *dst : RECT{};
        if (!to) {
            // The screen: what lands inside the clipper's window is drawn
            // into that window, counted from its top left.
            if (!clipper_ || !clipper_->hwnd())
                return DDERR_GENERIC;
            to = detail::window_surface(clipper_->hwnd());
            if (!to)
                return DDERR_GENERIC;
            RECT wr;
            GetWindowRect(clipper_->hwnd(), &wr);
            if (!dst)
                d = RECT{wr.left, wr.top, wr.right, wr.bottom};
            // Screen coordinates become window coordinates. With the window at (100,50)-(740,530),
            // a dst of (120,60,220,160) becomes (20,10,120,110); a null dst covers the whole
            // window, (0,0,640,480).
            d.left -= wr.left, d.right -= wr.left, d.top -= wr.top, d.bottom -= wr.top;
            // Counted before the rectangle check below, so a screen blit later refused for an
            // empty rectangle still counts.
            g_primary_blits++;
        } else if (!dst) {
            d = RECT{0, 0, to->width(), to->height()};
        }
        RECT s = srcRect ? *srcRect : RECT{0, 0, from->pixels_->width(), from->pixels_->height()};
        // Empty or inverted rectangles are refused; otherwise stretch_copy scales the source
        // rectangle onto the destination rectangle.
        if (d.width() <= 0 || d.height() <= 0 || s.width() <= 0 || s.height() <= 0)
            return DDERR_INVALIDPARAMS;
        detail::stretch_copy(*to, d.left, d.top, d.width(), d.height(), *from->pixels_, s.left,
                             s.top, s.width(), s.height());
        return DD_OK;
    }

    HRESULT Flip(IDirectDrawSurface7 *, DWORD) override
    {
        // Neither surface the renderer makes has a back buffer.
        return DDERR_NOTFLIPPABLE;
    }

    // Only clears the lost flag; the pixels are kept as they were.
    HRESULT Restore() override
    {
        lost_ = false;
        return DD_OK;
    }

    // The new clipper is AddRef'd before the old one is Released, so setting the same clipper
    // again never drops its count to zero in between. Passing null detaches the clipper.
    HRESULT SetClipper(IDirectDrawClipper *clipper) override
    {
        if (clipper)
            clipper->AddRef();
        if (clipper_)
            clipper_->Release();
        clipper_ = static_cast<Clipper *>(clipper);
        return DD_OK;
    }

  private:
    std::shared_ptr<Surface> pixels_;
    Clipper *clipper_ = nullptr;
    bool locked_ = false;
    bool lost_ = false;
};

class DirectDraw : public RefCounted<IDirectDraw7>
{
  public:
    // Checks its arguments and nothing more: a null window is accepted, a non-null one must exist,
    // and DDSCL_NORMAL must be among the flags.
    HRESULT SetCooperativeLevel(HWND hwnd, DWORD flags) override
    {
        if (hwnd && !IsWindow(hwnd))
            return DDERR_INVALIDPARAMS;
        return flags & DDSCL_NORMAL ? DD_OK : DDERR_INVALIDPARAMS;
    }

    HRESULT GetCaps(DDCAPS *driver, DDCAPS *emulation) override
    {
        if (driver) {
            // Only a DDCAPS whose dwSize is 380 is filled. Its caps come from the settings, and
            // emulation caps are always zero.
            if (driver->dwSize != 380)
                return DDERR_INVALIDPARAMS;
            driver->dwCaps = settings().caps;
        }
        if (emulation)
            emulation->dwCaps = 0;
        return DD_OK;
    }

    HRESULT CreateSurface(DDSURFACEDESC2 *desc, IDirectDrawSurface7 **out, void *) override
    {
        if (!desc || !out || !(desc->dwFlags & DDSD_CAPS))
            return DDERR_INVALIDPARAMS;
        *out = nullptr;
        DirectDrawSettings s = settings();
        // A primary surface needs no size; only failPrimary can refuse it.
        if (desc->ddsCaps.dwCaps & DDSCAPS_PRIMARYSURFACE) {
            if (s.failPrimary)
                return DDERR_GENERIC;
            *out = new DrawSurface(nullptr);
            return DD_OK;
        }
        const DWORD need = DDSD_WIDTH | DDSD_HEIGHT;
        // An offscreen surface needs OFFSCREENPLAIN, both size flags, and a width and height from
        // 1 to 8192.
        if (!(desc->ddsCaps.dwCaps & DDSCAPS_OFFSCREENPLAIN) || (desc->dwFlags & need) != need ||
            desc->dwWidth == 0 || desc->dwHeight == 0 || desc->dwWidth > 8192 ||
            desc->dwHeight > 8192)
            return DDERR_INVALIDPARAMS;
        // A stated pixel format must be 32-bit with red in 0xFF0000; the green and blue masks are
        // not checked.
        if ((desc->dwFlags & DDSD_PIXELFORMAT) && (desc->ddpfPixelFormat.dwRGBBitCount != 32 ||
                                                   desc->ddpfPixelFormat.dwRBitMask != 0xFF0000))
            return DDERR_UNSUPPORTED;
        if (s.failOffscreen)
            return DDERR_GENERIC;
        *out = new DrawSurface(std::make_shared<Surface>(static_cast<int>(desc->dwWidth),
                                                         static_cast<int>(desc->dwHeight)));
        return DD_OK;
    }

    HRESULT CreateClipper(DWORD, IDirectDrawClipper **out, void *) override
    {
        if (!out)
            return DDERR_INVALIDPARAMS;
        *out = nullptr;
        if (settings().failClipper)
            return DDERR_GENERIC;
        *out = new Clipper;
        return DD_OK;
    }
};

} // namespace

// *out is nulled first, so every later failure leaves the caller with null. On success the caller
// owns the object's single reference.
HRESULT DirectDrawCreateEx(GUID *, void **out, const GUID &iid, void *)
{
    if (!out)
        return DDERR_INVALIDPARAMS;
    *out = nullptr;
    if (!(iid == IID_IDirectDraw7))
        return DDERR_INVALIDPARAMS;
    if (!settings().present)
        return DDERR_NODIRECTDRAWHW;
    *out = static_cast<IDirectDraw7 *>(new DirectDraw);
    return DD_OK;
}

// Replaces all settings at once. Each failure switch is read when its object is created, so
// existing objects keep working.
void SetDirectDrawSettings(const DirectDrawSettings &s)
{
    std::lock_guard lk(g_mu);
    g_settings = s;
}

DirectDrawSettings GetDirectDrawSettings()
{
    return settings();
}

int DirectDrawPrimaryBlits()
{
    return g_primary_blits;
}

} // namespace pcwin
