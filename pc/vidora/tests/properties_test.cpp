// The dispatch table and the persisted properties against a transcription
// of the interface as pages know it, and the accessors' behaviour.
#include "vidora_fixture.h"

#include <map>
#include <set>

using namespace vidora_test;

namespace
{

// One expected entry of the interface. `name` is looked up through `GetIDOfName`, and `id` through
// `Find`. The result is then compared against `type` and `access`, using the strings that
// `type_of` and `access_of` produce.
struct Row {
    const char *name;
    DISPID id;
    const char *type;   // long, short, BOOL, text, method
    const char *access; // get/set, member, get, method, stock
};

// The main table, written out as the interface documents it.
const Row kMain[] = {
    {"HttpsPort", 256, "long", "get/set"},
    {"HttpPort", 1, "long", "get/set"},
    {"MediaURL", 2, "text", "member"},
    {"MediaUsername", 3, "text", "get/set"},
    {"MediaPassword", 4, "text", "get/set"},
    {"RTSPStream", 5, "text", "get/set"},
    {"VFormat", 6, "short", "get"},
    {"VWidth", 7, "short", "get"},
    {"VHeight", 8, "short", "get"},
    {"VFPS", 9, "long", "get"},
    {"VDRate", 10, "long", "get"},
    {"AutoStart", 11, "BOOL", "member"},
    {"UIMode", 12, "BOOL", "member"},
    {"MDMode", 13, "BOOL", "member"},
    {"ROIMode", 74, "BOOL", "member"},
    {"StretchToFit", 14, "BOOL", "member"},
    {"EnableReconnect", 15, "BOOL", "member"},
    {"NetworkTimeout", 16, "short", "get/set"},
    {"VerticalFlip", 17, "BOOL", "get/set"},
    {"Mirror", 19, "BOOL", "get/set"},
    {"DisplayMessages", 73, "BOOL", "member"},
    {"MouseWheelZoom", 112, "BOOL", "member"},
    {"VideoSplPeriod", 72, "long", "member"},
    {"AudioUpload", 18, "BOOL", "get"},
    {"AudioTransmitURL", 70, "text", "get/set"},
    {"AudioFormat", 71, "text", "get/set"},
    {"Play", 100, "method", "method"},
    {"Stop", 101, "method", "method"},
    {"AudioTransmitStart", 102, "method", "method"},
    {"AudioTransmitStop", 103, "method", "method"},
    {"Language", 104, "text", "member"},
    {"AudioMode", 105, "BOOL", "get/set"},
    {"ShowFPS", 119, "BOOL", "get/set"},
    {"FullScreen", 106, "BOOL", "member"},
    {"RecordDir", 107, "text", "get/set"},
    {"SnapDir", 108, "text", "get/set"},
    {"Snap", 111, "method", "method"},
    {"StartRecord", 109, "method", "method"},
    {"StopRecord", 110, "method", "method"},
    {"EnableStastics", 113, "BOOL", "get/set"},
    {"Statistic", 114, "method", "method"},
    {"DigitalZoom", 115, "method", "method"},
    {"DigitalZoomInOut", 1000, "method", "method"},
    {"Volume", 116, "method", "method"},
    {"AboutBox", 117, "method", "method"},
    {"OCXVersion", 118, "text", "get"},
    {"ViewWidth", 257, "short", "member"},
    {"ViewHeight", 258, "short", "member"},
    {"hWnd", -515, "long", "stock"},
};

// ROI windows 1..10: X, Y, Width, Height, Enabled, Resizeable, Title.
const DISPID kRoi[10][7] = {
    {76, 77, 78, 79, 75, 85, 87},        {81, 82, 83, 84, 80, 86, 88},
    {201, 202, 203, 204, 200, 225, 230}, {206, 207, 208, 209, 205, 226, 231},
    {211, 212, 213, 214, 210, 227, 232}, {216, 217, 218, 219, 215, 228, 233},
    {221, 222, 223, 224, 220, 229, 234}, {236, 237, 238, 239, 235, 240, 241},
    {243, 244, 245, 246, 242, 247, 248}, {250, 251, 252, 253, 249, 254, 255},
};

// Builds the full expected list: the 49 `kMain` rows, plus 70 ROI rows (10 windows × 7 fields) and
// 50 motion rows (10 regions × 5 fields), for 169 rows in all.
std::vector<Row> transcription()
{
    // The generated rows point into these strings through `c_str()`. Because `clear()` runs on
    // every call, rows returned by an earlier call must not be used after a later one.
    static std::vector<std::string> names; // keeps the generated names alive
    names.clear();
    // Reserving 200 slots, more than the 120 names pushed, stops reallocation. Reallocation would
    // move the strings and leave the `c_str()` pointers already stored in `rows` dangling.
    names.reserve(200);
    std::vector<Row> rows(std::begin(kMain), std::end(kMain));
    const char *roi_fields[7] = {"X", "Y", "Width", "Height", "Enabled", "Resizeable", "Title"};
    const char *roi_types[7] = {"short", "short", "short", "short", "short", "BOOL", "text"};
    const char *roi_access[7] = {"get/set", "get/set", "get/set", "get/set",
                                 "get/set", "member",  "member"};
    // ROI windows are numbered from 1, so window n reads row n−1 of `kRoi`. For example, `ROI3_X`
    // takes `kRoi[2][0]`, which is 201.
    for (int n = 1; n <= 10; n++)
        for (int f = 0; f < 7; f++) {
            names.push_back("ROI" + std::to_string(n) + "_" + roi_fields[f]);
            rows.push_back({names.back().c_str(), kRoi[n - 1][f], roi_types[f], roi_access[f]});
        }
    const char *motion_fields[5] = {"X", "Y", "Width", "Height", "Enabled"};
    // Motion regions are numbered from 0, and their IDs are consecutive. Region n, field f gets 20
    // + 5n + f, so `Motion_M3_Width` is 20 + 15 + 2 = 37, and the whole block spans 20 to 69.
    for (int n = 0; n <= 9; n++)
        for (int f = 0; f < 5; f++) {
            names.push_back("Motion_M" + std::to_string(n) + "_" + motion_fields[f]);
            rows.push_back({names.back().c_str(), 20 + 5 * n + f, "short", "get/set"});
        }
    return rows;
}

// Methods report "method" whatever their type field holds. Every other entry reports the name of
// its variant kind, which must then match the `kMain` strings such as "short" or "BOOL".
std::string type_of(const PropertyDef<CVexorCtrl> &d)
{
    if (d.access == PropAccess::Method)
        return "method";
    return VarKindName(d.type);
}

std::string access_of(const PropertyDef<CVexorCtrl> &d)
{
    // Maps each access kind to the spelling used in the transcription. Any kind not listed falls
    // to "persist-only", a value no row expects, so such an entry reached by ID would fail the
    // comparison.
    switch (d.access) {
    case PropAccess::GetSet:
        return "get/set";
    case PropAccess::Member:
        return "member";
    case PropAccess::ReadOnly:
        return "get";
    case PropAccess::Method:
        return "method";
    case PropAccess::Stock:
        return "stock";
    default:
        return "persist-only";
    }
}

} // namespace

