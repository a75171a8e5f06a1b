// Windows, per-thread message queues, sent messages across threads, timers.
//
// One mutex guards every window record and queue; window procedures always
// run with it released. A thread gets its queue the first time it creates a
// window or asks for messages; when the thread ends, messages still waiting
// to be handled by it are answered with 0 so no sender waits forever.
#include "internal.h"

#include <pcwin/win32.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace pcwin
{

namespace
{

// Declared ahead because SentMessage keeps a shared pointer to the queue of the thread waiting on
// it.
struct Queue;

// A message queued by send_across for a window of another thread, shared by sender and receiver.
// The receiver, or release_queue when it dies, sets done and result under g_mu; the sender reads
// them after waking.
struct SentMessage {
    HWND hwnd = 0;
    UINT msg = 0;
    WPARAM wp = 0;
    LPARAM lp = 0;
    // Only when this is true is sender set, so a notify-only message wakes nobody when handled.
    bool reply_wanted = false;
    bool done = false;
    LRESULT result = 0;
    std::shared_ptr<Queue> sender; // woken when done
};

// due is an absolute time on the ClockNowMs scale; hwnd 0 marks a thread timer that has no window.
struct Timer {
    HWND hwnd = 0;
    UINT_PTR id = 0;
    UINT elapse = 0;
    int64_t due = 0;
    TIMERPROC proc = nullptr;
};

// One per thread, made on first use by my_queue_locked; every field is read and written with g_mu
// held, and cv is always waited on with g_mu.
struct Queue {
    // A number from g_next_tid, starting at 1, not the operating system's thread id.
    DWORD tid = 0;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::vector<Timer> timers;
    // Set by PostQuitMessage; WM_QUIT is handed out only after posted messages, and only to
    // callers with no window filter.
    bool quit = false;
    int quit_code = 0;
    // Cleared by release_queue at thread exit, after which PostMessage and send_across refuse to
    // queue for this thread.
    bool alive = true;
    std::condition_variable cv;
};

// The record kept in g_windows under its handle. owner is the queue of the creating thread:
// posted, sent and paint messages for the window go there.
struct Window {
    HWND hwnd = 0;
    std::shared_ptr<Queue> owner;
    std::string cls;
    WNDPROC proc = nullptr;
    HWND parent = 0;
    // Only set for WS_CHILD windows, from the menuOrId argument; 0 otherwise.
    int id = 0;
    DWORD style = 0;
    RECT rect; // in the parent's client coordinates (screen for top level)
    std::string text;
    void *user = nullptr;
    // invalid_rc is meaningful only while this is true; later invalidations widen it to a bounding
    // box.
    bool invalid = false;
    bool erase = false; // the invalid region is to be erased before painting
    RECT invalid_rc;
    // Made lazily by window_surface and remade when the window's size changes.
    std::shared_ptr<Surface> surface;
    // Set on the whole tree at the start of DestroyWindow; such windows are left out of raising,
    // pop-up lists and child lists, and a second DestroyWindow on them returns FALSE.
    bool destroying = false;
    // Place in the stacking order of top-level windows: a higher one
    // stands over a lower one.
    uint64_t z = 0;
};

// Guards every global below that is not atomic, and every Queue and Window.
std::mutex g_mu;
std::map<std::string, WNDCLASS> g_classes; // by lower-case name
std::map<HWND, Window> g_windows;
// Entries are never removed; once no shared pointer holds a queue, lock() yields null and callers
// skip it.
std::vector<std::weak_ptr<Queue>> g_queues;
std::atomic<Clock *> g_clock{nullptr};
// new_handle steps this by 4, so handles are unique and only grow.
std::atomic<HANDLE> g_next_handle{0x10010};
std::atomic<DWORD> g_next_tid{1};
int g_screen_cx = 1024, g_screen_cy = 768;
MessageBoxHook g_msgbox_hook;
HWND g_active = 0;
// Each raise takes the next value, so a larger z means raised later and drawn over.
uint64_t g_next_z = 1;

// ASCII-only: bytes outside A to Z pass through, so "MyClass" and "MYCLASS" give one key.
std::string lower(std::string s)
{
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Answers what a dying thread still owed its senders.
void release_queue(const std::shared_ptr<Queue> &q)
{
    // Each waiting sender sees done with result still at its initial 0, so its SendMessage returns
    // 0; posted messages and timers stay in the queue unread.
    std::lock_guard lk(g_mu);
    q->alive = false;
    for (auto &sm : q->sent) {
        sm->done = true;
        if (sm->sender)
            sm->sender->cv.notify_all();
    }
    q->sent.clear();
}

// Its destructor runs at thread exit and is what calls release_queue for the thread.
struct QueueHolder {
    std::shared_ptr<Queue> q;
    ~QueueHolder()
    {
        if (q)
            release_queue(q);
    }
};
thread_local QueueHolder t_queue;

// Call with g_mu held.
std::shared_ptr<Queue> my_queue_locked()
{
    // Created at most once per thread; the first thread to get here gets tid 1.
    if (!t_queue.q) {
        t_queue.q = std::make_shared<Queue>();
        t_queue.q->tid = g_next_tid++;
        g_queues.push_back(t_queue.q);
    }
    return t_queue.q;
}

std::shared_ptr<Queue> my_queue()
{
    std::lock_guard lk(g_mu);
    return my_queue_locked();
}

// The pointer stays valid only while g_mu is held and the entry is not erased.
Window *find_locked(HWND h)
{
    auto it = g_windows.find(h);
    return it == g_windows.end() ? nullptr : &it->second;
}

// The window and every parent of it are visible.
bool shown_locked(HWND h)
{
    Window *w = find_locked(h);
    if (!w)
        return false;
    // The walk stops at a parent of 0 or at a parent handle no longer in the map, treating either
    // as the top.
    for (; w; w = w->parent ? find_locked(w->parent) : nullptr)
        if (!(w->style & WS_VISIBLE))
            return false;
    return true;
}

// Wakes every waiting loop so it recomputes how long to sleep, as needed after the clock changes.
void wake_all_locked()
{
    for (auto &w : g_queues)
        if (auto q = w.lock())
            q->cv.notify_all();
}

// The lock is released before the procedure runs, so the procedure may call back into any of these
// functions without deadlock; an unknown handle gives 0.
LRESULT call_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    WNDPROC proc = nullptr;
    {
        std::lock_guard lk(g_mu);
        if (Window *w = find_locked(h))
            proc = w->proc;
    }
    return proc ? proc(h, msg, wp, lp) : 0;
}

// Handles one sent message taken off q (g_mu held on entry and exit).
void handle_sent_locked(std::unique_lock<std::mutex> &lk, const std::shared_ptr<Queue> &q)
{
    // Popped before unlocking so a loop nested inside the procedure on this thread cannot handle
    // the same message again.
    auto sm = q->sent.front();
    q->sent.pop_front();
    lk.unlock();
    LRESULT r = call_proc(sm->hwnd, sm->msg, sm->wp, sm->lp);
    lk.lock();
    // Written after relocking so the sender reads it under g_mu.
    sm->result = r;
    sm->done = true;
    if (sm->sender)
        sm->sender->cv.notify_all();
}

// hwnd 0 accepts any window; min and max both 0 accept every message, otherwise the range is
// inclusive, e.g. 0x100..0x108 accepts both ends.
bool matches(const MSG &m, HWND hwnd, UINT min, UINT max)
{
    if (hwnd && m.hwnd != hwnd)
        return false;
    if (min == 0 && max == 0)
        return true;
    return m.message >= min && m.message <= max;
}

enum class Take { Remove, Keep };

// One step of GetMessage/PeekMessage with g_mu held: handles every sent
// message, then gives a posted message, WM_QUIT, a paint or a due timer.
bool next_message_locked(std::unique_lock<std::mutex> &lk, const std::shared_ptr<Queue> &q,
                         MSG *out, HWND hwnd, UINT min, UINT max, Take take)
{
    // Sent messages are always handled here and never returned to the caller; the loop rechecks
    // because a handler may send more.
    while (!q->sent.empty())
        handle_sent_locked(lk, q);
    // Takes the first match in arrival order; earlier non-matching messages stay where they are.
    for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
        if (matches(*it, hwnd, min, max)) {
            *out = *it;
            // The erase is followed by an immediate return, so the invalidated iterator is never
            // used again.
            if (take == Take::Remove)
                q->posted.erase(it);
            return true;
        }
    }
    // With Take::Keep the flag stays, so a later Remove call returns the same WM_QUIT.
    if (q->quit && !hwnd) {
        *out = MSG{0, WM_QUIT, static_cast<WPARAM>(q->quit_code), 0, 0, {}};
        if (take == Take::Remove)
            q->quit = false;
        return true;
    }
    int64_t now = ClockNowMs();
    // WM_PAINT is made, not queued: the first invalid shown window of this queue in handle order.
    // Nothing here clears invalid, so the same WM_PAINT comes on every call until the window is
    // validated, e.g. by ValidateRect.
    for (auto &[h, w] : g_windows) {
        // A hidden window paints when it is shown.
        if (w.owner == q && w.invalid && shown_locked(h)) {
            MSG m{h, WM_PAINT, 0, 0, static_cast<DWORD>(now), {}};
            if (!matches(m, hwnd, min, max))
                continue;
            *out = m;
            return true;
        }
    }
    // WM_TIMER is made only when nothing else waits, and the timer that has
    // waited longest goes first: a short timer whose handler outlasts its
    // period is due again at once, and served in order of registration it
    // would starve every timer after it.
    Timer *pick = nullptr;
    // Ties keep the earlier-registered timer, since the comparison is strict.
    for (auto &t : q->timers) {
        if (t.due > now)
            continue;
        MSG m{t.hwnd, WM_TIMER, t.id, 0, 0, {}};
        if (matches(m, hwnd, min, max) && (!pick || t.due < pick->due))
            pick = &t;
    }
    // lParam carries the timer procedure so DispatchMessage can call it directly.
    if (pick) {
        *out = MSG{pick->hwnd,
                   WM_TIMER,
                   pick->id,
                   reinterpret_cast<LPARAM>(pick->proc),
                   static_cast<DWORD>(now),
                   {}};
        if (take == Take::Remove) {
            // The period keeps its phase; a late loop sees one WM_TIMER, not
            // one per missed period.
            pick->due += pick->elapse;
            if (pick->due <= now)
                pick->due = now + pick->elapse;
        }
        return true;
    }
    return false;
}

// How long a waiting loop may sleep before a timer of q falls due.
std::chrono::milliseconds wait_bound_locked(const std::shared_ptr<Queue> &q)
{
    Clock *c = g_clock.load();
    int64_t bound = 1000;
    if (!c && !q->timers.empty()) {
        int64_t now = ClockNowMs();
        for (auto &t : q->timers)
            bound = std::min<int64_t>(bound, std::max<int64_t>(t.due - now, 0));
    }
    return std::chrono::milliseconds(bound);
}

// Collects the window first, then each child's subtree in handle order, with the map left
// unchanged while walking.
void destroy_locked_tree(HWND h, std::vector<HWND> &order)
{
    order.push_back(h);
    for (auto &[ch, w] : g_windows)
        if (w.parent == h)
            destroy_locked_tree(ch, order);
}

} // namespace

