// wanwatch and dnswatch: follow the camera's public address as the
// internet sees it and restart the network services that depend on it
// (UPnP port forwarding, the ZOPS dynamic-IP service, the dynamic-DNS
// client) through the outside script "network". wanwatch also stores the
// address in "Network.PublicIP" for the web pages.
#pragma once

#include <watch/watch.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WW_FIRST_WAIT_S 300
#define WW_PERIOD_S 600
#define WW_HOURLY_S 3600
#define WW_ZOPS_INTERVAL_DEFAULT 3600

typedef struct WanWatch {
    long counter;       /* seconds of the schedule; the pass runs at this value */
    char current[32];   /* the address as last looked up (kept when a lookup fails) */
    char previous[32];  /* the address of the previous pass */
    char stored[32];    /* the last value of "Network.PublicIP" */
    int zops;           /* "Properties.ZOPS.ZOPS" */
    long zops_interval; /* "Network.ZOPS.UpdateInterval"; 0 or garbage: 3600 */
} WanWatch;

void wanwatch_init(WanWatch *w);
/* After the first wait: the first lookup (that of counter 0). */
void wanwatch_start(WanWatch *w, const WatchOps *ops);
/* One pass at w->counter; the counter then moves on by 600. */
void wanwatch_pass(WanWatch *w, const WatchOps *ops);

#define DW_PERIOD_S 3600
#define DW_ZOPS_FORCE_S 21600 /* a counter above it forces a ZOPS refresh */

typedef struct DnsWatch {
    long counter;   /* seconds since the last forced ZOPS refresh */
    char known[32]; /* the address known; "0" when the first lookup failed */
    int zops;       /* "Properties.ZOPS.ZOPS" */
} DnsWatch;

void dnswatch_init(DnsWatch *w);
void dnswatch_start(DnsWatch *w, const WatchOps *ops);
/* One pass at w->counter; the counter then moves on by 3600. */
void dnswatch_pass(DnsWatch *w, const WatchOps *ops);

#ifdef __cplusplus
}
#endif
