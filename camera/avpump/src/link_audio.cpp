// Streaming-server link, audio side: the encoded blocks travel inside the
// socket records. An audio stream reconnects on a later pass after any
// error, without a registration and without the 30 s restart rule. After a
// failed connect it waits a second before the next: each one costs the
// audio thread 250 ms, more than its device can hold for long.
#include "link_private.h"

#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cambase/base.h>
#include <camutil/camutil.h>

static const long AUDIO_CONNECT_EVERY_S = 1;

int audio_call_number(int codec)
{
    if (codec >= AUDIO_CODEC_G711 && codec <= 9)
        return SPOOK_CALL_AUDIO;
    if (codec == AUDIO_CODEC_AMR)
        return SPOOK_CALL_AMR;
    if (codec == AUDIO_CODEC_AAC)
        return SPOOK_CALL_AAC;
    return -1;
}

/* A failed connect is not tried again within the second. */
static int audio_connect(StreamOut *out)
{
    struct timeval now;
    out->clock(&now);
    long since = (long)now.tv_sec - out->last_link;
    if (out->connect_failed && since >= 0 && since < AUDIO_CONNECT_EVERY_S)
        return -1;
    out->sock = link_connect();
    out->connect_failed = out->sock < 0;
    out->last_link = now.tv_sec;
    return out->sock < 0 ? -1 : 0;
}

int audio_stream_create(StreamOut **pout, int codec)
{
    *pout = nullptr;
    int call = audio_call_number(codec);
    if (call < 0) {
        cam_syslog(LOG_ERR, "audio codec %d is not streamed", codec);
        return -1;
    }
    StreamOut *out = stream_out_alloc(call);
    if (!out)
        return -1;
    out->codec = codec;
    audio_connect(out);
    *pout = out;
    return 0;
}

void audio_stream_destroy(StreamOut **pout)
{
    StreamOut *out = *pout;
    if (!out)
        return;
    link_close(&out->sock);
    free(out);
    *pout = nullptr;
}

void audio_stream_set_codec(StreamOut *out, int codec)
{
    int call = audio_call_number(codec);
    if (!out || call < 0)
        return;
    out->codec = codec;
    if (call != out->call) {
        /* The server knows the stream by its call number: connect anew. */
        out->call = call;
        link_close(&out->sock);
    }
}

/* One record, header and data in one call so that it goes whole or not at
 * all in the usual case. A full socket drops the block (the thread never
 * waits for the server); part of a record breaks the stream, which is then
 * rebuilt. */
static void audio_send_frame(StreamOut *out, const uint8_t *data, size_t n)
{
    SpookAudioFrame a = {(uint8_t)out->call, (uint32_t)n};
    uint8_t hdr[SPOOK_AUDIO_HEADER_SIZE];
    spook_audio_header_encode(hdr, &a);
    struct iovec iov[2] = {{hdr, sizeof hdr}, {(void *)data, n}};
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t r = sendmsg(out->sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r == (ssize_t)(sizeof hdr + n)) {
        out->send_fail_logged = 0;
        return;
    }
    bool full = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (!out->send_fail_logged || !full)
        cam_syslog(LOG_ERR, r < (ssize_t)sizeof hdr ? "audio_send_frame fail !"
                                                    : "audio_send_frame 1 fail!");
    out->send_fail_logged = 1;
    if (!full)
        link_close(&out->sock);
}

void audio_send(StreamOut *out, const uint8_t *block, size_t n)
{
    if (!out || out->running == 0 || out->sock < 0 || n == 0)
        return;
    if (out->codec != AUDIO_CODEC_AMR) {
        audio_send_frame(out, block, n);
        return;
    }
    /* AMR: packets of a 2-byte little-endian length and that many bytes;
     * each goes in a record of its own, without the length. */
    size_t pos = 0;
    while (pos + 2 <= n && out->sock >= 0) {
        size_t len = (size_t)block[pos] | (size_t)block[pos + 1] << 8;
        pos += 2;
        if (len > n - pos) {
            cam_syslog(LOG_ERR, "audio[%d] AMR packet of %zu bytes runs past its block", out->call,
                       len);
            return;
        }
        if (len > 0)
            audio_send_frame(out, block + pos, len);
        pos += len;
    }
}

static int audio_command(StreamOut *out, const SpookCommand *cmd, void *)
{
    if (cmd->command == SPOOK_CMD_RUNNING) {
        out->running = cmd->arg;
        cam_syslog(LOG_DEBUG, "audio[%d] running %d", out->call, cmd->arg);
        return 0;
    }
    return cmd->command == SPOOK_CMD_KEYFRAME ? 0 : -1;
}

int audio_commands(StreamOut *out)
{
    if (!out)
        return -1;
    if (out->sock < 0) {
        if (audio_connect(out) < 0)
            return -1;
        out->running = 1;
    }
    int r = link_commands_read(&out->sock, out->call, out, audio_command, nullptr);
    if (r == LINK_READ_SHORT)
        cam_syslog(LOG_ERR, "audio socket read fail !");
    return r == LINK_READ_OK ? 0 : -1;
}
