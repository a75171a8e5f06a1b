// The control's window: creation, the on-screen text, messages, tear-down.
#include "vidora_fixture.h"

#include <thread>

using namespace vidora_test;

namespace
{
// Tests of the control's window, each building a control inside an Embedded host under its own
// TempRoot and then checking what it drew, its pixels, child windows, events, tear-down, type
// library and property page. The draw log is global, so a test clears it before the step it judges
// and then reads the text records through texts(). Notify messages from another thread only turn
// into events once PumpPending runs on the UI thread. The type-library test registers the server
// and unregisters it again, so the library is unregistered both before and after it.
std::vector<DrawRecord> texts()
{
    std::vector<DrawRecord> out;
    for (auto &r : GetDrawLog())
        if (r.kind == DrawRecord::Kind::Text)
            out.push_back(r);
    return out;
}
} // namespace

// "No Signal" placed by the width's font and character estimate.
TEST(Control, NoSignalPlacementTable)
{
    // cx and cy are the control's size; x, y and height are the expected text origin and font
    // height. For 320 wide the origin is (320 - 16 * 9) / 2 + 10 = 88 + 10 = 98.
    struct Case {
        int cx, cy;
        int x, y;
        LONG height; // character height from the point size at 96 dpi
    } cases[] = {
        {320, 240, (320 - 16 * 9) / 2 + 10, 100, -19},     // 14.8 points
        {640, 480, (640 - 20 * 9) / 2 + 10, 220, -29},     // 21.8 points
        {200, 150, (200 - 12 * 9) / 2 + 10, 55, -12},      // 9 points
        {190, 100, (190 - 11 * 9) / 2 + 10, 30, -11},      // 8.8 points
        {60, 30, 10, 0, -9},                               // longer than w / c: x = 10
        {32000, 24000, (320 - 16 * 9) / 2 + 10, 100, -19}, // extent divided by 100
    };
    // Each case gets a fresh root and an empty draw log, so the new control's first paint must be
    // the only text record.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cx << "x" << c.cy);
        cam_test::TempRoot root;
        ClearDrawLog();
        Embedded e(c.cx, c.cy);
        auto t = texts();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].text, "No Signal");
        EXPECT_EQ(t[0].x, c.x);
        EXPECT_EQ(t[0].y, c.y);
        EXPECT_EQ(t[0].face, "Courier New Bold");
        EXPECT_EQ(t[0].height, c.height);
        // RGB() packs red in the low byte, so this colour reads as 0xE4E4FF on a 0x00RRGGBB
        // surface.
        EXPECT_EQ(t[0].color, RGB(228, 228, 255));
    }
}

// The window shows the message: its pixels are the text colour or black.
TEST(Control, PaintShowsTheMessage)
{
    cam_test::TempRoot root;
    Embedded e(320, 240);
    e.ctrl->UpdateWindow();
    HDC dc = GetDC(e.ctrl->m_hWnd);
    auto s = GetDCSurface(dc);
    ReleaseDC(e.ctrl->m_hWnd, dc);
    ASSERT_TRUE(s);
    // The bounds start outside the 320 x 240 window, so the first ink pixel sets all four of them.
    int ink = 0, min_x = 1000, max_x = -1, min_y = 1000, max_y = -1;
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 320; x++) {
            uint32_t p = s->at(x, y);
            if (p == 0xE4E4FF) {
                ink++;
                min_x = std::min(min_x, x), max_x = std::max(max_x, x);
                min_y = std::min(min_y, y), max_y = std::max(max_y, y);
            } else {
                // Every non-ink pixel must be exactly black, so an antialiased edge in any other
                // colour fails here at its coordinates.
                ASSERT_EQ(p, 0u) << x << "," << y;
            }
        }
    EXPECT_GT(ink, 100);
    EXPECT_GE(min_x, 98);
    // 98 + 9 * 12 + 2 = 208, which fits nine 12-pixel cells starting at x = 98 with two pixels of
    // slack.
    EXPECT_LT(max_x, 98 + 9 * 12 + 2); // nine cells of the 19-pixel mono face
    EXPECT_GE(min_y, 100);
    EXPECT_LT(max_y, 100 + 24);
    // The capture is saved under the temporary root for inspection.
    EXPECT_TRUE(WriteSurfacePng(*s, root.path("/nosignal.png")));
}

