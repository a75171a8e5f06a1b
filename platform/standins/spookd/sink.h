// Where spookd hands the frames and audio blocks it receives. The link side
// (link_server.cpp) checks every record and every slot; a sink only ever sees a
// frame that lies wholly inside its slot. Sinks are const ops tables with a
// private state, as many as are installed, called in order.
//
// A video frame lives in the daemon's shared memory: the data pointer is
// valid only until video_frame returns, after which the slot goes back to the
// daemon. A sink that needs the bytes later copies them (an RTSP sink puts
// them into a buffer of its own).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <spooklink/spooklink.h>

struct SpookServer;

typedef struct SpookFrame {
    int call; /* 100 + profile index */
    uint32_t slot;
    uint32_t offset;        /* of the slot in the area */
    uint32_t notice_length; /* as the notice gave it */
    int has_header;         /* the slot begins with a FrameSlotHeader */
    FrameSlotHeader header; /* valid with has_header */
    const uint8_t *data;    /* the encoded frame */
    size_t length;
} SpookFrame;

typedef struct SpookSinkOps {
    const char *name;
    /* A stream became known: a video registration or the first audio record. */
    void (*stream_open)(void *priv, int call);
    /* Every record exactly as it arrived, before it is acted on. */
    void (*record)(void *priv, int call, const uint8_t *rec, size_t n);
    void (*video_frame)(void *priv, const SpookFrame *f);
    void (*audio_frame)(void *priv, int call, const uint8_t *data, size_t n);
    /* The stream's connection ended. */
    void (*stream_close)(void *priv, int call);
    void (*destroy)(void *priv);
} SpookSinkOps;

/* Installs a sink; priv is handed to every call. 0 or -1. */
int spook_sink_add(struct SpookServer *srv, const SpookSinkOps *ops, void *priv);

/* A further descriptor the link's loop waits on: ready(priv) runs in the
 * loop's thread whenever fd is readable (a sink with a thread of its own
 * hands its requests over this way). 0 or -1. */
int spook_poll_add(struct SpookServer *srv, int fd, void (*ready)(void *priv), void *priv);

/* What a sink may ask of the daemon's side of a stream (an RTSP sink: running
 * while a client watches, a key frame for a new client, congestion when its
 * clients fall behind). 0, or -1 when the stream is not connected. */
int spook_set_running(struct SpookServer *srv, int call, int running);
int spook_request_key(struct SpookServer *srv, int call);
int spook_report_congestion(struct SpookServer *srv, int call);

/* The test-mode sink: one text line per record and per frame (with the
 * header fields) in DIR/stream-<call>.log and, unless quiet, the frame and
 * audio bytes in DIR/stream-<call>.bin. NULL on failure. */
const SpookSinkOps *dump_sink_ops(void);
void *dump_sink_create(const char *dir, int quiet);
