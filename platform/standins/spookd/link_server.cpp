// spookd, link side: the UNIX socket the media daemon's streams connect to.
// One poll() loop serves every connection. Each record is told apart by its
// fixed bytes, each notice is checked against the registered area before a
// byte of the slot is read, and every slot the daemon gave is handed back.
// In test mode a control socket lets a test inject faults and read counters.
#include "spookd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <poll.h>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>

/* A daemon that stops reading its commands is cut off rather than let its
 * pending output grow without bound. */
static const size_t OUT_LIMIT = 1 << 20;
// A control connection is dropped by ctl_read when the unfinished line left after its last newline
// grows past this many bytes.
static const size_t CTL_LINE_MAX = 4096;

// Fault settings for one call number, kept in srv->faults and created with no faults on first
// lookup. They outlive connections, so they apply to any later stream of that call.
struct Faults {
    bool dup = false;           /* every release sent twice */
    int delay_ms = 0;           /* releases sent this late */
    // When hold is on, release_slot uses it ahead of delay_ms.
    bool hold_releases = false; /* releases kept back until "hold" is switched off */
    // This applies only once a connection's call is known (c.call >= 0). Until then it is always
    // read.
    bool stall = false;         /* the connection is not read at all */
};

// Counters per call number in srv->stats. They are never reset, and the control command "stats"
// reports them.
struct CallStats {
    // stream_open adds to this on every registration, including a repeated one on the same
    // connection, and on a connection's first audio record.
    unsigned long connects = 0; /* registrations (video) or first records (audio) */
    unsigned long frames = 0;   /* notices that passed every check */
    // This counts notices whose slot is out of range as well as those refused by a later check.
    unsigned long bad = 0;      /* notices refused */
    // release_now adds to this only when it finds the slot outstanding, so a held or delayed
    // release counts when it goes out, not when it is queued.
    unsigned long releases = 0; /* release commands sent (duplicates not counted) */
    unsigned long audio = 0;    /* audio records */
    // Only payload bytes are counted here; the SPOOK_AUDIO_HEADER_SIZE header of each record is
    // excluded.
    unsigned long audio_bytes = 0;
};

// One accepted stream connection. A closed one keeps its place, with an empty fd, until the top of
// the next loop turn removes it.
struct Conn {
    cam::UniqueFd fd;
    // After the first record fixes the call, a record carrying any other call number makes
    // conn_parse close the connection.
    int call = -1;       /* fixed by the first record */
    // This makes the sinks hear stream_open and stream_close at most once each per connection.
    bool opened = false; /* the sinks were told of this stream */
    // Received bytes that do not yet make a whole record.
    std::vector<uint8_t> in;
    // Bytes the socket has not taken yet. conn_flush drains them, and a backlog past OUT_LIMIT
    // closes the connection.
    std::string out;
    /* video: the area, attached read-only */
    bool registered = false;
    int shmid = -1;
    // This is null when the area was not found, was too small or could not be attached; on_notice
    // then refuses every notice.
    const uint8_t *area = nullptr;
    // For example, if an area of 40000 bytes held 4 slots, each would be 10000 bytes and slot 2
    // would have to be noticed at offset 20000.
    uint32_t slot_size = 0;
    // This holds notices received minus releases sent. A value above 1 means the daemon noticed a
    // slot it already held. Registration zeroes it.
    int given[SPOOK_SLOT_COUNT] = {}; /* notices not yet answered by a release */
    std::vector<uint32_t> held;       /* releases kept back (hold) */
    // Each entry is a due time in ms and a slot. run_delayed only looks at the front, so entries
    // go out in queue order.
    std::deque<std::pair<int64_t, uint32_t>> delayed;
};

// A test-mode control connection. Its in buffer holds bytes up to the next newline.
struct CtlConn {
    cam::UniqueFd fd;
    std::string in;
};

