// Windows, message queues across threads and timers on the injected clock.
#include <pcwin/afx.h>
#include <pcwin/host.h>
#include <pcwin/input.h>
#include <pcwin/tracker.h>
#include <pcwin/win32.h>

#include <cam_test/util.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace pcwin;

namespace
{

struct Seen {
    std::mutex mu;
    std::vector<UINT> msgs;
    std::vector<DWORD> threads;
    void add(UINT m)
    {
        std::lock_guard lk(mu);
        msgs.push_back(m);
        threads.push_back(GetCurrentThreadId());
    }
    std::vector<UINT> list()
    {
        std::lock_guard lk(mu);
        return msgs;
    }
};
Seen *g_seen = nullptr;

LRESULT recording_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    if (g_seen && msg >= WM_APP)
        g_seen->add(msg);
    if (msg == WM_APP + 1)
        return static_cast<LRESULT>(wp + lp); // a result the sender can check
    if (msg == WM_APP + 5)                    // asks the window wp (of another thread) for a sum
        return SendMessage(static_cast<HWND>(wp), WM_APP + 1, 20, 22);
    if (msg == WM_TIMER && g_seen)
        g_seen->add(WM_TIMER);
    return DefWindowProc(h, msg, wp, lp);
}

HWND make_window(int cx = 100, int cy = 50)
{
    WNDCLASS wc;
    wc.className = "TestWnd";
    wc.lpfnWndProc = recording_proc;
    RegisterClass(wc);
    return CreateWindowEx(0, "testwnd", "", 0, 0, 0, cx, cy, 0, 0, nullptr);
}

class CoreTest : public ::testing::Test
{
  protected:
    void SetUp() override { g_seen = &seen; }
    void TearDown() override
    {
        g_seen = nullptr;
        SetClock(nullptr);
    }
    Seen seen;
};

} // namespace

// The owner thread handles a message sent from another thread only inside
// its own GetMessage/PeekMessage; the sender blocks until then and gets the
// procedure's result.
TEST_F(CoreTest, SendMessageAcrossThreadsIsHandledInsideGetMessage)
{
    HWND h = make_window();
    DWORD ui = GetCurrentThreadId();
    std::atomic<LRESULT> result{-1};
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        result = SendMessage(h, WM_APP + 1, 40, 2);
        returned = true;
    });
    // Not handled while the owner does not look at its queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(seen.list().empty());
    // A posted message is queued behind; GetMessage handles the sent one
    // first, inside the call, and returns the posted one.
    PostMessage(h, WM_APP + 2, 0, 0);
    MSG m;
    ASSERT_EQ(GetMessage(&m, 0, 0, 0), TRUE);
    EXPECT_EQ(m.message, WM_APP + 2);
    sender.join();
    EXPECT_EQ(result.load(), 42);
    ASSERT_EQ(seen.list().size(), 1u);
    EXPECT_EQ(seen.threads[0], ui); // handled on the window's own thread
    DestroyWindow(h);
}

