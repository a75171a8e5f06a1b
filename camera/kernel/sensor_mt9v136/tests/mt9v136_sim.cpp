// mt9v136 model for the simulated I2C bus: 16-bit register addresses and
// 16-bit values, high bytes first, consecutive values at consecutive even
// addresses. Writing the command register 0x0040 with bit 15 set makes the
// part busy: the next reads of 0x0040 show bit 15 for as many reads as key
// 0x4000 says (0: done at once), then it clears. Keys 0..0x3FFF are the
// registers at twice the key.
#include <cstdint>

#include <devsim/devsim_i2c.h>

namespace
{

constexpr unsigned REGS = 0x4000;
constexpr unsigned COMMAND = 0x0040;
constexpr unsigned BUSY = 0x8000;
constexpr unsigned KEY_BUSY_READS = REGS;

struct Mt9v136State {
    uint16_t regs[REGS];
    uint16_t busy_reads;
    uint16_t busy_left;
};

Mt9v136State *st(I2cSimDevice *d)
{
    return (Mt9v136State *)d->state;
}

uint16_t &reg(I2cSimDevice *d, unsigned addr)
{
    return st(d)->regs[(addr >> 1) % REGS];
}

int v136_write(I2cSimDevice *d, const uint8_t *buf, size_t len)
{
    if (len < 2)
        return len ? -1 : 0;
    d->pointer = (unsigned)buf[0] << 8 | buf[1];
    for (size_t i = 2; i + 1 < len; i += 2) {
        unsigned v = (unsigned)buf[i] << 8 | buf[i + 1];
        if (d->pointer == COMMAND && (v & BUSY)) {
            st(d)->busy_left = st(d)->busy_reads;
            if (!st(d)->busy_left)
                v &= ~BUSY;
        }
        reg(d, d->pointer) = (uint16_t)v;
        d->pointer = (d->pointer + 2) & 0xFFFF;
    }
    return 0;
}

int v136_read(I2cSimDevice *d, uint8_t *buf, size_t len)
{
    for (size_t i = 0; i < len; i += 2) {
        unsigned v = reg(d, d->pointer);
        if (d->pointer == COMMAND && st(d)->busy_left && --st(d)->busy_left == 0)
            reg(d, d->pointer) = (uint16_t)(v & ~BUSY);
        buf[i] = (uint8_t)(v >> 8);
        if (i + 1 < len)
            buf[i + 1] = (uint8_t)v;
        d->pointer = (d->pointer + 2) & 0xFFFF;
    }
    return 0;
}

int v136_peek(I2cSimDevice *d, unsigned key, unsigned *v)
{
    *v = key == KEY_BUSY_READS ? st(d)->busy_reads : st(d)->regs[key % REGS];
    return 0;
}

int v136_poke(I2cSimDevice *d, unsigned key, unsigned v)
{
    if (key == KEY_BUSY_READS)
        st(d)->busy_reads = (uint16_t)v;
    else
        st(d)->regs[key % REGS] = (uint16_t)v;
    return 0;
}

const I2cSimModel mt9v136 = {
    .name = "mt9v136",
    .state_size = sizeof(Mt9v136State),
    .key_count = REGS + 1,
    .width = 2,
    .write = v136_write,
    .read = v136_read,
    .peek = v136_peek,
    .poke = v136_poke,
};
I2C_SIM_MODEL(mt9v136)

} // namespace
