// Micron sensors with 16-bit paged registers: mt9m131 (0x90, with its start
// hook and electronic PTZ), mt9m111 (0xBA), mt9m112 and mt9d111 (0x90).
#include "i2c_access.h"
#include "sensor.h"

namespace
{

const SensorOp mt9m131_ops[] = {{}};
const SensorOp mt9m111_ops[] = {{}};
const SensorOp mt9m112_ops[] = {{}};
const SensorOp mt9d111_ops[] = {{}};

} // namespace

SENSOR_I2C_DESC(mt9m131, mt_0x90)
SENSOR_I2C_DESC(mt9m111, mt_0xba)
SENSOR_I2C_DESC(mt9m112, mt_0x90)
SENSOR_I2C_DESC(mt9d111, mt_0x90)
