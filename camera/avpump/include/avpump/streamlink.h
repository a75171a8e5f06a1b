// Streaming-server link: every encoded video frame and audio block reaches
// the streaming server through here. Each stream keeps its own connection to
// /tmp/spook.sock. Video frames stay in a System V area of five slots per
// profile (the encoder writes into a slot, the link sends a 15-byte notice
// naming it, the server hands it back); audio travels inside the records.
//
// Threads: a stream is used by exactly one thread (its video thread, or the
// audio thread), so nothing here takes a lock. The only word shared with
// another thread is the control thread's restart_req, bumped atomically.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#include <avparam/param.h>
#include <spooklink/spooklink.h>

/* Free ring of a video stream: six entries for five slots, one always unused,
 * so read == write means empty. */
#define STREAM_RING_SIZE (SPOOK_SLOT_COUNT + 1)

/* Where the link reads the time from: the wall clock by default. Tests give
 * their own so that congestion, raise and restart timing is exact. */
typedef void (*LinkClock)(struct timeval *now);

/* What the link knows of each slot. A release is taken only for a slot in
 * the matching state, so a duplicate or stray release from the server can
 * never put a slot into the free ring twice. */
enum SlotState : uint8_t {
    SLOT_FREE = 0,  /* in the free ring */
    SLOT_TAKEN = 1, /* handed to the encoder, not yet sent */
    SLOT_SENT = 2,  /* notice sent; the server holds it until it releases it */
};

typedef struct StreamOut {
    /* video: free ring and slot bookkeeping */
    int ring[STREAM_RING_SIZE];
    int refs[SPOOK_SLOT_COUNT];
    int rd, wr;                      /* ring positions, 0..5 */
    uint8_t state[SPOOK_SLOT_COUNT]; /* SlotState */
    /* video: the frame-slot area */
    key_t key;
    int shmid;     /* -1 without an area */
    uint8_t *addr; /* attached address, NULL without */
    int slot_size;
    int slot; /* taken for the frame being encoded, -1 none */
    /* both */
    int sock;             /* -1 when not connected */
    int call;             /* call number: first byte of every record */
    int running;          /* 1 while the server wants this stream */
    int header;           /* frames carry a FrameSlotHeader (codecs 1..3) */
    long last_link;       /* seconds: last healthy pass or restart request */
    int codec;            /* audio: AudioCodecType */
    int send_congested;   /* a notice found the socket full (EAGAIN) */
    int send_fail_logged; /* one log line per episode of failed sends */
    int connect_failed;   /* audio: the last connect failed (at last_link) */
    LinkClock clock;
} StreamOut;

/* The link's share of a video stream record: the video thread keeps one of
 * these per stream and hands it to every call below. */
typedef struct VideoLink {
    StreamOut *out;             /* NULL without output flag 1 */
    ProfileParam *param;        /* the stream's own copy; live fps/bps change here */
    uint8_t *area;              /* base of the frame-slot area, NULL without */
    int slot_size;              /* bytes per slot, header included */
    int length;                 /* encoded length of the current frame, 0 none */
    int key;                    /* key flag of the current frame */
    struct timeval prev_notice; /* time of the previous notice */
    struct timeval last_adjust; /* time of the last quality adjustment */
    int adjusted;               /* lowered and not yet back at the configured fps */
    int force_key;              /* key frame wanted; consumed by the next encode */
} VideoLink;

/* ---- process-wide seams ------------------------------------------------------ */

/* Clock given to streams created from now on (NULL: the wall clock). A
 * stream's own clock is out->clock. */
void link_set_clock(LinkClock clock);

/* ---- video --------------------------------------------------------------------- */

/* A UNIX stream socket connected to /tmp/spook.sock, or -1 (after 250 ms). */
int link_connect(void);

/* For a profile with output flag 1: the StreamOut, its area (key 0x2000 +
 * index, five slots of width x height x 3 / 2), the connection and the
 * registration. 0, or -1 when the StreamOut cannot be allocated. A stream
 * whose area cannot be made exists but hands out no slots. */
int stream_out_create(VideoLink *v, ProfileParam *param);
/* Closes the socket, detaches and removes the area, frees the StreamOut. */
void stream_out_destroy(VideoLink *v);

/* Takes a free slot for the next frame: the slot, or -1 without a socket or
 * with every slot out ("queue busy "). */
int slot_take(StreamOut *out, int *slot);
/* Where the encoder writes a frame in slot n, and how much room it has: the
 * slot minus the 28-byte header, so a frame never runs into the next slot. */
uint8_t *slot_frame(const VideoLink *v, int slot);
int slot_capacity(const VideoLink *v);

/* Sends the current slot (v->length bytes, v->key) to the server, or
 * releases it when the server does not want the stream, when nothing was
 * encoded or when the notice could not be queued. */
void frame_send(VideoLink *v);
/* Releases the current slot without sending it. */
void slot_release_unsent(StreamOut *out);

/* Reads every waiting server command of one video stream. 0, or -1 when the
 * link is (or has just been) closed. */
int process_spook_command(int *sock, int call, int *running, int *congestion, StreamOut *out,
                          int *key_req);

/* Once per pass of the video thread: commands, reconnection, the 30 s
 * restart rule, congestion lowering and the slow raise. 0 or -1. */
int link_service(VideoLink *v);

/* ---- audio --------------------------------------------------------------------- */

/* Call number of an audio codec: 201 for 4..9, 202 for AMR, 203 for AAC;
 * -1 for a codec that is not streamed. */
int audio_call_number(int codec);
int audio_stream_create(StreamOut **out, int codec);
void audio_stream_destroy(StreamOut **out);
/* A new codec for the stream; a new call number means a new connection. */
void audio_stream_set_codec(StreamOut *out, int codec);
/* Sends one encoded block: one record, or one per packet for AMR (packets of
 * a 2-byte little-endian length and that many bytes). */
void audio_send(StreamOut *out, const uint8_t *block, size_t n);
/* Connects when needed (after a failed connect, not again within a second)
 * and reads waiting commands. 0, or -1. */
int audio_commands(StreamOut *out);