// ---- clock ---------------------------------------------------------------------

void SetClock(Clock *clock)
{
    // Wakes every loop so it measures its timers against the new clock.
    g_clock.store(clock);
    ClockAdvanced();
}

int64_t ClockNowMs()
{
    if (Clock *c = g_clock.load())
        return c->now_ms();
    // steady_clock's epoch is arbitrary, so these values only make sense as differences.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ClockAdvanced()
{
    std::lock_guard lk(g_mu);
    wake_all_locked();
}

int64_t ManualClock::now_ms()
{
    return now_.load();
}

// Waking waiters lets loops deliver the timers that fell due at the new time.
void ManualClock::advance(int64_t ms)
{
    now_ += ms;
    ClockAdvanced();
}

// ---- classes and windows ---------------------------------------------------------

BOOL RegisterClass(const WNDCLASS &wc)
{
    // Empty names and null procedures are refused; registering a name again replaces the earlier
    // class and returns TRUE.
    if (wc.className.empty() || !wc.lpfnWndProc)
        return FALSE;
    std::lock_guard lk(g_mu);
    g_classes[lower(wc.className)] = wc;
    return TRUE;
}

// Brings a window to the top of the stacking order, and with it the
// pop-ups it owns (in their order), so an owned window always stands over
// its owner, as on Windows: the full-screen window over the control that
// made it, a menu or dialog over its owner.
static void raise_locked(HWND h)
{
    // Owned windows are non-child windows whose parent is h. They are raised in their old z order,
    // so their relative stacking holds. Example with g_next_z at 10, owner h, A at z 3 and B at z
    // 7, each owning nothing: h gets 10, A 11, B 12.
    Window *w = find_locked(h);
    if (!w)
        return;
    w->z = g_next_z++;
    std::vector<std::pair<uint64_t, HWND>> owned;
    for (const auto &[o, ow] : g_windows)
        if (ow.parent == h && !(ow.style & WS_CHILD) && !ow.destroying)
            owned.emplace_back(ow.z, o);
    std::sort(owned.begin(), owned.end());
    for (const auto &[z, o] : owned)
        raise_locked(o);
}

// The record is inserted and raised under the lock, then WM_CREATE goes to the procedure with the
// lock released, so the procedure already sees a valid handle. An unknown class or parent returns
// 0 before any handle is taken; WM_CREATE returning -1 destroys the window and returns 0.
HWND CreateWindowEx(DWORD exStyle, const std::string &className, const std::string &name,
                    DWORD style, int x, int y, int cx, int cy, HWND parent, HMENU menuOrId,
                    void *param)
{
    HWND h;
    {
        std::lock_guard lk(g_mu);
        auto cls = g_classes.find(lower(className));
        if (cls == g_classes.end())
            return 0;
        if (parent && !find_locked(parent))
            return 0;
        h = detail::new_handle();
        Window w;
        w.hwnd = h;
        w.owner = my_queue_locked();
        w.cls = className;
        w.proc = cls->second.lpfnWndProc;
        w.parent = parent;
        w.id = (style & WS_CHILD) ? static_cast<int>(menuOrId) : 0;
        w.style = style;
        // Negative sizes are clamped to 0, so right is never left of left.
        w.rect = RECT{x, y, x + std::max(cx, 0), y + std::max(cy, 0)};
        w.text = name;
        g_windows.emplace(h, std::move(w));
        raise_locked(h);
    }
    CREATESTRUCT cs;
    cs.lpCreateParams = param;
    cs.hwndParent = parent;
    cs.hMenu = menuOrId;
    cs.x = x;
    cs.y = y;
    cs.cx = cx;
    cs.cy = cy;
    cs.style = style;
    cs.name = name;
    cs.className = className;
    cs.exStyle = exStyle;
    // cs lives on this stack, so the pointer in lParam is valid only during this call.
    if (call_proc(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(h);
        return 0;
    }
    // A visible new window is invalidated so its thread's next message loop gives it a WM_PAINT.
    if (style & WS_VISIBLE)
        InvalidateRect(h, nullptr, TRUE);
    return h;
}

// Runs in three steps: mark the tree under the lock; send WM_DESTROY, then WM_NCDESTROY children
// first, with the lock released; then drop timers and posted messages aimed at each window from
// every queue, clear activation and erase the records. Sent messages still queued stay; call_proc
// gives 0 for a handle that is gone.
BOOL DestroyWindow(HWND h)
{
    std::vector<HWND> order;
    {
        std::lock_guard lk(g_mu);
        Window *w = find_locked(h);
        if (!w || w->destroying)
            return FALSE;
        destroy_locked_tree(h, order);
        for (HWND x : order)
            g_windows[x].destroying = true;
    }
    // The window hears WM_DESTROY before its children do, as on Windows.
    for (HWND x : order)
        call_proc(x, WM_DESTROY, 0, 0);
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        call_proc(*it, WM_NCDESTROY, 0, 0);
    std::lock_guard lk(g_mu);
    for (HWND x : order) {
        for (auto &wq : g_queues) {
            auto q = wq.lock();
            if (!q)
                continue;
            std::erase_if(q->timers, [&](const Timer &t) { return t.hwnd == x; });
            std::erase_if(q->posted, [&](const MSG &m) { return m.hwnd == x; });
        }
        if (g_active == x)
            g_active = 0;
        g_windows.erase(x);
    }
    return TRUE;
}

BOOL IsWindow(HWND h)
{
    std::lock_guard lk(g_mu);
    return find_locked(h) ? TRUE : FALSE;
}

HWND GetParent(HWND h)
{
    std::lock_guard lk(g_mu);
    Window *w = find_locked(h);
    return w ? w->parent : 0;
}

// Only WS_CHILD windows match; among several with one id, the lowest handle wins.
HWND GetDlgItem(HWND parent, int id)
{
    std::lock_guard lk(g_mu);
    for (auto &[h, w] : g_windows)
        if (w.parent == parent && w.id == id && (w.style & WS_CHILD))
            return h;
    return 0;
}

int GetDlgCtrlID(HWND h)
{
    std::lock_guard lk(g_mu);
    Window *w = find_locked(h);
    return w ? w->id : 0;
}

// Coordinates are in the parent's client space. WM_MOVE and WM_SIZE are sent only when position or
// size changed, with the lock released.
BOOL MoveWindow(HWND h, int x, int y, int cx, int cy, BOOL repaint)
{
    bool moved, sized;
    {
        std::lock_guard lk(g_mu);
        Window *w = find_locked(h);
        if (!w)
            return FALSE;
        RECT n{x, y, x + std::max(cx, 0), y + std::max(cy, 0)};
        moved = n.left != w->rect.left || n.top != w->rect.top;
        sized = n.width() != w->rect.width() || n.height() != w->rect.height();
        w->rect = n;
    }
    if (moved)
        SendMessage(h, WM_MOVE, 0, MAKELPARAM(x, y));
    if (sized)
        SendMessage(h, WM_SIZE, 0, MAKELPARAM(cx, cy));
    if (repaint)
        InvalidateRect(h, nullptr, TRUE);
    return TRUE;
}

// Any cmd but SW_HIDE shows the window. Returns the earlier visibility, not whether it changed.
BOOL ShowWindow(HWND h, int cmd)
{
    bool was;
    {
        std::lock_guard lk(g_mu);
        Window *w = find_locked(h);
        if (!w)
            return FALSE;
        was = (w->style & WS_VISIBLE) != 0;
        if (cmd == SW_HIDE)
            w->style &= ~WS_VISIBLE;
        else
            w->style |= WS_VISIBLE;
        // A window that comes up without SW_SHOWNA or SW_SHOWNOACTIVATE is
        // activated, which brings it to the top.
        if (!was && cmd != SW_HIDE && cmd != SW_SHOWNA && cmd != SW_SHOWNOACTIVATE)
            raise_locked(h);
    }
    // WM_SHOWWINDOW is sent only when visibility actually changes.
    if (was != (cmd != SW_HIDE)) {
        SendMessage(h, WM_SHOWWINDOW, cmd != SW_HIDE, 0);
        // A window that appears paints itself, as on Windows.
        if (cmd != SW_HIDE)
            InvalidateRect(h, nullptr, TRUE);
    }
    return was ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND h)
{
    std::lock_guard lk(g_mu);
    return shown_locked(h) ? TRUE : FALSE;
}

// The client area is the whole window here: origin 0,0 and the window's size.
BOOL GetClientRect(HWND h, RECT *rc)
{
    std::lock_guard lk(g_mu);
    Window *w = find_locked(h);
    if (!w || !rc)
        return FALSE;
    *rc = RECT{0, 0, w->rect.width(), w->rect.height()};
    return TRUE;
}

// Adds each ancestor's left and top: a child at (5,5) in a top-level parent at (100,50) gives
// (105,55).
BOOL GetWindowRect(HWND h, RECT *rc)
{
    std::lock_guard lk(g_mu);
    Window *w = find_locked(h);
    if (!w || !rc)
        return FALSE;
    RECT r = w->rect;
    for (Window *p = w->parent ? find_locked(w->parent) : nullptr; p;
         p = p->parent ? find_locked(p->parent) : nullptr) {
        r.left += p->rect.left;
        r.right += p->rect.left;
        r.top += p->rect.top;
        r.bottom += p->rect.top;
    }
    *rc = r;
    return TRUE;
}

BOOL SetWindowTextA(HWND h, const std::string &text)
{
    {
        std::lock_guard lk(g_mu);
        Window *w = find_locked(h);
        if (!w)
            return FALSE;
        // Unchanged text returns TRUE without invalidating, so no repaint is caused.
        if (w->text == text)
            return TRUE;
        w->text = text;
    }
    // The controls show their text: a new one is drawn at the next paint.
    InvalidateRect(h, nullptr, TRUE);
    return TRUE;
}

std::string GetWindowTextString(HWND h)
{
    std::lock_guard lk(g_mu);
    Window *w = find_locked(h);
    return w ? w->text : std::string();
}

// Only GWL_STYLE is served; any other index gives 0.
DWORD GetWindowLong(HWND h, int index)
{
    constexpr int GWL_STYLE = -16;
    std::lock_guard lk(g_mu);
    Window *w = find_locked(h);
    return (w && index == GWL_STYLE) ? w->style : 0;
}

// Replaces the style outright with no messages, raising or repaint, even when WS_VISIBLE changes.
void SetWindowStyle(HWND h, DWORD style)
{
    std::lock_guard lk(g_mu);
    if (Window *w = find_locked(h))
        w->style = style;
}

void SetWindowUserData(HWND h, void *p)
{
    std::lock_guard lk(g_mu);
    if (Window *w = find_locked(h))
        w->user = p;
}

void *GetWindowUserData(HWND h)
{
    std::lock_guard lk(g_mu);
    Window *w = find_locked(h);
    return w ? w->user : nullptr;
}

HWND SetActiveWindow(HWND h)
{
    std::lock_guard lk(g_mu);
    if (!find_locked(h))
        return 0;
    // Activation leaves the stacking order alone: the hosts show every
    // top-level window in one screen window, where a window sent behind
    // another (the statistics window behind the control, when an error box
    // activates it) could never be brought back.
    return std::exchange(g_active, h);
}

HWND GetActiveWindow()
{
    std::lock_guard lk(g_mu);
    return g_active;
}

// rc is in client coordinates, null meaning the whole client area. Rectangles build a bounding
// box: (0,0,10,10) then (20,20,30,30) leaves (0,0,30,30). erase stays set once any call asks for
// it.
BOOL InvalidateRect(HWND h, const RECT *rc, BOOL erase)
{
    std::lock_guard lk(g_mu);
    Window *w = find_locked(h);
    if (!w)
        return FALSE;
    RECT full{0, 0, w->rect.width(), w->rect.height()};
    RECT r = rc ? *rc : full;
    if (!w->invalid) {
        w->invalid_rc = r;
    } else {
        w->invalid_rc.left = std::min(w->invalid_rc.left, r.left);
        w->invalid_rc.top = std::min(w->invalid_rc.top, r.top);
        w->invalid_rc.right = std::max(w->invalid_rc.right, r.right);
        w->invalid_rc.bottom = std::max(w->invalid_rc.bottom, r.bottom);
    }
    w->invalid = true;
    w->erase = w->erase || erase;
    // Wakes the owning thread so a waiting loop sees the new WM_PAINT.
    w->owner->cv.notify_all();
    return TRUE;
}

// The rectangle is ignored; any call validates the whole window and drops a pending erase.
BOOL ValidateRect(HWND h, const RECT *)
{
    std::lock_guard lk(g_mu);
    Window *w = find_locked(h);
    if (!w)
        return FALSE;
    w->invalid = false;
    w->erase = false;
    return TRUE;
}

// An empty RECT when nothing is invalid or the window is unknown.
RECT GetUpdateRectOf(HWND h)
{
    std::lock_guard lk(g_mu);
    Window *w = find_locked(h);
    return (w && w->invalid) ? w->invalid_rc : RECT{};
}

// Sends WM_PAINT straight to the window, past the queue, and only when it is invalid.
BOOL UpdateWindow(HWND h)
{
    bool invalid;
    {
        std::lock_guard lk(g_mu);
        Window *w = find_locked(h);
        if (!w)
            return FALSE;
        invalid = w->invalid;
    }
    if (invalid)
        SendMessage(h, WM_PAINT, 0, 0);
    return TRUE;
}

LRESULT DefWindowProc(HWND h, UINT msg, WPARAM, LPARAM lp)
{
    switch (msg) {
    case WM_PAINT: {
        // Painting nothing still erases, as BeginPaint does.
        PAINTSTRUCT ps;
        BeginPaint(h, &ps);
        EndPaint(h, &ps);
        return 0;
    }
    case WM_RBUTTONUP: {
        // The context menu request carries the point in screen coordinates.
        RECT wr;
        GetWindowRect(h, &wr);
        // lParam holds signed 16-bit client coordinates; adding the window's screen origin turns
        // (10,20) in a window at (100,50) into (110,70).
        int x = static_cast<SHORT>(LOWORD(lp)) + wr.left;
        int y = static_cast<SHORT>(HIWORD(lp)) + wr.top;
        SendMessage(h, WM_CONTEXTMENU, h, MAKELPARAM(x, y));
        return 0;
    }
    case WM_ERASEBKGND:
        // Nonzero tells the caller the background counts as erased.
        return 1;
    default:
        return 0;
    }
}

int GetSystemMetrics(int index)
{
    std::lock_guard lk(g_mu);
    switch (index) {
    case SM_CXSCREEN:
        return g_screen_cx;
    case SM_CYSCREEN:
        return g_screen_cy;
    default:
        return 0;
    }
}

void SetScreenSize(int cx, int cy)
{
    std::lock_guard lk(g_mu);
    g_screen_cx = cx;
    g_screen_cy = cy;
}

// ---- messages --------------------------------------------------------------------

BOOL PostMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    std::lock_guard lk(g_mu);
    Window *w = find_locked(h);
    if (!w || !w->owner->alive)
        return FALSE;
    w->owner->posted.push_back(MSG{h, msg, wp, lp, static_cast<DWORD>(ClockNowMs()), {}});
    w->owner->cv.notify_all();
    return TRUE;
}

// The message has no window, so only a caller whose window filter is 0 can take it.
BOOL PostThreadMessageToSelf(UINT msg, WPARAM wp, LPARAM lp)
{
    std::lock_guard lk(g_mu);
    auto q = my_queue_locked();
    q->posted.push_back(MSG{0, msg, wp, lp, static_cast<DWORD>(ClockNowMs()), {}});
    q->cv.notify_all();
    return TRUE;
}

namespace
{

// Queues a sent message for the window's thread; with reply_wanted waits for
// the answer, handling messages sent to this thread in the meantime.
LRESULT send_across(HWND h, UINT msg, WPARAM wp, LPARAM lp, bool reply_wanted)
{
    std::unique_lock lk(g_mu);
    Window *w = find_locked(h);
    if (!w || !w->owner->alive)
        return 0;
    // The sending thread gets a queue so it can be woken and serve incoming sends.
    auto me = my_queue_locked();
    auto sm = std::make_shared<SentMessage>();
    sm->hwnd = h;
    sm->msg = msg;
    sm->wp = wp;
    sm->lp = lp;
    sm->reply_wanted = reply_wanted;
    if (reply_wanted)
        sm->sender = me;
    w->owner->sent.push_back(sm);
    w->owner->cv.notify_all();
    if (!reply_wanted)
        return TRUE;
    while (!sm->done) {
        if (!me->sent.empty()) {
            handle_sent_locked(lk, me);
            continue;
        }
        me->cv.wait(lk);
    }
    return sm->result;
}

// Compares with this thread's queue without creating it; a thread with no queue owns no windows,
// so the answer is false there.
bool same_thread(HWND h, bool *exists)
{
    std::lock_guard lk(g_mu);
    Window *w = find_locked(h);
    *exists = w != nullptr;
    return w && w->owner == t_queue.q;
}

} // namespace

// On the owning thread the procedure runs directly, nested in the caller; an unknown window gives
// 0.
LRESULT SendMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    bool exists;
    if (same_thread(h, &exists))
        return call_proc(h, msg, wp, lp);
    return exists ? send_across(h, msg, wp, lp, true) : 0;
}

