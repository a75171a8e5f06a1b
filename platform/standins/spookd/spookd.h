// spookd: the stand-in for the camera's streaming server. This header joins
// the link side (link_server.cpp) and the program (main.cpp); the configuration
// is read once, by spook_conf.h's reader, for both sides.
#pragma once

#include <set>
#include <stddef.h>
#include <stdint.h>
#include <string>

#include "sink.h"

struct SpookOptions {
    std::string socket_path;  /* resolved /tmp/spook.sock */
    std::string control_path; /* test mode: control socket, empty without */
    std::set<int> served;     /* call numbers to serve; empty: every valid one */
};

struct SpookServer *spook_server_create(const SpookOptions &opts);
/* Runs until *stop becomes non-zero or a descriptor in stop_fd is readable
 * (signalfd). 0, or -1 on a set-up failure. */
int spook_server_run(struct SpookServer *srv, int stop_fd);
void spook_server_destroy(struct SpookServer *srv);

/* One link connection served in process (a fuzzer, a test), without the
 * loop: the bytes arrive in pieces of at most piece bytes (0: at once) as
 * reads of a connection whose commands are sent on fd, which is closed
 * at the end. -1 when the server would have closed the connection on
 * what it read, else 0. */
int spook_server_feed(struct SpookServer *srv, int fd, const uint8_t *data, size_t n, size_t piece);
