// The argument checks of i2cpeek and svcprobe: a command line as a shell
// hands it over, run in process. i2cpeek writes and reads the simulated
// bus; svcprobe's tools are never started and it reaches no network: the
// start of a tool is checked (no value of the request may stand where the
// tool reads an option) and then fails, and the library's network probes
// answer without a socket.
// Input: the first byte picks the program (even i2cpeek, odd svcprobe),
// the rest is its arguments, separated by zero bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <getopt.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <devsim/devsim_i2c.h>
#include "scratch_root.h"

int i2cpeek_main(int argc, char **argv);
int svcprobe_main(int argc, char **argv);

namespace
{

/* The options each tool is started with: a flag that takes a value
 * consumes the next argument; every other argument is a positional one and
 * must not look like an option. */
struct ToolOptions {
    const char *tool;
    const char *with_value;
    const char *without_value;
};
const ToolOptions kTools[] = {
    {"arping", "cwI", ""},    {"smtpclient", "CsfrSPtapANn", "o"},
    {"smbclient", "DU", "N"}, {"ftp", "", "vpng"},
    {"ntpclient", "ch", ""},  {"upnpc", "", "l"},
};

void check_tool_argv(char *const argv[])
{
    const ToolOptions *t = nullptr;
    for (const ToolOptions &o : kTools)
        if (strcmp(argv[0], o.tool) == 0)
            t = &o;
    if (!t)
        __builtin_trap(); /* a tool nobody expects */
    for (int i = 1; argv[i]; i++) {
        const char *a = argv[i];
        if (a[0] != '-')
            continue;
        if (strlen(a) != 2)
            __builtin_trap(); /* a value in an option's place */
        if (strchr(t->with_value, a[1])) {
            if (!argv[i + 1])
                __builtin_trap();
            i++;
        } else if (!strchr(t->without_value, a[1])) {
            __builtin_trap();
        }
    }
}

} // namespace

/* Stand-ins for the starts and the probes, found before the C library's
 * and the configuration library's. */
extern "C" int posix_spawnp(pid_t *, const char *, const posix_spawn_file_actions_t *,
                            const posix_spawnattr_t *, char *const argv[], char *const[])
{
    check_tool_argv(argv);
    return ENOENT;
}

extern "C" int send_tcp_msg(const char *, int, const char *, int)
{
    return -1;
}

extern "C" int send_http_message(const char *, const char *, const char *, const char *,
                                 const char *, const char *, const char *, const char *,
                                 const char *)
{
    return -1;
}

extern "C" int IsValidatePort(int port, int)
{
    return port > 0 && port <= 65535 ? 1001 : 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::make_scratch_root("tool_args", {"/tmp", "/dev", "/etc", "/var", "/sim"});
    if (i2c_sim_init(0, 0x60, "plain8") != 0)
        abort();
    /* Both print their verdicts on standard output. */
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bool svcprobe = data[0] & 1;
    std::vector<std::string> args = {svcprobe ? "svcprobe" : "i2cpeek"};
    std::string cur;
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += (char)data[i];
        }
    }
    if (size > 1)
        args.push_back(cur);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = (int)args.size();
    if (svcprobe) {
        optind = 0; /* getopt starts over */
        svcprobe_main(argc, argv.data());
    } else {
        i2cpeek_main(argc, argv.data());
    }
    fflush(stdout);
    return 0;
}
