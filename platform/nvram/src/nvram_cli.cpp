// nvram: how people, tests and the stand-ins read and change settings.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cambase/base.h>
#include <nvram/nvram.h>
#include "store.h"

static int usage()
{
    fprintf(stderr, "usage: nvram get KEY | set KEY VALUE | unset KEY | show [--reveal] |\n"
                    "             commit | default | import FILE | pipe PATH TEXT\n");
    return 2;
}

/* Exit status of a store operation; a failure says why. */
static int done(int result, const char *what)
{
    if (result == 0)
        return 0;
    const std::string &why = nvram_error();
    fprintf(stderr, "nvram: %s failed: %s\n", what, why.empty() ? "store error" : why.c_str());
    return 1;
}

/* A key whose field names a password is shown masked unless asked. */
static bool is_secret(const std::string &key)
{
    size_t dot = key.rfind('.');
    std::string field = dot == std::string::npos ? key : key.substr(dot + 1);
    return strcasestr(field.c_str(), "pass") != nullptr;
}

/* Opens an existing FIFO of the system (an absolute path, placed under the
 * root) for writing without blocking. Each folder on the way is opened
 * without following a symbolic link and ".." is refused, so the path cannot
 * leave the root; the last name must be a FIFO on the opened descriptor, so
 * a plain file, a device or a link never receives the text. */
static int open_fifo(const char *path, std::string &why)
{
    if (path[0] != '/') {
        why = "not an absolute path";
        return -1;
    }
    const char *root = getenv("CAM_ROOT");
    cam::UniqueFd dir(open(root && *root ? root : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        why = std::string("root: ") + strerror(errno);
        return -1;
    }
    std::string rest = path;
    size_t start = 0;
    while (true) {
        while (start < rest.size() && rest[start] == '/')
            start++;
        size_t end = rest.find('/', start);
        std::string name = rest.substr(start, end == std::string::npos ? end : end - start);
        if (name == "..") {
            why = "\"..\" is not allowed";
            break;
        }
        if (end == std::string::npos || rest.find_first_not_of('/', end) == std::string::npos) {
            struct stat st;
            if (name.empty() || fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                why = name.empty() ? "no name" : strerror(errno);
                break;
            }
            if (!S_ISFIFO(st.st_mode)) {
                why = "not a FIFO";
                break;
            }
            cam::UniqueFd fd(
                openat(dir.get(), name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
            if (!fd) {
                why = errno == ENXIO ? "no reader" : strerror(errno);
                break;
            }
            if (fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
                why = "not a FIFO";
                break;
            }
            return fd.release();
        }
        int next = openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            why = errno == ELOOP ? "a symbolic link on the way" : strerror(errno);
            break;
        }
        dir.reset(next);
        start = end;
    }
    return -1;
}

static int cmd_pipe(const char *path, const char *text)
{
    std::string why;
    int fd = open_fifo(path, why);
    if (fd < 0) {
        fprintf(stderr, "nvram: %s: %s\n", path, why.c_str());
        return 1;
    }
    size_t len = strlen(text);
    ssize_t w = write(fd, text, len);
    close(fd);
    if (w != (ssize_t)len) {
        fprintf(stderr, "nvram: %s: pipe full, text dropped\n", path);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "get" && argc == 3) {
        const char *v = nvram_get(argv[2]);
        if (!v) {
            fprintf(stderr, "nvram: %s: no such key\n", argv[2]);
            return 1;
        }
        printf("%s\n", v);
        return 0;
    }
    if (cmd == "set" && argc == 4)
        return done(nvram_set(argv[2], argv[3]), "set");
    if (cmd == "unset" && argc == 3)
        return done(nvram_unset(argv[2]), "unset");
    if (cmd == "show" && (argc == 2 || (argc == 3 && !strcmp(argv[2], "--reveal")))) {
        bool reveal = argc == 3;
        std::vector<std::pair<std::string, std::string>> all;
        if (done(nvram_list(all), "show"))
            return 1;
        for (auto &[k, v] : all)
            printf("%s=%s\n", k.c_str(),
                   (!reveal && is_secret(k) && !v.empty()) ? "********" : v.c_str());
        return 0;
    }
    if (cmd == "commit" && argc == 2)
        return done(nvram_commit(), "commit");
    if (cmd == "default" && argc == 2)
        return done(nvram_restore_default(), "default");
    if (cmd == "import" && argc == 3)
        return done(nvram_import(argv[2]), "import");
    if (cmd == "pipe" && argc == 4)
        return cmd_pipe(argv[2], argv[3]);
    return usage();
}
