// kinmap-host: embeds the monitor control as a page would.
//
//   kinmap-host [--root DIR] --register | --unregister
//   kinmap-host [--root DIR] [--size WxH] [--params FILE] [--set NAME=VALUE]...
//               [--script FILE] [-e COMMAND]... [--window]
//
// The commands of every control host (get, put, call, wait, pump, png,
// save: see pcwin/host.h), of a windowed one (shot FILE, quit: see
// pcwin/windowed_host.h) and two of its own:
//   caption               prints "caption = TEXT", the chart's caption
//   levels N TIME         pumps until N level records were charted since
//                         the start (TIME as 10s or 500ms)
// --window shows the control in a window on the display ($DISPLAY) while
// the commands run, with any dialog or menu the control opens over it;
// closing the window skips the commands left.
#include <kinmap/kinmap_ctrl.h>
#include <pcwin/windowed_host.h>

#include <cambase/base.h>

#include <climits>
#include <optional>
#include <cstdio>

using namespace pcwin;
using kinmap::CKinmapCtrl;

namespace
{

class KinmapHost : public WindowedHost
{
  public:
    explicit KinmapHost(CKinmapCtrl &c) : WindowedHost(c, "kinmap-host"), kinmap_(c) {}

  protected:
    bool RunExtra(const std::vector<std::string> &w, const std::string &line, bool *ok) override
    {
        if (w[0] == "caption" && w.size() == 1) {
            printf("caption = %s\n", kinmap_.chart.GetCaption().c_str());
            fflush(stdout);
            *ok = true;
            return true;
        }
        if (w[0] == "levels" && w.size() == 3) {
            /* A count that is no number is not understood, rather than
             * taken as 0 (which would be met at once). */
            const std::optional<long long> want = cam_parse_int(w[1], 0, LLONG_MAX);
            int ms = ParseDurationMs(w[2]);
            if (!want || ms < 0)
                return false;
            *ok =
                PumpUntil([&] { return kinmap_.levelRecords >= static_cast<uint64_t>(*want); }, ms);
            printf("levels %llu%s\n", static_cast<unsigned long long>(kinmap_.levelRecords),
                   *ok ? "" : " (timeout)");
            fflush(stdout);
            return true;
        }
        return WindowedHost::RunExtra(w, line, ok);
    }

  private:
    CKinmapCtrl &kinmap_;
};

const HostProgram kProgram = {
    .name = "kinmap-host",
    .title = "Kinmap",
    .registerServer = kinmap::DllRegisterServer,
    .unregisterServer = kinmap::DllUnregisterServer,
    .cx = 200,
    .cy = 200,
};

} // namespace

int main(int argc, char **argv)
{
    return HostMain<CKinmapCtrl, KinmapHost>(argc, argv, kProgram);
}
