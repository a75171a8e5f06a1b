/* Test-only, loaded into ptzhost with LD_PRELOAD: a pseudo-terminal keeps
 * the line speed a program sets but drops its parity bits, so this
 * interposed tcsetattr writes the parity asked for on one line ("none",
 * "even" or "odd") into a file the zoom-module simulator reads.
 *   PTZ_PARITY_TTY   the line (a link to the pseudo-terminal is fine)
 *   PTZ_PARITY_FILE  where the parity goes */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

int tcsetattr(int fd, int action, const struct termios *tio)
{
    static int (*real)(int, int, const struct termios *);
    if (!real)
        real = (int (*)(int, int, const struct termios *))dlsym(RTLD_NEXT, "tcsetattr");
    const char *tty = getenv("PTZ_PARITY_TTY");
    const char *file = getenv("PTZ_PARITY_FILE");
    if (tty && file && tio) {
        char link[64], target[PATH_MAX], want[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && realpath(tty, want)) {
            target[n] = '\0';
            if (strcmp(target, want) == 0) {
                FILE *f = fopen(file, "w");
                if (f) {
                    fputs(!(tio->c_cflag & PARENB)  ? "none\n"
                          : (tio->c_cflag & PARODD) ? "odd\n"
                                                    : "even\n",
                          f);
                    fclose(f);
                }
            }
        }
    }
    return real(fd, action, tio);
}
