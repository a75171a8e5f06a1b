// The replies of the pan/tilt head with the 10x zoom module as its plug-in
// reads them: the head's frames on one line, the zoom module's (0xA0 ...
// 0xAF) on the other, in the serial autodetect, the axis and lens queries
// and the moves, driven by ptzhost's script lines.
// Input: script lines, a zero byte, then the replies: each write to either
// line is answered on that line by the next reply, a length byte and that
// many bytes. A line with nothing to read is at its time-out at once.
#define main ptzhost_main
#include "ptzhost.cpp" // NOLINT(bugprone-suspicious-include): the program as it is
#undef main

#include <cstdint>
#include <sys/select.h>
#include <sys/socket.h>
#include "ptz_script.h"

int line_poll(struct pollfd *fds, nfds_t n, int timeout_ms);
int line_select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv);
ssize_t line_read(int fd, void *buffer, size_t n);
ssize_t line_write(int fd, const void *bytes, size_t n);

namespace
{

/* Both lines share one script of replies. */
struct Lines {
    int fds[2] = {-1, -1}; /* the head's, the zoom module's */
    fuzz::PtzReplies replies;
    std::vector<uint8_t> pending[2];
};
Lines lines;

int line_of(int fd)
{
    for (int i = 0; i < 2; i++)
        if (fd >= 0 && lines.fds[i] == fd)
            return i;
    return -1;
}

} // namespace

int line_poll(struct pollfd *fds, nfds_t n, int)
{
    int ready = 0;
    for (nfds_t i = 0; i < n; i++) {
        int l = line_of(fds[i].fd);
        fds[i].revents = 0;
        if (l < 0) {
            fds[i].revents = POLLNVAL;
            ready++;
        } else if ((fds[i].events & POLLIN) && !lines.pending[l].empty()) {
            fds[i].revents = POLLIN;
            ready++;
        } else if (fds[i].events & POLLOUT) {
            fds[i].revents = POLLOUT;
            ready++;
        }
    }
    return ready;
}

int line_select(int n, fd_set *r, fd_set *, fd_set *, struct timeval *)
{
    int ready = 0;
    for (int fd = 0; fd < n && r; fd++) {
        if (!FD_ISSET(fd, r))
            continue;
        int l = line_of(fd);
        if (l >= 0 && !lines.pending[l].empty())
            ready++;
        else
            FD_CLR(fd, r);
    }
    return ready;
}

ssize_t line_read(int fd, void *buffer, size_t n)
{
    int l = line_of(fd);
    if (l < 0) {
        errno = EBADF;
        return -1;
    }
    std::vector<uint8_t> &q = lines.pending[l];
    if (q.empty()) {
        errno = EAGAIN;
        return -1;
    }
    size_t k = std::min(n, q.size());
    memcpy(buffer, q.data(), k);
    q.erase(q.begin(), q.begin() + (ptrdiff_t)k);
    return (ssize_t)k;
}

ssize_t line_write(int fd, const void *, size_t n)
{
    int l = line_of(fd);
    if (l < 0) {
        errno = EBADF;
        return -1;
    }
    std::span<const uint8_t> reply = lines.replies.next();
    lines.pending[l].insert(lines.pending[l].end(), reply.begin(), reply.end());
    return (ssize_t)n;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::make_ptz_root("ptz_zoom", {{"5.bin", 300}});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lines = Lines();
    const std::string script = fuzz::take_ptz_script(data, size, lines.replies);
    /* Real descriptors (a socket pair) stand for the two lines, so that
     * what the plug-in does to them besides reading and writing (line
     * settings, the close at its end) meets something that exists. */
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    lines.fds[0] = sv[0];
    lines.fds[1] = sv[1];

    Host h;
    h.plugin = RTLD_DEFAULT;
    h.device = "-";
    h.port.pt_fd = sv[0];
    h.port.zoom_fd = sv[1];
    h.port.write_cb = host_write;
    h.port.read_cb = host_read;
    Options opt;
    /* The port stays the model's (ptzhost would open the device anew). */
    fuzz::run_ptz_script(script, {"sleep", "open_port", "close_port"},
                         [&](const std::string &line) { run_line(h, opt, line); });
    /* The plug-in closes the zoom module's line when it is uninitialised. */
    for (int fd : sv)
        if (fcntl(fd, F_GETFD) >= 0)
            close(fd);
    return 0;
}
