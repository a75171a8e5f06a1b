// The test side of the kernel shim: load and unload modules, look at what
// they printed, traced and registered, reach their /proc files, and steer the
// fakes of the platform (capture driver, chip services, I2C bus) and the
// faults of the kernel services (allocation, user copies).
//
// Modules are shared objects built against the shim's kernel headers only;
// loading one runs its init routine with the given "name=value" parameters,
// unloading runs its exit routine and unmaps it, so every load starts from
// the module's initial data as insmod would.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "../../include/linux/i2c.h"
#include "../../include/linux/miscdevice.h"
#include "../../include/linux/proc_fs.h"
#include "../../include/asm/arch/fcap_input.h"

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

typedef struct kshim_module kshim_module;

/* Loads the module at path with args ("g_mode=2 iaddr=0x90"); returns the
 * init routine's result (0, or a negative errno; -ENOEXEC when the file
 * cannot be loaded, -EINVAL for an unknown or malformed parameter). *out is
 * the loaded module, NULL on failure. */
int kshim_insmod(const char *path, const char *args, kshim_module **out);
/* Runs the exit routine and unmaps the module; -EBUSY while references
 * are held (nothing is done then). */
int kshim_rmmod(kshim_module *mod);
/* MODULE_DESCRIPTION and friends: "description", "version", "license". */
const char *kshim_modinfo_get(kshim_module *mod, const char *tag);
/* A parameter's current value as text, its description and permission;
 * NULL / -1 when the module has no such parameter. */
const char *kshim_param_value(kshim_module *mod, const char *name, char *buf, size_t cap);
const char *kshim_param_text(kshim_module *mod, const char *name);
int kshim_param_perm(kshim_module *mod, const char *name);
int kshim_module_refs(kshim_module *mod);
/* An entry point a test harness module exports (default visibility). */
void *kshim_module_symbol(kshim_module *mod, const char *name);

/* Everything back to its defaults: log, trace, fakes, faults, handler. */
void kshim_reset(void);

/* ---- kernel log: everything printk'd since the last clear ---- */
const char *kshim_log(void);
void kshim_log_clear(void);

/* ---- virtual clock and trace ----
 * Delays and sleeps advance the clock instead of waiting. The trace is a
 * compact account of I2C transfers and waits in order: "x5" five transfers,
 * "x7/t7" seven transfers and seven one-tick sleeps between the same two
 * waits, "500ms" a busy mdelay, "3us" a udelay, "sleep20ms" an msleep. */
unsigned long long kshim_now_us(void);
const char *kshim_trace(void);
void kshim_trace_clear(void);

/* ---- I2C ----
 * Transfers go to the simulated bus /dev/i2c-0 (addresses there are the
 * 8-bit form: message address << 1, | 1 for reads). A handler installed here
 * takes them instead (NULL: back to the bus); it returns what
 * DORV_i2c_xfer returns. */
typedef int (*kshim_i2c_handler)(struct i2c_msg *msgs, int num, int bus_arg, void *ctx);
void kshim_i2c_set_handler(kshim_i2c_handler handler, void *ctx);
unsigned long kshim_i2c_calls(void);         /* DORV_i2c_xfer calls since reset */
unsigned long long kshim_i2c_bus_args(void); /* bit n set: bus argument n was used */

/* ---- capture driver and chip fakes ---- */
void kshim_fcap_set_api_version(unsigned int version);
void kshim_fcap_fail_register(int err); /* 0: accept */
/* The nth next fcap_create_proc_entry (1 = the next one) returns NULL. */
void kshim_fcap_fail_proc_create(int nth);
/* The descriptor registered last and still registered, or NULL. */
struct vcap_input_desc *kshim_fcap_input(void);
typedef void (*kshim_fcap_hook)(struct vcap_input_desc *desc, void *ctx);
void kshim_fcap_on_unregister(kshim_fcap_hook hook, void *ctx);
void kshim_set_chip_version(unsigned int version);
/* Runs hook at each smp_wmb a module makes (NULL: none), outside the shim's
 * own lock: the moment a module has published one store and not yet the
 * next. */
typedef void (*kshim_barrier_hook)(void *ctx);
void kshim_on_wmb(kshim_barrier_hook hook, void *ctx);
void kshim_set_ahb_clk(unsigned int hz);

