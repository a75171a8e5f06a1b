// The control's audio: the mute button and the volume slider of the volume
// panel, and the talk-back methods.
#include <vidora_rtsp/rtsp_url.h>
#include <vidora/vidora_ctrl.h>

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
    // Saved data reaches the URL without the property's check.
    if (HasControlCharacter(audioTransmitURL))
        return 0;
    TalkbackTarget t;
    TalkbackUrl(audioTransmitURL, &t);
    ReadTlsSettings(*this, &t.tlsVerify, &t.tlsPin);
    t.user = mediaUsername;
    t.password = mediaPassword;
    t.format = audioFormat;
    t.cgi = audioCGI;
    audioTransmitter.Start(t);
    return 0;
}

int32_t CVexorCtrl::AudioTransmitStop()
{
    return audioTransmitter.Stop();
}

} // namespace vidora
