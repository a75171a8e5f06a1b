// Scripting methods whose work belongs to the session, audio, recording,
// snapshot, panel and dialog modules. Until those modules are in, each
// entry answers as the control does when there is nothing to act on.
#include <vidora/vidora_ctrl.h>

namespace vidora
{

// Play is the session's (session.cpp).

void CVexorCtrl::Stop()
{
    {
        // The mouse goes back to the picture: no panel, zoom or editor mode.
        std::lock_guard lk(display.mu);
        display.toolPanelMode = 0;
    }
    reconnectCount = 0;
    if (playing) {
        if (m_hWnd)
            HideToolPanels();
        StopSession();
    }
    audioPlayback.Close();
    display.sizeAnnounced = 0;
    display.osdShown = 1;
    int cx, cy;
    GetControlSize(&cx, &cy);
    if (cx > 3000) {
        cx /= 100;
        cy /= 100;
    }
    display.displayedWidth = cx;
    display.displayedHeight = cy;
    osdWidth_ = cx;
    osdHeight_ = cy;
    if (m_hWnd) {
        toolButton.ShowWindow(SW_HIDE);
        ShowOsdText("No Signal", 0x00FFE4E4);
    }
}

} // namespace vidora