TEST(DispatchTable, MatchesTheInterface)
{
    const auto &table = vidora::VexorDispatchTable();
    std::vector<Row> rows = transcription();
    // The count is checked on both sides. A table with an extra entry fails here even though every
    // expected row is found.
    ASSERT_EQ(rows.size(), 169u);
    EXPECT_EQ(table.Count(), 169u);
    std::set<DISPID> ids;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // `insert(...).second` is false when the ID is already in the set, so this catches the
        // transcription itself giving two names one DISPID.
        EXPECT_TRUE(ids.insert(r.id).second) << "DISPID used twice";
        DISPID id;
        // Name lookup must succeed before the ID can be compared. `ASSERT` stops this row's checks
        // on failure rather than reading an unset `id`.
        ASSERT_EQ(table.GetIDOfName(r.name, &id), S_OK);
        EXPECT_EQ(id, r.id);
        // Lookup is checked in both directions: by name, then by the expected ID. This catches a
        // name that resolves correctly while the ID maps to a different entry.
        const auto *d = table.Find(r.id);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(type_of(*d), r.type);
        EXPECT_EQ(access_of(*d), r.access);
    }
    // With the size fixed at 7, each event must also be one of the seven named below, with the
    // given DISPID and parameter count.
    ASSERT_EQ(vidora::VexorEvents().size(), 7u);
    std::map<std::string, std::pair<DISPID, size_t>> events = {
        {"MsgOut", {101, 0}},
        {"OnConnected", {102, 0}},
        {"OnDisconnected", {103, 0}},
        {"OnLButtonDown", {12001, 3}},
        {"OnError", {12002, 2}},
        {"OnLButtonUp", {12003, 3}},
        {"OnLButtonDblClk", {12004, 3}},
    };
    for (const EventDef &e : vidora::VexorEvents()) {
        ASSERT_TRUE(events.count(e.name)) << e.name;
        EXPECT_EQ(e.dispid, events[e.name].first);
        EXPECT_EQ(e.params.size(), events[e.name].second);
    }
}

