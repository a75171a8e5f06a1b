// A real on-screen window (SDL2) that shows a picture of the control: the
// host copies what the control draws into it between messages.
#pragma once

#include <pcwin/gdi.h>

#include <memory>
#include <string>

namespace kinmap
{

class SdlWindow
{
  public:
    // nullptr with *err when there is no display or the window cannot be made.
    static std::unique_ptr<SdlWindow> Open(const std::string &title, int cx, int cy,
                                           std::string *err);
    ~SdlWindow();
    SdlWindow(const SdlWindow &) = delete;
    SdlWindow &operator=(const SdlWindow &) = delete;

    // Shows the surface (scaled to the window when sizes differ).
    void Present(const pcwin::Surface &s);
    // Handles the window's events; true once it was closed.
    bool Closed();
    // True once after the window was shown, uncovered or resized: its
    // picture must be presented again even when it did not change.
    bool TakeExposed();

  private:
    SdlWindow() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kinmap
