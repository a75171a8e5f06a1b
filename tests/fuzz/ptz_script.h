// The input of the PTZ plug-in targets: ptzhost's script lines, a zero byte,
// then the replies of the lines, each a length byte and that many bytes (a
// length past the end takes what is left). The private root they run in
// holds firmware images under /etc/ptz.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "scratch_root.h"

namespace fuzz
{

/* The replies after the script, taken one at a time. */
struct PtzReplies {
    const uint8_t *p = nullptr;
    size_t left = 0;

    /* The next reply's bytes, none once the replies are used up. */
    std::span<const uint8_t> next()
    {
        if (left == 0)
            return {};
        size_t n = std::min<size_t>(p[0], left - 1);
        std::span<const uint8_t> reply(p + 1, n);
        p += 1 + n;
        left -= 1 + n;
        return reply;
    }
};

/* Splits data at its first zero byte: the script before it, the replies
 * after it (none when there is no zero byte). */
inline std::string take_ptz_script(const uint8_t *data, size_t size, PtzReplies &replies)
{
    const uint8_t *zero = static_cast<const uint8_t *>(memchr(data, 0, size));
    replies = PtzReplies();
    if (zero) {
        replies.p = zero + 1;
        replies.left = size - (size_t)(zero - data) - 1;
    }
    return std::string(reinterpret_cast<const char *>(data), zero ? (size_t)(zero - data) : size);
}

/* The target's private root with a firmware image of each (name, size) in
 * /etc/ptz, its bytes counting up from 0; stdout goes to /dev/null, as the
 * plug-in and the host print every frame. */
inline void make_ptz_root(const char *target,
                          std::initializer_list<std::pair<const char *, int>> images)
{
    const std::string &root = make_scratch_root(target, {});
    std::filesystem::create_directories(root + "/etc/ptz");
    for (auto [name, size] : images) {
        FILE *f = fopen((root + "/etc/ptz/" + name).c_str(), "wb");
        if (!f)
            abort();
        for (int i = 0; i < size; i++)
            fputc(i & 0xFF, f);
        fclose(f);
    }
    if (!freopen("/dev/null", "w", stdout))
        abort();
}

/* Runs each line of script with run_line, passing over the lines whose first
 * word is one of skip: a script's pauses are real time, not waited here,
 * and each target names the commands its model of the port cannot stand
 * for. */
template <typename RunLine>
void run_ptz_script(const std::string &script, std::initializer_list<std::string_view> skip,
                    RunLine run_line)
{
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        bool skipped = false;
        for (std::string_view s : skip)
            skipped = skipped || first == s;
        if (!skipped)
            run_line(line);
    }
}

} // namespace fuzz
