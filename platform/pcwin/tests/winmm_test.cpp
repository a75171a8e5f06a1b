// Wave audio out and in on the layer's devices: what a WAV device writes,
// the real-time pace of done flags, reset and close rules, and the WAV and
// tone microphones.
#include <pcwin/winmm.h>

#include <cam_test/root.h>
#include <cam_test/util.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

using namespace pcwin;
using namespace std::chrono_literals;

namespace
{

// 16-bit mono PCM at 8000 Hz uses 2 bytes a sample and 16000 bytes a second, so 1600 bytes are 100
// ms. The average byte rate must agree, as the format with 1234 in DeviceNames shows.
constexpr WAVEFORMATEX kMono8k{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Reads a little-endian 32-bit value at byte offset at. The top byte is widened first so the shift
// by 24 does not go through a signed int.
uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Writes a 44-byte-header mono 16-bit PCM WAV: the RIFF size (36 plus data), a 16-byte fmt chunk
// (format 1, one channel, rate, rate*2 bytes a second, block 2, 16 bits), then the data chunk in
// memory order. For 1000 samples the data is 2000 bytes and the RIFF size 2036.
void write_wav(const std::string &path, const std::vector<int16_t> &samples, uint32_t rate = 8000)
{
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    const auto bytes = static_cast<uint32_t>(samples.size() * 2);
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char *>(samples.data()), bytes);
}

// Polls the header through WaveHdrFlags every 2 ms until WHDR_DONE is set. Returns false once
// limit passes without it.
bool wait_done(const WAVEHDR &h, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!(WaveHdrFlags(&h) & WHDR_DONE)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A sample buffer with its header. hdr.lpData points into data, so a Block must not move while the
// device holds it; the tests keep many Blocks in unique_ptr for that reason.
struct Block {
    std::vector<char> data;
    WAVEHDR hdr;
    explicit Block(size_t n, int16_t value = 1000) : data(n)
    {
        // Fills a ramp of samples: value, value+1, and so on. Block(1600, -2000) holds -2000 to
        // -1201, so a block copied out of order shows up in the byte compare. An odd last byte
        // stays zero.
        for (size_t i = 0; i + 1 < n; i += 2) {
            auto v = static_cast<int16_t>(value + static_cast<int16_t>(i / 2));
            memcpy(&data[i], &v, 2);
        }
        hdr.lpData = data.data();
        hdr.dwBufferLength = static_cast<DWORD>(n);
    }
};

} // namespace

// One WAV output device: header preparation rules, queue order, real-time pace, volume, and the
// bytes finally in the file.
TEST(WaveOut, WavDevicePlaysInRealTimeAndWritesWhatItPlayed)
{
    cam_test::TempRoot root;
    const std::string path = root.path("/out.wav");
    // A wav: device writes the audio it plays into the named file.
    ASSERT_TRUE(SetWaveOutDevice("wav:" + path));
    EXPECT_EQ(waveOutGetNumDevs(), 1u);
    HWAVEOUT dev = 0;
    // CALLBACK_NULL means no callback, so completion is seen only by polling the flags.
    ASSERT_EQ(waveOutOpen(&dev, WAVE_MAPPER, &kMono8k, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    DWORD vol = 0;
    ASSERT_EQ(waveOutGetVolume(dev, &vol), MMSYSERR_NOERROR);
    // Volume starts at full on both channels.
    EXPECT_EQ(vol, 0xFFFFFFFFu);

    Block a(1600), b(1600, -2000); // 100 ms each
    // A header must be prepared before it can be written.
    ASSERT_EQ(waveOutWrite(dev, &a.hdr, sizeof(WAVEHDR)), WAVERR_UNPREPARED);
    ASSERT_EQ(waveOutPrepareHeader(dev, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutPrepareHeader(dev, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(waveOutWrite(dev, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(dev, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    // While a header is queued it cannot be written again or unprepared, and the device cannot be
    // closed.
    EXPECT_EQ(waveOutWrite(dev, &a.hdr, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutUnprepareHeader(dev, &b.hdr, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutClose(dev), WAVERR_STILLPLAYING);
    // b was queued after a, so b being done means a is done too.
    ASSERT_TRUE(wait_done(b.hdr, 10s));
    EXPECT_TRUE(WaveHdrFlags(&a.hdr) & WHDR_DONE);
    // A finished header leaves the queue. The pace check below allows 10 ms of slack under the 200
    // ms played.
    EXPECT_FALSE(WaveHdrFlags(&b.hdr) & WHDR_INQUEUE);
    // Two blocks of 100 ms cannot be done sooner than a device plays them.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);

    // Half volume halves what is played after it.
    ASSERT_EQ(waveOutSetVolume(dev, 0x80008000), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutGetVolume(dev, &vol), MMSYSERR_NOERROR);
    EXPECT_EQ(vol, 0x80008000u);
    // Two samples, 10000 and 10001, played at 0x8000 of 0x10000 (half volume), come out near 5000
    // each.
    Block c(4, 10000);
    ASSERT_EQ(waveOutPrepareHeader(dev, &c.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(dev, &c.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_TRUE(wait_done(c.hdr, 10s));
    for (Block *x : {&a, &b, &c})
        ASSERT_EQ(waveOutUnprepareHeader(dev, &x->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
    // A closed handle is no longer valid, so a second close fails.
    EXPECT_EQ(waveOutClose(dev), MMSYSERR_INVALHANDLE);

    std::vector<uint8_t> wav = slurp(path);
    // The data is 1600 + 1600 + 4 = 3204 bytes after the 44-byte header.
    ASSERT_EQ(wav.size(), 44u + 3204u);
    EXPECT_EQ(memcmp(wav.data(), "RIFF", 4), 0);
    // The RIFF size is 36 plus the data size; the rate sits at offset 24 and the data size at 40.
    EXPECT_EQ(le32(wav, 4), 36u + 3204u);
    EXPECT_EQ(le32(wav, 24), 8000u); // rate
    EXPECT_EQ(le32(wav, 40), 3204u); // data size
    // Full-volume blocks reach the file byte for byte.
    EXPECT_EQ(memcmp(&wav[44], a.data.data(), 1600), 0);
    EXPECT_EQ(memcmp(&wav[44 + 1600], b.data.data(), 1600), 0);
    int16_t s0, s1;
    memcpy(&s0, &wav[44 + 3200], 2);
    memcpy(&s1, &wav[44 + 3202], 2);
    EXPECT_NEAR(s0, 5000, 1);
    EXPECT_NEAR(s1, 5000, 1);
}

TEST(WaveOut, ResetDropsWhatIsQueued)
{
    cam_test::TempRoot root;
    const std::string path = root.path("/out.wav");
    ASSERT_TRUE(SetWaveOutDevice("wav:" + path));
    HWAVEOUT dev = 0;
    ASSERT_EQ(waveOutOpen(&dev, WAVE_MAPPER, &kMono8k, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    std::vector<std::unique_ptr<Block>> blocks;
    for (int i = 0; i < 5; i++) {
        // 16000 bytes at 16000 bytes a second is one second. unique_ptr keeps each Block's address
        // fixed while the vector grows.
        blocks.push_back(std::make_unique<Block>(16000)); // a second each
        ASSERT_EQ(waveOutPrepareHeader(dev, &blocks.back()->hdr, sizeof(WAVEHDR)), 0u);
        ASSERT_EQ(waveOutWrite(dev, &blocks.back()->hdr, sizeof(WAVEHDR)), 0u);
    }
    // The reset comes at once, with about five seconds still queued.
    ASSERT_EQ(waveOutReset(dev), MMSYSERR_NOERROR);
    for (auto &blk : blocks)
        EXPECT_EQ(WaveHdrFlags(&blk->hdr) & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
    ASSERT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
    // At most the block that had begun to play reached the file.
    EXPECT_LE(slurp(path).size(), 44u + 16000u);
}

namespace
{

// A callback that holds the device's thread for 50 ms each time it is
// handed a block back; a microphone's block is queued again.
std::atomic<size_t> g_held_bytes{0};
// Cleared before the microphone is stopped, so buffers handed back afterwards are not queued
// again.
std::atomic<bool> g_requeue{true};
// Runs on the device thread for both directions. Other messages return at once; done and data
// messages hold the thread for 50 ms. The counters are atomic because the test thread reads them.
void hold_the_thread(HANDLE dev, UINT msg, uintptr_t, uintptr_t p1, uintptr_t)
{
    if (msg != WOM_DONE && msg != WIM_DATA)
        return;
    std::this_thread::sleep_for(50ms);
    if (msg == WIM_DATA) {
        auto *h = reinterpret_cast<WAVEHDR *>(p1);
        // dwBytesRecorded, not the buffer length, counts what was captured.
        g_held_bytes += h->dwBytesRecorded;
        if (g_requeue)
            waveInAddBuffer(dev, h, sizeof(WAVEHDR));
    }
}

} // namespace

// A sound card keeps its own rate: a device thread held for 50 ms after
// each block of 100 ms catches up with what follows, so 3 s of audio take
// about 3 s each way (a device that lost the time it was held took 4.5).
TEST(WaveDevice, AHeldThreadKeepsTheCardsRate)
{
    // Thirty 100 ms blocks go out, then 3 s of tone comes in, each with the device thread held 50
    // ms per block; both must take about 3 s.
    cam_test::TempRoot root;
    ASSERT_TRUE(SetWaveOutDevice("wav:" + root.path("/out.wav")));
    HWAVEOUT out = 0;
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &kMono8k,
                          reinterpret_cast<uintptr_t>(&hold_the_thread), 0, CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    std::vector<std::unique_ptr<Block>> blocks;
    // Blocks are prepared before the clock starts, so preparation is not timed.
    for (int i = 0; i < 30; i++) {
        blocks.push_back(std::make_unique<Block>(1600));
        ASSERT_EQ(waveOutPrepareHeader(out, &blocks.back()->hdr, sizeof(WAVEHDR)), 0u);
    }
    auto start = std::chrono::steady_clock::now();
    for (auto &blk : blocks)
        ASSERT_EQ(waveOutWrite(out, &blk->hdr, sizeof(WAVEHDR)), 0u);
    ASSERT_TRUE(wait_done(blocks.back()->hdr, 60s));
    auto took = std::chrono::steady_clock::now() - start;
    // 3 s of audio cannot finish sooner. The 3.8 s upper bound sits between 3 s and the 4.5 s that
    // losing all 30 holds would take.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 3800ms);
    ASSERT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
    for (auto &blk : blocks)
        ASSERT_EQ(waveOutUnprepareHeader(out, &blk->hdr, sizeof(WAVEHDR)), 0u);
    ASSERT_EQ(waveOutClose(out), MMSYSERR_NOERROR);

    // The tone:1000 input generates a 1000 Hz tone; tone is refused as an output.
    ASSERT_TRUE(SetWaveInDevice("tone:1000"));
    HWAVEIN in = 0;
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &kMono8k, reinterpret_cast<uintptr_t>(&hold_the_thread),
                         0, CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    // Two 100 ms buffers, handed back and forth by the callback's requeue.
    Block a(1600), b(1600);
    for (Block *x : {&a, &b}) {
        ASSERT_EQ(waveInPrepareHeader(in, &x->hdr, sizeof(WAVEHDR)), 0u);
        ASSERT_EQ(waveInAddBuffer(in, &x->hdr, sizeof(WAVEHDR)), 0u);
    }
    // Zeroed just before start, so only this capture is counted.
    g_held_bytes = 0;
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    // 48000 bytes is 3 s at 16000 bytes a second.
    ASSERT_TRUE(cam_test::wait_until([] { return g_held_bytes >= 48000; }, 60000));
    took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 3800ms);
    g_requeue = false;
    ASSERT_EQ(waveInStop(in), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInClose(in), MMSYSERR_NOERROR);
}

// Which device names each direction accepts, and how none, null and the machine's card behave.
TEST(WaveOut, DeviceNames)
{
    cam_test::TempRoot root;
    // Refused outputs: an unknown name, wav: with no path, and tone, which only the input side
    // takes.
    for (const char *bad : {"speaker", "wav:", "tone:440"})
        EXPECT_FALSE(SetWaveOutDevice(bad)) << bad;
    // null works for output only, and a tone needs a non-zero frequency.
    EXPECT_FALSE(SetWaveInDevice("null"));
    EXPECT_FALSE(SetWaveInDevice("tone:0"));

    ASSERT_TRUE(SetWaveOutDevice("none"));
    ASSERT_TRUE(SetWaveInDevice("none"));
    // none means no devices, so opens fail with MMSYSERR_NODRIVER.
    EXPECT_EQ(waveOutGetNumDevs(), 0u);
    EXPECT_EQ(waveInGetNumDevs(), 0u);
    HWAVEOUT out = 0;
    EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, &kMono8k, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
    HWAVEIN in = 0;
    EXPECT_EQ(waveInOpen(&in, WAVE_MAPPER, &kMono8k, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);

    ASSERT_TRUE(SetWaveOutDevice("null"));
    WAVEFORMATEX odd = kMono8k;
    odd.nAvgBytesPerSec = 1234;
    // 8000 samples of 2 bytes need 16000 bytes a second; 1234 contradicts that, so the format is
    // refused.
    EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, &odd, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &kMono8k, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);

    // The machine's sound card may or may not be there; either way nothing fails.
    ASSERT_TRUE(SetWaveOutDevice("device"));
    // With no card, open reports no driver. With one, open may still fail, and only a handle that
    // opened is closed.
    if (waveOutGetNumDevs() == 0) {
        EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, &kMono8k, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
    } else if (waveOutOpen(&out, WAVE_MAPPER, &kMono8k, 0, 0, CALLBACK_NULL) == 0) {
        EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    }
    // Leaves output on none rather than the machine's card.
    ASSERT_TRUE(SetWaveOutDevice("none"));
}

namespace
{

// What a microphone gave: every WIM_DATA buffer's bytes, the buffer given
// back while `requeue` holds.
struct Capture {
    // Guards bytes and sizes, which are filled on the device thread and read by the test.
    std::mutex mu;
    std::vector<char> bytes;
    // Holds dwBytesRecorded of each WIM_DATA in order, including the zero-length buffers a reset
    // returns.
    std::vector<DWORD> sizes;
    std::atomic<bool> requeue{true};

    // inst is the Capture itself, passed as the instance at open.
    static void callback(HANDLE dev, UINT msg, uintptr_t inst, uintptr_t p1, uintptr_t)
    {
        auto *self = reinterpret_cast<Capture *>(inst);
        if (msg != WIM_DATA)
            return;
        auto *h = reinterpret_cast<WAVEHDR *>(p1);
        {
            std::lock_guard<std::mutex> lk(self->mu);
            // Only the recorded part is kept: 400 of 800 bytes at a file's end, none after a
            // reset.
            self->bytes.insert(self->bytes.end(), h->lpData, h->lpData + h->dwBytesRecorded);
            self->sizes.push_back(h->dwBytesRecorded);
        }
        if (self->requeue)
            waveInAddBuffer(dev, h, sizeof(WAVEHDR));
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lk(mu);
        return bytes.size();
    }
    /* Opens the wave-in mapper (8 kHz mono) into this capture with two
     * blocks of 800 bytes queued, and starts it. */
    void start(HWAVEIN *dev, Block *a, Block *b)
    {
        // ASSERT_* leaves only this function; callers wrap start in ASSERT_NO_FATAL_FAILURE to
        // stop the test.
        ASSERT_EQ(waveInOpen(dev, WAVE_MAPPER, &kMono8k, reinterpret_cast<uintptr_t>(&callback),
                             reinterpret_cast<uintptr_t>(this), CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
        for (Block *x : {a, b}) {
            ASSERT_EQ(waveInPrepareHeader(*dev, &x->hdr, sizeof(WAVEHDR)), 0u);
            ASSERT_EQ(waveInAddBuffer(*dev, &x->hdr, sizeof(WAVEHDR)), 0u);
        }
        ASSERT_EQ(waveInStart(*dev), MMSYSERR_NOERROR);
    }
    /* Waits up to 10 s for n bytes. */
    void wait_for(size_t n)
    {
        // The wait's result is ignored; a short capture fails the size checks that follow.
        cam_test::wait_until([&] { return size() >= n; }, 10000);
    }
};

} // namespace

// A WAV microphone plays its file once, refuses a rate unlike the open format, and then gives
// nothing.
TEST(WaveIn, WavMicrophoneGivesTheFileOnceThenNothing)
{
    cam_test::TempRoot root;
    // A ramp from -3000 in steps of 7 (up to 3993), so every sample differs.
    std::vector<int16_t> samples(1000);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = static_cast<int16_t>(i * 7 - 3000);
    write_wav(root.path("/mic.wav"), samples);
    write_wav(root.path("/mic16k.wav"), samples, 16000);

    ASSERT_TRUE(SetWaveInDevice("wav:" + root.path("/mic16k.wav")));
    HWAVEIN dev = 0;
    Capture cap;
    // The 16 kHz file does not match the 8 kHz format and is refused rather than resampled.
    EXPECT_EQ(waveInOpen(&dev, WAVE_MAPPER, &kMono8k, reinterpret_cast<uintptr_t>(&cap.callback),
                         reinterpret_cast<uintptr_t>(&cap), CALLBACK_FUNCTION),
              WAVERR_BADFORMAT);

    ASSERT_TRUE(SetWaveInDevice("wav:" + root.path("/mic.wav")));
    EXPECT_EQ(waveInGetNumDevs(), 1u);
    // 800 bytes are 400 samples, or 50 ms.
    Block a(800), b(800);
    ASSERT_NO_FATAL_FAILURE(cap.start(&dev, &a, &b));
    // 2000 bytes is the whole 1000-sample file.
    cap.wait_for(2000);
    std::this_thread::sleep_for(150ms); // nothing more comes after the file's end
    cap.requeue = false;
    // The reset returns both queued buffers empty; requeue is already off, so they stay out.
    ASSERT_EQ(waveInReset(dev), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(dev), MMSYSERR_NOERROR);
    {
        std::lock_guard<std::mutex> lk(cap.mu);
        // 800 + 800 + 400 bytes make up the file's 2000.
        ASSERT_EQ(cap.bytes.size(), 2000u);
        EXPECT_EQ(memcmp(cap.bytes.data(), samples.data(), 2000), 0);
        // 800, 800, 400; then the two buffers the reset gave back empty.
        EXPECT_EQ(cap.sizes, (std::vector<DWORD>{800, 800, 400, 0, 0}));
    }
    // After close the handle is gone, so unprepare reports MMSYSERR_INVALHANDLE.
    for (Block *x : {&a, &b})
        EXPECT_EQ(waveInUnprepareHeader(dev, &x->hdr, sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
}

// The tone input keeps its period across buffers, at half scale.
TEST(WaveIn, ToneMicrophoneKeepsItsFrequency)
{
    cam_test::TempRoot root;
    ASSERT_TRUE(SetWaveInDevice("tone:1000"));
    HWAVEIN dev = 0;
    Capture cap;
    Block a(800), b(800);
    ASSERT_NO_FATAL_FAILURE(cap.start(&dev, &a, &b));
    // 4000 bytes are 2000 samples: 250 ms, or five buffers.
    cap.wait_for(4000);
    cap.requeue = false;
    ASSERT_EQ(waveInStop(dev), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInReset(dev), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInClose(dev), MMSYSERR_NOERROR);

    std::lock_guard<std::mutex> lk(cap.mu);
    ASSERT_GE(cap.bytes.size(), 4000u);
    // 1000 Hz at 8000 samples/s: the wave repeats every 8 samples, half scale.
    std::vector<int16_t> s(cap.bytes.size() / 2);
    memcpy(s.data(), cap.bytes.data(), s.size() * 2);
    // 8000 / 1000 gives 8 samples a period, so each sample matches the one 8 later within 2,
    // across buffer edges.
    for (size_t i = 0; i + 8 < 2000; i++)
        ASSERT_NEAR(s[i], s[i + 8], 2) << i;
    // The peak is 16383, half of the 16-bit maximum of 32767.
    EXPECT_NEAR(*std::max_element(s.begin(), s.begin() + 2000), 16383, 2);
}
