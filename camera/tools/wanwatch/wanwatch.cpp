// The passes of wanwatch and dnswatch, on one schedule counter each.
#include <wanwatch/wanwatch.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <nvram/nvram.h>

namespace
{

// Formats one string argument into a 128-byte line, so longer results are cut short by snprintf,
// and hands the line to the world's log hook.
void logf(const WatchOps *ops, const char *fmt, const char *arg)
{
    char line[128];
    snprintf(line, sizeof line, fmt, arg);
    ops->log(ops->ctx, line);
}

/* A fresh lookup into addr (left as it is when none came); true when one came. */
bool lookup(const WatchOps *ops, char *addr, size_t cap)
{
    // got starts empty, so a lookup that reports success without writing anything still counts as
    // a failure; addr is written only after a success, which is what keeps wanwatch's last known
    // address through failed lookups.
    char got[32] = "";
    if (ops->lookup(ops->ctx, got, sizeof got) < 0 || !got[0])
        return false;
    snprintf(addr, cap, "%s", got);
    return true;
}

} // namespace

// Zeroing the record starts the counter at 0 with empty addresses; the ZOPS flag, interval and
// stored address are read once here, so later changes to those keys are not seen by a running
// wanwatch.
extern "C" void wanwatch_init(WanWatch *w)
{
    *w = WanWatch{};
    w->zops = watch_is_yes("Properties.ZOPS.ZOPS");
    w->zops_interval = watch_key_number("Network.ZOPS.UpdateInterval", WW_ZOPS_INTERVAL_DEFAULT);
    snprintf(w->stored, sizeof w->stored, "%s", nvram_safe_get("Network.PublicIP"));
}

// This is counter 0's lookup; previous is set to the same value, so the pass at 0 never sees a
// change. If the lookup fails, both stay empty from init.
extern "C" void wanwatch_start(WanWatch *w, const WatchOps *ops)
{
    lookup(ops, w->current, sizeof w->current);
    snprintf(w->previous, sizeof w->previous, "%s", w->current);
}

extern "C" void wanwatch_pass(WanWatch *w, const WatchOps *ops)
{
    const long c = w->counter;
    // With the 600 s step, every sixth pass is hourly: counters 0, 3600, 7200 and so on.
    const bool hourly = c % WW_HOURLY_S == 0;
    if (hourly) {
        /* Counter 0's lookup is the one at start. A failed lookup keeps
         * the address the camera had. */
        if (c > 0)
            lookup(ops, w->current, sizeof w->current);
        // An empty current (no lookup has ever succeeded) never overwrites the key, and the stored
        // copy means the key is rewritten only when the address actually differs.
        if (w->current[0] && strcmp(w->current, w->stored) != 0) {
            nvram_set("Network.PublicIP", w->current);
            snprintf(w->stored, sizeof w->stored, "%s", w->current);
        }
        printf("[wanwatch] update_upnp %ld %d %d\n", c, WW_HOURLY_S, 0);
        if (watch_is_yes("Network.UPnP.NATTraversal.Enabled")) {
            ops->log(ops->ctx, "[wanwatch] upnp traversal update");
            ops->run(ops->ctx, "network upnp_restart");
        }
    }
    // current moves only inside the hourly branch, so a change can be seen only on an hourly pass;
    // the comparison is against the address that held after the previous pass.
    const bool changed = strcmp(w->current, w->previous) != 0;
    if (w->zops) {
        // watch_key_number gives a number above 0, so the modulo is defined. For example, with an
        // interval of 1800 the timed refreshes fall at counters 0, 1800, 3600 and 5400.
        printf("[wanwatch] update_zops %ld %ld %ld\n", c, w->zops_interval, c % w->zops_interval);
        if (watch_is_yes("Network.ZOPS.Enabled") && (c % w->zops_interval == 0 || changed)) {
            logf(ops, "[wanwatch] update_zops %s", w->current);
            ops->run(ops->ctx, "network zops_restart");
        }
    }
    if (hourly && watch_is_yes("Network.DNSUpdate.Enabled") && changed) {
        logf(ops, "[wanwatch] update_ddns %s", w->current);
        ops->run(ops->ctx, "network ddnsu_restart");
    }
    // Done after every check, so one change triggers ZOPS and DDNS only once, on the pass that saw
    // it.
    snprintf(w->previous, sizeof w->previous, "%s", w->current);
    w->counter += WW_PERIOD_S;
    // The printf lines go to stdout, which may be buffered when redirected; flushing puts each
    // pass's lines out before the sleep.
    fflush(stdout);
}

extern "C" void dnswatch_init(DnsWatch *w)
{
    *w = DnsWatch{};
    w->zops = watch_is_yes("Properties.ZOPS.ZOPS");
}

// On failure "0" is stored as a placeholder, so the first pass whose lookup succeeds treats its
// address as a change and restarts ZOPS and DDNS.
extern "C" void dnswatch_start(DnsWatch *w, const WatchOps *ops)
{
    if (lookup(ops, w->known, sizeof w->known))
        printf("[dnswatch] public_ip = %s\n", w->known);
    else
        snprintf(w->known, sizeof w->known, "0");
    fflush(stdout);
}

extern "C" void dnswatch_pass(DnsWatch *w, const WatchOps *ops)
{
    char now[32];
    // The UPnP restart needs two things: the address differs from the known one, and it does not
    // occur within the router's reported external address.
    if (lookup(ops, now, sizeof now)) {
        printf("[dnswatch] Update_UPnP_NATTraversal: new_ip = %s\n", now);
        if (watch_is_yes("Network.UPnP.NATTraversal.Enabled") && strcmp(now, w->known) != 0 &&
            !strstr(nvram_safe_get("Network.UPnP.NATTraversal.ExternalIPAddress"), now)) {
            ops->log(ops->ctx, "[dnswatch] upnp traversal not work");
            ops->run(ops->ctx, "network upnp_restart");
        }
    }
    // This is a second lookup, separate from the first, and its answer is the one stored in known;
    // the next pass's UPnP check compares against it.
    if (lookup(ops, now, sizeof now)) {
        printf("[dnswatch] Update_DDNS_ZOPS: new_ip = %s\n", now);
        if (strcmp(now, w->known) != 0) {
            // Logs the old address, before it is overwritten.
            logf(ops, "[dnswatch] public ip change %s", w->known);
            snprintf(w->known, sizeof w->known, "%s", now);
            if (w->zops)
                ops->run(ops->ctx, "network zops_restart");
            if (watch_is_yes("Network.DNSUpdate.Enabled"))
                ops->run(ops->ctx, "network ddnsu_restart");
        }
    }
    // The counter is checked before it is stepped. It runs 0, 3600 … 25200, and 25200 is the first
    // value above 21600, so the refresh falls on the eighth pass. The counter then restarts, which
    // makes it 3600 after the step below. A change-triggered ZOPS restart does not reset it.
    if (w->zops && w->counter > DW_ZOPS_FORCE_S) {
        char line[64];
        snprintf(line, sizeof line, "[dnswatch] update zops : %ld", w->counter);
        ops->log(ops->ctx, line);
        ops->run(ops->ctx, "network zops_restart");
        w->counter = 0;
    }
    w->counter += DW_PERIOD_S;
    fflush(stdout);
}
