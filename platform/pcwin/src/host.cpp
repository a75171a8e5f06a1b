// The command-line core of the control hosts.
#include <pcwin/host.h>

#include <cambase/base.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pcwin
{

namespace
{

// Splits on runs of whitespace, so repeated or edge blanks give no empty words; a blank line gives
// an empty vector.
std::vector<std::string> split_words(const std::string &line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

// Milliseconds until end, clamped at zero once end has passed.
int ms_until(std::chrono::steady_clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

} // namespace

// "1.5" and "2s" are seconds (1500, 2000) and "250ms" is milliseconds; any other unit, no number,
// a negative value or more than INT_MAX milliseconds gives -1.
int ParseDurationMs(const std::string &s)
{
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    if (end == s.c_str())
        return -1;
    std::string unit = end;
    if (unit == "s" || unit.empty())
        v *= 1000;
    else if (unit != "ms")
        return -1;
    // Also refuses "nan", "inf" and times past an int's milliseconds.
    if (!(v >= 0 && v <= INT_MAX))
        return -1;
    return static_cast<int>(v);
}

// False only when the file cannot be opened. Each non-empty line not starting with '#' is read as
// attributes, e.g. <PARAM NAME="Color" VALUE="red"> giving Color=red, or else split at its first
// '='; a line with neither is skipped.
bool ReadPageParams(const std::string &path, PropertyBag *bag)
{
    std::ifstream f(path);
    if (!f)
        return false;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // Finds key in a lower-cased copy, so case is ignored, then takes the text between the
        // next two double quotes of the original line, keeping the value's case.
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
        // Both attributes are needed; otherwise the line falls back to the '=' split.
        if (attr("name=", &name) && attr("value=", &value))
            bag->Set(name, value);
        else if (size_t eq = line.find('='); eq != std::string::npos)
            bag->Set(line.substr(0, eq), line.substr(eq + 1));
    }
    return true;
}

// The name followed by the code in eight hex digits, e.g. "0x80004005"; a name that already begins
// with '0' is returned alone.
std::string HResultText(HRESULT hr)
{
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    std::string name = HResultName(hr);
    return name[0] == '0' ? name : name + " " + buf;
}

ControlHost::ControlHost(COleControl &c, std::string name) : ctrl_(c), name_(std::move(name))
{
    // For the host's lifetime each fired event prints "event Name arg…" at once and appends its
    // name to seen_, where Wait looks for it.
    ctrl_.AddEventSink([this](const EventDef &ev, const std::vector<Variant> &args) {
        std::string line = std::string("event ") + ev.name;
        for (const Variant &a : args)
            line += " " + VariantToString(a);
        printf("%s\n", line.c_str());
        fflush(stdout);
        seen_.push_back(ev.name);
    });
}

// False when the line fails. Blank lines and lines whose first word starts with '#' do nothing and
// succeed. Each command also needs its word count; anything unmatched goes to RunExtra and is
// reported only if that declines too.
bool ControlHost::Run(const std::string &line)
{
    std::vector<std::string> w = split_words(line);
    if (w.empty() || w[0][0] == '#')
        return true;
    const std::string &cmd = w[0];
    if (cmd == "get" && w.size() == 2)
        return Get(w[1]);
    if (cmd == "put" && w.size() >= 3) {
        // The value is the rest of the line (it may hold spaces).
        size_t p = line.find(w[1]) + w[1].size();
        return Put(w[1], line.substr(line.find_first_not_of(" \t", p)));
    }
    if (cmd == "call" && w.size() >= 2)
        return Call(w[1], std::vector<std::string>(w.begin() + 2, w.end()));
    // A bad duration gives -1, which Wait refuses.
    if (cmd == "wait" && w.size() == 3)
        return Wait(w[1], ParseDurationMs(w[2]));
    if (cmd == "pump" && w.size() == 2) {
        // A bad duration's -1 makes PumpUntil end at once, leaving only PumpPending.
        Pump(ParseDurationMs(w[1]));
        return true;
    }
    if (cmd == "png" && w.size() == 2)
        return Png(w[1]);
    if (cmd == "save" && w.size() == 1) {
        for (auto &[n, v] : ctrl_.SaveProperties().Items())
            printf("saved %s = %s\n", n.c_str(), v.c_str());
        fflush(stdout);
        return true;
    }
    bool ok = false;
    // ok carries RunExtra's result for a line it took; a false return means it did not recognise
    // the line.
    if (RunExtra(w, line, &ok))
        return ok;
    fprintf(stderr, "%s: cannot understand \"%s\"\n", name_.c_str(), line.c_str());
    return false;
}

// Returns 1 if any command failed, else 0; a failure does not stop the rest, only Stopped() does.
int ControlHost::RunCommands(const std::vector<std::string> &commands)
{
    int status = 0;
    Pump(0);
    for (const std::string &c : commands) {
        if (Stopped())
            break;
        if (!Run(c))
            status = 1;
    }
    return status;
}

bool ControlHost::RunExtra(const std::vector<std::string> &, const std::string &, bool *)
{
    return false;
}

void ControlHost::Pump(int ms)
{
    // The predicate never holds, so messages are pumped for the whole ms.
    PumpUntil([] { return false; }, ms);
    PumpPending();
}

// Dispatches at most one message per turn, waiting no longer than the smaller of the time left and
// idleSliceMs_, and calls OnIdle every turn. The predicate is tested before the deadline, so one
// already true succeeds even with ms 0.
bool ControlHost::PumpUntil(const std::function<bool()> &pred, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    for (;;) {
        if (pred())
            return true;
        if (Stopped() || std::chrono::steady_clock::now() >= end)
            return false;
        MSG m;
        if (GetMessageTimeout(&m, std::min(ms_until(end), idleSliceMs_)) == 1)
            DispatchMessage(&m);
        OnIdle();
    }
}

bool ControlHost::Get(const std::string &name)
{
    Variant v;
    const HRESULT hr = ctrl_.InvokeByName(name, DISPATCH_PROPERTYGET, {}, &v);
    // A failed invoke is printed but still returns true, as in Put and Call, so the control's
    // answer never fails a script.
    if (FAILED(hr))
        printf("get %s: %s\n", name.c_str(), HResultText(hr).c_str());
    else
        printf("%s = %s\n", name.c_str(), VariantToString(v).c_str());
    fflush(stdout);
    return true;
}

bool ControlHost::Put(const std::string &name, const std::string &value)
{
    const HRESULT hr =
        ctrl_.InvokeByName(name, DISPATCH_PROPERTYPUT, {Variant::Str(value)}, nullptr);
    if (FAILED(hr))
        printf("put %s: %s\n", name.c_str(), HResultText(hr).c_str());
    else
        printf("%s := %s\n", name.c_str(), value.c_str());
    fflush(stdout);
    PumpPending();
    return true;
}

bool ControlHost::Call(const std::string &name, const std::vector<std::string> &args)
{
    Variant r;
    std::vector<Variant> vargs;
    for (auto &a : args)
        vargs.push_back(Variant::Str(a));
    const HRESULT hr = ctrl_.InvokeByName(name, DISPATCH_METHOD, std::move(vargs), &r);
    if (FAILED(hr))
        printf("call %s: %s\n", name.c_str(), HResultText(hr).c_str());
    else if (r.vt() == VT_EMPTY)
        printf("%s()\n", name.c_str());
    else
        printf("%s() = %s\n", name.c_str(), VariantToString(r).c_str());
    fflush(stdout);
    PumpPending();
    return true;
}

bool ControlHost::Wait(const std::string &event, int ms)
{
    if (ms < 0)
        return false;
    bool seen = PumpUntil(
        [&] {
            for (size_t i = 0; i < seen_.size(); i++) {
                if (seen_[i] == event) {
                    // Drops the match and everything before it: with seen_ {A, B, A}, waiting for
                    // B leaves {A}, so a second wait for B needs a new B.
                    seen_.erase(seen_.begin(), seen_.begin() + static_cast<long>(i) + 1);
                    return true;
                }
            }
            return false;
        },
        ms);
    if (seen)
        return true;
    // A host that stopped (its window closed) ends its wait: no failure.
    if (Stopped())
        return true;
    printf("timeout waiting for %s\n", event.c_str());
    fflush(stdout);
    return false;
}

std::shared_ptr<Surface> ControlHost::Snapshot()
{
    // Runs PumpPending before the capture.
    PumpPending();
    return CaptureWindow(ctrl_.m_hWnd);
}

bool ControlHost::Png(const std::string &path)
{
    auto surface = Snapshot();
    if (!surface || !WriteSurfacePng(*surface, path)) {
        printf("png %s: cannot write\n", path.c_str());
        return false;
    }
    printf("png %s %dx%d\n", path.c_str(), surface->width(), surface->height());
    fflush(stdout);
    return true;
}

void PrintHostUsage(FILE *f, const char *prog)
{
    fprintf(f,
            "usage: %s [--root DIR] --register | --unregister\n"
            "       %s [--root DIR] [--size WxH] [--params FILE] [--set NAME=VALUE]... "
            "[--script FILE] [-e COMMAND]... [--window]\n",
            prog, prog);
}

// Reads options left to right; a later mode option overrides an earlier one. A missing or
// malformed value prints usage and returns false; an unreadable file prints its own error. Unknown
// words, dashed or not, go to o->rest.
bool ParseHostArgs(int argc, char **argv, const char *prog, HostOptions *o)
{
    auto usage = [&] {
        PrintHostUsage(stderr, prog);
        return false;
    };
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Consumes the following argument by advancing i, or gives null at the end of argv.
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--help" || a == "-h") {
            o->mode = HostOptions::Mode::Help;
        } else if (a == "--register") {
            o->mode = HostOptions::Mode::Register;
        } else if (a == "--unregister") {
            o->mode = HostOptions::Mode::Unregister;
        } else if (a == "--root") {
            const char *d = next();
            if (!d)
                return usage();
            // Takes effect at once through the CAM_ROOT environment variable, not through o.
            setenv("CAM_ROOT", d, 1);
        } else if (a == "--size") {
            const char *s = next();
            long long size[2];
            // Expects "WxH", e.g. "640x480" sets cx 640 and cy 480.
            if (!s || !cam_parse_int_list(s, 'x', 1, INT_MAX, size, 2))
                return usage();
            o->cx = (int)size[0];
            o->cy = (int)size[1];
        } else if (a == "--params") {
            const char *f = next();
            if (!f || !ReadPageParams(f, &o->bag)) {
                fprintf(stderr, "%s: cannot read the parameters %s\n", prog, f ? f : "");
                return false;
            }
        } else if (a == "--set") {
            const char *s = next();
            const char *eq = s ? strchr(s, '=') : nullptr;
            if (!eq)
                return usage();
            // Split at the first '=', so "a=b=c" sets a to "b=c"; the name also goes to setNames.
            o->bag.Set(std::string(s, eq), eq + 1);
            o->setNames.emplace_back(s, eq);
        } else if (a == "--script") {
            const char *f = next();
            std::ifstream in(f ? f : "");
            if (!in) {
                fprintf(stderr, "%s: cannot read the script %s\n", prog, f ? f : "");
                return false;
            }
            std::string line;
            // Each script line becomes one command, kept in argument order among any -e commands.
            while (std::getline(in, line))
                o->commands.push_back(line);
        } else if (a == "-e") {
            const char *c = next();
            if (!c)
                return usage();
            o->commands.push_back(c);
        } else {
            o->rest.push_back(a);
        }
    }
    return true;
}

} // namespace pcwin