/* ---- faults of kernel services ---- */
void kshim_kmalloc_fail(int n);        /* the next n allocations fail */
void kshim_copy_from_user_fail(int n); /* the next n copies fail */
void kshim_copy_to_user_fail(int n);

/* ---- misc devices, registers, time of day ---- */
struct miscdevice *kshim_misc_find(int minor); /* NULL when none is registered */
void kshim_misc_fail_register(int err);        /* 0: accept */
/* Register writes in order, one line each: "w32 f9850004 42400000" (or w8). */
const char *kshim_mmio_trace(void);
void kshim_mmio_clear(void);
unsigned int kshim_mmio_get(unsigned long addr); /* last value written, 0 if none */
void kshim_set_time_of_day(long sec);

/* ---- interrupts, signals and the chip's GPIO driver ---- */
/* Runs the handler registered on irq; -1 when there is none. */
int kshim_raise_irq(unsigned int irq);
/* The flags and name the line was requested with; 0/NULL when free. */
unsigned long kshim_irq_flags(unsigned int irq);
const char *kshim_irq_name(unsigned int irq);
void kshim_fail_request_irq(int err); /* 0: grant */
/* Input levels port 0 reads; after `reads` reads it reads `then` (reads
 * 0: always `value`). Counts every read. */
void kshim_gpio_set_input(unsigned int value, unsigned long reads, unsigned int then);
unsigned long kshim_gpio_reads(void);
/* The calls the module made into fgpio, one line each ("set_int 0 0x36 0x36"). */
const char *kshim_gpio_trace(void);
void kshim_gpio_clear(void);
/* Every sys_kill, one line each ("kill 123 10"). */
const char *kshim_kill_trace(void);

/* ---- the audio port driver and the ALSA core ---- */
struct ftssp010_port *kshim_ssp_port(void); /* the claimed port, NULL when none */
unsigned long kshim_ssp_hw_init_arg(void);  /* what ftssp010_ssp_hw_init was given */
void kshim_ssp_fail_probe(int err);         /* 0: hand out the port */
void kshim_snd_fail_card_register(int err);
/* The nth next snd_info_register (1 = the next one) fails. */
void kshim_snd_fail_info_register(int nth);

/* ---- device memory, contiguous memory, page tables ---- */
/* Register reads pass through hook (NULL: the value last written). */
typedef unsigned int (*kshim_mmio_hook)(unsigned long addr, unsigned int stored, void *ctx);
void kshim_mmio_set_read_hook(kshim_mmio_hook hook, void *ctx);
unsigned long kshim_mmio_reads(unsigned long addr); /* reads of addr since reset */
/* The bytes last copied to addr with memcpy_toio; NULL when none. */
const unsigned char *kshim_iomem_block(unsigned long addr, size_t *len);
void kshim_fmem_fail(int n);              /* the next n fmem_alloc calls fail */
size_t kshim_fmem_last_size(void);        /* size of the last fmem_alloc */
unsigned long kshim_fmem_last_prot(void); /* its protection value */
size_t kshim_fmem_outstanding(void);      /* bytes held through fmem_alloc */
size_t kshim_kmalloc_outstanding(void);   /* bytes held through kmalloc */
/* Maps the 4 KiB user page holding va to the physical page holding pa in
 * the page tables of the shim's one process. */
void kshim_map_user_page(unsigned long va, unsigned long pa);

/* ---- /proc ----
 * Paths are the system's ("/proc/fcap/mt9d111/mode"). The same files answer
 * dev_open/dev_read/dev_write under /proc/fcap/. */
int kshim_proc_exists(const char *path);
/* Reads from offset off as the kernel's proc file read does; bytes read or
 * a negative errno. */
ssize_t kshim_proc_read(const char *path, char *buf, size_t cap, off_t off);
/* Hands len bytes to the write handler; its result or a negative errno. */
ssize_t kshim_proc_write(const char *path, const void *buf, size_t len);

#ifdef __cplusplus
}

/* The whole text of a /proc file, "" when it does not read. */
inline std::string kshim_proc_text(const char *path)
{
    std::string out;
    char buf[512];
    for (;;) {
        ssize_t n = kshim_proc_read(path, buf, sizeof buf, (off_t)out.size());
        if (n <= 0)
            return out;
        out.append(buf, (size_t)n);
    }
}
inline ssize_t kshim_proc_put(const char *path, const std::string &text)
{
    return kshim_proc_write(path, text.data(), text.size());
}
#endif
