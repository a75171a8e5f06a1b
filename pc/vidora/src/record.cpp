// AVI recording: the record button and StartRecord/StopRecord, ToggleRecord
// that opens and closes the file, what the sinks write into it, and the
// timer's splitting and resumption after a reconnection.
//
// Video frames are stored as they arrive, compressed; audio as 16-bit PCM at
// 8000 samples per second. The video stream's rate is a guess when the file
// opens (the average frame rate) and is corrected when it closes from the
// time stamps of the frames written. A split ends a part at a key frame,
// which opens the next one, and each part's sound starts with its first
// picture.
//
// Sound that carries the camera's time is placed by it: a part's sound runs
// from its first picture to the next part's first picture (or, at the end,
// to the end of its last picture), a block that straddles either instant is
// cut there, a gap is silence, and blocks that come before the picture they
// belong with are held until it is there. The camera captures sound in
// blocks and sends each one after its last sample, so the sound of an
// instant arrives later than its picture; the part a split has ended waits
// for it a while (RecordState::ending).
#include <vidora/display.h>
#include <vidora/record.h>
#include <vidora/vidora_ctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vidora
{

namespace
{

constexpr COLORREF kRecMarkerColor = 0x000000FF;
constexpr const char *kRecordFailText = "Could not create recording file.";

struct RecordWords {
    const char *key, *idle, *recording;
};

constexpr RecordWords kRecordWords[] = {
    {"ResourceTC.DLL", "錄影", "停止"},
    {"ResourceJapanese.DLL", "録画", "停止"},
    {"ResourceFrench.DLL", "enregistrer", "arrêt enregistrement"},
    {"ResourceKorea.DLL", "녹화시작", "녹화정지"},
    {"ResourceCzech.DLL", "Nahrávat", "Ukončit nahrávání"},
    {"ResourcePortuguese.DLL", "Gravar", "Parar Gravação"},
    {"ResourceSpanish.DLL", "grabando", "Parar de graba"},
    {"ResourcePolish.DLL", "Nagrywanie", "Zatrzymaj Nagrywanie"},
    {"ResourceCroatian.DLL", "Snimaj", "Prestanak snimanja"},
    {"ResourceGerman.DLL", "Aufnahme", "Aufnahme stoppen"},
    {"ResourceHungarian.DLL", "Rögzítés", "Rögz.Leállít"},
    {"ResourceExYU.DLL", "Snimanje", "Stop Snimanje"},
    {"ResourcePersian.DLL", "ضبط", "توقف ضبط كردن"},
    {"ResourceFinnish.DLL", "Nauhoitus", "Pysäytä"},
    {"ResourceSC.DLL", "录像", "停止"},
    {"ResourceRussian.DLL", "Запись", "Остановка Записи"},
    {"ResourceGreek.DLL", "Εγγραφή", "Λήξη εγγραφής"},
    {"Portuguese_Br.DLL", "Gravação", "Parar Gravação"},
    {"Danish.DLL", "Optagelse", "Stop optagelse"},
};

const RecordWords &record_words(const std::string &key)
{
    static constexpr RecordWords kOther = {"", "Record", "Stop Rec"};
    for (const RecordWords &w : kRecordWords)
        if (key == w.key)
            return w;
    return kOther;
}

DWORD fourcc_of(uint8_t videoCodec)
{
    if (videoCodec == 26)
        return mmioFOURCC('M', 'J', 'P', 'G');
    if (videoCodec == 96)
        return mmioFOURCC('X', 'V', 'I', 'D');
    return mmioFOURCC('H', '2', '6', '4');
}

// The NAL units of an H.264 access unit in byte-stream form: offset of each
// unit's header byte and its length (start codes excluded).
struct Nal {
    size_t at, len;
};

std::vector<Nal> split_nals(const std::vector<uint8_t> &d)
{
    std::vector<Nal> nals;
    size_t i = 0, start = SIZE_MAX;
    const size_t n = d.size();
    while (i + 3 <= n) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && d[end - 1] == 0)
                    end--;
                nals.push_back({start, end - start});
            }
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    if (start != SIZE_MAX && start < n)
        nals.push_back({start, n - start});
    return nals;
}

void append_nal(std::vector<uint8_t> &out, const uint8_t *p, size_t n)
{
    static constexpr uint8_t kStart[] = {0, 0, 0, 1};
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), p, p + n);
}

