// AVI recording and snapshots: the state the control keeps for them and the
// folder rules both follow.
//
// A recording is opened and closed on the UI thread (ToggleRecord) and
// written by the session thread's sinks. `mu` is the one lock between them:
// the sinks write only while holding it and while the file is open, and
// closing takes it, so a sink never writes into a stream being released.
#pragma once

#include <pcwin/avifile.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vidora
{

using namespace pcwin;

// Sent to the control by the session thread when a write to the recording
// failed (the disk is full): the UI thread ends the recording.
constexpr UINT WM_RECORD_WRITE_FAILED = 0x8070;

// The file and streams of one AVI part. They are released when it goes or
// another part's are moved into it; a move hands them over, leaving nothing
// to release behind.
struct AviHandles {
    AviHandles() = default;
    AviHandles(AviHandles &&other) noexcept;
    AviHandles &operator=(AviHandles &&other) noexcept;
    AviHandles(const AviHandles &) = delete;
    AviHandles &operator=(const AviHandles &) = delete;
    ~AviHandles() { Release(); }

    PAVIFILE file = nullptr;
    PAVISTREAM video = nullptr;
    PAVISTREAM audio = nullptr;

    // Releases streams and file as they are (no rate written, nothing
    // deleted); safe when nothing is open.
    void Release();
};

// One AVI file of a recording and what has gone into it: movable, not
// copyable, as its handles.
struct RecordFile : AviHandles {
    uint32_t videoFrameIndex = 0; // video samples written
    uint32_t audioBlockIndex = 0; // audio writes (0: no audio stream yet)
    // The time stamps of the first and the last video sample, in µs: the
    // camera's own where the frames carry them, else the layer clock's.
    int64_t firstUs = 0, lastUs = 0;
    // The first picture carried the camera's time: sound with the camera's
    // time is placed by it (sound without goes on after the last block).
    bool timed = false;
    // Timed parts, in samples of 8000 Hz on the session's time line: where
    // the part's next sound sample belongs, and, once the next part has
    // begun, where this one ends (-1 while it is the running part).
    int64_t audioAt = 0, endAt = -1;
    std::string path;

    // Writes the video rate the samples show into the stream header and
    // releases streams and file; a file without a video sample is deleted.
    // True when a file was kept.
    bool CloseKept();
};

struct RecordState {
    RecordState() = default;
    RecordState(const RecordState &) = delete;
    RecordState &operator=(const RecordState &) = delete;
    // A control that goes without closing its recording (it never had a
    // window to be destroyed) still leaves files that play.
    ~RecordState()
    {
        current.CloseKept();
        next.CloseKept();
        ending.CloseKept();
        for (RecordFile &f : finished)
            f.CloseKept();
    }

    // 1 from the start of a recording to its end; kept at 1 while a network
    // time-out has closed the file, as the mark to resume.
    std::atomic<int32_t> recording{0};
    // UI thread only.
    int32_t partNumber = 0;   // the _NNN of the newest file
    int32_t splitCounter = 1; // seconds with video since the file was opened
    std::string baseName;     // "Video_" and the start's time stamp

    std::mutex mu;
    // The open file; the sinks write only while it is (mu).
    RecordFile current; // mu
    // The next part of a split, opened by the UI thread as the period comes
    // to its end: the session thread goes on writing `current` up to the
    // first key frame at least `partUs` after its first picture and opens
    // this one with it, so that no frame falls between the parts and each
    // part holds its whole period.
    RecordFile next;    // mu
    int64_t partUs = 0; // mu
    // Parts the session thread left at a split, closed by the UI thread.
    std::vector<RecordFile> finished; // mu
    // The part a split has just ended, while the sound up to its end is
    // still on its way (audio is captured in blocks and arrives later than
    // the pictures of its time): it moves to `finished` once that sound is
    // in, or is made up with silence when it stays away too long.
    RecordFile ending; // mu
    // Sound with the camera's time that no part can take yet: it runs past
    // the newest picture, or came before the picture that opens its part.
    // Samples of 8000 Hz from `at` on the session's time line; bounded.
    struct HeldAudio {
        int64_t at = 0;
        std::vector<int16_t> pcm;
        size_t used = 0; // samples already placed or dropped
    };
    std::deque<HeldAudio> heldAudio; // mu
    size_t heldSamples = 0;          // mu; not yet used, over heldAudio
    bool timedAudio = false;         // mu; sound with times came since the start
    bool writeFailed = false;        // mu; the failure has been reported

    // The H.264 parameter sets last seen (session thread): a recording that
    // starts mid-stream begins its first key frame with them.
    std::vector<uint8_t> sps, pps;
};

// The folder checks of recordings and snapshots, by the process's
// integrity level: where a file may go and where it goes instead.
enum class FolderVerdict { ok, not_creatable, low_rid, medium_rid };

constexpr DWORD kIntegrityLow = 0x1000, kIntegrityMedium = 0x2000;
constexpr DWORD kIntegrityHigh = 0x3000, kIntegritySystem = 0x4000;

// Whether a file can be made beside path (a Windows path): a temporary file
// of a new name is made in its folder and removed, so an existing file is
// never touched.
bool ProbeFileCreatable(const std::string &path);
// The verdict on writing path at the integrity level.
FolderVerdict CheckCaptureFile(const std::string &path, DWORD level);
// The folder offered instead, for the level.
std::string DefaultCaptureFolder(DWORD level);
// The question asked after a refusal, and its caption, by language key.
void FolderQuestionFor(const std::string &languageKey, std::string *question, std::string *caption);
// "%Y%m%d%H%M%S" of the local time.
std::string LocalTimeStamp();

// Writes a top-down 24-bit BGR picture (rows of stride bytes) as a JPEG
// file: 1 when written, 0 when it could not be.
int SaveSnapshotFile(const std::string &path, const uint8_t *pixels, int width, int height,
                     size_t stride);

} // namespace vidora
