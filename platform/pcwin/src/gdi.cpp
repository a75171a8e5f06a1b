// Device contexts, GDI objects and the raster operations on surfaces.
//
// g_mu guards the object and DC tables and every DC's state; a surface's own
// lock guards its pixels. Lock order: g_mu is never held while a surface lock
// is taken, so a drawing call first copies the DC state it needs.
#include "internal.h"

#include <pcwin/gdi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <map>
#include <png.h>
#include <utility>
#include <variant>

namespace pcwin
{

namespace
{

// Counter that hands each Surface its serial as it is constructed, starting at 1. Being atomic, it
// gives distinct serials to surfaces built on different threads without taking g_mu.
std::atomic<uint64_t> g_serial{1};

// Holds the pixels through a shared_ptr, so a DCView, a GetBitmapSurface caller or a capture keeps
// the Surface alive even after DeleteObject erases this entry.
struct BitmapObj {
    std::shared_ptr<Surface> surface;
};
// A null brush makes brush_fill return TRUE without touching pixels or writing a draw record.
struct BrushObj {
    COLORREF color = 0;
    bool null = false;
};
// A null pen makes LineTo skip the plotting but still move the current position.
struct PenObj {
    COLORREF color = 0;
    int width = 1;
    bool null = false;
};
struct FontObj {
    LOGFONT lf;
};
using GdiObj = std::variant<BitmapObj, BrushObj, PenObj, FontObj>;

// Stock objects are never erased: DeleteObject returns TRUE for them without removing them, and
// GdiObjectCount leaves them out.
struct Object {
    GdiObj obj;
    bool stock = false;
};

// A DC with a nonzero hwnd draws into that window's surface, and its bitmap field plays no part.
// Otherwise the selected bitmap's surface is the target, as resolved by view().
struct DC {
    HWND hwnd = 0; // window DC: draws into the window's pixels
    HBITMAP bitmap = 0;
    HFONT font = 0;
    HBRUSH brush = 0;
    HPEN pen = 0;
    COLORREF text = 0;
    COLORREF bk = 0xFFFFFF;
    int bk_mode = OPAQUE;
    int stretch = BLACKONWHITE;
    POINT pos;
};

// Held only for short table lookups and copies. Every drawing call releases it before taking a
// surface lock, following the lock order given at the top of the file.
std::mutex g_mu;
std::map<HANDLE, Object> g_objects;
std::map<HDC, DC> g_dcs;
// Maps each stock index to its handle, so repeated requests for the same index share one object.
std::map<int, HGDIOBJ> g_stock;
HBITMAP g_default_bitmap = 0; // the 1 x 1 bitmap a new memory DC holds
// Draw records in call order, trimmed by log_record and read or cleared through GetDrawLog and
// ClearDrawLog.
std::vector<DrawRecord> g_log;

// The caller must hold g_mu. Each call allocates a fresh handle, so the same description added
// twice gives two distinct objects.
HGDIOBJ add_locked(GdiObj o, bool stock = false)
{
    HANDLE h = detail::new_handle();
    g_objects.emplace(h, Object{std::move(o), stock});
    return h;
}

// The caller must hold g_mu. The object for an index is created on its first request and cached.
// For example, two GetStockObject(WHITE_BRUSH) calls return the same handle. SYSTEM_FONT and
// DEFAULT_GUI_FONT share one description but are cached under separate indices, so they get
// separate handles.
HGDIOBJ stock_locked(int which)
{
    auto it = g_stock.find(which);
    if (it != g_stock.end())
        return it->second;
    GdiObj o;
    switch (which) {
    case WHITE_BRUSH:
        o = BrushObj{RGB(255, 255, 255)};
        break;
    case LTGRAY_BRUSH:
        o = BrushObj{RGB(192, 192, 192)};
        break;
    case GRAY_BRUSH:
        o = BrushObj{RGB(128, 128, 128)};
        break;
    case DKGRAY_BRUSH:
        o = BrushObj{RGB(64, 64, 64)};
        break;
    case BLACK_BRUSH:
        o = BrushObj{RGB(0, 0, 0)};
        break;
    case NULL_BRUSH:
        o = BrushObj{0, true};
        break;
    case WHITE_PEN:
        o = PenObj{RGB(255, 255, 255)};
        break;
    case BLACK_PEN:
        o = PenObj{RGB(0, 0, 0)};
        break;
    case NULL_PEN:
        o = PenObj{0, 1, true};
        break;
    case SYSTEM_FONT:
    case DEFAULT_GUI_FONT: {
        LOGFONT lf;
        // A negative height follows the Windows LOGFONT convention of giving the character height
        // rather than the cell height.
        lf.lfHeight = -11;
        lf.lfWeight = FW_NORMAL;
        lf.lfFaceName = "Arial";
        o = FontObj{lf};
        break;
    }
    // An unknown index returns 0 and caches nothing, so a later call with the same index fails
    // again.
    default:
        return 0;
    }
    HGDIOBJ h = add_locked(o, true);
    g_stock[which] = h;
    return h;
}

// The caller must hold g_mu. Returns null when the DC has no bitmap, when the handle is gone from
// the table, or when it names an object that is not a bitmap.
std::shared_ptr<Surface> surface_of_locked(const DC &dc)
{
    if (dc.bitmap) {
        auto it = g_objects.find(dc.bitmap);
        if (it != g_objects.end())
            if (auto *b = std::get_if<BitmapObj>(&it->second.obj))
                return b->surface;
    }
    return nullptr;
}

// What a drawing call needs from a DC, copied under g_mu.
struct DCView {
    std::shared_ptr<Surface> surface;
    DC dc;
    BrushObj brush;
    PenObj pen;
    LOGFONT font;
};

// Fills v under g_mu and returns false for an unknown DC or one with no surface. Brush, pen and
// font stay default-constructed when their handles are missing or hold another kind of object. The
// font is copied even when the call fails, which GetDCFont relies on.
bool view(HDC hdc, DCView *v)
{
    HWND hwnd;
    {
        std::lock_guard lk(g_mu);
        auto it = g_dcs.find(hdc);
        if (it == g_dcs.end())
            return false;
        v->dc = it->second;
        hwnd = v->dc.hwnd;
        if (!hwnd)
            v->surface = surface_of_locked(v->dc);
        auto b = g_objects.find(v->dc.brush);
        if (b != g_objects.end())
            if (auto *p = std::get_if<BrushObj>(&b->second.obj))
                v->brush = *p;
        auto pe = g_objects.find(v->dc.pen);
        if (pe != g_objects.end())
            if (auto *p = std::get_if<PenObj>(&pe->second.obj))
                v->pen = *p;
        auto f = g_objects.find(v->dc.font);
        if (f != g_objects.end())
            if (auto *p = std::get_if<FontObj>(&f->second.obj))
                v->font = p->lf;
    }
    // A window DC's surface is looked up only after g_mu has been released.
    if (hwnd)
        v->surface = detail::window_surface(hwnd);
    return v->surface != nullptr;
}

// Surface pixels are 0x00RRGGBB. For example, RGB(255, 0, 0) becomes 0xFF0000 whatever byte order
// COLORREF uses. to_colorref is the exact inverse.
uint32_t to_pixel(COLORREF c)
{
    return static_cast<uint32_t>((GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c));
}

COLORREF to_colorref(uint32_t p)
{
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}

// Fills [l, r) x [t, b) clipped to the surface; call with the surface locked.
void fill_locked(Surface &s, int l, int t, int r, int b, uint32_t px)
{
    // Clipping runs on each edge separately. An empty or inverted span, such as l = 10 and r = 5,
    // becomes the empty range [10, 10) through std::max(l, r) rather than a reversed iterator
    // pair.
    l = std::max(l, 0);
    t = std::max(t, 0);
    r = std::min(r, s.width());
    b = std::min(b, s.height());
    auto &p = s.pixels();
    for (int y = t; y < b; y++)
        std::fill(p.begin() + y * s.width() + l, p.begin() + y * s.width() + std::max(l, r), px);
}

// Takes g_mu, so the caller must not already hold it.
void log_record(DrawRecord r)
{
    std::lock_guard lk(g_mu);
    // Long runs keep the recent past only.
    if (g_log.size() >= 100000)
        g_log.erase(g_log.begin(), g_log.begin() + 50000);
    g_log.push_back(std::move(r));
}

// An explicit brush overrides the DC's selected one, which is used when brush is null. The record
// stores the rectangle as requested, not the clipped one, and is written even when nothing falls
// on the surface.
BOOL brush_fill(HDC hdc, int l, int t, int r, int b, const BrushObj *brush)
{
    DCView v;
    if (!view(hdc, &v))
        return FALSE;
    const BrushObj &br = brush ? *brush : v.brush;
    if (br.null)
        return TRUE;
    {
        std::lock_guard sl(v.surface->lock());
        fill_locked(*v.surface, l, t, r, b, to_pixel(br.color));
    }
    DrawRecord rec;
    rec.kind = DrawRecord::Kind::Fill;
    rec.surface = v.surface->serial();
    rec.x = l;
    rec.y = t;
    rec.cx = r - l;
    rec.cy = b - t;
    rec.color = br.color;
    log_record(std::move(rec));
    return TRUE;
}

// Copies the brush out under g_mu. It fails for an unknown handle or one that holds a pen, font or
// bitmap.
bool brush_of(HBRUSH h, BrushObj *out)
{
    std::lock_guard lk(g_mu);
    auto it = g_objects.find(h);
    if (it == g_objects.end())
        return false;
    auto *b = std::get_if<BrushObj>(&it->second.obj);
    if (!b)
        return false;
    *out = *b;
    return true;
}

} // namespace

namespace
{

// Nearest-neighbour copy of the source rectangle (its rows and columns
// already in destination order through the index tables) onto the
// destination's visible part. Rows and columns that fall outside either
// surface are left out.
void copy_mapped(std::vector<uint32_t> &to, int toWidth, const uint32_t *from, int fromWidth,
                 int dx0, int i0, int i1, const std::vector<int> &rows, int dy0,
                 const std::vector<int> &cols, bool plain)
{
    // rows[j] belongs to destination row dy0 + j, while cols is indexed by the absolute
    // destination column i. A -1 in either table leaves that destination pixel as it was.
    for (size_t j = 0; j < rows.size(); j++) {
        const int fy = rows[j];
        if (fy < 0)
            continue;
        const uint32_t *src = from + static_cast<size_t>(fy) * fromWidth;
        uint32_t *dst = to.data() + static_cast<size_t>(dy0 + static_cast<int>(j)) * toWidth + dx0;
        // plain is only set when cols[i] equals sx0 + i for every i in [i0, i1), so the source run
        // is contiguous and one memcpy equals the per-pixel loop.
        if (plain) {
            // One to one, left to right: the row is one run.
            memcpy(dst + i0, src + cols[i0], static_cast<size_t>(i1 - i0) * sizeof(uint32_t));
            continue;
        }
        for (int i = i0; i < i1; i++)
            if (cols[i] >= 0)
                dst[i] = src[cols[i]];
    }
}

} // namespace

// Negative extents mirror the copy. The rectangle then covers x + cx + 1 through x: for example, x
// = 10 and cx = -4 covers columns 7 to 10. Mirroring happens on an axis when exactly one of its
// two extents is negative. Source indices come from the floored ratio i * ascx / acx. With acx = 4
// and ascx = 2, destination columns 0 to 3 read source offsets 0, 0, 1, 1. With acx = 2 and ascx =
// 4, they read 0 and 2.
void detail::stretch_copy(Surface &dst, int x, int y, int cx, int cy, Surface &src, int sx, int sy,
                          int scx, int scy)
{
    if (cx == 0 || cy == 0 || scx == 0 || scy == 0)
        return;
    const int acx = std::abs(cx), acy = std::abs(cy), ascx = std::abs(scx), ascy = std::abs(scy);
    const bool mirror_x = (cx < 0) != (scx < 0), mirror_y = (cy < 0) != (scy < 0);
    const int dx0 = cx < 0 ? x + cx + 1 : x, dy0 = cy < 0 ? y + cy + 1 : y;
    const int sx0 = scx < 0 ? sx + scx + 1 : sx, sy0 = scy < 0 ? sy + scy + 1 : sy;

    // The source column of every destination column, and the source row
    // of every destination row (-1 where either lies off its surface);
    // the destination columns run from i0 to i1.
    const int i0 = std::max(0, -dx0), i1 = std::min(acx, dst.width() - dx0);
    // The destination rectangle lies entirely left or right of the surface.
    if (i0 >= i1)
        return;
    // cols spans the full width, so copy_mapped can index it with destination columns directly,
    // while rows only covers the visible rows j0 to j1.
    std::vector<int> cols(static_cast<size_t>(acx), -1);
    bool plain = acx == ascx && !mirror_x;
    for (int i = i0; i < i1; i++) {
        // The product is formed in 64 bits so that large extents cannot overflow int before the
        // division.
        const int fi = static_cast<int>(static_cast<int64_t>(i) * ascx / acx);
        // When mirrored, destination column 0 takes the far source column, sx0 + ascx - 1.
        const int fx = sx0 + (mirror_x ? ascx - 1 - fi : fi);
        if (fx >= 0 && fx < src.width())
            cols[static_cast<size_t>(i)] = fx;
        else
            plain = false;
    }
    const int j0 = std::max(0, -dy0), j1 = std::min(acy, dst.height() - dy0);
    if (j0 >= j1)
        return;
    std::vector<int> rows(static_cast<size_t>(j1 - j0), -1);
    for (int j = j0; j < j1; j++) {
        const int fj = static_cast<int>(static_cast<int64_t>(j) * ascy / acy);
        const int fy = sy0 + (mirror_y ? ascy - 1 - fj : fj);
        if (fy >= 0 && fy < src.height())
            rows[static_cast<size_t>(j - j0)] = fy;
    }

    // Copying from a snapshot makes overlapping moves read unmodified pixels. It also takes the
    // surface's lock only once instead of twice.
    if (&src == &dst) {
        // A surface stretched onto itself is read as it was before the copy.
        std::lock_guard lk(dst.lock());
        const std::vector<uint32_t> before = dst.pixels();
        copy_mapped(dst.pixels(), dst.width(), before.data(), src.width(), dx0, i0, i1, rows,
                    dy0 + j0, cols, plain);
        return;
    }
    // scoped_lock acquires both locks together, so two opposing copies between the same pair of
    // surfaces cannot deadlock. The source is read through const access.
    std::scoped_lock both(src.lock(), dst.lock());
    copy_mapped(dst.pixels(), dst.width(), std::as_const(src).pixels().data(), src.width(), dx0, i0,
                i1, rows, dy0 + j0, cols, plain);
}

// ---- surfaces ----------------------------------------------------------------------

Surface::Surface(int cx, int cy)
    : cx_(std::max(cx, 1)), cy_(std::max(cy, 1)), serial_(g_serial++),
      px_(static_cast<size_t>(cx_) * cy_, 0)
{
}

uint32_t Surface::at(int x, int y) const
{
    // Coordinates outside the surface return 0, which is indistinguishable from black. GetPixel
    // checks the bounds itself before calling this.
    std::lock_guard lk(mu_);
    if (x < 0 || y < 0 || x >= cx_ || y >= cy_)
        return 0;
    return px_[y * cx_ + x];
}

// Returns a snapshot taken under the surface lock. Later drawing does not change the returned
// vector.
std::vector<uint32_t> Surface::copy() const
{
    std::lock_guard lk(mu_);
    return px_;
}

bool WriteSurfacePng(const Surface &s, const std::string &path)
{
    // The pixels are copied first, so the surface lock is not held during file I/O.
    auto px = s.copy();
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    std::vector<png_byte> row(static_cast<size_t>(s.width()) * 3);
    // libpng reports errors by longjmp back to this point, which then returns nonzero. Cleanup
    // happens here and the function returns false.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    // Writes 8-bit RGB with no alpha, one row of width times 3 bytes at a time, unpacking each
    // 0x00RRGGBB pixel into its R, G and B bytes.
    png_set_IHDR(png, info, s.width(), s.height(), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < s.height(); y++) {
        for (int x = 0; x < s.width(); x++) {
            uint32_t p = px[y * s.width() + x];
            row[x * 3] = (p >> 16) & 0xFF;
            row[x * 3 + 1] = (p >> 8) & 0xFF;
            row[x * 3 + 2] = p & 0xFF;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // The result of fclose is returned, so a failure while flushing the file also reports false.
    return fclose(f) == 0;
}

// ---- objects -----------------------------------------------------------------------

HDC GetDC(HWND hwnd)
{
    // Each call makes a new DC with its own state, even for the same window. It starts with the
    // stock system font, white brush and black pen.
    if (!IsWindow(hwnd))
        return 0;
    std::lock_guard lk(g_mu);
    HDC h = detail::new_handle();
    DC dc;
    dc.hwnd = hwnd;
    dc.font = stock_locked(SYSTEM_FONT);
    dc.brush = stock_locked(WHITE_BRUSH);
    dc.pen = stock_locked(BLACK_PEN);
    g_dcs.emplace(h, dc);
    return h;
}

// The handle alone decides the outcome. Memory DCs are refused with 0 and stay alive, so they need
// DeleteDC.
int ReleaseDC(HWND, HDC hdc)
{
    std::lock_guard lk(g_mu);
    auto it = g_dcs.find(hdc);
    if (it == g_dcs.end() || !it->second.hwnd)
        return 0;
    g_dcs.erase(it);
    return 1;
}

// Every new memory DC starts with one shared 1 x 1 bitmap, created once and marked stock so
// DeleteObject never erases it. Drawing before a real bitmap is selected lands in that shared
// pixel.
HDC CreateCompatibleDC(HDC)
{
    std::lock_guard lk(g_mu);
    if (!g_default_bitmap)
        g_default_bitmap = add_locked(BitmapObj{std::make_shared<Surface>(1, 1)}, true);
    HDC h = detail::new_handle();
    DC dc;
    dc.bitmap = g_default_bitmap;
    dc.font = stock_locked(SYSTEM_FONT);
    dc.brush = stock_locked(WHITE_BRUSH);
    dc.pen = stock_locked(BLACK_PEN);
    g_dcs.emplace(h, dc);
    return h;
}

// Works for window and memory DCs alike. The objects the DC selected are not deleted, but once no
// DC selects them, DeleteObject on them can succeed.
BOOL DeleteDC(HDC hdc)
{
    std::lock_guard lk(g_mu);
    return g_dcs.erase(hdc) ? TRUE : FALSE;
}

HBITMAP CreateCompatibleBitmap(HDC, int cx, int cy)
{
    // Caps the size at 2^28 pixels, with the product taken in 64 bits. For example, 16384 x 16384
    // is accepted and 16385 x 16384 is refused.
    if (cx <= 0 || cy <= 0 || static_cast<int64_t>(cx) * cy > (int64_t{1} << 28))
        return 0;
    // The zero-filled surface is allocated before g_mu is taken, so a large allocation does not
    // hold up other callers.
    auto s = std::make_shared<Surface>(cx, cy);
    std::lock_guard lk(g_mu);
    return add_locked(BitmapObj{std::move(s)});
}

HBRUSH CreateSolidBrush(COLORREF c)
{
    std::lock_guard lk(g_mu);
    // Masking to the low 24 bits keeps any top-byte flags out of the stored colour. Each call
    // creates a new object, even for a repeated colour.
    return add_locked(BrushObj{c & 0xFFFFFF});
}

HPEN CreatePen(int style, int width, COLORREF c)
{
    std::lock_guard lk(g_mu);
    // A PS_NULL style produces a null pen, and the width is raised to at least 1.
    return add_locked(PenObj{c & 0xFFFFFF, std::max(width, 1), style == PS_NULL});
}

HFONT CreateFontIndirect(const LOGFONT *lf)
{
    // The LOGFONT is copied, so the caller's struct may change or go away afterwards.
    if (!lf)
        return 0;
    std::lock_guard lk(g_mu);
    return add_locked(FontObj{*lf});
}

HGDIOBJ GetStockObject(int which)
{
    std::lock_guard lk(g_mu);
    return stock_locked(which);
}

// The object's kind decides which DC slot it replaces. The return is the previous handle in that
// slot, or 0 when either handle is unknown or a bitmap is offered to a window DC.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ obj)
{
    std::lock_guard lk(g_mu);
    auto d = g_dcs.find(hdc);
    auto o = g_objects.find(obj);
    if (d == g_dcs.end() || o == g_objects.end())
        return 0;
    DC &dc = d->second;
    HGDIOBJ old = 0;
    std::visit(
        [&](auto &x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, BitmapObj>) {
                if (dc.hwnd)
                    return; // a window DC has no bitmap to swap
                old = dc.bitmap;
                dc.bitmap = obj;
            } else if constexpr (std::is_same_v<T, BrushObj>) {
                old = dc.brush;
                dc.brush = obj;
            } else if constexpr (std::is_same_v<T, PenObj>) {
                old = dc.pen;
                dc.pen = obj;
            } else {
                old = dc.font;
                dc.font = obj;
            }
        },
        o->second.obj);
    return old;
}

BOOL DeleteObject(HGDIOBJ obj)
{
    std::lock_guard lk(g_mu);
    auto it = g_objects.find(obj);
    if (it == g_objects.end())
        return FALSE;
    // A stock object reports success but stays in the table.
    if (it->second.stock)
        return TRUE; // deleting a stock object is harmless
    // The pixels of a bitmap still selected stay alive through the DC's
    // reference until the DC lets go of it, as Windows refuses to delete it.
    for (auto &[h, dc] : g_dcs)
        if (dc.bitmap == obj || dc.font == obj || dc.brush == obj || dc.pen == obj)
            return FALSE;
    // Once erased, the handle is dead, but a Surface that callers still hold through shared_ptr
    // stays valid.
    g_objects.erase(it);
    return TRUE;
}

int GetDeviceCaps(HDC, int index)
{
    // LOGPIXELSY answers 96 for every DC, and every other index answers 0.
    return index == LOGPIXELSY ? 96 : 0;
}

// The caller shares ownership of the surface, so it stays valid after the DC is deleted.
std::shared_ptr<Surface> GetDCSurface(HDC hdc)
{
    DCView v;
    return view(hdc, &v) ? v.surface : nullptr;
}

std::shared_ptr<Surface> CaptureWindow(HWND hwnd)
{
    // Pending paints are run first, so the capture shows the painted state.
    UpdateWindow(hwnd);
    auto own = detail::window_surface(hwnd);
    if (!own)
        return nullptr;
    // A separate copy is taken, so the returned picture does not change when the window paints
    // again.
    auto out = std::make_shared<Surface>(own->width(), own->height());
    {
        std::scoped_lock both(own->lock(), out->lock());
        out->pixels() = std::as_const(*own).pixels();
    }
    RECT origin;
    GetWindowRect(hwnd, &origin);
    // Each visible child is captured recursively with its own children and pasted at its offset
    // from this window's corner. Later children in the list cover earlier ones where they overlap,
    // and parts outside this window are clipped away.
    for (HWND child : detail::child_windows(hwnd)) {
        // Owned pop-ups (tooltips, dialogs) are windows of their own.
        const DWORD style = GetWindowLong(child, -16);
        if ((style & (WS_CHILD | WS_VISIBLE)) != (WS_CHILD | WS_VISIBLE))
            continue;
        RECT rc;
        GetWindowRect(child, &rc);
        if (rc.width() <= 0 || rc.height() <= 0)
            continue;
        if (auto picture = CaptureWindow(child))
            detail::stretch_copy(*out, rc.left - origin.left, rc.top - origin.top, rc.width(),
                                 rc.height(), *picture, 0, 0, rc.width(), rc.height());
    }
    return out;
}

namespace
{

// Appends what CaptureWindow takes from hwnd: its pixels as they stand, then
// each visible child with its place. The child count comes before the
// children, so two different trees never give the same list.
void stamp_window(HWND hwnd, std::vector<uint64_t> *out)
{
    // A window without a surface adds nothing, just as CaptureWindow returns null for it.
    auto own = detail::window_surface(hwnd);
    if (!own)
        return;
    out->push_back(own->serial());
    out->push_back(own->generation());
    RECT origin;
    GetWindowRect(hwnd, &origin);
    std::vector<std::pair<HWND, RECT>> shown;
    for (HWND child : detail::child_windows(hwnd)) {
        const DWORD style = GetWindowLong(child, -16);
        RECT rc;
        GetWindowRect(child, &rc);
        if ((style & (WS_CHILD | WS_VISIBLE)) == (WS_CHILD | WS_VISIBLE) && rc.width() > 0 &&
            rc.height() > 0)
            shown.emplace_back(child, rc);
    }
    // Pushing the count first keeps the list unambiguous, as the opening comment describes.
    out->push_back(shown.size());
    for (const auto &[child, rc] : shown) {
        // Each value passes through int64 before the cast, so a negative offset such as -3
        // sign-extends and cannot collide with a large positive one.
        for (LONG v : {rc.left - origin.left, rc.top - origin.top, rc.width(), rc.height()})
            out->push_back(static_cast<uint64_t>(static_cast<int64_t>(v)));
        // The child's handle is included, so a different window in the same place gives a
        // different stamp.
        out->push_back(child);
        stamp_window(child, out);
    }
}

} // namespace

std::vector<uint64_t> GetWindowPictureStamp(HWND hwnd)
{
    // Runs pending paints first, as CaptureWindow does, so that a stamp and a capture taken right
    // after it describe the same state. Comparing two stamps shows whether any surface serial,
    // generation, child layout or child set has changed.
    UpdateWindow(hwnd);
    std::vector<uint64_t> stamp;
    stamp_window(hwnd, &stamp);
    return stamp;
}

// Where a grown screen shows no window: the desktop's colour (the
// classic one, 0x3A6EA5 as 0x00RRGGBB).
constexpr uint32_t kDesktopColour = 0x003A6EA5;

// Returns null when base has no surface. Otherwise it returns base's capture with every pop-up
// over it pasted on, in the order GetPopupWindowsOver lists them.
std::shared_ptr<Surface> CaptureWithPopups(HWND base)
{
    auto out = CaptureWindow(base);
    if (!out)
        return nullptr;
    RECT origin;
    GetWindowRect(base, &origin);
    // A pop-up larger than base (a dialog over a small control) is shown
    // whole, as Windows shows a dialog over its owner: the screen grows to
    // its right and bottom edges, on the desktop's colour, and base keeps
    // its corner (pop-ups stand at or right of and below it).
    int cx = out->width(), cy = out->height();
    // Example: base at (100,100)-(300,200) is 200 x 100. A pop-up at (150,120)-(450,320) gives cx
    // = max(200, 350) = 350 and cy = max(100, 220) = 220. Only the right and bottom edges can
    // grow, so parts above or left of base are clipped later.
    for (HWND p : GetPopupWindowsOver(base)) {
        RECT rc;
        if (GetWindowRect(p, &rc) && rc.width() > 0 && rc.height() > 0) {
            cx = std::max<int>(cx, rc.right - origin.left);
            cy = std::max<int>(cy, rc.bottom - origin.top);
        }
    }
    if (cx != out->width() || cy != out->height()) {
        auto grown = std::make_shared<Surface>(cx, cy);
        {
            std::lock_guard lk(grown->lock());
            std::fill(grown->pixels().begin(), grown->pixels().end(), kDesktopColour);
        }
        // Base's picture keeps its corner at (0,0) on the grown surface, and the rest stays the
        // desktop colour.
        detail::stretch_copy(*grown, 0, 0, out->width(), out->height(), *out, 0, 0, out->width(),
                             out->height());
        out = grown;
    }
    // Only what stands over base covers it: its owner and the windows
    // below it do not show through.
    for (HWND p : GetPopupWindowsOver(base)) {
        RECT rc;
        if (!GetWindowRect(p, &rc) || rc.width() <= 0 || rc.height() <= 0)
            continue;
        // Each pop-up is captured with its own children, placed relative to base, and clipped to
        // the possibly grown surface.
        if (auto picture = CaptureWindow(p))
            detail::stretch_copy(*out, rc.left - origin.left, rc.top - origin.top, rc.width(),
                                 rc.height(), *picture, 0, 0, rc.width(), rc.height());
    }
    return out;
}

std::vector<uint64_t> GetScreenPictureStamp(HWND base)
{
    // Each pop-up adds its absolute rectangle, then its window stamp prefixed by that stamp's
    // length, so the end of one pop-up's values cannot be mistaken for another's.
    std::vector<uint64_t> stamp = GetWindowPictureStamp(base);
    for (HWND p : GetPopupWindowsOver(base)) {
        RECT rc;
        if (!GetWindowRect(p, &rc))
            continue;
        for (LONG v : {rc.left, rc.top, rc.right, rc.bottom})
            stamp.push_back(static_cast<uint64_t>(static_cast<int64_t>(v)));
        std::vector<uint64_t> more = GetWindowPictureStamp(p);
        stamp.push_back(more.size());
        stamp.insert(stamp.end(), more.begin(), more.end());
    }
    return stamp;
}

std::shared_ptr<Surface> GetBitmapSurface(HBITMAP bmp)
{
    // Returns null for an unknown handle or one that holds something other than a bitmap.
    // Otherwise the caller shares ownership of the pixels.
    std::lock_guard lk(g_mu);
    auto it = g_objects.find(bmp);
    if (it == g_objects.end())
        return nullptr;
    auto *b = std::get_if<BitmapObj>(&it->second.obj);
    return b ? b->surface : nullptr;
}

LOGFONT GetDCFont(HDC hdc)
{
    DCView v;
    // The result of view is ignored. An unknown DC yields a default-constructed LOGFONT, while a
    // DC without a surface still yields its selected font.
    view(hdc, &v);
    return v.font;
}

BOOL GetFontDescription(HFONT font, LOGFONT *lf)
{
    std::lock_guard lk(g_mu);
    auto it = g_objects.find(font);
    // FALSE for a null output pointer, an unknown handle or a non-font object, and *lf is left
    // unchanged in each case.
    if (it == g_objects.end() || !lf)
        return FALSE;
    auto *f = std::get_if<FontObj>(&it->second.obj);
    if (!f)
        return FALSE;
    *lf = f->lf;
    return TRUE;
}

int GdiObjectCount()
{
    std::lock_guard lk(g_mu);
    // Counts every live DC plus every non-stock object. The shared default bitmap and the stock
    // objects never count, so a return to an earlier count shows nothing was left alive.
    int n = static_cast<int>(g_dcs.size());
    for (auto &[h, o] : g_objects)
        if (!o.stock)
            n++;
    return n;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT *ps)
{
    if (!ps)
        return 0;
    // The update rectangle is read before ValidateRect clears the window's invalid state, so the
    // painter still sees what needed painting.
    ps->rcPaint = GetUpdateRectOf(hwnd);
    const bool erase = detail::take_erase(hwnd);
    ValidateRect(hwnd, nullptr);
    ps->hdc = GetDC(hwnd);
    // The window erases its background first when asked to; fErase tells
    // the painter that it did not.
    ps->fErase = erase && SendMessage(hwnd, WM_ERASEBKGND, ps->hdc, 0) == 0;
    return ps->hdc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT *ps)
{
    // Releases the DC that BeginPaint obtained and always returns TRUE, even for a null ps.
    if (ps)
        ReleaseDC(hwnd, ps->hdc);
    return TRUE;
}

// ---- state -------------------------------------------------------------------------

namespace
{
// Runs f on the DC under g_mu, or returns fail for an unknown handle. fail must have f's return
// type, and f must not call anything that takes g_mu.
template <typename F> auto with_dc(HDC hdc, F f, decltype(f(std::declval<DC &>())) fail)
{
    std::lock_guard lk(g_mu);
    auto it = g_dcs.find(hdc);
    return it == g_dcs.end() ? fail : f(it->second);
}
} // namespace

COLORREF SetTextColor(HDC hdc, COLORREF c)
{
    // Returns the previous colour, or CLR_INVALID for an unknown DC. The stored value is masked to
    // 24 bits.
    return with_dc(
        hdc, [&](DC &d) { return std::exchange(d.text, c & 0xFFFFFF); }, CLR_INVALID);
}
COLORREF GetTextColor(HDC hdc)
{
    return with_dc(
        hdc, [](DC &d) { return d.text; }, CLR_INVALID);
}
COLORREF SetBkColor(HDC hdc, COLORREF c)
{
    return with_dc(
        hdc, [&](DC &d) { return std::exchange(d.bk, c & 0xFFFFFF); }, CLR_INVALID);
}
int SetBkMode(HDC hdc, int mode)
{
    // Any mode other than TRANSPARENT or OPAQUE returns 0, the same value an unknown DC gives.
    if (mode != TRANSPARENT && mode != OPAQUE)
        return 0;
    return with_dc(
        hdc, [&](DC &d) { return std::exchange(d.bk_mode, mode); }, 0);
}
int GetBkMode(HDC hdc)
{
    return with_dc(
        hdc, [](DC &d) { return d.bk_mode; }, 0);
}
int SetStretchBltMode(HDC hdc, int mode)
{
    // Modes outside BLACKONWHITE through HALFTONE are refused with 0. An accepted mode is stored
    // and returned by GetStretchBltMode.
    if (mode < BLACKONWHITE || mode > HALFTONE)
        return 0;
    return with_dc(
        hdc, [&](DC &d) { return std::exchange(d.stretch, mode); }, 0);
}
int GetStretchBltMode(HDC hdc)
{
    return with_dc(
        hdc, [](DC &d) { return d.stretch; }, 0);
}

// ---- drawing -----------------------------------------------------------------------

int FillRect(HDC hdc, const RECT *rc, HBRUSH brush)
{
    BrushObj b;
    // The brush is looked up before the DC. A missing rect or a handle that is not a brush returns
    // 0 without drawing.
    if (!rc || !brush_of(brush, &b))
        return 0;
    return brush_fill(hdc, rc->left, rc->top, rc->right, rc->bottom, &b);
}

int FrameRect(HDC hdc, const RECT *rc, HBRUSH brush)
{
    BrushObj b;
    if (!rc || !brush_of(brush, &b))
        return 0;
    // An empty or inverted rectangle counts as success and draws nothing.
    if (rc->right <= rc->left || rc->bottom <= rc->top)
        return 1;
    // Draws four one-pixel strips: top, bottom, left, right. For (0,0,4,3) these are row 0, row 2,
    // column 0 and column 3. Corners are painted twice with the same colour.
    brush_fill(hdc, rc->left, rc->top, rc->right, rc->top + 1, &b);
    brush_fill(hdc, rc->left, rc->bottom - 1, rc->right, rc->bottom, &b);
    brush_fill(hdc, rc->left, rc->top, rc->left + 1, rc->bottom, &b);
    brush_fill(hdc, rc->right - 1, rc->top, rc->right, rc->bottom, &b);
    return 1;
}

BOOL PatBlt(HDC hdc, int x, int y, int cx, int cy, DWORD rop)
{
    // Negative extents are normalised: x = 10 and cx = -4 gives l = 6 and r = 10.
    int l = std::min(x, x + cx), r = std::max(x, x + cx);
    int t = std::min(y, y + cy), b = std::max(y, y + cy);
    // PATCOPY uses the brush selected in the DC, and WHITENESS and BLACKNESS use a fixed solid
    // colour. Any other rop returns FALSE.
    if (rop == PATCOPY)
        return brush_fill(hdc, l, t, r, b, nullptr);
    BrushObj solid{rop == WHITENESS ? RGB(255, 255, 255) : RGB(0, 0, 0)};
    if (rop == WHITENESS || rop == BLACKNESS)
        return brush_fill(hdc, l, t, r, b, &solid);
    return FALSE;
}

BOOL StretchBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int sx, int sy, int scx, int scy,
                DWORD rop)
{
    DCView d, s;
    // Only SRCCOPY is accepted. Each DC is resolved separately, so both may name the same surface,
    // and stretch_copy handles that case.
    if (rop != SRCCOPY || !view(dst, &d) || !view(src, &s))
        return FALSE;
    detail::stretch_copy(*d.surface, x, y, cx, cy, *s.surface, sx, sy, scx, scy);
    DrawRecord rec;
    rec.kind = DrawRecord::Kind::Blit;
    // Records the requested rectangle, not the clipped one.
    rec.surface = d.surface->serial();
    rec.x = x;
    rec.y = y;
    rec.cx = cx;
    rec.cy = cy;
    log_record(std::move(rec));
    return TRUE;
}

BOOL BitBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int sx, int sy, DWORD rop)
{
    // The pattern operations ignore the source DC and go through PatBlt. Every other rop becomes a
    // 1:1 StretchBlt.
    if (rop == PATCOPY || rop == BLACKNESS || rop == WHITENESS)
        return PatBlt(dst, x, y, cx, cy, rop);
    return StretchBlt(dst, x, y, cx, cy, src, sx, sy, cx, cy, rop);
}