// SPS and PPS from the SDP's sprop-parameter-sets (base64, comma separated).
std::vector<std::vector<uint8_t>> decode_parameter_sets(const std::string &sprop)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::vector<std::vector<uint8_t>> sets(1);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : sprop) {
        if (c == ',') {
            sets.emplace_back();
            acc = 0;
            bits = 0;
            continue;
        }
        int v = value(c);
        if (v < 0)
            continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            sets.back().push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return sets;
}

// The time stamp of a video sample, in µs: the camera's own, else the
// layer clock's at its arrival.
int64_t sample_time_us(const RtspFrame &frame)
{
    return frame.time_us >= 0 ? frame.time_us : ClockNowMs() * 1000;
}

// ---- sound ----------------------------------------------------------------------------

constexpr int64_t kAudioRate = 8000;
// A block that begins within this many samples (10 ms) of where a part's
// sound stands continues it: the decoders' blocks and the time stamps of
// their packets differ by a few samples.
constexpr int64_t kAudioSlack = 80;
// How far the pictures may run past the end of a part a split has ended
// (1 s) before the sound still missing from it is made up with silence.
constexpr int64_t kEndingWait = kAudioRate;
// The most sound held for parts that cannot take it yet (2 s).
constexpr size_t kHeldMax = 2 * kAudioRate;
// The longest silence written for one gap (10 s): a camera whose time
// stamps jump cannot make the recorder write hours of it. The sound after
// a longer gap follows on at once.
constexpr int64_t kGapMax = 10 * kAudioRate;

// The sample of the session's time line at a time stamp in µs.
int64_t sample_at(int64_t us)
{
    return (us * kAudioRate + 500000) / 1000000;
}

// Where a part's pictures end in its file: the last one lasts as long as
// the rate CloseKept stores gives each (the stream's rate as the part began for
// a part of one picture).
int64_t video_end_us(const RecordFile &f)
{
    const uint64_t n = f.videoFrameIndex;
    if (n > 1 && f.lastUs > f.firstUs)
        return f.lastUs + (f.lastUs - f.firstUs) / static_cast<int64_t>(n - 1);
    AVISTREAMINFO info;
    if (f.video && AVIStreamInfo(f.video, &info, sizeof info) == AVIERR_OK && info.dwRate > 0)
        return f.firstUs + static_cast<int64_t>(uint64_t{info.dwScale} * 1000000u / info.dwRate);
    return f.firstUs + 1000000;
}

enum class AudioWrite { ok, no_stream, failed };

// Writes n samples (silence when pcm is null) into a part's audio stream,
// which its first write creates.
AudioWrite write_audio(RecordFile &f, const int16_t *pcm, size_t n)
{
    if (f.audioBlockIndex == 0) {
        AVISTREAMINFO info;
        info.fccType = streamtypeAUDIO;
        info.fccHandler = 1;
        info.dwScale = 1;
        info.dwRate = kAudioRate;
        info.dwSampleSize = 2;
        WAVEFORMATEX wf;
        wf.wFormatTag = WAVE_FORMAT_PCM;
        wf.nChannels = 1;
        wf.nSamplesPerSec = kAudioRate;
        wf.nAvgBytesPerSec = 2 * kAudioRate;
        wf.nBlockAlign = 2;
        wf.wBitsPerSample = 16;
        if (!f.audio && AVIFileCreateStream(f.file, &f.audio, &info) != AVIERR_OK)
            return AudioWrite::no_stream;
        if (AVIStreamSetFormat(f.audio, 0, &wf, sizeof wf) != AVIERR_OK) {
            AVIStreamRelease(f.audio);
            f.audio = nullptr;
            return AudioWrite::no_stream;
        }
    }
    static const int16_t kSilence[1600] = {};
    while (n > 0) {
        const size_t k = pcm ? n : std::min(n, std::size(kSilence));
        if (AVIStreamWrite(f.audio, static_cast<LONG>(f.audioBlockIndex), 1, pcm ? pcm : kSilence,
                           static_cast<LONG>(k * 2), 0, nullptr, nullptr) != AVIERR_OK)
            return AudioWrite::failed;
        f.audioBlockIndex++;
        f.audioAt += static_cast<int64_t>(k);
        if (pcm)
            pcm += k;
        n -= k;
    }
    return AudioWrite::ok;
}

