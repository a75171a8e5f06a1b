// Snapshots: the shown picture as a JPEG that djpeg (the oracle) decodes,
// and the folder rules of the process's integrity level.
#include "reports.h"
#include <vidora_test/test_streams.h>
#include "vidora_fixture.h"

#include <vidora/decoder_sink.h>

#include <cambase/base.h>
#include <cam_test/private_mount.h>
#include <cam_test/root.h>
#include <cam_test/skip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sys/mount.h>
#include <unistd.h>

using namespace vidora_test;
using namespace vidora;

namespace
{

// Each test gets a temporary root, a 320x240 control made as a page would make it, and said_,
// which records the control's reports; tests read them through said_.errors and said_.boxes, and
// said_.answer is the reply given to a question box. A test shows a stream through show(), calls
// Snap, then lists the folder with shots().
class Snapshots : public ::testing::Test
{
  protected:
    // Starts from a page that sets no parameters.
    void SetUp() override { remake({}); }
    // A control made as a page with these parameters makes it.
    void remake(const PropertyBag &page)
    {
        // The sink goes before the control it was made for, so no sink is left holding a control
        // that is being replaced.
        sink_.reset();
        e_.reset();
        e_ = std::make_unique<Embedded>(320, 240, page);
        // Each new control must be watched again, or the reports of a remade control would not
        // reach said_.
        said_.watch(*e_->ctrl);
    }
    void TearDown() override
    {
        // The same order as in remake: the sink first, then the control.
        sink_.reset();
        e_.reset();
    }

    void show(const TestStream &s)
    {
        // The new sink is made before the assignment releases the previous one, so between two
        // shows the control never lacks a sink.
        sink_ = make_decoder_sink(*e_->ctrl, s.track);
        ASSERT_TRUE(sink_);
        for (const RtspFrame &f : s.frames)
            sink_->on_frame(f);
        // Lets the display handle what the frames posted, so a picture is in place before the test
        // calls Snap.
        PumpPending();
    }

    // The snapshots in a folder, by name.
    static std::vector<std::string> shots(const std::string &folder)
    {
        std::vector<std::string> names;
        // With an error code, a folder that does not exist yields an empty list instead of an
        // exception, which is how the tests check that nothing was written.
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(MapWindowsPath(folder), ec))
            if (e.is_regular_file())
                names.push_back(e.path().filename().string());
        return names;
    }

    cam_test::TempRoot root_;
    std::unique_ptr<Embedded> e_;
    std::unique_ptr<DecoderSink> sink_;
    Reports said_;
};

TEST_F(Snapshots, SnapWritesTheShownPictureAsAJpegOfItsSize)
{
    // SnapDir must be set before Snap, as it decides where the file goes.
    const std::string dir = "C:\\Users\\viewer\\shots";
    ASSERT_EQ(e_->put("SnapDir", Variant::Str(dir)), S_OK);
    Variant r;
    // No picture yet: nothing is written, nothing is said.
    ASSERT_EQ(e_->call("Snap", {}, &r), S_OK);
    // Snap answers True even when it writes nothing.
    EXPECT_EQ(VariantToString(r), "True");
    EXPECT_TRUE(shots(dir).empty());
    EXPECT_TRUE(said_.boxes.empty());

    show(EncodeBars("JPEG", 176, 144, 2));
    ASSERT_EQ(e_->call("Snap", {}, &r), S_OK);
    auto names = shots(dir);
    ASSERT_EQ(names.size(), 1u);
    // The name is Image_ followed by 14 digits.
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(Image_\d{14}\.jpg)"))) << names[0];
    EXPECT_TRUE(said_.errors.empty());

    // djpeg writes the picture to stdout as binary PNM; a status of 0 shows the file is a JPEG it
    // can read through.
    SpawnResult d = spawn({"djpeg", "-pnm", MapWindowsPath(dir + "\\" + names[0])});
    ASSERT_EQ(d.status, 0) << d.err;
    // The P6 header carries width, height and the maximum value; the pixel bytes start right after
    // it.
    const std::string head = "P6\n176 144\n255\n";
    ASSERT_EQ(d.out.compare(0, head.size(), head), 0);
    // The middle of each bar, and the black band.
    for (int x = 12; x < 176; x += 25)
        for (int y : {40, 130}) {
            const Rgb want = BarColour(x, y, 176, 144);
            // Pixels are rows of 176, three bytes each: for x=12, y=40 the red byte is at 15 + (40
            // * 176 + 12) * 3 = 21171.
            const size_t at = head.size() + (static_cast<size_t>(y) * 176 + x) * 3;
            // JPEG is lossy, so each channel may stray by up to 40.
            EXPECT_NEAR(static_cast<uint8_t>(d.out[at]), want.r, 40) << x << "," << y;
            EXPECT_NEAR(static_cast<uint8_t>(d.out[at + 1]), want.g, 40) << x << "," << y;
            EXPECT_NEAR(static_cast<uint8_t>(d.out[at + 2]), want.b, 40) << x << "," << y;
        }
}

