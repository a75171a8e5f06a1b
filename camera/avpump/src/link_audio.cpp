// Streaming-server link, audio side: the encoded blocks travel inside the
// socket records. An audio stream reconnects on the next pass after any
// error, without a registration and without the 30 s restart rule.
#include "streamlink.h"

#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include "cam/base.h"
#include "camutil.h"

static const int AUDIO_MAX_RECORDS = 64;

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

int audio_stream_create(StreamOut **pout, int codec)
{
    *pout = nullptr;
    int call = audio_call_number(codec);
    if (call < 0) {
        cam_syslog(LOG_ERR, "audio codec %d is not streamed", codec);
        return -1;
    }
    StreamOut *out = (StreamOut *)calloc(1, sizeof *out);
    if (!out) {
        cam_syslog(LOG_ERR, "alloc StreamOut fail");
        return -1;
    }
    out->shmid = -1;
    out->slot = -1;
    out->call = call;
    out->codec = codec;
    out->running = 1;
    out->sock = link_connect();
    *pout = out;
    return 0;
}

void audio_stream_destroy(StreamOut **pout)
{
    StreamOut *out = *pout;
    if (!out)
        return;
    if (out->sock >= 0)
        close(out->sock);
    free(out);
    *pout = nullptr;
}

static void audio_close(StreamOut *out)
{
    if (out->sock >= 0)
        close(out->sock);
    out->sock = -1;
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
        audio_close(out);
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

int audio_commands(StreamOut *out)
{
    if (!out)
        return -1;
    if (out->sock < 0) {
        out->sock = link_connect();
        if (out->sock < 0)
            return -1;
        out->running = 1;
    }
    for (int n = 0; n < AUDIO_MAX_RECORDS && can_read(out->sock) > 0; n++) {
        uint8_t c, ca[2];
        if (read_full(out->sock, &c, 1) != 1) {
            cam_syslog(LOG_ERR, "audio socket read fail !");
            goto fail;
        }
        if (c != (uint8_t)out->call) {
            cam_syslog(LOG_ERR, "got invalid call %d from spook!", c);
            goto fail;
        }
        if (read_full(out->sock, ca, 2) != 2) {
            cam_syslog(LOG_ERR, "audio socket read fail !");
            goto fail;
        }
        if (ca[0] == SPOOK_CMD_RUNNING) {
            out->running = ca[1];
            cam_syslog(LOG_DEBUG, "audio[%d] running %d", out->call, ca[1]);
        } else if (ca[0] != SPOOK_CMD_KEYFRAME) {
            cam_syslog(LOG_ERR, "got invalid command %d from spook!", ca[0]);
            goto fail;
        }
    }
    return 0;
fail:
    audio_close(out);
    return -1;
}
