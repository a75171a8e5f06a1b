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
#include <vidora/display.h>
#include <vidora/record.h>
#include <vidora/vidora_ctrl.h>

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
int RecordFile::Close()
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
    if (video)
        AVIStreamRelease(video);
    if (audio)
        AVIStreamRelease(audio);
    if (file)
        AVIFileRelease(file);
    file = nullptr;
    video = audio = nullptr;
    const bool kept = had && videoFrameIndex > 0;
    if (had && !kept)
        DeleteFileA(path);
    return kept ? 1 : 0;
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
        current = std::exchange(r.current, RecordFile{});
        next = std::exchange(r.next, RecordFile{});
    }
    CloseFinishedParts();
    // A split whose key frame never came: its part holds nothing, and the
    // number it took is the next part's again.
    if (next.file) {
        next.Close();
        r.partNumber--;
    }
    // A resume mark without a file (the network went away and the session
    // ended) has nothing to close.
    if (current.file && current.Close() == 0)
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
        f.Close();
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
    if (part->video)
        AVIStreamRelease(part->video);
    AVIFileRelease(part->file);
    part->file = nullptr;
    part->video = nullptr;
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
    // The counter starts at 1 when a file opens, so a part is complete once
    // it has counted VideoSplPeriod seconds past that: splitting as soon as
    // the counter reaches the period cut every part one second short.
    if (++record.splitCounter <= videoSplPeriod)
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
        // A split waits for this key frame: the part before it ends with the
        // frame before, and the new one begins here.
        if (key && r.next.file) {
            r.finished.push_back(std::exchange(r.current, std::exchange(r.next, RecordFile{})));
        }
        RecordFile &f = r.current;
        if (!f.video || r.writeFailed)
            return;
        // Frames that depend on others wait for the first key frame.
        if (!key && f.videoFrameIndex == 0)
            return;
        if (AVIStreamWrite(f.video, static_cast<LONG>(f.videoFrameIndex), 1, data,
                           static_cast<LONG>(size), key ? AVIIF_KEYFRAME : 0, nullptr,
                           nullptr) == AVIERR_OK) {
            f.lastUs = sample_time_us(frame);
            if (f.videoFrameIndex++ == 0)
                f.firstUs = f.lastUs;
        } else {
            r.writeFailed = failed = true;
        }
    }
    if (failed)
        PostMessage(WM_RECORD_WRITE_FAILED, 0, 0);
}

void CVexorCtrl::RecordAudioBlock(const int16_t *pcm, size_t samples)
{
    RecordState &r = record;
    if (!display.videoStreamOpen || !pcm || samples == 0)
        return;
    bool failed = false;
    {
        std::lock_guard lk(r.mu);
        RecordFile &f = r.current;
        // The sound of a part begins with its first picture, as the file's
        // two tracks both start at 0: sound from before it would run ahead
        // of the pictures by as long as the wait for the key frame.
        if (!f.file || r.writeFailed || f.videoFrameIndex == 0)
            return;
        if (f.audioBlockIndex == 0) {
            AVISTREAMINFO info;
            info.fccType = streamtypeAUDIO;
            info.fccHandler = 1;
            info.dwScale = 1;
            info.dwRate = 8000;
            info.dwSampleSize = 2;
            WAVEFORMATEX wf;
            wf.wFormatTag = WAVE_FORMAT_PCM;
            wf.nChannels = 1;
            wf.nSamplesPerSec = 8000;
            wf.nAvgBytesPerSec = 16000;
            wf.nBlockAlign = 2;
            wf.wBitsPerSample = 16;
            if (!f.audio && AVIFileCreateStream(f.file, &f.audio, &info) != AVIERR_OK)
                return;
            if (AVIStreamSetFormat(f.audio, 0, &wf, sizeof wf) != AVIERR_OK) {
                AVIStreamRelease(f.audio);
                f.audio = nullptr;
                return;
            }
        }
        if (AVIStreamWrite(f.audio, static_cast<LONG>(f.audioBlockIndex), 1, pcm,
                           static_cast<LONG>(samples * 2), 0, nullptr, nullptr) == AVIERR_OK)
            f.audioBlockIndex++;
        else
            r.writeFailed = failed = true;
    }
    if (failed)
        PostMessage(WM_RECORD_WRITE_FAILED, 0, 0);
}

} // namespace vidora