// The snapshot is the picture as it was shown: with VerticalFlip and Mirror
// it is turned by 180 degrees, at a width the converter takes straight (176)
// and one it takes through its scratch (168). Once the session's sink is
// gone there is no picture to take.
TEST_F(Snapshots, SnapOfATurnedPictureIsTurnedAsShown)
{
    const std::string dir = "C:\\Users\\viewer\\turned";
    ASSERT_EQ(e_->put("SnapDir", Variant::Str(dir)), S_OK);
    // VerticalFlip and Mirror together turn the picture by 180 degrees.
    e_->ctrl->SetVerticalFlip(1);
    e_->ctrl->SetMirror(1);
    Variant r;
    for (int w : {176, 168}) {
        SCOPED_TRACE(w);
        const int h = 144;
        // Emptying the folder each round leaves only this round's snapshot, so exactly one name is
        // expected.
        std::filesystem::remove_all(MapWindowsPath(dir));
        show(EncodeBars("JPEG", w, h, 2));
        ASSERT_EQ(e_->call("Snap", {}, &r), S_OK);
        auto names = shots(dir);
        ASSERT_EQ(names.size(), 1u);
        SpawnResult d = spawn({"djpeg", "-pnm", MapWindowsPath(dir + "\\" + names[0])});
        ASSERT_EQ(d.status, 0) << d.err;
        const std::string head = "P6\n" + std::to_string(w) + " 144\n255\n";
        ASSERT_EQ(d.out.compare(0, head.size(), head), 0);
        for (int x = 12; x < w; x += 25)
            for (int y : {13, 104}) {
                // In a turned picture, pixel (x, y) comes from (w-1-x, h-1-y) of the source: for
                // w=168, x=12, y=13 that is (155, 130).
                const Rgb want = BarColour(w - 1 - x, h - 1 - y, w, h);
                const size_t at = head.size() + (static_cast<size_t>(y) * w + x) * 3;
                EXPECT_NEAR(static_cast<uint8_t>(d.out[at]), want.r, 40) << x << "," << y;
                EXPECT_NEAR(static_cast<uint8_t>(d.out[at + 1]), want.g, 40) << x << "," << y;
                EXPECT_NEAR(static_cast<uint8_t>(d.out[at + 2]), want.b, 40) << x << "," << y;
            }
    }
    // Without a sink there is no picture: Snap still returns S_OK but the folder stays empty.
    sink_.reset();
    std::filesystem::remove_all(MapWindowsPath(dir));
    ASSERT_EQ(e_->call("Snap", {}, &r), S_OK);
    EXPECT_TRUE(shots(dir).empty());
}

