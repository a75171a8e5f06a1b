// lumfeed: writes luminance samples "lum=%d" into a FIFO the way the media
// daemon's luminance sampling does (no line end, never blocking), so
// duskwatch can be run and tested without a camera picture.
//
//   lumfeed [-i MS] [-n COUNT] PIPE VALUE
//     PIPE   the FIFO, e.g. /tmp/icr_pipe (under $CAM_ROOT when it is set)
//     VALUE  a luminance, or @FILE: the luminance is read from FILE before
//            every sample, so the scene can change while lumfeed runs
//     -i MS  interval between samples (default 100)
//     -n N   stop after N samples (default: run until killed)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <time.h>
#include <unistd.h>

#include <cambase/base.h>
#include <camutil/camutil.h>

namespace
{

int usage()
{
    fprintf(stderr, "usage: lumfeed [-i MS] [-n COUNT] PIPE VALUE|@FILE\n");
    return 2;
}

/* The luminance to send now, or -1 when the file holds none. */
long current_value(const char *spec)
{
    if (spec[0] != '@')
        return (long)cam_parse_int(spec, 0, 1000000).value_or(-1);
    FILE *f = fopen(spec + 1, "r");
    if (!f)
        return -1;
    char buf[32] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    /* The file is usually written by echo: its line end is no part of it. */
    return (long)cam_parse_int(cam_trim_line_end({buf, n}), 0, 1000000).value_or(-1);
}

} // namespace

int main(int argc, char **argv)
{
    long long interval = 100, count = 0;
    int c;
    while ((c = getopt(argc, argv, "i:n:")) != -1) {
        if (c == 'i' && cam_parse_int(optarg, 1, 3600000, 10, &interval) == 0)
            continue;
        if (c == 'n' && cam_parse_int(optarg, 0, 1L << 30, 10, &count) == 0)
            continue;
        return usage();
    }
    if (argc - optind != 2)
        return usage();
    const char *pipe = argv[optind], *spec = argv[optind + 1];
    if (spec[0] != '@' && current_value(spec) < 0)
        return usage();
    for (long sent = 0; count == 0 || sent < count; sent++) {
        long v = current_value(spec);
        if (v >= 0) {
            char text[32];
            snprintf(text, sizeof text, "lum=%ld", v);
            fifo_write_text(pipe, text);
        }
        struct timespec ts = {interval / 1000, (interval % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
        }
    }
    return 0;
}