// Everything one server owns. spook_server_create makes it, spook_server_run drives it, and
// spook_server_destroy frees it.
struct SpookServer {
    SpookOptions opts;
    cam::UniqueFd listen_fd;
    cam::UniqueFd ctl_fd; /* test mode only */
    // A list keeps each Conn's address stable while new connections are added, which the loop's
    // pconn pointers rely on.
    std::list<Conn> conns;
    std::list<CtlConn> ctls;
    std::map<int, Faults> faults;
    std::map<int, CallStats> stats;
    // Every event goes to the sinks in the order they were added.
    std::vector<std::pair<const SpookSinkOps *, void *>> sinks;
    struct Poll {
        int fd;
        void (*ready)(void *);
        void *priv;
    };
    // Extra descriptors polled for input on every turn. Their callbacks run in the loop thread
    // after the connections are served.
    std::vector<Poll> polls; /* spook_poll_add */
};

// Each profile has one call number, from SPOOK_CALL_VIDEO upward. on_register uses the offset from
// SPOOK_CALL_VIDEO to pick the area key.
static bool is_video_call(int c)
{
    return c >= SPOOK_CALL_VIDEO && c < SPOOK_CALL_VIDEO + SPOOK_PROFILE_COUNT;
}

static bool is_audio_call(int c)
{
    return c == SPOOK_CALL_AUDIO || c == SPOOK_CALL_AMR || c == SPOOK_CALL_AAC;
}

// Nothing is checked for duplicates: the same ops added twice receive every event twice. The
// result is -1 only for a null server or ops.
int spook_sink_add(SpookServer *srv, const SpookSinkOps *ops, void *priv)
{
    if (!srv || !ops)
        return -1;
    srv->sinks.emplace_back(ops, priv);
    return 0;
}

// There is no way to remove an entry, so fd stays polled for the server's lifetime.
int spook_poll_add(SpookServer *srv, int fd, void (*ready)(void *priv), void *priv)
{
    if (!srv || fd < 0 || !ready)
        return -1;
    srv->polls.push_back({fd, ready, priv});
    return 0;
}

/* ---- sockets --------------------------------------------------------------------- */

/* Binds a listening UNIX socket at path. A socket file left by a server that
 * is gone is removed; a live server there, or a file that is not a socket,
 * is left alone and the bind fails. */
static cam::UniqueFd listen_at(const std::string &path)
{
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    // The path must leave room for the terminating NUL, so a path as long as sun_path is refused.
    if (path.size() >= sizeof sa.sun_path) {
        cam_syslog(LOG_ERR, "spookd: socket path too long: %s", path.c_str());
        return {};
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);

    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            cam_syslog(LOG_ERR, "spookd: %s exists and is not a socket", path.c_str());
            return {};
        }
        // A connect that succeeds means a live server accepts on the path. A refused connect, or a
        // failed socket(), treats the file as left over and removes it.
        cam::UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe && connect(probe.get(), (struct sockaddr *)&sa, sizeof sa) == 0) {
            cam_syslog(LOG_ERR, "spookd: another server listens on %s", path.c_str());
            return {};
        }
        unlink(path.c_str());
    }
    // The socket is non-blocking so that the accept4 loop in spook_server_run ends with EAGAIN
    // once the backlog is drained.
    cam::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return {};
    if (bind(fd.get(), (struct sockaddr *)&sa, sizeof sa) != 0 || listen(fd.get(), 32) != 0) {
        cam_syslog(LOG_ERR, "spookd: cannot listen on %s: %s", path.c_str(), strerror(errno));
        return {};
    }
    return fd;
}

// conn_send needs conn_flush before its definition, and conn_flush in turn uses conn_close.
static void conn_flush(SpookServer *srv, Conn &c);

// Bytes for a closed connection are dropped. conn_flush may close the connection, so callers must
// check fd again afterwards.
static void conn_send(SpookServer *srv, Conn &c, const uint8_t *p, size_t n)
{
    if (!c.fd)
        return;
    c.out.append((const char *)p, n);
    conn_flush(srv, c);
}

// Calling this again is harmless. The fd goes first, so any later send is dropped. Sinks hear
// stream_close only if they heard stream_open.
static void conn_close(SpookServer *srv, Conn &c)
{
    c.fd.reset();
    if (c.area)
        shmdt(c.area);
    c.area = nullptr;
    if (c.opened)
        for (auto &s : srv->sinks)
            if (s.first->stream_close)
                s.first->stream_close(s.second, c.call);
    c.opened = false;
}

