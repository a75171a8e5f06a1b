// The private root a fuzz target runs in: a new folder under $TMPDIR (or
// /tmp) named after the target and made CAM_ROOT, so that every fixed path
// of the code under test lands inside it. It holds the folders the target
// names and is removed when the program ends, after `before_removal` (what
// must be undone first, such as unloading modules) has run.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <sys/stat.h>

namespace fuzz
{

namespace detail
{
inline std::string root;
inline void (*before_removal)() = nullptr;
inline void remove_root()
{
    if (before_removal)
        before_removal();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
} // namespace detail

inline const std::string &scratch_root()
{
    return detail::root;
}

inline const std::string &make_scratch_root(const char *name,
                                            std::initializer_list<const char *> folders,
                                            void (*before_removal)() = nullptr)
{
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_" + name + "_XXXXXX";
    if (!mkdtemp(dir.data()))
        abort();
    detail::root = dir;
    detail::before_removal = before_removal;
    atexit(detail::remove_root);
    setenv("CAM_ROOT", dir.c_str(), 1);
    for (const char *f : folders)
        mkdir((dir + f).c_str(), 0755);
    return detail::root;
}

} // namespace fuzz
