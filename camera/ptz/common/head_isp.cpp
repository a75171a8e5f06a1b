// The pan/tilt head's boot loader: the in-system firmware upgrade shared by
// the two head plug-ins, each over its own serial reads and writes.
#include <ptz/head_isp.h>

#include <ptzport/ccm_port.h>

#include <cambase/base.h>

#include <errno.h>
#include <glob.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ptz
{

namespace
{

/* The boot loader's entry words, constants of the head's boot loader. */
constexpr char kIspEntry1[] = "flashm";
// The entry words are sent as 6 and 4 bytes, their lengths without the terminating zero.
constexpr char kIspEntry2[] = "prog";
constexpr int kIspPages = 239;
constexpr int kIspPage = 256;
constexpr int kIspMaxImage = kIspPages * kIspPage; /* 61,184 bytes */
// The version byte is awaited 1 s; every other notice byte, and each whole write, gets 2 s.
constexpr int kIspVersionMs = 1000;
constexpr int kIspByteMs = 2000;
constexpr int kIspEchoMaxBytes = 256; /* a chattering line cannot hold the entry */

/* Writes all bytes, waiting for room a bounded time. */
int isp_write(const IspLine &line, const unsigned char *bytes, int n)
{
    // One deadline covers the whole write, not each partial chunk.
    long long deadline = cam_mono_ms() + kIspByteMs;
    int done = 0;
    while (done < n) {
        int w = line.write(line.ctx, bytes + done, n - done);
        if (w > 0) {
            done += w;
            continue;
        }
        // A zero result, EAGAIN or EINTR waits for room until the deadline; any other error fails
        // at once.
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return -1;
        long long left = deadline - cam_mono_ms();
        if (left <= 0)
            return -1;
        struct pollfd p = {line.fd, POLLOUT, 0};
        // The poll result is ignored; the loop tries the write again and checks the deadline.
        poll(&p, 1, (int)left);
    }
    return 0;
}

int isp_byte(const IspLine &line, int byte)
{
    unsigned char b = (unsigned char)byte;
    return isp_write(line, &b, 1);
}

/* One byte within timeout_ms: the byte, or -1. */
int isp_read(const IspLine &line, int timeout_ms)
{
    unsigned char b = 0;
    // The byte comes back as 0..255, so 0xFF is never mistaken for the -1 of a timeout.
    return line.read(line.ctx, &b, 1, timeout_ms) > 0 ? b : -1;
}

/* Reads one notice byte that must be want. */
bool isp_expect(const IspLine &line, int want, const char *fail, const char *wrong_fmt)
{
    // A timeout prints fail; a wrong byte prints its value through wrong_fmt.
    int b = isp_read(line, kIspByteMs);
    if (b < 0) {
        printf("%s\n", fail);
        return false;
    }
    if (b != want) {
        printf(wrong_fmt, b);
        return false;
    }
    return true;
}

bool load_image(const char *path, std::vector<unsigned char> *image)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        printf("Can not open firmware : %s\n", path);
        return false;
    }
    unsigned char buf[4096];
    size_t n;
    // Reading stops once the image passes the limit, so an oversize file is loaded only in part
    // and then rejected below.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && image->size() <= (size_t)kIspMaxImage)
        image->insert(image->end(), buf, buf + n);
    bool failed = ferror(f);
    fclose(f);
    if (failed) {
        printf("Can not read firmware : %d\n", (int)image->size());
        return false;
    }
    /* The boot loader holds 239 pages; a larger or empty image would be
     * cut or flash nothing: refused before the head leaves its firmware. */
    if (image->empty() || image->size() > (size_t)kIspMaxImage) {
        printf("Can not use firmware %s : %s bytes, 1 to %d allowed\n", path,
               image->empty() ? "0" : "too many", kIspMaxImage);
        return false;
    }
    printf("firmware size %d\n", (int)image->size());
    printf("Read firmware %s : %d\n", path, (int)image->size());
    return true;
}

