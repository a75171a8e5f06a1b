// What the camera's watchdogs (vidwatch, wanwatch, dnswatch, procwatch,
// logtrim, linkwatch) and cardprep share: the record through which a pass
// reaches the world, so that tests drive each pass with exact times and a
// recording world, and the native HTTP fetch and public-address lookup.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

/* What a pass does to the world. */
typedef struct WatchOps {
    void *ctx;
    /* A constant command line of the system's own, through the shell
     * (host-affecting ones run only on the camera or under a test root). */
    void (*run)(void *ctx, const char *cmd);
    /* Runs argv (no shell) and collects its standard output into out (at
     * most cap - 1 bytes, ended by a NUL); 0, or -1 when it could not run. */
    int (*capture)(void *ctx, const char *const *argv, char *out, size_t cap);
    /* The camera's public address as the IP-echo pages see it: 0 with it
     * in addr, or -1 when no page gave one. */
    int (*lookup)(void *ctx, char *addr, size_t cap);
    /* A line for the system log at error level. */
    void (*log)(void *ctx, const char *line);
} WatchOps;

/* The daemons' own world: run_shell, spawn, watch_public_ip, cam_syslog.
 * tag ("[wanwatch]") prefixes the lookup's progress lines. */
WatchOps watch_real_ops(const char *tag);

/* The public address as the IP-echo pages of "Network.PublicIP.EchoPages"
 * (addresses separated by ',' or blanks, tried in order) see it: the first
 * page whose "Current IP Address: " line gives a valid IPv4 address wins.
 * tag prefixes the progress lines ("[wanwatch]"). 0, or -1. */
int watch_public_ip(const char *tag, char *addr, size_t cap);
/* The address of one echo page's text, "" when it holds none. */
void watch_parse_echo_page(const char *page, char *addr, size_t cap);

/* "yes" without case. */
int watch_is_yes(const char *key);
/* A key as a whole decimal number above 0, else def. */
long watch_key_number(const char *key, long def);

/* Sleeps seconds of the camera's time ($CAM_TIME_SCALE). */
void watch_sleep(long seconds);

#ifdef __cplusplus
}

/* One HTTP GET with a bound on the whole exchange: 0 with the HTTP status
 * and body, or -1 when no answer came. user/pass, when user is not empty,
 * go in a Basic Authorization header (never into a URL or a log line). */
int watch_http_get(const std::string &url, const std::string &user, const std::string &pass,
                   int timeout_s, long *status, std::string *body);
#endif
