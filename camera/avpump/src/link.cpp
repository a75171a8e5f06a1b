// Streaming-server link, video side: the frame-slot area and its free ring,
// notices and releases, server commands, reconnection, and the frame-rate
// lowering and raising that follow the server's congestion reports.
#include "link_private.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <avparam/dbcache.h>
#include <avpump/ctrl.h>
#include <cambase/base.h>
#include <camutil/camutil.h>

/* A server that keeps a partial record back cannot hold the video thread for
 * longer than this per read. */
static const int LINK_READ_TIMEOUT_MS = 200;
/* Records read per call at most: a flooding server cannot keep the video
 * thread away from its frames. Five slots mean a handful per pass normally. */
static const int LINK_MAX_RECORDS = 64;
/* Above this gap between two notices a frame is given its nominal duration. */
static const long LINK_MAX_GAP_MS = 1500;
static const long LINK_RESTART_AFTER_S = 30;
static const long LINK_LOWER_AFTER_MS = 4000;
static const long LINK_RAISE_AFTER_MS = 60000;
/* The area's mode when the setting is absent: the server attaches it as
 * another user. */
static const int LINK_AREA_MODE = 0666;

static void wall_clock(struct timeval *now)
{
    gettimeofday(now, nullptr);
}

static std::atomic<LinkClock> default_clock{wall_clock};

void link_set_clock(LinkClock clock)
{
    default_clock.store(clock ? clock : wall_clock);
}

int link_connect(void)
{
    cam::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        cam_syslog(LOG_ERR, "socket: %s", strerror(errno));
        return -1;
    }
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::string path = cam_path(SPOOK_SOCK_PATH);
    if (path.size() >= sizeof sa.sun_path ||
        (memcpy(sa.sun_path, path.c_str(), path.size() + 1),
         connect(fd.get(), (struct sockaddr *)&sa, sizeof sa) != 0)) {
        fd.reset();
        cam_sleep_ms(250);
        return -1;
    }
    struct timeval tv = {0, LINK_READ_TIMEOUT_MS * 1000};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd.release();
}

/* ---- the free ring ------------------------------------------------------------ */

static void ring_put(StreamOut *out, int slot)
{
    out->state[slot] = SLOT_FREE;
    out->refs[slot] = 0;
    out->ring[out->wr] = slot;
    out->wr = (out->wr + 1) % STREAM_RING_SIZE;
}

/* Every slot free: after creation and whenever the link is rebuilt, since
 * a new connection means the server holds nothing of ours any more. */
static void ring_reset(StreamOut *out)
{
    out->rd = out->wr = 0;
    out->slot = -1;
    if (!out->addr)
        return; /* no area: no slots to hand out */
    for (int s = 0; s < SPOOK_SLOT_COUNT; s++)
        ring_put(out, s);
}

/* A release from the server: only a slot it was sent counts. */
static void slot_release(StreamOut *out, uint32_t slot)
{
    if (slot >= SPOOK_SLOT_COUNT)
        return;
    if (out->state[slot] != SLOT_SENT) {
        cam_syslog(LOG_DEBUG, "profile[%d] release of slot %u that spook does not hold",
                   out->call - SPOOK_CALL_VIDEO, slot);
        return;
    }
    if (--out->refs[slot] <= 0)
        ring_put(out, (int)slot);
}

void link_close(int *sock)
{
    if (*sock >= 0)
        close(*sock);
    *sock = -1;
}

/* One whole record without blocking: 0 sent, 1 the socket is full (nothing
 * sent), -1 the link is broken (closed here). */
