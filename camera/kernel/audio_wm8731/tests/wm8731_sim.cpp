// wm8731 model for the simulated I2C bus: write-only 9-bit registers set by
// two-byte control words (register in the top seven bits). Keys 0..15 are
// the registers as last written.
#include <cstdint>

#include <devsim/devsim_i2c.h>

namespace
{

struct Wm8731State {
    uint16_t regs[16];
};

int wm_write(I2cSimDevice *d, const uint8_t *buf, size_t len)
{
    if (len != 2)
        return len ? -1 : 0;
    ((Wm8731State *)d->state)->regs[buf[0] >> 1] = (uint16_t)((buf[0] & 1) << 8 | buf[1]);
    return 0;
}

int wm_read(I2cSimDevice *, uint8_t *, size_t)
{
    return -1; /* the codec has no readable registers */
}

int wm_peek(I2cSimDevice *d, unsigned key, unsigned *v)
{
    *v = ((Wm8731State *)d->state)->regs[key & 15];
    return 0;
}

int wm_poke(I2cSimDevice *d, unsigned key, unsigned v)
{
    ((Wm8731State *)d->state)->regs[key & 15] = (uint16_t)v;
    return 0;
}

const I2cSimModel wm8731 = {
    .name = "wm8731",
    .state_size = sizeof(Wm8731State),
    .key_count = 16,
    .width = 2,
    .write = wm_write,
    .read = wm_read,
    .peek = wm_peek,
    .poke = wm_poke,
};
I2C_SIM_MODEL(wm8731)

} // namespace
