// A control embedded in a private root, with its window made, as a page
// embeds it; events are collected.
#pragma once

#include <vidora/vidora_ctrl.h>

#include <cam_test/dispatch.h>
#include <cam_test/root.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vidora_test
{

using namespace pcwin;
using vidora::CVexorCtrl;

class Embedded
{
  public:
    explicit Embedded(int cx = 320, int cy = 240, const PropertyBag &params = {},
                      bool create = true)
    {
        EnsureUserFolders();
        ctrl = std::make_unique<CVexorCtrl>();
        ctrl->SetControlSize(cx, cy);
        ctrl->LoadProperties(params);
        ctrl->AddEventSink(
            [this](const EventDef &e, const std::vector<Variant> &) { events.push_back(e.name); });
        if (create) {
            // A container that reports a wide extent in hundredths of a
            // millimetre still has a window of pixels.
            int wx = cx > 3000 ? cx / 100 : cx, wy = cx > 3000 ? cy / 100 : cy;
            EXPECT_TRUE(ctrl->CreateControlWindow(0, RECT{0, 0, wx, wy}));
        }
        PumpPending();
    }
    ~Embedded()
    {
        if (ctrl->m_hWnd)
            ctrl->DestroyWindow();
        PumpPending();
    }

    Variant get(const std::string &name, HRESULT *hr = nullptr)
    {
        return cam_test::dispatch_get(*ctrl, name, hr);
    }
    HRESULT put(const std::string &name, Variant v)
    {
        return cam_test::dispatch_put(*ctrl, name, std::move(v));
    }
    HRESULT call(const std::string &name, std::vector<Variant> args, Variant *r = nullptr)
    {
        return cam_test::dispatch_call(*ctrl, name, std::move(args), r);
    }

    std::unique_ptr<CVexorCtrl> ctrl;
    std::vector<std::string> events;
};

inline std::string reg_string(const std::string &name)
{
    std::string s = "<missing>";
    RegGetString(HKEY_CURRENT_USER, vidora::kRegistryKey, name, &s);
    return s;
}

inline int64_t reg_dword(const std::string &name)
{
    DWORD v;
    return RegGetDword(HKEY_CURRENT_USER, vidora::kRegistryKey, name, &v) ? v : -1;
}

} // namespace vidora_test
