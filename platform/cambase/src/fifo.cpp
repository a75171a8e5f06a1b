// Making the FIFOs the programs meet through, under the root prefix.
#include <cambase/fifo.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include <cambase/base.h>

extern "C" int cam_fifo_make(const char *path)
{
    if (!path)
        return -1;
    std::string p = cam_path(path);
    struct stat st;
    if (lstat(p.c_str(), &st) == 0)
        return 0;
    if (mkfifo(p.c_str(), 0777) < 0 && errno != EEXIST)
        return -1;
    chmod(p.c_str(), 0777); /* mkfifo's mode is cut by the umask */
    return 0;
}

extern "C" int fifo_make(const char *path)
{
    if (!path)
        return -1;
    if (cam_fifo_make(path) < 0) {
        printf("create %s pipe fail!\n", path);
        return -1;
    }
    return 0;
}
