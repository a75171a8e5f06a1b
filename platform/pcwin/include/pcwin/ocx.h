// Controls: the dispatch interface a script calls, the events it hears, the
// persisted properties a container saves, and registration as registry data.
//
// A control describes every property once, in one table of PropertyDef rows
// (name, DISPID, type, access, persisted position, default, storage and
// notification). Name lookup, Invoke with its coercions, and the property
// exchange with a container are all generated from that table, so the
// scripting view and the saved view of a property cannot drift apart.
#pragma once

#include <pcwin/afx.h>
#include <pcwin/services.h>
#include <pcwin/variant.h>

#include <algorithm>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace pcwin
{

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr DISPID DISPID_HWND = -515;

constexpr HRESULT SELFREG_E_TYPELIB = static_cast<HRESULT>(0x80040200);
constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201);

constexpr DWORD OLEMISC_RECOMPOSEONRESIZE = 0x1;
constexpr DWORD OLEMISC_CANTLINKINSIDE = 0x10;
constexpr DWORD OLEMISC_INSIDEOUT = 0x80;
constexpr DWORD OLEMISC_ACTIVATEWHENVISIBLE = 0x100;
constexpr DWORD OLEMISC_SETCLIENTSITEFIRST = 0x20000;

// The component categories a control registers for scripting safety.
constexpr const char *CATID_SafeForScripting = "{7DD95801-9882-11CF-9FA9-00AA006C42C4}";
constexpr const char *CATID_SafeForInitializing = "{7DD95802-9882-11CF-9FA9-00AA006C42C4}";

enum class VarKind : uint8_t { Void, Long, Short, Bool, Text };
VARTYPE VarKindType(VarKind k);
const char *VarKindName(VarKind k);

enum class PropAccess : uint8_t {
    GetSet,     // get and set accessors (or plain storage)
    Member,     // a member variable, optionally with a notification
    ReadOnly,   // get; a set only marks the control modified
    Method,     // a method
    Stock,      // the framework's stock property (hWnd)
    PersistOnly // saved by the container, not reachable by script
};

// A property bag: what a page's PARAM list or a container's saved data holds.
// Names are matched without regard to case.
class PropertyBag
{
  public:
    void Set(const std::string &name, const std::string &value);
    bool Get(const std::string &name, std::string *value) const;
    bool Has(const std::string &name) const;
    void Remove(const std::string &name);
    // Names in the order they were first set.
    std::vector<std::pair<std::string, std::string>> Items() const;

  private:
    std::vector<std::pair<std::string, std::string>> items_;
};

class CPropExchange
{
  public:
    CPropExchange(PropertyBag *bag, bool loading) : bag_(bag), loading_(loading) {}
    bool IsLoading() const { return loading_; }
    // Exchange of one value through text. Loading: a missing value, or one
    // that does not convert to the type, leaves *v at the default. with_default
    // false keeps the current value instead (a property whose default is
    // "its own current value").
    void ExchangeLong(const std::string &name, int32_t *v, int32_t def);
    void ExchangeShort(const std::string &name, int32_t *v, int16_t def);
    void ExchangeBool(const std::string &name, int32_t *v, bool def);
    void ExchangeText(const std::string &name, std::string *v, const std::string &def,
                      bool with_default = true);
    // The persisted-property version ("_Version": major in the high word).
    void ExchangeVersion(DWORD *version, DWORD def);

  private:
    PropertyBag *bag_;
    bool loading_;
};

class COleControl;

// Type-independent face of a control's dispatch table.
class DispatchMap
{
  public:
    virtual ~DispatchMap() = default;
    virtual HRESULT GetIDOfName(const std::string &name, DISPID *id) const = 0;
    virtual HRESULT Invoke(COleControl &c, DISPID id, WORD flags, std::vector<Variant> &args,
                           Variant *result) const = 0;
    virtual void Exchange(COleControl &c, CPropExchange &px) const = 0;
    virtual size_t Count() const = 0;
};

