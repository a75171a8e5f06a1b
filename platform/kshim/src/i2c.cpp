// I2C: the platform's transfer routine, passed to the simulated bus
// /dev/i2c-0 or to a test's handler, and counted.
#include <cerrno>
#include <fcntl.h>

#include <devsim/devsim.h>
#include <devsim/i2c_platform.h>

#include "../host/kshim/kshim.h"
#include "../include/asm/arch/dorv_i2c.h"
#include "kshim_internal.h"

namespace
{

/* Guards everything below and is held through a transfer, as the adapter's
 * lock is: transfers reach the bus or the handler one at a time. Recursive
 * so that a handler may look at the counters. */
std::recursive_mutex i2c_lock;

unsigned long i2c_calls;
unsigned long long i2c_bus_args;
kshim_i2c_handler i2c_handler;
void *i2c_handler_ctx;
int i2c_fd = -1;

int bus_transfer(i2c_msg *msgs, int num, int bus_arg)
{
    if (i2c_fd < 0)
        i2c_fd = dev_open("/dev/i2c-0", O_RDWR);
    if (i2c_fd < 0)
        return -ENODEV;
    for (int i = 0; i < num; i++) {
        bool rd = msgs[i].flags & I2C_M_RD;
        i2c_platform_msg m{};
        m.addr = (uint8_t)((msgs[i].addr << 1) | (rd ? 1 : 0));
        m.flags = rd ? I2C_PLATFORM_READ : 0;
        m.len = msgs[i].len;
        m.buf = msgs[i].buf;
        m.arg = (uint32_t)bus_arg;
        if (dev_ioctl(i2c_fd, I2C_PLATFORM_XFER, &m) < 0)
            return errno ? -errno : -EIO;
    }
    return num;
}

} // namespace

namespace kshim
{

void i2c_reset()
{
    std::lock_guard<std::recursive_mutex> g(i2c_lock);
    i2c_calls = 0;
    i2c_bus_args = 0;
    i2c_handler = nullptr;
    i2c_handler_ctx = nullptr;
    if (i2c_fd >= 0)
        dev_close(i2c_fd);
    i2c_fd = -1;
}

} // namespace kshim

extern "C" {

int DORV_i2c_xfer(struct i2c_msg *msgs, int num, int bus_arg)
{
    std::lock_guard<std::recursive_mutex> g(i2c_lock);
    i2c_calls++;
    kshim::trace_xfer();
    if (bus_arg >= 0 && bus_arg < 64)
        i2c_bus_args |= 1ull << bus_arg;
    if (!msgs || num <= 0)
        return -EINVAL;
    if (i2c_handler)
        return i2c_handler(msgs, num, bus_arg, i2c_handler_ctx);
    return bus_transfer(msgs, num, bus_arg);
}

void kshim_i2c_set_handler(kshim_i2c_handler handler, void *ctx)
{
    std::lock_guard<std::recursive_mutex> g(i2c_lock);
    i2c_handler = handler;
    i2c_handler_ctx = ctx;
}

unsigned long kshim_i2c_calls(void)
{
    std::lock_guard<std::recursive_mutex> g(i2c_lock);
    return i2c_calls;
}

unsigned long long kshim_i2c_bus_args(void)
{
    std::lock_guard<std::recursive_mutex> g(i2c_lock);
    return i2c_bus_args;
}

} // extern "C"
