// GDI on 32-bit surfaces: device contexts, bitmaps, brushes, pens, fonts,
// fills, blits and text.
//
// Pixels are 0x00RRGGBB words (the memory order of a 32-bit DIB); a COLORREF
// is 0x00BBGGRR as on Windows. Each surface has its own lock, taken for one
// drawing operation at a time, so the session thread and the UI thread may
// draw into the same buffers. Text is drawn by FreeType in monochrome, so
// pixels are exact; faces are found through fontconfig ("Courier New" gives
// its metric-compatible mono face, "Arial" a sans face). A draw log records
// every text output and blit, so tests can assert what was drawn without
// depending on glyph shapes.
#pragma once

#include <pcwin/win32.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pcwin
{

class Surface
{
  public:
    Surface(int cx, int cy);
    int width() const { return cx_; }
    int height() const { return cy_; }
    uint64_t serial() const { return serial_; }
    // Guard for px; every drawing operation holds it while it writes.
    std::mutex &lock() const { return mu_; }
    // Writers take the pixels through the non-const form, which counts a
    // change: what shows the surface elsewhere copies it only when
    // generation() moved (read it before taking the copy).
    std::vector<uint32_t> &pixels()
    {
        generation_.fetch_add(1, std::memory_order_relaxed);
        return px_;
    }
    const std::vector<uint32_t> &pixels() const { return px_; }
    uint64_t generation() const { return generation_.load(std::memory_order_relaxed); }
    // Locked reads for tests and dumps.
    uint32_t at(int x, int y) const;
    std::vector<uint32_t> copy() const;

  private:
    int cx_, cy_;
    uint64_t serial_;
    mutable std::mutex mu_;
    std::vector<uint32_t> px_; // guarded by mu_
    std::atomic<uint64_t> generation_{0};
};

// Writes the surface as an 8-bit RGB PNG; false when the file cannot be made.
bool WriteSurfacePng(const Surface &s, const std::string &path);

// ---- constants ---------------------------------------------------------------------
constexpr DWORD SRCCOPY = 0x00CC0020;
constexpr DWORD PATCOPY = 0x00F00021;
constexpr DWORD BLACKNESS = 0x00000042;
constexpr DWORD WHITENESS = 0x00FF0062;

constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

constexpr int BLACKONWHITE = 1;
constexpr int WHITEONBLACK = 2;
constexpr int COLORONCOLOR = 3;
constexpr int HALFTONE = 4;

constexpr int WHITE_BRUSH = 0;
constexpr int LTGRAY_BRUSH = 1;
constexpr int GRAY_BRUSH = 2;
constexpr int DKGRAY_BRUSH = 3;
constexpr int BLACK_BRUSH = 4;
constexpr int NULL_BRUSH = 5;
constexpr int WHITE_PEN = 6;
constexpr int BLACK_PEN = 7;
constexpr int NULL_PEN = 8;
constexpr int SYSTEM_FONT = 13;
constexpr int DEFAULT_GUI_FONT = 17;

constexpr int PS_SOLID = 0;
constexpr int PS_NULL = 5;

constexpr LONG FW_DONTCARE = 0;
constexpr LONG FW_LIGHT = 300;
constexpr LONG FW_NORMAL = 400;
constexpr LONG FW_BOLD = 700;
constexpr BYTE ANSI_CHARSET = 0;
constexpr BYTE DEFAULT_CHARSET = 1;
constexpr int LOGPIXELSY = 90;

constexpr UINT BDR_RAISEDOUTER = 0x0001;
constexpr UINT BDR_SUNKENOUTER = 0x0002;
constexpr UINT BDR_RAISEDINNER = 0x0004;
constexpr UINT BDR_SUNKENINNER = 0x0008;
constexpr UINT EDGE_RAISED = BDR_RAISEDOUTER | BDR_RAISEDINNER;
constexpr UINT EDGE_SUNKEN = BDR_SUNKENOUTER | BDR_SUNKENINNER;
constexpr UINT BF_RECT = 0x000F;

constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;

struct LOGFONT {
    LONG lfHeight = 0; // < 0: character height in pixels; > 0: cell height
    LONG lfWidth = 0;
    LONG lfEscapement = 0;
    LONG lfOrientation = 0;
    LONG lfWeight = 0;
    BYTE lfItalic = 0;
    BYTE lfUnderline = 0;
    BYTE lfStrikeOut = 0;
    BYTE lfCharSet = 0;
    std::string lfFaceName; // UTF-8, at most 31 characters as on Windows
};

struct PAINTSTRUCT {
    HDC hdc = 0;
    BOOL fErase = FALSE;
    RECT rcPaint;
};

// ---- objects -----------------------------------------------------------------------
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC hdc);
HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy);
HBRUSH CreateSolidBrush(COLORREF c);
HPEN CreatePen(int style, int width, COLORREF c);
HFONT CreateFontIndirect(const LOGFONT *lf);
HGDIOBJ GetStockObject(int which);
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ obj);
BOOL DeleteObject(HGDIOBJ obj);
int GetDeviceCaps(HDC hdc, int index);
// The surface a DC draws into (its selected bitmap, or its window's pixels).
std::shared_ptr<Surface> GetDCSurface(HDC hdc);
// What a window shows, as one new picture: its own pixels with those of its
// visible children over them, each child composed the same way and placed
// at its position, later-made children over earlier ones. Each window keeps
// its own pixels, so this is the one place where they meet (the hosts'
// pictures and on-screen window). What is invalid is painted first, so call
// it on the window's thread. Null for no window.
std::shared_ptr<Surface> CaptureWindow(HWND hwnd);
// What CaptureWindow(hwnd) would be made of, without making it: equal
// stamps give the same picture, so a screen composes and copies a window
// again only when its stamp changed (its pixels or a visible child's were
// written, a child came, went or moved). Paints what is invalid first, as
// CaptureWindow does. Empty for no window.
std::vector<uint64_t> GetWindowPictureStamp(HWND hwnd);
// What a screen shows over base: CaptureWindow(base) with the visible
// pop-ups that stand over it (menus, dialogs, message boxes;
// GetPopupWindowsOver) at their places, the lowest first; and its stamp, as
// GetWindowPictureStamp gives one for a window.
std::shared_ptr<Surface> CaptureWithPopups(HWND base);
std::vector<uint64_t> GetScreenPictureStamp(HWND base);
std::shared_ptr<Surface> GetBitmapSurface(HBITMAP bmp);
// The font selected into hdc, as it was created.
LOGFONT GetDCFont(HDC hdc);
// What a font was made from (GetObject of a font); FALSE for no font.
BOOL GetFontDescription(HFONT font, LOGFONT *lf);
// How many GDI objects and DCs are alive (tests look for leaks with it).
int GdiObjectCount();

