// Sensor descriptors and operation tables: every image source the sensor
// daemon drives is one static SensorDesc that binds its bus access and
// points to a table of named operations. The dispatcher and the
// initialisation only ever look operations up by name.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One row per operation; a table ends with a row whose name is NULL. Any
 * handler may be NULL. */
typedef struct SensorOp {
    const char *name; /* compared without regard to case */
    int (*set)(int value);
    int (*get)(int *value);
    int (*inc)(void);
    int (*dec)(void);
    int (*set7)(int a, int b, int c, int d, int e, int f, int g);
} SensorOp;

/* Electronic pan/tilt/zoom entry; a table ends with a NULL name. */
typedef struct EptzOp {
    const char *name;
    int (*action)(const char *arg); /* arg may be NULL */
    int (*get)(char *text, size_t cap);
    int (*inc)(void);
    int (*dec)(void);
} EptzOp;

typedef struct SensorDesc {
    const char *name;                 /* value of "Properties.ImageSource.Sensor" */
    int (*start)(void);               /* run first by the initialisation, or NULL */
    int (*open)(void);                /* makes the bus usable for one command */
    int (*read)(int reg, int *value); /* 0 with the value, -1 on failure */
    int (*write)(int reg, int value); /* 0, or -1 when the device did not take it */
    int (*close)(void);
    const SensorOp *ops;
    const EptzOp *eptz; /* NULL for all but mt9m131 */
} SensorDesc;

/* The registry, in lookup order, ended by NULL. */
extern const SensorDesc *const sensor_registry[];

/* The descriptor named by "Properties.ImageSource.Sensor" (read afresh each
 * call), or NULL. */
const SensorDesc *sensor_find(void);
const SensorDesc *sensor_find_by_name(const char *name);
const SensorOp *sensor_find_op(const SensorDesc *desc, const char *name);
const EptzOp *sensor_find_eptz(const SensorDesc *desc, const char *name);

/* ---- shared handler shapes ----
 * Value map: a list of N register values. set(v), v clamped to 0..100:
 * index = min(v, 99) * N / 100. get: the first index whose value matches the
 * register (mask: 0xFF for byte maps, 0xFFFF for word maps) gives
 * index * 100 / N; no match returns -1 and stores nothing. inc/dec step to
 * the neighbouring entry, nothing when the register holds no map value. */
typedef struct SensorValueMap {
    int reg;
    const int *values;
    int count;
    int mask;
} SensorValueMap;

int sensor_map_set(const SensorDesc *d, const SensorValueMap *m, int value);
int sensor_map_get(const SensorDesc *d, const SensorValueMap *m, int *value);
int sensor_map_inc(const SensorDesc *d, const SensorValueMap *m);
int sensor_map_dec(const SensorDesc *d, const SensorValueMap *m);

/* Flag: bits of one register, set when v != 0 (cleared when inverted);
 * get reports 1 when any of the bits is set (clear, when inverted). */
typedef struct SensorFlag {
    int reg;
    int bits;
    int inverted;
} SensorFlag;

int sensor_flag_set(const SensorDesc *d, const SensorFlag *f, int value);
int sensor_flag_get(const SensorDesc *d, const SensorFlag *f, int *value);

/* Fixed programme: (register, value) pairs written in order. */
typedef struct SensorRegValue {
    int reg;
    int value;
} SensorRegValue;

int sensor_write_list(const SensorDesc *d, const SensorRegValue *list, size_t count);

/* A decimal number from the sensor pipe, held to the range of int: the pipe
 * is world-writable and a number beyond int must not wrap into another one.
 * NULL or no digits give 0. */
int sensor_number(const char *text);

/* ---- the sources ---- */
extern const SensorDesc sensor_ov7670, sensor_ov7725, sensor_ov10620, sensor_ov9655, sensor_ov9710;
extern const SensorDesc sensor_tw9910;
extern const SensorDesc sensor_mt9m131, sensor_mt9m111, sensor_mt9m112, sensor_mt9d111;
extern const SensorDesc sensor_sony_its;

#ifdef __cplusplus
}
#endif
