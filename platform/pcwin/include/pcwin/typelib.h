// Type libraries and property pages of a control.
//
// A control's type library describes its dispatch interface and its event
// interface for tools (an object browser, a page designer): each member's
// name, DISPID, kind, value type and parameters. Here it is built from the
// same property table and event map that name lookup and Invoke use, so it
// cannot describe a member the control does not have, and it is answered
// only while the library is registered (as LoadRegTypeLib finds it).
//
// A property page is a dialog of the layer with the caption a tool shows
// on its tab; a control names its pages by class identifier and a host
// makes them through the module's page factory.
#pragma once

#include <pcwin/dialog.h>
#include <pcwin/ocx.h>

#include <memory>
#include <string>
#include <vector>

namespace pcwin
{

constexpr HRESULT TYPE_E_LIBNOTREGISTERED = static_cast<HRESULT>(0x8002801D);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = static_cast<HRESULT>(0x8002802B);

struct TypeMember {
    enum class Kind : uint8_t { Property, Method };
    std::string name;
    DISPID dispid = 0;
    Kind kind = Kind::Property;
    VARTYPE type = VT_EMPTY;     // the property's type, or the method's result
    bool readOnly = false;       // a property scripts cannot set
    std::vector<VARTYPE> params; // a method's parameters
};

struct TypeInfo {
    std::string name; // "_DVexor"
    std::string iid;  // "{...}"
    bool events = false;
    std::vector<TypeMember> members;
    const TypeMember *Find(DISPID id) const;
    const TypeMember *FindName(const std::string &name) const; // case-insensitive
};

struct TypeLib {
    std::string name; // "VEXORLib"
    std::string libid;
    WORD major = 1, minor = 0;
    std::vector<TypeInfo> infos;
    const TypeInfo *Find(const std::string &name) const;
};

// A dispatch interface's type information from a control's property table.
template <class C>
TypeInfo DispatchTypeInfo(const DispatchTable<C> &table, const std::string &name,
                          const std::string &iid)
{
    TypeInfo info{name, iid, false, {}};
    for (const PropertyDef<C> &d : table.Defs()) {
        if (d.access == PropAccess::PersistOnly)
            continue;
        TypeMember m;
        m.name = d.name;
        m.dispid = d.dispid;
        m.type = d.type == VarKind::Void ? VT_EMPTY : VarKindType(d.type);
        if (d.access == PropAccess::Method) {
            m.kind = TypeMember::Kind::Method;
            for (VarKind p : d.params)
                if (p != VarKind::Void)
                    m.params.push_back(VarKindType(p));
        } else {
            m.readOnly = d.access == PropAccess::ReadOnly || d.access == PropAccess::Stock;
        }
        info.members.push_back(std::move(m));
    }
    return info;
}

// An event interface's type information: every event a method without result.
TypeInfo EventTypeInfo(std::span<const EventDef> events, const std::string &name,
                       const std::string &iid);

// Whether TypeLib\{libid}\major.minor is registered.
bool IsTypeLibRegistered(const std::string &libid, WORD major, WORD minor);

// A control module's type library: its identity's name, id and version,
// with infos.
std::shared_ptr<const TypeLib> MakeTypeLib(const ControlModuleIdentity &module,
                                           std::vector<TypeInfo> infos);
// What a control's GetTypeLib hands out: *lib set to made while made is
// registered; TYPE_E_LIBNOTREGISTERED (and null) while it is not.
HRESULT HandOutTypeLib(const std::shared_ptr<const TypeLib> &made,
                       std::shared_ptr<const TypeLib> *lib);

// A control's property page: a dialog from a template, with its caption.
class COlePropertyPage : public CDialog
{
  public:
    COlePropertyPage(const DialogTemplate &tmpl, std::string caption)
        : CDialog(tmpl), caption_(std::move(caption))
    {
    }
    const std::string &GetPageCaption() const { return caption_; }
    virtual std::string GetClassID() const = 0;

  private:
    std::string caption_;
};

} // namespace pcwin
