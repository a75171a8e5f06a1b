// Control thread "Ctrl": command words from /tmp/stream, cache flushes and
// configuration reloads, generation bumps for the workers, streaming-server
// restarts, pause/run, /tmp/fcap_numbers and the recorder's pass.
#include <avpump/ctrl.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include <avparam/dbcache.h>
#include <avpump/frame_queue.h>
#include <avpump/thread.h>
#include <cambase/base.h>
#include <camutil/camutil.h>

CtrlState ctrl_state;
std::atomic<int> ctrl_more_lum{0};
std::atomic<int> ctrl_grabbed_frames{0};
RecorderOps recorder_ops = {nullptr, nullptr};

namespace
{

constexpr int STATS_INTERVAL_MS = 2000;
constexpr long PIPE_WAIT_US = 33333;
constexpr size_t READ_CHUNK = 2047;
/* A line longer than any command word that never ends is dropped rather
 * than grown without bound. */
constexpr size_t TAIL_MAX = 256;

struct CommandWord {
    const char *word;
    int bit; /* 0: acted on at once */
};

const CommandWord command_words[] = {
    {"reConfig", CMD_RECONFIG},
    {"reConfig_md", CMD_RECONFIG_MD},
    {"httpjpeg", CMD_HTTPJPEG},
    {"normalRecord", CMD_NORMAL_RECORD},
    {"bufferRecord", CMD_BUFFER_RECORD},
    {"pic_normalRecord", CMD_PIC_NORMAL_RECORD},
    {"pic_bufferRecord", CMD_PIC_BUFFER_RECORD},
    {"ROIReConfig", CMD_ROI_RECONFIG},
    {"pause", CMD_PAUSE},
    {"run", CMD_RUN},
    {"reconfig_prebuffer", 0},
    {"more_lum", 0},
    {"less_lum", 0},
};

/* Control-thread-only state beside CtrlState. */
struct PortCopy {
    int rtsp_port, start_port, end_port;
    int width, height, codec; /* of the default profile */
    unsigned enabled;         /* bit n: profile n is enabled */
};

/* Longest unknown word shown in the log, and how often a burst that goes on
 * is reported. */
constexpr size_t UNKNOWN_SHOWN_MAX = 32;
constexpr int64_t UNKNOWN_REPORT_MS = 10000;

struct UnknownWords {
    int count = 0;
    std::string first; /* the burst's first unknown word, cut short */
    int64_t since_ms = 0;
    bool this_pass = false;
};

struct CtrlPrivate {
    UnknownWords unknown;
    std::string tail;    /* bytes after the last line end */
    int tail_passes = 0; /* passes the tail has waited for its line end */
    int64_t stats_last_ms = 0;
    bool stats_written = false;
    PortCopy ports{};
    MulticastParam multicast[MULTICAST_COUNT]{};
    bool multicast_filled = false;
};

CtrlPrivate ctrl_priv;

void bump(std::atomic<int> &w)
{
    w.fetch_add(1);
}

/* ---- command words ---- */

void act_now(const char *word)
{
    if (!strcasecmp(word, "reconfig_prebuffer"))
        prebuffer_check();
    else if (!strcasecmp(word, "more_lum"))
        ctrl_more_lum = 1;
    else if (!strcasecmp(word, "less_lum"))
        ctrl_more_lum = 0;
}

/* Unknown words are not logged one by one (anyone who can write the pipe
 * could fill the log): the first of a burst is named, and the burst's count
 * is logged once it ends (a pass without unknown words) or every
 * UNKNOWN_REPORT_MS while it goes on. */
void unknown_word(const std::string &tok)
{
    UnknownWords &u = ctrl_priv.unknown;
    if (u.count == 0) {
        u.first = tok.substr(0, UNKNOWN_SHOWN_MAX);
        u.since_ms = cam_now_ms();
    }
    u.count++;
    u.this_pass = true;
}

void unknown_report(void)
{
    UnknownWords &u = ctrl_priv.unknown;
    if (u.count == 0)
        return;
    if (u.this_pass && std::llabs(cam_now_ms() - u.since_ms) < UNKNOWN_REPORT_MS) {
        u.this_pass = false;
        return;
    }
    cam_syslog(LOG_DEBUG, "%d unknown word%s on /tmp/stream ignored, the first [%s]\n", u.count,
               u.count == 1 ? "" : "s", u.first.c_str());
    u = UnknownWords{};
}

const CommandWord *find_word(const char *s, size_t n)
{
    for (const CommandWord &c : command_words)
        if (strlen(c.word) == n && !strncasecmp(s, c.word, n))
            return &c;
    return nullptr;
}

/* Splits s[at..] into known words, appending them to out; false when it is
 * not a run of words. Writers that send a word without a line end can put
 * two back to back in the pipe ("reConfigpause"); no word of the list is
 * the list's words glued together, so a run splits one way only. */
bool split_words(const std::string &s, size_t at, std::vector<const CommandWord *> &out)
{
    if (at == s.size())
        return true;
    for (const CommandWord &c : command_words) {
        size_t n = strlen(c.word);
        if (n > s.size() - at || strncasecmp(s.c_str() + at, c.word, n) != 0)
            continue;
        out.push_back(&c);
        if (split_words(s, at + n, out))
            return true;
        out.pop_back();
    }
    return false;
}

void take_word(const CommandWord &c, const char *text, size_t n)
{
    cam_syslog(LOG_DEBUG, "tok [%.*s]\n", (int)n, text);
    if (c.bit)
        ctrl_state.flags |= c.bit;
    else
        act_now(c.word);
}

void take_token(const std::string &tok)
{
    if (tok.empty())
        return;
    if (const CommandWord *c = find_word(tok.data(), tok.size())) {
        take_word(*c, tok.data(), tok.size());
        return;
    }
    std::vector<const CommandWord *> run;
    if (tok.size() <= TAIL_MAX && split_words(tok, 0, run)) {
        size_t at = 0;
        for (const CommandWord *c : run) {
            size_t n = strlen(c->word);
            take_word(*c, tok.data() + at, n);
            at += n;
        }
        return;
    }
    unknown_word(tok);
}

bool is_word(const std::string &s);
bool is_prefix_of_longer_word(const std::string &s);

/* A held tail that is a whole word ends there when the new text does not
 * carry it on into a word: "reConfig" then "pause" are two words, while
 * "reConfig" then "_md" is one. */
void tail_ends_before(const char *text, size_t n)
{
    std::string &t = ctrl_priv.tail;
    if (t.empty() || !is_word(t))
        return;
    size_t end = 0;
    while (end < n && text[end] != '\r' && text[end] != '\n')
        end++;
    std::string joined = t + std::string(text, end);
    bool line_ends = end < n;
    if (is_word(joined) || (!line_ends && is_prefix_of_longer_word(joined)))
        return;
    std::string tok;
    tok.swap(t);
    take_token(tok);
}

/* Splits the text at CR and LF; what follows the last line end stays in the
 * tail for the next read, so a word cut between two reads is not lost. */
void take_text(const char *text, size_t n)
{
    tail_ends_before(text, n);
    ctrl_priv.tail.append(text, n);
    std::string &t = ctrl_priv.tail;
    size_t start = 0;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] == '\r' || t[i] == '\n') {
            take_token(t.substr(start, i - start));
            start = i + 1;
        }
    }
    t.erase(0, start);
    if (t.size() > TAIL_MAX)
        t.clear();
    ctrl_priv.tail_passes = 0;
}

