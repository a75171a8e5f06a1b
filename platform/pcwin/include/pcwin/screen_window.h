// A real on-screen window for the hosts (SDL2, software rendering, so any X
// server does, Xvfb included): shows the control's window (or its
// full-screen window while that is up) with the pop-ups over it, and turns
// the pointer, wheel and keys into the layer's window messages, so a person
// can watch and use the control as in a browser.
//
// It comes in its own static library (pcwin_screen) so that what it tells
// the leak checker lands in the host program, where the checker looks.
#pragma once

#include <pcwin/win32.h>

#include <functional>
#include <memory>
#include <string>

namespace pcwin
{

class ScreenWindow
{
  public:
    // Opens a window of cx x cy titled `title` showing `control`, or the
    // window fullScreen (may be empty) names while it is visible; null when
    // no display can be opened (the reason goes to stderr after "prog: ").
    static std::unique_ptr<ScreenWindow> open(HWND control, std::function<HWND()> fullScreen,
                                              int cx, int cy, const std::string &title,
                                              const char *prog);
    ~ScreenWindow();
    ScreenWindow(const ScreenWindow &) = delete;
    ScreenWindow &operator=(const ScreenWindow &) = delete;

    // Hands input to the windows and shows their pixels; false once the
    // person closed the window.
    bool service();
    // Writes what the window shows as PNG; false when it cannot.
    bool screenshot(const std::string &path);

  private:
    ScreenWindow() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace pcwin
