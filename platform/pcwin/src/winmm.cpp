// Wave audio out and in. Each open device has a thread of its own that
// keeps real time: it plays (or records) one header after the other and
// hands it back when its samples' time has passed. Everything a device and
// its callers share is guarded by the device's mutex; header flags are
// written with release stores so a caller that reads WHDR_DONE (acquire)
// also sees what the device wrote before.
#include "internal.h"

#include <pcwin/winmm.h>

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <utility>
#include <vector>

namespace pcwin
{

namespace
{

using Clock = std::chrono::steady_clock;

// none means there is no device, so opening fails and the count is 0. null is an output that
// discards its samples, wav reads or writes a file, tone is a synthesized input, and device is the
// sound card through SDL.
enum class DevKind { none, null, wav, tone, device };

struct DevSpec {
    DevKind kind = DevKind::none;
    std::string path; // wav
    double hz = 0;    // tone
};

// Accepted text is "none" or empty, "null" (output only), "device", "wav:PATH" with a non-empty
// path, or "tone:HZ" (input only). On failure *out is left untouched: "tone:440" is valid for
// input but refused for output.
bool parse_spec(const std::string &text, bool input, DevSpec *out)
{
    DevSpec s;
    if (text == "none" || text.empty()) {
        s.kind = DevKind::none;
    } else if (text == "null" && !input) {
        s.kind = DevKind::null;
    } else if (text == "device") {
        s.kind = DevKind::device;
    } else if (text.rfind("wav:", 0) == 0 && text.size() > 4) {
        s.kind = DevKind::wav;
        s.path = text.substr(4);
    } else if (text.rfind("tone:", 0) == 0 && input) {
        char *end = nullptr;
        s.hz = strtod(text.c_str() + 5, &end);
        // The number must run to the end of the text, so "tone:440x" is refused; the range test is
        // written negated so that NaN also fails.
        if (!end || *end || !(s.hz > 0 && s.hz < 4000))
            return false;
        s.kind = DevKind::tone;
    } else {
        return false;
    }
    *out = s;
    return true;
}

std::mutex g_specMu;
bool g_outSet = false, g_inSet = false; // g_specMu
DevSpec g_outSpec, g_inSpec;            // g_specMu

// Each direction's environment variable is read once, on first use, and a missing or unparsable
// value gives none. A SetWave*Device call made earlier sets the flag, so the environment is then
// never consulted; a copy is returned.
DevSpec current_spec(bool input)
{
    std::lock_guard<std::mutex> lk(g_specMu);
    bool &set = input ? g_inSet : g_outSet;
    DevSpec &spec = input ? g_inSpec : g_outSpec;
    if (!set) {
        const char *env = getenv(input ? "PCWIN_AUDIO_IN" : "PCWIN_AUDIO_OUT");
        if (!env || !parse_spec(env, input, &spec))
            spec = DevSpec{};
        set = true;
    }
    return spec;
}

// ---- the sound card ----------------------------------------------------------------
// SDL's audio subsystem, held while any device of ours uses it.
std::mutex g_sdlMu;
// Counts successful acquires not yet released; the subsystem is started on 0 to 1 and quit on 1 to
// 0.
int g_sdlUsers = 0; // g_sdlMu

// Only the first user starts the subsystem; a failed start leaves the count at 0, so the next call
// tries again.
bool sdl_acquire()
{
    std::lock_guard<std::mutex> lk(g_sdlMu);
    if (g_sdlUsers == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        return false;
    ++g_sdlUsers;
    return true;
}

// Must pair with a successful sdl_acquire.
void sdl_release()
{
    std::lock_guard<std::mutex> lk(g_sdlMu);
    if (--g_sdlUsers == 0)
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

UINT sdl_device_count(bool capture)
{
    if (!sdl_acquire())
        return 0;
    // -1: the driver cannot list its devices; one may still open.
    int n = SDL_GetNumAudioDevices(capture ? 1 : 0);
    sdl_release();
    // Any nonzero count, including -1 for a driver that cannot list its devices, reports one
    // device, because only the default device is ever opened.
    return n != 0 ? 1 : 0;
}

// Holds one acquire for the life of the returned id, and sdl_close releases it; on failure it
// returns 0 with the acquire undone. 8-bit data is asked for as unsigned and everything else as
// signed 16-bit little-endian, the two widths format_ok allows.
SDL_AudioDeviceID sdl_open(bool capture, const WAVEFORMATEX &f)
{
    if (!sdl_acquire())
        return 0;
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(f.nSamplesPerSec);
    want.format = f.wBitsPerSample == 8 ? AUDIO_U8 : AUDIO_S16LSB;
    want.channels = static_cast<Uint8>(f.nChannels);
    want.samples = 512;
    // A null name opens the default device; passing no obtained spec makes SDL convert to the
    // format asked for.
    SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, capture ? 1 : 0, &want, nullptr, 0);
    if (id == 0) {
        sdl_release();
        return 0;
    }
    // Unpaused at once, so the device plays whatever play() queues, and capture starts filling
    // what record() dequeues.
    SDL_PauseAudioDevice(id, 0);
    return id;
}

// A zero id does nothing, so a device that never opened the card releases nothing.
void sdl_close(SDL_AudioDeviceID id)
{
    if (id) {
        SDL_CloseAudioDevice(id);
        sdl_release();
    }
}

// ---- WAV files ---------------------------------------------------------------------
void put_le(uint8_t *p, uint32_t v, int n)
{
    // Lowest byte first: put_le(p, 0x12345678, 4) writes 78 56 34 12.
    for (int i = 0; i < n; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le(const uint8_t *p, int n)
{
    uint32_t v = 0;
    // Walks from the highest byte down, so p[0] ends up as the lowest byte.
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// A canonical 44-byte-header WAV file whose sizes are brought up to date
// after every write, so a file is whole even when its writer is killed.
class WavWriter
{
  public:
    ~WavWriter() { close(); }
    bool open(const std::string &path, const WAVEFORMATEX &f)
    {
        file_ = fopen(path.c_str(), "wb");
        if (!file_)
            return false;
        // The RIFF size sits at offset 4, a 16-byte fmt chunk at 12..35, the "data" id at 36 and
        // its size at 40; sizes() fills both sizes, starting at 36 and 0.
        uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
        put_le(h + 16, 16, 4);
        put_le(h + 20, f.wFormatTag, 2);
        put_le(h + 22, f.nChannels, 2);
        put_le(h + 24, f.nSamplesPerSec, 4);
        put_le(h + 28, f.nAvgBytesPerSec, 4);
        put_le(h + 32, f.nBlockAlign, 2);
        put_le(h + 34, f.wBitsPerSample, 2);
        memcpy(h + 36, "data", 4);
        data_ = 0;
        // Returns true only if the header and the first size update were both written.
        return fwrite(h, 1, sizeof h, file_) == sizeof h && sizes();
    }
    void write(const void *p, size_t n)
    {
        if (!file_ || n == 0)
            return;
        // A short write leaves data_ unchanged, but the sizes are still rewritten.
        if (fwrite(p, 1, n, file_) == n)
            data_ += static_cast<uint32_t>(n);
        sizes();
        // sizes() leaves the position at byte 44, right after the data size; seeking to the end
        // keeps the next block from overwriting the first samples.
        fseek(file_, 0, SEEK_END);
    }
    void close()
    {
        if (file_)
            fclose(file_);
        file_ = nullptr;
    }

  private:
    // The RIFF size is 36 plus the data bytes: with 1000 data bytes it writes 1036 at offset 4 and
    // 1000 at offset 40. The flush makes the file consistent after each block.
    bool sizes()
    {
        uint8_t b[4];
        put_le(b, 36 + data_, 4);
        if (fseek(file_, 4, SEEK_SET) != 0 || fwrite(b, 1, 4, file_) != 4)
            return false;
        put_le(b, data_, 4);
        if (fseek(file_, 40, SEEK_SET) != 0 || fwrite(b, 1, 4, file_) != 4)
            return false;
        return fflush(file_) == 0;
    }
    FILE *file_ = nullptr;
    uint32_t data_ = 0;
};

// The samples of a PCM WAV file in the format asked for; false when the
// file cannot be read or holds another format.
bool read_wav(const std::string &path, const WAVEFORMATEX &f, std::vector<uint8_t> *out)
{
    // Reads the whole file into memory, then walks its chunks.
    FILE *file = fopen(path.c_str(), "rb");
    if (!file)
        return false;
    std::vector<uint8_t> all;
    uint8_t buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, file)) > 0;)
        all.insert(all.end(), buf, buf + n);
    fclose(file);
    // Needs at least 12 bytes, with RIFF at 0 and WAVE at 8; the RIFF size field is not used.
    if (all.size() < 12 || memcmp(all.data(), "RIFF", 4) != 0 || memcmp(&all[8], "WAVE", 4) != 0)
        return false;
    bool fmtOk = false;
    for (size_t pos = 12; pos + 8 <= all.size();) {
        uint32_t size = get_le(&all[pos + 4], 4);
        size_t body = pos + 8;
        // A chunk size larger than the bytes present is clipped, so a truncated data chunk yields
        // what is there.
        if (size > all.size() - body)
            size = static_cast<uint32_t>(all.size() - body);
        // Compares the format tag (offset 0), channels (2), rate (4) and bits (14); block align
        // and byte rate are not checked. A fmt chunk under 16 bytes is skipped, and fmt must come
        // before data.
        if (memcmp(&all[pos], "fmt ", 4) == 0 && size >= 16) {
            fmtOk = get_le(&all[body], 2) == WAVE_FORMAT_PCM &&
                    get_le(&all[body + 2], 2) == f.nChannels &&
                    get_le(&all[body + 4], 4) == f.nSamplesPerSec &&
                    get_le(&all[body + 14], 2) == f.wBitsPerSample;
        } else if (memcmp(&all[pos], "data", 4) == 0) {
            if (!fmtOk)
                return false;
            out->assign(all.begin() + static_cast<long>(body),
                        all.begin() + static_cast<long>(body + size));
            return true;
        }
        // Chunks are padded to an even length: a 7-byte chunk at 12 puts the next one at 12+8+7+1
        // = 28.
        pos = body + size + (size & 1);
    }
    return false;
}

// ---- headers -----------------------------------------------------------------------
void set_flags(WAVEHDR *h, DWORD set, DWORD clear)
{
    // Reads relaxed and publishes the new flags with a release store, which pairs with the acquire
    // load in WaveHdrFlags.
    std::atomic_ref<DWORD> f(h->dwFlags);
    DWORD v = f.load(std::memory_order_relaxed);
    f.store((v | set) & ~clear, std::memory_order_release);
}

Clock::duration play_time(size_t bytes, const WAVEFORMATEX &f)
{
    // Bytes are divided by the byte rate, so 441 bytes at 44100 bytes a second take 10 ms; 16000
    // is used only when the rate is zero, which format_ok refuses for any open device.
    const double per = f.nAvgBytesPerSec ? static_cast<double>(f.nAvgBytesPerSec) : 16000.0;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / per));
}

bool format_ok(const WAVEFORMATEX *f)
{
    // 44100 Hz stereo 16-bit passes only with nBlockAlign 4 and nAvgBytesPerSec 176400; a null
    // format fails.
    return f && f->wFormatTag == WAVE_FORMAT_PCM && f->nChannels >= 1 && f->nChannels <= 2 &&
           (f->wBitsPerSample == 8 || f->wBitsPerSample == 16) && f->nSamplesPerSec >= 1000 &&
           f->nSamplesPerSec <= 192000 && f->nBlockAlign == f->nChannels * f->wBitsPerSample / 8 &&
           f->nAvgBytesPerSec == f->nSamplesPerSec * f->nBlockAlign;
}

// ---- devices -----------------------------------------------------------------------
struct Device {
    // The key in g_devices, and the value passed back to the callback.
    HANDLE handle = 0;
    bool input = false;
    DevSpec spec;
    WAVEFORMATEX format;
    WAVECALLBACK callback = nullptr;
    uintptr_t instance = 0;
    // The low 16 bits are the left level, with 0xFFFF meaning full; play() uses only those bits,
    // and only for 16-bit output.
    std::atomic<DWORD> volume{0xFFFFFFFF};

