// System V keys of a test process's own. Every test that makes shared
// memory, semaphores or message queues, or runs a program that does, takes
// its key base from here, so that tests running side by side (and the
// camera's own keys, 0x2000..0x3FFF) never meet.
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace cam_test
{

/* A block of 0x10000 keys per test process, above every fixed key a test
 * or the camera uses. */
inline std::string ipc_key_base()
{
    return std::to_string(0x100000L + (long)(getpid() % 4000) * 0x10000L);
}

/* Points $CAM_IPC_KEY_BASE at this process's block, for the code under
 * test and every program it starts. */
inline void use_private_ipc_keys()
{
    setenv("CAM_IPC_KEY_BASE", ipc_key_base().c_str(), 1);
}

} // namespace cam_test
