// The simulated I2C bus behind /dev/i2c-N. Each device on a bus is one file
// under $CAM_ROOT/sim/i2c-N/ holding its model, its registers and its
// register pointer, so every process (the sensor daemon, i2cpeek, tests,
// simbusctl) sees one bus. Each message is one locked read-modify-write of
// its device's file; a transfer to an absent device fails like a NAK
// (ioctl returns -1, errno ENXIO). Transfers are logged to
// $CAM_ROOT/sim/i2c-N.log.
//
// Addresses are the 8-bit bus form (0x42, 0x90); the read bit is ignored.
// Register keys for the paged models are page * 256 + register.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates (or resets to zero) a device with the named model: "plain8"
 * (8-bit registers, auto-incrementing pointer) or "word16" (16-bit
 * registers in pages selected by register 0xF0, which persists). */
int i2c_sim_init(int bus, unsigned addr, const char *model);
int i2c_sim_set(int bus, unsigned addr, unsigned reg, unsigned value);
int i2c_sim_get(int bus, unsigned addr, unsigned reg, unsigned *value);
/* An absent device keeps its registers but answers nothing. */
int i2c_sim_absent(int bus, unsigned addr, int on);
int i2c_sim_remove(int bus, unsigned addr);
/* Prints every register (16 a line, by page for paged models). */
int i2c_sim_dump(int bus, unsigned addr, FILE *out);
int i2c_sim_clear_log(int bus);
/* Fills out with the path of the bus's transfer log. */
int i2c_sim_log_path(int bus, char *out, size_t cap);

/* ---- device models ----
 * A model is one const descriptor; its state (state_size bytes, zeroed at
 * init) lives in the device's file after the common header. Special chips
 * (register banks, indirect variables) add a model in their own file. */
typedef struct I2cSimDevice {
    char magic[4]; /* "I2CS" */
    uint32_t version;
    char model[24];
    uint32_t absent;
    uint32_t pointer; /* register pointer, auto-incremented */
    uint32_t page;    /* page select, for paged models */
    uint32_t reserved[9];
    uint8_t *state; /* not stored: points at the model state in memory */
} I2cSimDevice;

typedef struct I2cSimModel {
    const char *name;
    size_t state_size;
    unsigned key_count; /* register keys peek/poke accept: 0..key_count-1 */
    int width;          /* bytes per register value: 1 or 2 */
    /* A write message (register byte first); 0 ACK, -1 NAK. */
    int (*write)(I2cSimDevice *dev, const uint8_t *buf, size_t len);
    /* A read message from the current pointer; 0 or -1. */
    int (*read)(I2cSimDevice *dev, uint8_t *buf, size_t len);
    int (*peek)(I2cSimDevice *dev, unsigned key, unsigned *value);
    int (*poke)(I2cSimDevice *dev, unsigned key, unsigned value);
} I2cSimModel;

void i2c_sim_register_model(const I2cSimModel *model);
#define I2C_SIM_MODEL(m)                                                                           \
    __attribute__((constructor)) static void i2c_sim_model_##m(void)                               \
    {                                                                                              \
        i2c_sim_register_model(&m);                                                                \
    }

#ifdef __cplusplus
}
#endif
