// regvisor: "regvisor [-s|g|i|d|D] func [value]".
#include <cstdio>
#include <unistd.h>

#include <cambase/base.h>
#include <regvisor/regvisor.h>

// Each request ends in one of three returns: a usage error, the daemon, or the client run with the
// parsed arguments.
int main(int argc, char **argv)
{
    std_fds_open();
    RegvisorArgs args;
    if (regvisor_parse_args(argc, argv, &args) < 0) {
        regvisor_usage(stdout);
        return 1;
    }
    // The daemon path returns before regvisor_check_args, so only client requests are checked for
    // a function and value.
    if (args.daemon)
        return regvisor_daemon(argv[0]);
    char reason[256];
    // On failure the check leaves its message in reason, bounded by the buffer size passed with
    // it.
    if (regvisor_check_args(&args, reason, sizeof reason) < 0) {
        fprintf(stderr, "%s\n", reason);
        return 1;
    }
    return regvisor_client(&args);
}
