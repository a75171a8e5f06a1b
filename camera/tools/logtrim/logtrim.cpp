// logtrim's pass.
#include <logtrim/logtrim.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <cambase/base.h>

namespace
{

struct Log {
    const char *path;
    const char *label; /* of the size line */
};

const Log logs[] = {
    {"/tmp/messages", "log file size"},
    {"/tmp/ConnectionLog", "connection log file size"},
};

/* Moves the log to <log>.1, removing whatever file is there first. What
 * cannot be removed that way (a directory) is reported, and the log is
 * emptied in place instead of being left to grow. */
void move_aside(const std::string &path)
{
    std::string aside = path + ".1";
    if (rename(path.c_str(), aside.c_str()) == 0)
        return;
    struct stat st;
    if (lstat(aside.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && unlink(aside.c_str()) == 0 &&
        rename(path.c_str(), aside.c_str()) == 0)
        return;
    printf("[logtrim] cannot move %s to %s (%s): emptied in place\n", path.c_str(), aside.c_str(),
           strerror(errno));
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        printf("[logtrim] cannot empty %s (%s)\n", path.c_str(), strerror(errno));
    else
        close(fd);
}

} // namespace

extern "C" void logtrim_pass(void)
{
    for (const Log &l : logs) {
        std::string path = cam_path(l.path);
        struct stat st;
        if (lstat(path.c_str(), &st) < 0 || !S_ISREG(st.st_mode))
            continue;
        printf("[logtrim] %s = %lld\n", l.label, (long long)st.st_size);
        if (st.st_size <= LT_LIMIT)
            continue;
        /* One rename: a writer that holds the file open keeps writing into
         * the moved-aside copy, and the next message starts a new file. */
        move_aside(path);
    }
    fflush(stdout);
}