// Cases of the cross-thread calls: what the caller gets back and when.
TEST_F(CoreTest, SendVariantsTable)
{
    HWND h = make_window();
    struct Case {
        const char *what;
        bool notify;
        bool same_thread;
        LRESULT expect;
    } cases[] = {
        {"SendMessage on the owner thread calls at once", false, true, 42},
        {"SendNotifyMessage on the owner thread calls at once", true, true, TRUE},
        {"SendNotifyMessage across threads returns before handling", true, false, TRUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        seen.msgs.clear();
        seen.threads.clear();
        LRESULT r = 0;
        if (c.same_thread) {
            r = c.notify ? SendNotifyMessage(h, WM_APP + 1, 40, 2)
                         : SendMessage(h, WM_APP + 1, 40, 2);
            EXPECT_EQ(seen.list().size(), 1u);
        } else {
            std::thread t([&] { r = SendNotifyMessage(h, WM_APP + 1, 40, 2); });
            t.join();
            EXPECT_TRUE(seen.list().empty());
            EXPECT_EQ(PumpPending(), 0); // handled inside, nothing dispatched
            EXPECT_EQ(seen.list().size(), 1u);
        }
        EXPECT_EQ(r, c.expect);
    }
    DestroyWindow(h);
}

// Two threads sending to each other's windows do not deadlock: a thread
// waiting for its answer handles what is sent to it meanwhile.
TEST_F(CoreTest, NestedSendsBetweenTwoThreads)
{
    HWND ui_wnd = make_window();
    std::atomic<LRESULT> got{0};
    std::thread worker([&] {
        HWND mine = make_window();
        // The UI window's handler sends back to this thread's window while
        // this thread still waits for its own answer.
        got = SendMessage(ui_wnd, WM_APP + 5, mine, 0);
        DestroyWindow(mine);
    });
    ASSERT_TRUE(cam_test::wait_until([&] {
        PumpPending();
        return got.load() == 42;
    }));
    worker.join();
    DestroyWindow(ui_wnd);
}

// A thread that ends leaves no sender waiting for it.
TEST_F(CoreTest, SendToWindowOfEndedThreadReturns)
{
    HWND h = 0;
    std::thread t([&] { h = make_window(); });
    t.join();
    EXPECT_EQ(SendMessage(h, WM_APP + 1, 1, 1), 0);
    EXPECT_FALSE(PostMessage(h, WM_APP + 1, 1, 1));
    DestroyWindow(h);
}

// Timers fire from the injected clock only: each period that has passed when
// the loop looks gives one WM_TIMER, however many periods were missed.
TEST_F(CoreTest, TimersOnTheInjectedClockTable)
{
    ManualClock clock;
    SetClock(&clock);
    HWND h = make_window();
    ASSERT_EQ(SetTimer(h, 7, 1000, nullptr), 7u);
    struct Step {
        int64_t advance_ms;
        int expect_timers;
    } steps[] = {
        {0, 0},    {999, 0}, {1, 1}, // due at 1000
        {500, 0},  {500, 1},         // next due at 2000
        {5000, 1},                   // a late loop sees one, not five
        {999, 0},  {1, 1},
    };
    int i = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(i++);
        clock.advance(s.advance_ms);
        seen.msgs.clear();
        int n = 0;
        MSG m;
        while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
            if (m.message == WM_TIMER) {
                EXPECT_EQ(m.wParam, 7u);
                n++;
            }
            DispatchMessage(&m);
        }
        EXPECT_EQ(n, s.expect_timers);
    }
    EXPECT_TRUE(KillTimer(h, 7));
    clock.advance(10000);
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE))
        EXPECT_NE(m.message, WM_TIMER);
    EXPECT_FALSE(KillTimer(h, 7));
    DestroyWindow(h);
}

namespace
{
ManualClock *g_busy_clock = nullptr;
int g_busy_ticks = 0, g_second_ticks = 0;
LRESULT busy_timer_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_TIMER && wp == 1) {
        g_busy_ticks++;
        g_busy_clock->advance(20); // its work outlasts its 15 ms period
        return 0;
    }
    if (msg == WM_TIMER && wp == 2) {
        g_second_ticks++;
        return 0;
    }
    return DefWindowProc(h, msg, wp, lp);
}
} // namespace

// A 15 ms timer whose handler takes 20 ms is always due again; the 1 s timer
// beside it still fires once a second, and the busy one keeps running.
TEST_F(CoreTest, BusyTimerDoesNotStarveASlowOne)
{
    ManualClock clock;
    SetClock(&clock);
    g_busy_clock = &clock;
    g_busy_ticks = g_second_ticks = 0;
    WNDCLASS wc;
    wc.className = "BusyTimerWnd";
    wc.lpfnWndProc = busy_timer_proc;
    RegisterClass(wc);
    HWND h = CreateWindowEx(0, "BusyTimerWnd", "", 0, 0, 0, 10, 10, 0, 0, nullptr);
    ASSERT_EQ(SetTimer(h, 1, 15, nullptr), 1u); // registered first
    ASSERT_EQ(SetTimer(h, 2, 1000, nullptr), 2u);
    const int64_t start = clock.now_ms();
    MSG m;
    while (clock.now_ms() - start < 10500) {
        if (PeekMessage(&m, 0, 0, 0, PM_REMOVE))
            DispatchMessage(&m);
        else
            clock.advance(1);
    }
    EXPECT_EQ(g_second_ticks, 10);
    // 10.5 s of 20 ms handlers, bar the moments the 1 s timer had its turn.
    EXPECT_GE(g_busy_ticks, 500);
    DestroyWindow(h);
    g_busy_clock = nullptr;
}

