// Variant coercion, the table-driven dispatch, property exchange, events and
// registration.
#include <pcwin/ocx.h>

#include <cam_test/root.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace pcwin;

// Each row runs VariantChangeType from its input to the target type; ties round to the even
// neighbour for both signs, so 3.5 gives 4 and -2.5 gives -2, and Bool true becomes the integer
// -1.
TEST(Variant, CoercionTable)
{
    // out is the expected result only when hr is S_OK; rows that fail leave it as an empty Variant
    // that is never compared.
    struct Case {
        Variant in;
        VARTYPE to;
        HRESULT hr;
        Variant out;
    } cases[] = {
        {Variant::I4(40000), VT_I2, DISP_E_OVERFLOW, {}},
        {Variant::I4(32767), VT_I2, S_OK, Variant::I2(32767)},
        {Variant::I4(-32768), VT_I2, S_OK, Variant::I2(-32768)},
        {Variant::I4(-32769), VT_I2, DISP_E_OVERFLOW, {}},
        {Variant::Str("15000"), VT_I2, S_OK, Variant::I2(15000)},
        {Variant::Str(" 12 "), VT_I4, S_OK, Variant::I4(12)},
        {Variant::Str("40000"), VT_I2, DISP_E_OVERFLOW, {}},
        {Variant::Str("abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {Variant::Str(""), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {Variant::Str("0x10"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {Variant::R8(2.5), VT_I4, S_OK, Variant::I4(2)}, // half to even
        {Variant::R8(3.5), VT_I4, S_OK, Variant::I4(4)},
        {Variant::R8(-2.5), VT_I2, S_OK, Variant::I2(-2)},
        {Variant::R8(NAN), VT_I2, DISP_E_OVERFLOW, {}}, // a script's 0/0
        {Variant::R8(NAN), VT_I4, DISP_E_OVERFLOW, {}},
        {Variant::R8(-INFINITY), VT_I4, DISP_E_OVERFLOW, {}},
        {Variant::Bool(true), VT_I4, S_OK, Variant::I4(-1)},
        {Variant::I4(5), VT_BOOL, S_OK, Variant::Bool(true)},
        {Variant::I4(0), VT_BOOL, S_OK, Variant::Bool(false)},
        {Variant::Str("TRUE"), VT_BOOL, S_OK, Variant::Bool(true)},
        {Variant::Str("false"), VT_BOOL, S_OK, Variant::Bool(false)},
        {Variant::Str("-1"), VT_BOOL, S_OK, Variant::Bool(true)},
        {Variant::Str("yes"), VT_BOOL, DISP_E_TYPEMISMATCH, {}},
        {Variant::I2(-7), VT_BSTR, S_OK, Variant::Str("-7")},
        {Variant::Bool(false), VT_BSTR, S_OK, Variant::Str("False")},
        {Variant::R8(0.1), VT_BSTR, S_OK, Variant::Str("0.1")},
        {Variant(), VT_I4, S_OK, Variant::I4(0)},
        {Variant(), VT_BSTR, S_OK, Variant::Str("")},
        {Variant::Null(), VT_I4, DISP_E_TYPEMISMATCH, {}},
    };
    int i = 0;
    for (const Case &c : cases) {
        // The row index, counting from 0, labels any failure so the bad row can be found in the
        // table.
        SCOPED_TRACE(i++);
        Variant out;
        EXPECT_EQ(VariantChangeType(&out, c.in, c.to), c.hr) << HResultName(c.hr);
        // A failed coercion's output is not checked, so only successful rows compare values.
        if (c.hr == S_OK) {
            EXPECT_EQ(out, c.out) << VariantToString(out);
        }
    }
    EXPECT_EQ(HResultName(DISP_E_OVERFLOW), "DISP_E_OVERFLOW");
    // A code with no known name prints as its hexadecimal value.
    EXPECT_EQ(HResultName(static_cast<HRESULT>(0x80040200)), "0x80040200");
}

namespace
{

// A small control with one property of each kind.
class TestCtrl : public COleControl
{
  public:
    // These fields are the storage the property rows' accessors return; readonly starts at 7,
    // which the read-only Fixed row reads back, and the Bool property Flag is held as an int32_t.
    int32_t number = 0, small = 0, flag = 0, readonly = 7;
    std::string text, secret, folder;
    int notified = 0;
    void OnFlagChanged() { notified++; }
    const DispatchMap &GetDispatchMap() const override;
    std::span<const EventDef> GetEventMap() const override;
    // The base class's exchange runs before the table's rows, which are exchanged in the order of
    // their persist positions.
    void DoPropExchange(CPropExchange *px) override
    {
        COleControl::DoPropExchange(px);
        GetDispatchMap().Exchange(*this, *px);
    }
};

// Numeric rows reach their field through word and text rows through text; persist sets the
// exchange order, and defNumber or defText is the value a reset or an unreadable saved entry
// gives. Small is typed Short but saved as a Long, Secret is saved as an empty string, Folder
// keeps its current value when nothing is saved for it, and Hidden shares c.text with Text.
const PropertyDef<TestCtrl> kDefs[] = {
    {.name = "Number",
     .dispid = 1,
     .type = VarKind::Long,
     .persist = 1,
     .defNumber = 443,
     .word = [](TestCtrl &c) -> int32_t & { return c.number; }},
    {.name = "Small",
     .dispid = 2,
     .type = VarKind::Short,
     .persist = 3,
     .persistAs = VarKind::Long,
     .defNumber = 15000,
     .word = [](TestCtrl &c) -> int32_t & { return c.small; }},
    {.name = "Flag",
     .dispid = 3,
     .type = VarKind::Bool,
     .access = PropAccess::Member,
     .persist = 2,
     .defNumber = 1,
     .word = [](TestCtrl &c) -> int32_t & { return c.flag; },
     .notify = &TestCtrl::OnFlagChanged},
    {.name = "Text",
     .dispid = 4,
     .type = VarKind::Text,
     .persist = 4,
     .defText = "admin",
     .text = [](TestCtrl &c) -> std::string & { return c.text; }},
    {.name = "Secret",
     .dispid = 5,
     .type = VarKind::Text,
     .persist = 5,
     .saveEmpty = true,
     .text = [](TestCtrl &c) -> std::string & { return c.secret; }},
    {.name = "Folder",
     .dispid = 6,
     .type = VarKind::Text,
     .persist = 6,
     .keepCurrent = true,
     .text = [](TestCtrl &c) -> std::string & { return c.folder; }},
    {.name = "Fixed",
     .dispid = 7,
     .type = VarKind::Long,
     .access = PropAccess::ReadOnly,
     .word = [](TestCtrl &c) -> int32_t & { return c.readonly; }},
    {.name = "Add",
     .dispid = 8,
     .type = VarKind::Long,
     .access = PropAccess::Method,
     .params = {VarKind::Long, VarKind::Bool},
     .call =
         [](TestCtrl &, const std::vector<Variant> &a) {
             // The arguments arrive already coerced to the declared kinds: "41" becomes 41 and
             // I4(3) becomes true, so the sum is 41 + 1 = 42.
             return Variant::I4(a[0].i4() + (a[1].boolVal() ? 1 : 0));
         }},
    {.name = "hWnd", .dispid = DISPID_HWND, .type = VarKind::Long, .access = PropAccess::Stock},
    {.name = "Hidden",
     .dispid = 9,
     .type = VarKind::Text,
     .access = PropAccess::PersistOnly,
     .persist = 7,
     .defText = "x.cgi",
     .text = [](TestCtrl &c) -> std::string & { return c.text; }},
};
const DispatchTable<TestCtrl> kTable{kDefs};
// FireEvent finds this entry by dispid 12002 and hands its sinks a Long and a Text argument.
const EventDef kEvents[] = {{"OnError", 12002, {VarKind::Long, VarKind::Text}}};

// Every TestCtrl returns the same static table.
const DispatchMap &TestCtrl::GetDispatchMap() const
{
    return kTable;
}
std::span<const EventDef> TestCtrl::GetEventMap() const
{
    return kEvents;
}

// v starts empty and is returned whatever the call's HRESULT; pass hr to learn whether the get
// succeeded.
Variant get(TestCtrl &c, const std::string &name, HRESULT *hr = nullptr)
{
    Variant v;
    const HRESULT h = c.InvokeByName(name, DISPATCH_PROPERTYGET, {}, &v);
    if (hr)
        *hr = h;
    return v;
}

// The value is passed as the only argument and no result is asked for.
HRESULT put(TestCtrl &c, const std::string &name, Variant v)
{
    return c.InvokeByName(name, DISPATCH_PROPERTYPUT, {std::move(v)}, nullptr);
}

} // namespace

TEST(Dispatch, NamesAndCoercionsTable)
{
    TestCtrl c;
    c.OnResetState();
    // The table holds ten rows but counts nine; the case rows below are put and then read back by
    // name, and lookup ignores case, so "number" and "SMALL" reach the Number and Small rows.
    EXPECT_EQ(kTable.Count(), 9u); // the persist-only row is not scriptable
    struct Case {
        const char *name;
        Variant value;
        HRESULT hr;
        Variant readback;
    } cases[] = {
        {"number", Variant::Str("80"), S_OK, Variant::I4(80)},
        {"SMALL", Variant::I4(40000), DISP_E_OVERFLOW, Variant::I2(15000)},
        {"Small", Variant::I4(32767), S_OK, Variant::I2(32767)},
        {"Flag", Variant::I4(5), S_OK, Variant::Bool(true)}, // normalised, read as TRUE
        {"Flag", Variant::Str("nonsense"), DISP_E_TYPEMISMATCH, Variant::Bool(true)},
        {"Text", Variant::I4(12), S_OK, Variant::Str("12")},
        {"Fixed", Variant::I4(99), S_OK, Variant::I4(7)}, // set ignored
        {"NoSuchThing", Variant::I4(1), DISP_E_UNKNOWNNAME, Variant()},
        {"Hidden", Variant::Str("y"), DISP_E_UNKNOWNNAME, Variant()},
        {"hwnd", Variant::I4(1), DISP_E_MEMBERNOTFOUND, Variant::I4(0)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Clearing the flag before each row makes IsModified reflect this row's put alone.
        c.SetModifiedFlag(FALSE);
        // The second put, in the failure message, runs only when the expectation fails, because
        // gtest evaluates streamed text only then.
        EXPECT_EQ(put(c, k.name, k.value), k.hr) << HResultName(put(c, k.name, k.value));
        if (k.hr == S_OK) {
            EXPECT_TRUE(c.IsModified());
        }
        HRESULT hr;
        Variant v = get(c, k.name, &hr);
        // Only unknown names skip the read-back; the stock hWnd rejects a put but still reads as
        // I4(0).
        if (k.hr != DISP_E_UNKNOWNNAME) {
            EXPECT_EQ(v, k.readback) << VariantToString(v);
        }
    }
    // Flag holds 1 because the put of 5 was stored normalised, and notified is 1 because neither
    // OnResetState nor the rejected "nonsense" put calls OnFlagChanged.
    EXPECT_EQ(c.flag, 1);
    EXPECT_EQ(c.notified, 1);
}

TEST(Dispatch, Methods)
{
    TestCtrl c;
    DISPID id = 0;
    ASSERT_EQ(c.GetIDOfName("ADD", &id), S_OK);
    Variant r;
    EXPECT_EQ(c.Invoke(id, DISPATCH_METHOD, {Variant::Str("41"), Variant::I4(3)}, &r), S_OK);
    EXPECT_EQ(r, Variant::I4(42));
    // Add declares two parameters, so one argument is refused before any coercion.
    EXPECT_EQ(c.Invoke(id, DISPATCH_METHOD, {Variant::I4(1)}, &r), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(c.Invoke(id, DISPATCH_METHOD, {Variant::Str("x"), Variant::I4(1)}, &r),
              DISP_E_TYPEMISMATCH);
    // A method row answers only DISPATCH_METHOD.
    EXPECT_EQ(c.Invoke(id, DISPATCH_PROPERTYGET, {}, &r), DISP_E_MEMBERNOTFOUND);
    // An unknown dispid gives DISP_E_MEMBERNOTFOUND; DISP_E_UNKNOWNNAME is for lookups by name.
    EXPECT_EQ(c.Invoke(4242, DISPATCH_METHOD, {}, &r), DISP_E_MEMBERNOTFOUND);
}

TEST(Dispatch, PropertyExchange)
{
    TestCtrl c;
    // Folder is set before loading and has no entry in the bag, which shows the keepCurrent rule.
    c.folder = "C:\\kept";
    PropertyBag bag;
    bag.Set("_Version", "393216");
    bag.Set("_ExtentX", "8467"); // 320 pixels
    bag.Set("_ExtentY", "6350"); // 240 pixels
    bag.Set("SMALL", "40000");   // persisted as a long, read back as its low 16 bits
    bag.Set("Flag", "0");
    bag.Set("Secret", "hunter2");
    bag.Set("Number", "bogus"); // not a number: the default
    c.LoadProperties(bag);
    EXPECT_EQ(c.number, 443);
    // 40000 - 65536 = -25536, the Short the getter returns.
    EXPECT_EQ(get(c, "Small"), Variant::I2(static_cast<int16_t>(40000 - 65536)));
    EXPECT_EQ(c.flag, 0);
    EXPECT_EQ(c.text, "x.cgi"); // the persist-only row comes after Text
    EXPECT_EQ(c.secret, "hunter2");
    EXPECT_EQ(c.folder, "C:\\kept"); // no saved value: keeps its current one
    int cx, cy;
    c.GetControlSize(&cx, &cy);
    EXPECT_EQ(cx, 320);
    EXPECT_EQ(cy, 240);
    PropertyBag saved = c.SaveProperties();
    std::string v;
    ASSERT_TRUE(saved.Get("Secret", &v));
    EXPECT_EQ(v, ""); // never saved in the clear
    ASSERT_TRUE(saved.Get("small", &v));
    // The saved text is 40000 again, not the -25536 the Short getter returns.
    EXPECT_EQ(v, "40000");
    ASSERT_TRUE(saved.Get("Folder", &v));
    EXPECT_EQ(v, "C:\\kept");
    // Order of the exchange follows the persisted positions.
    std::vector<std::string> names;
    // Entries starting with '_' are skipped so only the table's rows are compared.
    for (auto &[n, val] : saved.Items())
        if (n[0] != '_')
            names.push_back(n);
    // Flag, dispid 3 with persist 2, comes before Small, dispid 2 with persist 3, so the order
    // follows persist rather than dispid.
    EXPECT_EQ(names, (std::vector<std::string>{"Number", "Flag", "Small", "Text", "Secret",
                                               "Folder", "Hidden"}));
}

TEST(Dispatch, EventsReachEverySink)
{
    TestCtrl c;
    std::vector<std::string> got;
    // The returned id is what RemoveEventSink takes to detach this sink.
    int a = c.AddEventSink([&](const EventDef &e, const std::vector<Variant> &args) {
        got.push_back(std::string(e.name) + " " + VariantToString(args[0]) + " " +
                      VariantToString(args[1]));
    });
    c.FireEvent(12002, {Variant::I4(-5), Variant::Str("bad")});
    c.FireEvent(999); // not in the event map: nothing
    c.RemoveEventSink(a);
    c.FireEvent(12002, {Variant::I4(1), Variant::Str("x")});
    // Only the first fire reached the sink: dispid 999 matches no event, and the last fire came
    // after the sink was removed.
    EXPECT_EQ(got, std::vector<std::string>{"OnError -5 bad"});
}

TEST(Registration, ClassAndCategoriesRoundTrip)
{
    cam_test::TempRoot root;
    ControlClassInfo info;
    info.clsid = "{11111111-2222-3333-4444-555555555555}";
    info.progId = "Test.Ctrl.1";
    info.userTypeName = "Test Control";
    info.modulePath = "C:\\x\\test.ocx";
    // 0x20191 is 131473 in decimal, the text read back from MiscStatus\1.
    info.miscStatus = 0x20191;
    info.typeLib = "{AAAAAAAA-2222-3333-4444-555555555555}";
    info.verMajor = 6;
    ASSERT_TRUE(AfxOleRegisterControlClass(info));
    ASSERT_EQ(CreateComponentCategory(CATID_SafeForScripting, std::string(200, 'd')), S_OK);
    ASSERT_EQ(RegisterCLSIDInCategory(info.clsid, CATID_SafeForScripting), S_OK);
    std::string s;
    // The key is spelt "clsid" here and "CLSID" below, and both lookups succeed.
    ASSERT_TRUE(
        RegGetString(HKEY_CLASSES_ROOT, "clsid\\" + info.clsid + "\\MiscStatus\\1", "", &s));
    EXPECT_EQ(s, "131473");
    ASSERT_TRUE(RegGetString(HKEY_CLASSES_ROOT, "CLSID\\" + info.clsid + "\\Version", "", &s));
    // A verMajor of 6 is written as "6.0".
    EXPECT_EQ(s, "6.0");
    ASSERT_TRUE(RegGetString(HKEY_CLASSES_ROOT, "CLSID\\" + info.clsid + "\\InprocServer32",
                             "ThreadingModel", &s));
    EXPECT_EQ(s, "Apartment");
    ASSERT_TRUE(RegGetString(HKEY_CLASSES_ROOT,
                             std::string("Component Categories\\") + CATID_SafeForScripting, "409",
                             &s));
    // The 200-character description is stored cut to 127 characters.
    EXPECT_EQ(s.size(), 127u);
    EXPECT_TRUE(RegKeyExists(HKEY_CLASSES_ROOT, "CLSID\\" + info.clsid +
                                                    "\\Implemented Categories\\" +
                                                    CATID_SafeForScripting));
    EXPECT_EQ(UnRegisterCLSIDInCategory(info.clsid, CATID_SafeForScripting), S_OK);
    EXPECT_TRUE(AfxOleUnregisterClass(info.clsid, info.progId));
    // Unregistering removes both the CLSID key and the ProgID key.
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, "CLSID\\" + info.clsid));
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, info.progId));
    EXPECT_TRUE(AfxOleUnregisterClass(info.clsid, info.progId)); // twice is fine
}