BOOL MoveToEx(HDC hdc, int x, int y, POINT *old)
{
    return with_dc(
        hdc,
        [&](DC &d) {
            // The previous position is stored before the new one replaces it. The call fails only
            // for an unknown DC.
            if (old)
                *old = d.pos;
            d.pos = POINT{x, y};
            return TRUE;
        },
        FALSE);
}

BOOL LineTo(HDC hdc, int x, int y)
{
    DCView v;
    if (!view(hdc, &v))
        return FALSE;
    if (!v.pen.null) {
        // Bresenham from the current position; the end point is left out.
        int x0 = v.dc.pos.x, y0 = v.dc.pos.y;
        int dx = std::abs(x - x0), dy = -std::abs(y - y0);
        int stx = x0 < x ? 1 : -1, sty = y0 < y ? 1 : -1, err = dx + dy;
        uint32_t px = to_pixel(v.pen.color);
        std::lock_guard sl(v.surface->lock());
        auto &p = v.surface->pixels();
        while (x0 != x || y0 != y) {
            // Points off the surface are skipped, but the walk continues, so a line that leaves
            // the surface and comes back is drawn on both sides.
            if (x0 >= 0 && y0 >= 0 && x0 < v.surface->width() && y0 < v.surface->height())
                p[y0 * v.surface->width() + x0] = px;
            int e2 = 2 * err;
            if (e2 >= dy) {
                err += dy;
                x0 += stx;
            }
            if (e2 <= dx) {
                err += dx;
                y0 += sty;
            }
        }
    }
    // The surface lock has already been released here, since it was scoped to the plotting block.
    // MoveToEx takes g_mu, and the position moves even for a null pen.
    return MoveToEx(hdc, x, y, nullptr);
}

