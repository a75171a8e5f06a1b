// The control's audio: the mute button and the volume slider of the volume
// panel, and the talk-back methods.
#include <vidora/vexor_ctrl.h>

namespace vidora
{

void CVexorCtrl::OnMuteButton()
{
    mute = muteButton.GetCheck() ? 1 : 0;
    audioPlayback.mute = mute;
    WriteRegistryDword("Mute", static_cast<DWORD>(mute));
}

void CVexorCtrl::OnSliderReleased(NMHDR *, LRESULT *result)
{
    volume = volumeSlider.GetPos();
    WriteRegistryDword("VOLUME", static_cast<DWORD>(volume));
    audioPlayback.SetVolume(volume);
    if (result)
        *result = 0;
}

int32_t CVexorCtrl::AudioTransmitStart()
{
    return 0;
}

int32_t CVexorCtrl::AudioTransmitStop()
{
    return 0;
}

} // namespace vidora
