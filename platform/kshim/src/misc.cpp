// Misc character devices: registration by minor number.
#include <algorithm>
#include <cerrno>
#include <vector>

#include "../host/kshim/kshim.h"
#include "../include/linux/miscdevice.h"
#include "kshim_internal.h"

namespace
{

/* Guards everything below. */
std::mutex misc_lock;

// Registered devices in registration order. The structures themselves belong to the callers.
std::vector<miscdevice *> misc_devices;
// While nonzero, `misc_register` returns this error and registers nothing.
int misc_register_err;

} // namespace

namespace kshim
{

void misc_reset()
{
    std::lock_guard<std::mutex> g(misc_lock);
    // Clears the injected error only; devices already registered stay in the list.
    misc_register_err = 0;
}

} // namespace kshim

extern "C" {

int misc_register(struct miscdevice *misc)
{
    std::lock_guard<std::mutex> g(misc_lock);
    if (misc_register_err)
        return misc_register_err;
    // Minors must be unique: a second device with the same minor gets -EBUSY.
    for (miscdevice *m : misc_devices)
        if (m->minor == misc->minor)
            return -EBUSY;
    misc_devices.push_back(misc);
    return 0;
}

int misc_deregister(struct miscdevice *misc)
{
    std::lock_guard<std::mutex> g(misc_lock);
    // Matched by pointer, not by minor: a device that was never registered gives -EINVAL.
    auto it = std::find(misc_devices.begin(), misc_devices.end(), misc);
    if (it == misc_devices.end())
        return -EINVAL;
    misc_devices.erase(it);
    return 0;
}

struct miscdevice *kshim_misc_find(int minor)
{
    std::lock_guard<std::mutex> g(misc_lock);
    // Returns the first device registered with this minor, or null.
    for (miscdevice *m : misc_devices)
        if (m->minor == minor)
            return m;
    return nullptr;
}

void kshim_misc_fail_register(int err)
{
    std::lock_guard<std::mutex> g(misc_lock);
    misc_register_err = err;
}

} // extern "C"
