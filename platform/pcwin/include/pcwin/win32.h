// The Windows layer's core: the types, constants and window/message calls the
// PC controls are written against. Values are those of the Win32
// documentation, so a message number or an error code printed by a test means
// what it means on Windows.
//
// Handles are 32-bit numbers from one table (a script reads a control's hWnd
// as a long). Text is UTF-8 throughout: the "ANSI code page" of this layer is
// UTF-8, so converting between the A and W forms loses nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pcwin
{

using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using SHORT = int16_t;
using WCHAR = char16_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using HRESULT = int32_t;
using COLORREF = uint32_t;
using UINT_PTR = uintptr_t;

// Every handle kind is a number from the one handle table; 0 is "none".
using HANDLE = uint32_t;
using HWND = HANDLE;
using HDC = HANDLE;
using HGDIOBJ = HANDLE;
using HBITMAP = HANDLE;
using HFONT = HANDLE;
using HBRUSH = HANDLE;
using HPEN = HANDLE;
using HMENU = HANDLE;
using HCURSOR = HANDLE;
using HINSTANCE = HANDLE;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

struct POINT {
    LONG x = 0, y = 0;
};
struct SIZE {
    LONG cx = 0, cy = 0;
};
struct RECT {
    LONG left = 0, top = 0, right = 0, bottom = 0;
    LONG width() const { return right - left; }
    LONG height() const { return bottom - top; }
    bool operator==(const RECT &) const = default;
};

struct MSG {
    HWND hwnd = 0;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD time = 0;
    POINT pt;
};

constexpr WORD LOWORD(uintptr_t v)
{
    return static_cast<WORD>(v & 0xFFFF);
}
constexpr WORD HIWORD(uintptr_t v)
{
    return static_cast<WORD>((v >> 16) & 0xFFFF);
}
constexpr LPARAM MAKELPARAM(int lo, int hi)
{
    return static_cast<LPARAM>(static_cast<DWORD>((lo & 0xFFFF) | ((hi & 0xFFFF) << 16)));
}
constexpr WPARAM MAKEWPARAM(int lo, int hi)
{
    return static_cast<WPARAM>(static_cast<DWORD>((lo & 0xFFFF) | ((hi & 0xFFFF) << 16)));
}
constexpr COLORREF RGB(int r, int g, int b)
{
    return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int GetRValue(COLORREF c)
{
    return c & 0xFF;
}
constexpr int GetGValue(COLORREF c)
{
    return (c >> 8) & 0xFF;
}
constexpr int GetBValue(COLORREF c)
{
    return (c >> 16) & 0xFF;
}

// ---- window messages ---------------------------------------------------------
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_SETCURSOR = 0x0020;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_CONTEXTMENU = 0x007B;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_HSCROLL = 0x0114;
constexpr UINT WM_VSCROLL = 0x0115;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_MBUTTONDOWN = 0x0207;
constexpr UINT WM_MBUTTONUP = 0x0208;
constexpr UINT WM_MOUSEWHEEL = 0x020A;
constexpr UINT WM_MOUSEHOVER = 0x02A1;
constexpr UINT WM_MOUSELEAVE = 0x02A3;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT BN_CLICKED = 0;

struct NMHDR {
    HWND hwndFrom = 0;
    UINT_PTR idFrom = 0;
    UINT code = 0;
};
constexpr UINT NM_FIRST = 0;
constexpr UINT NM_RELEASEDCAPTURE = NM_FIRST - 16;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

// ---- window styles and show commands -------------------------------------------
constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_TABSTOP = 0x00010000;

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_SHOW = 5;
constexpr int SW_SHOWNA = 8;

constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;

constexpr UINT MK_LBUTTON = 0x0001;
constexpr UINT MK_RBUTTON = 0x0002;
constexpr UINT MK_SHIFT = 0x0004;
constexpr UINT MK_CONTROL = 0x0008;
constexpr UINT MK_MBUTTON = 0x0010;

// ---- clock ---------------------------------------------------------------------
// Timers and message times read this clock. Tests install a manual one and
// advance it; advancing wakes every thread waiting in GetMessage.
class Clock
{
  public:
    virtual ~Clock() = default;
    virtual int64_t now_ms() = 0;
};
// Installs clock (nullptr: the real monotonic clock). Not owned.
void SetClock(Clock *clock);
int64_t ClockNowMs();
// Tells waiting threads that the installed clock moved.
void ClockAdvanced();

class ManualClock : public Clock
{
  public:
    int64_t now_ms() override;
    // Moves the clock on by ms and wakes every message loop.
    void advance(int64_t ms);

  private:
    std::atomic_int64_t now_{0};
};

// ---- window classes and windows ------------------------------------------------
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct CREATESTRUCT {
    void *lpCreateParams = nullptr;
    HWND hwndParent = 0;
    HMENU hMenu = 0; // the child id for a child window
    int cy = 0, cx = 0, y = 0, x = 0;
    DWORD style = 0;
    std::string name;
    std::string className;
    DWORD exStyle = 0;
};

struct WNDCLASS {
    UINT style = 0;
    WNDPROC lpfnWndProc = nullptr;
    HBRUSH hbrBackground = 0;
    HCURSOR hCursor = 0;
    std::string className;
};

BOOL RegisterClass(const WNDCLASS &wc);
// Creates a window of a registered class, owned by the calling thread. The
// class's procedure sees WM_CREATE (lParam: CREATESTRUCT*) before the call
// returns; -1 from it destroys the window and gives 0.
HWND CreateWindowEx(DWORD exStyle, const std::string &className, const std::string &name,
                    DWORD style, int x, int y, int cx, int cy, HWND parent, HMENU menuOrId,
                    void *param);
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
HWND GetParent(HWND hwnd);
HWND GetDlgItem(HWND parent, int id);
int GetDlgCtrlID(HWND hwnd);
BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint);
BOOL ShowWindow(HWND hwnd, int cmd);
BOOL IsWindowVisible(HWND hwnd);
BOOL GetClientRect(HWND hwnd, RECT *rc);
BOOL GetWindowRect(HWND hwnd, RECT *rc);
BOOL SetWindowTextA(HWND hwnd, const std::string &text);
std::string GetWindowTextString(HWND hwnd);
DWORD GetWindowLong(HWND hwnd, int index);
void SetWindowStyle(HWND hwnd, DWORD style);
// The per-window pointer a framework keeps (the C++ object of a window).
void SetWindowUserData(HWND hwnd, void *p);
void *GetWindowUserData(HWND hwnd);
// The active window is recorded only: nothing here has a real desktop.
HWND SetActiveWindow(HWND hwnd);
HWND GetActiveWindow();
BOOL InvalidateRect(HWND hwnd, const RECT *rc, BOOL erase);
BOOL ValidateRect(HWND hwnd, const RECT *rc);
// Sends WM_PAINT at once when the window has an invalid region.
BOOL UpdateWindow(HWND hwnd);
// Invalid region of hwnd as one bounding rectangle (empty when valid).
RECT GetUpdateRectOf(HWND hwnd);
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
int GetSystemMetrics(int index);
// The screen the layer pretends to have (default 1024 x 768).
void SetScreenSize(int cx, int cy);

// ---- messages ------------------------------------------------------------------
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
BOOL PostThreadMessageToSelf(UINT msg, WPARAM wp, LPARAM lp);
// Same thread: calls the procedure. Another thread's window: queues the
// message for that thread, which handles it inside its next GetMessage or
// PeekMessage, and waits for the result (handling messages sent to this
// thread meanwhile, so two threads sending to each other do not deadlock).
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// As SendMessage on the same thread; across threads queued like a sent
// message, without waiting.
BOOL SendNotifyMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// Blocks until a message other than WM_QUIT (returns 1), WM_QUIT (0) or an
// error (-1). Sent messages are handled inside and not returned.
BOOL GetMessage(MSG *msg, HWND hwnd, UINT min, UINT max);
// As GetMessage with a bound: 0 when nothing arrived within timeout_ms.
// (A layer convenience for hosts and tests that pump until a condition.)
int GetMessageTimeout(MSG *msg, int timeout_ms);
BOOL PeekMessage(MSG *msg, HWND hwnd, UINT min, UINT max, UINT remove);
LRESULT DispatchMessage(const MSG *msg);
void PostQuitMessage(int exitCode);
// Handles what is queued for this thread without blocking; returns how many
// messages were dispatched.
int PumpPending();

// ---- timers --------------------------------------------------------------------
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

// ---- misc ----------------------------------------------------------------------
void Sleep(DWORD ms);
DWORD GetTickCount();
DWORD GetCurrentThreadId();

// Hooks for the message boxes a control shows: the hook answers (IDOK...) and
// records; without one the text goes to stderr and IDOK is answered.
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_ICONERROR = 0x10;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
using MessageBoxHook =
    std::function<int(HWND, const std::string &text, const std::string &caption, UINT type)>;
void SetMessageBoxHook(MessageBoxHook hook);
int MessageBoxA(HWND owner, const std::string &text, const std::string &caption, UINT type);

// ---- pop-ups on a screen ---------------------------------------------------------
// A host that shows its windows to a person names the window the pop-ups
// appear over (its control's). From then on a message box, popup menu or
// modal dialog that no hook answers is a window of the layer, drawn by it
// and answered with the mouse and the keys inside a modal loop, as on
// Windows. 0 (the default): no screen, and they are answered at once.
void SetPopupHost(HWND hwnd);
HWND GetPopupHost();
// Called with every message the layer's modal loops take (menus, dialogs,
// message boxes), before it is handled: a host serves its screen here.
using ModalLoopHook = std::function<void(const MSG &)>;
void SetModalLoopHook(ModalLoopHook hook);
// Handles the thread's messages until done() holds, with modal standing as
// the window input is for (its owner takes none meanwhile). A WM_QUIT ends
// the loop and is posted again for the thread's own loop.
void RunModalLoop(HWND modal, const std::function<bool()> &done);
// The window the innermost modal loop runs for; 0 when none runs.
HWND GetModalWindow();
// The visible pop-up windows (WS_POPUP without WS_CHILD), the lowest first.
// A window made or shown comes to the top with the pop-ups it owns, so an
// owned window always stands over its owner.
std::vector<HWND> GetPopupWindows();
// Those of them that stand over base (all of them when base is not one of
// them), the lowest first: what covers base on the screen.
std::vector<HWND> GetPopupWindowsOver(HWND base);
// Centres a pop-up over the popup host's window (from its top left when it
// is larger).
void CenterPopup(HWND hwnd);

// Text conversions between the UTF-8 "ANSI" form and UTF-16.
std::u16string Utf8ToUtf16(const std::string &s);
std::string Utf16ToUtf8(const std::u16string &s);
// Code points of UTF-8 text; an invalid byte becomes U+FFFD.
std::u32string Utf8ToCodepoints(const std::string &s);

} // namespace pcwin