// This sends until out is empty or the socket is full, erasing each sent prefix. MSG_NOSIGNAL
// turns a vanished peer into an error instead of SIGPIPE. Any error other than would-block or
// EINTR, or a zero-byte send, closes the connection.
static void conn_flush(SpookServer *srv, Conn &c)
{
    while (!c.out.empty() && c.fd) {
        ssize_t r = send(c.fd.get(), c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            c.out.erase(0, (size_t)r);
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // The limit is only checked when the socket would block; the remaining bytes wait for
            // POLLOUT.
            if (c.out.size() > OUT_LIMIT) {
                cam_syslog(LOG_ERR, "spookd: call %d does not read its commands, closing", c.call);
                conn_close(srv, c);
            }
            return;
        }
        conn_close(srv, c);
        return;
    }
}

// This encodes and queues one command record; the buffer is sized for one command with its value.
static void send_command(SpookServer *srv, Conn &c, uint8_t call, uint8_t cmd, uint8_t arg,
                         uint32_t value)
{
    SpookCommand sc = {call, cmd, arg, value};
    uint8_t rec[SPOOK_COMMAND_VALUE_SIZE];
    size_t n = spook_command_encode(rec, &sc);
    conn_send(srv, c, rec, n);
}

// Of the open connections for call, this returns the one last in the list, which is the latest
// accepted. It returns null when there is none.
static Conn *conn_by_call(SpookServer *srv, int call)
{
    Conn *found = nullptr;
    for (auto &c : srv->conns) /* the newest connection wins */
        if (c.fd && c.call == call)
            found = &c;
    return found;
}

/* ---- releases -------------------------------------------------------------------- */

static void release_now(SpookServer *srv, Conn &c, uint32_t slot)
{
    // This only answers a notice still outstanding, which is what keeps releases from outnumbering
    // notices. With given[3] == 1, a release of slot 3 is sent and leaves it at 0; a second call
    // for slot 3 sends nothing.
    if (slot >= SPOOK_SLOT_COUNT || c.given[slot] <= 0)
        return;
    c.given[slot]--;
    srv->stats[c.call].releases++;
    SpookCommand sc = {(uint8_t)c.call, SPOOK_CMD_RELEASE, 0, slot};
    // The buffer has room for two records, because the dup fault repeats the release.
    uint8_t rec[2 * SPOOK_COMMAND_VALUE_SIZE];
    size_t n = spook_command_encode(rec, &sc);
    /* A duplicate goes out in the same write as the release it repeats. */
    if (srv->faults[c.call].dup)
        n += spook_command_encode(rec + n, &sc);
    conn_send(srv, c, rec, n);
}

// The fault is read when the notice is handled. Turning hold off later sends the held slots, but
// already delayed slots keep their due times.
static void release_slot(SpookServer *srv, Conn &c, uint32_t slot)
{
    const Faults &f = srv->faults[c.call];
    if (f.hold_releases)
        c.held.push_back(slot);
    else if (f.delay_ms > 0)
        c.delayed.emplace_back(cam_now_ms() + f.delay_ms, slot);
    else
        release_now(srv, c, slot);
}

/* ---- records ----------------------------------------------------------------------- */

static void stream_open(SpookServer *srv, Conn &c)
{
    // Every call counts a connect, but sinks hear stream_open only on the first call for a
    // connection.
    srv->stats[c.call].connects++;
    if (!c.opened)
        for (auto &s : srv->sinks)
            if (s.first->stream_open)
                s.first->stream_open(s.second, c.call);
    c.opened = true;
    // An empty served set serves every call; otherwise a call absent from it is told RUNNING with
    // argument 0.
    bool serve = srv->opts.served.empty() || srv->opts.served.count(c.call);
    send_command(srv, c, (uint8_t)c.call, SPOOK_CMD_RUNNING, serve ? 1 : 0, 0);
}