BOOL SendNotifyMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    bool exists;
    if (same_thread(h, &exists)) {
        call_proc(h, msg, wp, lp);
        return TRUE;
    }
    return exists ? static_cast<BOOL>(send_across(h, msg, wp, lp, false)) : FALSE;
}

// A null msg gives -1. Blocks until a message comes and returns FALSE only for WM_QUIT; each wait
// is bounded by wait_bound_locked so timers fire even with no notification.
BOOL GetMessage(MSG *msg, HWND hwnd, UINT min, UINT max)
{
    if (!msg)
        return -1;
    std::unique_lock lk(g_mu);
    auto q = my_queue_locked();
    for (;;) {
        if (next_message_locked(lk, q, msg, hwnd, min, max, Take::Remove))
            return msg->message == WM_QUIT ? FALSE : TRUE;
        q->cv.wait_for(lk, wait_bound_locked(q));
    }
}

// The timeout runs on steady_clock, not the settable clock; a timeout of 0 still checks once.
// Returns 1 for any message, WM_QUIT included, and 0 on timeout.
int GetMessageTimeout(MSG *msg, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lk(g_mu);
    auto q = my_queue_locked();
    for (;;) {
        if (next_message_locked(lk, q, msg, 0, 0, 0, Take::Remove))
            return 1;
        auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return 0;
        auto bound = std::min<std::chrono::steady_clock::duration>(wait_bound_locked(q), end - now);
        q->cv.wait_for(lk, bound);
    }
}

