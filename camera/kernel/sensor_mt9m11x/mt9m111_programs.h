/* MT9M111 register programs: one I2C write per line, the register and then
 * the 16-bit value high byte first (register 0xF0 selects the page). The
 * common set-up runs first in every mode, then the mode's program. Lines
 * whose values are settled are written out; the rest carry named
 * placeholders, to be filled in from the sensor's documentation. Shared by
 * the module and its test. */
#ifndef MT9M111_PROGRAMS_H
#define MT9M111_PROGRAMS_H

/* sensor, colour and image-processor set-up */
#define MT9M111_SETUP_VALUE "0x00, 0x00"

/* clang-format off */
static const char *const cmos_tokens[] = {
    "0xF0, 0x00, 0x00",
    "0x0D, 0x00, 0x09",
    "0x0D, 0x00, 0x08",
    "0x20, " MT9M111_SETUP_VALUE,
    "0x21, " MT9M111_SETUP_VALUE,
    "0x22, " MT9M111_SETUP_VALUE,
    "0x23, " MT9M111_SETUP_VALUE,
    "0x24, " MT9M111_SETUP_VALUE,
    "0x25, " MT9M111_SETUP_VALUE,
    "0x26, " MT9M111_SETUP_VALUE,
    "0x27, " MT9M111_SETUP_VALUE,
    "0x28, " MT9M111_SETUP_VALUE,
    "0x29, " MT9M111_SETUP_VALUE,
    "0x2A, " MT9M111_SETUP_VALUE,
    "0x2B, " MT9M111_SETUP_VALUE,
    "0x2C, " MT9M111_SETUP_VALUE,
    "0x2D, " MT9M111_SETUP_VALUE,
    "0x2E, " MT9M111_SETUP_VALUE,
    "0x2F, " MT9M111_SETUP_VALUE,
    "0x30, " MT9M111_SETUP_VALUE,
    "0x31, " MT9M111_SETUP_VALUE,
    "0x32, " MT9M111_SETUP_VALUE,
    "0x33, " MT9M111_SETUP_VALUE,
    "0x34, " MT9M111_SETUP_VALUE,
    "0x35, " MT9M111_SETUP_VALUE,
    "0x36, " MT9M111_SETUP_VALUE,
    "0x37, " MT9M111_SETUP_VALUE,
    "0x38, " MT9M111_SETUP_VALUE,
    "0x39, " MT9M111_SETUP_VALUE,
    "0x3A, " MT9M111_SETUP_VALUE,
    "0x3B, " MT9M111_SETUP_VALUE,
    "0x3C, " MT9M111_SETUP_VALUE,
    "0x3D, " MT9M111_SETUP_VALUE,
    "0x3E, " MT9M111_SETUP_VALUE,
    "0x3F, " MT9M111_SETUP_VALUE,
    "0x40, " MT9M111_SETUP_VALUE,
    "0x41, " MT9M111_SETUP_VALUE,
    "0x42, " MT9M111_SETUP_VALUE,
    "0x43, " MT9M111_SETUP_VALUE,
    "0x44, " MT9M111_SETUP_VALUE,
    "0x45, " MT9M111_SETUP_VALUE,
    "0x46, " MT9M111_SETUP_VALUE,
    "0x47, " MT9M111_SETUP_VALUE,
    "0x48, " MT9M111_SETUP_VALUE,
    "0x49, " MT9M111_SETUP_VALUE,
    "0x4A, " MT9M111_SETUP_VALUE,
    "0x4B, " MT9M111_SETUP_VALUE,
    "0x4C, " MT9M111_SETUP_VALUE,
    "0x4D, " MT9M111_SETUP_VALUE,
    "0x4E, " MT9M111_SETUP_VALUE,
    "0x4F, " MT9M111_SETUP_VALUE,
    "0x50, " MT9M111_SETUP_VALUE,
    "0x51, " MT9M111_SETUP_VALUE,
    "0x52, " MT9M111_SETUP_VALUE,
    "0x53, " MT9M111_SETUP_VALUE,
    "0x54, " MT9M111_SETUP_VALUE,
    "0x55, " MT9M111_SETUP_VALUE,
    "0x56, " MT9M111_SETUP_VALUE,
    "0x57, " MT9M111_SETUP_VALUE,
    "0x58, " MT9M111_SETUP_VALUE,
    "0x59, " MT9M111_SETUP_VALUE,
    "0x5A, " MT9M111_SETUP_VALUE,
    "0x5B, " MT9M111_SETUP_VALUE,
    "0x5C, " MT9M111_SETUP_VALUE,
    "0x5D, " MT9M111_SETUP_VALUE,
    "0x5E, " MT9M111_SETUP_VALUE,
    "0x5F, " MT9M111_SETUP_VALUE,
    "0x60, " MT9M111_SETUP_VALUE,
    "0x61, " MT9M111_SETUP_VALUE,
    "0x62, " MT9M111_SETUP_VALUE,
    "0x63, " MT9M111_SETUP_VALUE,
    "0x64, " MT9M111_SETUP_VALUE,
    NULL,
};

static const char *const vga_res_tokens[] = {
    "0xF0, 0x00, 0x02",
    "0xC8, 0x88, 0x00",
    NULL,
};

static const char *const sxga_res_tokens[] = {
    "0xF0, 0x00, 0x02",
    "0xC8, 0x9F, 0x0B",
    NULL,
};

/* clang-format on */

#endif
