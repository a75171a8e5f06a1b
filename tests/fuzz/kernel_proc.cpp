// The kernel modules' write handlers as a user's "echo ... > /proc/..."
// reaches them, every module loaded once on the kernel shim: the first
// byte picks the file (or the watchdog device), the rest is what is
// written. The modules' I2C transfers are all acknowledged.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <kshim/kshim.h>
#include "scratch_root.h"

namespace
{

const char *const kModules[] = {KMOD_GPIOKEYS, KMOD_WDTDEV,  KMOD_WM8731, KMOD_MT9D111,
                                KMOD_MT9V136,  KMOD_SONYITS, KMOD_OV9710, KMOD_MT9M111,
                                KMOD_MT9M112,  KMOD_SONY3172};

/* The files written, in the order of the first byte; the last entry is
 * the watchdog device. */
const char *const kFiles[] = {
    "/proc/gpio",
    "/proc/asound/card0/wm8731/imode",
    "/proc/fcap/mt9d111/mode",
    "/proc/fcap/9v136/mode",
    "/proc/fcap/sony_its/mode",
    "/proc/fcap/sony_its/i2c",
    "/proc/fcap/OV9710/mode",
    "/proc/fcap/mt9m111/mode",
    "/proc/fcap/mt9m112/mode",
    "/proc/fcap/sony3172/mode",
    nullptr,
};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];

miscdevice *watchdog;
std::vector<kshim_module *> loaded;

int ack_all(i2c_msg *, int num, int, void *)
{
    return num;
}

/* At the end only, and last loaded first. */
void unload_modules()
{
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it)
        kshim_rmmod(*it);
    loaded.clear();
    kshim_reset();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::make_scratch_root("kernel_proc", {"/tmp", "/dev", "/sim"}, unload_modules);
    kshim_reset();
    kshim_i2c_set_handler(ack_all, nullptr);
    /* Loaded for good: a module unloaded would take its code, and the
     * coverage counters in it, away under the fuzzer. */
    for (const char *path : kModules) {
        kshim_module *m = nullptr;
        if (kshim_insmod(path, "", &m) != 0) {
            fprintf(stderr, "kernel_proc: cannot load %s:\n%s", path, kshim_log());
            abort();
        }
        loaded.push_back(m);
    }
    for (const char *f : kFiles)
        if (f && !kshim_proc_exists(f)) {
            fprintf(stderr, "kernel_proc: no %s\n", f);
            abort();
        }
    watchdog = kshim_misc_find(130);
    if (!watchdog || !watchdog->fops || !watchdog->fops->write)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *file = kFiles[data[0] % kFileCount];
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    kshim_log_clear();
    kshim_trace_clear();
    kshim_mmio_clear();
    if (file) {
        ssize_t r = kshim_proc_write(file, text, len);
        /* A handler takes at most what it was given. */
        if (r > (ssize_t)len)
            __builtin_trap();
        char buf[256];
        (void)kshim_proc_read(file, buf, sizeof buf, 0);
    } else {
        struct file fh {
        };
        loff_t pos = 0;
        ssize_t r = watchdog->fops->write(&fh, text, len, &pos);
        if (r > (ssize_t)len)
            __builtin_trap();
    }
    return 0;
}