// Never waits, but still handles every pending sent message before looking at posted ones.
BOOL PeekMessage(MSG *msg, HWND hwnd, UINT min, UINT max, UINT remove)
{
    std::unique_lock lk(g_mu);
    auto q = my_queue_locked();
    return next_message_locked(lk, q, msg, hwnd, min, max,
                               (remove & PM_REMOVE) ? Take::Remove : Take::Keep)
               ? TRUE
               : FALSE;
}

// Messages with no window, thread messages included, are not dispatched and give 0. A timer
// message with a procedure calls that procedure and not the window's.
LRESULT DispatchMessage(const MSG *msg)
{
    if (!msg || !msg->hwnd)
        return 0;
    if (msg->message == WM_TIMER && msg->lParam) {
        auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
        proc(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
        return 0;
    }
    LRESULT r = call_proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
    return r;
}

// A second call before WM_QUIT is taken only replaces the code; one WM_QUIT is pending at a time.
void PostQuitMessage(int exitCode)
{
    std::lock_guard lk(g_mu);
    auto q = my_queue_locked();
    q->quit = true;
    q->quit_code = exitCode;
    q->cv.notify_all();
}

// Dispatches everything already waiting without blocking and returns how many. WM_QUIT is posted
// again so an outer GetMessage loop still sees it.
int PumpPending()
{
    int n = 0;
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(m.wParam));
            break;
        }
        DispatchMessage(&m);
        n++;
    }
    return n;
}

