// The monitor control as a page uses it: properties, the chart it draws,
// and the worker against a scripted web server and against camweb.
#include "kinmap_fixture.h"

#include <cam_test/camweb_process.h>

#include <pcwin/inet.h>
#include <pcwin/input.h>

#include <chrono>
#include <tuple>

using namespace kinmap_test;
using kinmap::SharedThreshold;

namespace
{

constexpr COLORREF kRed = RGB(255, 0, 0), kBlue = RGB(0, 0, 255), kWhite = RGB(255, 255, 255);

// The chart's pixel as a COLORREF.
COLORREF pixel(const CKinmapCtrl &c, int x, int y)
{
    auto s = c.chart.Bitmap();
    if (!s)
        return CLR_INVALID;
    uint32_t p = s->at(x, y);
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}

// The last n samples' values and colours, oldest first.
std::vector<std::pair<double, COLORREF>> last_samples(const CKinmapCtrl &c, size_t n)
{
    const auto &s = c.chart.Series().samples;
    std::vector<std::pair<double, COLORREF>> out;
    for (size_t i = s.size() >= n ? s.size() - n : 0; i < s.size(); i++)
        out.emplace_back(s[i].value, s[i].color);
    return out;
}

std::string records(const std::vector<std::pair<int, int>> &group_level, const char *end)
{
    std::string s;
    for (auto [g, l] : group_level)
        s += "group=" + std::to_string(g) + ";level=" + std::to_string(l) + ";threshold=15" + end;
    return s;
}

} // namespace

