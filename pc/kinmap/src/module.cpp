// The module: its identity and self-registration (the type library, the
// control's class factory and its property page's).
#include <kinmap/kinmap_ctrl.h>

namespace kinmap
{

// These ids are shared by the whole module. kModule registers them, and GetPropPageIDs,
// CreatePropertyPage and GetClassID all return or compare kPropPageClsid, so the page the control
// names is the one the factory makes.
const char *const kControlClsid = "{4F003E53-E32C-445B-9A22-06D60F2F580C}";
const char *const kPropPageClsid = "{CA67596E-7076-48FE-8736-18A6145F39C2}";
const char *const kTypeLibId = "{E13770B3-6DF0-4A29-B05E-19916A800106}";
const char *const kDispatchIid = "{6F6240C4-1D88-4A36-8D91-54027746F600}";
const char *const kEventsIid = "{B7F73775-AF7F-463F-B9D0-F7CB0C7C1445}";
const char *const kControlProgId = "KINMAP.KinmapCtrl.1";
const char *const kPropPageProgId = "KINMAP.KinmapPropPage.1";

namespace
{

const char *const kUserTypeName = "Kinmap Control";       // string 1
const char *const kPropPageName = "Kinmap Property Page"; // string 2

// Where this module was loaded from: what InprocServer32 names.
std::string module_path()
{
    // The address passed is that of this very function, which lives in the control's library; the
    // registration tests expect the resulting path to end in /libkinmap.so.
    return GetModuleFileNameOf(reinterpret_cast<const void *>(&module_path), "libkinmap.so");
}

// DllRegisterServer and DllUnregisterServer pass this same identity, and GetTypeLib builds its
// library from it, so the registry and the handed-out type library agree on ids, name and version.
const ControlModuleIdentity kModule = {
    .clsid = kControlClsid,
    .progId = kControlProgId,
    .userTypeName = kUserTypeName,
    .miscStatus = kMiscStatus,
    .typeLibId = kTypeLibId,
    .typeLibName = "KinmapLib",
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
// Dialog 200 with the "General" caption, Arial 10, 250 by 62, and an empty item list, so the page
// shows nothing to edit.
constexpr DialogTemplate kPageTemplate = {
    200, kPageCaption, "Arial", 10, 250, 62, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT, {}};

} // namespace

CKinmapPropPage::CKinmapPropPage() : COlePropertyPage(kPageTemplate, kPageCaption) {}

std::string CKinmapPropPage::GetClassID() const
{
    return kPropPageClsid;
}

// Any class id but the page's own gives null, including the control's.
std::unique_ptr<COlePropertyPage> CreatePropertyPage(const std::string &clsid)
{
    if (clsid != kPropPageClsid)
        return nullptr;
    return std::make_unique<CKinmapPropPage>();
}

std::vector<std::string> CKinmapCtrl::GetPropPageIDs() const
{
    return {kPropPageClsid};
}

HRESULT CKinmapCtrl::GetTypeLib(DWORD, std::shared_ptr<const TypeLib> *lib) const
{
    // Built once on the first call: two dispinterfaces without members, the second marked as the
    // event interface.
    static const std::shared_ptr<const TypeLib> made = MakeTypeLib(
        kModule, {{"_DKinmap", kDispatchIid, false, {}}, {"_DKinmapEvents", kEventsIid, true, {}}});
    return HandOutTypeLib(made, lib);
}

// TRUE writes the module's entries; Unregister passes FALSE for the same identity and path to
// remove them.
HRESULT DllRegisterServer()
{
    return UpdateControlModuleRegistry(kModule, module_path(), TRUE);
}

HRESULT DllUnregisterServer()
{
    return UpdateControlModuleRegistry(kModule, module_path(), FALSE);
}

} // namespace kinmap
