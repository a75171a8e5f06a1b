// A window that keeps every WM_COMMAND it is sent, for the tests of controls
// and pop-ups that tell their parent or owner what a person chose.
#pragma once

#include <pcwin/afx.h>

#include <vector>

namespace pcwin_test
{

class CommandWindow : public pcwin::CWnd
{
  public:
    // Each command's wParam: the id in the low word, the notification in
    // the high word.
    std::vector<pcwin::WPARAM> commands;
    // The ids alone, in the order they came.
    std::vector<pcwin::UINT> ids() const
    {
        std::vector<pcwin::UINT> out;
        for (pcwin::WPARAM wp : commands)
            out.push_back(pcwin::LOWORD(wp));
        return out;
    }
    pcwin::LRESULT WindowProc(pcwin::UINT msg, pcwin::WPARAM wp, pcwin::LPARAM lp) override
    {
        if (msg == pcwin::WM_COMMAND)
            commands.push_back(wp);
        return CWnd::WindowProc(msg, wp, lp);
    }
};

} // namespace pcwin_test
