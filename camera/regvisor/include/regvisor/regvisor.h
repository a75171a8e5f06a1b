// regvisor: the sensor daemon (-D) and its one-shot client. Everything but
// main() is in the regvisor_core library so tests drive the same code.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <eventloop/event_loop.h>
#include <regvisor/sensor.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SENSOR_PIPE "/tmp/sensor_pipe"
#define I2C_MSG_PIPE "/tmp/i2c_msg"
#define SENSOR_STATUS_FILE "/tmp/sensor_status"
#define SENSOR_REG_STATUS_FILE "/tmp/sensor_reg_status"
#define SENSOR_RESPONSE_FILE "/tmp/sensor_response"
#define SENSOR_READY_KEY "Properties.ImageSource.SensorReady"

/* ---- command line ---- */
enum RegvisorMode {
    RV_MODE_NONE = 0,
    RV_MODE_SET = 1,
    RV_MODE_GET = 2,
    RV_MODE_INC = 3,
    RV_MODE_DEC = 4,
    RV_MODE_INIT = 5,
    RV_MODE_DEFAULT = 6,
};

typedef struct RegvisorArgs {
    int mode;
    const char *func; /* points into argv */
    int value;
    const char *value_text; /* the value of a set as typed (points into argv) */
    int mask[7];
    const char *bad_mask; /* the first mask value that is no number (points into argv) */
    int daemon;
} RegvisorArgs;

/* 0, or -1 when the usage text is due. */
int regvisor_parse_args(int argc, char **argv, RegvisorArgs *out);
/* 0, or -1 with the reason in msg: a register field outside 0x00 to 0xff, a
 * register value outside 0 to 0xffff, or a set or mask value that is no
 * number. */
int regvisor_check_args(const RegvisorArgs *a, char *msg, size_t cap);
void regvisor_usage(FILE *out);
/* The one pipe line of a client mode; 0, or -1 (no mode, or too long). */
int regvisor_client_line(const RegvisorArgs *a, char *out, size_t cap);
/* Sends the line (and for initialize waits for the daemon's answer).
 * 0 whatever the daemon makes of it (the caller reads the reply itself);
 * 1 when the line cannot be formed. */
int regvisor_client(const RegvisorArgs *a);

/* ---- daemon ---- */
/* Executes one sensor pipe line between the sensor's open and close. */
void regvisor_exec_line(const SensorDesc *desc, const char *line);
/* Executes the complete lines of one read of the pipe (text of len bytes):
 * a line equal (without case) to the one before it is skipped; text after
 * the last line end is dropped. */
void regvisor_exec_text(const SensorDesc *desc, const char *text, size_t len);
/* The descriptor event of the sensor pipe: one read, re-open, execute. */
void regvisor_pipe_readable(EventInfo *info, void *reader);
/* Opens the sensor pipe and registers it with the event loop; ends the
 * process when the pipe or the sensor is missing. */
void regvisor_open_pipe(void);
/* Forgets the autopan, the carried text and the reader (tests). */
void regvisor_reset(void);
/* Whether an autopan runs (tests). */
int regvisor_autopan_running(void);
/* The daemon: daemonises, locks, runs the loop; returns the exit status. */
int regvisor_daemon(const char *argv0);

/* ---- initialisation from the configuration ---- */
void sensor_initialize(const SensorDesc *desc);

#ifdef __cplusplus
}
#endif