int isp_download(const IspLine &line, const std::vector<unsigned char> &image)
{
    const int size = (int)image.size();
    if (isp_write(line, (const unsigned char *)kIspEntry1, 6) < 0) {
        printf("ISP send entry word 1 fail\n");
        return CCM_FAIL;
    }
    // The boot loader's text is echoed until 2 s of silence or 256 bytes; its content is not
    // checked.
    for (int i = 0, b; i < kIspEchoMaxBytes && (b = isp_read(line, kIspByteMs)) >= 0; i++)
        printf("%c", b);
    printf("\n");
    if (isp_write(line, (const unsigned char *)kIspEntry2, 4) < 0) {
        printf("ISP send entry word 2 fail\n");
        return CCM_FAIL;
    }
    // The version byte is only printed.
    int version = isp_read(line, kIspVersionMs);
    if (version < 0) {
        printf("ISP receive version fail\n");
        return CCM_FAIL;
    }
    printf("ISP receive version 0x%02x\n", version);
    if (!isp_expect(line, 0x22, "ISP receive erase notice fail",
                    "ISP receive erase notice fail %02x\n"))
        return CCM_FAIL;
    printf("ISP receive erase notice 0x%02x\n", 0x22);

    // Erase: each page index from 0 to 238 is sent, and the head must echo the same index back.
    for (int i = 0; i < kIspPages; i++) {
        if (isp_byte(line, i) < 0) {
            printf("ISP send erase index fail\n");
            return CCM_FAIL;
        }
        if (!isp_expect(line, i, "ISP receive erase notice fail",
                        "ISP receive erase notice fail %02x\n"))
            return CCM_FAIL;
    }
    // 0xFF ends the erase; 0x26 and then 0x23 must follow before programming starts.
    if (isp_byte(line, 0xFF) < 0) {
        printf("ISP send end erase notice fail\n");
        return CCM_FAIL;
    }
    if (!isp_expect(line, 0x26, "ISP receive erase ok notice fail",
                    "ISP receive erase ok notice fail %02x\n"))
        return CCM_FAIL;
    printf("ISP receive erase ok notice 0x%02x\n", 0x26);
    if (!isp_expect(line, 0x23, "ISP receive program start notice fail",
                    "ISP receive program start notice fail %02x\n"))
        return CCM_FAIL;
    printf("ISP receive start program notice 0x%02x\n", 0x23);

    // Only the pages the image needs are sent: a 1000-byte image sends pages 0 to 3, the last
    // padded with 24 bytes of 0xFF.
    for (int page = 0; page * kIspPage < size && page < kIspPages; page++) {
        if (isp_byte(line, page) < 0) {
            printf("ISP send erase index fail\n");
            return CCM_FAIL;
        }
        for (int i = 0; i < kIspPage; i++) {
            int at = page * kIspPage + i;
            // Each byte is its own write, each with a 2 s deadline.
            if (isp_byte(line, at < size ? image[at] : 0xFF) < 0) {
                printf("ISP write program fail %d\n", at);
                return CCM_FAIL;
            }
        }
        // Pauses 1 ms before awaiting the page's echo.
        usleep(1000);
        if (!isp_expect(line, page, "ISP receive program notice fail",
                        "ISP receive program notice fail %d\n"))
            return CCM_FAIL;
        printf("ISP receive program notice %d\n", page);
    }

    // The closing sequence is fixed: 0xFF, then 0x26 and 0x24; 0xFF, then 0x26 and 0x25; 0xFF,
    // then 0x26. Any other byte fails.
    if (isp_byte(line, 0xFF) < 0) {
        printf("ISP send end program fail\n");
        return CCM_FAIL;
    }
    for (int want : {0x26, 0x24}) {
        if (!isp_expect(line, want, "ISP receive program ok notice fail",
                        "ISP receive program ok notice fail %d\n"))
            return CCM_FAIL;
        printf("ISP receive program ok notice 0x%02x\n", want);
    }
    if (isp_byte(line, 0xFF) < 0) {
        printf("ISP send end program fail\n");
        return CCM_FAIL;
    }
    if (!isp_expect(line, 0x26, "ISP receive program ok notice fail",
                    "ISP receive program ok notice fail %d\n"))
        return CCM_FAIL;
    printf("ISP receive read data ok notice 0x%02x\n", 0x26);
    if (!isp_expect(line, 0x25, "ISP receive program ok notice fail",
                    "ISP receive checksum start notice fail %d\n"))
        return CCM_FAIL;
    printf("ISP checksum start notice 0x%02x\n", 0x25);
    if (isp_byte(line, 0xFF) < 0) {
        printf("ISP send end program fail\n");
        return CCM_FAIL;
    }
    if (!isp_expect(line, 0x26, "ISP receive program ok notice fail",
                    "ISP receive program ok notice fail %d\n"))
        return CCM_FAIL;
    printf("ISP reset notice 0x%02x\n", 0x26);
    return CCM_OK;
}

} // namespace

