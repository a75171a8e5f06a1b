/* The I2C message record (7-bit address). */
#ifndef KSHIM_LINUX_I2C_H
#define KSHIM_LINUX_I2C_H

#include "types.h"

#define I2C_M_RD 0x01

struct i2c_msg {
    __u16 addr;  /* 7-bit device address */
    __u16 flags; /* 0 write, I2C_M_RD */
    __u16 len;   /* bytes in buf */
    __u8 *buf;
};

#endif
