// The chip vendor's I2C character device (/dev/i2c-0): one message per
// ioctl with request I2C_PLATFORM_XFER. On the camera the record is 12 bytes
// (the buffer field holds a 32-bit address); on a 64-bit host the buffer is
// a native pointer, so the fixed layout is asserted on 32-bit builds only.
//
// The request number is also Linux's I2C_RDWR, whose argument differs: the
// host build never sends it to a real character device, only to the bus
// simulator (dev_ioctl refuses it on any descriptor the simulator does not own).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define I2C_PLATFORM_XFER 0x707
#define I2C_PLATFORM_READ 1 /* flags: 0 write, 1 read */
#define I2C_PLATFORM_BUS_ARG 60

typedef struct i2c_platform_msg {
    uint8_t addr;  /* 8-bit bus address; the read half of a read uses addr + 1 */
    uint8_t flags; /* 0 write, I2C_PLATFORM_READ */
    uint16_t len;  /* bytes in buf */
    uint8_t *buf;  /* data in the caller's memory */
    uint32_t arg;  /* always I2C_PLATFORM_BUS_ARG */
} i2c_platform_msg;

#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
static_assert(sizeof(i2c_platform_msg) == 12, "vendor I2C record is 12 bytes");
static_assert(offsetof(i2c_platform_msg, len) == 2, "length at offset 2");
static_assert(offsetof(i2c_platform_msg, buf) == 4, "buffer at offset 4");
static_assert(offsetof(i2c_platform_msg, arg) == 8, "bus argument at offset 8");
#else
_Static_assert(sizeof(i2c_platform_msg) == 12, "vendor I2C record is 12 bytes");
_Static_assert(offsetof(i2c_platform_msg, buf) == 4, "buffer at offset 4");
#endif
#endif

#ifdef __cplusplus
}
#endif
