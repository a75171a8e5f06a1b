// Whole-file writes under the root prefix and the bounded text copy (the
// configuration store needs them as much as the camera programs do), and the
// standard descriptors of a starting daemon.
#include <cambase/base.h>

#include <cerrno>
#include <csignal>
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

extern "C" void cam_on_stop_signals(void (*handler)(int))
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

extern "C" void std_fds_open(void)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        /* /dev/null is the host's own, not a device of the camera's model,
         * so it is not placed under the root prefix. The lowest free number
         * is fd itself: the open lands in place. */
        int n = open("/dev/null", O_RDWR);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
}
