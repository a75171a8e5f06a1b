// The test side's one reset: every room back to its defaults.
#include "../host/kshim/kshim.h"
#include "kshim_internal.h"

extern "C" void kshim_reset(void)
{
    kshim::log_reset();
    kshim::time_reset();
    kshim::i2c_reset();
    kshim::fcap_reset();
    kshim::sync_reset();
    kshim::chip_reset();
    kshim::memory_reset();
    kshim::misc_reset();
    kshim::io_reset();
    kshim::irq_reset();
    kshim::gpio_reset();
    kshim::signal_reset();
    kshim::sound_reset();
}
