// sony_its camera module: writes at 0xE2, reads through the capture
// driver's /proc file.
#include "i2c_access.h"
#include "sensor.h"

namespace
{

const SensorOp sony_its_ops[] = {{}};

} // namespace

SENSOR_I2C_DESC(sony_its, sony_its)
