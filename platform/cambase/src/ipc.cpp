// System V helpers: keys offset for tests, stale segments recovered.
#include <cambase/base.h>

#include <cerrno>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <syslog.h>

extern "C" key_t cam_ipc_key(key_t k)
{
    const char *b = getenv("CAM_IPC_KEY_BASE");
    // The base comes from CAM_IPC_KEY_BASE, its radix chosen by prefix ("0x100" is hex, "010"
    // octal); an unset, unparsable or out-of-range value adds 0. For example, base "0x100" and k
    // 0x20 give key 0x120.
    const long long base =
        b ? cam_parse_int(b, INT32_MIN, INT32_MAX, CAM_BASE_PREFIXED).value_or(0) : 0;
    return (key_t)(k + base);
}

extern "C" int cam_shm_get(key_t key, size_t size, int mode, int *created)
{
    if (created)
        *created = 0;
    int id = shmget(key, size, mode & 0777);
    if (id >= 0) {
        struct shmid_ds ds;
        // The segment is reused only when its recorded size matches exactly. A larger one would be
        // accepted by shmget, so it is removed here.
        if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_segsz == size)
            return id;
        /* Left behind by an older run with another layout: replace it. */
        cam_syslog(LOG_DEBUG, "ipc: segment 0x%x has the wrong size, recreating", (unsigned)key);
        shmctl(id, IPC_RMID, nullptr);
    } else if (errno == EINVAL) {
        /* shmget refuses an existing segment smaller than size. */
        int old = shmget(key, 0, 0);
        if (old >= 0)
            shmctl(old, IPC_RMID, nullptr);
    }
    // IPC_EXCL shows whether this call made the segment. On EEXIST another process created it in
    // between, and it is opened instead.
    id = shmget(key, size, IPC_CREAT | IPC_EXCL | (mode & 0777));
    if (id < 0 && errno == EEXIST)
        id = shmget(key, size, mode & 0777);
    if (id >= 0 && created)
        *created = 1;
    return id;
}

extern "C" int cam_sem_get(key_t key, int nsems, int init)
{
    // Only the creator sets each semaphore to init. An existing set is opened with its current
    // values.
    int id = semget(key, nsems, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        for (int i = 0; i < nsems; i++) {
            union {
                int val;
            } arg = {init};
            semctl(id, i, SETVAL, arg);
        }
        return id;
    }
    if (errno != EEXIST)
        return -1;
    return semget(key, nsems, 0666);
}
