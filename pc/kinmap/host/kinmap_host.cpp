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
#include "sdl_window.h"

#include <kinmap/kinmap_ctrl.h>
#include <pcwin/host.h>

#include <chrono>
#include <cstdio>
#include <cstring>

using namespace pcwin;
using kinmap::CKinmapCtrl;

namespace
{

class KinmapHost : public ControlHost
{
  public:
    KinmapHost(CKinmapCtrl &c, std::unique_ptr<kinmap::SdlWindow> window)
        : ControlHost(c, "kinmap-host"), kinmap_(c), window_(std::move(window))
    {
    }
    bool Stopped() override { return window_ && window_->Closed(); }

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
            long want = strtol(w[1].c_str(), nullptr, 10);
            int ms = ParseDurationMs(w[2]);
            *ok = ms >= 0 &&
                  PumpUntil(
                      [&] {
                          return kinmap_.levelRecords >= static_cast<uint64_t>(std::max(want, 0L));
                      },
                      ms);
            printf("levels %llu%s\n", static_cast<unsigned long long>(kinmap_.levelRecords),
                   *ok ? "" : " (timeout)");
            fflush(stdout);
            return true;
        }
        return false;
    }

    void OnIdle() override
    {
        if (!window_ || window_->Closed())
            return;
        auto now = std::chrono::steady_clock::now();
        if (now - lastFrame_ < std::chrono::milliseconds(40))
            return;
        lastFrame_ = now;
        // Composed and shown again only when the picture changed or the
        // window must be drawn anew.
        std::vector<uint64_t> stamp = GetWindowPictureStamp(kinmap_.m_hWnd);
        const bool exposed = window_->TakeExposed();
        if (stamp == shownStamp_ && !exposed)
            return;
        if (auto s = Snapshot()) {
            window_->Present(*s);
            shownStamp_ = std::move(stamp);
        }
    }

  private:
    CKinmapCtrl &kinmap_;
    std::unique_ptr<kinmap::SdlWindow> window_;
    std::chrono::steady_clock::time_point lastFrame_{};
    std::vector<uint64_t> shownStamp_; // what the window shows (GetWindowPictureStamp)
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

    std::unique_ptr<kinmap::SdlWindow> window;
    if (with_window) {
        std::string err;
        window = kinmap::SdlWindow::Open("Kinmap", o.cx, o.cy, &err);
        if (!window) {
            fprintf(stderr, "kinmap-host: no window: %s\n", err.c_str());
            return 1;
        }
    }

    EnsureUserFolders();
    int status = 0;
    {
        CKinmapCtrl ctrl;
        ctrl.SetControlSize(o.cx, o.cy);
        ctrl.LoadProperties(o.bag);
        KinmapHost host(ctrl, std::move(window));
        if (!ctrl.CreateControlWindow(0, RECT{0, 0, o.cx, o.cy})) {
            fprintf(stderr, "kinmap-host: the control's window could not be made\n");
            return 1;
        }
        status = host.RunCommands(o.commands);
        ctrl.DestroyWindow();
        host.Pump(0);
    }
    return status;
}
