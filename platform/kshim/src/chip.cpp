// The chip platform: its version and bus clock, set by a test.
#include "../host/kshim/kshim.h"
#include "../include/asm/arch/platform.h"
#include "kshim_internal.h"

namespace
{

/* Guards everything below. */
std::mutex chip_lock;

unsigned int chip_version = 4;
unsigned int ahb_clk = 100000000;

} // namespace

namespace kshim
{

void chip_reset()
{
    std::lock_guard<std::mutex> g(chip_lock);
    chip_version = 4;
    ahb_clk = 100000000;
}

} // namespace kshim

extern "C" {

unsigned int ft_get_version(void)
{
    std::lock_guard<std::mutex> g(chip_lock);
    return chip_version;
}

unsigned int ft_get_ahb_clk(void)
{
    std::lock_guard<std::mutex> g(chip_lock);
    return ahb_clk;
}

void kshim_set_chip_version(unsigned int version)
{
    std::lock_guard<std::mutex> g(chip_lock);
    chip_version = version;
}

void kshim_set_ahb_clk(unsigned int hz)
{
    std::lock_guard<std::mutex> g(chip_lock);
    ahb_clk = hz;
}

} // extern "C"
