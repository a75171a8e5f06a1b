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
#include <mutex>
#include <string>
#include <vector>

namespace vidora
{

using namespace pcwin;

// Sent to the control by the session thread when a write to the recording
// failed (the disk is full): the UI thread ends the recording.
constexpr UINT WM_RECORD_WRITE_FAILED = 0x8070;

struct RecordState {
    RecordState() = default;
    RecordState(const RecordState &) = delete;
    RecordState &operator=(const RecordState &) = delete;
    // A control that goes without closing its recording (it never had a
    // window to be destroyed) still leaves a file that plays.
    ~RecordState()
    {
        if (video)
            AVIStreamRelease(video);
        if (audio)
            AVIStreamRelease(audio);
        if (file)
            AVIFileRelease(file);
    }

    // 1 from the start of a recording to its end; kept at 1 while a network
    // time-out has closed the file, as the mark to resume.
    std::atomic<int32_t> recording{0};
    // UI thread only.
    std::string path;         // the current file
    int32_t partNumber = 0;   // the _NNN of the current file
    int32_t splitCounter = 1; // seconds with video since the file was opened
    std::string baseName;     // "Video_" and the start's time stamp

    std::mutex mu;
    // The open file; the sinks write only while these are set (mu).
    PAVIFILE file = nullptr;      // mu
    PAVISTREAM video = nullptr;   // mu
    PAVISTREAM audio = nullptr;   // mu
    uint32_t videoFrameIndex = 0; // mu; video samples written
    int64_t firstFrameAtMs = 0;   // mu; the layer clock at the file's first video sample
    uint32_t audioBlockIndex = 0; // mu; audio writes (0: no audio stream yet)
    bool writeFailed = false;     // mu; the failure has been reported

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
