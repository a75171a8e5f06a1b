// regvisor: "regvisor [-s|g|i|d|D] func [value]".
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <regvisor/regvisor.h>

namespace
{

/* A daemon started with 0-2 closed would hand them to its pipes. */
void std_fds_open()
{
    for (int fd = 0; fd < 3; fd++) {
        if (fcntl(fd, F_GETFD) < 0) {
            int n = open("/dev/null", O_RDWR);
            if (n >= 0 && n != fd) {
                dup2(n, fd);
                close(n);
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    std_fds_open();
    RegvisorArgs args;
    if (regvisor_parse_args(argc, argv, &args) < 0) {
        regvisor_usage(stdout);
        return 1;
    }
    if (args.daemon)
        return regvisor_daemon(argv[0]);
    char reason[256];
    if (regvisor_check_args(&args, reason, sizeof reason) < 0) {
        fprintf(stderr, "%s\n", reason);
        return 1;
    }
    return regvisor_client(&args);
}