    std::mutex mu;
    std::condition_variable cv;
    std::deque<WAVEHDR *> queue;  // mu
    // The device thread snapshots it before each wait and treats any change as a reset.
    uint64_t resetGen = 0;        // mu; bumped by a reset, which takes every header back
    bool closing = false;         // mu
    bool started = false;         // mu; input only
    // Set by run_in when the file has run out; while it is set, run_in waits without taking
    // buffers.
    bool exhausted = false;       // mu; a WAV microphone came to its end
    WavWriter wav;                // device thread, and open/close
    std::vector<uint8_t> samples; // wav input
    size_t samplePos = 0;
    // Carried across buffers, so the tone stays continuous from one buffer to the next.
    double phase = 0; // tone input
    SDL_AudioDeviceID sdl = 0;
    std::thread thread;

    // A device the process never closed ends with it.
    ~Device()
    {
        // Setting closing under mu wakes the thread's wait so that the join returns; sdl_close
        // below also releases the card when open failed after opening it.
        if (thread.joinable()) {
            {
                std::lock_guard<std::mutex> lk(mu);
                closing = true;
                cv.notify_all();
            }
            thread.join();
        }
        sdl_close(sdl);
    }

    void notify(UINT msg, WAVEHDR *h)
    {
        // Every caller invokes it without mu held, so a callback may queue its next header through
        // enqueue, which takes mu.
        if (callback)
            callback(handle, msg, instance, reinterpret_cast<uintptr_t>(h), 0);
    }
    void play(const char *data, size_t len);
    size_t record(char *out, size_t len);
    void run_out();
    void run_in();
};

std::mutex g_devMu;
std::map<HANDLE, std::shared_ptr<Device>> g_devices; // g_devMu

std::shared_ptr<Device> find(HANDLE h, bool input)
{
    std::lock_guard<std::mutex> lk(g_devMu);
    auto it = g_devices.find(h);
    // A handle opened for the other direction is refused. The shared_ptr keeps the device alive
    // for the caller even if another thread closes it meanwhile.
    if (it == g_devices.end() || it->second->input != input)
        return nullptr;
    return it->second;
}

// Device thread, mu held: sends len bytes of a block to the speaker.
void Device::play(const char *data, size_t len)
{
    // A null device drops its samples, but run_out still times each piece, so headers come back at
    // the real-time rate.
    if (spec.kind == DevKind::null || len == 0)
        return;
    std::vector<char> scaled;
    // The left level scales every sample, both channels included: at 0x8000, a sample of 1000
    // becomes 1000*32768/65535 = 500.
    const DWORD left = volume.load() & 0xFFFF;
    if (left != 0xFFFF && format.wBitsPerSample == 16) {
        // The samples are scaled in a copy, so the caller's buffer is left unchanged; an odd final
        // byte is passed through as is.
        scaled.assign(data, data + len);
        for (size_t i = 0; i + 1 < len; i += 2) {
            auto s = static_cast<int16_t>(static_cast<uint8_t>(scaled[i]) |
                                          static_cast<uint8_t>(scaled[i + 1]) << 8);
            auto v =
                static_cast<int16_t>(static_cast<int32_t>(s) * static_cast<int32_t>(left) / 0xFFFF);
            scaled[i] = static_cast<char>(v & 0xFF);
            scaled[i + 1] = static_cast<char>((v >> 8) & 0xFF);
        }
        data = scaled.data();
    }
    if (spec.kind == DevKind::wav)
        wav.write(data, len);
    else if (spec.kind == DevKind::device && sdl)
        SDL_QueueAudio(sdl, data, static_cast<Uint32>(len));
}

// A block is played in pieces of 10 ms, each sent out as its time begins,
// so a reset in the middle of a block leaves its rest unplayed. Like a
// sound card, the device keeps its own rate: when this thread wakes late (a
// loaded machine, a callback that took its time) the pieces after catch up,
// and only a device that ran out of audio starts its clock again from now.
void Device::run_out()
{
    std::unique_lock<std::mutex> lk(mu);
    const size_t piece = std::max<size_t>(
        format.nBlockAlign, format.nAvgBytesPerSec / 100 / format.nBlockAlign * format.nBlockAlign);
    // The time at which everything sent so far will have played.
    Clock::time_point end = Clock::now();
    for (;;) {
        if (!closing && queue.empty()) {
            cv.wait(lk, [&] { return closing || !queue.empty(); });
            // After an idle wait, a clock that has fallen behind restarts from now; one still
            // ahead is kept, so queued audio is not sent early.
            end = std::max(end, Clock::now());
        }
        if (closing)
            return;
        WAVEHDR *h = queue.front();
        const uint64_t gen = resetGen;
        bool interrupted = false;
        for (size_t at = 0; at < h->dwBufferLength && !interrupted;) {
            const size_t n = std::min<size_t>(piece, h->dwBufferLength - at);
            play(h->lpData + at, n);
            at += n;
            end += play_time(n, format);
            // Waits until the piece's time has passed; a close or reset cuts the wait short.
            cv.wait_until(lk, end, [&] { return closing || resetGen != gen; });
            interrupted = closing || resetGen != gen;
        }
        if (closing)
            return;
        // After a reset, h has already been swapped out and notified by reset(), so it is neither
        // popped nor reported here; the loop re-checks the queue.
        if (interrupted) {
            end = Clock::now();
            continue;
        }
        // The front is still h, because only this thread pops and reset() would have changed
        // resetGen.
        queue.pop_front();
        set_flags(h, WHDR_DONE, WHDR_INQUEUE);
        if (callback) {
            // mu is released around the callback after h is off the queue and marked done, so the
            // callback can enqueue or reset.
            lk.unlock();
            notify(WOM_DONE, h);
            lk.lock();
        }
    }
}

// Device thread, mu held: up to len bytes of the microphone; 0 when it has
// no more to give.
size_t Device::record(char *out, size_t len)
{
    switch (spec.kind) {
    case DevKind::wav: {
        // Copies what is left of the file; at its end this returns 0.
        size_t n = std::min(len, samples.size() - samplePos);
        memcpy(out, samples.data() + samplePos, n);
        samplePos += n;
        return n;
    }
    case DevKind::tone: {
        const size_t frame = format.nBlockAlign;
        const double step = 2 * std::numbers::pi * spec.hz / format.nSamplesPerSec;
        // Only whole frames are written: len 1001 with 4-byte frames yields 1000.
        size_t n = len / frame * frame;
        for (size_t i = 0; i < n; i += frame) {
            const double s = 0.5 * std::sin(phase);
            phase = std::fmod(phase + step, 2 * std::numbers::pi);
            for (size_t c = 0; c < format.nChannels; c++) {
                if (format.wBitsPerSample == 8) {
                    // 8-bit samples are unsigned around 128: s = 0.5 gives 128 + 63 = 191.
                    out[i + c] = static_cast<char>(128 + static_cast<int>(s * 127));
                } else {
                    auto v = static_cast<int16_t>(s * 32767);
                    out[i + 2 * c] = static_cast<char>(v & 0xFF);
                    out[i + 2 * c + 1] = static_cast<char>((v >> 8) & 0xFF);
                }
            }
        }
        return n;
    }
    case DevKind::device:
        // Returns whatever SDL has captured so far, which may be fewer than len bytes, or none.
        return sdl ? SDL_DequeueAudio(sdl, out, static_cast<Uint32>(len)) : 0;
    default:
        return 0;
    }
}

// A microphone fills its buffers at its own rate, as the output plays: a
// late wake is caught up, and only one left without a buffer (or stopped)
// starts its clock again from now.
void Device::run_in()
{
    std::unique_lock<std::mutex> lk(mu);
    // The time by which the current buffer is due to be full.
    Clock::time_point next = Clock::now();
    auto ready = [&] { return closing || (started && !exhausted && !queue.empty()); };
    for (;;) {
        if (!ready()) {
            cv.wait(lk, ready);
            next = std::max(next, Clock::now());
        }
        if (closing)
            return;
        WAVEHDR *h = queue.front();
        const uint64_t gen = resetGen;
        // A buffer comes back once its own length has played: 8000 bytes at 16000 bytes a second
        // is 500 ms after the previous due time.
        next += play_time(h->dwBufferLength, format);
        cv.wait_until(lk, next, [&] { return closing || !started || resetGen != gen; });
        if (closing)
            return;
        // After a stop the buffer stays queued; after a reset, reset() has already taken it back.
        // Either way the clock restarts.
        if (!started || resetGen != gen) {
            next = Clock::now();
            continue;
        }
        size_t n = record(h->lpData, h->dwBufferLength);
        // Only a WAV file is treated as finished at 0; tone or card input hands the buffer back
        // with 0 bytes recorded.
        if (n == 0 && spec.kind == DevKind::wav) {
            // The file is played out: the buffer stays with the device.
            exhausted = true;
            continue;
        }
        h->dwBytesRecorded = static_cast<DWORD>(n);
        queue.pop_front();
        set_flags(h, WHDR_DONE, WHDR_INQUEUE);
        lk.unlock();
        notify(WIM_DATA, h);
        lk.lock();
    }
}

MMRESULT open_device(HANDLE *out, bool input, UINT device, const WAVEFORMATEX *format,
                     uintptr_t callback, uintptr_t instance, DWORD flags)
{
    if (!out)
        return MMSYSERR_INVALPARAM;
    *out = 0;
    // Only null and function callbacks are accepted; any other kind is refused as a bad flag.
    if (flags != CALLBACK_NULL && flags != CALLBACK_FUNCTION)
        return MMSYSERR_INVALFLAG;
    if (!format_ok(format))
        return WAVERR_BADFORMAT;
    const DevSpec spec = current_spec(input);
    if (spec.kind == DevKind::none)
        return MMSYSERR_NODRIVER;
    // The checks run in order: out pointer, flags, format, then configured device, so a none
    // device reports no driver even for a bad id.
    if (device != WAVE_MAPPER && device != 0)
        return MMSYSERR_BADDEVICEID;

    auto d = std::make_shared<Device>();
    d->input = input;
    d->spec = spec;
    d->format = *format;
    if (flags == CALLBACK_FUNCTION) {
        d->callback = reinterpret_cast<WAVECALLBACK>(callback);
        d->instance = instance;
    }
    switch (spec.kind) {
    case DevKind::wav:
        // An input file must match the requested format; an output file must be creatable.
        // Returning here drops d, and its members close whatever it opened.
        if (input ? !read_wav(spec.path, *format, &d->samples) : !d->wav.open(spec.path, *format))
            return input ? WAVERR_BADFORMAT : MMSYSERR_ERROR;
        break;
    case DevKind::device:
        d->sdl = sdl_open(input, *format);
        if (!d->sdl)
            return MMSYSERR_NODRIVER;
        break;
    default:
        break;
    }
    d->handle = detail::new_handle();
    try {
        // The raw pointer stays valid because the device outlives its thread: both close_device
        // and ~Device join it.
        d->thread = std::thread(input ? &Device::run_in : &Device::run_out, d.get());
    } catch (const std::system_error &) {
        return MMSYSERR_NOMEM; // the device's destructor lets the sound card go
    }
    {
        std::lock_guard<std::mutex> lk(g_devMu);
        g_devices[d->handle] = d;
    }
    *out = d->handle;
    // The open message comes only after the handle is registered and stored in *out.
    d->notify(input ? WIM_OPEN : WOM_OPEN, nullptr);
    return MMSYSERR_NOERROR;
}

MMRESULT prepare(HANDLE h, bool input, WAVEHDR *hdr, UINT size)
{
    if (!find(h, input))
        return MMSYSERR_INVALHANDLE;
    if (!hdr || size < sizeof(WAVEHDR) || !hdr->lpData)
        return MMSYSERR_INVALPARAM;
    // Preparing only sets the flag; it allocates nothing and may be repeated.
    set_flags(hdr, WHDR_PREPARED, 0);
    return MMSYSERR_NOERROR;
}

MMRESULT unprepare(HANDLE h, bool input, WAVEHDR *hdr, UINT size)
{
    auto d = find(h, input);
    if (!d)
        return MMSYSERR_INVALHANDLE;
    if (!hdr || size < sizeof(WAVEHDR))
        return MMSYSERR_INVALPARAM;
    // A header still queued cannot be unprepared.
    if (WaveHdrFlags(hdr) & WHDR_INQUEUE)
        return WAVERR_STILLPLAYING;
    set_flags(hdr, 0, WHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

MMRESULT enqueue(HANDLE h, bool input, WAVEHDR *hdr, UINT size)
{
    auto d = find(h, input);
    if (!d)
        return MMSYSERR_INVALHANDLE;
    if (!hdr || size < sizeof(WAVEHDR) || !hdr->lpData)
        return MMSYSERR_INVALPARAM;
    const DWORD f = WaveHdrFlags(hdr);
    if (!(f & WHDR_PREPARED))
        return WAVERR_UNPREPARED;
    if (f & WHDR_INQUEUE)
        return WAVERR_STILLPLAYING;
    std::lock_guard<std::mutex> lk(d->mu);
    // Cleared so a header taken back by reset() reports 0 bytes recorded.
    if (input)
        hdr->dwBytesRecorded = 0;
    // Flags change under mu, before the push, so the device thread never sees a queued header
    // without WHDR_INQUEUE.
    set_flags(hdr, WHDR_INQUEUE, WHDR_DONE);
    d->queue.push_back(hdr);
    d->cv.notify_all();
    return MMSYSERR_NOERROR;
}

// Takes every queued header back, marked done.
MMRESULT reset(HANDLE h, bool input)
{
    auto d = find(h, input);
    if (!d)
        return MMSYSERR_INVALHANDLE;
    std::deque<WAVEHDR *> back;
    {
        std::lock_guard<std::mutex> lk(d->mu);
        // The whole queue is taken at once; the thread's running header is among these, and the
        // resetGen bump tells it to drop that header.
        back.swap(d->queue);
        for (WAVEHDR *hdr : back)
            set_flags(hdr, WHDR_DONE, WHDR_INQUEUE);
        ++d->resetGen;
        // Input must be started again with waveInStart after a reset.
        d->started = false;
        // Also drops audio SDL has queued but not yet played.
        if (d->sdl && !input)
            SDL_ClearQueuedAudio(d->sdl);
        d->cv.notify_all();
    }
    // Notifications come after mu is released, in queue order; input headers come back with
    // WIM_DATA.
    for (WAVEHDR *hdr : back)
        d->notify(input ? WIM_DATA : WOM_DONE, hdr);
    return MMSYSERR_NOERROR;
}

MMRESULT close_device(HANDLE h, bool input)
{
    auto d = find(h, input);
    if (!d)
        return MMSYSERR_INVALHANDLE;
    {
        std::lock_guard<std::mutex> lk(d->mu);
        // Headers still queued block the close, so a caller resets first.
        if (!d->queue.empty())
            return WAVERR_STILLPLAYING;
        d->closing = true;
        d->cv.notify_all();
    }
    {
        std::lock_guard<std::mutex> lk(g_devMu);
        // If another thread erased the device first, this call reports an invalid handle and
        // leaves the join to that thread.
        if (!g_devices.erase(h))
            return MMSYSERR_INVALHANDLE; // closed meanwhile by another thread
    }
    // The join happens after mu is released, so the thread can take mu and see closing.
    if (d->thread.joinable())
        d->thread.join();
    d->wav.close();
    // std::exchange leaves sdl at 0, so the destructor's sdl_close does not release the card a
    // second time.
    sdl_close(std::exchange(d->sdl, 0));
    d->notify(input ? WIM_CLOSE : WOM_CLOSE, nullptr);
    return MMSYSERR_NOERROR;
}

UINT device_count(bool input)
{
    // none gives 0, the card gives 0 or 1 from SDL, and every other kind gives 1.
    const DevSpec spec = current_spec(input);
    if (spec.kind == DevKind::none)
        return 0;
    if (spec.kind == DevKind::device)
        return sdl_device_count(input);
    return 1;
}

} // namespace

DWORD WaveHdrFlags(const WAVEHDR *hdr)
{
    // The acquire pairs with the release in set_flags, so a caller that sees WHDR_DONE also sees
    // the samples and dwBytesRecorded written before it.
    return std::atomic_ref<DWORD>(const_cast<WAVEHDR *>(hdr)->dwFlags)
        .load(std::memory_order_acquire);
}

bool SetWaveOutDevice(const std::string &spec)
{
    DevSpec s;
    // Invalid text keeps the current setting. A valid one overrides the environment, and only
    // devices opened later use it, since each open copies the spec.
    if (!parse_spec(spec, false, &s))
        return false;
    std::lock_guard<std::mutex> lk(g_specMu);
    g_outSpec = s;
    g_outSet = true;
    return true;
}

bool SetWaveInDevice(const std::string &spec)
{
    DevSpec s;
    // Parsed as input, so "tone:HZ" is accepted here and "null" is refused.
    if (!parse_spec(spec, true, &s))
        return false;
    std::lock_guard<std::mutex> lk(g_specMu);
    g_inSpec = s;
    g_inSet = true;
    return true;
}

UINT waveOutGetNumDevs()
{
    return device_count(false);
}

MMRESULT waveOutOpen(HWAVEOUT *out, UINT device, const WAVEFORMATEX *format, uintptr_t callback,
                     uintptr_t instance, DWORD flags)
{
    return open_device(out, false, device, format, callback, instance, flags);
}

MMRESULT waveOutPrepareHeader(HWAVEOUT dev, WAVEHDR *hdr, UINT size)
{
    return prepare(dev, false, hdr, size);
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT dev, WAVEHDR *hdr, UINT size)
{
    return unprepare(dev, false, hdr, size);
}

MMRESULT waveOutWrite(HWAVEOUT dev, WAVEHDR *hdr, UINT size)
{
    return enqueue(dev, false, hdr, size);
}

MMRESULT waveOutReset(HWAVEOUT dev)
{
    return reset(dev, false);
}

MMRESULT waveOutClose(HWAVEOUT dev)
{
    return close_device(dev, false);
}

MMRESULT waveOutSetVolume(HWAVEOUT dev, DWORD volume)
{
    auto d = find(dev, false);
    if (!d)
        return MMSYSERR_INVALHANDLE;
    // Any value is stored; it takes effect from the next 10 ms piece.
    d->volume = volume;
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetVolume(HWAVEOUT dev, DWORD *volume)
{
    auto d = find(dev, false);
    if (!d)
        return MMSYSERR_INVALHANDLE;
    if (!volume)
        return MMSYSERR_INVALPARAM;
    *volume = d->volume;
    return MMSYSERR_NOERROR;
}

UINT waveInGetNumDevs()
{
    return device_count(true);
}

MMRESULT waveInOpen(HWAVEIN *out, UINT device, const WAVEFORMATEX *format, uintptr_t callback,
                    uintptr_t instance, DWORD flags)
{
    return open_device(out, true, device, format, callback, instance, flags);
}

MMRESULT waveInPrepareHeader(HWAVEIN dev, WAVEHDR *hdr, UINT size)
{
    return prepare(dev, true, hdr, size);
}

MMRESULT waveInUnprepareHeader(HWAVEIN dev, WAVEHDR *hdr, UINT size)
{
    return unprepare(dev, true, hdr, size);
}

MMRESULT waveInAddBuffer(HWAVEIN dev, WAVEHDR *hdr, UINT size)
{
    return enqueue(dev, true, hdr, size);
}

MMRESULT waveInStart(HWAVEIN dev)
{
    auto d = find(dev, true);
    if (!d)
        return MMSYSERR_INVALHANDLE;
    std::lock_guard<std::mutex> lk(d->mu);
    // run_in starts only once it also has a queued buffer.
    d->started = true;
    d->cv.notify_all();
    return MMSYSERR_NOERROR;
}

MMRESULT waveInStop(HWAVEIN dev)
{
    auto d = find(dev, true);
    if (!d)
        return MMSYSERR_INVALHANDLE;
    std::lock_guard<std::mutex> lk(d->mu);
    // The buffer being filled stays queued; run_in wakes and restarts its clock.
    d->started = false;
    d->cv.notify_all();
    return MMSYSERR_NOERROR;
}

MMRESULT waveInReset(HWAVEIN dev)
{
    return reset(dev, true);
}

MMRESULT waveInClose(HWAVEIN dev)
{
    return close_device(dev, true);
}

} // namespace pcwin