// The image is fully loaded and checked before anything is sent, so an unusable file never sends
// the head into its boot loader.
int head_isp_upgrade(const IspLine &line, const char *path)
{
    std::vector<unsigned char> image;
    if (!load_image(path, &image))
        return CCM_FAIL;
    int r = isp_download(line, image);
    fflush(stdout);
    return r;
}

/* The image to flash: the highest /etc/ptz/N.bin with N a version (0 to 31).
 * Returns N, or -1 when there is none. */
int head_newest_image(std::string *path)
{
    std::string dir = cam_path("/etc/ptz/");
    glob_t g = {};
    int best = -1;
    if (glob((dir + "*.bin").c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; i++) {
            /* the glob leaves a name that ends in ".bin": its stem is the version */
            std::string_view name(g.gl_pathv[i] + dir.size());
            name.remove_suffix(4);
            /* "-0" reads as 0 but names no version */
            std::optional<long long> n;
            // A leading digit is required before the stem is parsed as a version.
            if (!name.empty() && name[0] >= '0' && name[0] <= '9')
                n = cam_parse_int(name, 0, kHeadMaxVersion);
            // Strictly greater, so of two files with the same version the first in glob order is
            // kept.
            if (n && *n > best) {
                best = (int)*n;
                *path = g.gl_pathv[i];
            }
        }
    }
    // g starts zeroed, so freeing it is harmless after a failed or empty glob, which leaves best
    // at -1.
    globfree(&g);
    return best;
}

int head_query_status(const HeadOps &ops, ccm_port *port, int address, unsigned char *status)
{
    unsigned char byte5 = 0;
    // The status is cleared first and only bit 0x20 is ever set: when the version query succeeds
    // and bit 0 of byte 5 is set. The call always returns CCM_OK.
    if (status)
        *status = 0;
    if (ops.version(port, address, &byte5) >= 0 && (byte5 & 1) && status)
        *status |= 0x20;
    return CCM_OK;
}

int head_firmware_upgrade(const HeadOps &ops, ccm_port *port, int address, const char *image_path)
{
    // An explicit image path is flashed without any version comparison.
    if (image_path && *image_path)
        return ops.upgrade(port, image_path);
    int old_version = ops.version(port, address, nullptr);
    // A head that does not answer fails before any image is looked for.
    if (old_version < 0)
        return CCM_FAIL;
    std::string path;
    int new_version = head_newest_image(&path);
    printf("upgrade_ptz_firmware:  old : %d new : %d\n", old_version,
           new_version < 0 ? 0 : new_version);
    fflush(stdout);
    // Only an equal version is skipped; a head at 7 with newest image 5 is still flashed to 5.
    if (new_version < 0 || new_version == old_version)
        return CCM_OK;
    return ops.upgrade(port, path.c_str());
}

} // namespace ptz
