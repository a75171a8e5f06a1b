// OmniVision sensors: ov7670, ov7725 and ov10620 at 0x42, ov9655 and ov9710
// at 0x60, 8-bit registers.
#include "i2c_access.h"
#include "sensor.h"

namespace {

// Each sensor gets a table with one value-initialised entry, and OV_DESC below points the
// descriptor at it through the id##_ops name.
const SensorOp ov7670_ops[] = {{}};
const SensorOp ov7725_ops[] = {{}};
const SensorOp ov10620_ops[] = {{}};
const SensorOp ov9655_ops[] = {{}};
const SensorOp ov9710_ops[] = {{}};

} // namespace

// Builds the exported C-linkage descriptor sensor_<id>. The name comes from the id, read and write
// come from the bus prefix's _read/_write pair, and ops come from <id>_ops. Open and close use the
// shared i2c bind pair, with no start hook and no eptz.
#define OV_DESC(id, bus)                                                                           \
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

// ov7670, ov7725 and ov10620 share the ov_0x42 bus pair, while ov9655 and ov9710 use ov_0x60.
OV_DESC(ov7670, ov_0x42)
OV_DESC(ov7725, ov_0x42)
OV_DESC(ov10620, ov_0x42)
OV_DESC(ov9655, ov_0x60)
OV_DESC(ov9710, ov_0x60)
