// Snapshots, and the folder rules that recordings share: a file must be
// creatable, and a browser's low- or medium-integrity process may write only
// under the user's own folders; a refusal reports the error and offers the
// default folder of the level.
#include <vidora/display.h>
#include <vidora/record.h>
#include <vidora/vidora_ctrl.h>

#include <pcwin/image.h>

#include <cstring>
#include <ctime>

namespace vidora
{

namespace
{

constexpr const char *kSnapFailText = "Could not create snapshot file.";

std::string upper(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Windows compares paths without regard to case.
bool contains_path(const std::string &path, const std::string &part)
{
    return upper(path).find(upper(part)) != std::string::npos;
}

std::string user_profile()
{
    std::string p = GetEnvironmentVariableString("USERPROFILE");
    if (p.size() > 256)
        p.resize(256);
    return p;
}

} // namespace

bool ProbeFileCreatable(const std::string &path)
{
    const size_t cut = path.find_last_of("\\/");
    const std::string folder =
        cut == std::string::npos ? GetCurrentDirectoryString() : path.substr(0, cut);
    std::string probe;
    if (folder.empty() || GetTempFileNameA(folder, "vid", 0, &probe) == 0)
        return false;
    DeleteFileA(probe);
    return true;
}

FolderVerdict CheckCaptureFile(const std::string &path, DWORD level)
{
    if (!ProbeFileCreatable(path))
        return FolderVerdict::not_creatable;
    const std::string profile = user_profile();
    if (level == kIntegrityLow) {
        if (!contains_path(path, profile + "\\AppData\\LocalLow"))
            return FolderVerdict::low_rid;
    } else if (level == kIntegrityMedium) {
        if (contains_path(path, "C:\\") && !contains_path(path, profile))
            return FolderVerdict::medium_rid;
    }
    return FolderVerdict::ok;
}

std::string DefaultCaptureFolder(DWORD level)
{
    if (level == kIntegrityMedium)
        return user_profile();
    if (level == kIntegrityHigh || level == kIntegritySystem)
        return "C:\\";
    return user_profile() + "\\AppData\\LocalLow";
}

void FolderQuestionFor(const std::string &key, std::string *question, std::string *caption)
{
    if (key == "ResourceSC.DLL") {
        *question = "是否改变默认路径？";
        *caption = "路径";
    } else if (key == "ResourceTC.DLL") {
        *question = "是否切換成預設目錄？";
        *caption = "目錄";
    } else if (key == "ResourceGreek.DLL") {
        *question = "Θέλετε να αλλάξετε τον προεπιλεγμένο κατάλογο;？";
        *caption = "Φάκελος";
    } else {
        *question = "Do you want to change to the default directory?";
        *caption = "Directory";
    }
}

std::string LocalTimeStamp()
{
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[32];
    strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return text;
}

int SaveSnapshotFile(const std::string &path, const uint8_t *pixels, int width, int height,
                     size_t stride)
{
    CImage image;
    if (!pixels || !image.Create(width, height, 24))
        return 0;
    for (int y = 0; y < height; y++)
        memcpy(image.GetBits() + static_cast<size_t>(y) * static_cast<size_t>(image.GetPitch()),
               pixels + stride * static_cast<size_t>(y), static_cast<size_t>(width) * 3);
    return image.Save(path) == S_OK ? 1 : 0;
}

void CVexorCtrl::RefuseCaptureFolder(int code, const char *text, FolderVerdict verdict,
                                     std::string &folder, CEdit &edit, CToolTipCtrl &tip,
                                     LSTATUS (CVexorCtrl::*store)(const std::string &))
{
    ReportError(code, text);
    std::string question, caption;
    FolderQuestionFor(languageKey_, &question, &caption);
    std::string offered = DefaultCaptureFolder(integrityLevel);
    if (verdict == FolderVerdict::low_rid) {
        caption += " LOW_RID";
        offered = user_profile() + "\\AppData\\LocalLow";
    } else if (verdict == FolderVerdict::medium_rid) {
        caption += " MEDIUM_RID";
        offered = user_profile();
    }
    // Asked whatever DisplayMessages says: the user decides where files go.
    if (MessageBoxA(m_hWnd, question, caption, MB_YESNO) != IDYES)
        return;
    folder = offered;
    edit.SetWindowText(folder);
    tip.UpdateTipText(folder, &edit);
    (this->*store)(folder);
}

void CVexorCtrl::TakeSnapshot()
{
    // The latest picture as it was shown. Only its reference is taken under
    // the display's lock: the planes are never written again, and the
    // session thread goes on drawing while they are converted here.
    std::shared_ptr<const PictureFrame> shown;
    bool flipped, mirrored;
    {
        std::lock_guard lk(display.mu);
        shown = display.picture;
        flipped = display.pictureFlipped;
        mirrored = display.pictureMirrored;
    }
    if (!shown)
        return;
    const int w = shown->width(), h = shown->height();
    const size_t stride = PictureStride(w);
    std::vector<uint8_t> copy(stride * static_cast<size_t>(h));
    BgrConverter conv;
    if (!conv.convert(shown->frame(), PixelLayout::bgr24, copy.data(), stride, flipped, mirrored))
        return;

    if (!FolderExistsByChdir(snapDir))
        CreateDirectoryA(snapDir, nullptr);
    const std::string path =
        snapDir + (snapDir.ends_with('\\') ? "" : "\\") + "Image_" + LocalTimeStamp() + ".jpg";
    const FolderVerdict verdict = CheckCaptureFile(path, integrityLevel);
    if (verdict != FolderVerdict::ok) {
        RefuseCaptureFolder(1283, kSnapFailText, verdict, snapDir, MyEdit_Snap, snapTip,
                            &CVexorCtrl::WriteSnapDirValue);
        return;
    }
    // A full disk or a vanished folder: the user hears of it, and the layer
    // leaves no partial file.
    if (!SaveSnapshotFile(path, copy.data(), w, h, stride))
        ReportError(1283, kSnapFailText);
}

BOOL CVexorCtrl::Snap()
{
    TakeSnapshot();
    return TRUE;
}

} // namespace vidora
