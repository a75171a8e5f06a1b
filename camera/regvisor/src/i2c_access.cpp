// I2C register access through the vendor transfer request, one message per
// ioctl. Everything is printed on standard output as the daemon's
// diagnostics.
#include <regvisor/i2c_access.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <fcntl.h>

#include <cambase/base.h>
#include <devsim/devsim.h>
#include <devsim/i2c_platform.h>

// Starts at -1 so the first i2c_dev_open really opens the device, and every transfer before that
// fails without an ioctl.
int i2c_fd = -1;
// Only ever incremented here and in sony_its_read, never reset, so a caller detects a failed
// command by comparing the count before and after it.
unsigned i2c_failed_transfers = 0;

namespace
{

/* One record, refilled for every message (the daemon is single-threaded). */
i2c_platform_msg msg;

// Truncates addr to 8 bits and len to 16 bits as it fills the shared record; a closed descriptor
// counts as a failed transfer without reaching the ioctl.
int transfer(int addr, int flags, unsigned char *buf, int len)
{
    msg.addr = (uint8_t)addr;
    msg.flags = (uint8_t)flags;
    msg.len = (uint16_t)len;
    msg.buf = buf;
    msg.arg = I2C_PLATFORM_BUS_ARG;
    if (i2c_fd < 0 || dev_ioctl(i2c_fd, I2C_PLATFORM_XFER, &msg) < 0) {
        i2c_failed_transfers++;
        return -1;
    }
    return 0;
}

/* Writes the register pointer, then reads len bytes from addr + 1. */
int read_reg(int addr, int reg, unsigned char *out, int len)
{
    unsigned char r = (unsigned char)(reg & 0xFF);
    // The read address is the write address plus one, e.g. 0x42 writes the pointer and 0x43 reads,
    // because addr is the 8-bit bus form; if the pointer write fails the read is not tried.
    if (transfer(addr, 0, &r, 1) < 0 || transfer(addr + 1, I2C_PLATFORM_READ, out, len) < 0) {
        printf("Device writing error 0x%x=0x%x\n", reg & 0xFF, 0);
        // Closing here means every later transfer of the same command fails at once until
        // i2c_dev_open runs again.
        i2c_dev_close();
        return -1;
    }
    return 0;
}

// Stores v even when it is -1, so a failed binding read leaves -1 in *value, as the header
// promises.
int bind_read(int v, int *value)
{
    if (value)
        *value = v;
    return v < 0 ? -1 : 0;
}

} // namespace

extern "C" int i2c_dev_open(void)
{
    // An already open descriptor is reused, so nested opens within one command do not leak or
    // reopen the device.
    if (i2c_fd >= 0)
        return 0; /* already open for this command */
    i2c_fd = dev_open(I2C_DEVICE_PATH, O_RDWR);
    if (i2c_fd < 0) {
        printf("Device %s open error\n", I2C_DEVICE_PATH);
        i2c_fd = -1;
    }
    // Returns 0 even after a failed open; callers learn of it only when the first transfer fails
    // and counts as failed.
    return 0;
}

extern "C" int i2c_dev_close(void)
{
    if (i2c_fd >= 0)
        dev_close(i2c_fd);
    i2c_fd = -1;
    return 0;
}

extern "C" int i2c_write8(int addr, int reg, int value)
{
    unsigned char b[2] = {(unsigned char)(reg & 0xFF), (unsigned char)value};
    // Unlike the other three routines, a failed 8-bit write leaves the descriptor open, so later
    // transfers of the same command are still tried.
    if (transfer(addr, 0, b, 2) < 0) {
        printf("Device writing error 0x%x=0x%x\n", reg & 0xFF, value);
        return -1;
    }
    printf("write[0x%02x] = 0x%02x\n", reg & 0xFF, value & 0xFF);
    return 0;
}

extern "C" int i2c_read8(int addr, int reg)
{
    unsigned char v = 0;
    if (read_reg(addr, reg, &v, 1) < 0)
        return -1;
    printf("sensor_read[0x%02x] = 0x%02x\n", reg & 0xFF, v);
    return v;
}

