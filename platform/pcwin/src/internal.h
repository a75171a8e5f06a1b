// Between the layer's modules: what the core keeps per window that GDI needs.
#pragma once

#include <pcwin/gdi.h>
#include <pcwin/win32.h>

#include <memory>
#include <string>
#include <vector>

namespace pcwin::detail
{

// The pixels of a window's client area, made at its client size and remade
// when the size changes (new surfaces start black). Null for no window.
std::shared_ptr<Surface> window_surface(HWND hwnd);

// Handle numbers shared by windows and GDI objects, so no two live objects
// of any kind carry the same number.
HANDLE new_handle();

// Copies (or stretches, nearest neighbour) the rectangle (sx, sy, scx, scy)
// of src onto (x, y, cx, cy) of dst, clipped to both; negative sizes mirror.
// The two may be the same surface. Every stretching path of the layer (GDI
// and DirectDraw) maps pixels through this one function, so they agree.
void stretch_copy(Surface &dst, int x, int y, int cx, int cy, Surface &src, int sx, int sy, int scx,
                  int scy);

// What text output needs of a DC (text.cpp).
struct TextState {
    LOGFONT font;
    COLORREF color = 0;
    COLORREF bk = 0xFFFFFF;
    int bk_mode = OPAQUE;
    const RECT *clip = nullptr; // nothing is drawn outside it when set
};
BOOL draw_text(Surface &s, const TextState &st, int x, int y, const std::u32string &text,
               DrawRecord *rec);
SIZE measure_text(const LOGFONT &font, const std::u32string &text);
std::u32string visual_order(const std::u32string &text);

// Whether the window's invalid region asked to be erased; the request ends.
bool take_erase(HWND hwnd);

// The windows whose parent is hwnd, in the order they were made.
std::vector<HWND> child_windows(HWND hwnd);

// What the common controls and the dialogs share to draw with (controls.cpp).
constexpr COLORREF kFaceColor = RGB(240, 240, 240);
constexpr COLORREF kTextColor = RGB(0, 0, 0);
void fill(HDC dc, const RECT &rc, COLORREF c);
void frame(HDC dc, const RECT &rc, COLORREF c);
SIZE text_size(HDC dc, const std::string &text);
void text_at(HDC dc, int x, int y, const std::string &text, COLORREF color);

// A message box as a window of the layer, answered inside a modal loop
// (popup.cpp).
int show_message_box(HWND owner, const std::string &text, const std::string &caption, UINT type);

} // namespace pcwin::detail
