// Audio playback: a camera's G.711 and G.726-32 tracks played into a WAV
// device, mute and the volume slider, and the ring's behaviour when audio
// comes faster than it plays.
#include "vidora_fixture.h"

#include <vidora/audio_playback.h>
#include <vidora/decoder_sink.h>
#include <vidora_test/test_streams.h>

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
// 20 ms (G.711, G.726) or of 1024 samples (AAC), `seconds` of it, then
// nothing.
struct ToneTrack {
    std::string codec; // "PCMU", "G726-32" or "MPEG4-GENERIC"
    int rate = 8000;   // AAC: the camera's rate and channels
    int channels = 1;
};

class ToneSource : public RtspSource
{
  public:
    ToneSource(const ToneTrack &t, double seconds)
    {
        if (t.codec == "MPEG4-GENERIC") {
            TestStream s = EncodeToneAac(t.rate, t.channels, seconds, kToneHz);
            track_ = s.track;
            frames_ = std::move(s.frames);
            return;
        }
        track_.media = RtspMedia::audio;
        track_.codec = t.codec;
        track_.clock_rate = 8000;
        g726_state g726{};
        g726_setup(&g726, 32000);
        for (int n = 0; n < seconds * 50; n++) {
            int16_t pcm[kFrameSamples];
            for (int i = 0; i < kFrameSamples; i++) {
                const double time = static_cast<double>(n * kFrameSamples + i) / 8000;
                pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * kToneHz * time));
            }
            RtspFrame f;
            f.media = RtspMedia::audio;
            f.codec = t.codec;
            f.time_us = n * 20000;
            f.key = true;
            f.data.resize(kFrameSamples);
            if (t.codec == "PCMU")
                f.data.resize(
                    static_cast<size_t>(ulaw_encode_block(pcm, sizeof pcm, f.data.data())));
            else
                f.data.resize(
                    static_cast<size_t>(g726_encode_block(&g726, pcm, sizeof pcm, f.data.data())));
            frames_.push_back(std::move(f));
        }
        g726_release(&g726);
    }

    int open(const RtspOptions &, const std::atomic<bool> *stop) override
    {
        stop_ = stop;
        tracks_ = {track_};
        start_ = SteadyClock::now();
        return 0;
    }
    int read(RtspFrame *frame, int wait_ms) override
    {
        if (stop_->load())
            return error_ = RtspError::stopped, -1;
        const auto wait = std::chrono::milliseconds(wait_ms);
        if (sent_ >= frames_.size()) {
            std::this_thread::sleep_for(wait);
            return 0;
        }
        const auto due = start_ + std::chrono::microseconds(frames_[sent_].time_us);
        if (SteadyClock::now() < due) {
            std::this_thread::sleep_for(
                std::min<SteadyClock::duration>(wait, due - SteadyClock::now()));
            return 0;
        }
        *frame = frames_[sent_++];
        return 1;
    }
    void close() override {}
    const std::vector<RtspTrack> &tracks() const override { return tracks_; }
    RtspError error() const override { return error_; }
    std::string error_text() const override { return rtsp_error_name(error_); }

  private:
    RtspTrack track_;
    std::vector<RtspFrame> frames_;
    size_t sent_ = 0;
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

    // Plays `seconds` of the tone from a camera sending track.
    void play(Embedded &e, const ToneTrack &track, double seconds)
    {
        e.ctrl->rtspSourceFactory = [track, seconds] {
            return std::make_unique<ToneSource>(track, seconds);
        };
        e.put("MediaURL", Variant::Str("rtsp://127.0.0.1:8554/live.sdp"));
        ASSERT_EQ(e.call("Play", {}), S_OK);
    }

    cam_test::TempRoot root_;
    std::string wav_;
};

} // namespace