TEST(Control, StopShowsNoSignalAgain)
{
    cam_test::TempRoot root;
    Embedded e;
    // The log is cleared after creation, so only the repaint that Stop causes is counted.
    ClearDrawLog();
    EXPECT_EQ(e.call("Stop", {}), S_OK);
    auto t = texts();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].text, "No Signal");
    EXPECT_FALSE(e.ctrl->toolButton.IsWindowVisible());
}

// The session thread reports by notify messages; the UI thread fires the
// events while it pumps.
TEST(Control, MessagesFromAnotherThreadFireEvents)
{
    cam_test::TempRoot root;
    Embedded e;
    HWND h = e.ctrl->m_hWnd;
    // SendNotifyMessage to a window owned by another thread queues the message and returns at
    // once, so the session thread never waits for the UI.
    std::thread session([h] {
        SendNotifyMessage(h, vidora::WM_VIEWER_CONNECTED, 0, 0);
        // The text is static because only its pointer travels in lParam, and it must outlive the
        // thread that sent it.
        static const char text[] = "network time-out";
        SendNotifyMessage(h, vidora::WM_VIEWER_ERROR, static_cast<WPARAM>(-5),
                          reinterpret_cast<LPARAM>(text));
    });
    // Joining first means both messages are queued before the check that nothing has fired yet.
    session.join();
    EXPECT_TRUE(e.events.empty()); // nothing before the UI thread pumps
    PumpPending();
    EXPECT_EQ(e.events, (std::vector<std::string>{"OnConnected", "OnError"}));
    // The no-op message is handled and answers 0.
    EXPECT_EQ(e.ctrl->SendMessage(vidora::WM_VIEWER_NOOP), 0);
}

TEST(Control, ChildWindowsAndTearDown)
{
    cam_test::TempRoot root;
    // The count is taken before the host exists, and the inner scope destroys the host before the
    // count is compared.
    int before = GdiObjectCount();
    {
        Embedded e;
        EXPECT_TRUE(e.ctrl->toolButton.IsWindowVisible());
        EXPECT_FALSE(e.ctrl->volumeSlider.IsWindowVisible());
        EXPECT_EQ(e.ctrl->mddCheck.GetWindowText(), "Present MDD");
        EXPECT_EQ(e.ctrl->motionChecks[2].GetWindowText(), "Window 3(include)");
        EXPECT_EQ(e.ctrl->motionChecks[3].GetWindowText(), "Window 4(exclude)");
        EXPECT_EQ(e.ctrl->roiChecks[9].GetWindowText(), "ROI Window 10");
        EXPECT_EQ(e.ctrl->speakerLabel.GetWindowText(), "Speaker");
        EXPECT_EQ(GetDlgItem(e.ctrl->m_hWnd, vidora::IDC_REC_EDIT), e.ctrl->MyEdit_Rec.m_hWnd);
        EXPECT_EQ(e.ctrl->GetMiscStatus(), 131473u);
    }
    // Every drawing context, bitmap and font made for the window is gone.
    EXPECT_EQ(GdiObjectCount(), before);
}

TEST(Control, ModeFlagsHideTheToolButton)
{
    cam_test::TempRoot root;
    PropertyBag p;
    p.Set("MDMode", "1");
    // MDMode given in the property bag at creation hides the tool button and turns on the motion
    // overlay. Setting the property to false later turns the overlay off.
    Embedded e(320, 240, p);
    EXPECT_FALSE(e.ctrl->toolButton.IsWindowVisible());
    EXPECT_EQ(e.ctrl->display.motionOverlay.load(), 1);
    EXPECT_EQ(e.put("MDMode", Variant::Bool(false)), S_OK);
    EXPECT_EQ(e.ctrl->display.motionOverlay.load(), 0);
}

