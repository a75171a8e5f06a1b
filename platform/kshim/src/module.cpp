// The module loader: insmod and rmmod of a module's shared object, its
// parameters and module information, and the module's reference count.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <list>
#include <map>
#include <vector>

#include "../host/kshim/kshim.h"
#include "../include/linux/module.h"
#include "kshim_internal.h"

namespace
{

// A module parameter as registered: `var` points at the module's own variable, and `type` decides
// how it is parsed and printed.
struct Param {
    std::string name;
    kshim_param_type type;
    void *var;
    unsigned int perm;
};

} // namespace

/* A loaded module. Its parameters, descriptions and information are
 * written only while it loads (under module_lock), then only read. */
struct kshim_module {
    std::string path;
    void *handle = nullptr;
    module *mod = nullptr;
    std::vector<Param> params;
    std::map<std::string, std::string> descs;
    std::map<std::string, std::string> info;
    // A `std::list`, so the strings do not move when more are added, keeping earlier `charp`
    // pointers valid.
    std::list<std::string> strings; /* text of charp parameters */
    // Taken from the optional `cleanup_module`; it stays null when the module has none.
    void (*exit_fn)(void) = nullptr;
};

namespace
{

/* Guards loading and every module's reference count and state. Recursive:
 * held across dlopen, whose constructors register the parameters. */
std::recursive_mutex module_lock;
// Set only around `dlopen`; registrations that arrive while it is null are dropped.
kshim_module *loading; /* the module whose constructors are running */

Param *find_param(kshim_module *m, const char *name)
{
    // A linear search by name returning the first match, so a later duplicate name is never
    // reached.
    for (Param &p : m->params)
        if (p.name == name)
            return &p;
    return nullptr;
}

int set_param(kshim_module *m, Param &p, const std::string &value)
{
    const char *s = value.c_str();
    if (p.type == KSHIM_PARAM_charp) {
        // The value is stored in the module, and the variable points at that copy. Earlier values
        // stay alive until the module is freed.
        m->strings.push_back(value);
        *(char **)p.var = m->strings.back().data();
        return 0;
    }
    if (p.type == KSHIM_PARAM_bool) {
        // Only these six exact spellings are accepted, and the value is stored as an `int`.
        if (value == "y" || value == "Y" || value == "1")
            *(int *)p.var = 1;
        else if (value == "n" || value == "N" || value == "0")
            *(int *)p.var = 0;
        else
            return -EINVAL;
        return 0;
    }
    /* As the kernel's param_set_* do: the whole value, in the parameter's
     * own type, or the module does not load. */
    int r;
    // Base 0 reads "0x10" as 16 and "010" as 8. Out-of-range values give -ERANGE and trailing text
    // gives -EINVAL; the variable is left unchanged on failure.
    switch (p.type) {
    case KSHIM_PARAM_int:
        r = kstrtoint(s, 0, (int *)p.var);
        break;
    case KSHIM_PARAM_short:
        r = kstrtos16(s, 0, (short *)p.var);
        break;
    case KSHIM_PARAM_long:
        r = kstrtol(s, 0, (long *)p.var);
        break;
    case KSHIM_PARAM_uint:
        r = kstrtouint(s, 0, (unsigned int *)p.var);
        break;
    case KSHIM_PARAM_ushort:
        r = kstrtou16(s, 0, (unsigned short *)p.var);
        break;
    case KSHIM_PARAM_ulong:
        r = kstrtoul(s, 0, (unsigned long *)p.var);
        break;
    default:
        r = -EINVAL;
    }
    // Reader results are normalised to 0 on success.
    return r < 0 ? r : 0;
}

int apply_args(kshim_module *m, const char *args)
{
    // Arguments are whitespace-separated "name=value" tokens; a null string means none.
    std::string all = args ? args : "";
    size_t i = 0;
    while (i < all.size()) {
        while (i < all.size() && isspace((unsigned char)all[i]))
            i++;
        size_t j = i;
        while (j < all.size() && !isspace((unsigned char)all[j]))
            j++;
        // Reached only when nothing but white space remains.
        if (j == i)
            break;
        std::string arg = all.substr(i, j - i);
        i = j;
        size_t eq = arg.find('=');
        std::string name = arg.substr(0, eq);
        Param *p = find_param(m, name.c_str());
        // A token without '=' is reported as unknown even if the name exists, so "debug" alone
        // fails. Processing stops at the first bad token, and tokens before it have already been
        // applied.
        if (!p || eq == std::string::npos) {
            std::string msg = "<3>";
            msg += m->path;
            msg += ": Unknown parameter `";
            msg += name;
            msg += "'\n";
            kshim::log_append(msg);
            return -EINVAL;
        }
        // The value is everything after the first '=': "a=b=c" sets parameter "a" to "b=c".
        if (int err = set_param(m, *p, arg.substr(eq + 1)); err < 0) {
            std::string msg = "<3>";
            msg += m->path;
            msg += ": `";
            msg += arg;
            msg += "' invalid for parameter `";
            msg += name;
            msg += "'\n";
            kshim::log_append(msg);
            return err;
        }
    }
    return 0;
}

void set_state(module *mod, enum module_state state)
{
    std::lock_guard<std::recursive_mutex> g(module_lock);
    mod->state = state;
}

} // namespace

