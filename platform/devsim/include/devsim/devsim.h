// Device access for the camera programs. On the camera these are the system
// calls; on a development machine a path under /dev that a simulator claims
// is served in-process, and every other path goes to libc under the root
// prefix. Simulated descriptors are real descriptors (memfd), so numbers stay
// unique and poll()/close() on them are harmless.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int dev_open(const char *path, int flags);
int dev_ioctl(int fd, unsigned long request, void *arg);
void *dev_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
int dev_munmap(void *addr, size_t length);
ssize_t dev_read(int fd, void *buf, size_t n);
ssize_t dev_write(int fd, const void *buf, size_t n);
int dev_close(int fd);

/* ---- simulators ----
 * A simulator is one const descriptor: the device paths it claims, the size
 * of its per-open state, and its callbacks. The framework allocates the state
 * (zeroed), passes it to every callback, and frees it after close. Callbacks
 * return 0 or a value like the system call would, and -1 with errno set on
 * failure. */
typedef struct DevSimOps {
    const char *name;   /* "capture", "f264enc", "i2c": names its log */
    const char *prefix; /* claims every path that begins with it ("/dev/video") */
    size_t priv_size;
    int (*open)(void *priv, const char *path, int flags);
    int (*ioctl)(void *priv, unsigned long request, void *arg);
    void *(*mmap)(void *priv, size_t length, int prot, off_t offset);
    int (*munmap)(void *priv, void *addr, size_t length);    /* optional */
    ssize_t (*read)(void *priv, void *buf, size_t n);        /* optional */
    ssize_t (*write)(void *priv, const void *buf, size_t n); /* optional */
    void (*close)(void *priv);
} DevSimOps;

/* Registers a simulator; simulators register themselves at load time with
 * DEVSIM_REGISTER. A later registration of the same prefix replaces the
 * earlier one (tests install fakes this way). */
void devsim_register(const DevSimOps *ops);
/* The simulator that claims a path now, or NULL (a benchmark wraps it). */
const DevSimOps *devsim_claimant(const char *path);
#define DEVSIM_REGISTER(ops)                                                                       \
    __attribute__((constructor)) static void devsim_register_##ops(void)                           \
    {                                                                                              \
        devsim_register(&ops);                                                                     \
    }

/* Appends one line to the simulator's request log, $CAM_ROOT/sim/<name>.log.
 * The log stays open between lines (each line is flushed at once); a log that
 * was removed or replaced is noticed within a second and opened again. */
void devsim_log(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Directory for a simulator's persistent state: $CAM_ROOT/sim/<name>, created. */
int devsim_state_dir(const char *name, char *out, size_t cap);

/* Reads a state file of "key=value" lines, calling each for every line that
 * has a '=' (line ends removed, the value may be empty). 0, or -1 when the
 * file cannot be opened. */
int devsim_settings_read(const char *path,
                         void (*each)(const char *key, const char *value, void *ctx), void *ctx);
/* The number a device path ends in after prefix ("/dev/video2": 2), within
 * [lo, hi]; -1 for any other path. */
int devsim_device_number(const char *path, const char *prefix, int lo, int hi);
/* A number of a state file into *field, held to [lo, hi]; a value that is no
 * number leaves *field as it was. */
void devsim_setting_int(const char *value, int lo, int hi, int *field);

/* Fault injection: a simulator asks whether a fault is armed. Faults are
 * armed by creating $CAM_ROOT/sim/faults/<name>.<fault> (its content, when a
 * number, counts how many times it fires; empty: every time). */
int devsim_fault(const char *name, const char *fault);
/* The same for a fault asked on every frame: the file is looked for at most
 * once a second, so arming or removing it takes effect within a second. A
 * count in the file is still honoured exactly (and written back as it runs
 * down). */
int devsim_fault_poll(const char *name, const char *fault);

#ifdef __cplusplus
}
#endif
