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
#include <filesystem>
#include <sys/select.h>
#include <sys/socket.h>
#include "scratch_root.h"

int line_poll(struct pollfd *fds, nfds_t n, int timeout_ms);
int line_select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv);
ssize_t line_read(int fd, void *buffer, size_t n);
ssize_t line_write(int fd, const void *bytes, size_t n);

namespace
{

/* Both lines share one script of replies. */
struct Lines {
    int fds[2] = {-1, -1}; /* the head's, the zoom module's */
    const uint8_t *p = nullptr;
    size_t left = 0;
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
    if (lines.left > 0) {
        size_t k = std::min<size_t>(lines.p[0], lines.left - 1);
        lines.pending[l].insert(lines.pending[l].end(), lines.p + 1, lines.p + 1 + k);
        lines.p += 1 + k;
        lines.left -= 1 + k;
    }
    return (ssize_t)n;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const std::string &tmpl = fuzz::make_scratch_root("ptz_zoom", {});
    std::filesystem::create_directories(tmpl + "/etc/ptz");
    FILE *f = fopen((tmpl + "/etc/ptz/5.bin").c_str(), "wb");
    if (!f)
        abort();
    for (int i = 0; i < 300; i++)
        fputc(i & 0xFF, f);
    fclose(f);
    /* The plug-in and the host print every frame. */
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *zero = static_cast<const uint8_t *>(memchr(data, 0, size));
    std::string script(reinterpret_cast<const char *>(data), zero ? (size_t)(zero - data) : size);
    lines = Lines();
    if (zero) {
        lines.p = zero + 1;
        lines.left = size - (size_t)(zero - data) - 1;
    }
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
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        /* A script's pauses are real time: not waited here; and the port
         * stays the model's (ptzhost would open the device anew). */
        if (first == "sleep" || first == "open_port" || first == "close_port")
            continue;
        run_line(h, opt, line);
    }
    /* The plug-in closes the zoom module's line when it is uninitialised. */
    for (int fd : sv)
        if (fcntl(fd, F_GETFD) >= 0)
            close(fd);
    return 0;
}
