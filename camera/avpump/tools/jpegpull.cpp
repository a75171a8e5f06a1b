// jpegpull: takes one picture from a running camera's JPEG push area, the way
// the web server's reader does, and writes it to a file.
//
//   jpegpull WIDTH FILE [TIMEOUT_MS]
//
// Attaches the area of WIDTH's size class, asks for a picture under the
// area's semaphore (state 2), waits until the media daemon has put one in
// place (state 0) and writes its bytes to FILE. Exit 0 with a picture, 1
// when none came within TIMEOUT_MS (default 3000), 2 on a usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <avpump/mjpegenc.h>
#include <cambase/base.h>
#include <nvram/nvram.h>
#include <spooklink/spooklink.h>

namespace
{

int usage()
{
    fprintf(stderr, "usage: jpegpull WIDTH FILE [TIMEOUT_MS]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    long long width = 0, timeout_ms = 3000;
    if (argc < 3 || argc > 4 || cam_parse_int(argv[1], 1, 100000, 10, &width) < 0 ||
        (argc == 4 && cam_parse_int(argv[3], 0, 3600000, 10, &timeout_ms) < 0))
        return usage();
    const JpegPushClass *cls = jpeg_push_class((int)width);
    if (!cls) {
        fprintf(stderr, "jpegpull: pictures %lld pixels wide have no push area\n", width);
        return 2;
    }
    int shmid = shmget(cam_ipc_key(cls->shm_key), 0, 0);
    if (shmid < 0) {
        fprintf(stderr, "jpegpull: no push area for width %lld (is the camera running?)\n", width);
        return 1;
    }
    void *a = shmat(shmid, nullptr, 0);
    int semid = sema_init(cls->sem_key);
    if (a == (void *)-1 || semid < 0) {
        fprintf(stderr, "jpegpull: cannot attach the push area: %s\n", strerror(errno));
        return 1;
    }
    auto *area = (uint8_t *)a;
    if (sema_p(semid) <= 0)
        return 1;
    spook_put_le32(area + JPEG_PUSH_LENGTH, 0);
    spook_put_le32(area + JPEG_PUSH_STATE, JPEG_PUSH_WAITING);
    sema_v(semid);

    struct timespec t0, now;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        std::string picture;
        bool bad = false;
        if (sema_p(semid) <= 0)
            return 1;
        if (spook_get_le32(area + JPEG_PUSH_STATE) == JPEG_PUSH_READY) {
            /* The length word decides how much is read: check it first. */
            uint32_t len = spook_get_le32(area + JPEG_PUSH_LENGTH);
            if (len == 0 || len > (uint32_t)cls->capacity)
                bad = true;
            else
                picture.assign((const char *)area + JPEG_PUSH_DATA, len);
        }
        sema_v(semid);
        if (bad) {
            fprintf(stderr, "jpegpull: the area holds no valid picture\n");
            return 1;
        }
        if (!picture.empty()) {
            FILE *f = fopen(argv[2], "wb");
            if (!f || fwrite(picture.data(), 1, picture.size(), f) != picture.size() ||
                fclose(f) != 0) {
                fprintf(stderr, "jpegpull: cannot write %s: %s\n", argv[2], strerror(errno));
                return 1;
            }
            printf("%zu bytes\n", picture.size());
            return 0;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        long ms = (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
        if (ms >= timeout_ms) {
            fprintf(stderr, "jpegpull: no picture within %lld ms\n", timeout_ms);
            return 1;
        }
        usleep(20000);
    }
}
