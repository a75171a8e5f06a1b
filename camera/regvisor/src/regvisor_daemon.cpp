// regvisor's daemon role: the one process that drives the image sensor.
// It reads text commands from /tmp/sensor_pipe on the event loop, runs each
// through the configured sensor's operation table and answers in reply
// files and on /tmp/i2c_msg.
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cambase/base.h>
#include <cambase/fifo.h>
#include <regvisor/i2c_access.h>
#include <camutil/camutil.h>
#include <nvram/nvram.h>
#include <regvisor/regvisor.h>

namespace
{

constexpr size_t PIPE_BUF_SIZE = 1024; /* one read takes at most 1023 bytes */
constexpr size_t REG_FIELD_MAX = 15;   /* register fields of 16 or more are refused */

struct PipeReader {
    EventNode *event;
    const SensorDesc *sensor;
    int fd;
};

/* Text of a full read after its last line end, carried into the next read
 * so that a line split by the 1023-byte limit is not lost or cut. */
std::string carry;
bool discard_to_newline = false; /* the rest of an over-long line */

/* Held open for the daemon's life (O_RDWR): the pipe always has a reader,
 * so a line written while the read descriptor is re-opened waits in it. */
int pipe_holder = -1;
PipeReader *reader = nullptr;

struct Autopan {
    EventNode *timer;
    const SensorDesc *sensor;
    int last_x;
    int last_y;
    int direction; /* 1 moving right, 2 moving left */
    int step;
};
Autopan *autopan = nullptr;

volatile sig_atomic_t terminated = 0;

int decimal(const char *text)
{
    return sensor_number(text);
}

/* ---- register commands ---- */

/* Registers are 8-bit on every bus binding; the bus would take a larger
 * number modulo 256 and touch another register, so such a field is refused. */
constexpr int REG_MAX = 0xFF;

/* The widest value a register of this sensor holds: the Micron bindings move
 * 16-bit values, every other binding 8-bit ones. */
int register_value_max(const SensorDesc *d)
{
    return d->read == mt_0x90_read || d->read == mt_0xba_read ? 0xFFFF : 0xFF;
}

/* A register field: all of it hexadecimal, refused outside 0x00 to 0xff. */
bool parse_register(const char *text, int *reg)
{
    long long v;
    if (!text || cam_parse_int(text, 0, REG_MAX, 16, &v) < 0)
        return false;
    *reg = (int)v;
    return true;
}

/* A register value, read as every number of the pipe is (its leading
 * decimal digits: "0x10" is 0), refused outside 0..max. */
bool parse_value(const char *text, int max, int *value)
{
    int v = decimal(text);
    if (v < 0 || v > max)
        return false;
    *value = v;
    return true;
}

void register_get(const SensorDesc *d, const char *field)
{
    char copy[REG_FIELD_MAX + 1];
    snprintf(copy, sizeof copy, "%s", field);
    token_list *parts = token_parsing(copy, "-");
    if (!parts) {
        printf("tk_range fail\n");
        return;
    }
    if (parts->count == 1) {
        int reg = 0;
        int value = -1;
        char reply[128];
        if (!parse_register(parts->field[1], &reg)) {
            printf("register %s refused: outside 0x00 to 0x%02x\n", field, REG_MAX);
            send_pipe_msg(I2C_MSG_PIPE, "error");
            free_token(parts);
            return;
        }
        if (d->read(reg, &value) == -1) {
            send_pipe_msg(I2C_MSG_PIPE, "error");
        } else {
            printf("[0x%02x]=0x%02x(%d)\n", reg, value, value);
            snprintf(reply, sizeof reply, "read [0x%02x]=0x%02x(%d)\n", reg, value, value);
            send_pipe_msg(I2C_MSG_PIPE, reply);
        }
    } else if (parts->count == 2) {
        int first = 0, last = -1;
        /* A refused range leaves the file empty, as an inverted one does. */
        if (!parse_register(parts->field[1], &first) || !parse_register(parts->field[2], &last)) {
            printf("register range %s refused: outside 0x00 to 0x%02x\n", field, REG_MAX);
            first = 0;
            last = -1;
        }
        int fd = open(cam_path(SENSOR_REG_STATUS_FILE).c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            std::string text;
            for (int r = first; r <= last; r++) {
                int value = -1; /* listed as -1 when the read fails */
                d->read((int)r, &value);
                char line[64];
                snprintf(line, sizeof line, "[0x%02x]=0x%02x(%d)\n", (int)r, value, value);
                text += line;
            }
            ssize_t w = write(fd, text.data(), text.size());
            (void)w;
            close(fd);
        }
    }
    free_token(parts);
}

void register_command(const SensorDesc *d, token_list *tk)
{
    const char *field = tk->field[2];
    if (strlen(field) > REG_FIELD_MAX) {
        printf("register field too long: %.16s...\n", field);
        return;
    }
    if (!strcasecmp(tk->field[3], "GET")) {
        register_get(d, field);
    } else if (!strcasecmp(tk->field[3], "SET") && tk->count >= 4) {
        int reg = 0, value = 0;
        if (!parse_register(field, &reg)) {
            printf("register %s refused: outside 0x00 to 0x%02x\n", field, REG_MAX);
            send_pipe_msg(I2C_MSG_PIPE, "error");
            return;
        }
        if (!parse_value(tk->field[4], register_value_max(d), &value)) {
            printf("value %s for register %s refused: outside 0 to %d\n", tk->field[4], field,
                   register_value_max(d));
            send_pipe_msg(I2C_MSG_PIPE, "error");
            return;
        }
        /* A write the device did not take is told as a failed read is: the
         * sender must not take the register for set. */
        if (d->write(reg, value) < 0) {
            printf("write of register 0x%02x failed\n", reg);
            send_pipe_msg(I2C_MSG_PIPE, "error");
            return;
        }
        char reply[128];
        snprintf(reply, sizeof reply, "write[0x%02x]=0x%02x(%d)\n", reg, value, value);
        send_pipe_msg(I2C_MSG_PIPE, reply);
    }
}

/* ---- operation commands ---- */

void operation_command(const SensorOp *op, token_list *tk)
{
    const char *verb = tk->field[3];
    if (!strcasecmp(verb, "GET")) {
        if (!op->get)
            return;
        int value = -1; /* the answer when the get stores nothing */
        char reply[256];
        /* A get that could not read the device answers "error" in place of
         * a value, so that no reader takes -1 for a setting; a get that
         * has no value to give answers -1 as it always has. */
        const unsigned failed = i2c_failed_transfers;
        if (op->get(&value) < 0 && i2c_failed_transfers != failed)
            snprintf(reply, sizeof reply, "%s error", tk->field[2]);
        else
            snprintf(reply, sizeof reply, "%s 0x%02x", tk->field[2], value);
        send_file_msg(SENSOR_STATUS_FILE, reply);
    } else if (!strcasecmp(verb, "SET")) {
        if (op->set) {
            if (tk->count >= 4)
                op->set(decimal(tk->field[4]));
        } else if (op->set7 && tk->count >= 10) {
            int v[7];
            for (int i = 0; i < 7; i++)
                v[i] = decimal(tk->field[4 + i]);
            op->set7(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
        }
    } else if (!strcasecmp(verb, "INC")) {
        if (op->inc)
            op->inc();
    } else if (!strcasecmp(verb, "DEC")) {
        if (op->dec)
            op->dec();
    }
}

/* ---- electronic PTZ ---- */

const char *const move_names[] = {"home",       "left",    "right",     "up",
                                  "down",       "left_up", "left_down", "right_up",
                                  "right_down", "zoom_in", "zoom_out"};

bool read_position(const SensorDesc *d, int *x, int *y)
{
    const EptzOp *pos = sensor_find_eptz(d, "position");
    char text[64] = "";
    if (!pos || !pos->get)
        return false;
    pos->get(text, sizeof text);
    long long xy[2];
    if (!cam_parse_int_list(cam_trim_line_end(text), 'x', INT_MIN, INT_MAX, xy, 2))
        return false;
    *x = (int)xy[0];
    *y = (int)xy[1];
    return true;
}

void autopan_tick(EventInfo *, void *data)
{
    auto *ap = (Autopan *)data;
    const SensorDesc *d = ap->sensor;
    const EptzOp *left = sensor_find_eptz(d, "left");
    const EptzOp *right = sensor_find_eptz(d, "right");
    const EptzOp *pos = sensor_find_eptz(d, "position");
    if (!left || !right || !pos || !left->action || !right->action) {
        printf("no left, right and position function\n");
        return;
    }
    printf("do_autopan\n");
    d->open();
    char step[16];
    snprintf(step, sizeof step, "%d", ap->step);
    int x = ap->last_x, y = ap->last_y;
    if (ap->direction == 1) {
        right->action(step);
        read_position(d, &x, &y);
        if (x == ap->last_x)
            ap->direction = 2;
    } else {
        left->action(step);
        read_position(d, &x, &y);
        if (x == ap->last_x)
            ap->direction = 1;
    }
    ap->last_x = x;
    ap->last_y = y;
    d->close();
}

void autopan_start(const SensorDesc *d, int step)
{
    if (autopan)
        return;
    if (!sensor_find_eptz(d, "position"))
        return;
    autopan = (Autopan *)calloc(1, sizeof(Autopan));
    if (!autopan)
        return;
    autopan->sensor = d;
    autopan->direction = 1;
    autopan->step = step;
    read_position(d, &autopan->last_x, &autopan->last_y);
    autopan->timer = event_add_timer(500, 0, autopan_tick, autopan);
    printf("new autopan\n");
}

void autopan_stop()
{
    if (!autopan)
        return;
    event_remove(autopan->timer);
    free(autopan);
    autopan = nullptr;
}

void eptz_dispatch(const SensorDesc *d, const char *line)
{
    token_list *tk = token_parsing(line, ":");
    if (!tk)
        return;
    const char *name = tk->count >= 2 ? tk->field[2] : nullptr;
    const char *arg = tk->count >= 3 ? tk->field[3] : nullptr;
    if (!name || !*name) {
        /* nothing */
    } else if (!strcasecmp(name, "autopan")) {
        autopan_start(d, arg ? decimal(arg) : 10);
    } else if (!strcasecmp(name, "stop")) {
        autopan_stop();
    } else {
        bool is_move = false;
        for (const char *m : move_names)
            is_move = is_move || !strcasecmp(name, m);
        const EptzOp *op = sensor_find_eptz(d, name);
        if (is_move) {
            if (op && op->action)
                op->action(arg);
        } else if (op && arg) {
            if (!strcasecmp(arg, "GET") && op->get) {
                char text[256] = "";
                op->get(text, sizeof text);
                printf("eptz_ret[%s]\n", text);
                send_file_msg(SENSOR_RESPONSE_FILE, text);
            } else if (!strcasecmp(arg, "SET") && op->action && tk->count >= 4) {
                op->action(tk->field[4]);
            } else if (!strcasecmp(arg, "INC") && op->inc) {
                op->inc();
            } else if (!strcasecmp(arg, "DEC") && op->dec) {
                op->dec();
            }
        }
    }
    free_token(tk);
}

/* ---- the pipe ---- */

void make_pipes()
{
    if (fifo_make(SENSOR_PIPE) == 0)
        fifo_make(I2C_MSG_PIPE);
}

/* Keeps the holder on the same pipe as the reader (the pipe may have been
 * removed and made again). */
void hold_pipe(int read_fd)
{
    struct stat a, b;
    if (pipe_holder >= 0 && fstat(pipe_holder, &a) == 0 && fstat(read_fd, &b) == 0 &&
        a.st_ino == b.st_ino && a.st_dev == b.st_dev)
        return;
    if (pipe_holder >= 0)
        close(pipe_holder);
    pipe_holder = open(cam_path(SENSOR_PIPE).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
}

void close_reader(PipeReader *r)
{
    if (!r)
        return;
    event_remove(r->event);
    if (r->fd >= 0)
        close(r->fd);
    if (reader == r)
        reader = nullptr;
    free(r);
}

} // namespace

extern "C" void regvisor_exec_line(const SensorDesc *d, const char *line)
{
    token_list *tk = token_parsing(line, ":");
    if (!tk || tk->count < 1 || !tk->field[1][0]) {
        free_token(tk);
        return;
    }
    printf("cmd[%s]\n", line);
    d->open();
    if (!strcasecmp(tk->field[1], "SENSOR")) {
        const SensorOp *op = tk->count >= 2 ? sensor_find_op(d, tk->field[2]) : nullptr;
        if (op) {
            if (tk->count >= 3)
                operation_command(op, tk);
        } else if (tk->count >= 2) {
            if (!strcasecmp(tk->field[2], "init")) {
                sensor_initialize(d);
            } else if (!strcasecmp(tk->field[2], "default")) {
                set_image_default();
                sensor_initialize(d);
            }
            if (!strncasecmp(tk->field[2], "0x", 2) && tk->count >= 3)
                register_command(d, tk);
        }
    } else if (!strcasecmp(tk->field[1], "EPTZ") && d->eptz) {
        eptz_dispatch(d, line);
    }
    d->close();
    free_token(tk);
}

extern "C" void regvisor_exec_text(const SensorDesc *d, const char *text, size_t len)
{
    std::string prev;
    bool have_prev = false;
    size_t pos = 0;
    while (pos < len) {
        const char *nl = (const char *)memchr(text + pos, '\n', len - pos);
        if (!nl)
            break; /* no line end: dropped (or carried by the caller) */
        std::string line(text + pos, (size_t)(nl - (text + pos)));
        pos = (size_t)(nl - text) + 1;
        line.resize(strlen(line.c_str())); /* a NUL ends the line */
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (have_prev && !strcasecmp(prev.c_str(), line.c_str())) {
            printf("Skip command %s\n", line.c_str());
        } else {
            regvisor_exec_line(d, line.c_str());
        }
        prev = line;
        have_prev = true;
    }
}

extern "C" void regvisor_open_pipe(void)
{
    make_pipes();
    int fd = open(cam_path(SENSOR_PIPE).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 1) {
        printf("sensor init fail\n");
        exit(1);
    }
    hold_pipe(fd);
    const SensorDesc *d = sensor_find();
    if (!d) {
        printf("sensor init fail : no sensor\n");
        exit(1);
    }
    auto *r = (PipeReader *)calloc(1, sizeof(PipeReader));
    if (!r)
        exit(1);
    r->sensor = d;
    r->fd = fd;
    r->event = event_add_fd(fd, 0, 0, regvisor_pipe_readable, r);
    if (!r->event) {
        printf("sensor init fail\n");
        exit(1);
    }
    reader = r;
}

extern "C" void regvisor_pipe_readable(EventInfo *, void *data)
{
    auto *r = (PipeReader *)data;
    char buf[PIPE_BUF_SIZE];
    size_t kept = carry.size();
    memcpy(buf, carry.data(), kept);
    size_t room = PIPE_BUF_SIZE - 1 - kept;
    ssize_t n = read(r->fd, buf + kept, room);

    close_reader(r);
    regvisor_open_pipe();
    const SensorDesc *d = reader ? reader->sensor : nullptr;

    if (n <= 0)
        return; /* nothing read; a carried text waits for the rest */
    size_t total = kept + (size_t)n;
    buf[total] = '\0';
    carry.clear();

    const char *text = buf;
    size_t len = total;
    if (discard_to_newline) {
        const char *nl = (const char *)memchr(text, '\n', len);
        if (!nl) {
            return; /* still inside the over-long line */
        }
        discard_to_newline = false;
        len -= (size_t)(nl + 1 - text);
        text = nl + 1;
    }
    const char *last_nl = (const char *)memrchr(text, '\n', len);
    size_t complete = last_nl ? (size_t)(last_nl + 1 - text) : 0;
    if ((size_t)n == room) {
        /* A full read: its unterminated tail is the start of the next line. */
        size_t tail = len - complete;
        if (tail >= PIPE_BUF_SIZE - 1) {
            printf("Skip command: line longer than %zu bytes\n", PIPE_BUF_SIZE - 1);
            discard_to_newline = true;
        } else {
            carry.assign(text + complete, tail);
        }
    }
    if (d)
        regvisor_exec_text(d, text, complete);
}

extern "C" void regvisor_reset(void)
{
    autopan_stop();
    if (reader)
        close_reader(reader);
    carry.clear();
    discard_to_newline = false;
    if (pipe_holder >= 0)
        close(pipe_holder);
    pipe_holder = -1;
}

extern "C" int regvisor_autopan_running(void)
{
    return autopan != nullptr;
}

/* ---- start-up ---- */

namespace
{

void on_signal(int sig)
{
    int saved = errno;
    if (sig == SIGHUP) {
        static const char msg[] = "hangup signal catched\n";
        ssize_t w = write(STDOUT_FILENO, msg, sizeof msg - 1);
        (void)w;
    } else {
        static const char msg[] = "terminate signal catched\n";
        ssize_t w = write(STDOUT_FILENO, msg, sizeof msg - 1);
        (void)w;
        terminated = 1;
        event_loop_exit();
    }
    errno = saved;
}

/* Covers a SIGTERM that lands between the check of the flag and the loop's
 * own start, which clears the loop's exit request. */
void check_terminated(EventInfo *, void *)
{
    if (terminated)
        event_loop_exit();
}

/* A daemon started by process 1 is already detached and is not forked
 * again; it still takes the lock and the signal handlers, so that a second
 * daemon never serves the same pipe and bus, and SIGTERM ends it cleanly. */
int daemonise(const char *argv0)
{
    if (getppid() != 1) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0)
            exit(1);
        if (pid > 0)
            _exit(0);
        setsid();
    }
    umask(027);
    if (chdir(cam_path("/tmp").c_str()) < 0) {
        /* the daemon works with full paths; the directory is a courtesy */
    }
    const char *base = strrchr(argv0, '/');
    base = base ? base + 1 : argv0;
    std::string lock = cam_path("/tmp/" + std::string(base) + ".lock");
    /* close-on-exec, and an fcntl lock: the commands started with system()
     * neither inherit the descriptor nor the lock. */
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        printf("Can not open %s\n", lock.c_str());
        exit(1);
    }
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) < 0) {
        printf("Can not lock %s\n", lock.c_str());
        exit(0);
    }
    char pidtext[32];
    int n = snprintf(pidtext, sizeof pidtext, "%d\n", (int)getpid());
    if (ftruncate(fd, 0) < 0 || write(fd, pidtext, (size_t)n) != n)
        printf("Can not write %s\n", lock.c_str());
    /* fd stays open (and locked) for the daemon's life */

    signal(SIGCHLD, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; /* no SA_RESTART: select() returns at once */
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return 0;
}

} // namespace

extern "C" int regvisor_daemon(const char *argv0)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    /* The console when the log cannot be written, and a copy of every
     * message on standard error. */
    cam_openlog_with("regvisor", LOG_CONS | LOG_PERROR, LOG_USER);
    daemonise(argv0);
    cam_syslog(LOG_DEBUG, "sensor daemon started, pid %d", (int)getpid());
    make_pipes();
    regvisor_open_pipe();
    event_add_timer(1000, 0, check_terminated, nullptr);
    while (!terminated)
        event_loop_run(0);
    return 0;
}
