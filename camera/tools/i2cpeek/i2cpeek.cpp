// i2cpeek: reads or writes bytes of a device on the I2C bus from a shell,
// one message through the platform's transfer request.
//   i2cpeek 1 address count            reads count bytes
//   i2cpeek 0 address count v1 v2 ...  writes count bytes
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <string_view>

#include <cambase/base.h>
#include <devsim/devsim.h>
#include <devsim/i2c_platform.h>

namespace
{

constexpr int I2C_BUS = 0;
constexpr int MAX_BYTES = 20; /* the data buffer */
constexpr int EXIT_USAGE = 255;

int usage()
{
    printf("read command: [i2cpeek 1 address arg1 arg2 arg3 ... ]\n"
           "\targ1: number of bytes to read (1 to %d)\n"
           "write command: [i2cpeek 0 address arg1 arg2 arg3 ... ]\n"
           "\targ1: number of bytes to write (1 to %d), then the bytes\n"
           "example:\n"
           "\ti2cpeek 0 0x60 2 0x12 0x80   set the pointer to 0x12 and write 0x80\n"
           "\ti2cpeek 0 0x60 1 0x12        set the pointer to 0x12\n"
           "\ti2cpeek 1 0x60 1             read one byte from the pointer\n",
           MAX_BYTES, MAX_BYTES);
    return EXIT_USAGE;
}

/* Decimal, "0x" hexadecimal or leading-zero octal, with an optional '-';
 * the whole text. */
bool parse_number(const char *text, long *out)
{
    auto v = cam_parse_int(std::string_view(text), LONG_MIN, LONG_MAX, CAM_BASE_PREFIXED);
    if (!v)
        return false;
    *out = (long)*v;
    return true;
}

/* The device address and every data byte are 8 bits wide: a number past
 * that is refused rather than cut, which would reach another device or
 * write another value than the one typed. */
bool parse_byte(const char *what, const char *text, long *out)
{
    if (!parse_number(text, out))
        return false;
    if (*out < 0 || *out > 0xFF) {
        printf("i2cpeek: %s %s is outside 0 to 0xff\n", what, text);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    long mode, address, count;
    if (argc < 2 || !parse_number(argv[1], &mode) || (mode != 0 && mode != 1))
        return usage();
    if (argc < 4 || !parse_byte("address", argv[2], &address) || !parse_number(argv[3], &count))
        return usage();
    if (count < 1 || count > MAX_BYTES) {
        printf("i2cpeek: count %ld is outside 1 to %d\n", count, MAX_BYTES);
        return EXIT_USAGE;
    }
    unsigned char buf[MAX_BYTES] = {};
    if (mode == 0) {
        if (argc != 4 + count)
            return usage();
        for (long i = 0; i < count; i++) {
            long v;
            if (!parse_byte("value", argv[4 + i], &v))
                return usage();
            buf[i] = (unsigned char)v;
        }
        printf("i2cpeek %ld 0x%02lx", mode, address);
        for (long i = 0; i < count; i++)
            printf(" 0x%02x", buf[i]);
        printf("\n");
    } else {
        if (argc != 4)
            return usage();
        printf("i2cpeek %ld 0x%02lx", mode, address);
    }

    char path[32];
    snprintf(path, sizeof path, "/dev/i2c-%d", I2C_BUS);
    int fd = dev_open(path, O_RDWR);
    if (fd < 0) {
        printf("Error in file open...%s\n", path);
        return 1;
    }
    i2c_platform_msg msg{};
    msg.addr = (uint8_t)address;
    msg.flags = mode == 1 ? I2C_PLATFORM_READ : 0;
    msg.len = (uint16_t)count;
    msg.buf = buf;
    msg.arg = I2C_PLATFORM_BUS_ARG;
    int status = 0;
    if (mode == 1) {
        printf("addr=0x%02x,waddr=0x%02x,len=0x%02x,buf=0x%02x\n", msg.addr, 1, msg.len, buf[0]);
        int r = dev_ioctl(fd, I2C_PLATFORM_XFER, &msg);
        if (r < 0) {
            printf("Error in ioctl I2C_Read(Err:0x%2x)\n", (unsigned)r);
            status = EXIT_USAGE;
        } else {
            printf(" Read: ");
            for (long i = 0; i < count; i++)
                printf("0x%02x ", buf[i]);
            printf("\n");
        }
    } else {
        int r = dev_ioctl(fd, I2C_PLATFORM_XFER, &msg);
        if (r < 0) {
            printf("Error in ioctl I2C_Write(Err:0x%2x)\n", (unsigned)r);
            status = EXIT_USAGE;
        }
    }
    dev_close(fd);
    return status;
}
