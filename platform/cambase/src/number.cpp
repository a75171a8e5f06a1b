// The one reader of integers from outside input: whole text, one base, a
// range, and no exception or locale anywhere on the way.
#include <cambase/base.h>

#include <charconv>
#include <climits>
#include <cstring>

std::optional<long long> cam_parse_int(std::string_view text, long long lo, long long hi, int base)
{
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    const bool hex_prefix = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (base == 0)
        base = hex_prefix ? 16 : 10;
    if (base == 16 && hex_prefix)
        text.remove_prefix(2);
    // from_chars would take a second '-' ("--5") and reads no '+'; a digit
    // must come first.
    if (text.empty() || text.front() == '-' || text.front() == '+')
        return std::nullopt;
    unsigned long long magnitude = 0;
    const char *end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, magnitude, base);
    if (ec != std::errc() || stop != end)
        return std::nullopt;
    long long value;
    if (!negative) {
        if (magnitude > static_cast<unsigned long long>(LLONG_MAX))
            return std::nullopt;
        value = static_cast<long long>(magnitude);
    } else {
        if (magnitude > static_cast<unsigned long long>(LLONG_MAX) + 1)
            return std::nullopt;
        value = magnitude == static_cast<unsigned long long>(LLONG_MAX) + 1
                    ? LLONG_MIN
                    : -static_cast<long long>(magnitude);
    }
    if (value < lo || value > hi)
        return std::nullopt;
    return value;
}

extern "C" int cam_parse_int(const char *text, long long lo, long long hi, int base, long long *out)
{
    if (!text)
        return -1;
    auto v = cam_parse_int(std::string_view(text, strlen(text)), lo, hi, base);
    if (!v)
        return -1;
    *out = *v;
    return 0;
}
