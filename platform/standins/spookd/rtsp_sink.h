// spookd, RTSP side as a sink of the link: frames of every stream go to the
// RTSP server, and the server's notices go back to the daemon as running and
// key-frame commands, so the daemon encodes only what a client watches.
#pragma once

#include <string>

#include "sink.h"

struct SpookConf;

/* Starts the RTSP server for conf. The link server srv carries the commands
 * back. NULL with *err on failure. */
void *rtsp_sink_create(struct SpookServer *srv, const SpookConf &conf, std::string *err);
const SpookSinkOps *rtsp_sink_ops(void);

/* Adds the server's own settings file (/etc/spookd.conf), when there is one,
 * to the configuration castcfg wrote. 0, or -1 with *err. */
int rtsp_conf_add_own(SpookConf *conf, std::string *err);
