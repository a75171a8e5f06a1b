// cardprep's set-up. Paths come from the configuration and go through the
// root prefix; the mount goes through the "mount" program with an argument
// vector (host-affecting: only on the camera or under a test root).
#include <cardprep/cardprep.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cambase/base.h>
#include <nvram/nvram.h>

namespace
{

const char INDEX[] = "/recordinglist.xml";
const char INDEX_TEXT[] = "<?xml version=\"1.0\" ?>\n<root>\n<recordings>\n";

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Runs "mdev -s" through ops only when the node is missing; cardprep_run calls this before and
// after the mount, so a card whose node never appears costs two runs.
void ensure_node(const WatchOps *ops, const std::string &dev)
{
    if (!exists(dev))
        ops->run(ops->ctx, "mdev -s");
}

/* A card answers: its node opens for reading and writing and gives its
 * first 512 bytes. */
bool card_present(const std::string &dev)
{
    // O_RDWR means a node that opens only for reading counts as no card.
    int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    char block[512];
    ssize_t n = read(fd, block, sizeof block);
    close(fd);
    // Anything short of a full 512-byte block counts as absent, so a 100-byte image is treated
    // like a missing one.
    return n == (ssize_t)sizeof block;
}

void write_index(const std::string &dir)
{
    // The text goes to recordinglist.xml.tmp first and is renamed over the final name, so the
    // index appears whole or not at all.
    std::string tmp = dir + INDEX + std::string(".tmp"), final_name = dir + INDEX;
    // O_TRUNC drops leftovers of an earlier tmp; O_NOFOLLOW refuses to open through a link at the
    // tmp name.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror("cardprep: recordinglist.xml.tmp");
        return;
    }
    ssize_t w = write(fd, INDEX_TEXT, sizeof INDEX_TEXT - 1);
    int c = close(fd);
    // A short write, failed close or failed rename prints one message and removes the tmp, leaving
    // no index behind.
    if (w != (ssize_t)(sizeof INDEX_TEXT - 1) || c < 0 ||
        rename(tmp.c_str(), final_name.c_str()) < 0) {
        perror("cardprep: recordinglist.xml");
        unlink(tmp.c_str());
    }
}

void set(const char *key, const char *value)
{
    nvram_set_no_modify_flag(key, value);
}

} // namespace

// Divides whichever factor exceeds 1024 before multiplying: 4096 x 1000 gives 4 x 1000 = 4000;
// 1024 x 5000 gives 5000 / 1024 = 4, times 1024 = 4096, losing the remainder; 512 x 100 gives
// 51200 / 1024 = 50.
extern "C" uint64_t cardprep_free_kb(uint64_t bsize, uint64_t bfree)
{
    if (bsize > 1024)
        return bsize / 1024 * bfree;
    if (bfree > 1024)
        return bfree / 1024 * bsize;
    return bsize * bfree / 1024;
}

extern "C" int64_t cardprep_device_bytes(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    uint64_t bytes = 0;
    int64_t r = -1;
    struct stat st;
    // A block device answers BLKGETSIZE64; otherwise only a regular file's length counts, and
    // anything else stays -1.
    if (ioctl(fd, BLKGETSIZE64, &bytes) == 0)
        r = (int64_t)bytes;
    else if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        r = st.st_size; /* a disk image standing in for the card */
    close(fd);
    return r;
}

extern "C" int cardprep_mounted(const char *dev, const char *dir)
{
    // /proc/mounts is read under the root prefix; if it cannot be opened, the card counts as
    // unmounted.
    FILE *f = fopen(cam_path("/proc/mounts").c_str(), "r");
    if (!f)
        return 0;
    char line[1024];
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        /* The first two words of a line of /proc/mounts: no numbers. */
        char d[512], m[512];
        // %511s keeps each word within its buffer; device and directory are both compared without
        // case.
        if (sscanf(line, "%511s %511s", d, m) == 2 && !strcasecmp(d, dev) && !strcasecmp(m, dir))
            found = 1;
    }
    fclose(f);
    return found;
}

extern "C" int cardprep_run(const WatchOps *ops)
{
    std::string dev = cam_path(nvram_safe_get("Storage.S0.DeviceNode"));
    std::string dir = cam_path(nvram_safe_get("Storage.S0.MountDir"));
    ensure_node(ops, dev);
    // An existing index returns before any mount or key update, so all status keys keep their
    // previous values.
    if (exists(dir + INDEX)) {
        printf("sd_init : already mount\n");
        return 1;
    }
    if (watch_is_yes("Storage.S0.MountOnBoot")) {
        const char *const argv[] = {"mount", "-t", "vfat", dev.c_str(), dir.c_str(), nullptr};
        char out[256];
        // A failed mount is only printed; whether the card is mounted is decided from /proc/mounts
        // below.
        if (ops->capture(ops->ctx, argv, out, sizeof out) < 0)
            printf("cardprep: mount %s failed\n", dev.c_str());
    }
    bool mounted = cardprep_mounted(dev.c_str(), dir.c_str());
    if (mounted && !exists(dir + INDEX))
        write_index(dir);

    // The second check covers a node that the mount step needed but that is still missing.
    ensure_node(ops, dev);
    // With no card, SD_STATUS, SD_SIZE and SD_FREESIZE are reset, but SD_MOUNT keeps its old
    // value.
    if (!card_present(dev)) {
        set("SD_STATUS", "No SD card inserted");
        set("SD_SIZE", "0");
        set("SD_FREESIZE", "0");
        return 1;
    }
    char text[32];
    if (mounted) {
        struct statvfs vfs;
        uint64_t free_kb = 0;
        // If statvfs fails, the status is still OK, with a free size of 0.
        if (statvfs(dir.c_str(), &vfs) == 0) {
            printf("buf->f_bsize = %lu\n", (unsigned long)vfs.f_bsize);
            printf("buf->f_bfree = %lu\n", (unsigned long)vfs.f_bfree);
            free_kb = cardprep_free_kb(vfs.f_bsize, vfs.f_bfree);
        }
        set("SD_STATUS", "OK");
        set("SD_MOUNT", "on");
        snprintf(text, sizeof text, "%llu", (unsigned long long)free_kb);
        set("SD_FREESIZE", text);
    } else {
        set("SD_STATUS", "Not mount");
        set("SD_MOUNT", "");
        set("SD_FREESIZE", "0");
    }
    int64_t bytes = cardprep_device_bytes(dev.c_str());
    if (bytes < 0) {
        printf("cardprep: blk_get_size => dev: %s open error\n", dev.c_str());
        bytes = 0;
    }
    // Whole KB, truncated: a 1 MiB image gives 1024; a size that cannot be read is published as 0.
    snprintf(text, sizeof text, "%lld", (long long)(bytes / 1024));
    set("SD_SIZE", text);
    return 1;
}
