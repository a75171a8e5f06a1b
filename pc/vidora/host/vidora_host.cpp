// vidora-host: embeds the viewer control headless, as a page would.
//
//   vidora-host [--root DIR] --register | --unregister
//   vidora-host [--root DIR] [--size WxH] [--params FILE] [--set NAME=VALUE]...
//               [--script FILE] [-e COMMAND]... [--window]
//
// --window shows the control in a real window on the display (DISPLAY):
// the pictures, the zoom and full screen, with the mouse, wheel and keys
// handed to the control. The host runs the commands, then keeps the window
// up until it is closed (or a "quit" command ends it).
//
// Commands (from --script, then -e, in order; '#' starts a comment):
//   get NAME              prints "NAME = value"
//   put NAME VALUE        sets a property (VALUE is text; the control converts it)
//   call NAME [ARG...]    invokes a method, prints its result
//   wait EVENT TIME       pumps messages until EVENT fires (TIME as 10s or 500ms)
//   pump TIME             pumps messages for TIME
//   png FILE              paints the control and writes its window as PNG
//   shot FILE             (--window) writes what the real window shows as PNG
//   quit                  ends the host after this command
//   save                  prints the properties the container would save
// Events print as "event NAME arg...". A failing call prints its error
// ("put NetworkTimeout: DISP_E_OVERFLOW 0x8002000A") and the host goes on;
// the exit status is 1 when a command was malformed, a wait timed out or a
// file could not be written.
#include "sdl_window.h"

#include <vidora/vexor_ctrl.h>

#include <pcwin/tracker.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace pcwin;
using vidora::CVexorCtrl;

