// Error reporting: the box a user sees and the event a page hears.
#include "vidora_fixture.h"

#include <thread>

using namespace vidora_test;

namespace
{

// One recorded message box: its text, caption and type flags, plus the id of the thread that asked
// for it, which FromAnotherThread compares with the test's own thread.
struct Shown {
    std::string text, caption;
    UINT type = 0;
    DWORD thread = 0;
};

// While a recorder exists, every message box is passed to the hook below and appended to shown;
// answering IDOK lets the reporting code carry on as if OK had been pressed.
struct BoxRecorder {
    std::vector<Shown> shown;
    BoxRecorder()
    {
        SetMessageBoxHook([this](HWND, const std::string &t, const std::string &c, UINT type) {
            shown.push_back({t, c, type, GetCurrentThreadId()});
            return IDOK;
        });
    }
    // The hook captures this, so it is removed here; otherwise a box asked for after the recorder
    // is gone would write into a destroyed vector.
    ~BoxRecorder() { SetMessageBoxHook(nullptr); }
};

} // namespace

TEST(ErrorReport, Table)
{
    // One row per report: the code and event text passed to ReportError, the Language and
    // DisplayMessages settings, and the box expected; rows without box text expect no box, either
    // because messages are off or because the code is 777.
    struct Case {
        int code;
        const char *language;
        bool display;
        const char *event_text;
        const char *box_text; // null: no box
        const char *caption;
        UINT type;
    } cases[] = {
        {512, "English", true, "A network error occurred.", "Connect fail!", "Timeout", MB_OK},
        {512, "SC", true, "A network error occurred.", "连接失败", "超时", MB_OK},
        {512, "Danish", true, "A network error occurred.", "Connect fail!", "Timeout", MB_OK},
        {512, "Greek", true, "A network error occurred.", "Αποτυχία σύνδεσης",
         "Χρον. όριο σύνδεσης", MB_OK},
        {512, "English", false, "A network error occurred.", nullptr, nullptr, 0},
        {1033, "English", true,
         "May be occupided by another client or your network setting for audio uploading.",
         "May be occupided by another client or \ncheck your network setting for audio "
         "uploading.",
         "Disconnected", MB_ICONERROR},
        {1034, "Portuguese_Br", true, "Uploading audio streaming is fail.",
         "Falha ao carregar o arquivo de áudio", "Tempo Esgotado", MB_ICONERROR},
        {1282, "Danish", true, "Could not create recording file.",
         "Har ikke rettigheder nok til at optage i dette directory", "Error", MB_ICONERROR},
        {1283, "German", true, "Could not create snapshot file.",
         "Not have enough privilege to snapshot on this directory!.", "Error", MB_ICONERROR},
        {1283, "japanese", true, "Could not create snapshot file.",
         "Not have enough privilege to snapshot on this directory!.", "Error", MB_ICONERROR},
        {777, "English", true, "no such code", nullptr, nullptr, 0}, // event only
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " " << c.language << " " << c.display);
        // Each row builds its own root and control, so one row's language and settings cannot leak
        // into the next.
        cam_test::TempRoot root;
        PropertyBag p;
        p.Set("Language", c.language);
        p.Set("DisplayMessages", c.display ? "1" : "0");
        Embedded e(320, 240, p);
        std::vector<std::string> errors;
        e.ctrl->AddEventSink([&](const EventDef &ev, const std::vector<Variant> &a) {
            // Only events with dispid 12002 are kept, written as "code text" from their first two
            // arguments.
            if (ev.dispid == 12002)
                errors.push_back(VariantToString(a[0]) + " " + VariantToString(a[1]));
        });
        BoxRecorder boxes;
        e.ctrl->ReportError(c.code, c.event_text);
        PumpPending();
        ASSERT_EQ(errors.size(), 1u);
        // The event text comes back as given whatever the language: the Greek row still expects
        // the English sentence.
        EXPECT_EQ(errors[0], std::to_string(c.code) + " " + c.event_text);
        if (!c.box_text) {
            EXPECT_TRUE(boxes.shown.empty());
            continue;
        }
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].text, c.box_text);
        EXPECT_EQ(boxes.shown[0].caption, c.caption);
        EXPECT_EQ(boxes.shown[0].type, c.type);
    }
}

// From another thread (the talk-back sender): the box and the event both
// come on the window's thread, the box first.
TEST(ErrorReport, FromAnotherThread)
{
    cam_test::TempRoot root;
    Embedded e;
    BoxRecorder boxes;
    std::vector<std::string> order;
    e.ctrl->AddEventSink([&](const EventDef &ev, const std::vector<Variant> &) {
        // Each event is recorded with whether a box had already been recorded, so "after" means
        // the box came first.
        order.push_back(std::string(ev.name) + (boxes.shown.empty() ? " before" : " after"));
    });
    std::thread sender(
        [&] { e.ctrl->ReportError(1024, "A network error occurred in audio module."); });
    sender.join();
    // The joined thread showed nothing itself: the box waits until this thread pumps.
    EXPECT_TRUE(boxes.shown.empty());
    PumpPending();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].thread, GetCurrentThreadId());
    EXPECT_EQ(boxes.shown[0].caption, "Audio upload");
    EXPECT_EQ(order, std::vector<std::string>{"OnError after"});
}
