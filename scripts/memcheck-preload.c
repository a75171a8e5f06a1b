/* Loaded into every test that scripts/memcheck runs under valgrind.
 *
 * valgrind 3.19 cannot run the RDTSCP instruction, which the Highway
 * library (loaded by libavcodec through libjxl) runs while it loads, to
 * measure its timer's resolution: the test dies with SIGILL before main.
 * Nothing here uses that timer, so a fixed answer stands in for it. */
#include <stdint.h>

uint64_t hwy_timer_resolution(void) __asm__("_ZN3hwy8platform15TimerResolutionEv");

uint64_t hwy_timer_resolution(void)
{
    return 100;
}