// The persisted properties in their order, with their defaults, as a
// container without saved data receives them.
TEST(DispatchTable, PersistedOrderAndDefaults)
{
    // Embeds a control with no saved data and lists what it would write out.
    cam_test::TempRoot root;
    Embedded e(320, 240, {}, false);
    PropertyBag saved = e.ctrl->SaveProperties();
    std::vector<std::pair<std::string, std::string>> items;
    // Keys starting with '_' are bookkeeping, such as `_Version`, which is checked separately
    // below. Only property names are compared in order.
    for (auto &kv : saved.Items())
        if (kv.first[0] != '_')
            items.push_back(kv);
    // The comparison is of the whole ordered vector, so both the order of saving and every default
    // text must match exactly.
    std::vector<std::pair<std::string, std::string>> expect = {
        {"HttpsPort", "443"},       {"HttpPort", "80"},    {"MediaURL", ""},
        {"MediaUsername", "admin"}, {"MediaPassword", ""}, {"RTSPStream", "UDP"},
        {"AutoStart", "0"},         {"UIMode", "0"},       {"MDMode", "0"},
        {"ROIMode", "0"},
    };
    for (int n = 1; n <= 10; n++)
        expect.push_back({"ROI" + std::to_string(n) + "_Resizeable", "0"});
    // Titles count from 0 while windows count from 1, so `ROI1_Title` defaults to "ROI 0".
    for (int n = 1; n <= 10; n++)
        expect.push_back({"ROI" + std::to_string(n) + "_Title", "ROI " + std::to_string(n - 1)});
    for (const auto &kv :
         std::vector<std::pair<std::string, std::string>>{{"StretchToFit", "-1"},
                                                          {"EnableReconnect", "0"},
                                                          {"VerticalFlip", "0"},
                                                          {"Mirror", "0"},
                                                          {"NetworkTimeout", "15000"}})
        expect.push_back(kv);
    for (int n = 1; n <= 10; n++)
        for (const char *f : {"X", "Y", "Width", "Height", "Enabled"})
            expect.push_back({"ROI" + std::to_string(n) + "_" + f, "0"});
    for (int n = 0; n <= 9; n++)
        for (const char *f : {"X", "Y", "Width", "Height", "Enabled"})
            expect.push_back({"Motion_M" + std::to_string(n) + "_" + f,
                              std::string(f) == "Enabled" ? "-1" : "0"});
    for (const auto &kv :
         std::vector<std::pair<std::string, std::string>>{{"AudioTransmitURL", ""},
                                                          {"AudioFormat", "32KADPCM"},
                                                          {"DisplayMessages", "-1"},
                                                          {"MouseWheelZoom", "-1"},
                                                          {"VideoSplPeriod", "300"},
                                                          {"Language", "English"},
                                                          {"AudioMode", "-1"},
                                                          {"ShowFPS", "-1"},
                                                          {"FullScreen", "0"},
                                                          {"SnapDir", ""},
                                                          {"RecordDir", ""},
                                                          {"EnableStastics", "-1"},
                                                          {"AudioCGI", "transmit.cgi"},
                                                          {"ViewWidth", "0"},
                                                          {"ViewHeight", "0"}})
        expect.push_back(kv);
    // 10 + 10 + 10 + 5 + 50 + 50 + 15 = 150 entries. `AudioCGI` is saved here even though scripts
    // cannot reach it by name.
    ASSERT_EQ(items.size(), 150u);
    EXPECT_EQ(items, expect);
    std::string version;
    ASSERT_TRUE(saved.Get("_Version", &version));
    // `6 << 16` is 393216, a major version of 6 in the high word with a minor version of 0.
    EXPECT_EQ(version, std::to_string(6 << 16)); // 6.0
}

