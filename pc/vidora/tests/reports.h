// What a control told the user while a test ran: its OnError events and
// the message boxes it showed, a Yes/No question answered as the test says.
#pragma once

#include <vidora/vidora_ctrl.h>

#include <string>
#include <vector>

namespace vidora_test
{

struct Reports {
    std::vector<std::string> errors; // "code text"
    std::vector<std::string> boxes;  // "caption: text"
    int answer = pcwin::IDNO;        // to questions

    Reports()
    {
        pcwin::SetMessageBoxHook([this](pcwin::HWND, const std::string &text,
                                        const std::string &caption, pcwin::UINT type) {
            boxes.push_back(caption + ": " + text);
            return type == pcwin::MB_YESNO ? answer : pcwin::IDOK;
        });
    }
    ~Reports() { pcwin::SetMessageBoxHook(nullptr); }
    Reports(const Reports &) = delete;
    Reports &operator=(const Reports &) = delete;

    void watch(vidora::CVexorCtrl &ctrl)
    {
        ctrl.AddEventSink([this](const pcwin::EventDef &ev, const std::vector<pcwin::Variant> &a) {
            if (ev.name == std::string("OnError"))
                errors.push_back(pcwin::VariantToString(a.at(0)) + " " +
                                 pcwin::VariantToString(a.at(1)));
        });
    }
    void clear()
    {
        errors.clear();
        boxes.clear();
    }
};

} // namespace vidora_test
