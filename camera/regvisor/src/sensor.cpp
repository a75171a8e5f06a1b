// The registry of image sources, the lookups by name, and the handler shapes
// that the operation tables share.
#include <regvisor/sensor.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <strings.h>

#include <cambase/base.h>
#include <nvram/nvram.h>

// The registry ends with nullptr, which every lookup walks to. A new sensor must go before that
// entry. Names match without regard to case, and the first match wins, so a duplicate name hides
// any later entry.
const SensorDesc *const sensor_registry[] = {
    &sensor_ov7670,  &sensor_ov7725,  &sensor_ov10620,  &sensor_ov9655,
    &sensor_ov9710,  &sensor_tw9910,  &sensor_mt9m131,  &sensor_mt9m111,
    &sensor_mt9m112, &sensor_mt9d111, &sensor_sony_its, nullptr,
};

extern "C" const SensorDesc *sensor_find_by_name(const char *name)
{
    if (!name)
        return nullptr;
    for (const SensorDesc *const *d = sensor_registry; *d; d++)
        if (!strcasecmp((*d)->name, name))
            return *d;
    return nullptr;
}

extern "C" const SensorDesc *sensor_find(void)
{
    char name[128];
    // The configured name is copied into a 128-byte buffer before the lookup, so a longer name is
    // cut short by snprintf.
    snprintf(name, sizeof name, "%s", nvram_safe_get("Properties.ImageSource.Sensor"));
    return sensor_find_by_name(name);
}

extern "C" const SensorOp *sensor_find_op(const SensorDesc *desc, const char *name)
{
    if (!desc || !name || !desc->ops)
        return nullptr;
    // Operation tables end with an empty row whose name is null, which stops this walk. The EPTZ
    // tables below end the same way.
    for (const SensorOp *op = desc->ops; op->name; op++)
        if (!strcasecmp(op->name, name))
            return op;
    return nullptr;
}

extern "C" const EptzOp *sensor_find_eptz(const SensorDesc *desc, const char *name)
{
    if (!desc || !name || !desc->eptz)
        return nullptr;
    for (const EptzOp *op = desc->eptz; op->name; op++)
        if (!strcasecmp(op->name, name))
            return op;
    return nullptr;
}

/* ---- value maps ---- */

namespace
{

int map_index(const SensorDesc *d, const SensorValueMap *m)
{
    int reg = 0;
    if (d->read(m->reg, &reg) < 0)
        return -1;
    // Returns the first entry whose masked bits equal the register's masked bits. A failed read,
    // or a register value that is in no entry, gives -1.
    for (int i = 0; i < m->count; i++)
        if ((m->values[i] & m->mask) == (reg & m->mask))
            return i;
    return -1;
}

} // namespace

extern "C" int sensor_map_set(const SensorDesc *d, const SensorValueMap *m, int value)
{
    /* Clamped: a negative value from the pipe would index before the map. */
    int v = std::clamp(value, 0, 99);
    // Example with an 11-entry map: value 50 gives 50 * 11 / 100 = 5, so values[5]. Value 99 gives
    // 10, the last entry. The write's result is not checked, and 0 is always returned.
    d->write(m->reg, m->values[v * m->count / 100]);
    return 0;
}

extern "C" int sensor_map_get(const SensorDesc *d, const SensorValueMap *m, int *value)
{
    int i = map_index(d, m);
    if (i < 0)
        return -1;
    *value = i * 100 / m->count;
    return 0;
}

extern "C" int sensor_map_inc(const SensorDesc *d, const SensorValueMap *m)
{
    int i = map_index(d, m);
    // At the last entry, or when the register matches no entry, nothing is written. The step still
    // reports success.
    if (i >= 0 && i + 1 < m->count)
        d->write(m->reg, m->values[i + 1]);
    return 0;
}

extern "C" int sensor_map_dec(const SensorDesc *d, const SensorValueMap *m)
{
    int i = map_index(d, m);
    if (i >= 1)
        d->write(m->reg, m->values[i - 1]);
    return 0;
}

extern "C" int sensor_number(const char *text)
{
    if (!text)
        return 0;
    // Text that does not start with a number reads as 0, as a null pointer does.
    return (int)cam_parse_int_prefix(text, INT_MIN, INT_MAX).value_or(0);
}

/* ---- flags and fixed programmes ---- */

extern "C" int sensor_flag_set(const SensorDesc *d, const SensorFlag *f, int value)
{
    int reg = 0;
    if (d->read(f->reg, &reg) < 0)
        return 0; /* nothing sane to write back */
    // The request is XORed with inverted. On an inverted flag, value 1 clears the bits and value 0
    // sets them.
    bool on = (value != 0) != (f->inverted != 0);
    d->write(f->reg, on ? (reg | f->bits) : (reg & ~f->bits));
    return 0;
}

extern "C" int sensor_flag_get(const SensorDesc *d, const SensorFlag *f, int *value)
{
    int reg = 0;
    if (d->read(f->reg, &reg) < 0)
        return -1;
    // Reports 1 when any bit of the flag is set, or when none is set on an inverted flag.
    bool set = (reg & f->bits) != 0; /* any of its bits */
    *value = set != (f->inverted != 0) ? 1 : 0;
    return 0;
}

extern "C" int sensor_write_list(const SensorDesc *d, const SensorRegValue *list, size_t count)
{
    // Writes go out in list order, so a page selection inside a list applies to the entries after
    // it. Write results are ignored.
    for (size_t i = 0; i < count; i++)
        d->write(list[i].reg, list[i].value);
    return 0;
}
