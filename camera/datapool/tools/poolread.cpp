// poolread: follows one stream of the data pool the way an outside consumer
// does, and prints one line per record so that a person (or a test) can see
// what the media daemon publishes.
//
//   poolread [-n COUNT] [-t SECONDS] [-w SECONDS] [-o FILE] NAME
//
// NAME is the stream's name ("v0" for profile 0). The stream is asked for data
// (state 1); with -w the reader then leaves it unread that long (the writer
// goes on and the ring wraps) and prints the stream's head as
//   ring first=<oldest item> next=<item to fill> used=<items in use>
// (first above 0: records have been dropped to make room). Records are taken
// in order from the oldest and each one printed as
//   record n=<seq> length=<bytes> key=<0|1> sec=<s> usec=<us> fourcc=<XVID|MJPG|H264>
//          count=<frame> crc=<crc32 of the frame> at=<offset in the data ring>
// with the frame bytes (without the 20-byte record header) appended to FILE.
// Ends after COUNT records (default 10; 0 with -w: the records the ring held
// after the wait) with status 0, or with 1 when the
// stream is missing, goes away or the time (default 10 s) runs out.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <zlib.h>

#include <cambase/base.h>
#include <datapool/datapool.h>

namespace
{

constexpr int RECORD_HEADER = 20;
constexpr int POLL_US = 5000;

uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

double now_s()
{
    return (double)cam_mono_ns() / 1e9;
}

void usage()
{
    fprintf(stderr, "usage: poolread [-n COUNT] [-t SECONDS] [-w SECONDS] [-o FILE] NAME\n");
}

/* Prints (and saves) one record; false when it is too short to be one. */
bool show(const shmdata_item &it, long at, int seq, FILE *out)
{
    if (it.length < RECORD_HEADER) {
        fprintf(stderr, "poolread: record %d is %d bytes, shorter than its header\n", seq,
                it.length);
        return false;
    }
    const uint8_t *h = it.data;
    const uint8_t *frame = h + RECORD_HEADER;
    uInt n = (uInt)(it.length - RECORD_HEADER);
    printf("record n=%d length=%u key=%u sec=%u usec=%u fourcc=%.4s count=%u crc=%08lx at=%ld\n",
           seq, (unsigned)n, get32(h), get32(h + 4), get32(h + 8), (const char *)h + 12,
           get32(h + 16), crc32(0L, frame, n), at);
    fflush(stdout);
    if (out && fwrite(frame, 1, n, out) != n)
        return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int count = 10;
    double limit = 10.0, unread = 0.0;
    const char *path = nullptr;
    for (int c; (c = getopt(argc, argv, "n:t:w:o:")) != -1;) {
        switch (c) {
        case 'n':
            /* A count that is not a whole number is refused like a negative one. */
            count = (int)cam_parse_int(optarg, 0, INT_MAX).value_or(-1);
            break;
        case 't':
            limit = atof(optarg);
            break;
        case 'w':
            unread = atof(optarg);
            break;
        case 'o':
            path = optarg;
            break;
        default:
            usage();
            return 2;
        }
    }
    if (optind + 1 != argc || strlen(argv[optind]) > 14 || count < 0 ||
        (count == 0 && unread <= 0)) {
        usage();
        return 2;
    }
    shmdata_desc desc = {};
    desc.kind = SHMDATA_DATA;
    strncpy(desc.name, argv[optind], sizeof desc.name - 1);

    FILE *out = nullptr;
    if (path && !(out = fopen(path, "wb"))) {
        fprintf(stderr, "poolread: %s: %s\n", path, strerror(errno));
        return 1;
    }
    static shmdata_ctx ctx;
    shmdata_pool pool = {};
    if (shmdata_init(&ctx) < 0)
        return 1;
    double end = now_s() + limit;
    int status = 1;
    while (shmdata_search(&ctx, &desc, &pool) != 1) {
        if (now_s() > end) {
            /* The factory camera publishes no pool: say so, rather than
             * leave the reader to guess at a fault. */
            fprintf(stderr,
                    "poolread: no stream %s: no profile of the camera publishes a data pool "
                    "stream of that name (the factory settings publish none)\n",
                    desc.name);
            goto out_exit;
        }
        usleep(50000);
    }
    if (shmdata_set_state(&ctx, &pool, SHMDATA_STATE_WANT) < 0)
        goto out_detach;
    if (unread > 0) {
        usleep((useconds_t)(unread * 1e6));
        end += unread;
        /* A fresh copy of the head. */
        if (shmdata_search(&ctx, &desc, &pool) != 1)
            goto out_detach;
        printf("ring first=%u next=%u used=%u\n", pool.first, pool.next, pool.used);
        fflush(stdout);
        if (count == 0)
            count = (int)pool.used;
    }
    {
        shmdata_item it = {};
        bool holding = false;
        int seq = 0;
        while (seq < count && now_s() < end) {
            int r;
            if (!holding) {
                r = shmdata_search_data(&ctx, &pool, &it);
                if (r == -2)
                    break;
                holding = r == 0;
            } else {
                r = shmdata_get_next_data(&ctx, &pool, &it);
                if (r < 0) {
                    /* Left behind by the ring: carry on after the last record. */
                    shmdata_release(&ctx, &pool, &it);
                    holding = false;
                    if (is_expired(&ctx, &pool))
                        break;
                    continue;
                }
            }
            if (r != 0) {
                usleep(POLL_US);
                continue;
            }
            long at = (long)(it.data - (ctx.stream[pool.entry] + pool.data_offset));
            if (!show(it, at, seq++, out))
                break;
        }
        if (holding)
            shmdata_release(&ctx, &pool, &it);
        if (seq == count)
            status = 0;
        else
            fprintf(stderr, "poolread: %d of %d records\n", seq, count);
    }
    shmdata_set_state(&ctx, &pool, SHMDATA_STATE_IDLE);
out_detach:
    shmdata_detach(&ctx, &pool);
out_exit:
    shmdata_exit(&ctx);
    if (out)
        fclose(out);
    return status;
}
