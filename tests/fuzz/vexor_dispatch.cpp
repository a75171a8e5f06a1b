// The viewer control's scripting interface as a hostile page drives it:
// properties put and got by name (in any case, or misspelt) and by DISPID
// (known or not), and methods called, with VARIANTs of every type the
// dispatch takes (empty, null, I2, I4, R8 with NaN and infinities, BOOL,
// BSTRs with NULs, control characters and sizes up to a megabyte) and wrong
// argument counts. Afterwards the control must still answer every get with
// a value of the property's type; and, when the input asks for it, Play
// against a camera that is not there (a loopback port nothing listens on)
// must fail cleanly and Stop end it. Play and AudioTransmitStart are never
// called with the page's own addresses: no input reaches the network.
//
// Input: one byte of flags (bit 0: end with Play and Stop), then
// operations: a kind byte (bits 0-1 put by name, put by DISPID, get, call;
// bit 2 a raw DISPID from the next two bytes; bit 3 the name in upper case;
// bit 4 the name misspelt; bit 5 an argument count from the next byte), a
// byte choosing the table's row, then the arguments, each a type byte and
// its value.
#include <vidora/vidora_ctrl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include "scratch_root.h"

using namespace pcwin;
using namespace vidora;

namespace
{

int g_deadPort = 0; // bound, never listened on: connections are refused

class Reader
{
  public:
    Reader(const uint8_t *d, size_t n) : d_(d), n_(n) {}
    bool empty() const { return at_ >= n_; }
    uint8_t u8() { return at_ < n_ ? d_[at_++] : 0; }
    uint64_t bytes(int count)
    {
        uint64_t v = 0;
        for (int i = 0; i < count; i++)
            v = v << 8 | u8();
        return v;
    }
    std::string text(size_t len)
    {
        len = std::min(len, n_ - std::min(at_, n_));
        std::string s(reinterpret_cast<const char *>(d_ + at_), len);
        at_ += len;
        return s;
    }

  private:
    const uint8_t *d_;
    size_t n_, at_ = 0;
};

Variant read_variant(Reader &r)
{
    switch (r.u8() % 8) {
    case 0:
        return Variant();
    case 1:
        return Variant::Null();
    case 2:
        return Variant::I2(static_cast<int16_t>(r.bytes(2)));
    case 3:
        return Variant::I4(static_cast<int32_t>(r.bytes(4)));
    case 4: {
        const uint8_t pick = r.u8();
        if (pick < 8) {
            const double special[] = {NAN, -NAN, INFINITY, -INFINITY, 0.5, 2.5, -0.0, 1e300};
            return Variant::R8(special[pick]);
        }
        uint64_t bits = r.bytes(8);
        double v;
        memcpy(&v, &bits, sizeof v);
        return Variant::R8(v);
    }
    case 5:
        return Variant::Bool(r.u8() & 1);
    case 6:
        return Variant::Str(r.text(r.u8()));
    default: {
        // A huge text: one short piece repeated up to a megabyte.
        const int shift = 10 + r.u8() % 11;
        std::string piece = r.text(1 + r.u8() % 8);
        if (piece.empty())
            piece = "A";
        std::string big;
        while (big.size() < (size_t{1} << shift))
            big += piece;
        return Variant::Str(std::move(big));
    }
    }
}

bool reaches_network(const char *name)
{
    return strcmp(name, "Play") == 0 || strcmp(name, "AudioTransmitStart") == 0;
}

HRESULT put(CVexorCtrl &c, const char *name, Variant v)
{
    return c.InvokeByName(name, DISPATCH_PROPERTYPUT, {std::move(v)}, nullptr);
}

HRESULT call(CVexorCtrl &c, const char *name)
{
    return c.InvokeByName(name, DISPATCH_METHOD, {}, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The control's folders, settings and recordings live in a private
    // root; message boxes are answered at once.
    fuzz::make_scratch_root("vexor_dispatch", {});
    SetMessageBoxHook([](HWND, const std::string &, const std::string &, UINT) { return IDOK; });
    EnsureUserFolders();

    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        abort();
    g_deadPort = ntohs(a.sin_port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Reader r(data, size);
    const uint8_t flags = r.u8();
    const auto defs = VexorDispatchTable().Defs();

    CVexorCtrl ctrl;
    ctrl.SetControlSize(352, 288);
    if (!ctrl.CreateControlWindow(0, RECT{0, 0, 352, 288}))
        abort();
    PumpPending();

    for (int ops = 0; !r.empty() && ops < 64; ops++) {
        const uint8_t kind = r.u8();
        const auto &d = defs[r.u8() % defs.size()];
        DISPID id = d.dispid;
        if (kind & 4)
            id = static_cast<int16_t>(r.bytes(2));
        if ((kind & 3) == 0) {
            std::string name = d.name;
            if (kind & 8)
                for (char &ch : name)
                    ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            if (kind & 16)
                name += static_cast<char>(r.u8());
            if (FAILED(ctrl.GetIDOfName(name, &id)))
                continue;
        }
        WORD how = (kind & 3) < 2    ? DISPATCH_PROPERTYPUT
                   : (kind & 3) == 2 ? DISPATCH_PROPERTYGET
                                     : DISPATCH_METHOD;
        const PropertyDef<CVexorCtrl> *target = VexorDispatchTable().Find(id);
        if (how == DISPATCH_METHOD && target && reaches_network(target->name))
            continue;
        size_t argc = how == DISPATCH_PROPERTYPUT ? 1 : 0;
        if (how == DISPATCH_METHOD && target)
            while (argc < 2 && target->params[argc] != VarKind::Void)
                argc++;
        if (kind & 32)
            argc = r.u8() % 3;
        std::vector<Variant> args;
        for (size_t i = 0; i < argc; i++)
            args.push_back(read_variant(r));
        Variant result;
        ctrl.Invoke(id, how, std::move(args), &result);
        PumpPending();
    }

    // Whatever was put, every property still answers, with its own type.
    for (const auto &d : defs) {
        if (d.access == PropAccess::Method || d.access == PropAccess::PersistOnly)
            continue;
        Variant v;
        if (ctrl.Invoke(d.dispid, DISPATCH_PROPERTYGET, {}, &v) != S_OK)
            __builtin_trap();
        const VARTYPE want = d.access == PropAccess::Stock ? VT_I4 : VarKindType(d.type);
        if (v.vt() != want)
            __builtin_trap();
    }

    if (flags & 1) {
        // No camera: the page's settings stay, but every address leads to a
        // port that refuses.
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(g_deadPort) + "/live.sdp";
        if (put(ctrl, "MediaURL", Variant::Str(url)) != S_OK ||
            put(ctrl, "HttpPort", Variant::I4(g_deadPort)) != S_OK ||
            put(ctrl, "HttpsPort", Variant::I4(g_deadPort)) != S_OK)
            __builtin_trap();
        call(ctrl, "Play");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (ctrl.session.sessionState.load() != 1000 &&
               std::chrono::steady_clock::now() < until) {
            PumpPending();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        call(ctrl, "Stop");
        PumpPending();
        if (ctrl.playing.load() != 0)
            __builtin_trap();
    }

    ctrl.DestroyWindow();
    PumpPending();
    return 0;
}
