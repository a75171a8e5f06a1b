/* Loadable modules: the module record, its reference count and the
 * module_init/module_exit entry points the shim's loader calls. */
#ifndef KSHIM_LINUX_MODULE_H
#define KSHIM_LINUX_MODULE_H

#include "types.h"
#include "init.h"
#include "moduleparam.h"

enum module_state {
    MODULE_STATE_LIVE,
    MODULE_STATE_COMING,
    MODULE_STATE_GOING,
};

struct module {
    enum module_state state;
    int refcount;
    char name[60];
};

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when a reference was taken, 0 while the module is going away. */
int try_module_get(struct module *mod);
void module_put(struct module *mod);
int module_refcount(struct module *mod);

#ifdef __cplusplus
}
#endif

/* The loader finds these three by name, whatever the module's visibility. */
#define __KSHIM_ENTRY __attribute__((visibility("default")))
#define THIS_MODULE (&__this_module)
extern struct module __this_module __KSHIM_ENTRY;

#define module_init(fn)                                                                            \
    struct module __this_module __KSHIM_ENTRY;                                                     \
    int init_module(void) __KSHIM_ENTRY __attribute__((alias(#fn)));
#define module_exit(fn) void cleanup_module(void) __KSHIM_ENTRY __attribute__((alias(#fn)));

#define __KSHIM_MODINFO(tag, value)                                                                \
    static void __attribute__((constructor(101))) __kshim_modinfo_##tag(void)                      \
    {                                                                                              \
        kshim_modinfo(#tag, value);                                                                \
    }
#define MODULE_LICENSE(text) __KSHIM_MODINFO(license, text)
#define MODULE_AUTHOR(text) __KSHIM_MODINFO(author, text)
#define MODULE_DESCRIPTION(text) __KSHIM_MODINFO(description, text)
#define MODULE_VERSION(text) __KSHIM_MODINFO(version, text)

/* Exported symbols are the module's only visible ones besides the entries. */
#define EXPORT_SYMBOL(sym) extern __typeof__(sym) sym __attribute__((visibility("default")))
#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)

#endif