static int link_send(StreamOut *out, const uint8_t *rec, size_t n)
{
    if (out->sock < 0)
        return -1;
    ssize_t r = send(out->sock, rec, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r == (ssize_t)n) {
        out->send_fail_logged = 0;
        return 0;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 1;
    /* An error, or part of a record: the server can no longer find the
     * record boundaries, so the link is rebuilt. */
    if (!out->send_fail_logged)
        cam_syslog(LOG_ERR, "profile[%d] send to spook failed (%zd of %zu)",
                   out->call - SPOOK_CALL_VIDEO, r, n);
    out->send_fail_logged = 1;
    link_close(&out->sock);
    return -1;
}

static void register_send(StreamOut *out)
{
    if (out->sock < 0)
        return;
    SpookRegister reg = {(uint8_t)out->call, SPOOK_SLOT_COUNT,
                         (uint32_t)(SPOOK_SLOT_COUNT * out->slot_size)};
    uint8_t rec[SPOOK_REGISTER_SIZE];
    spook_register_encode(rec, &reg);
    if (link_send(out, rec, sizeof rec) == 1)
        link_close(&out->sock); /* a fresh connection that is already full */
}

/* ---- creation ------------------------------------------------------------------ */

StreamOut *stream_out_alloc(int call)
{
    auto *out = (StreamOut *)calloc(1, sizeof(StreamOut));
    if (!out) {
        cam_syslog(LOG_ERR, "alloc StreamOut fail");
        return nullptr;
    }
    out->sock = -1;
    out->shmid = -1;
    out->slot = -1;
    out->call = call;
    out->running = 1;
    out->clock = default_clock.load();
    return out;
}

static int area_mode(void)
{
    char buf[DB_BUF_SIZE];
    buf_zero(buf, sizeof buf);
    const char *v = db_get_field(buf, "AreaMode", "Network.Spook");
    if (!v || !*v)
        return LINK_AREA_MODE;
    return (int)cam_parse_int(v, 0, 0777, 8).value_or(LINK_AREA_MODE);
}

static int area_create(StreamOut *out, int index)
{
    if (out->slot_size <= FRAME_SLOT_HEADER_SIZE)
        return -1;
    out->key = cam_ipc_key(SPOOK_AREA_KEY + index);
    /* A segment left at another size by an earlier run is replaced. */
    out->shmid =
        cam_shm_get(out->key, (size_t)SPOOK_SLOT_COUNT * out->slot_size, area_mode(), nullptr);
    if (out->shmid < 0)
        return -1;
    void *a = shmat(out->shmid, nullptr, 0);
    if (a == (void *)-1) {
        shmctl(out->shmid, IPC_RMID, nullptr);
        out->shmid = -1;
        return -1;
    }
    out->addr = (uint8_t *)a;
    return 0;
}

int stream_out_create(VideoLink *v, ProfileParam *param)
{
    v->param = param;
    v->out = nullptr;
    v->area = nullptr;
    v->slot_size = 0;
    if (param->index < 0 || param->index >= SPOOK_PROFILE_COUNT) {
        cam_syslog(LOG_ERR, "profile[%d] is not a streamed profile", param->index);
        return -1;
    }
    StreamOut *out = stream_out_alloc(SPOOK_CALL_VIDEO + param->index);
    if (!out)
        return -1;
    struct timeval now;
    out->clock(&now);
    out->last_link = now.tv_sec;
    out->slot_size = param->width * param->height * 3 / 2;
    if (area_create(out, param->index) != 0)
        cam_syslog(LOG_ERR, "create ipc share memory fail");
    ring_reset(out);
    v->out = out;
    v->area = out->addr;
    v->slot_size = out->addr ? out->slot_size : 0;
    out->sock = link_connect();
    register_send(out);
    return 0;
}

void stream_out_destroy(VideoLink *v)
{
    StreamOut *out = v->out;
    if (!out)
        return;
    link_close(&out->sock);
    if (out->addr) {
        if (shmdt(out->addr) != 0)
            cam_syslog(LOG_ERR, "shmdt failed");
        if (shmctl(out->shmid, IPC_RMID, nullptr) != 0)
            cam_syslog(LOG_ERR, "shmctl(IPC_RMID) failed");
        else
            cam_syslog(LOG_DEBUG, "del shm key=%d", (int)out->key);
    }
    free(out);
    v->out = nullptr;
    v->area = nullptr;
    v->slot_size = 0;
}

/* ---- slot life cycle ------------------------------------------------------------ */

int slot_take(StreamOut *out, int *slot)
{
    /* A slot still taken here was never sent nor released: give it back
     * rather than lose it for the life of the connection. */
    if (out->slot >= 0)
        slot_release_unsent(out);
    *slot = -1;
    if (out->sock < 0 || !out->addr)
        return -1;
    if (out->rd == out->wr) {
        printf("queue busy ");
        fflush(stdout);
        return -1;
    }
    int s = out->ring[out->rd];
    out->rd = (out->rd + 1) % STREAM_RING_SIZE;
    out->state[s] = SLOT_TAKEN;
    out->slot = s;
    *slot = s;
    return s;
}

uint8_t *slot_frame(const VideoLink *v, int slot)
{
    if (!v->area || slot < 0 || slot >= SPOOK_SLOT_COUNT)
        return nullptr;
    return v->area + (size_t)slot * v->slot_size + FRAME_SLOT_HEADER_SIZE;
}

int slot_capacity(const VideoLink *v)
{
    return v->area ? v->slot_size - FRAME_SLOT_HEADER_SIZE : 0;
}

void slot_release_unsent(StreamOut *out)
{
    int s = out->slot;
    if (s < 0)
        return;
    out->slot = -1;
    if (out->state[s] == SLOT_TAKEN)
        ring_put(out, s);
}

/* Frame duration in 90 kHz ticks from the gap since the previous notice; a
 * long gap (or a clock that went back) gives the nominal frame time. */
static uint32_t frame_duration(const struct timeval *prev, const struct timeval *now, int fps)
{
    long ms = timeval_diff_ms(prev, now);
    if (ms > LINK_MAX_GAP_MS || ms < 0)
        return (uint32_t)((1000 / (fps > 0 ? fps : 30)) * 90);
    return (uint32_t)(ms * 90);
}

void frame_send(VideoLink *v)
{
    StreamOut *out = v->out;
    if (!out || out->slot < 0)
        return;
    int s = out->slot;
    if (out->running != 1) {
        slot_release_unsent(out);
        return;
    }
    if (v->length <= 0 || v->length > slot_capacity(v)) {
        if (v->length > 0) {
            cam_syslog(LOG_ERR, "profile[%d] frame of %d bytes does not fit a slot of %d",
                       out->call - SPOOK_CALL_VIDEO, v->length, slot_capacity(v));
            v->force_key = 1; /* the server misses a frame the next one may refer to */
        }
        slot_release_unsent(out);
        return;
    }
    struct timeval now;
    out->clock(&now);
    if (out->header) {
        FrameSlotHeader h;
        h.sec = (uint32_t)now.tv_sec;
        h.usec = (uint32_t)now.tv_usec;
        h.key = (uint32_t)v->key;
        h.codec = (uint32_t)v->param->enc;
        h.length = (uint32_t)v->length;
        h.duration = frame_duration(&v->prev_notice, &now, v->param->fps);
        frame_slot_header_write(v->area + (size_t)s * v->slot_size, &h);
    }
    v->prev_notice = now;

    SpookVideoFrame f;
    f.call = (uint8_t)out->call;
    f.length = (uint32_t)v->length + (out->header ? FRAME_SLOT_HEADER_SIZE : 0);
    f.offset = (uint32_t)(s * v->slot_size);
    f.slot = (uint32_t)s;
    uint8_t rec[SPOOK_VIDEO_FRAME_SIZE];
    spook_video_frame_encode(rec, &f);

    out->refs[s]++;
    out->state[s] = SLOT_SENT;
    out->slot = -1;
    int r = link_send(out, rec, sizeof rec);
    if (r == 1) {
        /* The server is not reading: the notice is dropped, the slot comes
         * back at once, and the full socket counts as congestion. */
        if (!out->send_fail_logged)
            cam_syslog(LOG_DEBUG, "profile[%d] spook socket full, frame dropped",
                       out->call - SPOOK_CALL_VIDEO);
        out->send_fail_logged = 1;
        out->send_congested = 1;
        ring_put(out, s);
        /* The server never gets this frame: the next one must not refer to it. */
        v->force_key = 1;
    }
    /* r == -1: the link is closed; rebuilding it frees every slot. */
}

/* ---- server commands ------------------------------------------------------------ */

int link_commands_read(int *sock, int call, StreamOut *out, LinkCommandFn fn, void *ctx)
{
    int result = LINK_READ_OK;
    for (int n = 0; n < LINK_MAX_RECORDS && can_read(*sock) > 0; n++) {
        uint8_t c, ca[2], val[4] = {};
        if (read_full(*sock, &c, 1) != 1) {
            result = LINK_READ_SHORT;
            break;
        }
        if (c != (uint8_t)call) {
            cam_syslog(LOG_ERR, "got invalid call %d from spook!", c);
            result = LINK_READ_FOREIGN;
            break;
        }
        if (read_full(*sock, ca, 2) != 2 ||
            (spook_command_has_value(ca[0]) && read_full(*sock, val, 4) != 4)) {
            result = LINK_READ_SHORT;
            break;
        }
        SpookCommand cmd = {c, ca[0], ca[1], spook_get_le32(val)};
        if (fn(out, &cmd, ctx) != 0) {
            cam_syslog(LOG_ERR, "got invalid command %d from spook!", ca[0]);
            result = LINK_READ_REFUSED;
            break;
        }
    }
    if (result != LINK_READ_OK)
        link_close(sock);
    return result;
}

namespace
{

struct VideoCommandOut {
    int *running, *congestion, *key_req;
};

int video_command(StreamOut *out, const SpookCommand *cmd, void *ctx)
{
    auto *o = (VideoCommandOut *)ctx;
    switch (cmd->command) {
    case SPOOK_CMD_RUNNING:
        *o->running = cmd->arg;
        cam_syslog(LOG_DEBUG, "profile[%d] running %d", cmd->call - SPOOK_CALL_VIDEO, cmd->arg);
        return 0;
    case SPOOK_CMD_RELEASE:
        slot_release(out, cmd->value);
        return 0;
    case SPOOK_CMD_CONGESTION:
        *o->congestion = 1;
        return 0;
    case SPOOK_CMD_KEYFRAME:
        *o->key_req = 1;
        return 0;
    default:
        return -1;
    }
}

} // namespace

int process_spook_command(int *sock, int call, int *running, int *congestion, StreamOut *out,
                          int *key_req)
{
    if (*sock < 0)
        return -1;
    VideoCommandOut o = {running, congestion, key_req};
    if (link_commands_read(sock, call, out, video_command, &o) == LINK_READ_OK)
        return 0;
    printf("%s():socket fail\n", "process_spook_command");
    fflush(stdout);
    return -1;
}

/* ---- once per pass ---------------------------------------------------------------- */

static void stream_lower(VideoLink *v, const struct timeval *now)
{
    ProfileParam *p = v->param;
    long diff = timeval_diff_ms(&v->last_adjust, now);
    printf("%ld, %ld, diff %ld\n", (long)now->tv_sec, (long)v->last_adjust.tv_sec, diff);
    if (diff <= LINK_LOWER_AFTER_MS)
        return;
    if (p->live_fps > 15)
        p->live_fps /= 2;
    else if (p->live_fps > 5)
        p->live_fps -= 4;
    v->adjusted = 1;
    v->last_adjust = *now;
    if (p->vbr) {
        cam_syslog(LOG_DEBUG, "Quality adjustion: %d)down fps from %d to %d\n", p->index, p->fps,
                   p->live_fps);
        return;
    }
    long long bps = p->fps > 0 ? (long long)p->live_fps * p->bps / p->fps : p->bps;
    p->live_bps = (int)(bps < 32 ? 32 : bps);
    cam_syslog(LOG_DEBUG, "Quality adjustion: %d)down fps/bps from %d/%d to %d/%d\n", p->index,
               p->fps, p->bps, p->live_fps, p->live_bps);
}

static void stream_raise(VideoLink *v)
{
    ProfileParam *p = v->param;
    p->live_fps = p->live_fps + 4 < p->fps ? p->live_fps + 4 : p->fps;
    if (!p->vbr && p->fps > 0) {
        long long bps = (long long)p->live_fps * p->bps / p->fps;
        p->live_bps = bps < p->bps ? (int)bps : p->bps;
    }
    v->last_adjust = v->prev_notice;
    if (p->live_fps == p->fps)
        v->adjusted = 0;
    if (p->vbr)
        cam_syslog(LOG_DEBUG, "Quality adjustion: %d)up fps from %d to %d\n", p->index, p->fps,
                   p->live_fps);
}

int link_service(VideoLink *v)
{
    StreamOut *out = v->out;
    if (!out)
        return -1;
    struct timeval now;
    out->clock(&now);
    /* A wall clock set back would leave both times in the future and hold
     * the stream at a lowered rate until the clock caught up with them. */
    if (timeval_diff_ms(&v->last_adjust, &now) < 0)
        v->last_adjust = now;
    if (timeval_diff_ms(&v->prev_notice, &now) < 0)
        v->prev_notice = now;
    int was_running = out->running;
    int congestion = 0, key_req = 0;

    if (process_spook_command(&out->sock, out->call, &out->running, &congestion, out, &key_req) <
        0) {
        long since = (long)now.tv_sec - out->last_link;
        if (since > LINK_RESTART_AFTER_S || since < -LINK_RESTART_AFTER_S) {
            streaming_server_restart_request();
            out->last_link = now.tv_sec;
            return -1;
        }
        out->sock = link_connect();
        if (out->sock < 0)
            return -1;
        ring_reset(out);
        out->send_congested = 0;
        out->running = 1;
        v->force_key = 1;
        register_send(out);
        return 0;
    }

    out->last_link = now.tv_sec;
    if (out->send_congested) {
        congestion = 1;
        out->send_congested = 0;
    }
    if (!congestion && unlink(cam_path("/tmp/down").c_str()) == 0)
        congestion = 1;

    if (congestion && out->running == 1)
        stream_lower(v, &now);

    if (out->running == 1 && was_running != 1) {
        v->prev_notice = now;
        v->force_key = 1;
    }
    if (key_req)
        v->force_key = 1;

    if (v->adjusted && timeval_diff_ms(&v->last_adjust, &v->prev_notice) > LINK_RAISE_AFTER_MS)
        stream_raise(v);

    if (out->running == 0) {
        v->adjusted = 0;
        v->param->live_fps = v->param->fps;
        /* Without vbr the bit rate was lowered with the frame rate; with the
         * adjusted flag cleared nothing would ever raise it again. */
        if (!v->param->vbr)
            v->param->live_bps = v->param->bps;
    }
    return 0;
}