// Silence up to sample `to`, at most kGapMax of it.
AudioWrite fill_gap(RecordFile &f, int64_t to)
{
    const int64_t gap = to - f.audioAt;
    if (gap <= 0)
        return AudioWrite::ok;
    const AudioWrite w = write_audio(f, nullptr, static_cast<size_t>(std::min(gap, kGapMax)));
    if (w == AudioWrite::ok)
        f.audioAt = to;
    return w;
}

// Fills a timed part's sound with silence up to sample `to`; a part
// without sound is left without.
AudioWrite pad_audio(RecordFile &f, int64_t to)
{
    if (f.audioBlockIndex == 0 || f.audioAt >= to)
        return AudioWrite::ok;
    return fill_gap(f, to);
}

// Places what is left of a held block into a timed part, up to sample
// `limit` (the part's end, or its newest picture): the block's samples
// before the part's sound are dropped, a gap before the block is silence,
// and the samples from `limit` on stay in the block.
AudioWrite place_audio(RecordFile &f, int64_t limit, RecordState::HeldAudio &b)
{
    size_t left = b.pcm.size() - b.used;
    if (left == 0 || !f.file)
        return AudioWrite::ok;
    if (b.at >= f.audioAt - kAudioSlack && b.at <= f.audioAt + kAudioSlack)
        b.at = f.audioAt;
    if (b.at > f.audioAt && (b.at < limit || f.audioBlockIndex > 0)) {
        // Sound that is lost, or that begins after the part's first
        // picture, leaves silence, so that what follows keeps its time.
        const AudioWrite w = fill_gap(f, std::min(b.at, limit));
        if (w != AudioWrite::ok)
            return w;
    }
    if (b.at < f.audioAt) {
        const size_t drop =
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(left), f.audioAt - b.at));
        b.used += drop;
        b.at += static_cast<int64_t>(drop);
        left -= drop;
    }
    if (left == 0 || b.at != f.audioAt || b.at >= limit)
        return AudioWrite::ok;
    const size_t n =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(left), limit - b.at));
    const AudioWrite w = write_audio(f, b.pcm.data() + b.used, n);
    if (w == AudioWrite::ok) {
        b.used += n;
        b.at += static_cast<int64_t>(n);
    }
    return w;
}

// Hands the held sound to the part a split has ended and to the running
// part, the latter up to sample `limit`; in time order, so a block that
// cannot go on yet keeps the ones after it waiting too. Call with mu held.
AudioWrite place_held_audio(RecordState &r, int64_t limit)
{
    RecordFile &c = r.current;
    const bool running = c.file && c.timed && c.videoFrameIndex > 0;
    while (!r.heldAudio.empty()) {
        RecordState::HeldAudio &b = r.heldAudio.front();
        const size_t before = b.used;
        AudioWrite w = AudioWrite::ok;
        if (r.ending.file)
            w = place_audio(r.ending, r.ending.endAt, b);
        if (w == AudioWrite::ok && running)
            w = place_audio(c, limit, b);
        // A block for a part whose audio stream the layer refused is lost.
        if (w == AudioWrite::no_stream)
            b.used = b.pcm.size();
        r.heldSamples -= b.used - before;
        if (w == AudioWrite::failed)
            return w;
        if (b.used < b.pcm.size())
            break;
        r.heldAudio.pop_front();
    }
    return AudioWrite::ok;
}

// Lets the part a split has ended go to the UI thread once its sound is in:
// up to its end, or made up with silence when the held sound has passed it
// or the pictures have run on for kEndingWait without it (or `now`). A
// recording without timed sound has nothing to wait for. Call with mu held.
AudioWrite settle_ending(RecordState &r, bool now)
{
    RecordFile &e = r.ending;
    if (!e.file)
        return AudioWrite::ok;
    const bool passed = !r.heldAudio.empty() && r.heldAudio.front().at >= e.endAt - kAudioSlack;
    const bool waited = r.current.timed && r.current.videoFrameIndex > 0 &&
                        sample_at(r.current.lastUs) - e.endAt > kEndingWait;
    if (!now && r.timedAudio && e.audioAt < e.endAt - kAudioSlack && !passed && !waited)
        return AudioWrite::ok;
    const AudioWrite w = r.timedAudio ? pad_audio(e, e.endAt) : AudioWrite::ok;
    r.finished.push_back(std::exchange(e, RecordFile{}));
    return w;
}

