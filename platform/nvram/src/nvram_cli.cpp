// nvram: how people, tests and the stand-ins read and change settings.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "cam/base.h"
#include "nvram.h"
#include "store.h"

static int usage()
{
    fprintf(stderr, "usage: nvram get KEY | set KEY VALUE | unset KEY | show [--reveal] |\n"
                    "             commit | default | import FILE | pipe PATH TEXT\n");
    return 2;
}

/* A key whose field names a password is shown masked unless asked. */
static bool is_secret(const std::string &key)
{
    size_t dot = key.rfind('.');
    std::string field = dot == std::string::npos ? key : key.substr(dot + 1);
    return strcasestr(field.c_str(), "pass") != nullptr;
}

static int cmd_pipe(const char *path, const char *text)
{
    std::string p = cam_path(path);
    int fd = open(p.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "nvram: %s: %s\n", path, errno == ENXIO ? "no reader" : strerror(errno));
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
        if (!v)
            return 1;
        printf("%s\n", v);
        return 0;
    }
    if (cmd == "set" && argc == 4)
        return nvram_set(argv[2], argv[3]) == 0 ? 0 : 1;
    if (cmd == "unset" && argc == 3)
        return nvram_unset(argv[2]) == 0 ? 0 : 1;
    if (cmd == "show" && (argc == 2 || (argc == 3 && !strcmp(argv[2], "--reveal")))) {
        bool reveal = argc == 3;
        std::vector<std::pair<std::string, std::string>> all;
        if (nvram_list(all) < 0)
            return 1;
        for (auto &[k, v] : all)
            printf("%s=%s\n", k.c_str(), (!reveal && is_secret(k) && !v.empty()) ? "********" : v.c_str());
        return 0;
    }
    if (cmd == "commit" && argc == 2)
        return nvram_commit() == 0 ? 0 : 1;
    if (cmd == "default" && argc == 2)
        return nvram_restore_default() == 0 ? 0 : 1;
    if (cmd == "import" && argc == 3)
        return nvram_import(argv[2]) == 0 ? 0 : 1;
    if (cmd == "pipe" && argc == 4)
        return cmd_pipe(argv[2], argv[3]);
    return usage();
}
