// The pan/tilt head's boot loader and its firmware images, shared by the
// two head plug-ins (each links its own copy).
#pragma once

#include <string>

struct ccm_port;

namespace ptz
{

/* The serial line of an upgrade: reads of at most max bytes waiting up to
 * timeout_ms (bytes read, 0 on time-out, negative on error) and writes
 * (bytes written or negative), on the descriptor fd. */
struct IspLine {
    void *ctx;
    int (*read)(void *ctx, unsigned char *buffer, int max, int timeout_ms);
    int (*write)(void *ctx, const unsigned char *bytes, int length);
    int fd;
};

/* Versions are 5 bits; images are /etc/ptz/N.bin with N a version. */
constexpr int kHeadMaxVersion = 31;

/* Loads the image at path (1 to 61,184 bytes, else refused before the head
 * leaves its firmware) and writes it through the boot loader, printing each
 * step. 0, or -1 with the failed step's message. */
int head_isp_upgrade(const IspLine &line, const char *path);

/* The highest /etc/ptz/N.bin (under the root) with N a version: N and its
 * path, or -1 when there is none. */
int head_newest_image(std::string *path);

/* What each head plug-in speaks its own way: the head's version query
 * (version, or negative; the status byte when asked) and the upgrade of one
 * image through the boot loader. */
struct HeadOps {
    int (*version)(ccm_port *port, int address, unsigned char *status_byte);
    int (*upgrade)(ccm_port *port, const char *path);
};

/* The two exported operations both heads share: the status (0x20 when the
 * head reports itself busy) and the upgrade, to the given image or to the
 * newest one when it is newer than the head's firmware. */
int head_query_status(const HeadOps &ops, ccm_port *port, int address, unsigned char *status);
int head_firmware_upgrade(const HeadOps &ops, ccm_port *port, int address, const char *image_path);

} // namespace ptz
