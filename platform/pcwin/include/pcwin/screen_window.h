// A real on-screen window for vidora-host: shows the control's window (or
// its full-screen window while that is up) and turns the pointer, wheel and
// keys into the layer's window messages, so a person can watch the camera
// and use the zoom and full screen as in a browser.
#pragma once

#include <pcwin/win32.h>

#include <functional>
#include <memory>
#include <string>

namespace vidora_host
{

class ScreenWindow
{
  public:
    // Opens a window of cx x cy titled `title` showing `control`, or the
    // window fullScreen names while it is visible; null when no display can
    // be opened (the reason goes to stderr).
    static std::unique_ptr<ScreenWindow> open(pcwin::HWND control,
                                              std::function<pcwin::HWND()> fullScreen, int cx,
                                              int cy, const std::string &title);
    ~ScreenWindow();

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

} // namespace vidora_host