bool is_word(const std::string &s)
{
    for (const CommandWord &c : command_words)
        if (!strcasecmp(s.c_str(), c.word))
            return true;
    return false;
}

bool is_prefix_of_longer_word(const std::string &s)
{
    for (const CommandWord &c : command_words)
        if (strlen(c.word) > s.size() && !strncasecmp(s.c_str(), c.word, s.size()))
            return true;
    return false;
}

/* A tail of whole words whose last one cannot be the start of a longer
 * word: nothing that may still come changes what it means. */
bool is_complete_run(const std::string &t)
{
    std::vector<const CommandWord *> run;
    if (t.size() > TAIL_MAX || !split_words(t, 0, run) || run.empty())
        return false;
    return !is_prefix_of_longer_word(run.back()->word);
}

/* Some writers send a word without a line end ("more_lum"), and two such
 * words may meet in the pipe before a read. Once the pipe is drained, a
 * tail that is a complete run of words is taken at once; any other tail
 * waits one quiet pass for the rest of its line and is then taken as it
 * is. */
void settle_tail(bool got_data)
{
    std::string &t = ctrl_priv.tail;
    if (t.empty())
        return;
    if (is_complete_run(t) || (!got_data && ctrl_priv.tail_passes >= 1)) {
        std::string tok;
        tok.swap(t);
        take_token(tok);
        ctrl_priv.tail_passes = 0;
        return;
    }
    if (!got_data)
        ctrl_priv.tail_passes++;
}