TEST(Properties, FreshEmbeddingDefaults)
{
    cam_test::TempRoot root;
    Embedded e;
    struct Case {
        const char *name;
        Variant value;
    } cases[] = {
        {"MediaUsername", Variant::Str("admin")},
        {"RTSPStream", Variant::Str("UDP")},
        {"NetworkTimeout", Variant::I2(15000)},
        {"VideoSplPeriod", Variant::I4(300)},
        {"Language", Variant::Str("English")},
        {"HttpsPort", Variant::I4(443)},
        {"VFormat", Variant::I2(255)},
        {"VFPS", Variant::I4(0)},
        {"OCXVersion", Variant::Str("6,1,0,81")},
        {"AudioUpload", Variant::Bool(false)},
        {"StretchToFit", Variant::Bool(true)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(e.get(c.name), c.value) << c.name << " = " << VariantToString(e.get(c.name));
    for (int n = 0; n < 10; n++) {
        // A motion region reads back as I2(1) when enabled, while the saved text for it is "-1".
        EXPECT_EQ(e.get("Motion_M" + std::to_string(n) + "_Enabled"), Variant::I2(1));
        EXPECT_EQ(e.get("ROI" + std::to_string(n + 1) + "_Enabled"), Variant::I2(0));
        // Property names are matched without regard to case, so lowercase `roi1_title` reaches
        // `ROI1_Title`.
        EXPECT_EQ(e.get("roi" + std::to_string(n + 1) + "_title"),
                  Variant::Str("ROI " + std::to_string(n)));
    }
    // The default Language "English" selects the English resource key.
    EXPECT_EQ(e.ctrl->LanguageKey(), "ResourceEnglish.DLL");
}

// Cases run in order against one control, so later readbacks see earlier accepted puts. For
// example, the refused `MediaURL` puts read back the URL accepted just before them.
TEST(Properties, ScriptingRulesTable)
{
    cam_test::TempRoot root;
    Embedded e;
    struct Case {
        const char *name;
        Variant value;
        HRESULT hr;
        Variant readback;
    } cases[] = {
        {"NetworkTimeout", Variant::I4(40000), DISP_E_OVERFLOW, Variant::I2(15000)},
        {"NetworkTimeout", Variant::I4(32767), S_OK, Variant::I2(32767)},
        {"networktimeout", Variant::Str("20000"), S_OK, Variant::I2(20000)},
        {"VWidth", Variant::I4(9), S_OK, Variant::I2(0)}, // set ignored
        {"OCXVersion", Variant::Str("1"), S_OK, Variant::Str("6,1,0,81")},
        {"AudioUpload", Variant::Bool(true), S_OK, Variant::Bool(false)},
        {"FullScreen", Variant::Bool(true), S_OK, Variant::Bool(false)}, // no picture yet
        {"AutoStart", Variant::I4(7), S_OK, Variant::Bool(true)},
        {"HTTPPORT", Variant::Str("8080"), S_OK, Variant::I4(8080)},
        {"ROI3_X", Variant::I4(-5), S_OK, Variant::I2(-5)},
        {"Motion_M9_Enabled", Variant::I4(0), S_OK, Variant::I2(0)},
        {"NoSuchProperty", Variant::I4(1), DISP_E_UNKNOWNNAME, Variant()},
        {"AudioCGI", Variant::Str("x"), DISP_E_UNKNOWNNAME, Variant()},
        // Text that reaches a request line or header refuses control
        // characters (a CR/LF would start a header of the caller's own).
        {"MediaURL", Variant::Str("rtsp://cam/live.sdp"), S_OK,
         Variant::Str("rtsp://cam/live.sdp")},
        {"MediaURL", Variant::Str("rtsp://cam/x\r\nX-Injected: 1"), E_INVALIDARG,
         Variant::Str("rtsp://cam/live.sdp")},
        {"MediaURL", Variant::Str("rtsp://cam/x\ty"), E_INVALIDARG,
         Variant::Str("rtsp://cam/live.sdp")},
        {"MediaUsername", Variant::Str("ad\nmin"), E_INVALIDARG, Variant::Str("admin")},
        {"AudioTransmitURL", Variant::Str("http://cam/\r\n"), E_INVALIDARG, Variant::Str("")},
        {"AudioTransmitURL", Variant::Str("http://cam/a"), S_OK, Variant::Str("http://cam/a")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is cleared before each put so that each case's effect on it is seen alone.
        e.ctrl->SetModifiedFlag(FALSE);
        EXPECT_EQ(e.put(c.name, c.value), c.hr);
        // The modified flag follows the HRESULT and not the stored value. The ignored `VWidth` and
        // `OCXVersion` sets still return `S_OK` and still mark the control modified.
        EXPECT_EQ(e.ctrl->IsModified() != 0, c.hr == S_OK);
        // Unknown names are not read back because a get on them would fail too.
        if (c.hr != DISP_E_UNKNOWNNAME) {
            EXPECT_EQ(e.get(c.name), c.readback) << VariantToString(e.get(c.name));
        }
    }
    // The `HTTPPORT` case earlier set 8080, and the session's port field carries the same value.
    EXPECT_EQ(e.ctrl->session.httpPort, 8080); // the session's copy follows
    Variant r;
    // `Snap` returns Bool(true) and `AudioTransmitStart` returns I4(0) in this state.
    EXPECT_EQ(e.call("Snap", {}, &r), S_OK);
    EXPECT_EQ(r, Variant::Bool(true));
    EXPECT_EQ(e.call("DigitalZoomInOut", {Variant::I4(5)}), S_OK);
    EXPECT_EQ(e.call("AudioTransmitStart", {}, &r), S_OK);
    EXPECT_EQ(r, Variant::I4(0));
    // Calling `Statistic` with no arguments is refused with a parameter-count error.
    EXPECT_EQ(e.call("Statistic", {}), DISP_E_BADPARAMCOUNT);
    // The stock `hWnd` reads as the window handle cast to a signed 32-bit value.
    EXPECT_EQ(e.get("hWnd"), Variant::I4(static_cast<int32_t>(e.ctrl->m_hWnd)));
}

// A page's PARAM passes the same check as a script's put: a value with a
// control character is not taken (the default stands), so it is neither
// used nor saved back.
TEST(Properties, PageParamsWithControlCharactersAreRefusedAsPutRefusesThem)
{
    cam_test::TempRoot root;
    PropertyBag params;
    // Each of these four values holds a CR or LF, so each is refused at load and the property
    // keeps its default.
    params.Set("MediaURL", "rtsp://cam/live\r\nX-Inj: 1");
    params.Set("MediaUsername", "ad\nmin");
    params.Set("MediaPassword", "pa\rss");
    params.Set("AudioTransmitURL", "http://cam/\r\nX-Inj: 1");
    Embedded e(320, 240, params);
    EXPECT_EQ(e.get("MediaURL"), Variant::Str(""));
    EXPECT_EQ(e.get("MediaUsername"), Variant::Str("admin"));
    EXPECT_EQ(e.get("MediaPassword"), Variant::Str(""));
    EXPECT_EQ(e.get("AudioTransmitURL"), Variant::Str(""));
    PropertyBag saved = e.ctrl->SaveProperties();
    // No saved value, whether a default or one that came from a parameter, may contain CR or LF.
    for (const auto &[name, value] : saved.Items())
        EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << name;

    // Sound values load as they are.
    PropertyBag sound;
    // Values without control characters are taken unchanged, which shows that the refusal above
    // depends on their content.
    sound.Set("MediaURL", "rtsp://cam/live.sdp");
    sound.Set("MediaUsername", "viewer");
    Embedded f(320, 240, sound);
    EXPECT_EQ(f.get("MediaURL"), Variant::Str("rtsp://cam/live.sdp"));
    EXPECT_EQ(f.get("MediaUsername"), Variant::Str("viewer"));
}

// Saved data: a long NetworkTimeout reads back as its low 16 bits; the
// password is used but not written back; Language takes effect at the next
// exchange.
TEST(Properties, SavedDataRoundTrip)
{
    cam_test::TempRoot root;
    PropertyBag params;
    params.Set("NetworkTimeout", "40000");
    params.Set("MediaPassword", "s3cret");
    params.Set("Language", "German");
    params.Set("AudioCGI", "other.cgi");
    Embedded e(320, 240, params);
    // 40000 loads without an error, but reads as its low 16 bits: 40000 − 65536 = −25536.
    EXPECT_EQ(e.get("NetworkTimeout"), Variant::I2(-25536));
    EXPECT_EQ(e.get("MediaPassword"), Variant::Str("s3cret"));
    // `AudioCGI` cannot be set by script, yet a saved value for it is loaded.
    EXPECT_EQ(e.ctrl->audioCGI, "other.cgi");
    EXPECT_EQ(e.ctrl->LanguageKey(), "ResourceGerman.DLL");
    // The put succeeds, but the resource key is only recomputed during the next property exchange,
    // here `SaveProperties`.
    EXPECT_EQ(e.put("Language", Variant::Str("japanese")), S_OK);
    EXPECT_EQ(e.ctrl->LanguageKey(), "ResourceGerman.DLL"); // until the next exchange
    PropertyBag saved = e.ctrl->SaveProperties();
    // After the exchange, "japanese" in lowercase does not match the German or any listed key
    // spelling, so the key falls back to English.
    EXPECT_EQ(e.ctrl->LanguageKey(), "ResourceEnglish.DLL"); // case matters
    std::string v;
    ASSERT_TRUE(saved.Get("MediaPassword", &v));
    // The password loaded from saved data is used, but it is saved back as empty.
    EXPECT_EQ(v, "");
    ASSERT_TRUE(saved.Get("NetworkTimeout", &v));
    // The saved text is "40000", not the −25536 that a get returns.
    EXPECT_EQ(v, "40000");
    ASSERT_TRUE(saved.Get("SnapDir", &v));
    EXPECT_EQ(v, "C:\\Users\\viewer"); // the resolved folder is saved
}
