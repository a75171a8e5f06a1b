// vidora-host: embeds the viewer control headless, as a page would.
//
//   vidora-host [--root DIR] --register | --unregister
//   vidora-host [--root DIR] [--size WxH] [--params FILE] [--set NAME=VALUE]...
//               [--script FILE] [-e COMMAND]... [--window]
//
// --window shows the control in a real window on the display (DISPLAY):
// the pictures, the zoom and full screen, the menus, dialogs and message
// boxes, with the mouse, wheel and keys handed to the control. The host
// says on standard output when a pop-up comes ("shown menu", "shown dialog
// \"About\"") and goes ("gone ..."). The host runs the commands, then keeps the window
// up until it is closed (or a "quit" command ends it).
//
// The commands of every control host (get, put, call, wait, pump, png,
// save: see pcwin/host.h) and two of its own:
//   shot FILE             (--window) writes what the real window shows as PNG
//   properties            opens the control's property pages, one by one
//   quit                  ends the host after this command
// A failing call prints its error ("put NetworkTimeout: DISP_E_OVERFLOW
// 0x8002000A") and the host goes on; the exit status is 1 when a command was
// malformed, a wait timed out or a file could not be written.
#include <vidora/vidora_ctrl.h>

#include <pcwin/host.h>
#include <pcwin/screen_window.h>
#include <pcwin/tracker.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace pcwin;
using vidora::CVexorCtrl;

namespace
{

class VidoraHost : public ControlHost
{
  public:
    explicit VidoraHost(CVexorCtrl &c) : ControlHost(c, "vidora-host") {}
    ~VidoraHost() override
    {
        if (window_) {
            SetTrackerLoopHook(nullptr);
            SetModalLoopHook(nullptr);
            SetPopupHost(0);
        }
    }

    void AttachWindow(ScreenWindow *w)
    {
        window_ = w;
        // Shown anew between waits, about 60 times a second.
        idleSliceMs_ = kWindowSliceMs;
        // A drag in the window editor runs the tracker's own loop, which
        // serves the window from here; a thread timer keeps it waking.
        SetTimer(0, kServeTimer, static_cast<UINT>(kWindowSliceMs), nullptr);
        SetTrackerLoopHook([this](const MSG &) { OnIdle(); });
        // Menus, dialogs and message boxes stand on the window and wait
        // for the person; their loops serve the window the same way.
        SetPopupHost(ctrl_.m_hWnd);
        SetModalLoopHook([this](const MSG &) { OnIdle(); });
    }

    bool Stopped() override { return closed_ || quit_; }

    // With a real window: pumps until the person closes it.
    void RunUntilClosed()
    {
        while (window_ && !Stopped())
            Pump(100);
    }

  protected:
    bool RunExtra(const std::vector<std::string> &w, const std::string &, bool *ok) override
    {
        if (w[0] == "shot" && w.size() == 2) {
            *ok = Shot(w[1]);
            return true;
        }
        if (w[0] == "properties" && w.size() == 1) {
            // The control's property pages, each opened as a dialog.
            auto &c = static_cast<CVexorCtrl &>(ctrl_);
            for (const std::string &id : c.GetPropPageIDs()) {
                auto page = vidora::CreatePropertyPage(id);
                if (!page)
                    continue;
                const intptr_t r = page->DoModal();
                printf("properties %s: %d\n", page->GetPageCaption().c_str(), static_cast<int>(r));
            }
            fflush(stdout);
            *ok = true;
            return true;
        }
        if (w[0] == "quit" && w.size() == 1) {
            quit_ = true;
            *ok = true;
            return true;
        }
        return false;
    }

    void OnIdle() override
    {
        if (window_ && !closed_ && !window_->service()) {
            closed_ = true;
            // The window is gone (closed, or the process was told to end):
            // a menu, dialog or box open on it will never be answered, and
            // WM_QUIT ends every modal loop, the innermost first.
            PostQuitMessage(0);
        }
    }

  private:
    bool Shot(const std::string &path)
    {
        if (!window_) {
            printf("shot %s: no window (--window)\n", path.c_str());
            return false;
        }
        OnIdle();
        if (!window_->screenshot(path)) {
            printf("shot %s: cannot write\n", path.c_str());
            return false;
        }
        printf("shot %s\n", path.c_str());
        fflush(stdout);
        return true;
    }

    static constexpr UINT_PTR kServeTimer = 0x7E01;
    static constexpr int kWindowSliceMs = 15;
    ScreenWindow *window_ = nullptr;
    bool closed_ = false, quit_ = false;
};

} // namespace

int main(int argc, char **argv)
{
    HostOptions o;
    if (!ParseHostArgs(argc, argv, "vidora-host", &o))
        return 2;
    bool onScreen = false;
    for (const std::string &a : o.rest) {
        if (a != "--window") {
            fprintf(stderr, "vidora-host: unknown option %s\n", a.c_str());
            return 2;
        }
        onScreen = true;
    }

    if (o.mode != HostOptions::Mode::Run) {
        const bool reg = o.mode == HostOptions::Mode::Register;
        HRESULT hr = reg ? vidora::DllRegisterServer() : vidora::DllUnregisterServer();
        printf("%s: %s\n", reg ? "register" : "unregister", HResultText(hr).c_str());
        return SUCCEEDED(hr) ? 0 : 1;
    }

    EnsureUserFolders();
    int status = 0;
    {
        CVexorCtrl ctrl;
        ctrl.SetControlSize(o.cx, o.cy);
        ctrl.LoadProperties(o.bag);
        VidoraHost host(ctrl);
        if (!ctrl.CreateControlWindow(0, RECT{0, 0, o.cx, o.cy})) {
            fprintf(stderr, "vidora-host: the control's window could not be made\n");
            return 1;
        }
        std::unique_ptr<ScreenWindow> window;
        if (onScreen) {
            window = ScreenWindow::open(
                ctrl.m_hWnd,
                [&ctrl] {
                    std::lock_guard lk(ctrl.display.mu);
                    return ctrl.display.fullScreenWindow;
                },
                o.cx, o.cy, "Vidora", "vidora-host");
            if (!window) {
                ctrl.DestroyWindow();
                return 1;
            }
            host.AttachWindow(window.get());
        }
        status = host.RunCommands(o.commands);
        host.RunUntilClosed();
        ctrl.DestroyWindow();
        host.Pump(0);
    }
    return status;
}
