// The capture driver (fcap_common) as far as the input modules meet it: its
// interface version, the registered input descriptors and its /proc/fcap
// directory, with the faults a test injects.
#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <vector>

#include "../host/kshim/kshim.h"
#include "kshim_internal.h"

namespace
{

/* Guards everything below; the unregister hook runs under it. */
std::recursive_mutex fcap_lock;

// Returned unchanged by fcap_drv_get_input_API_ver; kshim_fcap_set_api_version replaces it and
// fcap_reset puts FCAP_INPUT_API_VERSION back.
unsigned int fcap_api_version = FCAP_INPUT_API_VERSION;
int fcap_register_err;
// Countdown for fcap_create_proc_entry: the call that takes it from 1 to 0 returns null, and later
// calls succeed again. With 2, the first call succeeds (2 to 1) and the second fails (1 to 0); 0
// or a negative value never fails a call.
int fcap_proc_fail_nth;
// Descriptors in registration order. fcap_input_register does not check for duplicates, so they
// are kept; kshim_fcap_input reports the last one.
std::vector<vcap_input_desc *> fcap_inputs;
// Called by fcap_input_unregister with fcap_lock held, before the descriptor leaves the list; the
// recursive lock lets it call back into these functions.
kshim_fcap_hook fcap_unregister_hook;
void *fcap_unregister_ctx;

} // namespace

namespace kshim
{

void fcap_reset()
{
    std::lock_guard<std::recursive_mutex> g(fcap_lock);
    fcap_api_version = FCAP_INPUT_API_VERSION;
    fcap_register_err = 0;
    fcap_proc_fail_nth = 0;
    fcap_unregister_hook = nullptr;
    fcap_unregister_ctx = nullptr;
}

} // namespace kshim

extern "C" {

unsigned int fcap_drv_get_input_API_ver(void)
{
    std::lock_guard<std::recursive_mutex> g(fcap_lock);
    return fcap_api_version;
}

int fcap_input_register(struct vcap_input_desc *desc)
{
    std::lock_guard<std::recursive_mutex> g(fcap_lock);
    // The injected error is checked first, so it is returned even for a null descriptor, and
    // nothing is recorded.
    if (fcap_register_err)
        return fcap_register_err;
    if (!desc)
        return -EINVAL;
    fcap_inputs.push_back(desc);
    return 0;
}

int fcap_input_unregister(struct vcap_input_desc *desc)
{
    std::lock_guard<std::recursive_mutex> g(fcap_lock);
    auto it = std::find(fcap_inputs.begin(), fcap_inputs.end(), desc);
    // An unknown descriptor gives -EINVAL and the hook is not run.
    if (it == fcap_inputs.end())
        return -EINVAL;
    if (fcap_unregister_hook)
        fcap_unregister_hook(desc, fcap_unregister_ctx);
    it = std::find(fcap_inputs.begin(), fcap_inputs.end(),
                   desc); /* the hook may have changed the list */
    // If the hook already removed the descriptor nothing is erased, and the call still returns 0.
    if (it != fcap_inputs.end())
        fcap_inputs.erase(it);
    return 0;
}

struct proc_dir_entry *fcap_create_proc_entry(const char *name, mode_t mode,
                                              struct proc_dir_entry *parent)
{
    {
        std::lock_guard<std::recursive_mutex> g(fcap_lock);
        // The countdown is taken under fcap_lock, which is released before kshim::proc_lock is
        // taken, so this path never holds both locks at once.
        if (fcap_proc_fail_nth > 0 && --fcap_proc_fail_nth == 0)
            return nullptr;
    }
    std::lock_guard<std::mutex> g(kshim::proc_lock);
    // A null parent puts the entry in the directory kshim::proc_fcap_dir returns; if that is null,
    // the call returns null.
    kshim::Node *dir = parent ? kshim::node_of(parent) : kshim::proc_fcap_dir();
    kshim::Node *n = dir ? kshim::proc_make(name, mode, dir) : nullptr;
    return n ? &n->e : nullptr;
}

void fcap_remove_proc_entry(struct proc_dir_entry *parent, struct proc_dir_entry *entry)
{
    std::lock_guard<std::mutex> g(kshim::proc_lock);
    kshim::Node *dir = parent ? kshim::node_of(parent) : kshim::proc_fcap_dir();
    if (!dir || !entry)
        return;
    // Only a direct child of dir is removed; an entry elsewhere in the tree, or one already
    // removed, falls through to the warning.
    for (proc_dir_entry *c = dir->e.subdir; c; c = c->next)
        if (c == entry) {
            kshim::proc_unlink(dir, kshim::node_of(entry));
            return;
        }
    // entry is non-null here, so its name can be read for the level-4 warning.
    kshim::log_append(std::string("<4>fcap_remove_proc_entry: no entry ") + entry->name + "\n");
}

void kshim_fcap_set_api_version(unsigned int version)
{
    std::lock_guard<std::recursive_mutex> g(fcap_lock);
    fcap_api_version = version;
}

void kshim_fcap_fail_register(int err)
{
    std::lock_guard<std::recursive_mutex> g(fcap_lock);
    fcap_register_err = err;
}

void kshim_fcap_fail_proc_create(int nth)
{
    std::lock_guard<std::recursive_mutex> g(fcap_lock);
    fcap_proc_fail_nth = nth;
}

struct vcap_input_desc *kshim_fcap_input(void)
{
    std::lock_guard<std::recursive_mutex> g(fcap_lock);
    // The newest registration, or null when none is registered.
    return fcap_inputs.empty() ? nullptr : fcap_inputs.back();
}

void kshim_fcap_on_unregister(kshim_fcap_hook hook, void *ctx)
{
    std::lock_guard<std::recursive_mutex> g(fcap_lock);
    fcap_unregister_hook = hook;
    fcap_unregister_ctx = ctx;
}

} // extern "C"
