// sony_its camera module on the simulated bus: 8-bit registers at 0xE2 with
// a DC iris whose state register follows the iris counter, and the capture
// driver's one-register peek file /proc/fcap/sony_its/i2c, through which
// the sensor daemon reads the module.
//
// Keys for simbusctl: 0..255 the registers; 256 the iris counter value at
// which the lens sits at its target (0 means the module's default, 128).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <cambase/base.h>
#include <devsim/devsim.h>
#include <devsim/devsim_i2c.h>
#include <devsim/i2c_platform.h>

namespace
{

constexpr unsigned IRIS_COUNTER = 0xF3;
constexpr unsigned IRIS_STATE = 0xF5;
constexpr unsigned KEY_IRIS_TARGET = 256;
constexpr int IRIS_TARGET_DEFAULT = 128;
constexpr int IRIS_STEPS_PER_STATE = 8; /* counter steps per step of the state */

struct SonyItsState {
    uint8_t regs[256];
    uint16_t iris_target; /* 0: the default */
};

SonyItsState *st(I2cSimDevice *d)
{
    return (SonyItsState *)d->state;
}

/* 6 at the target; below it the counter is too low, above too high. */
uint8_t iris_state(I2cSimDevice *d)
{
    int target = st(d)->iris_target ? st(d)->iris_target : IRIS_TARGET_DEFAULT;
    int diff = ((int)st(d)->regs[IRIS_COUNTER] - target) / IRIS_STEPS_PER_STATE;
    diff = diff < -5 ? -5 : diff > 5 ? 5 : diff;
    return (uint8_t)(6 + diff);
}

int sony_write(I2cSimDevice *d, const uint8_t *buf, size_t len)
{
    if (len == 0)
        return 0;
    d->pointer = buf[0];
    for (size_t i = 1; i < len; i++) {
        if (d->pointer != IRIS_STATE) /* read-only */
            st(d)->regs[d->pointer & 0xFF] = buf[i];
        d->pointer = (d->pointer + 1) & 0xFF;
    }
    return 0;
}

int sony_read(I2cSimDevice *d, uint8_t *buf, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        buf[i] = d->pointer == IRIS_STATE ? iris_state(d) : st(d)->regs[d->pointer & 0xFF];
        d->pointer = (d->pointer + 1) & 0xFF;
    }
    return 0;
}

int sony_peek(I2cSimDevice *d, unsigned key, unsigned *v)
{
    if (key == KEY_IRIS_TARGET)
        *v = st(d)->iris_target;
    else
        *v = (key & 0xFF) == IRIS_STATE ? iris_state(d) : st(d)->regs[key & 0xFF];
    return 0;
}

int sony_poke(I2cSimDevice *d, unsigned key, unsigned v)
{
    if (key == KEY_IRIS_TARGET)
        st(d)->iris_target = (uint16_t)v;
    else
        st(d)->regs[key & 0xFF] = (uint8_t)v;
    return 0;
}

const I2cSimModel sony_its = {
    .name = "sony_its",
    .state_size = sizeof(SonyItsState),
    .key_count = 257,
    .width = 1,
    .write = sony_write,
    .read = sony_read,
    .peek = sony_peek,
    .poke = sony_poke,
};
I2C_SIM_MODEL(sony_its)

/* ---- the peek file ----
 * A write names a register ("0x1a" hexadecimal, "26" decimal); the module
 * reads it at once over the bus (7-bit address 0x71). A read gives
 * "0x%02x\n" with the byte, or "error" after a failed transfer. The state
 * is kept in a file so that every process sees the same peek. */

constexpr unsigned MODULE_ADDR = 0xE2;

struct PeekState {
    uint8_t value = 0;
    uint8_t ok = 1;
};

std::string state_file()
{
    char dir[512];
    if (devsim_state_dir("sony_its", dir, sizeof dir) < 0)
        return {};
    return std::string(dir) + "/peek";
}

PeekState load_state()
{
    PeekState s;
    int fd = open(state_file().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        uint8_t b[2];
        if (read(fd, b, 2) == 2) {
            s.value = b[0];
            s.ok = b[1];
        }
        close(fd);
    }
    return s;
}

void save_state(const PeekState &s)
{
    int fd = open(state_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    uint8_t b[2] = {s.value, s.ok};
    ssize_t w = write(fd, b, 2);
    (void)w;
    close(fd);
}

/* One combined transfer: register byte written, one byte read. */
int bus_peek(unsigned reg, uint8_t *out)
{
    int fd = dev_open("/dev/i2c-0", O_RDWR);
    if (fd < 0)
        return -1;
    uint8_t r = (uint8_t)reg;
    i2c_platform_msg m = {(uint8_t)MODULE_ADDR, 0, 1, &r, I2C_PLATFORM_BUS_ARG};
    int res = dev_ioctl(fd, I2C_PLATFORM_XFER, &m);
    if (res >= 0) {
        m = {(uint8_t)(MODULE_ADDR + 1), I2C_PLATFORM_READ, 1, out, I2C_PLATFORM_BUS_ARG};
        res = dev_ioctl(fd, I2C_PLATFORM_XFER, &m);
    }
    dev_close(fd);
    return res;
}

struct PeekOpen {
    int read_done;
};

int peek_open(void *, const char *path, int)
{
    if (strcmp(path, "/proc/fcap/sony_its/i2c") != 0) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

ssize_t peek_write(void *, const void *buf, size_t n)
{
    char text[20] = {};
    memcpy(text, buf, n < sizeof text - 1 ? n : sizeof text - 1);
    /* "0x.." or decimal, as the module takes it; what is no number peeks 0. */
    const unsigned long reg =
        (unsigned long)cam_parse_int(cam_trim_line_end(text), 0, LONG_MAX, 0).value_or(0);
    PeekState s;
    uint8_t v = 0;
    s.ok = bus_peek(reg & 0xFF, &v) >= 0;
    s.value = s.ok ? v : load_state().value;
    save_state(s);
    devsim_log("sony_its", "peek 0x%02lx %s", reg & 0xFF, s.ok ? "ok" : "error");
    return (ssize_t)n;
}

ssize_t peek_read(void *priv, void *buf, size_t n)
{
    PeekOpen *p = (PeekOpen *)priv;
    if (p->read_done)
        return 0;
    p->read_done = 1;
    PeekState s = load_state();
    char text[16];
    if (s.ok)
        snprintf(text, sizeof text, "0x%02x\n", s.value);
    else
        snprintf(text, sizeof text, "error");
    size_t len = strlen(text) < n ? strlen(text) : n;
    memcpy(buf, text, len);
    return (ssize_t)len;
}

void peek_close(void *) {}

const DevSimOps sony_its_peek = {
    .name = "sony_its",
    .prefix = "/proc/fcap/sony_its/i2c",
    .priv_size = sizeof(PeekOpen),
    .open = peek_open,
    .ioctl = nullptr,
    .mmap = nullptr,
    .munmap = nullptr,
    .read = peek_read,
    .write = peek_write,
    .close = peek_close,
};
DEVSIM_REGISTER(sony_its_peek)

} // namespace
