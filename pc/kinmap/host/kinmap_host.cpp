// kinmap-host: embeds the monitor control as a page would.
//
//   kinmap-host [--root DIR] --register | --unregister
//   kinmap-host [--root DIR] [--size WxH] [--params FILE] [--set NAME=VALUE]...
//               [--script FILE] [-e COMMAND]... [--window]
//
// The commands of every control host (get, put, call, wait, pump, png,
// save) and two of its own:
//   caption               prints "caption = TEXT", the chart's caption
//   levels N TIME         pumps until N level records were charted since
//                         the start (TIME as 10s or 500ms)
// --window shows the control in a window on the display ($DISPLAY) while
// the commands run; closing the window skips the commands left.
#include <kinmap/kinmap_ctrl.h>
#include <pcwin/host.h>
#include <pcwin/screen_window.h>

#include <cambase/base.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

using namespace pcwin;
using kinmap::CKinmapCtrl;

namespace
{

class KinmapHost : public ControlHost
{
  public:
    explicit KinmapHost(CKinmapCtrl &c) : ControlHost(c, "kinmap-host"), kinmap_(c) {}
    void AttachWindow(ScreenWindow *w) { window_ = w; }
    bool Stopped() override { return closed_; }

  protected:
    bool RunExtra(const std::vector<std::string> &w, const std::string &, bool *ok) override
    {
        if (w[0] == "caption" && w.size() == 1) {
            printf("caption = %s\n", kinmap_.chart.GetCaption().c_str());
            fflush(stdout);
            *ok = true;
            return true;
        }
        if (w[0] == "levels" && w.size() == 3) {
            const long long want = cam_parse_int(w[1], 0, LLONG_MAX).value_or(0);
            int ms = ParseDurationMs(w[2]);
            *ok =
                ms >= 0 &&
                PumpUntil([&] { return kinmap_.levelRecords >= static_cast<uint64_t>(want); }, ms);
            printf("levels %llu%s\n", static_cast<unsigned long long>(kinmap_.levelRecords),
                   *ok ? "" : " (timeout)");
            fflush(stdout);
            return true;
        }
        return false;
    }

    void OnIdle() override
    {
        if (!window_ || closed_)
            return;
        auto now = std::chrono::steady_clock::now();
        if (now - lastFrame_ < std::chrono::milliseconds(40))
            return;
        lastFrame_ = now;
        if (!window_->service())
            closed_ = true;
    }

  private:
    CKinmapCtrl &kinmap_;
    ScreenWindow *window_ = nullptr;
    bool closed_ = false;
    std::chrono::steady_clock::time_point lastFrame_{};
};

} // namespace

int main(int argc, char **argv)
{
    HostOptions o;
    o.cx = o.cy = 200;
    if (!ParseHostArgs(argc, argv, "kinmap-host", &o))
        return 2;
    bool with_window = false;
    for (const std::string &a : o.rest) {
        if (a != "--window") {
            fprintf(stderr, "kinmap-host: unknown option %s\n", a.c_str());
            return 2;
        }
        with_window = true;
    }

    if (o.mode != HostOptions::Mode::Run) {
        bool reg = o.mode == HostOptions::Mode::Register;
        HRESULT hr = reg ? kinmap::DllRegisterServer() : kinmap::DllUnregisterServer();
        printf("%s: %s\n", reg ? "register" : "unregister", HResultText(hr).c_str());
        return SUCCEEDED(hr) ? 0 : 1;
    }

    EnsureUserFolders();
    int status = 0;
    {
        CKinmapCtrl ctrl;
        ctrl.SetControlSize(o.cx, o.cy);
        ctrl.LoadProperties(o.bag);
        KinmapHost host(ctrl);
        if (!ctrl.CreateControlWindow(0, RECT{0, 0, o.cx, o.cy})) {
            fprintf(stderr, "kinmap-host: the control's window could not be made\n");
            return 1;
        }
        std::unique_ptr<ScreenWindow> window;
        if (with_window) {
            window = ScreenWindow::open(ctrl.m_hWnd, nullptr, o.cx, o.cy, "Kinmap", "kinmap-host");
            if (!window) {
                ctrl.DestroyWindow();
                return 1;
            }
            host.AttachWindow(window.get());
        }
        status = host.RunCommands(o.commands);
        ctrl.DestroyWindow();
        host.Pump(0);
    }
    return status;
}
