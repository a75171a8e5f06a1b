// spookd: the stand-in for the camera's streaming server. This header joins
// the link side (server.cpp) and the program (main.cpp); the configuration
// is read once, by spook_conf.h's reader, for both sides.
#pragma once

#include <set>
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