// ---- timers ----------------------------------------------------------------------

UINT_PTR SetTimer(HWND h, UINT_PTR id, UINT elapse, TIMERPROC proc)
{
    std::lock_guard lk(g_mu);
    auto q = my_queue_locked();
    if (h) {
        Window *w = find_locked(h);
        if (!w)
            return 0;
        q = w->owner;
    }
    // Windows raises periods below USER_TIMER_MINIMUM (10 ms) to it.
    elapse = std::max<UINT>(elapse, 10);
    for (auto &t : q->timers) {
        if (t.hwnd == h && t.id == id) {
            t.elapse = elapse;
            t.due = ClockNowMs() + elapse;
            t.proc = proc;
            return id ? id : 1;
        }
    }
    q->timers.push_back(Timer{h, id, elapse, ClockNowMs() + elapse, proc});
    // Wakes the owning loop so it shortens its wait for the new due time.
    q->cv.notify_all();
    return id ? id : 1;
}

// Searches every thread's queue, so any thread may stop any timer.
BOOL KillTimer(HWND h, UINT_PTR id)
{
    std::lock_guard lk(g_mu);
    bool found = false;
    for (auto &wq : g_queues) {
        auto q = wq.lock();
        if (!q)
            continue;
        found |=
            std::erase_if(q->timers, [&](const Timer &t) { return t.hwnd == h && t.id == id; }) > 0;
    }
    return found ? TRUE : FALSE;
}

