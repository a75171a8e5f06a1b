// System V keys of a test process's own. Every test that makes shared
// memory, semaphores or message queues, or runs a program that does, takes
// its key base from here, so that tests running side by side (and the
// camera's own keys, 0x2000..0x3FFF) never meet.
#pragma once

#include "ports.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace cam_test
{

/* A block of 0x10000 keys per test process, above every fixed key a test
 * or the camera uses: one that no other test process holds (claimed as the
 * ports of ports.h are) and that holds no object another left behind. */
inline std::string ipc_key_base()
{
    static const long base = [] {
        const long blocks = 4000;
        for (long k = 0; k < blocks; k++) {
            long block = (getpid() + k) % blocks, first = 0x100000L + block * 0x10000L;
            int fd = ports_detail::claim("ipc-" + std::to_string(block));
            if (fd < 0)
                continue;
            bool empty = true;
            for (const char *kind : {"shm", "sem", "msg"}) {
                std::ifstream table(std::string("/proc/sysvipc/") + kind);
                std::string line;
                std::getline(table, line); /* the heading */
                for (long key; table >> key; std::getline(table, line))
                    empty = empty && (key < first || key >= first + 0x10000);
            }
            if (empty)
                return first; /* fd stays open: the claim lasts as long as the process */
            close(fd);
        }
        return 0x100000L + (long)(getpid() % blocks) * 0x10000L;
    }();
    return std::to_string(base);
}

/* Points $CAM_IPC_KEY_BASE at this process's block, for the code under
 * test and every program it starts. */
inline void use_private_ipc_keys()
{
    setenv("CAM_IPC_KEY_BASE", ipc_key_base().c_str(), 1);
}

} // namespace cam_test
