// Audio playback: decoded blocks go round a ring of slots on the wave-output
// device. A slot is reused only once the device has handed it back; when
// the device holds more than about a second, the oldest queued audio is
// dropped so that what is heard stays close to live.
#include <vidora/audio_playback.h>

#include <algorithm>
#include <cstring>

namespace vidora
{

using namespace pcwin;

bool OpenWaveOut(HWAVEOUT *device, WaveRing *ring, int slotCount, int samples, int channels,
                 int bits, int rate)
{
    *device = 0;
    ring->clear();
    // The device first: without one (a PC with no sound card) every block
    // comes here, and costs no more than the attempt.
    WAVEFORMATEX format;
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = static_cast<WORD>(channels);
    format.nSamplesPerSec = static_cast<DWORD>(rate);
    format.wBitsPerSample = static_cast<WORD>(bits);
    format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
    format.cbSize = 0;
    if (waveOutOpen(device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
        *device = 0;
        return false;
    }

    const auto bytes = static_cast<DWORD>(samples * bits / 8 * channels);
    for (int i = 0; i < slotCount; i++) {
        auto slot = std::make_unique<WaveSlot>();
        slot->data = std::make_unique_for_overwrite<char[]>(bytes);
        slot->hdr.lpData = slot->data.get();
        slot->hdr.dwBufferLength = bytes;
        if (waveOutPrepareHeader(*device, &slot->hdr, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) {
            for (auto &prepared : *ring)
                waveOutUnprepareHeader(*device, &prepared->hdr, sizeof(WAVEHDR));
            waveOutClose(*device);
            ring->clear();
            *device = 0;
            return false;
        }
        ring->push_back(std::move(slot));
    }
    return true;
}

void CloseWaveOut(HWAVEOUT device, WaveRing *ring)
{
    waveOutReset(device);
    waveOutClose(device);
    for (auto &slot : *ring)
        waveOutUnprepareHeader(device, &slot->hdr, sizeof(WAVEHDR));
    ring->clear();
}

DWORD VolumeWord(int position)
{
    DWORD v;
    if (position >= 100)
        v = 0xFFFF;
    else if (position <= 0)
        v = 0;
    else
        v = static_cast<DWORD>(position * 65536 / 100);
    return v | v << 16;
}

void AudioPlayback::Play(DWORD bytes, const void *pcm, int /*codec*/)
{
    if (bytes == 0 || !pcm || mute.load(std::memory_order_relaxed) == 1)
        return;
    if (!IsOpen()) {
        // No device (or a failing one): this block is dropped and the next
        // one tries again.
        if (!OpenWaveOut(&device_, &ring_, kSlots, static_cast<int>(kSlotBytes / 2), 1, 16, 8000))
            return;
        opened_.store(1, std::memory_order_release);
    }
    const char *p = static_cast<const char *>(pcm);
    while (bytes > 0) {
        const DWORD n = std::min(bytes, kSlotBytes);
        QueueSlot(p, n);
        p += n;
        bytes -= n;
    }
}

void AudioPlayback::QueueSlot(const char *pcm, DWORD bytes)
{
    DWORD queued = 0;
    for (const auto &slot : ring_)
        if (WaveHdrFlags(&slot->hdr) & WHDR_INQUEUE)
            queued += slot->hdr.dwBufferLength;
    WaveSlot &slot = *ring_[nextIndex_];
    if (queued + bytes > kQueueLimitBytes || (WaveHdrFlags(&slot.hdr) & WHDR_INQUEUE))
        DropOldest(bytes);
    memcpy(slot.data.get(), pcm, bytes);
    slot.hdr.dwBufferLength = bytes;
    waveOutWrite(device_, &slot.hdr, sizeof(WAVEHDR));
    nextIndex_ = static_cast<uint8_t>((nextIndex_ + 1) % kSlots);
}

// The device gives back everything it holds; the newest of those blocks
// are queued again in their order, so only the oldest audio is lost. They
// fill three quarters of the limits at most, so that the blocks that follow
// find room and the device is not reset for each of them.
void AudioPlayback::DropOldest(DWORD incoming)
{
    std::vector<bool> wasQueued(ring_.size());
    for (size_t i = 0; i < ring_.size(); i++)
        wasQueued[i] = (WaveHdrFlags(&ring_[i]->hdr) & WHDR_INQUEUE) != 0;
    waveOutReset(device_);

    std::vector<WaveSlot *> keep;
    const DWORD keepBytes = kQueueLimitBytes * 3 / 4;
    DWORD budget = incoming < keepBytes ? keepBytes - incoming : 0;
    for (int back = 1; back < kSlots * 3 / 4; back++) {
        const int i = (nextIndex_ + kSlots - back) % kSlots;
        WaveSlot *s = ring_[static_cast<size_t>(i)].get();
        if (!wasQueued[static_cast<size_t>(i)] || s->hdr.dwBufferLength > budget)
            break;
        budget -= s->hdr.dwBufferLength;
        keep.push_back(s);
    }
    for (auto it = keep.rbegin(); it != keep.rend(); ++it)
        waveOutWrite(device_, &(*it)->hdr, sizeof(WAVEHDR));
}

void AudioPlayback::Close()
{
    if (!IsOpen())
        return;
    CloseWaveOut(device_, &ring_);
    device_ = 0;
    opened_.store(0, std::memory_order_release);
}

DWORD AudioPlayback::SetVolume(int position)
{
    if (!IsOpen())
        return 0;
    const DWORD word = VolumeWord(position);
    waveOutSetVolume(device_, word);
    return word;
}

} // namespace vidora