HDC BeginPaint(HWND hwnd, PAINTSTRUCT *ps);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT *ps);

// ---- state -------------------------------------------------------------------------
COLORREF SetTextColor(HDC hdc, COLORREF c);
COLORREF GetTextColor(HDC hdc);
COLORREF SetBkColor(HDC hdc, COLORREF c);
int SetBkMode(HDC hdc, int mode);
int GetBkMode(HDC hdc);
int SetStretchBltMode(HDC hdc, int mode);
int GetStretchBltMode(HDC hdc);

// ---- drawing -----------------------------------------------------------------------
// The right and bottom edges are excluded: FillRect of (0,0,2,2) paints 4 pixels.
int FillRect(HDC hdc, const RECT *rc, HBRUSH brush);
int FrameRect(HDC hdc, const RECT *rc, HBRUSH brush);
BOOL PatBlt(HDC hdc, int x, int y, int cx, int cy, DWORD rop);
BOOL BitBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int sx, int sy, DWORD rop);
// Nearest neighbour in every stretch mode; negative sizes mirror.
BOOL StretchBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int sx, int sy, int scx, int scy,
                DWORD rop);
// The end point is not drawn.
BOOL MoveToEx(HDC hdc, int x, int y, POINT *old);
BOOL LineTo(HDC hdc, int x, int y);
BOOL DrawEdge(HDC hdc, RECT *rc, UINT edge, UINT flags);
COLORREF GetPixel(HDC hdc, int x, int y);
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF c);

