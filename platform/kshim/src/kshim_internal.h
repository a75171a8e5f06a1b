// What the rooms of the kernel shim share. Each file is one service as the
// kernel lays them out (printk, time, sync, memory, module loader, procfs,
// I2C, capture driver, sound, misc devices, interrupts, I/O registers, GPIO,
// chip, signals) and keeps its state under a lock of its own.
//
// Lock order. While holding its own lock a room takes only the locks named
// to its right, never the reverse:
//   module loader -> log   (held across dlopen, whose constructors register
//                           the parameters; never across init or exit)
//   procfs -> log
//   I2C -> trace, log, devsim
// The capture driver and sound release their own lock before they take the
// procfs lock. Every other lock (log, clock and trace, semaphores, barrier
// hook, memory, misc, interrupts, I/O, GPIO, chip, signals) is a leaf:
// nothing is called while it is held.
//
// No room holds its lock while module code runs (init and exit routines,
// /proc handlers, interrupt handlers, info-entry callbacks) or a test's
// barrier or register-read hook: those may call into any room. Two test
// hooks run under their room's lock, as the thing they stand for would: the
// I2C handler (a transfer holds the adapter) and the capture driver's
// unregister hook; both locks are recursive, and such a hook may call its
// own room and the leaf rooms only.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "../include/linux/proc_fs.h"

/* printk, for the rooms' own messages (the modules' declaration is in
 * linux/kernel.h, which the C++ side does not include). */
extern "C" int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The kernel's number readers (lib.cpp), which module parameters go through. */
extern "C" int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
extern "C" int kstrtoll(const char *s, unsigned int base, long long *res);
extern "C" int kstrtoul(const char *s, unsigned int base, unsigned long *res);
extern "C" int kstrtol(const char *s, unsigned int base, long *res);
extern "C" int kstrtouint(const char *s, unsigned int base, unsigned int *res);
extern "C" int kstrtoint(const char *s, unsigned int base, int *res);
extern "C" int kstrtou16(const char *s, unsigned int base, unsigned short *res);
extern "C" int kstrtos16(const char *s, unsigned int base, short *res);

namespace kshim
{

/* ---- log (printk.cpp) ---- */
void log_append(std::string_view text);
void log_reset();

/* ---- virtual clock and trace (time.cpp) ---- */
/* One I2C transfer in the open trace segment. */
void trace_xfer();
void time_reset();

/* ---- procfs (procfs.cpp) ----
 * The tree of entries. Everything below is called with proc_lock held. */
extern std::mutex proc_lock;

struct Node {
    proc_dir_entry e{};
    std::string name;
    bool dir = false;
};

constexpr int PAGE = 4096;

Node *proc_root();
Node *node_of(proc_dir_entry *e);
Node *proc_child(Node *dir, const std::string &name);
/* A new entry under parent; nullptr for an empty or nested name or one the
 * directory holds already. */
Node *proc_make(const char *name, mode_t mode, Node *parent);
/* Unlinks n from parent and frees it with everything below it. */
void proc_unlink(Node *parent, Node *n);
/* /proc/fcap, made on first use. */
Node *proc_fcap_dir();

/* ---- the other rooms' test-side defaults, for kshim_reset ---- */
void i2c_reset();
void fcap_reset();
void sync_reset();
void memory_reset();
void misc_reset();
void io_reset();
void irq_reset();
void gpio_reset();
void chip_reset();
void signal_reset();
void sound_reset();

} // namespace kshim