// Before the running part closes: its sound up to the end of its last
// picture, from what is held, then silence. Call with mu held.
AudioWrite finish_audio(RecordState &r)
{
    AudioWrite w = settle_ending(r, true);
    RecordFile &c = r.current;
    if (w != AudioWrite::failed && c.file && c.timed && c.videoFrameIndex > 0) {
        const int64_t end = sample_at(video_end_us(c));
        w = place_held_audio(r, end);
        if (w == AudioWrite::ok && r.timedAudio)
            w = pad_audio(c, end);
    }
    r.heldAudio.clear();
    r.heldSamples = 0;
    return w;
}

} // namespace

// ---- the UI thread ------------------------------------------------------------------

void CVexorCtrl::OnRecordButton()
{
    record.partNumber = 0;
    {
        std::lock_guard lk(display.mu);
        if (display.frameDC.m_hDC)
            SetBoldTextStyle(display.frameDC, kRecMarkerColor);
    }
    ToggleRecord();
    record.splitCounter = 1;
}

void CVexorCtrl::StopRecord()
{
    if (record.recording == 1)
        OnRecordButton();
}

void CVexorCtrl::StartRecord()
{
    StopRecord();
    OnRecordButton();
}

int CVexorCtrl::ToggleRecord()
{
    return record.recording ? CloseRecordFile() : OpenRecordFile();
}

// The rate is what the samples themselves show: the frames after the first
// over the time from the first one's stamp to the last one's. The time the
// file was open says nothing of it: a part cut by a network time-out was open
// for the whole outage without a frame.
// A part of one picture shows no rate: it keeps the stream's rate as it was
// known when the part began, or, before any was known, one a second (a rate
// of 0 is no rate a reader can play).
bool RecordFile::CloseKept()
{
    const bool had = file != nullptr;
    AVISTREAMINFO info;
    if (videoFrameIndex > 0 && video && AVIStreamInfo(video, &info, sizeof info) == AVIERR_OK) {
        if (videoFrameIndex > 1 && lastUs > firstUs) {
            const uint64_t span = static_cast<uint64_t>(lastUs - firstUs);
            const uint64_t rate =
                (uint64_t{videoFrameIndex - 1} * info.dwScale * 1000000u + span / 2) / span;
            info.dwRate = static_cast<DWORD>(std::clamp<uint64_t>(rate, 1, UINT32_MAX));
        } else if (info.dwRate == 0) {
            info.dwRate = info.dwScale;
        }
        AVIStreamSetInfo(video, &info, sizeof info);
    }
    Release();
    const bool kept = had && videoFrameIndex > 0;
    if (had && !kept)
        DeleteFileA(path);
    return kept;
}

void AviHandles::Release()
{
    if (video)
        AVIStreamRelease(video);
    if (audio)
        AVIStreamRelease(audio);
    if (file)
        AVIFileRelease(file);
    file = nullptr;
    video = audio = nullptr;
}

AviHandles::AviHandles(AviHandles &&other) noexcept
    : file(std::exchange(other.file, nullptr)), video(std::exchange(other.video, nullptr)),
      audio(std::exchange(other.audio, nullptr))
{
}

AviHandles &AviHandles::operator=(AviHandles &&other) noexcept
{
    if (this != &other) {
        Release();
        file = std::exchange(other.file, nullptr);
        video = std::exchange(other.video, nullptr);
        audio = std::exchange(other.audio, nullptr);
    }
    return *this;
}

int CVexorCtrl::CloseRecordFile()
{
    RecordState &r = record;
    r.recording = 0;
    display.videoStreamOpen = 0;
    recordButton.SetWindowText(record_words(languageKey_).idle);
    RecordFile current, next;
    {
        std::lock_guard lk(r.mu);
        if (r.writeFailed) {
            if (r.ending.file)
                r.finished.push_back(std::exchange(r.ending, RecordFile{}));
            r.heldAudio.clear();
            r.heldSamples = 0;
        } else if (finish_audio(r) == AudioWrite::failed) {
            r.writeFailed = true;
        }
        current = std::exchange(r.current, RecordFile{});
        next = std::exchange(r.next, RecordFile{});
    }
    CloseFinishedParts();
    // A split whose key frame never came: its part holds nothing, and the
    // number it took is the next part's again.
    if (next.file) {
        next.CloseKept();
        r.partNumber--;
    }
    // A resume mark without a file (the network went away and the session
    // ended) has nothing to close.
    if (current.file && !current.CloseKept())
        r.partNumber = 0;
    return 1;
}