BOOL DrawEdge(HDC hdc, RECT *rc, UINT edge, UINT)
{
    if (!rc)
        return FALSE;
    // Raised: light top and left, dark bottom and right; sunken the reverse.
    bool raised = (edge & (BDR_RAISEDOUTER | BDR_RAISEDINNER)) != 0;
    BrushObj light{RGB(255, 255, 255)}, dark{RGB(128, 128, 128)};
    const BrushObj &tl = raised ? light : dark, &br = raised ? dark : light;
    // The bottom and right strips are drawn last, so the top-right and bottom-left corner pixels
    // end up in the bottom-right colour.
    brush_fill(hdc, rc->left, rc->top, rc->right, rc->top + 1, &tl);
    brush_fill(hdc, rc->left, rc->top, rc->left + 1, rc->bottom, &tl);
    brush_fill(hdc, rc->left, rc->bottom - 1, rc->right, rc->bottom, &br);
    brush_fill(hdc, rc->right - 1, rc->top, rc->right, rc->bottom, &br);
    return TRUE;
}

COLORREF GetPixel(HDC hdc, int x, int y)
{
    DCView v;
    // Bounds are checked against the view's surface, and points outside return CLR_INVALID.
    if (!view(hdc, &v) || x < 0 || y < 0 || x >= v.surface->width() || y >= v.surface->height())
        return CLR_INVALID;
    return to_colorref(v.surface->at(x, y));
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF c)
{
    DCView v;
    if (!view(hdc, &v) || x < 0 || y < 0 || x >= v.surface->width() || y >= v.surface->height())
        return CLR_INVALID;
    // The pixel is written directly, and no draw record is made.
    std::lock_guard sl(v.surface->lock());
    v.surface->pixels()[y * v.surface->width() + x] = to_pixel(c);
    // The return is the colour masked to 24 bits, not the value read back from the pixel.
    return c & 0xFFFFFF;
}