TEST(KinmapParse, SplitLineAndTheStreamParser)
{
    struct Case {
        std::string text, first, rest;
        bool has_rest;
    } cases[] = {
        {"a\nb", "a", "b", true},     {"a\r\nb", "a", "b", true}, {"a\rb", "a", "b", true},
        {"a\n\nb", "a", "\nb", true}, {"abc", "abc", "", false},  {"", "", "", false},
    };
    for (const Case &c : cases) {
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back(0);
        char *rest = kinmap::SplitLine(buf.data());
        EXPECT_EQ(std::string(buf.data()), c.first) << c.text;
        EXPECT_EQ(rest != nullptr, c.has_rest) << c.text;
        if (rest) {
            EXPECT_EQ(std::string(rest), c.rest);
        }
    }

    kinmap::LevelStreamParser p;
    kinmap::LevelStreamParser::Record r{};
    auto feed = [&](const std::string &bytes) {
        std::vector<kinmap::LevelStreamParser::Record> got;
        for (char b : bytes)
            if (p.Push(b, &r))
                got.push_back(r);
        return got;
    };
    // A tail waits for its line end; CR LF gives one record.
    EXPECT_TRUE(feed("group=1;level=5;thr").empty());
    auto got = feed("eshold=9\r\ngroup=2;level=7;threshold=3;\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].group, 1);
    EXPECT_EQ(got[0].level, 5);
    EXPECT_EQ(got[0].threshold, 9);
    EXPECT_EQ(got[1].level, 7);
    // A run of text without a line end keeps only its newest 1023 bytes.
    got = feed(std::string(5000, 'x') + "group=4;level=1;threshold=2\n");
    EXPECT_TRUE(got.empty());
    got = feed(std::string(1000, 'x') + "\ngroup=4;level=1;threshold=2\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].group, 4);
}

// What the camera sends is read by the shared integer reader: a level and a
// threshold past 0..100 are held at the end they passed (the chart's line
// would otherwise be placed by a conversion of nonsense), and a number no
// integer holds is no record at all.
TEST(KinmapParse, LevelsAndThresholdsAreHeldWithinTheirRange)
{
    struct Case {
        const char *line;
        bool taken;
        int level, threshold;
    } cases[] = {
        {"group=1;level=40;threshold=60", true, 40, 60},
        {"group=1;level=140;threshold=4000000000", true, 100, 100},
        {"group=1;level=-5;threshold=-2147483649", true, 0, 0},
        {"group=1;level=5;threshold=99999999999999999999999", false, 0, 0},
        {"group=1;level=5;threshold=abc", false, 0, 0},
        {"group=1;level=5", false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        kinmap::LevelStreamParser p;
        kinmap::LevelStreamParser::Record r{};
        bool got = false;
        for (char b : std::string(c.line) + "\n")
            got = p.Push(b, &r) || got;
        EXPECT_EQ(got, c.taken);
        if (got) {
            EXPECT_EQ(r.level, c.level);
            EXPECT_EQ(r.threshold, c.threshold);
        }
    }

    // The list reply's ObjectSize likewise.
    kinmap::MotionThreadParam b;
    std::string reply = "Motion.M2.Name=Door\nMotion.M2.ObjectSize=3000000000\n";
    ASSERT_TRUE(kinmap::ParseListReply(&b, reply.data()));
    EXPECT_EQ(b.group.load(), 2);
    EXPECT_EQ(b.threshold.load(), 100);
    EXPECT_EQ(kinmap::SharedThreshold.load(), 100);
    EXPECT_EQ(b.WindowName(), "Door");
    kinmap::SharedThreshold = -1;
}

TEST(Kinmap, PropertiesAndWhatIsSaved)
{
    cam_test::TempRoot root;
    PropertyBag page;
    page.Set("Password", "fromthepage");
    page.Set("Group", "3");
    Embedded e(page);
    EXPECT_EQ(e.get("Username").bstr(), "admin");
    EXPECT_EQ(e.get("Password").bstr(), "fromthepage");
    EXPECT_EQ(e.get("HttpPort").i4(), 80);
    EXPECT_EQ(e.get("Group").i4(), 3);
    HRESULT hr;
    e.get("GeneralCGI", &hr);
    EXPECT_EQ(hr, DISP_E_UNKNOWNNAME);

    struct Case {
        const char *name;
        Variant in;
        int32_t want; // for numbers
        bool marks;
    } cases[] = {
        {"HttpPort", Variant::I4(8081), 8081, false},
        {"Group", Variant::I4(0x12345), 0x2345, false},
        {"Group", Variant::I4(0x18000), -32768, false},
        {"Group", Variant::Str("7"), 7, false},
        {"Host", Variant::Str("cam.local"), 0, true},
        {"WindowName", Variant::Str("Gate"), 0, true},
    };
    for (const Case &c : cases) {
        e.ctrl->SetModifiedFlag(FALSE);
        ASSERT_EQ(e.put(c.name, c.in), S_OK) << c.name;
        EXPECT_EQ(e.ctrl->IsModified() != 0, c.marks) << c.name;
        if (c.in.vt() != VT_BSTR || c.want) {
            EXPECT_EQ(e.get(c.name).i4(), c.want) << c.name;
        }
    }
    EXPECT_EQ(e.ctrl->block.WindowName(), "Gate");

    PropertyBag saved = e.ctrl->SaveProperties();
    std::vector<std::string> names;
    for (auto &[n, v] : saved.Items())
        if (n[0] != '_')
            names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"Username", "Password", "Host", "WindowName",
                                               "HttpPort", "Group", "GeneralCGI", "MotionCGI"}));
    std::string v;
    saved.Get("Password", &v);
    EXPECT_EQ(v, "");
    saved.Get("Group", &v);
    EXPECT_EQ(v, "7");
    saved.Get("MotionCGI", &v);
    EXPECT_EQ(v, "kinmap.cgi");
}