extern "C" {

void kshim_param_register(const char *name, enum kshim_param_type type, void *var,
                          unsigned int perm)
{
    std::lock_guard<std::recursive_mutex> g(module_lock);
    // Registrations count only while a load is in progress, that is, from the module's
    // constructors run by `dlopen`.
    if (loading)
        loading->params.push_back({name, type, var, perm});
}

void kshim_param_describe(const char *name, const char *text)
{
    std::lock_guard<std::recursive_mutex> g(module_lock);
    if (loading)
        loading->descs[name] = text;
}

void kshim_modinfo(const char *tag, const char *value)
{
    std::lock_guard<std::recursive_mutex> g(module_lock);
    if (loading)
        loading->info[tag] = value;
}

int try_module_get(struct module *mod)
{
    std::lock_guard<std::recursive_mutex> g(module_lock);
    // A null module always succeeds and counts nothing.
    if (!mod)
        return 1;
    // Refused once `kshim_rmmod` has marked the module GOING.
    if (mod->state == MODULE_STATE_GOING)
        return 0;
    mod->refcount++;
    return 1;
}

void module_put(struct module *mod)
{
    std::lock_guard<std::recursive_mutex> g(module_lock);
    // The count never drops below zero; a put without a matching get is ignored.
    if (mod && mod->refcount > 0)
        mod->refcount--;
}

int module_refcount(struct module *mod)
{
    std::lock_guard<std::recursive_mutex> g(module_lock);
    return mod ? mod->refcount : 0;
}

int kshim_insmod(const char *path, const char *args, kshim_module **out)
{
    if (out)
        *out = nullptr;
    // `m` is freed on every failure path and handed to the caller only on success.
    kshim_module *m = new kshim_module;
    m->path = path ? path : "";
    {
        std::lock_guard<std::recursive_mutex> g(module_lock);
        // `loading` makes the constructors run by `dlopen` register into `m`. The mutex is
        // recursive because those registrations lock it again on the same thread.
        loading = m;
        // `RTLD_NOW` makes an unresolved symbol fail here rather than at first call. `RTLD_LOCAL`
        // keeps the module's symbols out of global lookup.
        m->handle = dlopen(m->path.c_str(), RTLD_NOW | RTLD_LOCAL);
        loading = nullptr;
    }
    if (!m->handle) {
        printk("<3>insmod: %s\n", dlerror());
        delete m;
        return -ENOEXEC;
    }
    // `init_module` and `__this_module` are required; `cleanup_module` is optional.
    auto init = (int (*)(void))dlsym(m->handle, "init_module");
    m->exit_fn = (void (*)(void))dlsym(m->handle, "cleanup_module");
    m->mod = (module *)dlsym(m->handle, "__this_module");
    if (!init || !m->mod) {
        printk("<3>insmod: %s has no init_module\n", m->path.c_str());
        dlclose(m->handle);
        delete m;
        return -ENOEXEC;
    }
    // Parameters are applied before `init_module`, so init sees them. A bad argument means init
    // never runs.
    int r = apply_args(m, args);
    if (r == 0) {
        const char *base = strrchr(m->path.c_str(), '/');
        // The name is the path's last component, truncated to fit: "/lib/m/fcap.so" gives
        // "fcap.so".
        snprintf(m->mod->name, sizeof m->mod->name, "%s", base ? base + 1 : m->path.c_str());
        set_state(m->mod, MODULE_STATE_COMING);
        /* The module's own code: no lock of ours is held. */
        r = init();
        // The state becomes LIVE whatever init returned. On failure the module is unloaded just
        // below without `cleanup_module`.
        set_state(m->mod, MODULE_STATE_LIVE);
    }
    if (r != 0) {
        dlclose(m->handle);
        delete m;
        return r;
    }
    // Only a successful load yields the handle that `kshim_rmmod` needs.
    if (out)
        *out = m;
    return 0;
}

int kshim_rmmod(kshim_module *m)
{
    if (!m)
        return -EINVAL;
    {
        std::lock_guard<std::recursive_mutex> g(module_lock);
        // The count check and the GOING mark happen under one lock, so no `try_module_get` can
        // succeed in between. A module with references returns -EBUSY and stays loaded.
        if (m->mod->refcount > 0)
            return -EBUSY;
        m->mod->state = MODULE_STATE_GOING;
    }
    // The module's exit code runs without our lock, like its init.
    if (m->exit_fn)
        m->exit_fn();
    // After this, `m`, its `module` and its parameter variables are gone.
    dlclose(m->handle);
    delete m;
    return 0;
}

const char *kshim_modinfo_get(kshim_module *m, const char *tag)
{
    // Returns null for an unknown tag; the string lives until the module is removed.
    auto it = m->info.find(tag);
    return it == m->info.end() ? nullptr : it->second.c_str();
}

const char *kshim_param_value(kshim_module *m, const char *name, char *buf, size_t cap)
{
    Param *p = find_param(m, name);
    // An unknown name or a zero capacity gives null and leaves `buf` untouched.
    if (!p || !cap)
        return nullptr;
    switch (p->type) {
    case KSHIM_PARAM_int:
    case KSHIM_PARAM_bool:
        // A `bool` is stored as an `int`, so it prints as 0 or 1.
        snprintf(buf, cap, "%d", *(int *)p->var);
        break;
    case KSHIM_PARAM_uint:
        snprintf(buf, cap, "%u", *(unsigned int *)p->var);
        break;
    case KSHIM_PARAM_short:
        snprintf(buf, cap, "%d", *(short *)p->var);
        break;
    case KSHIM_PARAM_ushort:
        snprintf(buf, cap, "%u", *(unsigned short *)p->var);
        break;
    case KSHIM_PARAM_long:
        snprintf(buf, cap, "%ld", *(long *)p->var);
        break;
    case KSHIM_PARAM_ulong:
        snprintf(buf, cap, "%lu", *(unsigned long *)p->var);
        break;
    case KSHIM_PARAM_charp:
        // A `charp` never set prints as "(null)".
        snprintf(buf, cap, "%s", *(char **)p->var ? *(char **)p->var : "(null)");
        break;
    }
    return buf;
}

const char *kshim_param_text(kshim_module *m, const char *name)
{
    auto it = m->descs.find(name);
    return it == m->descs.end() ? nullptr : it->second.c_str();
}

int kshim_param_perm(kshim_module *m, const char *name)
{
    Param *p = find_param(m, name);
    // -1 marks an unknown parameter, since permissions are never negative.
    return p ? (int)p->perm : -1;
}

int kshim_module_refs(kshim_module *m)
{
    return module_refcount(m->mod);
}

void *kshim_module_symbol(kshim_module *m, const char *name)
{
    // A null module gives null; otherwise the symbol is looked up in the module's own object only.
    return m ? dlsym(m->handle, name) : nullptr;
}

} // extern "C"
