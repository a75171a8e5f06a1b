// The one reader of integers from outside input: whole text, one base, a
// range, and no exception or locale anywhere on the way.
#include <cambase/base.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <vector>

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
    else if (base == CAM_BASE_PREFIXED)
        base = hex_prefix ? 16 : text.size() > 1 && text[0] == '0' ? 8 : 10;
    if (base < 2 || base > 36)
        return std::nullopt;
    // A sign on a number that cannot be negative ("-0") is not one of its
    // spellings.
    if (negative && lo >= 0)
        return std::nullopt;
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

std::string_view cam_trim_line_end(std::string_view text)
{
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

std::optional<long long> cam_parse_int_prefix(std::string_view text, long long lo, long long hi,
                                              size_t *used)
{
    size_t at = std::min(text.size(), text.find_first_not_of(" \t\n\v\f\r"));
    const bool negative = at < text.size() && text[at] == '-';
    const size_t sign = at < text.size() && (text[at] == '-' || text[at] == '+') ? 1 : 0;
    size_t end = std::min(text.size(), text.find_first_not_of("0123456789", at + sign));
    if (end == at + sign)
        return std::nullopt;
    std::string_view digits = text.substr(at + sign, end - at - sign);
    // Only digits: a number the reader refuses is one past long long.
    auto v = cam_parse_int(digits, 0, LLONG_MAX);
    long long value = v ? (negative ? -*v : *v) : (negative ? LLONG_MIN : LLONG_MAX);
    if (used)
        *used = end;
    return std::clamp(value, lo, hi);
}

bool cam_parse_int_list(std::string_view text, char sep, long long lo, long long hi, long long *out,
                        int count)
{
    // Every number but the last ends at a separator; the last ends the text.
    // out is written only once the whole list has been read.
    std::vector<long long> read(count > 0 ? count : 0);
    size_t at = 0;
    for (int i = 0; i < count; i++) {
        const size_t end = i + 1 < count ? text.find(sep, at) : text.size();
        std::optional<long long> v;
        if (end != std::string_view::npos)
            v = cam_parse_int(text.substr(at, end - at), lo, hi);
        if (!v)
            return false;
        read[i] = *v;
        at = end + 1;
    }
    std::copy(read.begin(), read.end(), out);
    return true;
}

std::optional<int> cam_http_status(std::string_view line)
{
    if (line.substr(0, 5) != "HTTP/")
        return std::nullopt;
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos)
        return std::nullopt;
    const std::string_view rest = line.substr(sp + 1);
    if (rest.size() < 3 ||
        (rest.size() > 3 && rest[3] != ' ' && rest[3] != '\r' && rest[3] != '\n'))
        return std::nullopt;
    auto code = cam_parse_int(rest.substr(0, 3), 100, 999);
    if (!code)
        return std::nullopt;
    return static_cast<int>(*code);
}
