// procwatch's pass: one heartbeat key per daemon; a key that did not move
// since the previous pass restarts its daemon.
#include <procwatch/procwatch.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <cambase/base.h>
#include <nvram/nvram.h>

namespace
{

struct Daemon {
    const char *key;
    const char *restart;
    const char *log;
};

/* In PW_* order. */
const Daemon daemons[PW_DAEMONS] = {
    {"ptz_alive", "killall -9 ptz; ptz&", "[procwatch] ptz restart"},
    {"event_alive", "killall -9 event; event&", "[procwatch] event restart"},
    {"httpd_alive", "killall -9 httpd; httpd&", "[procwatch] httpd restart"},
};

/* The daemons write their heartbeats; a heartbeat only has to move, so its
 * leading number is read whatever follows it ("12 s" moves to "13 s"). A
 * whole-text reader would take such a value for 0 every pass and restart a
 * daemon that is alive. strtol saturates and never fails. */
long heartbeat(const char *key)
{
    return strtol(nvram_safe_get("%s", key), nullptr, 10);
}

bool firmware_upgrade()
{
    return access(cam_path("/tmp/firmware_upgrade").c_str(), F_OK) == 0;
}

} // namespace

extern "C" void procwatch_init(ProcWatch *w)
{
    *w = ProcWatch{};
    w->ptz = watch_is_yes("Properties.PTZ.PTZ");
}

extern "C" void procwatch_pass(ProcWatch *w, const WatchOps *ops)
{
    for (int d = 0; d < PW_DAEMONS; d++) {
        if (d == PW_PTZ && !w->ptz)
            continue;
        long v = heartbeat(daemons[d].key);
        if (v != w->prev[d]) {
            w->prev[d] = v;
            if (d == PW_HTTPD)
                w->restarts = 0;
            continue;
        }
        /* The previous value stays: the restart repeats every pass until
         * the heartbeat moves. */
        if (d == PW_HTTPD && firmware_upgrade()) {
            ops->log(ops->ctx, "[procwatch] Firmware upgrade");
            continue;
        }
        ops->run(ops->ctx, daemons[d].restart);
        ops->log(ops->ctx, daemons[d].log);
        if (d == PW_HTTPD)
            w->restarts++;
    }
    if (w->restarts > PW_MAX_RESTARTS) {
        ops->log(ops->ctx, "[procwatch] system reboot");
        ops->run(ops->ctx, "reboot");
    }
}