namespace
{
BOOL text_out(HDC hdc, int x, int y, const std::string &utf8, const RECT *clip = nullptr)
{
    // The text is decoded into code points before the DC is looked up.
    std::u32string cps = Utf8ToCodepoints(utf8);
    DCView v;
    if (!view(hdc, &v))
        return FALSE;
    detail::TextState st{v.font, v.dc.text, v.dc.bk, v.dc.bk_mode, clip};
    DrawRecord rec;
    // draw_text may fill rec, but the fields set below replace any it wrote. The record is logged
    // even when draw_text fails, and its result is what the call returns.
    BOOL ok = detail::draw_text(*v.surface, st, x, y, cps, &rec);
    rec.kind = DrawRecord::Kind::Text;
    rec.surface = v.surface->serial();
    rec.x = x;
    rec.y = y;
    rec.color = v.dc.text;
    rec.face = v.font.lfFaceName;
    rec.height = v.font.lfHeight;
    rec.weight = v.font.lfWeight;
    rec.text = utf8;
    log_record(std::move(rec));
    return ok;
}
} // namespace

BOOL TextOutA(HDC hdc, int x, int y, const char *text, int len)
{
    // len bytes are taken as UTF-8, so the text needs no terminator, and len 0 draws nothing.
    if (!text || len < 0)
        return FALSE;
    return text_out(hdc, x, y, std::string(text, len));
}