// WM_TIMER comes only when no posted message or paint is waiting.
TEST_F(CoreTest, TimerComesAfterPostedMessagesAndPaint)
{
    ManualClock clock;
    SetClock(&clock);
    HWND h = make_window();
    ShowWindow(h, SW_SHOW);
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE))
        DispatchMessage(&m);
    SetTimer(h, 9, 100, nullptr);
    clock.advance(500);
    InvalidateRect(h, nullptr, TRUE);
    PostMessage(h, WM_APP + 3, 0, 0);
    std::vector<UINT> order;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
        order.push_back(m.message);
        DispatchMessage(&m);
    }
    EXPECT_EQ(order, (std::vector<UINT>{WM_APP + 3, WM_PAINT, WM_TIMER}));
    DestroyWindow(h);
}

// A loop blocked in GetMessage wakes when the manual clock reaches a timer.
TEST_F(CoreTest, BlockedGetMessageWakesOnClockAdvance)
{
    ManualClock clock;
    SetClock(&clock);
    HWND h = make_window();
    SetTimer(h, 1, 100, nullptr);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        clock.advance(100);
    });
    MSG m;
    ASSERT_EQ(GetMessage(&m, 0, 0, 0), TRUE);
    EXPECT_EQ(m.message, static_cast<UINT>(WM_TIMER));
    t.join();
    DestroyWindow(h);
}

TEST_F(CoreTest, QuitAndPaintOrder)
{
    HWND h = make_window();
    MSG m;
    // A hidden window paints only once it is shown; an invalid shown
    // window gets a paint, which comes after posted messages.
    InvalidateRect(h, nullptr, TRUE);
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    ShowWindow(h, SW_SHOW);
    PostMessage(h, WM_APP + 3, 0, 0);
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_APP + 3);
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_PAINT));
    DispatchMessage(&m); // DefWindowProc validates
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    PostQuitMessage(3);
    ASSERT_EQ(GetMessage(&m, 0, 0, 0), FALSE);
    EXPECT_EQ(m.wParam, 3u);
    DestroyWindow(h);
}

namespace
{
LPARAM g_ctx_last = 0;
LRESULT ctx_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_CONTEXTMENU) {
        g_ctx_last = lp;
        return 0;
    }
    return DefWindowProc(h, msg, wp, lp);
}
} // namespace

// Right button up becomes WM_CONTEXTMENU with the point on the screen.
TEST_F(CoreTest, RightButtonUpGivesContextMenu)
{
    WNDCLASS wc;
    wc.className = "CtxWnd";
    wc.lpfnWndProc = ctx_proc;
    RegisterClass(wc);
    HWND h = CreateWindowEx(0, "CtxWnd", "", WS_VISIBLE, 100, 200, 50, 50, 0, 0, nullptr);
    SendMessage(h, WM_RBUTTONUP, 0, MAKELPARAM(5, 6));
    EXPECT_EQ(LOWORD(g_ctx_last), 105);
    EXPECT_EQ(HIWORD(g_ctx_last), 206);
    DestroyWindow(h);
}