// A registration is accepted only if it names a video call, has exactly SPOOK_SLOT_COUNT slots and
// an area that divides evenly, and each slot is larger than the frame header. With 4 slots, an
// area of 4002 bytes is refused. Returning -1 closes the connection.
static int on_register(SpookServer *srv, Conn &c, const uint8_t *p)
{
    SpookRegister r;
    spook_register_decode(p, &r);
    if (!is_video_call(r.call) || r.slots != SPOOK_SLOT_COUNT || r.area_size % SPOOK_SLOT_COUNT ||
        r.area_size / SPOOK_SLOT_COUNT <= FRAME_SLOT_HEADER_SIZE) {
        cam_syslog(LOG_ERR, "spookd: bad registration from call %d (%d slots, %u bytes)", r.call,
                   r.slots, r.area_size);
        return -1;
    }
    // Registering again detaches the old area and forgets the notices still outstanding.
    if (c.area)
        shmdt(c.area);
    c.area = nullptr;
    c.registered = true;
    c.slot_size = r.area_size / SPOOK_SLOT_COUNT;
    memset(c.given, 0, sizeof c.given);

    // Failing to find or attach the area is only logged. The stream still opens, and its notices
    // are refused as "without an attached area" and released.
    key_t key = cam_ipc_key(SPOOK_AREA_KEY + (r.call - SPOOK_CALL_VIDEO));
    struct shmid_ds ds;
    // Size 0 and flags 0 only look up an existing segment; nothing is created.
    c.shmid = shmget(key, 0, 0);
    if (c.shmid < 0 || shmctl(c.shmid, IPC_STAT, &ds) != 0) {
        cam_syslog(LOG_ERR, "spookd: call %d: no frame-slot area at key 0x%x", r.call,
                   (unsigned)key);
    } else if (ds.shm_segsz < r.area_size) {
        cam_syslog(LOG_ERR, "spookd: call %d: area of %zu bytes, %u registered", r.call,
                   (size_t)ds.shm_segsz, r.area_size);
    } else {
        void *a = shmat(c.shmid, nullptr, SHM_RDONLY);
        if (a == (void *)-1)
            cam_syslog(LOG_ERR, "spookd: call %d: cannot attach the area: %s", r.call,
                       strerror(errno));
        else
            c.area = (const uint8_t *)a;
    }
    stream_open(srv, c);
    return 0;
}

// A notice whose slot is out of range cannot be counted in given, so it gets no release. Every
// other notice is counted before any check and is answered by exactly one release_slot, whether it
// was accepted or refused.
static void on_notice(SpookServer *srv, Conn &c, const uint8_t *p)
{
    SpookVideoFrame f;
    spook_video_frame_decode(p, &f);
    CallStats &st = srv->stats[c.call];
    if (f.slot >= SPOOK_SLOT_COUNT) {
        st.bad++;
        cam_syslog(LOG_ERR, "spookd: call %d: notice for slot %u", c.call, f.slot);
        return;
    }
    /* Whatever is wrong with it, the daemon gave this slot and gets it back. */
    bool twice = c.given[f.slot] > 0;
    c.given[f.slot]++;
    const char *why = nullptr;
    // The checks run in order and the first that fails gives the reason. The offset must equal
    // slot * slot_size exactly, and the length must be 1 to slot_size, so the frame stays inside
    // its slot.
    if (!c.registered)
        why = "before registration";
    else if (twice)
        why = "for a slot already held";
    else if (f.offset != f.slot * c.slot_size)
        why = "with a wrong offset";
    else if (f.length == 0 || f.length > c.slot_size)
        why = "with a length outside the slot";
    else if (!c.area)
        why = "without an attached area";
    if (why) {
        st.bad++;
        cam_syslog(LOG_ERR, "spookd: call %d: notice %s (slot %u offset %u length %u)", c.call, why,
                   f.slot, f.offset, f.length);
        release_slot(srv, c, f.slot);
        return;
    }

    SpookFrame fr = {};
    fr.call = c.call;
    fr.slot = f.slot;
    fr.offset = f.offset;
    fr.notice_length = f.length;
    const uint8_t *slot = c.area + f.offset;
    // The header is trusted only when its length equals the bytes after it. For a notice of
    // FRAME_SLOT_HEADER_SIZE + 1000 bytes whose header says 1000, the data starts after the
    // header; otherwise the whole notice is passed from the slot's start.
    if (f.length >= FRAME_SLOT_HEADER_SIZE) {
        frame_slot_header_read(slot, &fr.header);
        fr.has_header = fr.header.length == f.length - FRAME_SLOT_HEADER_SIZE;
    }
    fr.data = fr.has_header ? slot + FRAME_SLOT_HEADER_SIZE : slot;
    fr.length = fr.has_header ? fr.header.length : f.length;
    st.frames++;
    // fr.data points into the shared area, and the slot is handed back only after every sink
    // returns.
    for (auto &s : srv->sinks)
        if (s.first->video_frame)
            s.first->video_frame(s.second, &fr);
    release_slot(srv, c, f.slot);
}