// (x, y) is the top left of the text cell. The A form takes UTF-8.
BOOL TextOutA(HDC hdc, int x, int y, const char *text, int len);
BOOL TextOutW(HDC hdc, int x, int y, const WCHAR *text, int len);
// ETO_CLIPPED: nothing of the text lands outside *rc (the only option, and
// no spacing array, here).
constexpr UINT ETO_CLIPPED = 0x0004;
BOOL ExtTextOutA(HDC hdc, int x, int y, UINT options, const RECT *rc, const char *text, int len,
                 const int *dx);
BOOL GetTextExtentPoint32A(HDC hdc, const char *text, int len, SIZE *size);

// ---- device-independent bitmaps ----------------------------------------------------
// Rows of a DIB are 4-byte aligned. biHeight > 0 stores the picture bottom-up
// (the first row in memory is the bottom one), biHeight < 0 top-down. 24-bit
// pixels are B, G, R bytes; 32-bit ones B, G, R and an unused byte.
constexpr DWORD BI_RGB = 0;
constexpr UINT DIB_RGB_COLORS = 0;

struct BITMAPINFOHEADER {
    DWORD biSize = 40;
    LONG biWidth = 0;
    LONG biHeight = 0;
    WORD biPlanes = 1;
    WORD biBitCount = 24;
    DWORD biCompression = BI_RGB;
    DWORD biSizeImage = 0;
    LONG biXPelsPerMeter = 0;
    LONG biYPelsPerMeter = 0;
    DWORD biClrUsed = 0;
    DWORD biClrImportant = 0;
};
// Stored in files and formats as it stands (an AVI stream's format).
static_assert(sizeof(BITMAPINFOHEADER) == 40);
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
};

// Bytes of one stored row of a DIB (0 for a header this layer cannot draw).
size_t DibStride(const BITMAPINFOHEADER &h);

// The source rectangle counts from the picture's top left for a top-down DIB
// and from its bottom left for a bottom-up one, as on Windows. Only BI_RGB
// with 24 or 32 bits is drawn. Returns the number of rows drawn (0: none).
int SetDIBitsToDevice(HDC hdc, int xDest, int yDest, DWORD w, DWORD h, int xSrc, int ySrc,
                      UINT startScan, UINT lines, const void *bits, const BITMAPINFO *bmi,
                      UINT colorUse);
// Nearest neighbour, as StretchBlt; negative sizes mirror.
int StretchDIBits(HDC hdc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc,
                  int srcWidth, int srcHeight, const void *bits, const BITMAPINFO *bmi, UINT usage,
                  DWORD rop);

// The characters of UTF-8 text in the order TextOut draws them, left to
// right: right-to-left runs turned round and Arabic letters in their joined
// (presentation) forms, inside a left-to-right line.
std::u32string TextInDrawingOrder(const std::string &text);

// ---- draw log ----------------------------------------------------------------------
struct DrawRecord {
    enum class Kind { Text, Blit, Fill } kind = Kind::Text;
    uint64_t surface = 0; // Surface::serial() of the target
    std::string text;     // UTF-8, for Text
    int x = 0, y = 0, cx = 0, cy = 0;
    COLORREF color = 0;
    std::string face; // the LOGFONT face name asked for
    std::string file; // the font file that drew it
    int missing = 0;  // characters no installed face has (drawn as the face's box)
    LONG height = 0;  // lfHeight asked for
    int pixel_size = 0;
    LONG weight = 0;
};
std::vector<DrawRecord> GetDrawLog();
void ClearDrawLog();

} // namespace pcwin
