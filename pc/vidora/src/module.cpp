// The module: its identity and self-registration (the type library, the
// control's class factory and its property page's).
#include <vidora/vidora_ctrl.h>

namespace vidora
{

// Public identifiers of the control, its property page, type library and interfaces, used for
// registration and for building the type library.
const char *const kControlClsid = "{515B35BF-9D0F-45E8-B6F2-CAE35A987675}";
const char *const kPropPageClsid = "{81BB1AF4-E9F4-40DE-8140-86A3B4B219E5}";
const char *const kTypeLibId = "{4925F741-6FFD-49C7-ACEF-E0E4E7606CC6}";
const char *const kDispatchIid = "{BE76CDBE-D2DC-45CE-9912-BE4B5D896C0E}";
const char *const kEventsIid = "{347A98EA-3FFB-4396-BAEA-DB39EBC80038}";
const char *const kControlProgId = "Vidora.VexorCtrl.1";
const char *const kPropPageProgId = "VEXOR.VexorPropPage.1";

namespace
{

// Registered as the control's user type name and also shown as the property page's only text.
constexpr const char *kUserTypeName = "KESTRO Vidora Control"; // string 1
const char *const kPropPageName = "Vidora Property Page";      // string 2

// Where this module was loaded from: what InprocServer32 names.
std::string module_path()
{
    // Passing the address of this function picks out the loaded module that contains it.
    return GetModuleFileNameOf(reinterpret_cast<const void *>(&module_path), "libvidora.so");
}

// The single identity shared by registration, unregistration and type-library building, so all
// three always agree.
const ControlModuleIdentity kModule = {
    .clsid = kControlClsid,
    .progId = kControlProgId,
    .userTypeName = kUserTypeName,
    .miscStatus = kMiscStatus,
    .typeLibId = kTypeLibId,
    .typeLibName = "VEXORLib",
    .verMajor = kTypeLibMajor,
    .verMinor = kTypeLibMinor,
    .propPageClsid = kPropPageClsid,
    .propPageName = kPropPageName,
};

} // namespace

// ---- the property page ----------------------------------------------------------------

namespace
{

constexpr const char *kPageCaption = "General"; // string 200
// A single visible static item showing the user type name.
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

// Only the page's own class id yields a page; any other id gives null.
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

// The type library is built once, on the first call, and the same shared object is handed out
// after that.
HRESULT CVexorCtrl::GetTypeLib(DWORD, std::shared_ptr<const TypeLib> *lib) const
{
    static const std::shared_ptr<const TypeLib> made =
        MakeTypeLib(kModule, {DispatchTypeInfo(VexorDispatchTable(), "_DVexor", kDispatchIid),
                              EventTypeInfo(VexorEvents(), "_DVexorEvents", kEventsIid)});
    return HandOutTypeLib(made, lib);
}

HRESULT DllRegisterServer()
{
    // Uses the same identity and module path as unregistration; TRUE writes the entries and FALSE
    // removes them.
    return UpdateControlModuleRegistry(kModule, module_path(), TRUE);
}

HRESULT DllUnregisterServer()
{
    return UpdateControlModuleRegistry(kModule, module_path(), FALSE);
}

} // namespace vidora