/* The FIFO opened for reading before the control thread was built (see
 * CtrlStreamPrepared), closed when none waits to be taken. Written by the
 * main thread before the threads start and after they stopped, taken by the
 * control thread in between. */
cam::UniqueFd prepared_stream;

void stream_open(void)
{
    if (prepared_stream) {
        ctrl_state.stream_fd = prepared_stream.release();
        return;
    }
    std::string p = cam_path("/tmp/stream");
    int fd = open(p.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        cam_syslog(LOG_ERR, "Can't open /tmp/stream for read\n");
        return;
    }
    ctrl_state.stream_fd = fd;
}

void stream_close(void)
{
    if (ctrl_state.stream_fd >= 0)
        close(ctrl_state.stream_fd);
    ctrl_state.stream_fd = -1;
}

/* ---- port and multicast copies ---- */

void check_port_update(void)
{
    PortCopy now{};
    param_get_rtp_ports(&now.rtsp_port, &now.start_port, &now.end_port);
    ProfileParam def{};
    param_get_profile(&def, PROFILE_DEFAULT_INDEX);
    now.width = def.width;
    now.height = def.height;
    now.codec = def.enc;
    for (int i = 0; i < PROFILE_COUNT; i++) {
        ProfileParam p{};
        if (param_get_profile(&p, i) == 0 && p.enabled)
            now.enabled |= 1u << i;
    }

    PortCopy &kept = ctrl_priv.ports;
    if (kept.rtsp_port == 0) {
        kept = now;
        return;
    }
    if (now.rtsp_port != kept.rtsp_port)
        bump(ctrl_state.restart_req);
    if (now.start_port != kept.start_port)
        bump(ctrl_state.restart_req);
    if (now.end_port != kept.end_port)
        bump(ctrl_state.restart_req);
    if (now.height != kept.height || now.width != kept.width || now.codec != kept.codec)
        bump(ctrl_state.restart_req);
    /* The server serves one stream per enabled profile (castcfg writes them):
     * a profile turned on or off needs a server that knows. */
    if (now.enabled != kept.enabled)
        bump(ctrl_state.restart_req);
    kept = now;
}

bool multicast_differs(const MulticastParam &a, const MulticastParam &b)
{
    return a.valid != b.valid || a.always_multicast != b.always_multicast ||
           a.video_port != b.video_port || a.audio_port != b.audio_port || a.ttl != b.ttl ||
           a.profile != b.profile || strcasecmp(a.video_addr, b.video_addr) != 0 ||
           strcasecmp(a.audio_addr, b.audio_addr) != 0;
}

void check_multicast_update(void)
{
    MulticastParam fresh[MULTICAST_COUNT]{};
    for (int n = 0; n < MULTICAST_COUNT; n++)
        param_get_multicast(&fresh[n], n);
    if (!ctrl_priv.multicast_filled) {
        memcpy(ctrl_priv.multicast, fresh, sizeof fresh);
        ctrl_priv.multicast_filled = true;
        return;
    }
    for (int n = 0; n < MULTICAST_COUNT; n++) {
        const MulticastParam &kept = ctrl_priv.multicast[n];
        if (!kept.valid && !fresh[n].valid)
            continue;
        printf("%s(): check %d\n", "check_multicast_update", n);
        if (multicast_differs(kept, fresh[n])) {
            bump(ctrl_state.restart_req);
            break;
        }
    }
    memcpy(ctrl_priv.multicast, fresh, sizeof fresh);
}

/* ---- pause and run ---- */

void pause_one(ThreadContext *tc, void *)
{
    if (tc->name && (!strncasecmp(tc->name, "vinput", 6) || !strncasecmp(tc->name, "aud", 3))) {
        tc->pause = 1;
        printf("pause thread %s\n", tc->name);
    }
}

void run_one(ThreadContext *tc, void *)
{
    tc->pause = 0;
}

/* ---- statistics ---- */