// One row of a control's property table. Storage is a 32-bit word (long,
// short and BOOL values alike: a short is held as 32 bits and handed to
// scripts as its low 16 bits) or a text; get/set functions replace the plain
// storage where a property does more.
template <class C> struct PropertyDef {
    const char *name = nullptr;
    DISPID dispid = 0;
    VarKind type = VarKind::Void; // value type, or a method's result type
    PropAccess access = PropAccess::GetSet;
    int persist = 0; // position in the property exchange (1 first), 0 not persisted
    VarKind persistAs = VarKind::Void; // how it is saved; Void: as type
    int32_t defNumber = 0;
    const char *defText = nullptr;
    bool keepCurrent = false; // loading without a value keeps the current value
    bool saveEmpty = false;   // a secret: loaded from saved data, saved back empty
    int32_t &(*word)(C &) = nullptr;
    std::string &(*text)(C &) = nullptr;
    Variant (*get)(C &) = nullptr;
    HRESULT (*set)(C &, const Variant &) = nullptr; // value already of type
    // What a text property refuses (E_INVALIDARG): a put is answered with
    // it, and a value loaded from a property bag (a page's PARAM, saved
    // data) is dropped as one that does not convert, so that no way in
    // passes what a script's put may not.
    HRESULT (*check)(const std::string &) = nullptr;
    void (C::*notify)() = nullptr;
    VarKind params[2] = {VarKind::Void, VarKind::Void}; // method parameters
    Variant (*call)(C &, const std::vector<Variant> &) = nullptr;
    bool marksModified = true; // a set marks the control modified (false: it only stores)
};

struct EventDef {
    const char *name;
    DISPID dispid;
    std::vector<VarKind> params;
};

using EventSink = std::function<void(const EventDef &ev, const std::vector<Variant> &args)>;

// A COM class as the registry knows it.
struct ControlClassInfo {
    std::string clsid;        // "{...}"
    std::string progId;       // "Vendor.Control.1"
    std::string userTypeName; // the class key's default value
    std::string modulePath;   // InprocServer32
    std::string threadingModel = "Apartment";
    int toolboxBitmap = 1;
    DWORD miscStatus = 0;
    std::string typeLib; // "{...}"
    WORD verMajor = 1, verMinor = 0;
};

// The file of the loaded module (shared library or program) whose code
// holds `address`, as GetModuleFileName names it for the module's handle:
// what a module writes as its InprocServer32 and type-library path. A
// module passes one of its own functions; fallback when the loader cannot
// tell.
std::string GetModuleFileNameOf(const void *address, const std::string &fallback);

// Registers the class with its ProgID, MiscStatus, TypeLib and Version keys.
BOOL AfxOleRegisterControlClass(const ControlClassInfo &info);
// Removes the class key and its ProgID key.
BOOL AfxOleUnregisterClass(const std::string &clsid, const std::string &progId);
// A control's class factory registration: registering creates the two
// categories (safe for scripting, safe for initializing) and puts the class
// in both before registering it; unregistering takes it out of both and
// removes the class and its ProgID. Any failure stops it (FALSE).
BOOL AfxOleUpdateScriptableControl(const ControlClassInfo &info, BOOL reg);
BOOL AfxOleRegisterPropertyPageClass(const std::string &clsid, const std::string &name,
                                     const std::string &modulePath,
                                     const std::string &threadingModel);
// The type library key: TypeLib\{id}\major.minor with its name and module.
BOOL AfxOleRegisterTypeLib(const std::string &tlid, WORD major, WORD minor, const std::string &name,
                           const std::string &modulePath);
BOOL AfxOleUnregisterTypeLib(const std::string &tlid, WORD major, WORD minor);
// A control module's identity: what it registers and removes again. Each
// control keeps one as a table.
struct ControlModuleIdentity {
    const char *clsid, *progId, *userTypeName;
    DWORD miscStatus;
    const char *typeLibId, *typeLibName;
    WORD verMajor, verMinor;
    const char *propPageClsid, *propPageName;
    const char *threadingModel = "Apartment";
    int toolboxBitmap = 1;
};
// DllRegisterServer (reg TRUE) and DllUnregisterServer (FALSE) of a control
// module loaded from modulePath: the type library first, then its class
// factories, the control's (with the two categories) and its property
// page's. SELFREG_E_TYPELIB when the type library fails, SELFREG_E_CLASS
// when a class does (the steps after a failure are not taken), else S_OK.
HRESULT UpdateControlModuleRegistry(const ControlModuleIdentity &module,
                                    const std::string &modulePath, BOOL reg);
// The component-category manager: a category with its description for a
// locale (cut to 127 characters), and a class implementing one.
HRESULT CreateComponentCategory(const std::string &catid, const std::string &description,
                                DWORD lcid = 0x409);
