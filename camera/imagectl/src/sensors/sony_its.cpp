// sony_its camera module: writes at 0xE2, reads through the capture
// driver's /proc file.
#include "i2c_access.h"
#include "sensor.h"

namespace
{

const SensorOp sony_its_ops[] = {{}};

} // namespace

extern "C" const SensorDesc sensor_sony_its = {
    .name = "sony_its",
    .start = nullptr,
    .open = i2c_bind_open,
    .read = sony_its_read,
    .write = sony_its_write,
    .close = i2c_bind_close,
    .ops = sony_its_ops,
    .eptz = nullptr,
};
