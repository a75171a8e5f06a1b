// The windowed control host and the main of the host programs.
#include <pcwin/windowed_host.h>

#include <pcwin/screen_window.h>
#include <pcwin/services.h>
#include <pcwin/tracker.h>

#include <cstdio>
#include <memory>

namespace pcwin
{

WindowedHost::~WindowedHost()
{
    if (serve_) {
        SetTrackerLoopHook(nullptr);
        SetModalLoopHook(nullptr);
        SetPopupHost(0);
    }
}

void WindowedHost::AttachScreen(std::function<bool()> serve,
                                std::function<bool(const std::string &)> shot)
{
    serve_ = std::move(serve);
    shot_ = std::move(shot);
    // Shown anew between waits, about 60 times a second.
    idleSliceMs_ = kWindowSliceMs;
    // A drag in a window editor runs the tracker's own loop, which serves
    // the window from here; a thread timer keeps it waking.
    SetTimer(0, kServeTimer, static_cast<UINT>(kWindowSliceMs), nullptr);
    SetTrackerLoopHook([this](const MSG &) { OnIdle(); });
    // Menus, dialogs and message boxes stand on the window and wait for the
    // person; their loops serve the window the same way.
    SetPopupHost(ctrl_.m_hWnd);
    SetModalLoopHook([this](const MSG &) { OnIdle(); });
}

void WindowedHost::AttachWindow(ScreenWindow *w)
{
    AttachScreen([w] { return w->service(); },
                 [w](const std::string &path) { return w->screenshot(path); });
}

void WindowedHost::RunUntilClosed()
{
    while (serve_ && !Stopped())
        Pump(100);
}

bool WindowedHost::RunExtra(const std::vector<std::string> &w, const std::string &, bool *ok)
{
    if (w[0] == "shot" && w.size() == 2) {
        *ok = Shot(w[1]);
        return true;
    }
    if (w[0] == "quit" && w.size() == 1) {
        quit_ = true;
        *ok = true;
        return true;
    }
    return false;
}

void WindowedHost::OnIdle()
{
    if (serve_ && !closed_ && !serve_()) {
        closed_ = true;
        // The window is gone (closed, or the process was told to end): a
        // menu, dialog or box open on it will never be answered, and
        // WM_QUIT ends every modal loop, the innermost first.
        PostQuitMessage(0);
    }
}

bool WindowedHost::Shot(const std::string &path)
{
    if (!shot_) {
        printf("shot %s: no window (--window)\n", path.c_str());
        return false;
    }
    OnIdle();
    if (!shot_(path)) {
        printf("shot %s: cannot write\n", path.c_str());
        return false;
    }
    printf("shot %s\n", path.c_str());
    fflush(stdout);
    return true;
}

int BeginHostProgram(int argc, char **argv, const HostProgram &p, HostOptions *o, bool *onScreen)
{
    o->cx = p.cx;
    o->cy = p.cy;
    if (!ParseHostArgs(argc, argv, p.name, o))
        return 2;
    if (o->mode == HostOptions::Mode::Help) {
        PrintHostUsage(stdout, p.name);
        printf("\n"
               "  --root DIR        the private root (registry, drives, user folders)\n"
               "  --size WxH        the control's size (default %dx%d)\n"
               "  --params FILE     property settings, one NAME=VALUE a line (a page's PARAMs)\n"
               "  --set NAME=VALUE  one property setting; an unknown NAME is refused\n"
               "  --script FILE     commands, one a line; -e COMMAND: one command\n"
               "  --window          show the control in a window on the display (DISPLAY)\n"
               "  --register, --unregister  write or remove the control's registration\n"
               "\n"
               "Commands: get NAME, put NAME VALUE, call NAME [ARG]..., wait EVENT TIME (10s),\n"
               "pump TIME, png FILE, save; with --window also shot FILE and quit.\n",
               p.cx, p.cy);
        return 0;
    }
    *onScreen = false;
    for (const std::string &a : o->rest) {
        if (a != "--window") {
            fprintf(stderr, "%s: unknown option %s\n", p.name, a.c_str());
            return 2;
        }
        *onScreen = true;
    }
    if (o->mode != HostOptions::Mode::Run) {
        const bool reg = o->mode == HostOptions::Mode::Register;
        HRESULT hr = reg ? p.registerServer() : p.unregisterServer();
        printf("%s: %s\n", reg ? "register" : "unregister", HResultText(hr).c_str());
        return SUCCEEDED(hr) ? 0 : 1;
    }
    EnsureUserFolders();
    return -1;
}

int RunHostProgram(COleControl &ctrl, WindowedHost &host, const HostOptions &o, bool onScreen,
                   std::function<HWND()> fullScreen, const HostProgram &p)
{
    // A setting the control does not persist would be dropped without a
    // word: a misspelt name is refused instead.
    const PropertyBag known = ctrl.SaveProperties();
    for (const std::string &name : o.setNames) {
        if (!known.Has(name)) {
            fprintf(stderr, "%s: --set %s: no such property\n", p.name, name.c_str());
            return 2;
        }
    }
    ctrl.SetControlSize(o.cx, o.cy);
    ctrl.LoadProperties(o.bag);
    if (!ctrl.CreateControlWindow(0, RECT{0, 0, o.cx, o.cy})) {
        fprintf(stderr, "%s: the control's window could not be made\n", p.name);
        return 1;
    }
    std::unique_ptr<ScreenWindow> window;
    if (onScreen) {
        window =
            ScreenWindow::open(ctrl.m_hWnd, std::move(fullScreen), o.cx, o.cy, p.title, p.name);
        if (!window) {
            ctrl.DestroyWindow();
            return 1;
        }
        host.AttachWindow(window.get());
    }
    int status = host.RunCommands(o.commands);
    if (p.stayUp)
        host.RunUntilClosed();
    ctrl.DestroyWindow();
    host.Pump(0);
    return status;
}

} // namespace pcwin
