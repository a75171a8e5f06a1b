// What the video and audio sides of the streaming-server link share: making
// a StreamOut and reading the server's command records.
#pragma once

#include <avpump/streamlink.h>

/* A StreamOut with nothing attached: no socket, no area, no slot, running,
 * the default clock. NULL (syslog "alloc StreamOut fail") without memory. */
StreamOut *stream_out_alloc(int call);

void link_close(int *sock);

/* Acts on one command record of the stream; 0 to go on, -1 for a command
 * the stream does not take (the link is then closed). */
typedef int (*LinkCommandFn)(StreamOut *out, const SpookCommand *cmd, void *ctx);

enum LinkReadResult {
    LINK_READ_OK = 0,
    LINK_READ_SHORT = -1,   /* the server closed or sent part of a record */
    LINK_READ_FOREIGN = -2, /* a record of another stream */
    LINK_READ_REFUSED = -3, /* a command the stream does not take */
};

/* Reads every command waiting on *sock (a bounded number per call) for the
 * stream with call number call, each handed to fn. Any failure closes the socket (-1) and is
 * returned. */
int link_commands_read(int *sock, int call, StreamOut *out, LinkCommandFn fn, void *ctx);