// Closing the page while a session runs: the control stops it, waits for the
// session thread (turning 401 into 402 as it goes) and tells the page; a
// thread that never ends costs a bounded wait, not a hung page.
TEST(Control, DestroyWaitsForTheSessionThread)
{
    cam_test::TempRoot root;
    for (bool stuck : {false, true}) {
        SCOPED_TRACE(stuck ? "stuck" : "ends");
        Embedded e;
        // The wait limit is cut to 500 ms so that the stuck case finishes quickly.
        e.ctrl->destroyWaitLimitMs = 500;
        e.ctrl->playing = 1;
        e.ctrl->session.sessionState = 401;
        std::atomic<bool> saw_402{false};
        // This thread plays the session. It idles until the control sets stop, then watches up to
        // 2 s for state 402. When it is not stuck it answers with 1000, and when stuck it never
        // does, so the control must give up on its own.
        std::thread session([&] {
            while (!e.ctrl->session.stop.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            auto t0 = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2)) {
                if (e.ctrl->session.sessionState.load() == 402)
                    saw_402 = true;
                if (saw_402 && !stuck) {
                    e.ctrl->session.sessionState = 1000;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // Only DestroyWindow is timed; joining comes after, so a stuck thread's 2 s loop is not
        // counted.
        auto t0 = std::chrono::steady_clock::now();
        e.ctrl->DestroyWindow();
        auto took = std::chrono::steady_clock::now() - t0;
        session.join();
        EXPECT_TRUE(saw_402.load());
        EXPECT_EQ(e.events, std::vector<std::string>{"OnDisconnected"});
        EXPECT_EQ(e.ctrl->playing.load(), 0);
        if (stuck) {
            // A stuck thread means the control waited out its full limit before returning.
            EXPECT_GE(took, std::chrono::milliseconds(500));
        }
        EXPECT_LT(took, std::chrono::seconds(30));
    }
}

// The registered type library, walked against the dispatch table and the
// event map it is made from.
TEST(Control, TheTypeLibraryDescribesEveryDispatchEntryAndEvent)
{
    cam_test::TempRoot root;
    CVexorCtrl c;
    EXPECT_EQ(c.GetTypeInfoCount(), 1u);
    std::shared_ptr<const TypeLib> lib;
    // 0x409 is the US English locale; before DllRegisterServer no library is found and the out
    // pointer stays empty.
    EXPECT_EQ(c.GetTypeLib(0x409, &lib), TYPE_E_LIBNOTREGISTERED);
    EXPECT_FALSE(lib);
    ASSERT_EQ(vidora::DllRegisterServer(), S_OK);
    ASSERT_EQ(c.GetTypeLib(0x409, &lib), S_OK);
    ASSERT_TRUE(lib);
    EXPECT_EQ(lib->name, "VEXORLib");
    EXPECT_EQ(lib->libid, vidora::kTypeLibId);
    EXPECT_EQ(lib->major, 6);
    EXPECT_EQ(lib->minor, 0);
    ASSERT_EQ(lib->infos.size(), 2u);

    const TypeInfo *disp = lib->Find("_DVexor");
    ASSERT_TRUE(disp);
    EXPECT_EQ(disp->iid, vidora::kDispatchIid);
    EXPECT_FALSE(disp->events);
    const auto &table = vidora::VexorDispatchTable();
    EXPECT_EQ(disp->members.size(), table.Count());
    EXPECT_EQ(disp->members.size(), 169u);
    for (const auto &d : table.Defs()) {
        SCOPED_TRACE(d.name);
        const TypeMember *m = disp->Find(d.dispid);
        // PersistOnly entries, such as AudioCGI, are saved with the control but must not be listed
        // by name.
        if (d.access == PropAccess::PersistOnly) {
            EXPECT_FALSE(disp->FindName(d.name)); // AudioCGI: saved, not scriptable
            continue;
        }
        ASSERT_TRUE(m);
        EXPECT_EQ(m->name, d.name);
        const bool method = d.access == PropAccess::Method;
        EXPECT_EQ(m->kind == TypeMember::Kind::Method, method);
        // A Void return type maps to VT_EMPTY, and Void parameters are dropped from the expected
        // list.
        EXPECT_EQ(m->type, d.type == VarKind::Void ? VT_EMPTY : VarKindType(d.type));
        std::vector<VARTYPE> params;
        for (VarKind p : d.params)
            if (p != VarKind::Void)
                params.push_back(VarKindType(p));
        EXPECT_EQ(m->params, params);
        // Every name the library lists resolves to its DISPID.
        DISPID id = 0;
        // GetIDOfName must map each listed name back to the same DISPID the library gives it.
        EXPECT_EQ(c.GetIDOfName(m->name, &id), S_OK);
        EXPECT_EQ(id, m->dispid);
    }
    // A few rows as a tool shows them.
    struct Row {
        const char *name;
        DISPID id;
        TypeMember::Kind kind;
        VARTYPE type;
        bool readOnly;
        std::vector<VARTYPE> params;
    } rows[] = {
        {"Play", 100, TypeMember::Kind::Method, VT_EMPTY, false, {}},
        {"Statistic", 114, TypeMember::Kind::Method, VT_EMPTY, false, {VT_BOOL}},
        {"Snap", 111, TypeMember::Kind::Method, VT_BOOL, false, {}},
        {"VFormat", 6, TypeMember::Kind::Property, VT_I2, true, {}},
        {"NetworkTimeout", 16, TypeMember::Kind::Property, VT_I2, false, {}},
        {"MediaURL", 2, TypeMember::Kind::Property, VT_BSTR, false, {}},
        {"hWnd", -515, TypeMember::Kind::Property, VT_I4, true, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const TypeMember *m = disp->FindName(r.name);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->dispid, r.id);
        EXPECT_EQ(m->kind, r.kind);
        EXPECT_EQ(m->type, r.type);
        EXPECT_EQ(m->readOnly, r.readOnly);
        EXPECT_EQ(m->params, r.params);
    }

    const TypeInfo *events = lib->Find("_DVexorEvents");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->iid, vidora::kEventsIid);
    EXPECT_TRUE(events->events);
    const auto evs = vidora::VexorEvents();
    ASSERT_EQ(events->members.size(), 7u);
    ASSERT_EQ(evs.size(), 7u);
    // Each event in the event map must appear in the library under its DISPID, with the same name
    // and parameter count.
    for (const EventDef &e : evs) {
        SCOPED_TRACE(e.name);
        const TypeMember *m = events->Find(e.dispid);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->name, e.name);
        EXPECT_EQ(m->params.size(), e.params.size());
    }
    const TypeMember *onError = events->FindName("OnError");
    ASSERT_TRUE(onError);
    EXPECT_EQ(onError->dispid, 12002);
    EXPECT_EQ(onError->params, (std::vector<VARTYPE>{VT_I4, VT_BSTR}));

    // Unregistering restores the state seen at the start of the test, so later tests find no
    // library.
    ASSERT_EQ(vidora::DllUnregisterServer(), S_OK);
    EXPECT_EQ(c.GetTypeLib(0x409, &lib), TYPE_E_LIBNOTREGISTERED);
}

// The control's one property page: "General", dialog 201, made by the
// module's page factory and opened as a dialog.
TEST(Control, ThePropertyPageIsTheGeneralDialog)
{
    cam_test::TempRoot root;
    Embedded e;
    const std::vector<std::string> pages = e.ctrl->GetPropPageIDs();
    ASSERT_EQ(pages, std::vector<std::string>{vidora::kPropPageClsid});
    // The factory makes a page only for the page's class ID, so asking with the control's own
    // class ID yields nothing.
    EXPECT_FALSE(vidora::CreatePropertyPage(vidora::kControlClsid));
    auto page = vidora::CreatePropertyPage(pages[0]);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->GetClassID(), vidora::kPropPageClsid);
    EXPECT_EQ(page->GetPageCaption(), "General");
    EXPECT_EQ(page->Template().id, 201);
    EXPECT_EQ(page->Template().cx, 250);
    EXPECT_EQ(page->Template().cy, 62);
    std::string title, text;
    int controls = 0;
    // The hook receives the built dialog in place of a modal loop. It reads the title and the
    // static text (id 0xFFFF), counts the template items it can find, and returning IDOK ends
    // DoModal.
    SetModalDialogHook([&](CDialog &d) {
        title = d.GetWindowText();
        text = d.GetDlgItemText(0xFFFF);
        for (const DialogItem &it : d.Template().items)
            controls += d.GetItem(it.id < 0 ? 0xFFFF : it.id) ? 1 : 0;
        return IDOK;
    });
    EXPECT_EQ(page->DoModal(), IDOK);
    SetModalDialogHook(nullptr);
    EXPECT_EQ(title, "General");
    EXPECT_EQ(text, "KESTRO Vidora Control");
    EXPECT_EQ(controls, 1);
}