namespace
{

void usage()
{
    fprintf(stderr, "usage: vidora-host [--root DIR] --register | --unregister\n"
                    "       vidora-host [--root DIR] [--size WxH] [--params FILE] "
                    "[--set NAME=VALUE]... [--script FILE] [-e COMMAND]... [--window]\n");
}

std::string hr_text(HRESULT hr)
{
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    std::string name = HResultName(hr);
    return name[0] == '0' ? name : name + " " + buf;
}

// "10s", "500ms", "2" (seconds); -1 when malformed.
int parse_duration_ms(const std::string &s)
{
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    if (end == s.c_str() || v < 0)
        return -1;
    std::string unit = end;
    if (unit == "ms")
        return static_cast<int>(v);
    if (unit == "s" || unit.empty())
        return static_cast<int>(v * 1000);
    return -1;
}

// A page's PARAM list: lines NAME=VALUE, or <PARAM NAME="x" VALUE="y">.
bool read_params(const std::string &path, PropertyBag *bag)
{
    std::ifstream f(path);
    if (!f)
        return false;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        auto attr = [&](const char *key, std::string *out) {
            std::string lower = line;
            for (auto &c : lower)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            size_t p = lower.find(key);
            if (p == std::string::npos)
                return false;
            size_t q = line.find('"', p);
            size_t r = q == std::string::npos ? q : line.find('"', q + 1);
            if (r == std::string::npos)
                return false;
            *out = line.substr(q + 1, r - q - 1);
            return true;
        };
        std::string name, value;
        if (attr("name=", &name) && attr("value=", &value)) {
            bag->Set(name, value);
        } else if (size_t eq = line.find('='); eq != std::string::npos) {
            bag->Set(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    return true;
}

std::vector<std::string> split_words(const std::string &line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

class Host
{
  public:
    explicit Host(CVexorCtrl &c) : ctrl_(c)
    {

        ctrl_.AddEventSink([this](const EventDef &ev, const std::vector<Variant> &args) {
            std::string line = std::string("event ") + ev.name;
            for (const Variant &a : args)
                line += " " + VariantToString(a);
            printf("%s\n", line.c_str());
            fflush(stdout);
            seen_.push_back(ev.name);
        });
    }

    // Runs one command line; false when it failed in a way that should
    // change the exit status.
    bool run(const std::string &line)
    {
        std::vector<std::string> w = split_words(line);
        if (w.empty() || w[0][0] == '#')
            return true;
        const std::string &cmd = w[0];
        if (cmd == "get" && w.size() == 2)
            return get(w[1]);
        if (cmd == "put" && w.size() >= 3) {
            // The value is the rest of the line (it may hold spaces).
            size_t p = line.find(w[1]) + w[1].size();
            std::string value = line.substr(line.find_first_not_of(" \t", p));
            return put(w[1], value);
        }
        if (cmd == "call" && w.size() >= 2)
            return call(w[1], std::vector<std::string>(w.begin() + 2, w.end()));
        if (cmd == "wait" && w.size() == 3)
            return wait(w[1], parse_duration_ms(w[2]));
        if (cmd == "pump" && w.size() == 2) {
            pump(parse_duration_ms(w[1]));
            return true;
        }
        if (cmd == "png" && w.size() == 2)
            return png(w[1]);
        if (cmd == "shot" && w.size() == 2)
            return shot(w[1]);
        if (cmd == "quit" && w.size() == 1) {
            quit_ = true;
            return true;
        }
        if (cmd == "save" && w.size() == 1) {
            for (auto &[n, v] : ctrl_.SaveProperties().Items())
                printf("saved %s = %s\n", n.c_str(), v.c_str());
            return true;
        }
        fprintf(stderr, "vidora-host: cannot understand \"%s\"\n", line.c_str());
        return false;
    }

    void pump(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
        MSG m;
        do {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
            if (GetMessageTimeout(&m, std::clamp(left, 0, slice())) == 1)
                DispatchMessage(&m);
            serve_window();
        } while (std::chrono::steady_clock::now() < end && !closed_);
        PumpPending();
    }

    void attach_window(vidora_host::ScreenWindow *w)
    {
        window_ = w;
        // A drag in the window editor runs the tracker's own loop, which
        // serves the window from here; a thread timer keeps it waking.
        SetTimer(0, kServeTimer, static_cast<UINT>(slice()), nullptr);
        SetTrackerLoopHook([this](const MSG &) { serve_window(); });
    }
    ~Host() { SetTrackerLoopHook(nullptr); }
    bool closed() const { return closed_; }
    bool quit() const { return quit_; }

    // With a real window: pumps until the person closes it.
    void run_until_closed()
    {
        while (window_ && !closed_ && !quit_)
            pump(100);
    }

  private:
    bool get(const std::string &name)
    {
        DISPID id;
        HRESULT hr = ctrl_.GetIDOfName(name, &id);
        Variant v;
        if (SUCCEEDED(hr))
            hr = ctrl_.Invoke(id, DISPATCH_PROPERTYGET, {}, &v);
        if (FAILED(hr))
            printf("get %s: %s\n", name.c_str(), hr_text(hr).c_str());
        else
            printf("%s = %s\n", name.c_str(), VariantToString(v).c_str());
        fflush(stdout);
        return true;
    }

    bool put(const std::string &name, const std::string &value)
    {
        DISPID id;
        HRESULT hr = ctrl_.GetIDOfName(name, &id);
        if (SUCCEEDED(hr))
            hr = ctrl_.Invoke(id, DISPATCH_PROPERTYPUT, {Variant::Str(value)}, nullptr);
        if (FAILED(hr))
            printf("put %s: %s\n", name.c_str(), hr_text(hr).c_str());
        else
            printf("%s := %s\n", name.c_str(), value.c_str());
        fflush(stdout);
        PumpPending();
        return true;
    }

    bool call(const std::string &name, const std::vector<std::string> &args)
    {
        DISPID id;
        HRESULT hr = ctrl_.GetIDOfName(name, &id);
        Variant r;
        std::vector<Variant> vargs;
        for (auto &a : args)
            vargs.push_back(Variant::Str(a));
        if (SUCCEEDED(hr))
            hr = ctrl_.Invoke(id, DISPATCH_METHOD, vargs, &r);
        if (FAILED(hr))
            printf("call %s: %s\n", name.c_str(), hr_text(hr).c_str());
        else if (r.vt() == VT_EMPTY)
            printf("%s()\n", name.c_str());
        else
            printf("%s() = %s\n", name.c_str(), VariantToString(r).c_str());
        fflush(stdout);
        PumpPending();
        return true;
    }

    bool wait(const std::string &event, int ms)
    {
        if (ms < 0)
            return false;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (size_t i = 0; i < seen_.size(); i++) {
                if (seen_[i] == event) {
                    seen_.erase(seen_.begin(), seen_.begin() + static_cast<long>(i) + 1);
                    return true;
                }
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= end)
                break;
            MSG m;
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
            if (GetMessageTimeout(&m, std::min(left, slice())) == 1)
                DispatchMessage(&m);
            serve_window();
        }
        printf("timeout waiting for %s\n", event.c_str());
        fflush(stdout);
        return false;
    }

    bool png(const std::string &path)
    {
        PumpPending();
        auto surface = CaptureWindow(ctrl_.m_hWnd);
        if (!surface || !WriteSurfacePng(*surface, path)) {
            printf("png %s: cannot write\n", path.c_str());
            return false;
        }
        printf("png %s %dx%d\n", path.c_str(), surface->width(), surface->height());
        fflush(stdout);
        return true;
    }

    bool shot(const std::string &path)
    {
        if (!window_) {
            printf("shot %s: no window (--window)\n", path.c_str());
            return false;
        }
        serve_window();
        if (!window_->screenshot(path)) {
            printf("shot %s: cannot write\n", path.c_str());
            return false;
        }
        printf("shot %s\n", path.c_str());
        fflush(stdout);
        return true;
    }

    // How long one wait for a message may last: short with a real window,
    // which is shown anew between waits (about 60 times a second).
    int slice() const { return window_ ? 15 : 100; }

    void serve_window()
    {
        if (window_ && !closed_ && !window_->service())
            closed_ = true;
    }

    static constexpr UINT_PTR kServeTimer = 0x7E01;
    CVexorCtrl &ctrl_;
    std::vector<std::string> seen_;
    vidora_host::ScreenWindow *window_ = nullptr;
    bool closed_ = false, quit_ = false;
};

} // namespace

int main(int argc, char **argv)
{
    enum class Mode { Run, Register, Unregister } mode = Mode::Run;
    int cx = 320, cy = 240;
    bool onScreen = false;
    PropertyBag bag;
    std::vector<std::string> commands;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--register") {
            mode = Mode::Register;
        } else if (a == "--unregister") {
            mode = Mode::Unregister;
        } else if (a == "--window") {
            onScreen = true;
        } else if (a == "--root") {
            const char *d = next();
            if (!d) {
                usage();
                return 2;
            }
            setenv("CAM_ROOT", d, 1);
        } else if (a == "--size") {
            const char *s = next();
            if (!s || sscanf(s, "%dx%d", &cx, &cy) != 2 || cx <= 0 || cy <= 0) {
                usage();
                return 2;
            }
        } else if (a == "--params") {
            const char *f = next();
            if (!f || !read_params(f, &bag)) {
                fprintf(stderr, "vidora-host: cannot read the parameters %s\n", f ? f : "");
                return 2;
            }
        } else if (a == "--set") {
            const char *s = next();
            const char *eq = s ? strchr(s, '=') : nullptr;
            if (!eq) {
                usage();
                return 2;
            }
            bag.Set(std::string(s, eq), eq + 1);
        } else if (a == "--script") {
            const char *f = next();
            std::ifstream in(f ? f : "");
            if (!in) {
                fprintf(stderr, "vidora-host: cannot read the script %s\n", f ? f : "");
                return 2;
            }
            std::string line;
            while (std::getline(in, line))
                commands.push_back(line);
        } else if (a == "-e") {
            const char *c = next();
            if (!c) {
                usage();
                return 2;
            }
            commands.push_back(c);
        } else {
            usage();
            return 2;
        }
    }

