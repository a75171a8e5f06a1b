// Focus, capture, the cursor and the mouse-leave request. Nothing here has
// a real desktop: the layer records what a control asked for, and a host
// with a real window (or a test) delivers the input, WM_MOUSELEAVE
// included, when the pointer goes.
#pragma once

#include <pcwin/win32.h>

namespace pcwin
{

constexpr DWORD TME_HOVER = 0x00000001;
constexpr DWORD TME_LEAVE = 0x00000002;
constexpr UINT VK_TAB = 0x09;
constexpr UINT VK_RETURN = 0x0D;
constexpr UINT VK_ESCAPE = 0x1B;
constexpr UINT VK_SPACE = 0x20;
constexpr UINT VK_PRIOR = 0x21; // Page Up
constexpr UINT VK_NEXT = 0x22;  // Page Down
constexpr UINT VK_END = 0x23;
constexpr UINT VK_HOME = 0x24;
constexpr UINT VK_LEFT = 0x25;
constexpr UINT VK_UP = 0x26;
constexpr UINT VK_RIGHT = 0x27;
constexpr UINT VK_DOWN = 0x28;
constexpr int WHEEL_DELTA = 120;

struct TRACKMOUSEEVENT {
    DWORD cbSize = 16;
    DWORD dwFlags = 0;
    HWND hwndTrack = 0;
    DWORD dwHoverTime = 0;
};

// The window that asked for WM_MOUSELEAVE (0: none); asking again replaces
// it. WM_MOUSEHOVER, asked for, is posted at once.
BOOL TrackMouseEvent(TRACKMOUSEEVENT *tme);
HWND MouseLeaveTracked();
// Delivers WM_MOUSELEAVE to the tracking window, once, as a pointer that
// leaves it would; the request ends with it.
void PointerLeft();

HWND SetFocus(HWND hwnd);
HWND GetFocus();
HWND SetCapture(HWND hwnd);
BOOL ReleaseCapture();
HWND GetCapture();

// Cursors are their resource numbers; SetCursor records the one shown.
HCURSOR LoadCursorResource(int id);
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursorShown();

BOOL ScreenToClient(HWND hwnd, POINT *pt);
// The child of parent under pt (parent's client coordinates) that stands on
// top, parent itself where no child is, 0 outside parent. Owned pop-ups are
// not children; CWP_SKIPINVISIBLE passes over hidden children.
constexpr UINT CWP_ALL = 0x0000;
constexpr UINT CWP_SKIPINVISIBLE = 0x0001;
HWND ChildWindowFromPointEx(HWND parent, POINT pt, UINT flags);
BOOL ClientToScreen(HWND hwnd, POINT *pt);

} // namespace pcwin
