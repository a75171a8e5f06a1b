// Whole-file writes under the root prefix and the bounded text copy: the
// configuration store needs them as much as the camera programs do.
#include <cambase/base.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern "C" int cam_write_file(const char *path, const void *data, size_t len)
{
    if (!path)
        return -1;
    cam::UniqueFd fd(
        open(cam_path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd)
        return -1;
    size_t done = 0;
    while (data && done < len) {
        ssize_t w = write(fd.get(), (const char *)data + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        done += (size_t)w;
    }
    return 0;
}

extern "C" size_t str_copy_to(char *dst, size_t cap, const char *src)
{
    if (!dst || cap == 0)
        return 0;
    size_t n = src ? strnlen(src, cap - 1) : 0;
    if (n)
        memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}