    if (mode != Mode::Run) {
        HRESULT hr =
            mode == Mode::Register ? vidora::DllRegisterServer() : vidora::DllUnregisterServer();
        printf("%s: %s\n", mode == Mode::Register ? "register" : "unregister", hr_text(hr).c_str());
        return SUCCEEDED(hr) ? 0 : 1;
    }

    EnsureUserFolders();
    int status = 0;
    {
        CVexorCtrl ctrl;
        ctrl.SetControlSize(cx, cy);
        ctrl.LoadProperties(bag);
        Host host(ctrl);
        if (!ctrl.CreateControlWindow(0, RECT{0, 0, cx, cy})) {
            fprintf(stderr, "vidora-host: the control's window could not be made\n");
            return 1;
        }
        std::unique_ptr<vidora_host::ScreenWindow> window;
        if (onScreen) {
            window = vidora_host::ScreenWindow::open(
                ctrl.m_hWnd,
                [&ctrl] {
                    std::lock_guard lk(ctrl.display.mu);
                    return ctrl.display.fullScreenWindow;
                },
                cx, cy, "Vidora");
            if (!window) {
                ctrl.DestroyWindow();
                return 1;
            }
            host.attach_window(window.get());
        }
        host.pump(0);
        for (const std::string &c : commands) {
            if (host.closed() || host.quit())
                break;
            if (!host.run(c))
                status = 1;
        }
        host.run_until_closed();
        ctrl.DestroyWindow();
        host.pump(0);
    }
    return status;
}
