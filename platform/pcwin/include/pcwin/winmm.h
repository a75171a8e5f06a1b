// Wave audio out and in (the waveOut and waveIn calls of WinMM) on devices
// of this layer: a WAV file, a null device, a tone, or the machine's own
// sound card through SDL2.
//
// Which device stands behind WAVE_MAPPER is a setting of the process:
// SetWaveOutDevice / SetWaveInDevice, or else the environment variables
// PCWIN_AUDIO_OUT and PCWIN_AUDIO_IN, read when first needed. A device is
// named by a text:
//   "none"        no device is installed (the default): the count is 0 and
//                 every open fails with MMSYSERR_NODRIVER
//   "null"        plays into nothing, at the pace of a real device
//   "wav:PATH"    out: writes what it plays to the WAV file PATH (8 kHz or
//                 whatever format was opened), started afresh at each open;
//                 in: records the samples of the WAV file PATH once, then
//                 returns no more buffers (a microphone that went silent)
//   "tone:HZ"     in: a sine of HZ hertz at half of full scale
//   "device"      the sound card through SDL2; when SDL finds none, it is
//                 the same as "none"
//
// Devices keep real time: a block queued with waveOutWrite is marked
// WHDR_DONE when its samples would have finished playing, and a buffer
// given to waveInAddBuffer comes back full after the time its samples take.
// WHDR_* flags are changed by the device's own thread; read them with
// WaveHdrFlags.
#pragma once

#include <pcwin/mmformat.h>
#include <pcwin/win32.h>

#include <string>

namespace pcwin
{

using MMRESULT = UINT;
using HWAVEOUT = HANDLE;
using HWAVEIN = HANDLE;

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;

constexpr UINT WAVE_MAPPER = 0xFFFFFFFF;

constexpr DWORD CALLBACK_NULL = 0x00000000;
constexpr DWORD CALLBACK_FUNCTION = 0x00030000;

constexpr UINT WOM_OPEN = 0x3BB;
constexpr UINT WOM_CLOSE = 0x3BC;
constexpr UINT WOM_DONE = 0x3BD;
constexpr UINT WIM_OPEN = 0x3BE;
constexpr UINT WIM_CLOSE = 0x3BF;
constexpr UINT WIM_DATA = 0x3C0;

constexpr DWORD WHDR_DONE = 0x01;
constexpr DWORD WHDR_PREPARED = 0x02;
constexpr DWORD WHDR_INQUEUE = 0x10;

struct WAVEHDR {
    char *lpData = nullptr;
    DWORD dwBufferLength = 0;
    DWORD dwBytesRecorded = 0;
    uintptr_t dwUser = 0;
    DWORD dwFlags = 0;
    DWORD dwLoops = 0;
    WAVEHDR *lpNext = nullptr;
    uintptr_t reserved = 0;
};

// The callback of a device opened with CALLBACK_FUNCTION; called on the
// device's thread (WOM_DONE, WIM_DATA) and inside open and close. Unlike
// WinMM, a WIM_DATA callback may give the buffer back with waveInAddBuffer.
using WAVECALLBACK = void (*)(HANDLE dev, UINT msg, uintptr_t instance, uintptr_t param1,
                              uintptr_t param2);

// The flags of a header as its device leaves them.
DWORD WaveHdrFlags(const WAVEHDR *hdr);

// ---- choosing the devices ----------------------------------------------------------
// Replaces the device behind WAVE_MAPPER for the next open; false for a
// text that names no device.
bool SetWaveOutDevice(const std::string &spec);
bool SetWaveInDevice(const std::string &spec);

// ---- wave out ----------------------------------------------------------------------
UINT waveOutGetNumDevs();
MMRESULT waveOutOpen(HWAVEOUT *out, UINT device, const WAVEFORMATEX *format, uintptr_t callback,
                     uintptr_t instance, DWORD flags);
MMRESULT waveOutPrepareHeader(HWAVEOUT dev, WAVEHDR *hdr, UINT size);
MMRESULT waveOutUnprepareHeader(HWAVEOUT dev, WAVEHDR *hdr, UINT size);
MMRESULT waveOutWrite(HWAVEOUT dev, WAVEHDR *hdr, UINT size);
// Stops playing and marks every queued block done; nothing more of them is
// played.
MMRESULT waveOutReset(HWAVEOUT dev);
// WAVERR_STILLPLAYING while blocks are queued.
MMRESULT waveOutClose(HWAVEOUT dev);
// Low word left, high word right; 0xFFFF is full volume. A new device
// starts at 0xFFFFFFFF. The WAV and sound-card devices scale what they play
// by the left word.
MMRESULT waveOutSetVolume(HWAVEOUT dev, DWORD volume);
MMRESULT waveOutGetVolume(HWAVEOUT dev, DWORD *volume);

// ---- wave in -----------------------------------------------------------------------
UINT waveInGetNumDevs();
MMRESULT waveInOpen(HWAVEIN *out, UINT device, const WAVEFORMATEX *format, uintptr_t callback,
                    uintptr_t instance, DWORD flags);
MMRESULT waveInPrepareHeader(HWAVEIN dev, WAVEHDR *hdr, UINT size);
MMRESULT waveInUnprepareHeader(HWAVEIN dev, WAVEHDR *hdr, UINT size);
MMRESULT waveInAddBuffer(HWAVEIN dev, WAVEHDR *hdr, UINT size);
MMRESULT waveInStart(HWAVEIN dev);
MMRESULT waveInStop(HWAVEIN dev);
// Stops recording and returns every queued buffer (WIM_DATA with what it
// holds so far).
MMRESULT waveInReset(HWAVEIN dev);
// WAVERR_STILLPLAYING while buffers are queued.
MMRESULT waveInClose(HWAVEIN dev);

} // namespace pcwin