void stats_one(ThreadContext *tc, void *arg)
{
    std::string &out = *static_cast<std::string *>(arg);
    if (!tc->name || strncasecmp(tc->name, "vinput", 6) != 0 || !tc->stats)
        return;
    ThreadStats st{};
    if (tc->stats(tc->priv, &st) != 0)
        return;
    char line[160];
    snprintf(line, sizeof line, "%dx%d CaptureFrames : %d\n", st.width, st.height, st.captures);
    out += line;
    float fps = st.capture_fps;
    if (std::llabs(cam_now_ms() - st.last_capture_ms) > 10000)
        fps = 0;
    snprintf(line, sizeof line, "%dx%d CaptureFps    : %.2f\n", st.width, st.height, fps);
    out += line;
    int count = st.stream_count < 0 ? 0 : st.stream_count > 14 ? 14 : st.stream_count;
    for (int i = 0; i < count; i++) {
        snprintf(line, sizeof line, "ProfileFrames%d=%d\n", st.stream[i].index,
                 st.stream[i].frames);
        out += line;
        snprintf(line, sizeof line, "ProfileFps%d=%.2f\n", st.stream[i].index, st.stream[i].fps);
        out += line;
    }
}

/* Writes the whole file beside its final name and renames it into place, so
 * a reader never sees half a file. */
void write_file_atomic(const std::string &path, const std::string &text)
{
    std::string tmpl = path + ".XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0)
        return;
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        done += (size_t)w;
    }
    fchmod(fd, 0644);
    close(fd);
    if (!ok || rename(tmpl.c_str(), path.c_str()) != 0)
        unlink(tmpl.c_str());
}

} // namespace

/* ---- CtrlState ---- */

void ctrl_state_clear(void)
{
    CtrlState &s = ctrl_state;
    s.config = nullptr;
    s.stream_fd = -1;
    s.flags = 0;
    for (std::atomic<int> *w : {&s.md_gen,
                                &s.md_seen,
                                &s.std_gen,
                                &s.std_seen,
                                &s.osd_gen,
                                &s.profile_gen,
                                &s.httpjpeg_count,
                                &s.normal_rec,
                                &s.normal_rec_seen,
                                &s.buffer_rec,
                                &s.buffer_rec_seen,
                                &s.pic_buffer_rec,
                                &s.pic_buffer_rec_seen,
                                &s.pic_normal_rec,
                                &s.pic_normal_rec_seen,
                                &s.audio_gen,
                                &s.audio_seen,
                                &s.spook_gen,
                                &s.restart_req,
                                &s.restart_done})
        *w = 0;
    for (auto &w : s.osd_seen)
        w = 0;
    for (auto &w : s.profile_seen)
        w = 0;
    for (auto &w : s.spook_seen)
        w = 0;
}

void streaming_server_restart_request(void)
{
    bump(ctrl_state.restart_req);
}

void streaming_server_restart(void)
{
    cam_syslog(LOG_DEBUG, "\n\nspook restart\n");
    run_shell("castcfg");
    run_shell("killall spook");
    bump(ctrl_state.spook_gen);
    cam_sleep_ms(2000);
    std::string line = "spook -f -c " + cam_path_quoted("/tmp/spook.conf") + "&";
    run_shell(line.c_str());
}

/* ---- the steps ---- */

int ctrl_init(void *, const char *)
{
    std::string p = cam_path("/tmp/stream");
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
        if (mkfifo(p.c_str(), 0777) != 0 && errno != EEXIST) {
            cam_syslog(LOG_ERR, "create pipe fail!");
            return -1;
        }
        chmod(p.c_str(), 0777); /* mkfifo's mode is cut by the umask */
    }
    return 0;
}

