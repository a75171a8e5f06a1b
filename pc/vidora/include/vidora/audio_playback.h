// The control's audio playback: a ring of one-second slots queued on the
// default wave-output device, opened at the first decoded block of a
// session and closed by Stop and with the control.
//
// The session thread plays blocks; the UI thread mutes, sets the volume and
// closes the ring, the latter only once no session thread runs.
#pragma once

#include <pcwin/winmm.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace vidora
{

using pcwin::DWORD;
using pcwin::HWAVEOUT;
using pcwin::WAVEHDR;

// One slot of the ring: its header and its data buffer.
struct WaveSlot {
    WAVEHDR hdr;
    std::unique_ptr<char[]> data;
};
using WaveRing = std::vector<std::unique_ptr<WaveSlot>>;

// Allocates and prepares slotCount slots of samples x bits / 8 x channels
// bytes and opens the default device for that PCM format. On any failure
// everything made so far is undone and false returned.
bool OpenWaveOut(HWAVEOUT *device, WaveRing *ring, int slotCount, int samples, int channels,
                 int bits, int rate);
// Resets and closes the device, then unprepares and frees the ring.
void CloseWaveOut(HWAVEOUT device, WaveRing *ring);

// The device's volume word for a slider position 0 to 100 (both channels).
DWORD VolumeWord(int position);

class AudioPlayback
{
  public:
    static constexpr int kSlots = 250;
    static constexpr DWORD kSlotBytes = 16000; // one second of 8 kHz 16-bit mono
    // The most audio left queued at the device: a stream that delivers
    // faster than it plays (a burst after a network stall) loses its oldest
    // audio rather than falling ever further behind.
    static constexpr DWORD kQueueLimitBytes = 16000;

    AudioPlayback() = default;
    AudioPlayback(const AudioPlayback &) = delete;
    AudioPlayback &operator=(const AudioPlayback &) = delete;
    ~AudioPlayback() { Close(); }

    // Session thread: queues one block of 16-bit PCM at 8000 samples/s. A
    // muted block is dropped; a block longer than a slot takes several.
    // The codec code (0, 98, 103) only says where the block came from.
    void Play(DWORD bytes, const void *pcm, int codec);

    // UI thread, while no session thread runs.
    void Close();
    // A new session begins at slot 0; the device stays open.
    void Rewind() { nextIndex_ = 0; }

    // UI thread: the slider's position becomes the device volume while the
    // device is open. Returns the word set (0 when it was not open).
    DWORD SetVolume(int position);

    bool IsOpen() const { return opened_.load(std::memory_order_acquire) != 0; }
    HWAVEOUT Device() const { return IsOpen() ? device_ : 0; }

    std::atomic<int32_t> mute{0}; // 1 while the mute button is pressed

  private:
    void QueueSlot(const char *pcm, DWORD bytes);
    void DropOldest(DWORD incoming);

    std::atomic<uint8_t> opened_{0};
    uint8_t nextIndex_ = 0; // session thread; Rewind while none runs
    HWAVEOUT device_ = 0;   // written before opened_ is set, read after
    WaveRing ring_;
};

} // namespace vidora