static void on_audio(SpookServer *srv, Conn &c, const uint8_t *p, size_t n)
{
    // A connection's first audio record opens the stream, since audio has no registration.
    if (!c.opened)
        stream_open(srv, c);
    CallStats &st = srv->stats[c.call];
    st.audio++;
    st.audio_bytes += n - SPOOK_AUDIO_HEADER_SIZE;
    for (auto &s : srv->sinks)
        if (s.first->audio_frame)
            s.first->audio_frame(s.second, c.call, p + SPOOK_AUDIO_HEADER_SIZE,
                                 n - SPOOK_AUDIO_HEADER_SIZE);
}

/* Takes every whole record from the input buffer. -1: the connection must go. */
static int conn_parse(SpookServer *srv, Conn &c)
{
    // This walks pos through the buffer; spook_record_kind classifies the bytes at pos and gives
    // the record's size. The loop stops at a partial record, or when a handler has closed the
    // connection.
    size_t pos = 0;
    int rc = 0;
    while (c.fd) {
        size_t size = 0;
        SpookRecordKind k = spook_record_kind(c.in.data() + pos, c.in.size() - pos, &size);
        if (k == SPOOK_REC_NEED_MORE)
            break;
        const uint8_t *p = c.in.data() + pos;
        int call = p[0];
        // The first byte is the call, and it must suit the kind. For example, an audio record on a
        // connection whose first record was video closes it.
        bool fits = k == SPOOK_REC_AUDIO ? is_audio_call(call) : is_video_call(call);
        if (k == SPOOK_REC_INVALID || !fits || (c.call >= 0 && call != c.call)) {
            cam_syslog(LOG_ERR, "spookd: invalid record %02x %02x %02x from call %d, closing", p[0],
                       p[1], p[2], c.call);
            rc = -1;
            break;
        }
        c.call = call;
        // Record sinks see every accepted raw record before it is handled.
        for (auto &s : srv->sinks)
            if (s.first->record)
                s.first->record(s.second, call, p, size);
        if (k == SPOOK_REC_REGISTER) {
            if (on_register(srv, c, p) != 0) {
                rc = -1;
                break;
            }
        } else if (k == SPOOK_REC_VIDEO) {
            on_notice(srv, c, p);
        } else {
            on_audio(srv, c, p, size);
        }
        pos += size;
    }
    // The consumed prefix is erased once, after the loop, so p pointers stay valid inside it.
    c.in.erase(c.in.begin(), c.in.begin() + (ptrdiff_t)std::min(pos, c.in.size()));
    return rc;
}

/* Bytes read from a connection: every whole record in them is acted on.
 * -1 when the connection was closed for what it sent. */
static int conn_take(SpookServer *srv, Conn &c, const uint8_t *p, size_t n)
{
    c.in.insert(c.in.end(), p, p + n);
    if (conn_parse(srv, c) != 0) {
        conn_close(srv, c);
        return -1;
    }
    return 0;
}

static void conn_read(SpookServer *srv, Conn &c)
{
    uint8_t buf[65536];
    // One recv per readiness is enough, because poll reports the connection again while bytes
    // remain.
    ssize_t r = recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // A zero return means the peer closed; any other error also closes.
    if (r <= 0) {
        conn_close(srv, c);
        return;
    }
    conn_take(srv, c, buf, (size_t)r);
}

// This pushes bytes through the parser on a temporary Conn that is not in srv->conns, in pieces of
// `piece` bytes (0 means all at once). For n = 10 and piece = 4 it feeds 4, 4 and 2 bytes.
// Commands it causes are written to fd. It stops at the first failure.
int spook_server_feed(SpookServer *srv, int fd, const uint8_t *data, size_t n, size_t piece)
{
    Conn c;
    c.fd.reset(fd);
    int rc = 0;
    for (size_t pos = 0; pos < n && rc == 0 && c.fd;) {
        size_t k = piece == 0 ? n - pos : std::min(piece, n - pos);
        rc = conn_take(srv, c, data + pos, k);
        pos += k;
    }
    conn_close(srv, c);
    return rc;
}