BOOL ExtTextOutA(HDC hdc, int x, int y, UINT options, const RECT *rc, const char *text, int len,
                 const int *dx)
{
    // A dx array is refused, and ETO_CLIPPED without a rectangle is refused. The rectangle is
    // passed on as the clip only when ETO_CLIPPED is set.
    if (!text || len < 0 || dx || ((options & ETO_CLIPPED) && !rc))
        return FALSE;
    return text_out(hdc, x, y, std::string(text, len), (options & ETO_CLIPPED) ? rc : nullptr);
}

BOOL TextOutW(HDC hdc, int x, int y, const WCHAR *text, int len)
{
    if (!text || len < 0)
        return FALSE;
    // UTF-16 is converted to UTF-8 and then decoded again in text_out. The UTF-8 form is what the
    // draw record stores.
    return text_out(hdc, x, y, Utf16ToUtf8(std::u16string(text, len)));
}

BOOL GetTextExtentPoint32A(HDC hdc, const char *text, int len, SIZE *size)
{
    // Measures with the DC's font, or with a default LOGFONT for an unknown DC. Once the arguments
    // pass, the call always succeeds.
    if (!text || !size || len < 0)
        return FALSE;
    *size = detail::measure_text(GetDCFont(hdc), Utf8ToCodepoints(std::string(text, len)));
    return TRUE;
}

