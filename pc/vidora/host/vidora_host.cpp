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
// save: see pcwin/host.h), of a windowed one (shot FILE, quit: see
// pcwin/windowed_host.h) and one of its own:
//   properties            opens the control's property pages, one by one
// A failing call prints its error ("put NetworkTimeout: DISP_E_OVERFLOW
// 0x8002000A") and the host goes on; the exit status is 1 when a command was
// malformed, a wait timed out or a file could not be written.
#include <vidora/vidora_ctrl.h>

#include <pcwin/windowed_host.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

using namespace pcwin;
using vidora::CVexorCtrl;

namespace
{

class VidoraHost : public WindowedHost
{
  public:
    explicit VidoraHost(CVexorCtrl &c) : WindowedHost(c, "vidora-host") {}

  protected:
    bool RunExtra(const std::vector<std::string> &w, const std::string &line, bool *ok) override
    {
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
        return WindowedHost::RunExtra(w, line, ok);
    }
};

const HostProgram kProgram = {
    .name = "vidora-host",
    .title = "Vidora",
    .registerServer = vidora::DllRegisterServer,
    .unregisterServer = vidora::DllUnregisterServer,
    .stayUp = true,
};

} // namespace

int main(int argc, char **argv)
{
    return HostMain<CVexorCtrl, VidoraHost>(argc, argv, kProgram, [](CVexorCtrl &ctrl) {
        std::lock_guard lk(ctrl.display.mu);
        return ctrl.display.fullScreenWindow;
    });
}