HRESULT RegisterCLSIDInCategory(const std::string &clsid, const std::string &catid);
HRESULT UnRegisterCLSIDInCategory(const std::string &clsid, const std::string &catid);

class COleControl : public CWnd
{
  public:
    COleControl();
    ~COleControl() override;

    // ---- scripting ----
    virtual const DispatchMap &GetDispatchMap() const = 0;
    virtual std::span<const EventDef> GetEventMap() const = 0;
    HRESULT GetIDOfName(const std::string &name, DISPID *id) const
    {
        return GetDispatchMap().GetIDOfName(name, id);
    }
    HRESULT Invoke(DISPID id, WORD flags, std::vector<Variant> args, Variant *result);
    // Invoke by name, as a page's script reaches the control: the name's
    // lookup failure, or what Invoke returns.
    HRESULT InvokeByName(const std::string &name, WORD flags, std::vector<Variant> args,
                         Variant *result);
    // Calls every sink on this thread.
    void FireEvent(DISPID id, std::vector<Variant> args = {});
    int AddEventSink(EventSink sink);
    void RemoveEventSink(int cookie);

    // ---- persistence ----
    void SetModifiedFlag(BOOL modified = TRUE) { modified_ = modified != 0; }
    BOOL IsModified() const { return modified_ ? TRUE : FALSE; }
    // Exchanges "_Version", "_ExtentX", "_ExtentY" and "_StockProps".
    virtual void DoPropExchange(CPropExchange *px);
    // Back to the defaults of DoPropExchange.
    virtual void OnResetState();
    void LoadProperties(const PropertyBag &bag);
    PropertyBag SaveProperties();
    DWORD GetPersistedVersion() const { return version_; }
    void SetPersistedVersion(DWORD v) { version_ = v; }

    // ---- container ----
    // Size as the container gives it (pixels).
    void SetControlSize(int cx, int cy);
    void GetControlSize(int *cx, int *cy) const;
    // Creates the control's window as a child of parent (or top level). The
    // control's size stays what the container set (SetControlSize).
    BOOL CreateControlWindow(HWND parent, const RECT &rc);
    virtual DWORD GetMiscStatus() const { return 0; }
    virtual void OnDraw(CDC *dc, const CRect &bounds, const CRect &invalid);
    void OnPaint() override;
    // Repaints at once.
    void InvalidateControl(const RECT *rc = nullptr);
    HWND GetHwndProperty() const { return m_hWnd; }

  protected:
    static const AFX_MSGMAP *GetThisMessageMap();
    const AFX_MSGMAP *GetMessageMap() const override;

  private:
    bool modified_ = false;
    DWORD version_ = 0;
    int cx_ = 100, cy_ = 50;
    std::mutex sinks_mu_;
    std::map<int, EventSink> sinks_; // guarded by sinks_mu_
    int next_cookie_ = 1;            // guarded by sinks_mu_
};

// ---- the table-driven dispatch ---------------------------------------------------

namespace ocx_detail
{
std::string lower(const std::string &s);
Variant make_value(VarKind k, int32_t word, const std::string &text);
HRESULT coerce(VarKind k, const Variant &in, Variant *out);
int32_t to_word(VarKind k, const Variant &v);
} // namespace ocx_detail

