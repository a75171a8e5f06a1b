// tw9910 video decoder at 0x8A, 8-bit registers.
#include "i2c_access.h"
#include "sensor.h"

namespace {

const SensorOp tw9910_ops[] = {{}};

} // namespace

extern "C" const SensorDesc sensor_tw9910 = {
    .name = "tw9910",
    .start = nullptr,
    .open = i2c_bind_open,
    .read = tw_0x8a_read,
    .write = tw_0x8a_write,
    .close = i2c_bind_close,
    .ops = tw9910_ops,
    .eptz = nullptr,
};