/* ---- sink requests ------------------------------------------------------------------ */

/* A command without a value to the stream's connection; -1 without one. */
static int command_stream(SpookServer *srv, int call, uint8_t cmd, uint8_t arg)
{
    // This returns -1 when no open connection has this call.
    Conn *c = conn_by_call(srv, call);
    if (!c)
        return -1;
    send_command(srv, *c, (uint8_t)call, cmd, arg, 0);
    return 0;
}

int spook_set_running(SpookServer *srv, int call, int running)
{
    return command_stream(srv, call, SPOOK_CMD_RUNNING, (uint8_t)running);
}

int spook_request_key(SpookServer *srv, int call)
{
    return command_stream(srv, call, SPOOK_CMD_KEYFRAME, 0);
}

int spook_report_congestion(SpookServer *srv, int call)
{
    return command_stream(srv, call, SPOOK_CMD_CONGESTION, 0);
}

/* ---- control (test mode) -------------------------------------------------------------- */

/* A control word's number, decimal or 0x hexadecimal, from lo to hi. */
static bool parse_num(const std::string &s, long lo, long hi, long *out)
{
    auto v = cam_parse_int(s, lo, hi, 0);
    if (!v)
        return false;
    *out = static_cast<long>(*v);
    return true;
}

static bool parse_onoff(const std::string &s, bool *out)
{
    if (s == "on" || s == "1")
        *out = true;
    else if (s == "off" || s == "0")
        *out = false;
    else
        return false;
    return true;
}

// Words are split on spaces, with empty words dropped. The first word is the verb and the second a
// call from 0 to 255, except for "ping". Every reply is one line starting "ok" or "err". Any
// command that gets past the usage check creates a Faults entry for its call.
static std::string control_command(SpookServer *srv, const std::string &line)
{
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos)
            j = line.size();
        if (j > i)
            w.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    if (w.empty())
        return "err empty";
    if (w[0] == "ping")
        return "ok";
    long call;
    if (w.size() < 2 || !parse_num(w[1], 0, 255, &call))
        return "err usage: " + w[0] + " CALL ...";
    // A missing word reads as empty. A value-taking verb then fails to parse and falls through: it
    // gets "err no stream" without a connection, or otherwise "err unknown command".
    auto arg = [&](size_t k) { return k < w.size() ? w[k] : std::string(); };
    Faults &f = srv->faults[(int)call];
    long v = 0;
    bool b = false;

    /* Settings that need no connection. */
    if (w[0] == "stats") {
        // This creates a zeroed entry for a call never seen. held sums the outstanding notices of
        // the newest connection.
        const CallStats &s = srv->stats[(int)call];
        Conn *c = conn_by_call(srv, (int)call);
        int held = 0;
        if (c)
            for (int g : c->given)
                held += g;
        char out[256];
        snprintf(out, sizeof out,
                 "ok connects=%lu frames=%lu bad=%lu releases=%lu audio=%lu audio_bytes=%lu "
                 "connected=%d held=%d",
                 s.connects, s.frames, s.bad, s.releases, s.audio, s.audio_bytes, c ? 1 : 0, held);
        return out;
    }
    if (w[0] == "dup" && parse_onoff(arg(2), &b)) {
        f.dup = b;
        return "ok";
    }
    if (w[0] == "delay" && parse_num(arg(2), 0, 600000, &v)) {
        f.delay_ms = (int)v;
        return "ok";
    }
    if (w[0] == "stall" && parse_onoff(arg(2), &b)) {
        f.stall = b;
        return "ok";
    }
    if (w[0] == "hold" && parse_onoff(arg(2), &b)) {
        f.hold_releases = b;
        // Turning hold off sends the held slots of every connection with this call straight
        // through release_now, ignoring any delay.
        if (!b)
            for (auto &c : srv->conns) {
                if (c.call != (int)call)
                    continue;
                std::vector<uint32_t> held;
                held.swap(c.held);
                for (uint32_t s : held)
                    release_now(srv, c, s);
            }
        return "ok";
    }

    // The commands below need an open connection for the call.
    Conn *c = conn_by_call(srv, (int)call);
    if (!c)
        return "err no stream";
    uint8_t cb = (uint8_t)call;
    if (w[0] == "running" && parse_num(arg(2), 0, 255, &v))
        send_command(srv, *c, cb, SPOOK_CMD_RUNNING, (uint8_t)v, 0);
    else if (w[0] == "key")
        send_command(srv, *c, cb, SPOOK_CMD_KEYFRAME, 0, 0);
    else if (w[0] == "congest")
        send_command(srv, *c, cb, SPOOK_CMD_CONGESTION, 0, 0);
    else if (w[0] == "badcall")
        send_command(srv, *c, parse_num(arg(2), 0, 255, &v) ? (uint8_t)v : (uint8_t)(cb + 1),
                     SPOOK_CMD_RUNNING, 1, 0);
    else if (w[0] == "badcmd" && parse_num(arg(2), 0, 255, &v))
        send_command(srv, *c, cb, (uint8_t)v, 0, 0);
    else if (w[0] == "stray" && parse_num(arg(2), 0, 0xFFFFFFFFL, &v))
        send_command(srv, *c, cb, SPOOK_CMD_RELEASE, 0, (uint32_t)v);
    else if (w[0] == "disconnect")
        conn_close(srv, *c);
    else if (w[0] == "raw" && !arg(2).empty() && arg(2).size() % 2 == 0) {
        std::vector<uint8_t> bytes;
        for (size_t k = 0; k < arg(2).size(); k += 2) {
            long byte;
            if (!parse_num("0x" + arg(2).substr(k, 2), 0, 255, &byte))
                return "err hex";
            bytes.push_back((uint8_t)byte);
        }
        conn_send(srv, *c, bytes.data(), bytes.size());
    } else
        return "err unknown command: " + line;
    return "ok";
}

