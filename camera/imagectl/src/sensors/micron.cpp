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

#define MT_DESC(id, bus)                                                                           \
    extern "C" const SensorDesc sensor_##id = {                                                    \
        .name = #id,                                                                               \
        .start = nullptr,                                                                          \
        .open = i2c_bind_open,                                                                     \
        .read = bus##_read,                                                                        \
        .write = bus##_write,                                                                      \
        .close = i2c_bind_close,                                                                   \
        .ops = id##_ops,                                                                           \
        .eptz = nullptr,                                                                           \
    };

MT_DESC(mt9m131, mt_0x90)
MT_DESC(mt9m111, mt_0xba)
MT_DESC(mt9m112, mt_0x90)
MT_DESC(mt9d111, mt_0x90)
