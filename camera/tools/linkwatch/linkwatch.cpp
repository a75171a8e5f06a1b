// linkwatch's pass. The interface list is read from ifconfig directly and
// searched here, with no shell pipeline in between.
#include <linkwatch/linkwatch.h>

#include <cstdio>
#include <cstring>
#include <string>

extern "C" void linkwatch_pass(const WatchOps *ops)
{
    static const char *const list[] = {"ifconfig", nullptr};
    char out[8192];
    std::string line;
    if (ops->capture(ops->ctx, list, out, sizeof out) == 0) {
        for (const char *p = out; p && *p;) {
            const char *end = strchr(p, '\n');
            std::string l(p, end ? (size_t)(end - p) : strlen(p));
            if (l.find("eth0") != std::string::npos) {
                line = l.substr(0, 127);
                break;
            }
            p = end ? end + 1 : nullptr;
        }
    }
    printf("[linkwatch] eth0 = [%s]\n", line.c_str());
    if (line.empty()) {
        printf("[linkwatch] ifconfig eth0 up\n");
        ops->run(ops->ctx, "ifconfig eth0 up");
    }
    fflush(stdout);
}
