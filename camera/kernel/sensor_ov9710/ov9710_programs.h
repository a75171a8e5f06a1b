/* OV9710 register programs: one I2C write per line, the 8-bit register and
 * its value separated by one space. Register 0xFF selects the bank (0x00 the
 * companion processor, 0x80 the sensor). Lines whose values are settled are
 * written out; the rest carry named placeholders, to be filled in from the
 * parts' documentation. Shared by the module and its test. */
#ifndef OV9710_PROGRAMS_H
#define OV9710_PROGRAMS_H

/* companion processor set-up */
#define OV620_VALUE "0x00"
/* sensor timing and analog registers */
#define OV9710_SENSOR_VALUE "0x00"
/* mirror and flip control */
#define OV9710_MIRROR_VALUE "0x00"

/* clang-format off */
static const char *const OV620_tokens[] = {
    "0xFF 0x00",
    "0x00 " OV620_VALUE,
    "0x01 " OV620_VALUE,
    "0x02 " OV620_VALUE,
    "0x03 " OV620_VALUE,
    "0x04 " OV620_VALUE,
    "0x05 " OV620_VALUE,
    "0x06 " OV620_VALUE,
    "0x07 " OV620_VALUE,
    "0x08 " OV620_VALUE,
    "0x09 " OV620_VALUE,
    "0x0A " OV620_VALUE,
    "0x0B " OV620_VALUE,
    "0x0C " OV620_VALUE,
    "0x0D " OV620_VALUE,
    "0x0E " OV620_VALUE,
    "0x0F " OV620_VALUE,
    "0x10 " OV620_VALUE,
    "0x11 " OV620_VALUE,
    "0x12 " OV620_VALUE,
    "0x13 " OV620_VALUE,
    "0x14 " OV620_VALUE,
    "0x15 " OV620_VALUE,
    "0x16 " OV620_VALUE,
    "0x17 " OV620_VALUE,
    "0x18 " OV620_VALUE,
    "0x19 " OV620_VALUE,
    "0x1A " OV620_VALUE,
    "0x1B " OV620_VALUE,
    "0x1C " OV620_VALUE,
    "0x1D " OV620_VALUE,
    "0x1E " OV620_VALUE,
    "0x1F " OV620_VALUE,
    "0x20 " OV620_VALUE,
    "0x21 " OV620_VALUE,
    "0x22 " OV620_VALUE,
    "0x23 " OV620_VALUE,
    "0x24 " OV620_VALUE,
    "0x25 " OV620_VALUE,
    "0x26 " OV620_VALUE,
    "0x27 " OV620_VALUE,
    "0x28 " OV620_VALUE,
    "0x29 " OV620_VALUE,
    "0x2A " OV620_VALUE,
    "0x2B " OV620_VALUE,
    "0x2C " OV620_VALUE,
    "0x2D " OV620_VALUE,
    "0x2E " OV620_VALUE,
    "0x2F " OV620_VALUE,
    "0x30 " OV620_VALUE,
    "0x31 " OV620_VALUE,
    "0x32 " OV620_VALUE,
    "0x33 " OV620_VALUE,
    "0x34 " OV620_VALUE,
    "0x35 " OV620_VALUE,
    "0x36 " OV620_VALUE,
    "0x37 " OV620_VALUE,
    "0x38 " OV620_VALUE,
    "0x39 " OV620_VALUE,
    "0x3A " OV620_VALUE,
    "0x3B " OV620_VALUE,
    "0x3C " OV620_VALUE,
    "0x3D " OV620_VALUE,
    "0x3E " OV620_VALUE,
    "0x3F " OV620_VALUE,
    "0x40 " OV620_VALUE,
    "0x41 " OV620_VALUE,
    "0x42 " OV620_VALUE,
    "0x43 " OV620_VALUE,
    "0x44 " OV620_VALUE,
    "0x45 " OV620_VALUE,
    "0x46 " OV620_VALUE,
    "0x47 " OV620_VALUE,
    "0x48 " OV620_VALUE,
    "0x49 " OV620_VALUE,
    "0x4A " OV620_VALUE,
    "0x4B " OV620_VALUE,
    "0x4C " OV620_VALUE,
    "0x4D " OV620_VALUE,
    "0x4E " OV620_VALUE,
    "0x4F " OV620_VALUE,
    "0x50 " OV620_VALUE,
    "0x51 " OV620_VALUE,
    "0x52 " OV620_VALUE,
    "0x53 " OV620_VALUE,
    "0x54 " OV620_VALUE,
    "0x55 " OV620_VALUE,
    NULL,
};

static const char *const cmos_OV9710_tokens[] = {
    "0xFF 0x80",
    "0xF8 0x01",
    "0x12 0x80",
    "0x12 0x00",
    "0x1E " OV9710_SENSOR_VALUE,
    "0x5F " OV9710_SENSOR_VALUE,
    "0x69 " OV9710_SENSOR_VALUE,
    "0x65 " OV9710_SENSOR_VALUE,
    "0x68 " OV9710_SENSOR_VALUE,
    "0x39 " OV9710_SENSOR_VALUE,
    "0x4D " OV9710_SENSOR_VALUE,
    "0xC1 " OV9710_SENSOR_VALUE,
    "0xBE " OV9710_SENSOR_VALUE,
    "0xBF " OV9710_SENSOR_VALUE,
    "0xC0 " OV9710_SENSOR_VALUE,
    "0x3F " OV9710_SENSOR_VALUE,
    NULL,
};

static const char *const cmos_mirror_tokens[] = {
    "0xFF 0x80",
    "0xF8 0x01",
    "0x03 " OV9710_MIRROR_VALUE,
    "0x04 0xC0",
    NULL,
};

static const char *const cmos_banding_50_tokens[] = {
    "0xFF 0x80",
    "0xF8 0x01",
    "0x4A 0x00",
    "0x49 0xDF",
    "0x22 0x02",
    NULL,
};

static const char *const cmos_banding_60_tokens[] = {
    "0xFF 0x80",
    "0xF8 0x01",
    "0x4A 0x00",
    "0x49 0xAC",
    "0x22 0x03",
    NULL,
};

/* clang-format on */

#endif
