// System V keys of a test process's own. Every test that makes shared
// memory, semaphores or message queues, or runs a program that does, takes
// its key base from here, so that tests running side by side (and the
// camera's own keys, 0x2000..0x3FFF) never meet. The blocks start at the
// CAM_IPC_KEY_BASE the runner sets (default 0x100000), CAM_IPC_KEY_BLOCKS
// of them (default and at most 4000), and each is claimed by a lock file
// named after its first key, in the lock folder of ports.h: the fuzz
// targets take theirs here too, and pc/vidora/tests/xvfb_lib.sh claims its
// scripts' blocks the same way.
//
// The daemons keep their objects when they end (a restart finds them
// again), so the process that claimed a block removes every object left in
// it as it exits: a run leaves nothing behind. A process that is killed
// cannot; the runner (scripts/test) sweeps its own range at the end.
#pragma once

#include "ports.h"

#include <cambase/base.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

namespace cam_test
{

namespace ipc_detail
{

constexpr long kBlock = 0x10000;

/* Whether no shared memory, semaphore or message queue has a key in
 * [first, first + kBlock): one left behind by another run is not ours to
 * take over. */
inline bool block_empty(long first)
{
    for (const char *kind : {"shm", "sem", "msg"}) {
        std::ifstream table(std::string("/proc/sysvipc/") + kind);
        std::string line;
        std::getline(table, line); /* the heading */
        for (long key; table >> key; std::getline(table, line))
            if (key >= first && key < first + kBlock)
                return false;
    }
    return true;
}

/* Removes every shared memory segment, semaphore set and message queue
 * whose key lies in [first, first + kBlock). Each table is read whole
 * before anything goes: the kernel's listing skips entries that follow one
 * removed while it is read. */
inline void remove_block_objects(long first)
{
    for (int pass = 0; pass < 5; pass++) {
        bool found = false;
        for (const char *kind : {"shm", "sem", "msg"}) {
            std::ifstream table(std::string("/proc/sysvipc/") + kind);
            std::string line;
            std::getline(table, line); /* the heading */
            std::vector<int> ids;
            long key;
            for (int id; table >> key >> id; std::getline(table, line))
                if (key >= first && key < first + kBlock)
                    ids.push_back(id);
            for (int id : ids) {
                found = true;
                if (kind[1] == 'h')
                    shmctl(id, IPC_RMID, nullptr);
                else if (kind[1] == 'e')
                    semctl(id, 0, IPC_RMID);
                else
                    msgctl(id, IPC_RMID, nullptr);
            }
        }
        if (!found)
            return;
    }
}

/* The block this process claimed, and the process (not a child forked
 * from it, which runs the same exit handlers) that cleans it up. */
inline long claimed_first = -1;
inline pid_t claimed_by = -1;

inline void remove_claimed_objects()
{
    if (claimed_first >= 0 && getpid() == claimed_by)
        remove_block_objects(claimed_first);
}

} // namespace ipc_detail

/* A block of 0x10000 keys per test process, above every fixed key a test
 * or the camera uses: one that no other test process holds and that holds
 * no object another left behind. Read once: the runner's CAM_IPC_KEY_BASE
 * is the start of the blocks, not this process's own. */
inline std::string ipc_key_base()
{
    static const long base = [] {
        const char *from = getenv("CAM_IPC_KEY_BASE");
        long long start;
        /* Above the first block, which holds the camera's own keys. */
        if (!from || cam_parse_int(from, ipc_detail::kBlock, 0x7fffffffL - ipc_detail::kBlock, 0,
                                   &start) != 0)
            start = 0x100000;
        long blocks = ports_detail::env_number("CAM_IPC_KEY_BLOCKS", 4000);
        if (blocks < 1 || blocks > 4000)
            blocks = 4000;
        blocks = std::min(blocks, (0x7fffffffL - (long)start) / ipc_detail::kBlock);
        for (long k = 0; k < blocks; k++) {
            long first = (long)start + (getpid() + k) % blocks * ipc_detail::kBlock;
            int fd = ports_detail::claim("ipc-" + std::to_string(first));
            if (fd < 0)
                continue;
            if (ipc_detail::block_empty(first)) {
                /* fd stays open: the claim lasts as long as the process */
                ipc_detail::claimed_first = first;
                ipc_detail::claimed_by = getpid();
                atexit(ipc_detail::remove_claimed_objects);
                return first;
            }
            close(fd);
        }
        return (long)start + getpid() % blocks * ipc_detail::kBlock;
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
