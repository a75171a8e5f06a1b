// What every bench program shares: the clock its figures are taken on and
// the reading of its number arguments, so that a mistyped argument stops
// the run with a message instead of running it with 0.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench
{

/* Microseconds on the clock every process of a run shares. */
inline int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* The whole number argv[i] gives, from lo to hi; fallback when there are
 * fewer arguments. Anything else (a word, a fraction, a number out of
 * bounds) ends the program with exit status 2 and a message naming the
 * argument and its bounds. */
inline long arg_number(int argc, char **argv, int i, const char *name, long lo, long hi,
                       long fallback)
{
    if (i >= argc)
        return fallback;
    const char *text = argv[i];
    char *end = nullptr;
    errno = 0;
    const long n = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || n < lo || n > hi) {
        const char *slash = strrchr(argv[0], '/');
        fprintf(stderr, "%s: %s must be a whole number from %ld to %ld, not \"%s\"\n",
                slash ? slash + 1 : argv[0], name, lo, hi, text);
        exit(2);
    }
    return n;
}

} // namespace bench
