// spookd, RTSP side: serves every RTSP-Handler of the configuration with
// GStreamer's RTSP server. Each handler has one pipeline (one appsrc and
// payloader per track) shared by all of its clients; frames go in by call
// number, from any thread.
//
// What it tells its owner, as notices taken from a pollable descriptor:
//   running  a client now plays (1) or no client plays (0) the call's stream:
//            the daemon should encode only what is watched;
//   key      a further client joined a stream that is already running and
//            waits for a key frame.
// A new pipeline starts on the stream's last key frame and what followed it;
// while a client that joined a playing pipeline waits for its key frame, the
// pipeline's other video frames wait too (at most a moment), so that every
// client's first frame is a key frame.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/resource.h>
#include <string>
#include <vector>

#include "spook_conf.h"

struct RtspServer;

struct RtspNotice {
    enum Kind { running, key } kind;
    int call;
    int value; /* running: 0 or 1 */
};

/* Binds the RTSP port (and the tunnel port when configured) and starts the
 * server's thread. NULL with *err on failure. A port of 0 takes any free
 * port (see rtsp_server_port). The ports listen on every interface, or on
 * address alone when one is given ("127.0.0.1"). */
RtspServer *rtsp_server_create(const SpookConf &conf, std::string *err,
                               const char *address = nullptr);
void rtsp_server_destroy(RtspServer *srv);

/* Serves a stream socket accepted elsewhere (by a test or a fuzzer that
 * drives the server in process) as a connection of the RTSP port, or of
 * the tunnel port with tunnel set; the server owns fd from here on, also
 * on failure. 0, or -1 (no such port). */
int rtsp_server_adopt(RtspServer *srv, int fd, bool tunnel);

/* How a client's thread is started (a test makes it fail): 0, or -1 with
 * errno. nullptr: the server's own. */
void rtsp_server_set_thread_starter(RtspServer *srv,
                                    int (*start)(void *(*run)(void *), void *arg, size_t stack));

int rtsp_server_port(const RtspServer *srv);
int rtsp_server_http_port(const RtspServer *srv); /* 0 without a tunnel port */

/* The client limit that fits within open_files descriptors, with room for
 * the clients being refused: wanted, or fewer (at least one). The server
 * applies it to MaxClients at creation, having raised the process's soft
 * limit to its hard one. */
int rtsp_client_limit(int wanted, rlim_t open_files);

/* Copies one encoded frame or audio block to every client of the call. A
 * video frame's captured_us is when the daemon captured it, in microseconds
 * of the daemon's own clock (-1: not known); a stream that connects anew
 * (rtsp_server_set_present) starts a clock of its own. */
void rtsp_server_push(RtspServer *srv, int call, const uint8_t *data, size_t n, bool key,
                      int64_t captured_us = -1);

/* Readable while notices wait. */
int rtsp_server_notice_fd(const RtspServer *srv);
std::vector<RtspNotice> rtsp_server_take_notices(RtspServer *srv);
/* 1 while some client plays the call's stream. */
int rtsp_server_watched(RtspServer *srv, int call);

/* Makes the notice descriptor readable (an owner that has work of its own
 * for the next turn of its loop). */
void rtsp_server_wake(RtspServer *srv);

/* The link tells which audio streams are connected: only those become tracks
 * of the pipelines made from now on. */
void rtsp_server_set_present(RtspServer *srv, int call, bool present);