template <class C> class DispatchTable : public DispatchMap
{
  public:
    explicit DispatchTable(std::span<const PropertyDef<C>> defs) : defs_(defs)
    {
        for (size_t i = 0; i < defs_.size(); i++) {
            if (defs_[i].access == PropAccess::PersistOnly)
                continue;
            by_name_[ocx_detail::lower(defs_[i].name)] = i;
            by_id_[defs_[i].dispid] = i;
            count_++;
        }
        for (size_t i = 0; i < defs_.size(); i++)
            if (defs_[i].persist > 0)
                persisted_.push_back(i);
        std::sort(persisted_.begin(), persisted_.end(),
                  [&](size_t a, size_t b) { return defs_[a].persist < defs_[b].persist; });
    }

    std::span<const PropertyDef<C>> Defs() const { return defs_; }
    size_t Count() const override { return count_; }
    const PropertyDef<C> *Find(DISPID id) const
    {
        auto it = by_id_.find(id);
        return it == by_id_.end() ? nullptr : &defs_[it->second];
    }

    HRESULT GetIDOfName(const std::string &name, DISPID *id) const override
    {
        auto it = by_name_.find(ocx_detail::lower(name));
        if (it == by_name_.end())
            return DISP_E_UNKNOWNNAME;
        *id = defs_[it->second].dispid;
        return S_OK;
    }

    HRESULT Invoke(COleControl &base, DISPID id, WORD flags, std::vector<Variant> &args,
                   Variant *result) const override
    {
        const PropertyDef<C> *d = Find(id);
        if (!d)
            return DISP_E_MEMBERNOTFOUND;
        C &c = static_cast<C &>(base);
        if (d->access == PropAccess::Method) {
            if (!(flags & DISPATCH_METHOD))
                return DISP_E_MEMBERNOTFOUND;
            size_t want = 0;
            while (want < 2 && d->params[want] != VarKind::Void)
                want++;
            if (args.size() != want)
                return DISP_E_BADPARAMCOUNT;
            std::vector<Variant> coerced(want);
            for (size_t i = 0; i < want; i++) {
                HRESULT hr = ocx_detail::coerce(d->params[i], args[i], &coerced[i]);
                if (FAILED(hr))
                    return hr;
            }
            Variant r = d->call ? d->call(c, coerced) : Variant();
            if (result)
                *result = r;
            return S_OK;
        }
        if (flags & DISPATCH_PROPERTYPUT) {
            if (args.size() != 1)
                return DISP_E_BADPARAMCOUNT;
            if (d->access == PropAccess::Stock)
                return DISP_E_MEMBERNOTFOUND;
            Variant v;
            HRESULT hr = ocx_detail::coerce(d->type, args[0], &v);
            if (FAILED(hr))
                return hr;
            if (d->check && FAILED(hr = d->check(v.bstr())))
                return hr;
            if (d->access != PropAccess::ReadOnly) {
                if (d->set) {
                    hr = d->set(c, v);
                    if (FAILED(hr))
                        return hr;
                } else if (d->word) {
                    d->word(c) = ocx_detail::to_word(d->type, v);
                } else if (d->text) {
                    d->text(c) = v.bstr();
                }
                if (d->notify)
                    (c.*(d->notify))();
            }
            if (d->marksModified)
                c.SetModifiedFlag();
            return S_OK;
        }
        if (flags & DISPATCH_PROPERTYGET) {
            if (!args.empty())
                return DISP_E_BADPARAMCOUNT;
            Variant v;
            if (d->get)
                v = d->get(c);
            else if (d->access == PropAccess::Stock)
                v = Variant::I4(static_cast<int32_t>(c.GetHwndProperty()));
            else
                v = ocx_detail::make_value(d->type, d->word ? d->word(c) : 0,
                                           d->text ? d->text(c) : std::string());
            if (result)
                *result = v;
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

    void Exchange(COleControl &base, CPropExchange &px) const override
    {
        C &c = static_cast<C &>(base);
        for (size_t i : persisted_) {
            const PropertyDef<C> &d = defs_[i];
            VarKind as = d.persistAs == VarKind::Void ? d.type : d.persistAs;
            switch (as) {
            case VarKind::Long:
                px.ExchangeLong(d.name, &d.word(c), d.defNumber);
                break;
            case VarKind::Short:
                px.ExchangeShort(d.name, &d.word(c), static_cast<int16_t>(d.defNumber));
                break;
            case VarKind::Bool:
                px.ExchangeBool(d.name, &d.word(c), d.defNumber != 0);
                break;
            case VarKind::Text:
                if (d.saveEmpty && !px.IsLoading()) {
                    std::string empty;
                    px.ExchangeText(d.name, &empty, "");
                } else if (px.IsLoading() && d.check) {
                    std::string v = d.text(c);
                    px.ExchangeText(d.name, &v, d.defText ? d.defText : "", !d.keepCurrent);
                    if (SUCCEEDED(d.check(v)))
                        d.text(c) = v;
                    else if (!d.keepCurrent)
                        d.text(c) = d.defText ? d.defText : "";
                } else {
                    px.ExchangeText(d.name, &d.text(c), d.defText ? d.defText : "", !d.keepCurrent);
                }
                break;
            case VarKind::Void:
                break;
            }
        }
    }

  private:
    std::span<const PropertyDef<C>> defs_;
    std::map<std::string, size_t> by_name_;
    std::map<DISPID, size_t> by_id_;
    std::vector<size_t> persisted_;
    size_t count_ = 0;
};

} // namespace pcwin