void CVexorCtrl::CloseFinishedParts()
{
    std::vector<RecordFile> done;
    {
        std::lock_guard lk(record.mu);
        done.swap(record.finished);
    }
    for (RecordFile &f : done)
        f.CloseKept();
}

std::string CVexorCtrl::RecordPartPath() const
{
    char part[16];
    snprintf(part, sizeof part, "_%03d.avi", record.partNumber);
    const std::string fileName = record.baseName + part;
    if (IsUsableFolder(recordDir, 1))
        return recordDir + (recordDir.ends_with('\\') ? "" : "\\") + fileName;
    return fileName;
}

bool CVexorCtrl::CreateRecordPart(RecordFile *part, const std::string &path)
{
    const StreamStatistics &st = session.stats;
    const int w = st.pictureWidth, h = st.pictureHeight;
    AVISTREAMINFO info;
    info.fccType = streamtypeVIDEO;
    info.fccHandler = fourcc_of(st.videoCodec);
    info.dwScale = 10000;
    info.dwRate = static_cast<DWORD>(st.averageFrameRate.load() * 10000.0f);
    info.dwQuality = 10000;
    info.rcFrame = RECT{0, 0, w, h};
    // A BITMAPINFOHEADER alone: a 24-bit picture has no colour table, and
    // readers take any bytes after the header for the codec's own set-up
    // data (an H.264 decoder then looks for parameter sets in them).
    BITMAPINFOHEADER format;
    format.biWidth = w;
    format.biHeight = h;
    format.biCompression = info.fccHandler;

    *part = RecordFile{};
    part->path = path;
    if (AVIFileOpen(&part->file, path, OF_CREATE | OF_WRITE, nullptr) != AVIERR_OK) {
        part->file = nullptr;
        return false;
    }
    if (AVIFileCreateStream(part->file, &part->video, &info) == AVIERR_OK &&
        AVIStreamSetFormat(part->video, 0, &format, sizeof format) == AVIERR_OK)
        return true;
    part->Release();
    return false;
}

int CVexorCtrl::OpenRecordFile()
{
    RecordState &r = record;
    if (r.partNumber == 0)
        r.baseName = "Video_" + LocalTimeStamp();

    // A folder on a present drive counts as usable whether it exists or
    // not, so its existence is looked at on its own: a missing folder is
    // made now rather than failing the file.
    const DWORD attr = GetFileAttributesA(recordDir);
    if (!IsUsableFolder(recordDir, 1) || attr == INVALID_FILE_ATTRIBUTES ||
        !(attr & FILE_ATTRIBUTE_DIRECTORY))
        CreateDirectoryA(recordDir, nullptr);
    const std::string path = RecordPartPath();
    r.recording = 1;

    const FolderVerdict verdict = CheckCaptureFile(path, integrityLevel);
    if (verdict != FolderVerdict::ok) {
        RefuseCaptureFolder(1282, kRecordFailText, verdict, recordDir, MyEdit_Rec, recTip,
                            &CVexorCtrl::WriteRecDirValue);
        r.recording = 0;
        display.videoStreamOpen = 0;
        return 0;
    }

    recordButton.SetWindowText(record_words(languageKey_).recording);
    r.splitCounter = 1;
    RecordFile part;
    const bool opened = CreateRecordPart(&part, path);
    if (!opened) {
        // The folder took a probe but not the file: nothing is recorded
        // and nothing is left behind.
        DeleteFileA(path);
        recordButton.SetWindowText(record_words(languageKey_).idle);
        r.recording = 0;
        ReportError(1282, kRecordFailText);
        return 0;
    }
    {
        std::lock_guard lk(r.mu);
        r.current = std::move(part);
        r.writeFailed = false;
        r.timedAudio = false;
    }
    display.videoStreamOpen = 1;
    return 1;
}

