// The module: its identity, the two class factories and self-registration.
#include <vidora/vidora_ctrl.h>

namespace vidora
{

const char *const kControlClsid = "{515B35BF-9D0F-45E8-B6F2-CAE35A987675}";
const char *const kPropPageClsid = "{81BB1AF4-E9F4-40DE-8140-86A3B4B219E5}";
const char *const kTypeLibId = "{4925F741-6FFD-49C7-ACEF-E0E4E7606CC6}";
const char *const kDispatchIid = "{BE76CDBE-D2DC-45CE-9912-BE4B5D896C0E}";
const char *const kEventsIid = "{347A98EA-3FFB-4396-BAEA-DB39EBC80038}";
const char *const kControlProgId = "Vidora.VexorCtrl.1";
const char *const kPropPageProgId = "VEXOR.VexorPropPage.1";

namespace
{

constexpr const char *kUserTypeName = "KESTRO Vidora Control"; // string 1
const char *const kPropPageName = "Vidora Property Page";      // string 2

// Where this module was loaded from: what InprocServer32 names.
std::string module_path()
{
    return GetModuleFileNameOf(reinterpret_cast<const void *>(&module_path), "libvidora.so");
}

class CVexorCtrlFactory
{
  public:
    // The class with its two categories (safe for scripting and for
    // initializing), or all of it taken away again.
    BOOL UpdateRegistry(BOOL reg) const
    {
        ControlClassInfo info;
        info.clsid = kControlClsid;
        info.progId = kControlProgId;
        info.userTypeName = kUserTypeName;
        info.modulePath = module_path();
        info.threadingModel = "Apartment";
        info.toolboxBitmap = 1;
        info.miscStatus = kMiscStatus;
        info.typeLib = kTypeLibId;
        info.verMajor = kTypeLibMajor;
        info.verMinor = kTypeLibMinor;
        return AfxOleUpdateScriptableControl(info, reg);
    }
};

class CVexorPropPageFactory
{
  public:
    BOOL UpdateRegistry(BOOL reg) const
    {
        if (reg)
            return AfxOleRegisterPropertyPageClass(kPropPageClsid, kPropPageName, module_path(),
                                                   "Apartment");
        return AfxOleUnregisterClass(kPropPageClsid, "");
    }
};

const CVexorCtrlFactory g_ctrlFactory;
const CVexorPropPageFactory g_pageFactory;

} // namespace

// ---- the property page ----------------------------------------------------------------

namespace
{

constexpr const char *kPageCaption = "General"; // string 200
constexpr DialogItem kPageItems[] = {
    {"Static", WS_VISIBLE, kUserTypeName, -1, 10, 10, 230, 8},
};
constexpr DialogTemplate kPageTemplate = {
    201,       kPageCaption, "Arial", 10, 250, 62, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT,
    kPageItems};
} // namespace

CVexorPropPage::CVexorPropPage() : COlePropertyPage(kPageTemplate, kPageCaption) {}

std::string CVexorPropPage::GetClassID() const
{
    return kPropPageClsid;
}

std::unique_ptr<COlePropertyPage> CreatePropertyPage(const std::string &clsid)
{
    if (clsid != kPropPageClsid)
        return nullptr;
    auto page = std::make_unique<CVexorPropPage>();
    return page;
}

std::vector<std::string> CVexorCtrl::GetPropPageIDs() const
{
    return {kPropPageClsid};
}

HRESULT CVexorCtrl::GetTypeLib(DWORD, std::shared_ptr<const TypeLib> *lib) const
{
    if (!lib)
        return E_INVALIDARG;
    *lib = nullptr;
    if (!IsTypeLibRegistered(kTypeLibId, kTypeLibMajor, kTypeLibMinor))
        return TYPE_E_LIBNOTREGISTERED;
    static const std::shared_ptr<const TypeLib> made = [] {
        auto t = std::make_shared<TypeLib>();
        t->name = "VEXORLib";
        t->libid = kTypeLibId;
        t->major = kTypeLibMajor;
        t->minor = kTypeLibMinor;
        t->infos.push_back(DispatchTypeInfo(VexorDispatchTable(), "_DVexor", kDispatchIid));
        t->infos.push_back(EventTypeInfo(VexorEvents(), "_DVexorEvents", kEventsIid));
        return t;
    }();
    *lib = made;
    return S_OK;
}

HRESULT DllRegisterServer()
{
    if (!AfxOleRegisterTypeLib(kTypeLibId, kTypeLibMajor, kTypeLibMinor, "VEXORLib", module_path()))
        return SELFREG_E_TYPELIB;
    if (!g_ctrlFactory.UpdateRegistry(TRUE) || !g_pageFactory.UpdateRegistry(TRUE))
        return SELFREG_E_CLASS;
    return S_OK;
}

HRESULT DllUnregisterServer()
{
    if (!AfxOleUnregisterTypeLib(kTypeLibId, kTypeLibMajor, kTypeLibMinor))
        return SELFREG_E_TYPELIB;
    if (!g_ctrlFactory.UpdateRegistry(FALSE) || !g_pageFactory.UpdateRegistry(FALSE))
        return SELFREG_E_CLASS;
    return S_OK;
}

} // namespace vidora
