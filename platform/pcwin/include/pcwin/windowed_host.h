// A control host that can show its control in a real window (--window), and
// the main of such a host program: kinmap-host and vidora-host are both one.
//
// With a window the host serves it between messages and inside every loop
// that waits for a person (a drag's tracker, menus, dialogs and message
// boxes stand on the window), so a pop-up the control opens never freezes
// it. Two commands of its own, besides those of every host (pcwin/host.h):
//   shot FILE   (--window) writes what the real window shows as PNG
//   quit        ends the host after this command
#pragma once

#include <pcwin/host.h>

#include <functional>
#include <string>

namespace pcwin
{

class ScreenWindow;

class WindowedHost : public ControlHost
{
  public:
    WindowedHost(COleControl &c, std::string name) : ControlHost(c, std::move(name)) {}
    ~WindowedHost() override;

    // Shows the control on a screen from now on: serve hands the input to
    // the windows and shows their pixels (false once the person closed the
    // window), shot writes what it shows as PNG (false when it cannot).
    void AttachScreen(std::function<bool()> serve, std::function<bool(const std::string &)> shot);
    void AttachWindow(ScreenWindow *w);

    bool Stopped() override { return closed_ || quit_; }
    // With a screen: pumps until the person closes the window.
    void RunUntilClosed();

  protected:
    bool RunExtra(const std::vector<std::string> &w, const std::string &line, bool *ok) override;
    void OnIdle() override;

  private:
    bool Shot(const std::string &path);

    static constexpr UINT_PTR kServeTimer = 0x7E01;
    static constexpr int kWindowSliceMs = 15;
    std::function<bool()> serve_;
    std::function<bool(const std::string &)> shot_;
    bool closed_ = false, quit_ = false;
};

// What sets one host program apart.
struct HostProgram {
    const char *name;  // "vidora-host": its messages begin with it
    const char *title; // the window's title
    HRESULT (*registerServer)();
    HRESULT (*unregisterServer)();
    // The control's size unless --size gives one.
    int cx = 320, cy = 240;
    // After the commands, the window stays up until the person closes it.
    bool stayUp = false;
};

// The start of a host's main: the command line (--window besides the
// options of every host) and, for --register and --unregister, the
// registration. -1 when the host is to run the control, else the exit
// status.
int BeginHostProgram(int argc, char **argv, const HostProgram &p, HostOptions *o, bool *onScreen);

// The rest of it: the control's size and properties from o, its window (on
// the screen with onScreen, the full-screen window fullScreen names, when
// given, in its place while visible), the commands, and the window's end.
// The exit status.
int RunHostProgram(COleControl &ctrl, WindowedHost &host, const HostOptions &o, bool onScreen,
                   std::function<HWND()> fullScreen, const HostProgram &p);

// A host program's main: Host (a WindowedHost) embeds a Ctrl; fullScreen,
// when given, names the control's full-screen window.
template <class Ctrl, class Host>
int HostMain(int argc, char **argv, const HostProgram &p,
             std::function<HWND(Ctrl &)> fullScreen = nullptr)
{
    HostOptions o;
    bool onScreen = false;
    if (int rc = BeginHostProgram(argc, argv, p, &o, &onScreen); rc >= 0)
        return rc;
    Ctrl ctrl;
    Host host(ctrl);
    std::function<HWND()> full;
    if (fullScreen)
        full = [&] { return fullScreen(ctrl); };
    return RunHostProgram(ctrl, host, o, onScreen, full, p);
}

} // namespace pcwin