// Run by the test below in a mount namespace of its own (unshare -m): the
// snapshot folder is a 64 KiB tmpfs, full before the snapshot.
TEST_F(Snapshots, DISABLED_OnAFullDiskInAPrivateNamespace)
{
    const std::string dir = "C:\\Users\\viewer\\shots";
    const std::string local = MapWindowsPath(dir);
    std::filesystem::create_directories(local);
    // A 64 KiB tmpfs over the folder; mounting it needs the private mount namespace the test below
    // provides, so the host does not see it.
    ASSERT_EQ(mount("tmpfs", local.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    // Detaches the mount on every way out of the test, failed assertions included.
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{local};
    {
        FILE *f = fopen((local + "/filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        char block[4096] = {};
        // Writes 4096-byte blocks until one is cut short, by which point the file system has no
        // room left.
        while (fwrite(block, 1, sizeof block, f) == sizeof block) {
        }
        fclose(f);
    }
    ASSERT_EQ(e_->put("SnapDir", Variant::Str(dir)), S_OK);
    show(EncodeBars("JPEG", 176, 144, 2));
    Variant r;
    ASSERT_EQ(e_->call("Snap", {}, &r), S_OK);
    // A failed write does not change Snap's answer; the failure comes as an error.
    EXPECT_EQ(VariantToString(r), "True");
    // The error reaches said_ only once the window's messages are handled.
    PumpPending();
    ASSERT_EQ(said_.errors.size(), 1u);
    EXPECT_EQ(said_.errors[0], "1283 Could not create snapshot file.");
    EXPECT_EQ(shots(dir), std::vector<std::string>{"filler"}); // no partial file
}

// A snapshot that cannot be written (the disk is full) is reported with
// 1283, not passed over in silence.
TEST(SnapshotsOnAFullDisk, AreReportedWith1283)
{
    {
        // Probes, in a throwaway root, whether a private tmpfs can be mounted; the text says why
        // not.
        cam_test::TempRoot trial;
        const std::string refused = cam_test::private_tmpfs_refused(trial.path("/tmp"));
        if (!refused.empty())
            CAM_SKIP_WITHOUT_NAMESPACE()
                << "a full disk needs a small file system of its own: " << refused;
    }
    char self[4096];
    // readlink does not end the path with a zero, so one byte is kept for it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // Runs this same binary again inside its own mount namespace, with only the disabled test
    // selected.
    SpawnResult r =
        spawn({"unshare", "-m", "--propagation", "private", self, "--gtest_also_run_disabled_tests",
               "--gtest_filter=Snapshots.DISABLED_OnAFullDiskInAPrivateNamespace"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A status of 0 alone would also follow if the filter matched nothing, so the output must say
    // one test passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST_F(Snapshots, IntegrityLevelDecidesWhereASnapshotMayGo)
{
    // Gives the case on drive D a place to write.
    std::filesystem::create_directories(root_.path("/drive_d"));
    // C:\blocker is a file, so C:\blocker\shots cannot be created under it.
    cam_test::write_file(MapWindowsPath("C:\\blocker"), "x");
    const std::string profile = "C:\\Users\\viewer";
    const std::string lowFolder = profile + "\\AppData\\LocalLow";
    const std::string english = ": Do you want to change to the default directory?";
    struct Case {
        const char *name;
        DWORD level;
        std::string folder;
        const char *language;
        int answer;
        std::string box;   // the question, empty when the snapshot is saved
        std::string after; // SnapDir afterwards
    } cases[] = {
        {"low in LocalLow", kIntegrityLow, lowFolder + "\\shots", "English", IDYES, "",
         lowFolder + "\\shots"},
        {"low elsewhere, Yes", kIntegrityLow, profile + "\\shots", "English", IDYES,
         "Directory LOW_RID" + english, lowFolder},
        {"medium on drive D", kIntegrityMedium, "D:\\shots", "English", IDYES, "", "D:\\shots"},
        {"medium on C outside the profile, No", kIntegrityMedium, "C:\\shots", "English", IDNO,
         "Directory MEDIUM_RID" + english, "C:\\shots"},
        {"high anywhere", kIntegrityHigh, "C:\\shots", "English", IDYES, "", "C:\\shots"},
        {"not creatable, TC, Yes", kIntegrityMedium, "C:\\blocker\\shots", "TC", IDYES,
         "目錄: 是否切換成預設目錄？", profile},
    };
    // A picture is shown first, so every Snap below has something to write.
    show(EncodeBars("JPEG", 64, 48, 1));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Language is taken only when the control is made, so a case in another language remakes
        // it; remake drops the sink, so a picture is shown again.
        if (e_->ctrl->language != c.language) {
            PropertyBag page;
            page.Set("Language", c.language);
            remake(page);
            show(EncodeBars("JPEG", 64, 48, 1));
        }
        // Clearing makes each case's checks see only its own reports.
        said_.clear();
        e_->ctrl->integrityLevel = c.level;
        e_->ctrl->snapDir = c.folder;
        said_.answer = c.answer;
        e_->call("Snap", {});
        PumpPending();
        EXPECT_EQ(VariantToString(e_->get("SnapDir")), c.after);
        if (c.box.empty()) {
            EXPECT_TRUE(said_.errors.empty());
            EXPECT_EQ(shots(c.folder).size(), 1u);
            continue;
        }
        EXPECT_TRUE(shots(c.folder).empty());
        ASSERT_EQ(said_.errors.size(), 1u);
        EXPECT_EQ(said_.errors[0], "1283 Could not create snapshot file.");
        // Two boxes are expected, in this order: the error's box, then the question.
        ASSERT_EQ(said_.boxes.size(), 2u); // the error's box, then the question
        EXPECT_EQ(said_.boxes[1], c.box);
        // On Yes, the new folder is stored in the registry, the edit box and the tip; on No,
        // SnapDir keeps the folder that failed.
        if (c.answer == IDYES) {
            EXPECT_EQ(reg_string("SnapDir"), c.after);
            EXPECT_EQ(e_->ctrl->MyEdit_Snap.GetWindowText(), c.after);
            EXPECT_EQ(e_->ctrl->snapTip.GetText(), c.after);
            // The folder the user accepted takes the next snapshot.
            said_.clear();
            e_->call("Snap", {});
            PumpPending();
            EXPECT_TRUE(said_.errors.empty());
            EXPECT_EQ(shots(c.after).size(), 1u);
        }
    }
}

} // namespace
