// Root prefix: with $CAM_ROOT set, every fixed path of the system lands under
// it, so a test runs the programs inside its own directory.
#include <cambase/base.h>

#include <cstdlib>
#include <cstring>

static const char *root_prefix()
{
    const char *root = getenv("CAM_ROOT");
    return (root && *root) ? root : nullptr;
}

extern "C" char *cam_path_buf(const char *path, char *out, size_t cap)
{
    if (!path || !out || cap == 0)
        return nullptr;
    const char *root = root_prefix();
    size_t rl = (root && path[0] == '/') ? strlen(root) : 0;
    size_t pl = strlen(path);
    if (rl + pl + 1 > cap)
        return nullptr;
    if (rl)
        memcpy(out, root, rl);
    memcpy(out + rl, path, pl + 1);
    return out;
}

std::string cam_path(std::string_view path)
{
    const char *root = root_prefix();
    if (!root || path.empty() || path[0] != '/')
        return std::string(path);
    std::string s(root);
    s.append(path);
    return s;
}
