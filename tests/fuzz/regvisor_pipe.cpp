// regvisor's dispatcher of what a client writes to the world-writable sensor
// pipe, for every sensor the daemon drives, with the sensor's chip modelled
// on the simulated bus. The first byte chooses the sensor; the rest is one
// read of the pipe.
#include <devsim/devsim_i2c.h>
#include <regvisor/regvisor.h>
#include <nvram/nvram.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include "scratch_root.h"

namespace
{

struct Chip {
    const SensorDesc *sensor;
    unsigned addr;
    const char *model;
};

const Chip chips[] = {
    {&sensor_ov7670, 0x42, "plain8"},     {&sensor_ov7725, 0x42, "plain8"},
    {&sensor_ov10620, 0x42, "plain8"},    {&sensor_ov9655, 0x60, "plain8"},
    {&sensor_ov9710, 0x60, "ov9710"},     {&sensor_tw9910, 0x8A, "plain8"},
    {&sensor_mt9m131, 0x90, "word16"},    {&sensor_mt9m111, 0xBA, "word16"},
    {&sensor_mt9m112, 0x90, "word16"},    {&sensor_mt9d111, 0x90, "mt9d111"},
    {&sensor_sony_its, 0xE2, "sony_its"},
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* Every command tells of itself on stdout. */
    if (!freopen("/dev/null", "w", stdout))
        abort();
    const std::string &tmpl = fuzz::make_scratch_root("regvisor", {});
    /* The sensors' settling waits, made short. */
    setenv("CAM_TIME_SCALE", "0.0001", 1);
    for (const char *sub : {"/tmp", "/var", "/etc", "/proc", "/dev", "/sim"})
        mkdir((tmpl + sub).c_str(), 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const Chip &chip = chips[data[0] % (sizeof chips / sizeof chips[0])];
    if (i2c_sim_init(0, chip.addr, chip.model) < 0)
        abort();
    i2c_sim_clear_log(0);
    regvisor_exec_text(chip.sensor, reinterpret_cast<const char *>(data + 1), size - 1);
    regvisor_reset();
    return 0;
}