void CVexorCtrl::SplitRecordFile()
{
    RecordState &r = record;
    {
        std::lock_guard lk(r.mu);
        if (r.next.file)
            return; // the last split still waits for its key frame
    }
    r.partNumber++;
    RecordFile part;
    if (!CreateRecordPart(&part, RecordPartPath())) {
        // No second file beside the first: the part ends here instead, and
        // the next one is opened (or refused, and reported) as any start.
        r.partNumber--;
        CloseRecordFile();
        r.partNumber++;
        OpenRecordFile();
        return;
    }
    std::lock_guard lk(r.mu);
    r.next = std::move(part);
    r.partUs = static_cast<int64_t>(std::max(videoSplPeriod, 1)) * 1000000;
}

void CVexorCtrl::RecordTimerTick(bool framesArrived)
{
    CloseFinishedParts();
    if (!record.recording || !display.videoStreamOpen || !framesArrived)
        return;
    {
        std::lock_guard lk(record.mu);
        if (record.current.videoFrameIndex == 0)
            return;
    }
    // The counter starts at 1 when a file opens: once it reaches the period
    // the next part is opened, ready for the key frame that ends this one
    // (the frames' own time decides which: see RecordVideoFrame).
    if (++record.splitCounter < videoSplPeriod)
        return;
    SplitRecordFile();
    record.splitCounter = 1;
}

void CVexorCtrl::RecordNetworkLost()
{
    if (!record.recording)
        return;
    CloseRecordFile();
    record.partNumber++;
    record.recording = 1;
}

void CVexorCtrl::RecordResume(bool reconnecting)
{
    if (!record.recording || display.videoStreamOpen)
        return;
    record.recording = 0;
    if (!reconnecting)
        return;
    OpenRecordFile();
    record.splitCounter = 1;
}

LRESULT CVexorCtrl::OnRecordWriteFailed(WPARAM, LPARAM)
{
    if (!record.recording)
        return 0;
    StopRecord();
    ReportError(1282, kRecordFailText);
    return 0;
}

// ---- the session thread -------------------------------------------------------------

void CVexorCtrl::RecordVideoTrack(const RtspTrack &track)
{
    if (track.codec != "H264")
        return;
    auto it = track.params.find("sprop-parameter-sets");
    if (it == track.params.end())
        return;
    for (const auto &set : decode_parameter_sets(it->second)) {
        if (set.empty())
            continue;
        if ((set[0] & 0x1F) == 7)
            record.sps = set;
        else if ((set[0] & 0x1F) == 8)
            record.pps = set;
    }
}

