// The module: its identity, the two class factories and self-registration.
#include <kinmap/kinmap_ctrl.h>

namespace kinmap
{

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
    return GetModuleFileNameOf(reinterpret_cast<const void *>(&module_path), "libkinmap.so");
}

ControlClassInfo control_class()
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
    return info;
}

BOOL update_page_registry(BOOL reg)
{
    if (reg)
        return AfxOleRegisterPropertyPageClass(kPropPageClsid, kPropPageName, module_path(),
                                               "Apartment");
    return AfxOleUnregisterClass(kPropPageClsid, "");
}

} // namespace

HRESULT DllRegisterServer()
{
    if (!AfxOleRegisterTypeLib(kTypeLibId, kTypeLibMajor, kTypeLibMinor, "KinmapLib",
                               module_path()))
        return SELFREG_E_TYPELIB;
    if (!AfxOleUpdateScriptableControl(control_class(), TRUE) || !update_page_registry(TRUE))
        return SELFREG_E_CLASS;
    return S_OK;
}

HRESULT DllUnregisterServer()
{
    if (!AfxOleUnregisterTypeLib(kTypeLibId, kTypeLibMajor, kTypeLibMinor))
        return SELFREG_E_TYPELIB;
    if (!AfxOleUpdateScriptableControl(control_class(), FALSE) || !update_page_registry(FALSE))
        return SELFREG_E_CLASS;
    return S_OK;
}

} // namespace kinmap
