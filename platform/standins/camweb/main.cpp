// camweb: the stand-in for the camera's web server (its CGIs the system
// talks to).
//
//   camweb [--port P] [--bind ADDR]
//     --port P     TCP port (default 80; 0 picks a free one)
//     --bind ADDR  IPv4 address to listen on (default 127.0.0.1)
//
// Writes /var/run/camweb.pid and /var/run/camweb.port (the port it listens
// on), serves until SIGTERM or SIGINT.
#include "camweb.h"

#include <cambase/base.h>
#include <standins/stop_signals.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

void usage()
{
    fprintf(stderr, "usage: camweb [--port P] [--bind ADDR]\n");
}

int write_run_file(const std::string &name, long value)
{
    std::string path = cam_path("/var/run/" + name);
    mkdir(cam_path("/var/run").c_str(), 0755);
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f)
        return -1;
    fprintf(f, "%ld\n", value);
    if (fclose(f) != 0)
        return -1;
    return rename(tmp.c_str(), path.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    camweb::ServerOptions opts;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--port" && v) {
            auto p = cam_parse_int(v, 0, 65535);
            if (!p) {
                usage();
                return 2;
            }
            opts.port = static_cast<int>(*p);
            i++;
        } else if (a == "--bind" && v) {
            opts.bindAddress = v;
            i++;
        } else {
            usage();
            return 2;
        }
    }
    cam_openlog("camweb");

    cam::UniqueFd sfd = stop_signal_fd();
    if (!sfd)
        return 1;

    std::string err;
    camweb::Server *srv = camweb::server_open(opts, &err);
    if (!srv) {
        fprintf(stderr, "camweb: %s\n", err.c_str());
        return 1;
    }
    int port = camweb::server_port(srv);
    if (write_run_file("camweb.pid", getpid()) != 0 || write_run_file("camweb.port", port) != 0)
        cam_syslog(LOG_ERR, "camweb: cannot write its files under /var/run");
    printf("camweb: listening on %s port %d\n", opts.bindAddress.c_str(), port);
    fflush(stdout);
    cam_syslog(LOG_DEBUG, "camweb: listening on %s port %d", opts.bindAddress.c_str(), port);

    int rc = camweb::server_run(srv, sfd.get());
    camweb::server_close(srv);
    unlink(cam_path("/var/run/camweb.pid").c_str());
    unlink(cam_path("/var/run/camweb.port").c_str());
    cam_syslog(LOG_DEBUG, "camweb: stopped");
    return rc == 0 ? 0 : 1;
}
