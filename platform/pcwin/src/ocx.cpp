// Control base, property exchange, events and registration.
#include <pcwin/ocx.h>

#include <dlfcn.h>

#include <cstdio>

namespace pcwin
{

// Void, and any kind not listed, maps to VT_EMPTY.
VARTYPE VarKindType(VarKind k)
{
    switch (k) {
    case VarKind::Long:
        return VT_I4;
    case VarKind::Short:
        return VT_I2;
    case VarKind::Bool:
        return VT_BOOL;
    case VarKind::Text:
        return VT_BSTR;
    default:
        return VT_EMPTY;
    }
}

const char *VarKindName(VarKind k)
{
    switch (k) {
    case VarKind::Long:
        return "long";
    case VarKind::Short:
        return "short";
    case VarKind::Bool:
        return "BOOL";
    case VarKind::Text:
        return "text";
    default:
        return "void";
    }
}

namespace ocx_detail
{

// Lowercases only ASCII A to Z and leaves other bytes as they are, so names match
// case-insensitively only in those letters.
std::string lower(const std::string &s)
{
    std::string out = s;
    for (auto &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Variant make_value(VarKind k, int32_t word, const std::string &text)
{
    switch (k) {
    case VarKind::Long:
        return Variant::I4(word);
    case VarKind::Short:
        // Held as 32 bits, handed out as the low 16 bits taken as signed.
        return Variant::I2(static_cast<int16_t>(static_cast<uint16_t>(word & 0xFFFF)));
    case VarKind::Bool:
        return Variant::Bool(word != 0);
    case VarKind::Text:
        return Variant::Str(text);
    default:
        return Variant();
    }
}

// Void succeeds with an empty value whatever comes in; other kinds return VariantChangeType's
// result, failures included.
HRESULT coerce(VarKind k, const Variant &in, Variant *out)
{
    if (k == VarKind::Void) {
        *out = Variant();
        return S_OK;
    }
    return VariantChangeType(out, in, VarKindType(k));
}

int32_t to_word(VarKind k, const Variant &v)
{
    switch (k) {
    case VarKind::Long:
        return v.i4();
    case VarKind::Short:
        // A Short comes back sign-extended into the 32-bit word.
        return v.i2();
    case VarKind::Bool:
        // Any true value is kept as 1, the C++ side's TRUE.
        return v.boolVal() ? 1 : 0;
    default:
        return 0;
    }
}

} // namespace ocx_detail

// ---- property bag and exchange ---------------------------------------------------

void PropertyBag::Set(const std::string &name, const std::string &value)
{
    // Matching ignores case; a match keeps its first spelling and place, and new names go at the
    // end, so Items keeps insertion order.
    for (auto &[n, v] : items_) {
        if (ocx_detail::lower(n) == ocx_detail::lower(name)) {
            v = value;
            return;
        }
    }
    items_.emplace_back(name, value);
}

// value may be null, which is how Has asks only whether the name is present.
bool PropertyBag::Get(const std::string &name, std::string *value) const
{
    for (auto &[n, v] : items_) {
        if (ocx_detail::lower(n) == ocx_detail::lower(name)) {
            if (value)
                *value = v;
            return true;
        }
    }
    return false;
}

bool PropertyBag::Has(const std::string &name) const
{
    return Get(name, nullptr);
}

void PropertyBag::Remove(const std::string &name)
{
    // Removes every entry whose name matches, not only the first.
    std::erase_if(items_,
                  [&](auto &p) { return ocx_detail::lower(p.first) == ocx_detail::lower(name); });
}

std::vector<std::pair<std::string, std::string>> PropertyBag::Items() const
{
    // Answers a copy, so callers cannot change the bag through it.
    return items_;
}

namespace
{
// Loads name through the automation conversion to vt; false when missing or
// not convertible.
bool load_as(const PropertyBag *bag, const std::string &name, VARTYPE vt, Variant *out)
{
    std::string text;
    if (!bag || !bag->Get(name, &text))
        return false;
    // The text goes through the automation string conversion: "42" loads as 42 for VT_I4, while
    // "abc" fails and the caller falls back to its default.
    return SUCCEEDED(VariantChangeType(out, Variant::Str(text), vt));
}
} // namespace

// Loading with a missing or unconvertible entry gives def; saving without a bag writes nothing.
void CPropExchange::ExchangeLong(const std::string &name, int32_t *v, int32_t def)
{
    if (loading_) {
        Variant x;
        *v = load_as(bag_, name, VT_I4, &x) ? x.i4() : def;
    } else if (bag_) {
        bag_->Set(name, std::to_string(*v));
    }
}

void CPropExchange::ExchangeShort(const std::string &name, int32_t *v, int16_t def)
{
    if (loading_) {
        Variant x;
        *v = load_as(bag_, name, VT_I2, &x) ? x.i2() : def;
    } else if (bag_) {
        // Only the low 16 bits are saved, as signed: 40000 is written as -25536.
        bag_->Set(name, std::to_string(static_cast<int16_t>(*v & 0xFFFF)));
    }
}

void CPropExchange::ExchangeBool(const std::string &name, int32_t *v, bool def)
{
    if (loading_) {
        Variant x;
        *v = load_as(bag_, name, VT_BOOL, &x) ? (x.boolVal() ? 1 : 0) : (def ? 1 : 0);
    } else if (bag_) {
        // True is saved as "-1", the automation TRUE, which VT_BOOL conversion reads back as true.
        bag_->Set(name, *v ? "-1" : "0");
    }
}

// Without with_default a missing entry leaves *v as it was.
void CPropExchange::ExchangeText(const std::string &name, std::string *v, const std::string &def,
                                 bool with_default)
{
    if (loading_) {
        std::string text;
        if (bag_ && bag_->Get(name, &text))
            *v = text;
        else if (with_default)
            *v = def;
    } else if (bag_) {
        bag_->Set(name, *v);
    }
}

void CPropExchange::ExchangeVersion(DWORD *version, DWORD def)
{
    if (loading_) {
        Variant x;
        *version = load_as(bag_, "_Version", VT_I4, &x) ? static_cast<DWORD>(x.i4()) : def;
    } else if (bag_) {
        // Saving writes def, whatever *version holds.
        bag_->Set("_Version", std::to_string(def));
    }
}

// ---- control base ------------------------------------------------------------------

COleControl::COleControl() = default;
COleControl::~COleControl() = default;

// Routes WM_PAINT to OnPaint, which hands drawing to OnDraw.
BEGIN_MESSAGE_MAP(COleControl, CWnd)
ON_WM_PAINT()
END_MESSAGE_MAP()

HRESULT COleControl::Invoke(DISPID id, WORD flags, std::vector<Variant> args, Variant *result)
{
    return GetDispatchMap().Invoke(*this, id, flags, args, result);
}

// A name GetIDOfName does not know returns its failure without calling Invoke.
HRESULT COleControl::InvokeByName(const std::string &name, WORD flags, std::vector<Variant> args,
                                  Variant *result)
{
    DISPID id;
    const HRESULT hr = GetIDOfName(name, &id);
    return SUCCEEDED(hr) ? Invoke(id, flags, std::move(args), result) : hr;
}

void COleControl::FireEvent(DISPID id, std::vector<Variant> args)
{
    const EventDef *ev = nullptr;
    // No break: with two events on one dispid, the last one wins. An unknown dispid fires nothing.
    for (const EventDef &e : GetEventMap())
        if (e.dispid == id)
            ev = &e;
    if (!ev)
        return;
    // Sinks are copied under the lock and called after it is released, so a sink may add or remove
    // sinks without deadlocking; one removed meanwhile still gets this event.
    std::vector<EventSink> sinks;
    {
        std::lock_guard lk(sinks_mu_);
        for (auto &[k, s] : sinks_)
            sinks.push_back(s);
    }
    for (auto &s : sinks)
        s(*ev, args);
}

// Each call takes the next cookie number, which RemoveEventSink later takes back.
int COleControl::AddEventSink(EventSink sink)
{
    std::lock_guard lk(sinks_mu_);
    int c = next_cookie_++;
    sinks_[c] = std::move(sink);
    return c;
}

void COleControl::RemoveEventSink(int cookie)
{
    std::lock_guard lk(sinks_mu_);
    // An unknown cookie is ignored.
    sinks_.erase(cookie);
}

void COleControl::DoPropExchange(CPropExchange *px)
{
    // The framework's own entries: the extent in HIMETRIC (0.01 mm) at
    // 96 dpi; loading without one keeps the size the container set.
    int32_t ex = (cx_ * 2540 + 48) / 96, ey = (cy_ * 2540 + 48) / 96, stock = 0;
    if (px->IsLoading()) {
        // Starting at -1 means a missing or non-positive extent fails the test below and the size
        // is kept.
        ex = ey = -1;
        px->ExchangeLong("_ExtentX", &ex, -1);
        px->ExchangeLong("_ExtentY", &ey, -1);
        px->ExchangeLong("_StockProps", &stock, 0);
        if (ex > 0 && ey > 0) {
            cx_ = (ex * 96 + 1270) / 2540;
            cy_ = (ey * 96 + 1270) / 2540;
        }
        return;
    }
    px->ExchangeLong("_ExtentX", &ex, ex);
    px->ExchangeLong("_ExtentY", &ey, ey);
    // Saving always writes _StockProps as 0.
    px->ExchangeLong("_StockProps", &stock, 0);
}

void COleControl::OnResetState()
{
    // A loading exchange with no bag makes every property take its default; the base entries then
    // keep the current size.
    CPropExchange px(nullptr, true);
    DoPropExchange(&px);
}

void COleControl::LoadProperties(const PropertyBag &bag)
{
    // Loads from a copy because the exchange takes a bag it may write to, and the caller's bag is
    // const.
    PropertyBag copy = bag;
    CPropExchange px(&copy, true);
    DoPropExchange(&px);
}

PropertyBag COleControl::SaveProperties()
{
    PropertyBag bag;
    CPropExchange px(&bag, false);
    DoPropExchange(&px);
    // The modified flag is cleared only after the exchange has written every property.
    SetModifiedFlag(FALSE);
    return bag;
}

void COleControl::SetControlSize(int cx, int cy)
{
    cx_ = cx;
    cy_ = cy;
    // Without a window the size is only recorded, for CreateControlWindow's caller or later use;
    // with one the top-left stays put.
    if (m_hWnd) {
        RECT rc;
        GetWindowRect(m_hWnd, &rc);
        pcwin::MoveWindow(m_hWnd, rc.left, rc.top, cx, cy, TRUE);
    }
}

void COleControl::GetControlSize(int *cx, int *cy) const
{
    if (cx)
        *cx = cx_;
    if (cy)
        *cy = cy_;
}

BOOL COleControl::CreateControlWindow(HWND parent, const RECT &rc)
{
    // A control with a parent is a child window, one without is a popup.
    DWORD style = WS_VISIBLE | (parent ? WS_CHILD : WS_POPUP);
    return CreateEx(0, "AfxWnd", "", style, rc, parent, 0);
}

// The default draws nothing; subclasses override it.
void COleControl::OnDraw(CDC *, const CRect &, const CRect &) {}

void COleControl::OnPaint()
{
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(m_hWnd, &ps);
    {
        // The CDC is scoped so it is gone before EndPaint closes the paint.
        CDC dc(hdc);
        RECT client;
        GetClientRect(&client);
        OnDraw(&dc, CRect(client), CRect(ps.rcPaint));
    }
    EndPaint(m_hWnd, &ps);
}

void COleControl::InvalidateControl(const RECT *rc)
{
    // Invalidates with erase, then paints at once rather than waiting; a null rc covers the whole
    // window.
    pcwin::InvalidateRect(m_hWnd, rc, TRUE);
    pcwin::UpdateWindow(m_hWnd);
}

// ---- registration ------------------------------------------------------------------

namespace
{
std::string version_text(WORD major, WORD minor)
{
    char buf[32];
    // Versions are written in hex: 1.10 becomes "1.a".
    snprintf(buf, sizeof buf, "%x.%x", major, minor);
    return buf;
}
bool ok(LSTATUS st)
{
    return st == ERROR_SUCCESS;
}
} // namespace

BOOL AfxOleRegisterControlClass(const ControlClassInfo &info)
{
    const std::string cls = "CLSID\\" + info.clsid;
    // The writes stop at the first failure, and keys already written stay.
    bool good =
        ok(RegSetString(HKEY_CLASSES_ROOT, cls, "", info.userTypeName)) &&
        ok(RegSetString(HKEY_CLASSES_ROOT, cls + "\\Control", "", "")) &&
        ok(RegSetString(HKEY_CLASSES_ROOT, cls + "\\InprocServer32", "", info.modulePath)) &&
        ok(RegSetString(HKEY_CLASSES_ROOT, cls + "\\InprocServer32", "ThreadingModel",
                        info.threadingModel)) &&
        ok(RegSetString(HKEY_CLASSES_ROOT, cls + "\\ProgID", "", info.progId)) &&
        ok(RegSetString(HKEY_CLASSES_ROOT, cls + "\\ToolboxBitmap32", "",
                        info.modulePath + ", " + std::to_string(info.toolboxBitmap))) &&
        ok(RegSetString(HKEY_CLASSES_ROOT, cls + "\\MiscStatus", "", "0")) &&
        ok(RegSetString(HKEY_CLASSES_ROOT, cls + "\\MiscStatus\\1", "",
                        std::to_string(info.miscStatus))) &&
        ok(RegSetString(HKEY_CLASSES_ROOT, cls + "\\TypeLib", "", info.typeLib)) &&
        ok(RegSetString(HKEY_CLASSES_ROOT, cls + "\\Version", "",
                        version_text(info.verMajor, info.verMinor))) &&
        ok(RegSetString(HKEY_CLASSES_ROOT, info.progId, "", info.userTypeName)) &&
        ok(RegSetString(HKEY_CLASSES_ROOT, info.progId + "\\CLSID", "", info.clsid));
    return good ? TRUE : FALSE;
}

BOOL AfxOleUnregisterClass(const std::string &clsid, const std::string &progId)
{
    LSTATUS a = RegDeleteTree(HKEY_CLASSES_ROOT, "CLSID\\" + clsid);
    // An empty progId skips the second deletion, as the property page path relies on.
    LSTATUS b = progId.empty() ? ERROR_SUCCESS : RegDeleteTree(HKEY_CLASSES_ROOT, progId);
    // A class that was never registered is already unregistered.
    return (a == ERROR_SUCCESS || a == ERROR_FILE_NOT_FOUND) &&
                   (b == ERROR_SUCCESS || b == ERROR_FILE_NOT_FOUND)
               ? TRUE
               : FALSE;
}

BOOL AfxOleRegisterPropertyPageClass(const std::string &clsid, const std::string &name,
                                     const std::string &modulePath,
                                     const std::string &threadingModel)
{
    const std::string cls = "CLSID\\" + clsid;
    return ok(RegSetString(HKEY_CLASSES_ROOT, cls, "", name)) &&
                   ok(RegSetString(HKEY_CLASSES_ROOT, cls + "\\InprocServer32", "", modulePath)) &&
                   ok(RegSetString(HKEY_CLASSES_ROOT, cls + "\\InprocServer32", "ThreadingModel",
                                   threadingModel))
               ? TRUE
               : FALSE;
}

std::string GetModuleFileNameOf(const void *address, const std::string &fallback)
{
    Dl_info info{};
    // dladdr names the shared object that contains the address; failure or an empty name gives
    // fallback.
    if (dladdr(address, &info) && info.dli_fname && info.dli_fname[0])
        return info.dli_fname;
    return fallback;
}

BOOL AfxOleRegisterTypeLib(const std::string &tlid, WORD major, WORD minor, const std::string &name,
                           const std::string &modulePath)
{
    // Writes the name under the versioned key, the module path under 0\win32 and FLAGS 0, stopping
    // at the first failure.
    const std::string key = "TypeLib\\" + tlid + "\\" + version_text(major, minor);
    return ok(RegSetString(HKEY_CLASSES_ROOT, key, "", name)) &&
                   ok(RegSetString(HKEY_CLASSES_ROOT, key + "\\0\\win32", "", modulePath)) &&
                   ok(RegSetString(HKEY_CLASSES_ROOT, key + "\\FLAGS", "", "0"))
               ? TRUE
               : FALSE;
}

BOOL AfxOleUnregisterTypeLib(const std::string &tlid, WORD major, WORD minor)
{
    const std::string base = "TypeLib\\" + tlid;
    LSTATUS st = RegDeleteTree(HKEY_CLASSES_ROOT, base + "\\" + version_text(major, minor));
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND)
        return FALSE;
    // The type library's key is removed only once no versions remain under it; the result of that
    // removal is not checked.
    if (RegSubkeyNames(HKEY_CLASSES_ROOT, base).empty())
        RegDeleteTree(HKEY_CLASSES_ROOT, base);
    return TRUE;
}

HRESULT CreateComponentCategory(const std::string &catid, const std::string &description,
                                DWORD lcid)
{
    char locale[16];
    // The locale number in hex names the value, so 0x409 writes under "409"; the description is
    // cut to 127 characters.
    snprintf(locale, sizeof locale, "%x", lcid);
    std::string desc = description.substr(0, 127);
    return ok(RegSetString(HKEY_CLASSES_ROOT, "Component Categories\\" + catid, locale, desc))
               ? S_OK
               : E_FAIL;
}

HRESULT RegisterCLSIDInCategory(const std::string &clsid, const std::string &catid)
{
    HKEY h;
    // Creating the key is the whole registration, so the handle is closed at once.
    LSTATUS st =
        RegCreateKeyEx(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\Implemented Categories\\" + catid,
                       0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (st != ERROR_SUCCESS)
        return E_FAIL;
    RegCloseKey(h);
    return S_OK;
}

HRESULT UnRegisterCLSIDInCategory(const std::string &clsid, const std::string &catid)
{
    LSTATUS st =
        RegDeleteTree(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\Implemented Categories\\" + catid);
    // A category never registered counts as unregistered.
    return (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) ? S_OK : E_FAIL;
}

BOOL AfxOleUpdateScriptableControl(const ControlClassInfo &info, BOOL reg)
{
    if (reg) {
        // Registering puts the two categories in place before the class keys; unregistering clears
        // them before deleting the class.
        if (FAILED(CreateComponentCategory(CATID_SafeForScripting,
                                           "Controls that are safely scriptable")) ||
            FAILED(RegisterCLSIDInCategory(info.clsid, CATID_SafeForScripting)) ||
            FAILED(CreateComponentCategory(CATID_SafeForInitializing,
                                           "Controls safely initializable from persistent data")) ||
            FAILED(RegisterCLSIDInCategory(info.clsid, CATID_SafeForInitializing)))
            return FALSE;
        return AfxOleRegisterControlClass(info);
    }
    if (FAILED(UnRegisterCLSIDInCategory(info.clsid, CATID_SafeForScripting)) ||
        FAILED(UnRegisterCLSIDInCategory(info.clsid, CATID_SafeForInitializing)))
        return FALSE;
    return AfxOleUnregisterClass(info.clsid, info.progId);
}

HRESULT UpdateControlModuleRegistry(const ControlModuleIdentity &module,
                                    const std::string &modulePath, BOOL reg)
{
    // Order is type library, control class, property page; a failure returns its SELFREG code and
    // earlier steps are not undone.
    const BOOL typeLib =
        reg ? AfxOleRegisterTypeLib(module.typeLibId, module.verMajor, module.verMinor,
                                    module.typeLibName, modulePath)
            : AfxOleUnregisterTypeLib(module.typeLibId, module.verMajor, module.verMinor);
    if (!typeLib)
        return SELFREG_E_TYPELIB;
    ControlClassInfo control;
    control.clsid = module.clsid;
    control.progId = module.progId;
    control.userTypeName = module.userTypeName;
    control.modulePath = modulePath;
    control.threadingModel = module.threadingModel;
    control.toolboxBitmap = module.toolboxBitmap;
    control.miscStatus = module.miscStatus;
    control.typeLib = module.typeLibId;
    control.verMajor = module.verMajor;
    control.verMinor = module.verMinor;
    if (!AfxOleUpdateScriptableControl(control, reg))
        return SELFREG_E_CLASS;
    // Unregistering the page passes an empty ProgID, so only its CLSID tree is deleted.
    const BOOL page =
        reg ? AfxOleRegisterPropertyPageClass(module.propPageClsid, module.propPageName, modulePath,
                                              module.threadingModel)
            : AfxOleUnregisterClass(module.propPageClsid, "");
    return page ? S_OK : SELFREG_E_CLASS;
}

} // namespace pcwin
