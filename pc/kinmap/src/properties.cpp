// The control's one property table: the scripting interface and the
// persisted properties are both generated from it.
#include <kinmap/kinmap_ctrl.h>

namespace kinmap
{

namespace
{

using Def = PropertyDef<CKinmapCtrl>;
using V = VarKind;
using A = PropAccess;

// Each macro yields a lambda returning a reference to the named member, so the table reads and
// writes the control's field in place; WORD_OF needs an int32_t member.
#define WORD_OF(member) [](CKinmapCtrl &c) -> int32_t & { return c.member; }
#define TEXT_OF(member) [](CKinmapCtrl &c) -> std::string & { return c.member; }

// The persist numbers run 1 to 8 without gaps, and the tests expect saved properties in that order
// rather than table order. Entries with marksModified false leave the modified flag alone when
// set; the text properties set it.
const Def kProperties[] = {
    {.name = "Host",
     .dispid = 1,
     .type = V::Text,
     .access = A::Member,
     .persist = 3,
     .defText = "",
     .text = TEXT_OF(host)},
    {.name = "Username",
     .dispid = 2,
     .type = V::Text,
     .access = A::Member,
     .persist = 1,
     .defText = "admin",
     .text = TEXT_OF(username)},
    // Loaded from a page or saved data, but never saved back.
    {.name = "Password",
     .dispid = 3,
     .type = V::Text,
     .access = A::Member,
     .persist = 2,
     .defText = "",
     .saveEmpty = true,
     .text = TEXT_OF(password)},
    {.name = "HttpPort",
     .dispid = 4,
     .type = V::Long,
     .access = A::Member,
     .persist = 5,
     .defNumber = 80,
     .word = WORD_OF(httpPort),
     .marksModified = false},
    // A 32-bit value from a script; its low 16 bits are kept.
    {.name = "Group",
     .dispid = 5,
     .type = V::Long,
     .access = A::Member,
     .persist = 6,
     .persistAs = V::Short,
     .defNumber = 0,
     .word = WORD_OF(group),
     .set = [](CKinmapCtrl &c, const Variant &v) { return c.SetGroup(v.i4()); },
     .marksModified = false},
    {.name = "WindowName",
     .dispid = 6,
     .type = V::Text,
     .access = A::Member,
     .persist = 4,
     .defText = "",
     .text = TEXT_OF(windowName),
     .notify = &CKinmapCtrl::OnWindowNameChanged},
    {.name = "Connect",
     .dispid = 100,
     .type = V::Short,
     .access = A::Method,
     .call = [](CKinmapCtrl &c, const std::vector<Variant> &) { return Variant::I2(c.Connect()); }},
    {.name = "Disconnect",
     .dispid = 101,
     .type = V::Void,
     .access = A::Method,
     .call =
         [](CKinmapCtrl &c, const std::vector<Variant> &) {
             // The method returns void, so an empty Variant goes back to the script.
             c.Disconnect();
             return Variant();
         }},
    // Saved by the container only; no script reaches them.
    {.name = "GeneralCGI",
     .dispid = 0,
     .type = V::Text,
     .access = A::PersistOnly,
     .persist = 7,
     .defText = "param.cgi",
     .text = TEXT_OF(generalCgi)},
    {.name = "MotionCGI",
     .dispid = 0,
     .type = V::Text,
     .access = A::PersistOnly,
     .persist = 8,
     .defText = "kinmap.cgi",
     .text = TEXT_OF(motionCgi)},
};

} // namespace

// The table is made once, on first use, from kProperties. GetDispatchMap hands it out, and
// DoPropExchange exchanges through it, so one added row gives both script access and persistence.
const DispatchTable<CKinmapCtrl> &KinmapDispatchTable()
{
    static const DispatchTable<CKinmapCtrl> table{kProperties};
    return table;
}

// Every dispatch and property-exchange lookup on the control resolves through this one static
// table.
const DispatchMap &CKinmapCtrl::GetDispatchMap() const
{
    return KinmapDispatchTable();
}

} // namespace kinmap
