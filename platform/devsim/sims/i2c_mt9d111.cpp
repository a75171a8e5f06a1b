// mt9d111 on the simulated bus: 16-bit registers in pages (0xF0 selects the
// page, which persists) and the firmware's variables, reached on page 1
// through 0xC6 (a variable's address) and 0xC8 (its value).
//
// Keys for simbusctl: page * 256 + register; 0x10000 + address for a
// variable (e.g. 0x1A102).
#include <cstdint>
#include <cstring>

#include <devsim/devsim_i2c.h>

namespace
{

// Page numbers above 7 share storage with page % 8 (page 9 uses page 1's array), but only page 1
// itself reaches the variables through 0xC8, as is_var_data compares the page exactly.
constexpr unsigned PAGES = 8;
constexpr unsigned PAGE_REG = 0xF0;
constexpr unsigned VAR_ADDR = 0xC6, VAR_DATA = 0xC8;
// Peek and poke keys at or above this select a variable: key 0x1A102 minus 0x10000 gives variable
// address 0xA102.
constexpr unsigned VAR_KEY = 0x10000;
constexpr unsigned MAX_VARS = 128;

// Variables live in two parallel arrays filled in order of first write; var_count entries are in
// use and none is ever removed.
struct Mt9d111State {
    uint16_t regs[PAGES][256];
    uint16_t var_addr[MAX_VARS];
    uint16_t var_value[MAX_VARS];
    uint32_t var_count;
};

Mt9d111State *st(I2cSimDevice *d)
{
    return (Mt9d111State *)d->state;
}

/* The slot of a variable; a new one is made when asked to (-1 when full). */
int var_slot(I2cSimDevice *d, unsigned addr, bool make)
{
    Mt9d111State *s = st(d);
    for (uint32_t i = 0; i < s->var_count && i < MAX_VARS; i++)
        if (s->var_addr[i] == addr)
            return (int)i;
    if (!make || s->var_count >= MAX_VARS)
        return -1;
    s->var_addr[s->var_count] = (uint16_t)addr;
    s->var_value[s->var_count] = 0;
    return (int)s->var_count++;
}

// An unknown variable reads as 0 and gets no slot.
unsigned var_get(I2cSimDevice *d, unsigned addr)
{
    int i = var_slot(d, addr, false);
    return i < 0 ? 0 : st(d)->var_value[i];
}

void var_set(I2cSimDevice *d, unsigned addr, unsigned v)
{
    int i = var_slot(d, addr, true);
    if (i >= 0)
        st(d)->var_value[i] = (uint16_t)v;
}

bool is_var_data(I2cSimDevice *d, unsigned reg)
{
    return d->page == 1 && reg == VAR_DATA;
}

// The first byte sets the register pointer; the rest are big-endian 16-bit words, each stored at
// the pointer, which then advances and wraps from 0xFF to 0x00. A trailing odd byte is ignored.
// Example: F0 00 01 sets the page to 1.
int d111_write(I2cSimDevice *d, const uint8_t *buf, size_t len)
{
    if (len == 0)
        return 0;
    d->pointer = buf[0];
    for (size_t i = 1; i + 1 < len; i += 2) {
        unsigned v = (unsigned)buf[i] << 8 | buf[i + 1];
        if (d->pointer == PAGE_REG)
            d->page = v;
        else if (is_var_data(d, d->pointer))
            var_set(d, st(d)->regs[1][VAR_ADDR], v);
        else
            st(d)->regs[d->page % PAGES][d->pointer & 0xFF] = (uint16_t)v;
        d->pointer = (d->pointer + 1) & 0xFF;
    }
    return 0;
}

// An odd len gives only the last word's high byte, but the pointer still advances past that word.
int d111_read(I2cSimDevice *d, uint8_t *buf, size_t len)
{
    for (size_t i = 0; i < len; i += 2) {
        unsigned v = d->pointer == PAGE_REG       ? d->page
                     : is_var_data(d, d->pointer) ? var_get(d, st(d)->regs[1][VAR_ADDR])
                                                  : st(d)->regs[d->page % PAGES][d->pointer];
        buf[i] = (uint8_t)(v >> 8);
        if (i + 1 < len)
            buf[i + 1] = (uint8_t)v;
        d->pointer = (d->pointer + 1) & 0xFF;
    }
    return 0;
}

// Below VAR_KEY, the key's high byte is the page and its low byte the register: key 0x1C6 reads
// page 1's 0xC6. Register 0xF0 of any page reads the current page.
int d111_peek(I2cSimDevice *d, unsigned key, unsigned *v)
{
    if (key >= VAR_KEY)
        *v = var_get(d, key - VAR_KEY);
    else if ((key & 0xFF) == PAGE_REG)
        *v = d->page;
    else
        *v = st(d)->regs[(key >> 8) % PAGES][key & 0xFF];
    return 0;
}

int d111_poke(I2cSimDevice *d, unsigned key, unsigned v)
{
    if (key >= VAR_KEY)
        var_set(d, key - VAR_KEY, v);
    else if ((key & 0xFF) == PAGE_REG)
        d->page = v & 0xFFFF;
    else
        st(d)->regs[(key >> 8) % PAGES][key & 0xFF] = (uint16_t)v;
    return 0;
}

// key_count reaches 0x1FFFF so that every variable address has a key.
const I2cSimModel mt9d111 = {
    .name = "mt9d111",
    .state_size = sizeof(Mt9d111State),
    .key_count = VAR_KEY + 0x10000,
    .width = 2,
    .write = d111_write,
    .read = d111_read,
    .peek = d111_peek,
    .poke = d111_poke,
};
I2C_SIM_MODEL(mt9d111)

} // namespace