// ---- device-independent bitmaps ------------------------------------------------------

size_t DibStride(const BITMAPINFOHEADER &h)
{
    // Only uncompressed 24- and 32-bit DIBs with widths from 1 to 65536 get a stride. Anything
    // else returns 0, which callers treat as unsupported.
    if (h.biCompression != BI_RGB || (h.biBitCount != 24 && h.biBitCount != 32) || h.biWidth <= 0 ||
        h.biWidth > 65536)
        return 0;
    // Rows are padded to a multiple of 4 bytes. For example, a 5-pixel 24-bit row has 15 bytes,
    // and (15 + 3) & ~3 gives a stride of 16.
    return (static_cast<size_t>(h.biWidth) * h.biBitCount / 8 + 3) & ~size_t{3};
}

namespace
{

// Reads pixels of a DIB in picture coordinates (origin top left).
struct DibReader {
    const uint8_t *bits = nullptr;
    size_t stride = 0;
    int width = 0, height = 0, bytes = 0;
    bool bottom_up = false;

    // biHeight INT32_MIN is refused before std::abs, which cannot represent its magnitude. A
    // positive height means the rows are stored bottom-up.
    bool init(const void *b, const BITMAPINFO *bmi)
    {
        if (!b || !bmi)
            return false;
        const BITMAPINFOHEADER &h = bmi->bmiHeader;
        stride = DibStride(h);
        if (!stride || h.biHeight == 0 || h.biHeight == INT32_MIN || std::abs(h.biHeight) > 65536)
            return false;
        bits = static_cast<const uint8_t *>(b);
        width = h.biWidth;
        height = std::abs(h.biHeight);
        bytes = h.biBitCount / 8;
        bottom_up = h.biHeight > 0;
        return true;
    }
    const uint8_t *row(int y) const // y from the top of the picture
    {
        // In a bottom-up DIB of height 10, picture row 0 is stored row 9.
        return bits + stride * static_cast<size_t>(bottom_up ? height - 1 - y : y);
    }
    // n pixels of picture row y from column x, as surface pixels.
    void convert_row(int y, int x, int n, uint32_t *to) const
    {
        // Each pixel's bytes are read in blue, green, red order. In 32-bit data the fourth byte is
        // skipped.
        const uint8_t *p = row(y) + static_cast<size_t>(x) * bytes;
        if (bytes == 3) {
            for (int i = 0; i < n; i++, p += 3)
                to[i] = static_cast<uint32_t>(p[2] << 16 | p[1] << 8 | p[0]);
        } else {
            for (int i = 0; i < n; i++, p += 4)
                to[i] = static_cast<uint32_t>(p[2] << 16 | p[1] << 8 | p[0]);
        }
    }
    // The top row, in picture coordinates, of a source rectangle whose
    // origin is given as Windows counts it.
    int top_of(int ySrc, int h) const { return bottom_up ? height - ySrc - h : ySrc; }
};

void log_blit(const Surface &s, int x, int y, int cx, int cy)
{
    DrawRecord rec;
    rec.kind = DrawRecord::Kind::Blit;
    rec.surface = s.serial();
    rec.x = x;
    rec.y = y;
    rec.cx = cx;
    rec.cy = cy;
    log_record(std::move(rec));
}

} // namespace

