// Audio playback: a camera's G.711 and G.726-32 tracks played into a WAV
// device, mute and the volume slider, and the ring's behaviour when audio
// comes faster than it plays.
#include "vidora_fixture.h"

#include <vidora/audio_playback.h>

#include <cam_test/tone.h>
#include <cam_test/util.h>
#include <g72x/g72x.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

using namespace vidora_test;
using namespace vidora;
using cam_test::wait_until;
using SteadyClock = std::chrono::steady_clock;

namespace
{

constexpr double kToneHz = 1000;
constexpr int kFrameSamples = 160; // 20 ms, as the camera sends them

struct Wav {
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    std::vector<int16_t> samples;
};

// The canonical 44-byte header the wave device writes.
bool read_wav(const std::string &path, Wav *w)
{
    std::string b = cam_test::read_file(path);
    if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(36, 4, "data") != 0)
        return false;
    auto u = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; i--)
            v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
        return v;
    };
    w->format = static_cast<uint16_t>(u(20, 2));
    w->channels = static_cast<uint16_t>(u(22, 2));
    w->rate = u(24, 4);
    w->bits = static_cast<uint16_t>(u(34, 2));
    if (u(40, 4) != b.size() - 44)
        return false;
    w->samples = cam_test::samples_of(b.substr(44));
    return true;
}

size_t wav_samples(const std::string &path)
{
    Wav w;
    return read_wav(path, &w) ? w.samples.size() : 0;
}

// A camera sending one audio track in real time: a 1 kHz tone in frames of
// 20 ms, `frames` of them, then nothing.
class ToneSource : public RtspSource
{
  public:
    ToneSource(std::string codec, int frames) : codec_(std::move(codec)), frames_(frames)
    {
        g726_setup(&g726_, 32000);
    }

    int open(const RtspOptions &, const std::atomic<bool> *stop) override
    {
        stop_ = stop;
        RtspTrack t;
        t.media = RtspMedia::audio;
        t.codec = codec_;
        t.clock_rate = 8000;
        tracks_ = {t};
        start_ = SteadyClock::now();
        return 0;
    }
    int read(RtspFrame *frame, int wait_ms) override
    {
        if (stop_->load())
            return error_ = RtspError::stopped, -1;
        const auto due = start_ + std::chrono::milliseconds(20) * sent_;
        if (sent_ >= frames_ || SteadyClock::now() < due) {
            std::this_thread::sleep_for(std::min<SteadyClock::duration>(
                std::chrono::milliseconds(wait_ms),
                sent_ >= frames_ ? std::chrono::milliseconds(wait_ms) : due - SteadyClock::now()));
            return 0;
        }
        int16_t pcm[kFrameSamples];
        for (int i = 0; i < kFrameSamples; i++) {
            const double t = static_cast<double>(sent_ * kFrameSamples + i) / 8000;
            pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * kToneHz * t));
        }
        frame->media = RtspMedia::audio;
        frame->codec = codec_;
        frame->data.resize(kFrameSamples);
        if (codec_ == "PCMU")
            frame->data.resize(
                static_cast<size_t>(ulaw_encode_block(pcm, sizeof pcm, frame->data.data())));
        else
            frame->data.resize(static_cast<size_t>(
                g726_encode_block(&g726_, pcm, sizeof pcm, frame->data.data())));
        frame->key = true;
        ++sent_;
        return 1;
    }
    void close() override {}
    const std::vector<RtspTrack> &tracks() const override { return tracks_; }
    RtspError error() const override { return error_; }
    std::string error_text() const override { return rtsp_error_name(error_); }

  private:
    std::string codec_;
    int frames_;
    int sent_ = 0;
    g726_state g726_{};
    SteadyClock::time_point start_;
    const std::atomic<bool> *stop_ = nullptr;
    std::vector<RtspTrack> tracks_;
    RtspError error_ = RtspError::none;
};