// Message maps route by message, command id (and range) and notify code,
// and fall back to the base class's map.
namespace
{
class BaseWnd : public CWnd
{
  public:
    int base_hits = 0;
    LRESULT OnApp(WPARAM, LPARAM)
    {
        base_hits++;
        return 1;
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(BaseWnd, CWnd)
ON_MESSAGE(WM_APP + 9, OnApp)
END_MESSAGE_MAP()

class MapWnd : public BaseWnd
{
  public:
    std::vector<std::string> log;
    int OnCreate(CREATESTRUCT *) override
    {
        log.push_back("create");
        return 0;
    }
    void OnDestroy() override { log.push_back("destroy"); }
    void OnOne() { log.push_back("one"); }
    void OnRange(UINT id) { log.push_back("range " + std::to_string(id)); }
    void OnRelease(NMHDR *nm, LRESULT *r)
    {
        log.push_back("release " + std::to_string(nm->idFrom));
        *r = 5;
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(MapWnd, BaseWnd)
ON_WM_CREATE()
ON_WM_DESTROY()
ON_COMMAND(2033, OnOne)
ON_COMMAND_RANGE(2136, 2145, OnRange)
ON_NOTIFY(NM_RELEASEDCAPTURE, 2001, OnRelease)
END_MESSAGE_MAP()
// A host script's times: seconds or milliseconds, and nothing an int of
// milliseconds cannot hold.
TEST(HostScript, DurationsAreReadOrRefused)
{
    const std::pair<const char *, int> cases[] = {
        {"5s", 5000}, {"250ms", 250}, {"2", 2000},   {"0.5s", 500},    {"0", 0},
        {"-1s", -1},  {"", -1},       {"s", -1},     {"3min", -1},     {"nan", -1},
        {"inf", -1},  {"-inf", -1},   {"1e20s", -1}, {"3000000s", -1},
    };
    for (const auto &[text, want] : cases)
        EXPECT_EQ(ParseDurationMs(text), want) << text;
}

} // namespace

TEST(MessageMap, RoutingTable)
{
    MapWnd w;
    ASSERT_TRUE(w.CreateEx(0, "", "", 0, RECT{0, 0, 10, 10}, static_cast<CWnd *>(nullptr), 0));
    EXPECT_EQ(w.log, std::vector<std::string>{"create"});
    w.SendMessage(WM_COMMAND, MAKEWPARAM(2033, BN_CLICKED), 0);
    w.SendMessage(WM_COMMAND, MAKEWPARAM(2140, BN_CLICKED), 0);
    w.SendMessage(WM_COMMAND, MAKEWPARAM(2146, BN_CLICKED), 0); // outside the range
    w.SendMessage(WM_COMMAND, MAKEWPARAM(2033, 5), 0);          // another code
    NMHDR nm{0, 2001, NM_RELEASEDCAPTURE};
    EXPECT_EQ(w.SendMessage(WM_NOTIFY, 2001, reinterpret_cast<LPARAM>(&nm)), 5);
    NMHDR other{0, 2045, NM_RELEASEDCAPTURE};
    EXPECT_EQ(w.SendMessage(WM_NOTIFY, 2045, reinterpret_cast<LPARAM>(&other)), 0);
    EXPECT_EQ(w.SendMessage(WM_APP + 9), 1);
    EXPECT_EQ(w.base_hits, 1);
    w.DestroyWindow();
    EXPECT_EQ(w.log,
              (std::vector<std::string>{"create", "one", "range 2140", "release 2001", "destroy"}));
    EXPECT_EQ(w.m_hWnd, 0u);
}

TEST(Text, Utf8RoundTrip)
{
    const std::string s = "Lautst\xc3\xa4rke \xe9\x9f\xb3\xe9\x87\x8f \xf0\x9f\x98\x80";
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
    EXPECT_EQ(Utf8ToCodepoints("a\xff"
                               "b"),
              (std::u32string{U'a', 0xFFFD, U'b'}));
    EXPECT_EQ(Utf8ToCodepoints("\xe9\x9f"), (std::u32string{0xFFFD, 0xFFFD}));
}

// The tracker follows posted mouse moves from the handle pressed until the
// button is released; Escape puts the rectangle back.
TEST(Tracker, FollowsTheMouseAndCancels)
{
    CWnd wnd;
    ASSERT_TRUE(wnd.CreateEx(0, "AfxWnd", "", WS_VISIBLE, RECT{0, 0, 200, 200}, HWND{0}, 0));
    // The rectangle (20, 20, 80, 70) with 10-pixel handles inside it.
    struct Case {
        const char *what;
        POINT press, to;
        UINT end;
        RECT want;
        BOOL changed;
    } cases[] = {
        {"middle", {50, 45}, {60, 40}, WM_LBUTTONUP, {30, 15, 90, 65}, TRUE},
        {"bottom right", {75, 65}, {85, 75}, WM_LBUTTONUP, {20, 20, 90, 80}, TRUE},
        {"top left", {25, 25}, {15, 35}, WM_LBUTTONUP, {10, 30, 80, 70}, TRUE},
        {"right side", {75, 45}, {95, 10}, WM_LBUTTONUP, {20, 20, 100, 70}, TRUE},
        {"escape", {50, 45}, {70, 70}, WM_KEYDOWN, {20, 20, 80, 70}, FALSE},
        {"outside", {150, 150}, {160, 160}, WM_LBUTTONUP, {20, 20, 80, 70}, FALSE},
    };
    for (const Case &c : cases) {
        CRectTracker t;
        t.m_rect = CRect(20, 20, 80, 70);
        t.m_nStyle = CRectTracker::resizeInside;
        t.m_nHandleSize = 10;
        PostMessage(wnd.m_hWnd, WM_MOUSEMOVE, 0, MAKELPARAM(c.to.x, c.to.y));
        PostMessage(wnd.m_hWnd, c.end, c.end == WM_KEYDOWN ? VK_ESCAPE : 0, 0);
        EXPECT_EQ(t.Track(&wnd, CPoint(c.press.x, c.press.y)), c.changed) << c.what;
        PumpPending();
        EXPECT_EQ(t.m_rect, c.want) << c.what;
        EXPECT_EQ(GetCapture(), HWND{0});
    }
    wnd.DestroyWindow();
}
