// audiopull: empties a running camera's audio push area the way the web
// server's reader does, and writes what it took to a file: the G.711 or
// G.726 bytes of the configured audio codec, in order.
//
//   audiopull FILE [SECONDS]
//
// Every 100 ms it takes the area's semaphore, copies the bytes in use,
// sets the count back to 0 and lets the semaphore go. Exit 0 when bytes
// came within SECONDS (default 5), 1 when none did or there is no area, 2
// on a usage error. The count lives in memory other processes may write:
// a count outside the area is reported and not followed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <avpump/audio.h>
#include <cambase/base.h>
#include <nvram/nvram.h>
#include <spooklink/spooklink.h>

namespace
{

int usage()
{
    fprintf(stderr, "usage: audiopull FILE [SECONDS]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3)
        return usage();
    char *end = nullptr;
    double seconds = argc == 3 ? strtod(argv[2], &end) : 5;
    if (argc == 3 && (*end || seconds <= 0 || seconds > 86400))
        return usage();
    int shmid = shmget(cam_ipc_key(AUDIO_PUSH_SHM_KEY), 0, 0);
    if (shmid < 0) {
        fprintf(stderr, "audiopull: no audio push area (is the camera running?)\n");
        return 1;
    }
    void *a = shmat(shmid, nullptr, 0);
    int semid = sema_init(AUDIO_PUSH_SEM_KEY);
    if (a == (void *)-1 || semid < 0) {
        fprintf(stderr, "audiopull: cannot attach the push area: %s\n", strerror(errno));
        return 1;
    }
    auto *area = (uint8_t *)a;
    FILE *out = fopen(argv[1], "wb");
    if (!out) {
        fprintf(stderr, "audiopull: cannot write %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    size_t total = 0;
    int64_t start = cam_mono_ms();
    while ((double)(cam_mono_ms() - start) < seconds * 1000) {
        std::string got;
        if (sema_p(semid) <= 0)
            break;
        int32_t count = (int32_t)spook_get_le32(area + AUDIO_PUSH_COUNT);
        bool bad = count < 0 || count > AUDIO_PUSH_CAPACITY;
        if (!bad && count > 0)
            got.assign((const char *)area + AUDIO_PUSH_DATA, (size_t)count);
        spook_put_le32(area + AUDIO_PUSH_COUNT, 0);
        sema_v(semid);
        if (bad)
            fprintf(stderr, "audiopull: the area's count %d is not a count; dropped\n", count);
        if (!got.empty() && fwrite(got.data(), 1, got.size(), out) != got.size()) {
            fprintf(stderr, "audiopull: cannot write %s: %s\n", argv[1], strerror(errno));
            fclose(out);
            return 1;
        }
        total += got.size();
        usleep(100000);
    }
    if (fclose(out) != 0) {
        fprintf(stderr, "audiopull: cannot write %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    shmdt(a);
    printf("%zu bytes\n", total);
    return total > 0 ? 0 : 1;
}