// AAC is heard at the camera's own rate and channels, which the SDP's
// config tells; a decoder set up for 8 kHz mono alone would play a 16 kHz
// camera an octave low.
TEST_F(Playback, CameraToneReachesTheSpeaker)
{
    const struct {
        ToneTrack track;
        int code;
    } cases[] = {
        {{"PCMU"}, 0},
        {{"G726-32"}, 98},
        {{"MPEG4-GENERIC", 8000, 1}, 103},
        {{"MPEG4-GENERIC", 16000, 1}, 103},
        {{"MPEG4-GENERIC", 16000, 2}, 103},
        {{"MPEG4-GENERIC", 48000, 2}, 103},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.track.codec + " " + std::to_string(c.track.rate) + " Hz, " +
                     std::to_string(c.track.channels) + " channel(s)");
        std::filesystem::remove(wav_);
        Embedded e;
        const double seconds = 2;
        play(e, c.track, seconds);
        // The statistics name the codec.
        EXPECT_TRUE(wait_until([&] { return e.ctrl->session.stats.audioCodec.load() == c.code; }));
        const size_t sent = static_cast<size_t>(seconds * 8000);
        // AAC's last frame may hold less than a frame of the tone.
        const size_t least = sent * 90 / 100;
        EXPECT_TRUE(wait_until([&] { return wav_samples(wav_) >= least; }, 20000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(e.call("Stop", {}), S_OK);
        EXPECT_FALSE(e.ctrl->audioPlayback.IsOpen());

        Wav w;
        ASSERT_TRUE(read_wav(wav_, &w));
        EXPECT_EQ(w.format, 1);
        EXPECT_EQ(w.channels, 1);
        EXPECT_EQ(w.rate, 8000u);
        EXPECT_EQ(w.bits, 16);
        EXPECT_GE(w.samples.size(), least);
        EXPECT_LE(w.samples.size(), sent * 110 / 100);
        EXPECT_GE(cam_test::energy_at(w.samples, kToneHz), 0.95);
    }
}

// The decoder is made at the first frame; one that cannot be made (a
// config that is no AudioSpecificConfig) says so once and tries again with
// every frame, and nothing is played.
TEST_F(Playback, AnAacDecoderThatCannotBeMadeIsTriedAgainAndSaysSoOnce)
{
    TestStream s = EncodeToneAac(8000, 1, 0.5);
    RtspTrack bad = s.track;
    bad.params["config"] = "not hex";
    Embedded e;
    auto sink = make_decoder_sink(*e.ctrl, bad);
    ASSERT_TRUE(sink);
    EXPECT_EQ(e.ctrl->session.stats.audioCodec.load(), 103);
    EXPECT_EQ(e.ctrl->session.stats.audioBitRate.load(), 16000u);
    testing::internal::CaptureStdout();
    for (const RtspFrame &f : s.frames) {
        sink->on_frame(f);
        EXPECT_TRUE(sink->wants_frames());
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Audio Decoder creation failed\n");
    EXPECT_FALSE(e.ctrl->audioPlayback.IsOpen());

    // Without a config the cameras' own 8 kHz mono is assumed.
    RtspTrack bare = s.track;
    bare.params.erase("config");
    auto plain = make_decoder_sink(*e.ctrl, bare);
    for (const RtspFrame &f : s.frames)
        plain->on_frame(f);
    EXPECT_TRUE(e.ctrl->audioPlayback.IsOpen());
}

TEST_F(Playback, MutedAudioIsDroppedAndTheButtonIsKept)
{
    Embedded e;
    e.ctrl->muteButton.SetCheck(1);
    e.ctrl->OnMuteButton();
    EXPECT_EQ(reg_dword("Mute"), 1);
    play(e, {"PCMU"}, 0.5);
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

    // Through the control's window: the volume slider's release sets the
    // volume; the same notification from control 2045 does nothing.
    for (const UINT_PTR from : {UINT_PTR{2045}, UINT_PTR{2001}}) {
        SCOPED_TRACE(from);
        e.ctrl->volumeSlider.SetPos(from == 2001 ? 70 : 40);
        NMHDR hdr;
        hdr.idFrom = from;
        hdr.code = NM_RELEASEDCAPTURE;
        pcwin::SendMessage(e.ctrl->m_hWnd, WM_NOTIFY, from, reinterpret_cast<LPARAM>(&hdr));
        EXPECT_EQ(e.ctrl->volume, from == 2001 ? 70 : 99);
        EXPECT_EQ(reg_dword("VOLUME"), from == 2001 ? 70 : 99);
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