TEST(Kinmap, ChartGeometryThresholdAndColours)
{
    cam_test::TempRoot root;
    Embedded e;
    CKinmapCtrl &c = *e.ctrl;
    // Connect's start: 200 white empty samples (the worker fails at once on
    // a port nothing listens on, which does not matter here).
    for (int i = 0; i < 200; i++)
        c.chart.AddValue("", kWhite, true, 0);

    SharedThreshold = -1;
    c.AddLevel(30); // no threshold known: red
    SharedThreshold = 50;
    c.AddLevel(30);  // blue
    c.AddLevel(100); // red, full height
    c.AddLevel(50);  // at the threshold: blue
    c.AddLevel(0);
    c.AddLevel(0);
    auto last = last_samples(c, 6);
    EXPECT_EQ(last[0].second, kRed);
    EXPECT_EQ(last[1].second, kBlue);
    EXPECT_EQ(last[2].second, kRed);
    EXPECT_EQ(last[3].second, kBlue);
    ASSERT_EQ(c.chart.Series().samples.size(), 200u);

    // Sample i lands in column i + 1: the level-100 sample (index 196) in
    // column 197, from y = 0 (under the frame) to 179. The 30 one before
    // it: 54 pixels high, ending at 179.
    EXPECT_EQ(pixel(c, 197, 1), kRed);
    EXPECT_EQ(pixel(c, 197, 179), kRed);
    EXPECT_NE(pixel(c, 197, 180), kRed);
    EXPECT_EQ(pixel(c, 196, 179), kBlue);
    EXPECT_EQ(pixel(c, 196, 180 - 54), kBlue);
    EXPECT_EQ(pixel(c, 196, 180 - 56), kWhite);
    // The threshold line (50 -> y 89), black across; the grid in grey.
    EXPECT_EQ(pixel(c, 20, 89), RGB(0, 0, 0));
    EXPECT_EQ(pixel(c, 33, 40), RGB(205, 205, 205));  // column 3 of 11 pixels
    EXPECT_EQ(pixel(c, 40, 170), RGB(205, 205, 205)); // row 179 - 9
    EXPECT_EQ(pixel(c, 40, 171), kWhite);
    EXPECT_EQ(pixel(c, 0, 199), RGB(155, 155, 155)); // the frame

    // Without a threshold no line is drawn: the grid row shows there.
    SharedThreshold = -1;
    c.chart.Draw();
    EXPECT_EQ(pixel(c, 20, 89), RGB(205, 205, 205));
}

// The chart holds the mouse while the pointer is over its bitmap and lets go
// as it leaves; a capture some other window holds is not its to release.
TEST(Kinmap, ChartHoldsTheMouseWhileThePointerIsOverIt)
{
    cam_test::TempRoot root;
    Embedded e;
    CKinmapCtrl &c = *e.ctrl;
    c.chart.AddValue("", kWhite, true, 0); // draws the 200 x 200 bitmap
    ReleaseCapture();
    struct Move {
        int x, y;
        bool held;
    } moves[] = {
        {10, 10, true}, {199, 199, true}, {200, 10, false}, {-1, 10, false},
        {0, 0, true},   {10, 200, false}, {10, -30, false},
    };
    for (const Move &m : moves) {
        SCOPED_TRACE(std::to_string(m.x) + "," + std::to_string(m.y));
        SendMessage(c.chart.m_hWnd, WM_MOUSEMOVE, 0,
                    MAKELPARAM(static_cast<WORD>(m.x), static_cast<WORD>(m.y)));
        EXPECT_EQ(GetCapture() == c.chart.m_hWnd, m.held);
    }
    SetCapture(c.m_hWnd);
    SendMessage(c.chart.m_hWnd, WM_MOUSEMOVE, 0, MAKELPARAM(250, 10));
    EXPECT_EQ(GetCapture(), c.m_hWnd);
    ReleaseCapture();
}

class KinmapWorker : public ::testing::Test
{
  protected:
    cam_test::TempRoot root;
};

