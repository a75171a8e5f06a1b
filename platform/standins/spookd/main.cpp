// spookd: the stand-in for the camera's RTSP streaming server.
//
//   spookd [-f] [-c FILE] [-T DIR [-q]]
//     -f       stay in the foreground
//     -c FILE  configuration (spook.conf); its inputs are the streams served
//     -T DIR   test mode: dump every stream into DIR and take fault commands
//              on the control socket DIR/ctl.sock
//     -q       with -T: dump the text lines only, not the frame bytes
//     -R       with -T: serve RTSP too (always on without -T)
//
// Listens on /tmp/spook.sock, writes /var/run/spook.pid, ends cleanly on
// SIGTERM or SIGINT. Ends with 1 at the start, writing no pid file, when it
// cannot listen on its socket or on its RTSP (or HTTP tunnel) port.
//
// A GLib before 2.76 keeps what a crowd of client threads freed in slice
// caches of its own, which never go back to the system: whoever starts the
// server sets G_SLICE=always-malloc in its environment for such a GLib (it
// is read as GLib loads, before main).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cambase/base.h>
#include <standins/stop_signals.h>
#include "rtsp_sink.h"
#include "spook_conf.h"
#include "spookd.h"

static void usage(void)
{
    fprintf(stderr, "usage: spookd [-f] [-c FILE] [-T DIR [-q] [-R]]\n");
}

static int pidfile_write(const std::string &path)
{
    std::string dir = path.substr(0, path.rfind('/'));
    mkdir(dir.c_str(), 0755);
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return -1;
    fprintf(f, "%d\n", (int)getpid());
    fclose(f);
    return 0;
}

int main(int argc, char **argv)
{
    bool foreground = false;
    const char *config = nullptr;
    const char *test_dir = nullptr;
    int quiet = 0;
    bool rtsp = false;
    int opt;
    while ((opt = getopt(argc, argv, "fc:T:qR")) != -1) {
        switch (opt) {
        case 'f':
            foreground = true;
            break;
        case 'c':
            config = optarg;
            break;
        case 'T':
            test_dir = optarg;
            break;
        case 'q':
            quiet = 1;
            break;
        case 'R':
            rtsp = true;
            break;
        default:
            usage();
            return 2;
        }
    }
    cam_openlog("spookd");

    SpookOptions opts;
    opts.socket_path = cam_path(SPOOK_SOCK_PATH);
    /* One reading of the configuration for both sides: the link serves the
     * call numbers of its inputs, the RTSP side its handlers. */
    SpookConf conf;
    std::string conf_err;
    bool have_conf = false;
    if (config) {
        std::vector<std::string> warnings;
        have_conf = spook_conf_load(config, &conf, &conf_err, &warnings) == 0;
        for (const std::string &w : warnings)
            cam_syslog(LOG_ERR, "spookd: %s", w.c_str());
        if (have_conf) {
            for (const SpookInput &in : conf.inputs)
                opts.served.insert(in.call);
        } else {
            cam_syslog(LOG_ERR, "spookd: %s; serving every stream", conf_err.c_str());
        }
    }
    if (test_dir)
        opts.control_path = std::string(test_dir) + "/ctl.sock";

    if (!foreground && daemon(0, 0) != 0) {
        perror("daemon");
        return 1;
    }

    cam::UniqueFd sfd = stop_signal_fd();
    if (!sfd)
        return 1;

    SpookServer *srv = spook_server_create(opts);
    if (!srv) {
        fprintf(stderr, "spookd: cannot listen on %s\n", opts.socket_path.c_str());
        return 1;
    }
    if (test_dir)
        spook_sink_add(srv, dump_sink_ops(), dump_sink_create(test_dir, quiet));
    /* The RTSP side serves the configuration's handlers (in test mode only
     * with -R). */
    if (config && (!test_dir || rtsp)) {
        std::string err = conf_err;
        if (!have_conf || rtsp_conf_add_own(&conf, &err) != 0) {
            cam_syslog(LOG_ERR, "spookd: no RTSP: %s", err.c_str());
        } else if (void *sink = rtsp_sink_create(srv, conf, &err)) {
            spook_sink_add(srv, rtsp_sink_ops(), sink);
        } else {
            /* Its port held by another server (another camera's, on this
             * machine): running on with the link alone would look healthy
             * while no viewer reaches it. It ends before its pid file is
             * written, its link socket closed, so a supervisor sees no
             * server and starts one again later. */
            cam_syslog(LOG_ERR, "spookd: %s", err.c_str());
            fprintf(stderr, "spookd: %s\n", err.c_str());
            spook_server_destroy(srv);
            return 1;
        }
    }

    std::string pidfile = cam_path("/var/run/spook.pid");
    if (pidfile_write(pidfile) != 0)
        cam_syslog(LOG_ERR, "spookd: cannot write %s", pidfile.c_str());
    cam_syslog(LOG_DEBUG, "spookd: listening on %s", opts.socket_path.c_str());

    int rc = spook_server_run(srv, sfd.get());
    spook_server_destroy(srv);
    unlink(pidfile.c_str());
    cam_syslog(LOG_DEBUG, "spookd: stopped");
    return rc == 0 ? 0 : 1;
}