int SetDIBitsToDevice(HDC hdc, int xDest, int yDest, DWORD w, DWORD h, int xSrc, int ySrc,
                      UINT startScan, UINT lines, const void *bits, const BITMAPINFO *bmi, UINT)
{
    DibReader r;
    DCView v;
    // Widths and heights above 65536 are refused, which makes the int conversions below exact.
    if (!r.init(bits, bmi) || !view(hdc, &v) || w > 65536 || h > 65536)
        return 0;
    // Bands (startScan > 0) are not used by the controls: the whole picture
    // is always handed in one call.
    if (startScan != 0 || lines < static_cast<UINT>(r.height))
        return 0;
    int cw = static_cast<int>(w), ch = static_cast<int>(h);
    // For a bottom-up DIB, ySrc counts from the bottom edge. With height 100, ySrc = 0 and h = 20,
    // top = 80, so the picture's bottom 20 rows are copied.
    int top = r.top_of(ySrc, ch);
    Surface &s = *v.surface;
    {
        std::lock_guard sl(s.lock());
        auto &px = s.pixels();
        for (int j = 0; j < ch; j++) {
            int sy = top + j, ty = yDest + j;
            if (sy < 0 || sy >= r.height || ty < 0 || ty >= s.height())
                continue;
            // Each row is clipped against the source and the destination together. For example,
            // xSrc = -3 skips the first 3 columns, which have no source pixels.
            int i0 = std::max({0, -xSrc, -xDest});
            int i1 = std::min({cw, r.width - xSrc, s.width() - xDest});
            if (i0 < i1)
                r.convert_row(sy, xSrc + i0, i1 - i0,
                              px.data() + static_cast<size_t>(ty) * s.width() + xDest + i0);
        }
    }
    log_blit(s, xDest, yDest, cw, ch);
    // Success returns the whole picture's height, not the number of rows actually drawn.
    return r.height;
}