extern "C" int i2c_write16(int addr, int reg, int value)
{
    // The value goes high byte first: 0x1234 at register 5 sends 05 12 34; value bits above 16 are
    // dropped.
    unsigned char b[3] = {(unsigned char)(reg & 0xFF), (unsigned char)(value >> 8),
                          (unsigned char)value};
    if (transfer(addr, 0, b, 3) < 0) {
        printf("Device writing error 0x%x=0x%x\n", reg & 0xFF, value);
        i2c_dev_close();
        return -1;
    }
    printf("write[0x%02x] = 0x%04x\n", reg & 0xFF, value & 0xFFFF);
    return 0;
}

extern "C" int i2c_read16(int addr, int reg)
{
    unsigned char v[2] = {0, 0};
    if (read_reg(addr, reg, v, 2) < 0)
        return -1;
    // The first byte read is the high one: bytes 0x12 0x34 give 0x1234, i.e. 4660.
    int value = v[0] * 256 + v[1];
    printf("sensor_read[0x%02x] = 0x%04x (0x%02x 0x%02x) \n", reg & 0xFF, value, v[0], v[1]);
    return value;
}

/* ---- bindings ---- */

extern "C" int i2c_bind_open(void)
{
    return i2c_dev_open();
}

extern "C" int i2c_bind_close(void)
{
    return i2c_dev_close();
}

// Each use defines an exported read/write pair named prefix_read and prefix_write, fixed to one
// bus address and 8-bit or 16-bit transfers.
#define BIND8(prefix, addr)                                                                        \
    extern "C" int prefix##_read(int reg, int *value)                                              \
    {                                                                                              \
        return bind_read(i2c_read8(addr, reg), value);                                             \
    }                                                                                              \
    extern "C" int prefix##_write(int reg, int value)                                              \
    {                                                                                              \
        return i2c_write8(addr, reg, value);                                                       \
    }
#define BIND16(prefix, addr)                                                                       \
    extern "C" int prefix##_read(int reg, int *value)                                              \
    {                                                                                              \
        return bind_read(i2c_read16(addr, reg), value);                                            \
    }                                                                                              \
    extern "C" int prefix##_write(int reg, int value)                                              \
    {                                                                                              \
        return i2c_write16(addr, reg, value);                                                      \
    }

BIND8(ov_0x42, 0x42)
BIND8(ov_0x60, 0x60)
BIND8(tw_0x8a, 0x8A)
BIND16(mt_0x90, 0x90)
BIND16(mt_0xba, 0xBA)

extern "C" int sony_its_write(int reg, int value)
{
    return i2c_write8(0xE2, reg, value);
}

extern "C" int sony_its_read(int reg, int *value)
{
    static const char *path = "/proc/fcap/sony_its/i2c";
    /* The module's file answers the register last written into it. It goes
     * through dev_open so a simulated module can serve it; it is never made
     * here (a FIFO in its place would block the read). */
    char req[32];
    // The buffer holds "0x", at most eight hex digits and the newline, so the text always fits.
    int n = snprintf(req, sizeof req, "0x%x\n", reg);
    int fd = dev_open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd >= 0) {
        // A failed open or write of the request is ignored; the read below then reports whatever
        // the module answers.
        ssize_t w = dev_write(fd, req, (size_t)n);
        (void)w;
        dev_close(fd);
    }
    fd = dev_open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        printf("open %s fail\n", path);
        i2c_failed_transfers++;
        return -1;
    }
    char line[64];
    // At most 63 bytes are read so the terminator always fits; a read error is treated as an empty
    // answer.
    ssize_t r = dev_read(fd, line, sizeof line - 1);
    dev_close(fd);
    if (r < 0)
        r = 0;
    line[r] = '\0';
    line[strcspn(line, "\n")] = '\0';
    // Only an "error" answer counts as a failed transfer; an empty or malformed answer returns -1
    // below without touching the counter.
    if (!strcmp(line, "error")) {
        printf("sony_its_g_addr error %x=%x\n", reg, value ? *value : 0);
        i2c_failed_transfers++;
        return -1;
    }
    /* "0x" and the byte in hexadecimal; any other answer is no reading. */
    long long v;
    // The answer must start with "0x" in either case and then pass the hexadecimal parse,
    // otherwise *value is left unchanged.
    if (strncasecmp(line, "0x", 2) || cam_parse_int(line, 0, INT_MAX, 16, &v) < 0)
        return -1;
    if (value)
        *value = (int)v;
    return 0;
}
