/* The platform I2C driver's transfer entry. */
#ifndef KSHIM_ASM_ARCH_DORV_I2C_H
#define KSHIM_ASM_ARCH_DORV_I2C_H

#include "../../linux/i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Performs num messages as one combined transfer; bus_arg is passed on to
 * the bus driver. Returns the number of messages transferred, or a negative
 * error. */
int DORV_i2c_xfer(struct i2c_msg *msgs, int num, int bus_arg);

#ifdef __cplusplus
}
#endif

#endif