TEST_F(KinmapWorker, ChartsEveryRecordFraming)
{
    struct Framing {
        const char *what;
        std::vector<std::string> segments;
    };
    std::vector<std::pair<int, int>> recs = {{2, 5}, {2, 40}, {3, 60}, {2, 15}, {2, 140}};
    auto bytes = [](const std::string &s) {
        std::vector<std::string> v;
        for (char c : s)
            v.emplace_back(1, c);
        return v;
    };
    Framing framings[] = {
        {"LF", {records(recs, "\n")}},
        {"CRLF", {records(recs, "\r\n")}},
        {";LF", {records(recs, ";\n")}},
        {"byte by byte", bytes(records(recs, "\n"))},
        {"split records",
         {"group=2;level=5;thre", "shold=15\ngroup=2;lev",
          "el=40;threshold=15\ngroup=3;level=60;threshold=15\ngroup=2;level=15;",
          "threshold=15\ngroup=2;level=140;threshold=15\n"}},
    };
    for (const Framing &f : framings) {
        SCOPED_TRACE(f.what);
        MotionPeer peer;
        peer.segments = f.segments;
        peer.start();
        PropertyBag page = page_for(peer.port());
        page.Set("Group", "2");
        page.Set("Password", "pw");
        Embedded e(page);
        ASSERT_EQ(e.connect(), 0);
        EXPECT_EQ(e.caption(), "Connect to 127.0.0.1");
        ASSERT_TRUE(e.pump_until([&] { return e.ctrl->levelRecords == 4; }));
        EXPECT_EQ(e.caption(), "Door");
        EXPECT_EQ(SharedThreshold.load(), 15);
        auto last = last_samples(*e.ctrl, 4);
        EXPECT_EQ(last, (std::vector<std::pair<double, COLORREF>>{
                            {5, kBlue}, {40, kRed}, {15, kBlue}, {100, kRed}}));
        // The threshold line of 15 sits at y = 180 - 27.5, truncated.
        EXPECT_EQ(pixel(*e.ctrl, 20, 152), RGB(0, 0, 0));
        auto req = peer.requests();
        ASSERT_EQ(req.size(), 2u);
        EXPECT_EQ(req[0].substr(0, req[0].find("\r\n")),
                  "GET /param.cgi?action=list&group=Motion.M2 HTTP/1.1");
        EXPECT_NE(req[0].find("Authorization: Basic YWRtaW46cHc=\r\n"), std::string::npos);
        EXPECT_NE(req[0].find("User-Agent: TOVIN\r\n"), std::string::npos);
        EXPECT_EQ(req[1].substr(0, req[1].find("\r\n")), "GET /motion/kinmap.cgi?group=2 HTTP/1.1");
        e.disconnect();
        EXPECT_EQ(e.caption(), "");
        EXPECT_EQ(SharedThreshold.load(), -1);
        EXPECT_FALSE(e.ctrl->HasWorker());
    }
}

