// procwatch's pass: one heartbeat key per daemon; a key that did not move
// since the previous pass restarts its daemon.
#include <procwatch/procwatch.h>

#include <cstdint>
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

/* The daemons write their heartbeats, and a heartbeat only has to move: its
 * text is compared, whatever it holds ("12 s", "101.5", a counter past
 * LONG_MAX, a word). Reading it as a number would make a moving value look
 * still where the reading stops changing (a number reader saturates) and restart a
 * daemon that is alive. The text is kept as a 64-bit FNV-1a digest, so a
 * value of any length compares whole. An unset key reads as "0", the
 * previous value at start, so that it restarts its daemon on the first
 * pass. */
uint64_t digest(const char *text)
{
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++)
        h = (h ^ *p) * 1099511628211ull;
    return h;
}

uint64_t heartbeat(const char *key)
{
    const char *text = nvram_safe_get("%s", key);
    return digest(*text ? text : "0");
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
    for (uint64_t &p : w->prev)
        p = digest("0");
}

extern "C" void procwatch_pass(ProcWatch *w, const WatchOps *ops)
{
    for (int d = 0; d < PW_DAEMONS; d++) {
        if (d == PW_PTZ && !w->ptz)
            continue;
        uint64_t v = heartbeat(daemons[d].key);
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