CtrlStreamPrepared::CtrlStreamPrepared()
{
    if (prepared_stream) {
        ok_ = true;
        return;
    }
    if (ctrl_init(nullptr, nullptr) != 0)
        return;
    std::string p = cam_path("/tmp/stream");
    prepared_stream.reset(open(p.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!prepared_stream) {
        cam_syslog(LOG_ERR, "Can't open /tmp/stream for read\n");
        return;
    }
    ok_ = true;
}

CtrlStreamPrepared::~CtrlStreamPrepared()
{
    prepared_stream.reset();
}

int ctrl_init2(void *, const char *)
{
    check_port_update();
    check_multicast_update();
    return 0;
}

void ctrl_statistics(void *)
{
    if (daemon_state.stop.load())
        return;
    int64_t now = cam_now_ms();
    if (ctrl_priv.stats_written && std::llabs(now - ctrl_priv.stats_last_ms) < STATS_INTERVAL_MS)
        return;
    ctrl_priv.stats_last_ms = now;
    ctrl_priv.stats_written = true;

    std::string text;
    char line[128];
    snprintf(line, sizeof line, "Time : %ld\n", (long)time(nullptr));
    text += line;
    snprintf(line, sizeof line, "Grabbed Frames         : %d\n", ctrl_grabbed_frames.load());
    text += line;
    threads_for_each(stats_one, &text);
    write_file_atomic(cam_path("/tmp/fcap_numbers"), text);
}

void ctrl_read(void *)
{
    ctrl_state.flags = 0;
    if (ctrl_state.stream_fd < 0) {
        stream_open();
        if (ctrl_state.stream_fd < 0)
            return;
    }
    int fd = ctrl_state.stream_fd;
    int r = can_read_with_timeout(fd, 0, PIPE_WAIT_US);
    if (r == 0) {
        settle_tail(false);
        unknown_report();
        return;
    }
    if (r < 0) {
        if (errno == EINTR)
            return;
        stream_close(); /* reopened on the next pass */
        return;
    }
    char buf[READ_CHUNK + 1];
    bool got = false;
    for (;;) {
        ssize_t n = read(fd, buf, READ_CHUNK);
        if (n > 0) {
            take_text(buf, (size_t)n);
            got = true;
            continue;
        }
        if (n == 0) {
            ctrl_state.flags = 0;
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            stream_close();
        break;
    }
    settle_tail(got);
    unknown_report();
}

void ctrl_act(void *)
{
    int flags = ctrl_state.flags;
    if (flags == CMD_ROI_RECONFIG) {
        db_flush("ROI.R0");
        db_flush("ROI.R1");
    } else if (flags) {
        db_flush("*");
    }

    if (flags & CMD_RECONFIG) {
        cam_syslog(LOG_DEBUG, "%s reconfig",
                   ctrl_state.program_name ? ctrl_state.program_name : "");
        if (VAConfig *cfg = ctrl_state.config) {
            pthread_mutex_lock(&cfg->mutex);
            config_load(cfg);
            pthread_mutex_unlock(&cfg->mutex);
        }
        bump(ctrl_state.md_gen);
        bump(ctrl_state.std_gen);
        bump(ctrl_state.osd_gen);
        bump(ctrl_state.profile_gen);
        bump(ctrl_state.audio_gen);
        check_port_update();
        check_multicast_update();
        int size = param_get_record_buffer_size();
        frame_queue_set_limit(&record_queue, size > 0 ? (size_t)size : 0);
    }
    if (flags & CMD_RECONFIG_MD)
        bump(ctrl_state.md_gen);
    if (flags & CMD_HTTPJPEG)
        bump(ctrl_state.httpjpeg_count);
    if (flags & CMD_NORMAL_RECORD)
        bump(ctrl_state.normal_rec);
    if ((flags & CMD_BUFFER_RECORD) && daemon_state.prebuffer.load())
        bump(ctrl_state.buffer_rec);
    if ((flags & CMD_PIC_BUFFER_RECORD) && daemon_state.prebuffer.load())
        bump(ctrl_state.pic_buffer_rec);
    if (flags & CMD_PIC_NORMAL_RECORD)
        bump(ctrl_state.pic_normal_rec);
    if (flags & CMD_PAUSE)
        threads_for_each(pause_one, nullptr);
    if (flags & CMD_RUN)
        threads_for_each(run_one, nullptr);
    fflush(stdout);
}

void ctrl_restart(void *)
{
    /* Requests that arrive during the restart's 2 s are not swallowed: only
     * the ones seen before it started count as handled. */
    int req = ctrl_state.restart_req.load();
    if (req != ctrl_state.restart_done.load()) {
        streaming_server_restart();
        ctrl_state.restart_done = req;
    }
    if (recorder_ops.pass && ctrl_state.config)
        recorder_ops.pass(&ctrl_state.config->recorder);
}

void ctrl_final(void *)
{
    stream_close();
}

int ctrl_thread_create(VAConfig *config)
{
    ThreadContext *tc = thread_context_new("Ctrl");
    if (!tc) {
        threads_stop();
        return -1;
    }
    tc->init = ctrl_init;
    tc->init2 = ctrl_init2;
    tc->step1 = ctrl_statistics;
    tc->step2 = ctrl_read;
    tc->step5 = ctrl_act;
    tc->step6 = ctrl_restart;
    tc->final = ctrl_final;

    ctrl_state_clear();
    ctrl_state.program_name = daemon_state.program_name;
    ctrl_state.config = config;
    ctrl_priv = CtrlPrivate{};
    if (recorder_ops.settings_init && config)
        recorder_ops.settings_init(&config->recorder);
    frame_queue_init(&record_queue);
    return 0;
}