TEST_F(KinmapWorker, ReportsWhatWentWrong)
{
    struct Case {
        const char *what;
        std::string listReply;
        const char *caption;
    } cases[] = {
        {"tiny list", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab\n", "No window defined"},
        {"refused in the body",
         "HTTP/1.1 200 OK\r\nContent-Length: 24\r\n\r\nError: 401 Unauthorized\n", "Unauthorized"},
        {"status 401", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\n\r\ndenied",
         "Unauthorized"},
        {"nothing sent back", "", "No response"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MotionPeer peer;
        peer.listReply = c.listReply;
        peer.start();
        PropertyBag page = page_for(peer.port());
        Embedded e(page);
        ASSERT_EQ(e.connect(), 0);
        ASSERT_TRUE(e.pump_until([&] { return !e.ctrl->HasWorker(); }));
        EXPECT_EQ(e.caption(), c.caption);
    }

    // A server that is not there.
    Embedded e(page_for(cam_test::free_port()));
    ASSERT_EQ(e.connect(), 0);
    ASSERT_TRUE(e.pump_until([&] { return !e.ctrl->HasWorker(); }));
    EXPECT_EQ(e.caption(), "No response");

    // Hosts that could reach somewhere else are refused before anything starts.
    for (const char *host : {"", "cam host", "a/b", "cam:80", "x@y"}) {
        e.put("Host", Variant::Str(host));
        EXPECT_EQ(e.connect(), -1) << host;
        EXPECT_FALSE(e.ctrl->HasWorker());
    }
    e.put("Host", Variant::Str(std::string(64, 'a')));
    EXPECT_EQ(e.connect(), -1);
    e.put("Host", Variant::Str(std::string(63, 'a')));
    EXPECT_EQ(e.connect(), 0);
}

TEST_F(KinmapWorker, OtherGroupsMoveTheThresholdOnly)
{
    MotionPeer peer;
    peer.segments = {"group=2;level=20;threshold=15\n", "group=4;level=90;threshold=50\n",
                     "group=2;level=30;threshold=15\n"};
    peer.start();
    PropertyBag page = page_for(peer.port());
    page.Set("Group", "2");
    page.Set("WindowName", "Yard");
    Embedded e(page);
    // The list reply names the window: its name wins over the property.
    ASSERT_EQ(e.connect(), 0);
    ASSERT_TRUE(e.pump_until([&] { return e.ctrl->levelRecords == 2; }));
    EXPECT_EQ(e.caption(), "Door");
    auto last = last_samples(*e.ctrl, 2);
    EXPECT_EQ(last[0].first, 20);
    EXPECT_EQ(last[1].first, 30);
    // Between the two, the other group's record set the threshold to 50 and
    // then the second record of group 2 set it back.
    EXPECT_EQ(SharedThreshold.load(), 15);
}

TEST_F(KinmapWorker, DisconnectStopsABlockedReadAtOnce)
{
    MotionPeer peer; // the stream sends nothing and stays open
    peer.start();
    PropertyBag page = page_for(peer.port());
    Embedded e(page);
    ASSERT_EQ(e.connect(), 0);
    ASSERT_TRUE(e.pump_until([&] { return peer.requests().size() == 2; }));
    // Twice: Connect again stops the first worker before it starts the second.
    ASSERT_TRUE(e.pump_until([&] { return peer.requests().size() == 2; }));
    ASSERT_EQ(e.connect(), 0);
    ASSERT_TRUE(e.pump_until([&] { return peer.requests().size() == 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    e.disconnect();
    auto took = std::chrono::steady_clock::now() - start;
    // Well below the 10 s the read would wait for data (a loaded machine
    // gets a generous margin over the intended 100 ms).
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_FALSE(e.ctrl->HasWorker());
}

TEST_F(KinmapWorker, DestroyingTheControlStopsItsWorker)
{
    MotionPeer peer;
    peer.start();
    int threads = count_entries("/proc/self/task");
    {
        PropertyBag page = page_for(peer.port());
        Embedded e(page);
        ASSERT_EQ(e.connect(), 0);
        ASSERT_TRUE(e.pump_until([&] { return peer.requests().size() == 2; }));
        EXPECT_EQ(count_entries("/proc/self/task"), threads + 1);
    }
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
}

// ---- against camweb --------------------------------------------------------------

class KinmapCamweb : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        web = std::make_unique<camweb_test::CamwebProcess>(root);
        ASSERT_GT(web->port(), 0);
        nvram_set("Motion.M2.Name", "Door");
        nvram_set("Motion.M2.ObjectSize", "15");
        page = page_for(web->port());
        page.Set("Group", "2");
        page.Set("Password", "secret");
    }
    cam_test::TempRoot root;
    std::unique_ptr<camweb_test::CamwebProcess> web;
    PropertyBag page;
};

TEST_F(KinmapCamweb, FiveHundredRecordsAtFiftyASecond)
{
    Embedded e(page);
    ASSERT_EQ(e.connect(), 0);
    // The stream is open once a record written now reaches the chart.
    ASSERT_TRUE(e.pump_until([&] {
        web->md_write("m=2,s=80,o=15,l=1,r=0\n");
        return e.ctrl->levelRecords > 0;
    }));
    EXPECT_EQ(e.caption(), "Door");
    // What was written while waiting has all arrived after a quiet moment.
    e.pump_until([] { return false; }, 300);
    uint64_t before = e.ctrl->levelRecords;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 500; i++) {
        // Frames of two windows; window 3's lines never reach this client.
        web->md_write("m=2,s=80,o=15,l=" + std::to_string(i % 30) +
                      ",r=0\nm=3,s=80,o=15,l=99,r=1\n");
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
        PumpPending();
    }
    // Every record arrives; on a loaded machine the chart may trail the
    // writer, so the wait lasts while records keep coming.
    for (uint64_t seen = 0; e.ctrl->levelRecords < before + 500;) {
        seen = e.ctrl->levelRecords;
        ASSERT_TRUE(e.pump_until([&] {
            return e.ctrl->levelRecords >= before + 500 || e.ctrl->levelRecords > seen;
        })) << "stuck at "
            << seen - before << " of 500 records";
    }
    e.pump_until([] { return false; }, 200);
    EXPECT_EQ(e.ctrl->levelRecords, before + 500);
    auto last = last_samples(*e.ctrl, 30);
    for (int i = 0; i < 30; i++) {
        int level = (470 + i) % 30;
        EXPECT_EQ(last[i].first, level);
        EXPECT_EQ(last[i].second, level > 15 ? kRed : kBlue);
    }
}

TEST_F(KinmapCamweb, WrongPasswordIsUnauthorized)
{
    page.Set("Password", "wrong");
    Embedded e(page);
    ASSERT_EQ(e.connect(), 0);
    ASSERT_TRUE(e.pump_until([&] { return !e.ctrl->HasWorker(); }));
    EXPECT_EQ(e.caption(), "Unauthorized");
    // A window the store does not have.
    e.put("Password", Variant::Str("secret"));
    e.put("Group", Variant::I4(12));
    ASSERT_EQ(e.connect(), 0);
    ASSERT_TRUE(e.pump_until([&] { return !e.ctrl->HasWorker(); }));
    EXPECT_EQ(e.caption(), "No window defined");
}

TEST_F(KinmapCamweb, ConnectDisconnectCyclesLeaveNothingBehind)
{
    Embedded e(page);
    // One cycle first, so what is made once per process is there.
    ASSERT_EQ(e.connect(), 0);
    e.disconnect();
    int threads = count_entries("/proc/self/task");
    int fds = count_entries("/proc/self/fd");
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(e.connect(), 0);
        // Every few cycles the stream is reached before the disconnect.
        if (i % 10 == 0) {
            ASSERT_TRUE(e.pump_until([&] {
                web->md_write("m=2,s=80,o=15,l=3,r=0\n");
                return e.ctrl->chart.GetCaption() == "Door";
            }));
        }
        e.disconnect();
    }
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
    EXPECT_EQ(pcwin::InternetHandleCount(), 0);
}

TEST(KinmapModule, RegistersAndUnregisters)
{
    cam_test::TempRoot root;
    const std::string cls = std::string("CLSID\\") + kinmap::kControlClsid;
    ASSERT_EQ(kinmap::DllRegisterServer(), S_OK);
    std::string s;
    ASSERT_TRUE(RegGetString(HKEY_CLASSES_ROOT, cls, "", &s));
    EXPECT_EQ(s, "Kinmap Control");
    ASSERT_TRUE(RegGetString(HKEY_CLASSES_ROOT, "KINMAP.KinmapCtrl.1\\CLSID", "", &s));
    EXPECT_EQ(s, kinmap::kControlClsid);
    ASSERT_TRUE(RegGetString(HKEY_CLASSES_ROOT, cls + "\\MiscStatus\\1", "", &s));
    EXPECT_EQ(s, "131473"); // 0x20191
    ASSERT_TRUE(RegGetString(HKEY_CLASSES_ROOT, cls + "\\InprocServer32", "ThreadingModel", &s));
    EXPECT_EQ(s, "Apartment");
    // The server is the control's own library, not the layer's.
    ASSERT_TRUE(RegGetString(HKEY_CLASSES_ROOT, cls + "\\InprocServer32", "", &s));
    EXPECT_TRUE(s.ends_with("/libkinmap.so")) << s;
    ASSERT_TRUE(RegGetString(HKEY_CLASSES_ROOT,
                             std::string("TypeLib\\") + kinmap::kTypeLibId + "\\1.0\\0\\win32", "",
                             &s));
    EXPECT_TRUE(s.ends_with("/libkinmap.so")) << s;
    ASSERT_TRUE(RegGetString(HKEY_CLASSES_ROOT,
                             std::string("TypeLib\\") + kinmap::kTypeLibId + "\\1.0", "", &s));
    EXPECT_EQ(s, "KinmapLib");
    ASSERT_TRUE(
        RegGetString(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kinmap::kPropPageClsid, "", &s));
    EXPECT_EQ(s, "Kinmap Property Page");
    for (const char *cat : {CATID_SafeForScripting, CATID_SafeForInitializing})
        EXPECT_TRUE(RegKeyExists(HKEY_CLASSES_ROOT, cls + "\\Implemented Categories\\" + cat));

    ASSERT_EQ(kinmap::DllUnregisterServer(), S_OK);
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, cls));
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, "KINMAP.KinmapCtrl.1"));
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, std::string("TypeLib\\") + kinmap::kTypeLibId));
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kinmap::kPropPageClsid));
}

