// cardprep in a private root with a disk image as the card: a "mount" of
// the test's own records the mount in the root's /proc/mounts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <cambase/base.h>
#include <cam_test/root.h>
#include <cam_test/util.h>
#include <cardprep/cardprep.h>
#include <nvram/nvram.h>

/* The stubs on PATH and the factory settings, also when the binary runs
 * without ctest's environment. */
[[maybe_unused]] static const int test_environment = (cam_test::use_test_environment(), 0);

namespace
{

// Each test gets a private root, a stub mount in the root's /bin, and the node, mount directory
// and MountOnBoot settings.
class Cardprep : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root.path("/bin"));
        std::filesystem::create_directories(root.path("/mnt/sd"));
        // The stub is called as mount -t vfat dev dir, so $3 is the device: it logs its arguments,
        // exits 32 when the device file is empty or missing, and otherwise appends "dev dir vfat
        // rw 0 0" to the root's /proc/mounts for cardprep_mounted to find. Nothing is really
        // mounted, so the mount directory stays a plain directory.
        cam_test::write_file(root.path("/bin/mount"),
                             "#!/bin/sh\n"
                             "printf '%s\\n' \"mount $*\" >> \"$CAM_ROOT/stub.log\"\n"
                             "[ -s \"$3\" ] || exit 32\n"
                             "printf '%s %s %s rw 0 0\\n' \"$3\" \"$4\" \"$2\" >> "
                             "\"$CAM_ROOT/proc/mounts\"\n");
        // Without the execute bit, the PATH lookup would not run the stub.
        chmod(root.path("/bin/mount").c_str(), 0755);
        set("Storage.S0.DeviceNode", "/dev/mmcblk0p1");
        set("Storage.S0.MountDir", "/mnt/sd");
        set("Storage.S0.MountOnBoot", "Yes");
    }
    void TearDown() override { nvram_close(); }
    // Closes the store after each write, and key closes before each read, so values move between
    // the test and the separately spawned cardprep.
    void set(const char *k, const char *v)
    {
        nvram_set_no_modify_flag(k, v);
        nvram_close();
    }
    std::string key(const char *k)
    {
        nvram_close();
        const char *v = nvram_get(k);
        // A missing key reads as "(unset)", so an absent key fails the comparisons instead of
        // matching an empty string.
        return v ? v : "(unset)";
    }
    void card(size_t bytes)
    {
        // A zero-filled regular file stands at the node path: card_present needs 512 bytes of it,
        // and cardprep_device_bytes takes its length.
        cam_test::write_file(root.path("/dev/mmcblk0p1"), std::string(bytes, '\0'));
    }
    /* Runs cardprep; returns its standard output. */
    std::string run()
    {
        SpawnOptions o;
        o.timeout_ms = 30000;
        // The root's /bin comes first, so the stub mount is found before the system one.
        o.env = {"PATH=" + root.path("/bin") + ":" + getenv("PATH")};
        SpawnResult r = spawn({CAM_BIN_DIR "/cardprep"}, o);
        // cardprep exits with 1 in every case, so any other status means it crashed or timed out.
        EXPECT_EQ(r.status, 1) << r.err;
        return r.out;
    }
    std::string log() { return cam_test::read_file(root.path("/stub.log")); }

    cam_test::TempRoot root;
};

} // namespace

TEST(CardprepFreeSpace, KilobytesFromBlocks)
{
    struct {
        uint64_t bsize, bfree, kb;
    } rows[] = {
        {4096, 1000, 4000}, {1024, 5000, 4096}, /* (5000 / 1024) x 1024 */
        {512, 100, 50},     {512, 4096, 2048},
        {32768, 10, 320},   {4096, 1ULL << 31, 1ULL << 33}, /* beyond 32 bits */
    };
    for (auto &r : rows)
        EXPECT_EQ(cardprep_free_kb(r.bsize, r.bfree), r.kb) << r.bsize << " x " << r.bfree;
}

TEST_F(Cardprep, MountsTheCardWritesTheIndexAndPublishesItsState)
{
    card(1 << 20);
    std::string out = run();
    EXPECT_EQ(log(),
              "mount -t vfat " + root.path("/dev/mmcblk0p1") + " " + root.path("/mnt/sd") + "\n");
    EXPECT_EQ(cam_test::read_file(root.path("/mnt/sd/recordinglist.xml")),
              "<?xml version=\"1.0\" ?>\n<root>\n<recordings>\n");
    EXPECT_FALSE(std::filesystem::exists(root.path("/mnt/sd/recordinglist.xml.tmp")));
    EXPECT_EQ(key("SD_STATUS"), "OK");
    EXPECT_EQ(key("SD_MOUNT"), "on");
    // 1 << 20 bytes / 1024 = 1024 KB.
    EXPECT_EQ(key("SD_SIZE"), "1024");
    // The stub leaves the directory unmounted, so statvfs reports the filesystem of the test root,
    // whose free size is above 0.
    EXPECT_GT(atoll(key("SD_FREESIZE").c_str()), 0) << out;
    EXPECT_NE(out.find("buf->f_bsize = "), std::string::npos) << out;
    // The status keys are written with nvram_set_no_modify_flag.
    EXPECT_EQ(nvram_modified(), 0) << "status keys do not mark the configuration modified";

    /* A card that carries its index already: one line, nothing written. */
    set("SD_STATUS", "before");
    // The index from the first run triggers the early return, so the SD_STATUS set just before
    // survives.
    EXPECT_EQ(run(), "sd_init : already mount\n");
    EXPECT_EQ(key("SD_STATUS"), "before");
}

TEST_F(Cardprep, WithoutMountOnBootTheCardIsNotMounted)
{
    set("Storage.S0.MountOnBoot", "no");
    card(3 << 20);
    run();
    EXPECT_EQ(log(), "");
    EXPECT_FALSE(std::filesystem::exists(root.path("/mnt/sd/recordinglist.xml")));
    EXPECT_EQ(key("SD_STATUS"), "Not mount");
    EXPECT_EQ(key("SD_MOUNT"), "");
    EXPECT_EQ(key("SD_FREESIZE"), "0");
    // 3 << 20 bytes / 1024 = 3072 KB, published even though the card is not mounted.
    EXPECT_EQ(key("SD_SIZE"), "3072");
}

TEST_F(Cardprep, AbsentOrUnreadableCard)
{
    // 0 stands for no node file at all; 100 is a node shorter than one 512-byte block.
    for (size_t bytes : {(size_t)0, (size_t)100}) {
        SCOPED_TRACE(bytes);
        unlink(root.path("/stub.log").c_str());
        unlink(root.path("/dev/mmcblk0p1").c_str());
        if (bytes)
            card(bytes);
        set("SD_SIZE", "77");
        run();
        EXPECT_EQ(key("SD_STATUS"), "No SD card inserted");
        EXPECT_EQ(key("SD_SIZE"), "0");
        EXPECT_EQ(key("SD_FREESIZE"), "0");
        if (!bytes) {
            // With no node, both ensure_node calls run mdev -s; the 100-byte node exists, so it is
            // not checked for them.
            EXPECT_EQ(cam_test::count_of(log(), "mdev -s\n"), 2) << log();
        }
    }
}