// ---- misc ------------------------------------------------------------------------

void Sleep(DWORD ms)
{
    // Real time, even when a ManualClock is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

DWORD GetTickCount()
{
    // Cut to 32 bits, so it wraps as the clock grows.
    return static_cast<DWORD>(ClockNowMs());
}

DWORD GetCurrentThreadId()
{
    // This layer's thread number, given out on first use.
    return my_queue()->tid;
}

void SetMessageBoxHook(MessageBoxHook hook)
{
    std::lock_guard lk(g_mu);
    g_msgbox_hook = std::move(hook);
}

// The hook is copied under the lock and called without it, so it may run message loops. Order:
// hook, then the pop-up host, then a line on stderr answered with IDOK.
int MessageBoxA(HWND owner, const std::string &text, const std::string &caption, UINT type)
{
    MessageBoxHook hook;
    {
        std::lock_guard lk(g_mu);
        hook = g_msgbox_hook;
    }
    if (hook)
        return hook(owner, text, caption, type);
    if (GetPopupHost())
        return detail::show_message_box(owner, text, caption, type);
    fprintf(stderr, "message box \"%s\": %s\n", caption.c_str(), text.c_str());
    return IDOK;
}

// Visible WS_POPUP windows that are not children, listed bottom to top by z.
std::vector<HWND> GetPopupWindows()
{
    std::lock_guard lk(g_mu);
    std::vector<std::pair<uint64_t, HWND>> shown;
    for (const auto &[h, w] : g_windows)
        if ((w.style & (WS_POPUP | WS_CHILD | WS_VISIBLE)) == (WS_POPUP | WS_VISIBLE) &&
            !w.destroying)
            shown.emplace_back(w.z, h);
    std::sort(shown.begin(), shown.end());
    std::vector<HWND> out;
    for (const auto &[z, h] : shown)
        out.push_back(h);
    return out;
}

// Only windows stacked above base; if base is not listed, every pop-up is returned.
std::vector<HWND> GetPopupWindowsOver(HWND base)
{
    std::vector<HWND> out = GetPopupWindows();
    const auto at = std::find(out.begin(), out.end(), base);
    if (at != out.end())
        out.erase(out.begin(), at + 1);
    return out;
}

namespace detail
{

HANDLE new_handle()
{
    // Returns the value before the step and adds 4, so successive calls give rising handles.
    return g_next_handle.fetch_add(4);
}

// Reads and clears the erase flag under one lock, so of several painters only the first erases.
bool take_erase(HWND h)
{
    std::lock_guard lk(g_mu);
    Window *w = find_locked(h);
    return w && std::exchange(w->erase, false);
}

std::vector<HWND> child_windows(HWND h)
{
    std::lock_guard lk(g_mu);
    std::vector<HWND> out;
    // Handles only grow, so the map's order is the order of making.
    for (const auto &[child, w] : g_windows)
        if (w.parent == h && !w.destroying)
            out.push_back(child);
    return out;
}

// Sizes are clamped to 1..8192: a width of 0 gives 1, one of 10000 gives 8192. A size change makes
// a new surface, dropping the old pixels.
std::shared_ptr<Surface> window_surface(HWND h)
{
    std::lock_guard lk(g_mu);
    Window *w = find_locked(h);
    if (!w)
        return nullptr;
    // Pixels are kept for at most 8192 x 8192 of a window; more is off any
    // screen this layer pretends to have.
    int cx = std::clamp<int>(w->rect.width(), 1, 8192);
    int cy = std::clamp<int>(w->rect.height(), 1, 8192);
    if (!w->surface || w->surface->width() != cx || w->surface->height() != cy)
        w->surface = std::make_shared<Surface>(cx, cy);
    return w->surface;
}

} // namespace detail

// ---- text ------------------------------------------------------------------------

std::u32string Utf8ToCodepoints(const std::string &s)
{
    std::u32string out;
    size_t i = 0;
    // A bad lead byte, or a missing or bad continuation byte, gives U+FFFD and moves one byte on,
    // so the next bytes are read again as new leads. Example "\xC3\xA9": n 1, cp 3, then (3 << 6)
    // | 0x29 = 0xE9.
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int n;
        char32_t cp;
        if (c < 0x80) {
            out.push_back(c);
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            out.push_back(0xFFFD);
            i++;
            continue;
        }
        // All n continuation bytes must lie inside the string: the last one is at i + n.
        bool ok = i + n < s.size();
        for (int k = 1; ok && k <= n; k++) {
            unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (t & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            i++;
            continue;
        }
        out.push_back(cp);
        i += n + 1;
    }
    return out;
}

std::u16string Utf8ToUtf16(const std::string &s)
{
    std::u16string out;
    for (char32_t cp : Utf8ToCodepoints(s)) {
        // Example U+1F600: minus 0x10000 is 0xF600, high half 0xD800 + 0x3D = 0xD83D, low half
        // 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(const std::u16string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        char32_t cp = s[i];
        // A high surrogate followed by a low one is joined into one code point; any other
        // surrogate becomes U+FFFD.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            i++;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        // Example 0xE9, under 0x800: two bytes, 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

} // namespace pcwin