// The type library the control hands out is the registered one: both
// dispinterfaces, without members. Its one property page is "General",
// dialog 200, with nothing on it, made by the module's page factory.
TEST(KinmapModule, TheTypeLibraryAndThePropertyPage)
{
    cam_test::TempRoot root;
    Embedded e;
    std::shared_ptr<const TypeLib> lib;
    EXPECT_EQ(e.ctrl->GetTypeLib(0x409, &lib), TYPE_E_LIBNOTREGISTERED);
    ASSERT_EQ(kinmap::DllRegisterServer(), S_OK);
    ASSERT_EQ(e.ctrl->GetTypeLib(0x409, &lib), S_OK);
    EXPECT_EQ(lib->name, "KinmapLib");
    EXPECT_EQ(lib->libid, kinmap::kTypeLibId);
    EXPECT_EQ(lib->major, 1);
    EXPECT_EQ(lib->minor, 0);
    for (auto [name, iid, events] : {std::tuple{"_DKinmap", kinmap::kDispatchIid, false},
                                     std::tuple{"_DKinmapEvents", kinmap::kEventsIid, true}}) {
        SCOPED_TRACE(name);
        const TypeInfo *info = lib->Find(name);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->iid, iid);
        EXPECT_EQ(info->events, events);
        EXPECT_TRUE(info->members.empty());
    }
    ASSERT_EQ(kinmap::DllUnregisterServer(), S_OK);
    EXPECT_EQ(e.ctrl->GetTypeLib(0x409, &lib), TYPE_E_LIBNOTREGISTERED);

    const std::vector<std::string> pages = e.ctrl->GetPropPageIDs();
    ASSERT_EQ(pages, std::vector<std::string>{kinmap::kPropPageClsid});
    EXPECT_FALSE(kinmap::CreatePropertyPage(kinmap::kControlClsid));
    auto page = kinmap::CreatePropertyPage(pages[0]);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->GetClassID(), kinmap::kPropPageClsid);
    EXPECT_EQ(page->GetPageCaption(), "General");
    EXPECT_EQ(page->Template().id, 200);
    EXPECT_TRUE(page->Template().items.empty());
    std::string title;
    SetModalDialogHook([&](CDialog &d) {
        title = d.GetWindowText();
        return IDOK;
    });
    EXPECT_EQ(page->DoModal(), IDOK);
    SetModalDialogHook(nullptr);
    EXPECT_EQ(title, "General");
}
