// The kernel library's string and number routines the modules use.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>

#include "kshim_internal.h"

namespace
{
/* The narrower readers: the wide one, then a range check. */
template <typename T> int kstrto_unsigned(const char *s, unsigned int base, T *res)
{
    // Parses with the 64-bit reader, then rejects values the target type cannot hold. On any error
    // `*res` is left unchanged. For example, with `T` = `unsigned short`, "70000" parses to 70000,
    // which is above 65535, so the result is -ERANGE.
    unsigned long long v;
    int r = kstrtoull(s, base, &v);
    if (r < 0)
        return r;
    if (v > std::numeric_limits<T>::max())
        return -ERANGE;
    *res = (T)v;
    return 0;
}
template <typename T> int kstrto_signed(const char *s, unsigned int base, T *res)
{
    // Same scheme on the signed side. With `T` = `short`, "-40000" parses to -40000, which is
    // below -32768, so the result is -ERANGE.
    long long v;
    int r = kstrtoll(s, base, &v);
    if (r < 0)
        return r;
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        return -ERANGE;
    *res = (T)v;
    return 0;
}
} // namespace

extern "C" {

/* The kernel's own readers, which the C library's are: callers check the end
 * pointer themselves, as in the kernel. */
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    // Unlike the kstrto readers, `strtoul` skips leading white space, accepts a sign and leaves
    // trailing text for the caller to see through `endp`.
    return strtoul(cp, endp, (int)base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
    return strtol(cp, endp, (int)base);
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    // Only one '+' is skipped. A '-' is not a digit, so "-1" stops before any digit and gives
    // -EINVAL.
    if (*s == '+')
        s++;
    if (base == 0 || base == 16) {
        // The "0x" prefix is taken only when a hex digit follows. For "0x" alone with base 0, the
        // base becomes 8, '0' is read, and 'x' is left over, which gives -EINVAL.
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && isxdigit((unsigned char)s[2])) {
            s += 2;
            base = 16;
        } else if (base == 0) {
            // With base 0, a leading '0' means octal: "017" reads as 15, and "0" alone reads as 0.
            base = s[0] == '0' ? 8 : 10;
        }
    }
    // Digits are only recognised up to 'f', so bases above 16 cannot be parsed and are refused.
    if (base < 2 || base > 16)
        return -EINVAL;
    unsigned long long v = 0;
    const char *digits = s;
    for (;; s++) {
        unsigned d;
        if (*s >= '0' && *s <= '9')
            d = (unsigned)(*s - '0');
        else if (*s >= 'a' && *s <= 'f')
            d = (unsigned)(*s - 'a' + 10);
        else if (*s >= 'A' && *s <= 'F')
            d = (unsigned)(*s - 'A' + 10);
        else
            break;
        if (d >= base)
            break;
        // Checked before the multiply: `v * base + d` fits exactly when `v <= (ULLONG_MAX - d) /
        // base` in integer division. So the check catches the overflow without ever computing the
        // overflowing value.
        if (v > (ULLONG_MAX - d) / base)
            return -ERANGE;
        v = v * base + d;
    }
    // No digit was read, as for "" or "+", so the input is invalid.
    if (s == digits)
        return -EINVAL;
    // One trailing newline is accepted, as text written to a file usually carries one: "12\n"
    // reads as 12. Anything else after the digits, such as "12 ", gives -EINVAL.
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *res = v;
    return 0;
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
    unsigned long long v;
    // The magnitude goes through `kstrtoull`, so that reader's '+' skip also applies after the
    // '-': "-+5" reads as -5.
    if (*s == '-') {
        int r = kstrtoull(s + 1, base, &v);
        if (r < 0)
            return r;
        // A magnitude of LLONG_MAX+1 is the only one beyond LLONG_MAX that is allowed, because it
        // is LLONG_MIN's. It is special-cased because negating it as a `long long` would overflow.
        if (v > (unsigned long long)LLONG_MAX + 1)
            return -ERANGE;
        *res = v == (unsigned long long)LLONG_MAX + 1 ? LLONG_MIN : -(long long)v;
        return 0;
    }
    int r = kstrtoull(s, base, &v);
    if (r < 0)
        return r;
    // A positive value must fit in `long long`: "9223372036854775808" gives -ERANGE.
    if (v > (unsigned long long)LLONG_MAX)
        return -ERANGE;
    *res = (long long)v;
    return 0;
}

// Each narrower reader instantiates a template, so base handling, the newline rule and error codes
// match the 64-bit readers exactly.
int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    return kstrto_unsigned(s, base, res);
}
int kstrtol(const char *s, unsigned int base, long *res)
{
    return kstrto_signed(s, base, res);
}
int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
    return kstrto_unsigned(s, base, res);
}
int kstrtoint(const char *s, unsigned int base, int *res)
{
    return kstrto_signed(s, base, res);
}
int kstrtou16(const char *s, unsigned int base, unsigned short *res)
{
    return kstrto_unsigned(s, base, res);
}
int kstrtos16(const char *s, unsigned int base, short *res)
{
    return kstrto_signed(s, base, res);
}

int strnicmp(const char *a, const char *b, size_t n)
{
    return strncasecmp(a, b, n);
}

// Returns `strlen(src)`, so a return value of `size` or more means the copy was cut short. For
// example, `size` 4 with "hello" stores "hel" plus the terminator and returns 5. With `size` 0
// nothing is written.
size_t strlcpy(char *dest, const char *src, size_t size)
{
    size_t len = strlen(src);
    if (size) {
        size_t n = len >= size ? size - 1 : len;
        memcpy(dest, src, n);
        dest[n] = '\0';
    }
    return len;
}

} // extern "C"
