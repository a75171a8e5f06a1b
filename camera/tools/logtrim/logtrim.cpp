// logtrim's pass.
#include <logtrim/logtrim.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

#include <cam/base.h>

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

} // namespace

extern "C" void logtrim_pass(void)
{
    for (const Log &l : logs) {
        std::string path = cam_path(l.path);
        struct stat st;
        if (lstat(path.c_str(), &st) < 0 || !S_ISREG(st.st_mode))
            continue;
        printf("[logtrim] %s = %d\n", l.label, (int)st.st_size);
        if (st.st_size <= LT_LIMIT)
            continue;
        /* One rename: a writer that holds the file open keeps writing into
         * the moved-aside copy, and the next message starts a new file. */
        std::string aside = path + ".1";
        if (rename(path.c_str(), aside.c_str()) < 0)
            perror("[logtrim] rename");
    }
    fflush(stdout);
}
