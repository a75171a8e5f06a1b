// Type libraries built from a control's tables.
#include <pcwin/typelib.h>

#include <cstdio>
#include <strings.h>

namespace pcwin
{

// Searches members in order and returns the first whose dispid matches, so with duplicate ids the
// earlier member wins; null when none matches.
const TypeMember *TypeInfo::Find(DISPID id) const
{
    for (const TypeMember &m : members)
        if (m.dispid == id)
            return &m;
    return nullptr;
}

// Names are compared without regard to case (strcasecmp), unlike TypeLib::Find below, which needs
// an exact match; the first match wins.
const TypeMember *TypeInfo::FindName(const std::string &n) const
{
    for (const TypeMember &m : members)
        if (strcasecmp(m.name.c_str(), n.c_str()) == 0)
            return &m;
    return nullptr;
}

const TypeInfo *TypeLib::Find(const std::string &n) const
{
    for (const TypeInfo &t : infos)
        if (t.name == n)
            return &t;
    return nullptr;
}

TypeInfo EventTypeInfo(std::span<const EventDef> events, const std::string &name,
                       const std::string &iid)
{
    // The third field is true for every event info, and members start empty; each event then adds
    // one method member.
    TypeInfo info{name, iid, true, {}};
    for (const EventDef &e : events) {
        TypeMember m;
        m.name = e.name;
        m.dispid = e.dispid;
        m.kind = TypeMember::Kind::Method;
        // Parameter kinds become types through VarKindType in the order the event declares them.
        for (VarKind p : e.params)
            m.params.push_back(VarKindType(p));
        info.members.push_back(std::move(m));
    }
    return info;
}

bool IsTypeLibRegistered(const std::string &libid, WORD major, WORD minor)
{
    char version[32];
    // The version key is written in hexadecimal: major 1, minor 10 gives "1.a", so the key checked
    // is TypeLib\<libid>\1.a.
    snprintf(version, sizeof version, "%x.%x", major, minor);
    return RegKeyExists(HKEY_CLASSES_ROOT, "TypeLib\\" + libid + "\\" + version);
}

std::shared_ptr<const TypeLib> MakeTypeLib(const ControlModuleIdentity &module,
                                           std::vector<TypeInfo> infos)
{
    auto t = std::make_shared<TypeLib>();
    t->name = module.typeLibName;
    t->libid = module.typeLibId;
    t->major = module.verMajor;
    t->minor = module.verMinor;
    t->infos = std::move(infos);
    return t;
}

HRESULT HandOutTypeLib(const std::shared_ptr<const TypeLib> &made,
                       std::shared_ptr<const TypeLib> *lib)
{
    if (!lib)
        return E_INVALIDARG;
    *lib = nullptr;
    // The library is already built; it is handed out only when the registry holds a key for this
    // exact libid and version.
    if (!IsTypeLibRegistered(made->libid, made->major, made->minor))
        return TYPE_E_LIBNOTREGISTERED;
    *lib = made;
    return S_OK;
}

} // namespace pcwin