class Playback : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        wav_ = root_.path("/speaker.wav");
        ASSERT_TRUE(pcwin::SetWaveOutDevice("wav:" + wav_));
    }
    void TearDown() override { pcwin::SetWaveOutDevice("none"); }

    // Plays `frames` frames of the tone from a camera sending codec.
    void play(Embedded &e, const std::string &codec, int frames)
    {
        e.ctrl->rtspSourceFactory = [codec, frames] {
            return std::make_unique<ToneSource>(codec, frames);
        };
        e.put("MediaURL", Variant::Str("rtsp://127.0.0.1:8554/live.sdp"));
        ASSERT_EQ(e.call("Play", {}), S_OK);
    }

    cam_test::TempRoot root_;
    std::string wav_;
};

} // namespace

TEST_F(Playback, CameraToneReachesTheSpeaker)
{
    for (const char *codec : {"PCMU", "G726-32"}) {
        SCOPED_TRACE(codec);
        std::filesystem::remove(wav_);
        Embedded e;
        const int frames = 100; // two seconds
        play(e, codec, frames);
        // The statistics name the codec.
        const int code = std::string(codec) == "PCMU" ? 0 : 98;
        EXPECT_TRUE(wait_until([&] { return e.ctrl->session.stats.audioCodec.load() == code; }));
        const size_t sent = frames * kFrameSamples;
        EXPECT_TRUE(wait_until([&] { return wav_samples(wav_) >= sent * 95 / 100; }, 20000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(e.call("Stop", {}), S_OK);
        EXPECT_FALSE(e.ctrl->audioPlayback.IsOpen());

        Wav w;
        ASSERT_TRUE(read_wav(wav_, &w));
        EXPECT_EQ(w.format, 1);
        EXPECT_EQ(w.channels, 1);
        EXPECT_EQ(w.rate, 8000u);
        EXPECT_EQ(w.bits, 16);
        EXPECT_GE(w.samples.size(), sent * 95 / 100);
        EXPECT_LE(w.samples.size(), sent * 105 / 100);
        EXPECT_GE(cam_test::energy_at(w.samples, kToneHz), 0.95);
    }
}

TEST_F(Playback, MutedAudioIsDroppedAndTheButtonIsKept)
{
    Embedded e;
    e.ctrl->muteButton.SetCheck(1);
    e.ctrl->OnMuteButton();
    EXPECT_EQ(reg_dword("Mute"), 1);
    play(e, "PCMU", 25);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(e.ctrl->audioPlayback.IsOpen());
    ASSERT_EQ(e.call("Stop", {}), S_OK);
    EXPECT_FALSE(std::filesystem::exists(wav_));

    // The next control starts muted from the user's setting; unmuting
    // lets the next block through.
    Embedded again;
    EXPECT_EQ(again.ctrl->audioPlayback.mute.load(), 1);
    again.ctrl->muteButton.SetCheck(0);
    again.ctrl->OnMuteButton();
    EXPECT_EQ(reg_dword("Mute"), 0);
    int16_t pcm[160] = {};
    again.ctrl->audioPlayback.Play(sizeof pcm, pcm, 0);
    EXPECT_TRUE(again.ctrl->audioPlayback.IsOpen());
}

TEST_F(Playback, VolumeSliderSetsTheDeviceWord)
{
    Embedded e;
    // Before the device opens, only the setting is kept.
    e.ctrl->volumeSlider.SetPos(30);
    e.ctrl->OnSliderReleased(nullptr, nullptr);
    EXPECT_EQ(reg_dword("VOLUME"), 30);
    int16_t pcm[160] = {};
    e.ctrl->audioPlayback.Play(sizeof pcm, pcm, 0);
    ASSERT_TRUE(e.ctrl->audioPlayback.IsOpen());
    DWORD word = 0;
    ASSERT_EQ(pcwin::waveOutGetVolume(e.ctrl->audioPlayback.Device(), &word), 0u);
    EXPECT_EQ(word, 0xFFFFFFFFu); // opening does not apply the stored position

    const struct {
        int position;
        DWORD word;
    } cases[] = {{0, 0}, {50, 0x80008000}, {100, 0xFFFFFFFF}, {1, 0x028F028F}, {99, 0xFD70FD70}};
    for (const auto &c : cases) {
        e.ctrl->volumeSlider.SetPos(c.position);
        LRESULT result = -1;
        e.ctrl->OnSliderReleased(nullptr, &result);
        EXPECT_EQ(result, 0);
        ASSERT_EQ(pcwin::waveOutGetVolume(e.ctrl->audioPlayback.Device(), &word), 0u);
        EXPECT_EQ(word, c.word) << c.position;
        EXPECT_EQ(reg_dword("VOLUME"), c.position);
        EXPECT_EQ(e.ctrl->volume, c.position);
    }
}

TEST_F(Playback, NoDeviceDropsEveryBlockUntilOneIsThere)
{
    AudioPlayback p;
    ASSERT_TRUE(pcwin::SetWaveOutDevice("none"));
    int16_t pcm[160] = {};
    for (int i = 0; i < 3; i++) {
        p.Play(sizeof pcm, pcm, 98);
        EXPECT_FALSE(p.IsOpen());
    }
    ASSERT_TRUE(pcwin::SetWaveOutDevice("wav:" + wav_));
    p.Play(sizeof pcm, pcm, 98);
    EXPECT_TRUE(p.IsOpen());
    p.Close();
    EXPECT_FALSE(p.IsOpen());
    p.Close(); // twice is harmless
}

namespace
{

// Samples numbered 1, 2, 3... in blocks of `per` samples.
std::vector<int16_t> counting(size_t count)
{
    std::vector<int16_t> s(count);
    for (size_t i = 0; i < count; i++)
        s[i] = static_cast<int16_t>(i + 1);
    return s;
}

// What reached the speaker after a burst: samples in their order, without
// repeats or stale data, the last `whole` of them unbroken up to `last`.
void expect_in_order_ending_with(const Wav &w, int16_t last, size_t whole = 1)
{
    ASSERT_GE(w.samples.size(), whole);
    for (size_t i = 1; i < w.samples.size(); i++)
        ASSERT_GT(w.samples[i], w.samples[i - 1]) << "at " << i;
    EXPECT_EQ(w.samples.back(), last);
    const size_t n = w.samples.size();
    EXPECT_EQ(w.samples[n - whole], last - static_cast<int16_t>(whole) + 1);
}

} // namespace

TEST_F(Playback, ABurstKeepsTheNewestSecond)
{
    // Three seconds arrive at once in 20 ms blocks: the device keeps less
    // than a second, the newest, in order.
    std::vector<int16_t> s = counting(24000);
    {
        AudioPlayback p;
        for (size_t at = 0; at < s.size(); at += kFrameSamples)
            p.Play(kFrameSamples * 2, &s[at], 0);
        EXPECT_TRUE(wait_until(
            [&] {
                Wav w;
                return read_wav(wav_, &w) && !w.samples.empty() && w.samples.back() == 24000;
            },
            20000));
    }
    Wav w;
    ASSERT_TRUE(read_wav(wav_, &w));
    // The newest half second at least is whole; most of the burst is gone.
    expect_in_order_ending_with(w, 24000, 4000);
    EXPECT_LE(w.samples.size(), 12000u);
}

TEST_F(Playback, SlotsStillQueuedAreNeverOverwritten)
{
    // More tiny blocks than the ring has slots: the 251st goes round to slot
    // 0, which the device still holds, so the oldest are dropped instead.
    std::vector<int16_t> s = counting(600);
    {
        AudioPlayback p;
        for (size_t i = 0; i < s.size(); i++)
            p.Play(2, &s[i], 0);
        EXPECT_TRUE(wait_until(
            [&] {
                Wav w;
                return read_wav(wav_, &w) && !w.samples.empty() && w.samples.back() == 600;
            },
            20000));
    }
    Wav w;
    ASSERT_TRUE(read_wav(wav_, &w));
    expect_in_order_ending_with(w, 600);
    EXPECT_LT(w.samples.size(), 600u);
}

TEST_F(Playback, ABlockLargerThanASlotIsSplit)
{
    std::vector<int16_t> s = counting(12000); // 24000 bytes: a slot and a half
    {
        AudioPlayback p;
        p.Play(static_cast<DWORD>(s.size() * 2), s.data(), 98);
        EXPECT_TRUE(wait_until(
            [&] {
                Wav w;
                return read_wav(wav_, &w) && !w.samples.empty() && w.samples.back() == 12000;
            },
            20000));
    }
    Wav w;
    ASSERT_TRUE(read_wav(wav_, &w));
    expect_in_order_ending_with(w, 12000);
}
