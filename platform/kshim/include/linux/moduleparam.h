/* Module parameters. Each module_param() hands the variable to the shim
 * while the module is being loaded; the shim then applies "name=value"
 * arguments to it before the init routine runs. The variable's type is
 * checked against the declared parameter type at compile time. */
#ifndef KSHIM_LINUX_MODULEPARAM_H
#define KSHIM_LINUX_MODULEPARAM_H

#include "types.h"

enum kshim_param_type {
    KSHIM_PARAM_int,
    KSHIM_PARAM_uint,
    KSHIM_PARAM_short,
    KSHIM_PARAM_ushort,
    KSHIM_PARAM_long,
    KSHIM_PARAM_ulong,
    KSHIM_PARAM_charp,
    KSHIM_PARAM_bool,
};

#define KSHIM_PTYPE_int int
#define KSHIM_PTYPE_uint unsigned int
#define KSHIM_PTYPE_short short
#define KSHIM_PTYPE_ushort unsigned short
#define KSHIM_PTYPE_long long
#define KSHIM_PTYPE_ulong unsigned long
#define KSHIM_PTYPE_charp char *
#define KSHIM_PTYPE_bool int

#ifdef __cplusplus
extern "C" {
#endif

void kshim_param_register(const char *name, enum kshim_param_type type, void *var,
                          unsigned int perm);
void kshim_param_describe(const char *name, const char *text);
void kshim_modinfo(const char *tag, const char *value);

#ifdef __cplusplus
}
#endif

#define module_param(name, type, perm)                                                             \
    typedef char __kshim_param_check_##name                                                        \
        [__builtin_types_compatible_p(__typeof__(name), KSHIM_PTYPE_##type) ? 1 : -1];             \
    static void __attribute__((constructor)) __kshim_param_##name(void)                            \
    {                                                                                              \
        kshim_param_register(#name, KSHIM_PARAM_##type, &name, perm);                              \
    }

#define MODULE_PARM_DESC(name, text)                                                               \
    static void __attribute__((constructor(101))) __kshim_parm_desc_##name(void)                   \
    {                                                                                              \
        kshim_param_describe(#name, text);                                                         \
    }

#endif
