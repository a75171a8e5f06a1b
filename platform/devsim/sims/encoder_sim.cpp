/*
 * Shared behaviour of the encoder simulators: opening checks the exact device path and the "open"
 * fault before counting an instance, and the refusal, fault and unknown-request helpers each log
 * one line, set errno and report failure the way the driver's ioctl would.
 */
#include "encoder_sim.h"

#include <cerrno>
#include <cstring>

#include <devsim/devsim.h>

int encoder_sim_open(const char *sim, const char *path, const char *device,
                     std::atomic<int> &instances)
{
    if (strcmp(path, device) != 0) {
        errno = ENODEV;
        return -1;
    }
    if (devsim_fault(sim, "open")) {
        devsim_log(sim, "open: fault, ENODEV");
        errno = ENODEV;
        return -1;
    }
    // The atomic pre-increment gives concurrent opens distinct numbers, starting at 1, so a
    // success is always positive and only -1 means failure.
    int id = ++instances;
    devsim_log(sim, "open enc=%d", id);
    return id;
}

int encoder_sim_refuse_setup(const char *sim, const char *what, uint32_t value)
{
    devsim_log(sim, "set-up refused: %s %u", what, value);
    errno = EINVAL;
    return -1;
}

int encoder_sim_refuse_frame(const char *sim, const char *noun, uint64_t n, const char *what,
                             long value)
{
    devsim_log(sim, "%s %llu refused: %s %ld", noun, (unsigned long long)n, what, value);
    errno = EINVAL;
    return -1;
}

bool encoder_sim_frame_fault(const char *sim, const char *noun, uint64_t n)
{
    if (!devsim_fault_poll(sim, "frame"))
        return false;
    devsim_log(sim, "%s %llu: fault, EIO", noun, (unsigned long long)n);
    errno = EIO;
    return true;
}

int encoder_sim_unknown_request(const char *sim, unsigned long request)
{
    devsim_log(sim, "request 0x%lX: ENOTTY", request);
    errno = ENOTTY;
    return -1;
}