int StretchDIBits(HDC hdc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc,
                  int srcWidth, int srcHeight, const void *bits, const BITMAPINFO *bmi, UINT,
                  DWORD rop)
{
    DibReader r;
    DCView v;
    if (rop != SRCCOPY || !r.init(bits, bmi) || !view(hdc, &v))
        return 0;
    // The source rectangle, made top-down, becomes a surface of its own and
    // goes through the one stretching path.
    int sw = std::abs(srcWidth), sh = std::abs(srcHeight);
    if (sw == 0 || sh == 0 || sw > 65536 || sh > 65536)
        return 0;
    // A negative source width runs leftwards from xSrc. For example, xSrc = 10 with width -4 reads
    // columns 7 to 10, and the same rule is applied to the height before top_of converts it.
    int sx0 = srcWidth < 0 ? xSrc + srcWidth + 1 : xSrc;
    int top = r.top_of(srcHeight < 0 ? ySrc + srcHeight + 1 : ySrc, sh);
    // The new surface starts zero-filled, so source pixels outside the DIB come out black after
    // the stretch.
    Surface tmp(sw, sh);
    {
        auto &px = tmp.pixels(); // not shared yet
        for (int j = 0; j < sh; j++) {
            int sy = top + j;
            if (sy < 0 || sy >= r.height)
                continue;
            const int i0 = std::max(0, -sx0), i1 = std::min(sw, r.width - sx0);
            if (i0 < i1)
                r.convert_row(sy, sx0 + i0, i1 - i0, px.data() + static_cast<size_t>(j) * sw + i0);
        }
    }
    // The signs of the source extents are carried over, so stretch_copy performs any mirroring on
    // the top-down copy.
    detail::stretch_copy(*v.surface, xDest, yDest, destWidth, destHeight, tmp, 0, 0,
                         srcWidth < 0 ? -sw : sw, srcHeight < 0 ? -sh : sh);
    log_blit(*v.surface, xDest, yDest, destWidth, destHeight);
    return sh;
}

// Returns a copy, so the caller can read it while drawing continues.
std::vector<DrawRecord> GetDrawLog()
{
    std::lock_guard lk(g_mu);
    return g_log;
}

void ClearDrawLog()
{
    std::lock_guard lk(g_mu);
    g_log.clear();
}

} // namespace pcwin
