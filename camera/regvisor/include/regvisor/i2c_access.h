// Register access of the sensor daemon: the I2C character device opened for
// the span of one command, the four transfer routines, and per-sensor
// bindings that fix the bus address and width.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define I2C_DEVICE_PATH "/dev/i2c-0"

/* The program-wide descriptor of the bus; -1 when closed. */
extern int i2c_fd;
/* Transfers (and sony_its module reads) the device did not answer, since
 * the start: a command that saw it grow failed on the device. */
extern unsigned i2c_failed_transfers;

int i2c_dev_open(void);  /* always 0; a failure prints and leaves i2c_fd -1 */
int i2c_dev_close(void); /* always 0 */

/* addr is the 8-bit bus form; registers are taken modulo 256. */
int i2c_write8(int addr, int reg, int value);  /* 0 or -1; the descriptor stays open */
int i2c_read8(int addr, int reg);              /* 0..255, or -1 (descriptor closed) */
int i2c_write16(int addr, int reg, int value); /* 0 or -1 (descriptor closed) */
int i2c_read16(int addr, int reg);             /* 0..65535, or -1 (descriptor closed) */

/* ---- per-sensor bindings (SensorDesc open/read/write/close) ----
 * read: 0 with the value stored, or -1 with -1 stored. write: 0 or -1; the
 * operation handlers do not look at it, the register command does. */
int i2c_bind_open(void);
int i2c_bind_close(void);
int ov_0x42_read(int reg, int *value);
int ov_0x42_write(int reg, int value);
int ov_0x60_read(int reg, int *value);
int ov_0x60_write(int reg, int value);
int tw_0x8a_read(int reg, int *value);
int tw_0x8a_write(int reg, int value);
int mt_0x90_read(int reg, int *value);
int mt_0x90_write(int reg, int value);
int mt_0xba_read(int reg, int *value);
int mt_0xba_write(int reg, int value);
/* sony_its: writes go to 0xE2; reads through the capture driver's file
 * /proc/fcap/sony_its/i2c (register written as "0x%x", answer read back).
 * A failed read stores nothing. */
int sony_its_read(int reg, int *value);
int sony_its_write(int reg, int value);

/* The descriptor of a source reached through one bus binding (bus is the
 * prefix of its read/write pair, e.g. ov_0x42), with the operation table
 * id##_ops defined before it. */
#define SENSOR_I2C_DESC(id, bus)                                                                   \
    extern "C" const SensorDesc sensor_##id = {                                                    \
        .name = #id,                                                                               \
        .start = nullptr,                                                                          \
        .open = i2c_bind_open,                                                                     \
        .read = bus##_read,                                                                        \
        .write = bus##_write,                                                                      \
        .close = i2c_bind_close,                                                                   \
        .ops = id##_ops,                                                                           \
        .eptz = nullptr,                                                                           \
    };

#ifdef __cplusplus
}
#endif