void CVexorCtrl::RecordVideoFrame(const RtspFrame &frame)
{
    RecordState &r = record;
    const std::vector<uint8_t> &d = frame.data;
    std::vector<uint8_t> keyed; // an H.264 key frame with its parameter sets
    const uint8_t *data = d.data();
    size_t size = d.size();
    bool key = false;

    if (frame.codec == "H264") {
        // The parameter sets are followed even while not recording, so a
        // recording that starts between key frames has them.
        int slice = -1;
        bool hasSps = false, hasPps = false;
        for (const Nal &nal : split_nals(d)) {
            if (nal.len == 0)
                continue;
            const int type = d[nal.at] & 0x1F;
            if (type == 7) {
                r.sps.assign(d.begin() + static_cast<ptrdiff_t>(nal.at),
                             d.begin() + static_cast<ptrdiff_t>(nal.at + nal.len));
                hasSps = true;
            } else if (type == 8) {
                r.pps.assign(d.begin() + static_cast<ptrdiff_t>(nal.at),
                             d.begin() + static_cast<ptrdiff_t>(nal.at + nal.len));
                hasPps = true;
            } else if ((type == 5 || type == 1) && slice < 0) {
                slice = type;
            }
        }
        if (!display.videoStreamOpen)
            return;
        if (slice == 5) {
            key = true;
            if (!hasSps || !hasPps) {
                // No decoder could start from this key frame alone.
                if (r.sps.empty() || r.pps.empty())
                    return;
                keyed.reserve(d.size() + r.sps.size() + r.pps.size() + 8);
                append_nal(keyed, r.sps.data(), r.sps.size());
                append_nal(keyed, r.pps.data(), r.pps.size());
                keyed.insert(keyed.end(), d.begin(), d.end());
                data = keyed.data();
                size = keyed.size();
            }
        } else if (slice != 1) {
            return;
        }
    } else if (!display.videoStreamOpen) {
        return;
    } else if (frame.codec == "JPEG") {
        key = true;
    } else {
        key = size >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 1 && (d[3] == 0xB0 || d[3] == 0x00);
    }

    bool failed = false;
    {
        std::lock_guard lk(r.mu);
        // A split waits for the first key frame at or after the end of the
        // part's period, counted from its first picture (the timer's seconds
        // are not in step with the part's start): the part before it ends
        // with the frame before, and the new one begins here. The sound up
        // to this frame's time, which is still on its way, goes to the part
        // it ends.
        const bool due =
            r.current.videoFrameIndex == 0 || sample_time_us(frame) - r.current.firstUs >= r.partUs;
        if (key && r.next.file && due) {
            RecordFile ended = std::exchange(r.current, std::exchange(r.next, RecordFile{}));
            if (ended.timed && ended.videoFrameIndex > 0 && frame.time_us >= 0) {
                if (settle_ending(r, true) == AudioWrite::failed)
                    r.writeFailed = failed = true;
                ended.endAt = sample_at(frame.time_us);
                r.ending = std::move(ended);
            } else {
                r.finished.push_back(std::move(ended));
            }
        }
        RecordFile &f = r.current;
        // Frames that depend on others wait for the first key frame.
        const bool write = f.video && !r.writeFailed && (key || f.videoFrameIndex > 0);
        if (write && AVIStreamWrite(f.video, static_cast<LONG>(f.videoFrameIndex), 1, data,
                                    static_cast<LONG>(size), key ? AVIIF_KEYFRAME : 0, nullptr,
                                    nullptr) != AVIERR_OK) {
            r.writeFailed = failed = true;
        } else if (write) {
            f.lastUs = sample_time_us(frame);
            if (f.videoFrameIndex++ == 0) {
                f.firstUs = f.lastUs;
                f.timed = frame.time_us >= 0;
                f.audioAt = sample_at(f.firstUs);
            }
            // The sound held for this picture's time can go in now.
            if (f.timed && (place_held_audio(r, sample_at(f.lastUs)) == AudioWrite::failed ||
                            settle_ending(r, false) == AudioWrite::failed))
                r.writeFailed = failed = true;
        }
    }
    if (failed)
        PostMessage(WM_RECORD_WRITE_FAILED, 0, 0);
}

void CVexorCtrl::RecordAudioBlock(const int16_t *pcm, size_t samples, int64_t timeUs)
{
    RecordState &r = record;
    if (!display.videoStreamOpen || !pcm || samples == 0)
        return;
    AudioWrite w = AudioWrite::ok;
    {
        std::lock_guard lk(r.mu);
        RecordFile &f = r.current;
        if (!f.file || r.writeFailed)
            return;
        if (timeUs < 0 || (f.videoFrameIndex > 0 && !f.timed)) {
            // Without the camera's time the block goes on after the last
            // one, whole. The sound of a part begins with its first picture,
            // as the file's two tracks both start at 0: sound from before it
            // would run ahead of the pictures by as long as the wait for the
            // key frame.
            if (f.videoFrameIndex == 0)
                return;
            w = write_audio(f, pcm, samples);
        } else {
            r.timedAudio = true;
            r.heldAudio.push_back({sample_at(timeUs), std::vector<int16_t>(pcm, pcm + samples), 0});
            r.heldSamples += samples;
            // Sound that no picture comes for is not kept for ever.
            while (r.heldSamples > kHeldMax && r.heldAudio.size() > 1) {
                const RecordState::HeldAudio &old = r.heldAudio.front();
                r.heldSamples -= old.pcm.size() - old.used;
                r.heldAudio.pop_front();
            }
            if (f.timed && f.videoFrameIndex > 0)
                w = place_held_audio(r, sample_at(f.lastUs));
            if (w != AudioWrite::failed && settle_ending(r, false) == AudioWrite::failed)
                w = AudioWrite::failed;
        }
        if (w == AudioWrite::failed)
            r.writeFailed = true;
    }
    if (w == AudioWrite::failed)
        PostMessage(WM_RECORD_WRITE_FAILED, 0, 0);
}

} // namespace vidora
