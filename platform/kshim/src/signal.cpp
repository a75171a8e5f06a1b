// Signals: sys_kill, traced, and delivered only to this process.
#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "../host/kshim/kshim.h"
#include "../include/linux/syscalls.h"
#include "kshim_internal.h"

namespace
{

/* Guards everything below. */
std::mutex signal_lock;

std::string kill_log;

} // namespace

namespace kshim
{

void signal_reset()
{
    std::lock_guard<std::mutex> g(signal_lock);
    kill_log.clear();
}

} // namespace kshim

extern "C" {

long sys_kill(int pid, int sig)
{
    {
        std::lock_guard<std::mutex> g(signal_lock);
        kill_log += "kill " + std::to_string(pid) + " " + std::to_string(sig) + "\n";
    }
    /* Only a process of our own: a stray pid must not reach the host. */
    if (pid <= 0 || pid != getpid())
        return -EPERM;
    return kill(pid, sig) < 0 ? -errno : 0;
}

const char *kshim_kill_trace(void)
{
    std::lock_guard<std::mutex> g(signal_lock);
    return kill_log.c_str();
}

} // extern "C"