// Each complete line is answered in order. The connection is dropped on end of file, on an error,
// on a failed reply, or when the leftover partial line passes CTL_LINE_MAX.
static void ctl_read(SpookServer *srv, CtlConn &k)
{
    char buf[1024];
    ssize_t r = recv(k.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (r <= 0) {
        k.fd.reset();
        return;
    }
    k.in.append(buf, (size_t)r);
    size_t nl;
    while ((nl = k.in.find('\n')) != std::string::npos) {
        std::string line = k.in.substr(0, nl);
        k.in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string reply = control_command(srv, line) + "\n";
        /* Replies are short and the test waits for each: a blocking send on
         * a local socket finishes at once. */
        if (send(k.fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
            k.fd.reset();
            return;
        }
    }
    if (k.in.size() > CTL_LINE_MAX)
        k.fd.reset();
}

/* ---- the loop -------------------------------------------------------------------------- */

SpookServer *spook_server_create(const SpookOptions &opts)
{
    // The control socket is only opened when a control path is set. If it fails,
    // spook_server_destroy closes the stream socket and removes its file.
    SpookServer *srv = new SpookServer;
    srv->opts = opts;
    srv->listen_fd = listen_at(opts.socket_path);
    if (!srv->listen_fd) {
        delete srv;
        return nullptr;
    }
    if (!opts.control_path.empty()) {
        srv->ctl_fd = listen_at(opts.control_path);
        if (!srv->ctl_fd) {
            spook_server_destroy(srv);
            return nullptr;
        }
    }
    return srv;
}

// Connections close first, so sinks get their stream_close calls before destroy. Socket files are
// removed only for listeners this server opened.
void spook_server_destroy(SpookServer *srv)
{
    if (!srv)
        return;
    for (auto &c : srv->conns)
        conn_close(srv, c);
    srv->ctls.clear();
    if (srv->listen_fd) {
        srv->listen_fd.reset();
        unlink(srv->opts.socket_path.c_str());
    }
    if (srv->ctl_fd) {
        srv->ctl_fd.reset();
        unlink(srv->opts.control_path.c_str());
    }
    for (auto &s : srv->sinks)
        if (s.first->destroy)
            s.first->destroy(s.second);
    delete srv;
}

// Due releases are sent, and the timeout is lowered to the earliest pending due time. With a
// timeout of 1000 and a front entry due in 250 ms, poll waits 250; an overdue entry makes it 0.
static void run_delayed(SpookServer *srv, int64_t now, int *timeout)
{
    for (auto &c : srv->conns) {
        while (!c.delayed.empty() && c.delayed.front().first <= now) {
            uint32_t s = c.delayed.front().second;
            c.delayed.pop_front();
            release_now(srv, c, s);
        }
        if (!c.delayed.empty()) {
            int64_t wait = c.delayed.front().first - now;
            if (wait < *timeout)
                *timeout = (int)(wait > 0 ? wait : 0);
        }
    }
}

// Each turn sends due releases, drops closed connections, rebuilds the poll array as stop, listen,
// control, connections, control connections, then extra fds, and waits up to one second. It
// returns 0 once stop_fd reports any event, and -1 on a poll error other than EINTR.
int spook_server_run(SpookServer *srv, int stop_fd)
{
    std::vector<struct pollfd> pfd;
    std::vector<Conn *> pconn;
    std::vector<CtlConn *> pctl;
    for (;;) {
        int timeout = 1000;
        run_delayed(srv, cam_now_ms(), &timeout);
        // Closed entries are removed only here, so the pconn pointers stay valid for the whole
        // turn.
        srv->conns.remove_if([](const Conn &c) { return !c.fd; });
        srv->ctls.remove_if([](const CtlConn &k) { return !k.fd; });

        pfd.clear();
        pconn.clear();
        pctl.clear();
        pfd.push_back({stop_fd, POLLIN, 0});
        pfd.push_back({srv->listen_fd.get(), POLLIN, 0});
        pfd.push_back({srv->ctl_fd.get(), POLLIN, 0}); /* -1 is skipped by poll */
        for (auto &c : srv->conns) {
            short ev = 0;
            // A stalled call is not polled for input, so the daemon's writes back up in the
            // socket.
            if (c.call < 0 || !srv->faults[c.call].stall)
                ev |= POLLIN;
            if (!c.out.empty())
                ev |= POLLOUT;
            pfd.push_back({c.fd.get(), ev, 0});
            pconn.push_back(&c);
        }
        for (auto &k : srv->ctls) {
            pfd.push_back({k.fd.get(), POLLIN, 0});
            pctl.push_back(&k);
        }
        size_t poll_base = pfd.size();
        for (auto &p : srv->polls)
            pfd.push_back({p.fd, POLLIN, 0});
        // Connections accepted later in this turn have no slot in pfd and are first polled on the
        // next turn.
        int n = poll(pfd.data(), pfd.size(), timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            cam_syslog(LOG_ERR, "spookd: poll: %s", strerror(errno));
            return -1;
        }
        if (pfd[0].revents)
            return 0;
        if (pfd[1].revents & POLLIN) {
            int fd;
            // Accepting until accept4 fails drains every pending connection.
            while ((fd = accept4(srv->listen_fd.get(), nullptr, nullptr,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0)
                srv->conns.emplace_back().fd.reset(fd);
        }
        if (srv->ctl_fd && (pfd[2].revents & POLLIN)) {
            int fd;
            while ((fd = accept4(srv->ctl_fd.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0)
                srv->ctls.emplace_back().fd.reset(fd);
        }
        size_t base = 3;
        for (size_t i = 0; i < pconn.size(); i++) {
            Conn &c = *pconn[i];
            short re = pfd[base + i].revents;
            if (c.fd && (re & POLLOUT))
                conn_flush(srv, c);
            // Hangups and errors are read too, so the last bytes are parsed and recv's 0 or error
            // closes the connection. A stalled connection is closed on a hangup only when no input
            // is pending.
            if (c.fd && (re & (POLLIN | POLLHUP | POLLERR)) &&
                (c.call < 0 || !srv->faults[c.call].stall))
                conn_read(srv, c);
            else if (c.fd && (re & (POLLHUP | POLLERR)) && !(re & POLLIN))
                conn_close(srv, c);
        }
        base += pconn.size();
        for (size_t i = 0; i < pctl.size(); i++)
            if (pfd[base + i].revents)
                ctl_read(srv, *pctl[i]);
        // Extra descriptors fire only on POLLIN.
        for (size_t i = 0; i < srv->polls.size(); i++)
            if (pfd[poll_base + i].revents & POLLIN)
                srv->polls[i].ready(srv->polls[i].priv);
    }
}
