// A DirectDraw 7 stand-in: the calls a renderer makes to put pictures on a
// window through an off-screen surface, with capabilities and failures a
// test can set, so the GDI fallback of a renderer runs as well.
//
// The primary surface is the screen: a blit to it lands in the window its
// clipper is bound to, at the destination rectangle counted in screen
// coordinates. An off-screen surface is 32 bits a pixel (B, G, R and an
// unused byte, the masks 0xFF0000, 0x00FF00, 0x0000FF); Lock hands out its
// rows. Stretching is nearest neighbour, mapped exactly as GDI's StretchBlt.
#pragma once

#include <pcwin/gdi.h>
#include <pcwin/win32.h>

#include <cstdint>

namespace pcwin
{

using ULONG = uint32_t;

struct GUID {
    DWORD Data1 = 0;
    WORD Data2 = 0, Data3 = 0;
    BYTE Data4[8] = {};
    bool operator==(const GUID &) const = default;
};

constexpr HRESULT DD_OK = 0;
constexpr HRESULT DDERR_GENERIC = static_cast<HRESULT>(0x80004005);
constexpr HRESULT DDERR_UNSUPPORTED = static_cast<HRESULT>(0x80004001);
constexpr HRESULT DDERR_INVALIDPARAMS = static_cast<HRESULT>(0x80070057);
constexpr HRESULT DDERR_NODIRECTDRAWHW = static_cast<HRESULT>(0x88760231);
constexpr HRESULT DDERR_SURFACELOST = static_cast<HRESULT>(0x887601C2);
constexpr HRESULT DDERR_NOTFLIPPABLE = static_cast<HRESULT>(0x88760246);
constexpr HRESULT DDERR_NOTLOCKED = static_cast<HRESULT>(0x887602E8);

constexpr DWORD DDCAPS_BLT = 0x00000040;
constexpr DWORD DDCAPS_BLTFOURCC = 0x00000100;
constexpr DWORD DDCAPS_BLTSTRETCH = 0x00000200;
constexpr DWORD DDCAPS_BLTCOLORFILL = 0x04000000;

constexpr DWORD DDSCL_NORMAL = 0x00000008;

constexpr DWORD DDSD_CAPS = 0x00000001;
constexpr DWORD DDSD_HEIGHT = 0x00000002;
constexpr DWORD DDSD_WIDTH = 0x00000004;
constexpr DWORD DDSD_PITCH = 0x00000008;
constexpr DWORD DDSD_PIXELFORMAT = 0x00001000;
constexpr DWORD DDSCAPS_OFFSCREENPLAIN = 0x00000040;
constexpr DWORD DDSCAPS_PRIMARYSURFACE = 0x00000200;
constexpr DWORD DDPF_RGB = 0x00000040;
constexpr DWORD DDLOCK_WAIT = 0x00000001;
constexpr DWORD DDFLIP_WAIT = 0x00000001;
constexpr DWORD DDBLT_WAIT = 0x01000000;

// The DDCAPS the viewer reads: its size is the 380 bytes of DirectDraw 7.
struct DDCAPS {
    DWORD dwSize = 380;
    DWORD dwCaps = 0;
    DWORD dwCaps2 = 0;
};

struct DDPIXELFORMAT {
    DWORD dwSize = 32;
    DWORD dwFlags = 0;
    DWORD dwFourCC = 0;
    DWORD dwRGBBitCount = 0;
    DWORD dwRBitMask = 0, dwGBitMask = 0, dwBBitMask = 0, dwRGBAlphaBitMask = 0;
};

struct DDSCAPS2 {
    DWORD dwCaps = 0, dwCaps2 = 0, dwCaps3 = 0, dwCaps4 = 0;
};

struct DDSURFACEDESC2 {
    DWORD dwSize = 124;
    DWORD dwFlags = 0;
    DWORD dwHeight = 0;
    DWORD dwWidth = 0;
    LONG lPitch = 0;
    void *lpSurface = nullptr;
    DDPIXELFORMAT ddpfPixelFormat;
    DDSCAPS2 ddsCaps;
};

// Reference counted as COM objects are: Release deletes at zero.
class IUnknownLike
{
  public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    virtual ~IUnknownLike() = default;
};

class IDirectDrawClipper : public IUnknownLike
{
  public:
    virtual HRESULT SetHWnd(DWORD flags, HWND hwnd) = 0;
};

class IDirectDrawSurface7 : public IUnknownLike
{
  public:
    virtual HRESULT Lock(RECT *rc, DDSURFACEDESC2 *desc, DWORD flags, HANDLE event) = 0;
    virtual HRESULT Unlock(RECT *rc) = 0;
    virtual HRESULT Blt(RECT *dst, IDirectDrawSurface7 *src, RECT *srcRect, DWORD flags,
                        void *fx) = 0;
    virtual HRESULT Flip(IDirectDrawSurface7 *target, DWORD flags) = 0;
    virtual HRESULT Restore() = 0;
    virtual HRESULT SetClipper(IDirectDrawClipper *clipper) = 0;
};

class IDirectDraw7 : public IUnknownLike
{
  public:
    virtual HRESULT SetCooperativeLevel(HWND hwnd, DWORD flags) = 0;
    virtual HRESULT GetCaps(DDCAPS *driver, DDCAPS *emulation) = 0;
    virtual HRESULT CreateSurface(DDSURFACEDESC2 *desc, IDirectDrawSurface7 **out, void *outer) = 0;
    virtual HRESULT CreateClipper(DWORD flags, IDirectDrawClipper **out, void *outer) = 0;
};

// Only IID_IDirectDraw7 is known.
extern const GUID IID_IDirectDraw7;
HRESULT DirectDrawCreateEx(GUID *driver, void **out, const GUID &iid, void *outer);

// What the stand-in's display adapter can do, and what it fails.
struct DirectDrawSettings {
    bool present = true; // false: DirectDrawCreateEx fails (no adapter)
    DWORD caps = DDCAPS_BLT | DDCAPS_BLTFOURCC | DDCAPS_BLTSTRETCH | DDCAPS_BLTCOLORFILL;
    bool failPrimary = false, failOffscreen = false, failClipper = false;
    int lostLocks = 0; // the next so many locks answer DDERR_SURFACELOST
};
void SetDirectDrawSettings(const DirectDrawSettings &s);
DirectDrawSettings GetDirectDrawSettings();

// How many blits reached a window through a primary surface (tests).
int DirectDrawPrimaryBlits();

} // namespace pcwin
