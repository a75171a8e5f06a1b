// linemix: sets the audio input of the codec from the shell. Each option is
// carried out at once by writing one command number into the codec
// driver's control file.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include <cambase/base.h>

namespace
{

const char *const IMODE = "/proc/asound/card0/wm8731/imode";

/* The codec's command numbers (see the driver's imode file). */
enum {
    SELECT_MIC = 0,
    SELECT_LINE = 1,
    MIC_BOOST_ON = 2,
    MIC_BOOST_OFF = 3,
    MIC_MUTE = 4,
    MIC_UNMUTE = 5,
    LINE_MUTE = 6,
    LINE_UNMUTE = 7,
    INPUT_GAIN = 1000, /* plus 0 to 100 */
    OUTPUT_GAIN = 2000 /* plus 1 to 100 */
};

/* The number is ours, never the user's text, and the path is quoted as one
 * word (a root may hold blanks or ';'): the line stays a constant shape. */
void send_command(int number)
{
    std::string line = "echo " + std::to_string(number) + " > " + cam_path_quoted(IMODE);
    run_shell(line.c_str());
}

/* The usage on -h, and on a mistake, which ends with status 1 so that a
 * script learns that nothing (or not all it asked) was set. */
int usage(int status)
{
    printf("USAGE: linemix [options | -h]\n\t OPTIONS\n\t\t -r Adjust input source : line or "
           "mic\n\t\t -g Line input gain 0~100\n\t\t -X MIC boost : 0 20\n\t\t -L Line-in mute : "
           "0 1\n\t\t -M Mic-in mute : 0 1");
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    int opt;
    while ((opt = getopt(argc, argv, "v:r:g:X:M:L:h")) != -1) {
        /* Every option but -r takes a whole number; anything else stops with
         * the usage, like an unknown option. */
        long long n = 0;
        if (strchr("XMLgv", opt) && cam_parse_int(optarg, LLONG_MIN, LLONG_MAX, 10, &n) != 0) {
            fprintf(stderr, "linemix: -%c needs a whole number, not \"%s\"\n", opt, optarg);
            return usage(1);
        }
        switch (opt) {
        case 'r':
            send_command(strcasecmp(optarg, "line") == 0 ? SELECT_LINE : SELECT_MIC);
            break;
        case 'X':
            send_command(n > 0 ? MIC_BOOST_ON : MIC_BOOST_OFF);
            break;
        case 'M':
            send_command(n ? MIC_MUTE : MIC_UNMUTE);
            break;
        case 'L':
            send_command(n ? LINE_MUTE : LINE_UNMUTE);
            break;
        case 'g':
            send_command(INPUT_GAIN + (int)std::clamp(n, 0LL, 100LL));
            break;
        case 'v':
            /* 0 and 1 both give the lowest volume. */
            send_command(OUTPUT_GAIN + (int)std::clamp(n, 1LL, 100LL));
            break;
        case 'h':
            return usage(0);
        default: /* getopt has said what was wrong */
            return usage(1);
        }
    }
    return 0;
}
