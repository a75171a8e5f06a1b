// Event, message and data pipe writers. None of them ever blocks the calling
// thread: a FIFO is opened non-blocking, and a text that finds the pipe full
// (a reader that stopped reading) or no reader at all is dropped.
#include <camutil/camutil.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cambase/base.h>
#include <cambase/fifo.h>

namespace
{

std::mutex event_lock; /* serialises the three event writers */

int write_all_nonblocking(int fd, const void *data, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t w = write(fd, (const char *)data + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1; /* EAGAIN: the pipe is full; the rest is dropped */
        done += (size_t)w;
    }
    return 0;
}

/* "w+" on the given path, never blocking and never following a link. */
int open_rw(const std::string &p)
{
    return open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
}

/* Writes to a FIFO or plain file; returns -1 when it cannot be opened. */
int write_path(const std::string &p, const void *data, size_t len)
{
    int fd = open_rw(p);
    if (fd < 0)
        return -1;
    int r = write_all_nonblocking(fd, data, len);
    close(fd);
    return r;
}

void event_write(const char *path, const char *text, bool announce)
{
    if (event_pipes_init() < 0)
        exit(1);
    if (!text)
        return;
    std::lock_guard<std::mutex> g(event_lock);
    if (write_path(cam_path(path), text, strlen(text)) == 0 && announce)
        printf("send event [%s]\n", text);
}

} // namespace

extern "C" int event_pipes_init(void)
{
    static int done = 0;
    static std::mutex init_lock;
    std::lock_guard<std::mutex> g(init_lock);
    if (done)
        return 0;
    for (const char *p : {"/tmp/event", "/tmp/message", "/tmp/httpdevent"}) {
        if (cam_fifo_make(p) < 0) {
            cam_syslog(LOG_ERR, "create pipe fail!");
            return -1;
        }
    }
    done = 1;
    return 0;
}

extern "C" void event_send(const char *text)
{
    event_write("/tmp/event", text, true);
}

extern "C" void message_send(const char *text)
{
    fifo_make("/tmp/message");
    event_write("/tmp/message", text, false);
}

extern "C" void httpd_event_send(const char *text)
{
    event_write("/tmp/httpdevent", text, false);
}

extern "C" int fifo_write_text(const char *path, const char *text)
{
    return fifo_write_data(path, text, text ? strlen(text) : 0);
}

extern "C" int fifo_write_data(const char *path, const void *bytes, size_t length)
{
    if (!path)
        return -1;
    fifo_make(path);
    std::string p = cam_path(path);
    int fd = open_rw(p);
    if (fd < 0)
        return -1;
    if (bytes && length)
        write_all_nonblocking(fd, bytes, length);
    close(fd);
    return 0;
}

extern "C" int file_write_text(const char *path, const char *text)
{
    return cam_write_file(path, text, text ? strlen(text) : 0);
}

extern "C" void file_write_data(const char *path, const void *bytes, size_t length)
{
    cam_write_file(path, bytes, length);
}

extern "C" int file_write_format(const char *path, const char *fmt, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return file_write_text(path, buf);
}

extern "C" int make_dirs(const char *path)
{
    if (!path || strlen(path) >= 1024)
        return -1;
    std::string p = cam_path(path);
    size_t root = p.size() - strlen(path); /* the prefix exists already */
    for (size_t at = p.find('/', root + 1); at != std::string::npos; at = p.find('/', at + 1)) {
        std::string prefix = p.substr(0, at);
        if (mkdir(prefix.c_str(), 0777) < 0 && errno != EEXIST)
            return -1;
    }
    if (mkdir(p.c_str(), 0777) < 0 && errno != EEXIST)
        return -1;
    return 0;
}

extern "C" int send_pipe_msg(const char *path, const char *text)
{
    if (!path || !text)
        return -1;
    if (cam_fifo_make(path) < 0) {
        printf("create %s pipe fail!\n", path);
        return -1;
    }
    std::string p = cam_path(path);
    std::string line(text);
    if (line.empty() || line.back() != '\n')
        line.push_back('\n');
    /* O_WRONLY|O_NONBLOCK fails at once (ENXIO) when no reader holds the
     * FIFO: the line is dropped rather than waiting for one. */
    int r = -1;
    {
        cam::UniqueFd fd(open(p.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (fd && !(fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd.get(), 0) < 0))
            r = write_all_nonblocking(fd.get(), line.data(), line.size());
    }
    if (r < 0) {
        printf("send_pipe_msg %s fail\n", path);
        return -1;
    }
    printf("send_pipe_msg msg[%s]\n", text);
    return 0;
}

extern "C" int send_file_msg(const char *path, const char *text)
{
    return file_write_text(path, text ? text : "");
}
