// ov9710 model for the simulated I2C bus: two banks of 8-bit registers
// selected by register 0xFF (0x80 sensor bank, 0x00 processor bank), and in
// the processor bank an indirect register file: 0x7C selects an internal
// register and 0x7D reads or writes it. Keys for simbusctl: 0:REG sensor
// bank, 1:REG processor bank, 2:REG internal registers.
#include <cstdint>
#include <cstring>

#include <devsim/devsim_i2c.h>

namespace
{

struct Ov9710State {
    uint8_t sensor[256];
    uint8_t processor[256];
    uint8_t internal[256];
};

constexpr unsigned BANK_SELECT = 0xFF;
constexpr unsigned INDEX = 0x7C;
constexpr unsigned DATA = 0x7D;

Ov9710State *st(I2cSimDevice *d)
{
    return (Ov9710State *)d->state;
}

bool processor_bank(I2cSimDevice *d)
{
    return d->page == 0x00;
}

uint8_t *reg_ref(I2cSimDevice *d, unsigned reg)
{
    Ov9710State *s = st(d);
    if (!processor_bank(d))
        return &s->sensor[reg & 0xFF];
    if ((reg & 0xFF) == DATA)
        return &s->internal[s->processor[INDEX]];
    return &s->processor[reg & 0xFF];
}

int ov9710_write(I2cSimDevice *d, const uint8_t *buf, size_t len)
{
    if (len == 0)
        return 0;
    d->pointer = buf[0];
    for (size_t i = 1; i < len; i++) {
        if (d->pointer == BANK_SELECT) {
            d->page = buf[i] == 0x00 ? 0x00 : 0x80; /* any other value: sensor bank */
            st(d)->sensor[BANK_SELECT] = st(d)->processor[BANK_SELECT] = buf[i];
        } else {
            *reg_ref(d, d->pointer) = buf[i];
        }
        d->pointer = (d->pointer + 1) & 0xFF;
    }
    return 0;
}

int ov9710_read(I2cSimDevice *d, uint8_t *buf, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        buf[i] = *reg_ref(d, d->pointer);
        d->pointer = (d->pointer + 1) & 0xFF;
    }
    return 0;
}

uint8_t *key_ref(I2cSimDevice *d, unsigned key)
{
    Ov9710State *s = st(d);
    switch (key >> 8) {
    case 0:
        return &s->sensor[key & 0xFF];
    case 1:
        return &s->processor[key & 0xFF];
    default:
        return &s->internal[key & 0xFF];
    }
}

int ov9710_peek(I2cSimDevice *d, unsigned key, unsigned *v)
{
    *v = *key_ref(d, key);
    return 0;
}

int ov9710_poke(I2cSimDevice *d, unsigned key, unsigned v)
{
    *key_ref(d, key) = (uint8_t)v;
    return 0;
}

const I2cSimModel ov9710 = {
    .name = "ov9710",
    .state_size = sizeof(Ov9710State),
    .key_count = 3 * 256,
    .width = 1,
    .write = ov9710_write,
    .read = ov9710_read,
    .peek = ov9710_peek,
    .poke = ov9710_poke,
};
I2C_SIM_MODEL(ov9710)

} // namespace
