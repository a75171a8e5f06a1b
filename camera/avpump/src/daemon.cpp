// avpump start-up and end: signals, the sensor-ready check, the noise filter
// and capture mode of the capture driver, the worker records, the main loop
// that opens the gates, and the orderly, restarting and faulting ends.
#include <avpump/daemon.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <avpump/ctrl.h>
#include <cambase/base.h>
#include <camutil/camutil.h>

extern char **environ;

const DaemonBuilders daemon_builders_default = {vinput_thread_fill, audio_thread_fill,
                                                ctrl_thread_create};

namespace
{

constexpr int MAIN_POLL_MS = 10;
constexpr const char *RESTART_MESSAGE = "INFO:Streaming server restart !";
constexpr const char *RESTART_EVENT = "streamReset";

/* Everything the fault handler needs, prepared before it can run: it may
 * only make async-signal-safe calls. */
char fault_message_path[PATH_MAX];
char fault_event_path[PATH_MAX];
/* The restart line of the fault handler ("castcfg; killall spook", the
 * killall being the file the host guard lets run); empty when it refuses. */
char fault_restart_line[PATH_MAX + 64];

void on_terminate(int)
{
    daemon_state.stop.store(1);
    daemon_state.signalled.store(1);
}

void fault_fifo_write(const char *path, const char *text)
{
    if (!path[0])
        return;
    mkfifo(path, 0777); /* EEXIST is fine */
    int fd = open(path, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    size_t len = strlen(text);
    ssize_t w = write(fd, text, len);
    (void)w;
    close(fd);
}

pid_t fault_fork(void)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return _Fork(); /* fork without atfork handlers: safe in a handler */
#else
    return fork();
#endif
}

void on_fault(int)
{
    if (daemon_state.restart.load()) {
        if (fault_restart_line[0]) {
            pid_t pid = fault_fork();
            if (pid == 0) {
                const char *argv[] = {"sh", "-c", fault_restart_line, nullptr};
                execve("/bin/sh", const_cast<char **>(argv), environ);
                _exit(127);
            }
            if (pid > 0) {
                int st;
                while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
                }
            }
        }
        fault_fifo_write(fault_message_path, RESTART_MESSAGE);
        fault_fifo_write(fault_event_path, RESTART_EVENT);
    }
    _exit(1);
}

void signals_install(void)
{
    cam_path_buf("/tmp/message", fault_message_path, sizeof fault_message_path) ||
        (fault_message_path[0] = '\0');
    cam_path_buf("/tmp/event", fault_event_path, sizeof fault_event_path) ||
        (fault_event_path[0] = '\0');
    fault_restart_line[0] = '\0';
    char killall[PATH_MAX];
    if (cam_host_command_path("killall", killall, sizeof killall) == 0) {
        std::string line = "castcfg; " + shell_quote(killall) + " spook";
        if (line.size() < sizeof fault_restart_line) /* never a cut path */
            str_copy_to(fault_restart_line, sizeof fault_restart_line, line.c_str());
    }

    cam_on_stop_signals(on_terminate);
    signal(SIGPIPE, SIG_IGN);

    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_fault;
    sa.sa_flags = SA_RESETHAND; /* a fault inside the handler ends the process */
    sigaction(SIGSEGV, &sa, nullptr);
}

void signal_log_once(void)
{
    static bool logged = false;
    if (!logged && daemon_state.signalled.load()) {
        logged = true;
        cam_syslog(LOG_DEBUG, "%s get signal 1 ...", daemon_state.program_name);
    }
}

/* The restart may come from a changed codec, size or port: the server
 * started next (by this daemon or by the supervisor) must read a
 * configuration written from the profiles as they are now. */
void restart_announce(void)
{
    run_shell("castcfg");
    run_shell("killall spook");
    message_send(RESTART_MESSAGE);
    event_send(RESTART_EVENT);
}

bool text_is(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

} // namespace

int sensor_ready_check(void)
{
    std::string p = cam_path("/tmp/i2c_msg");
    cam::UniqueFd fd(open(p.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return 0; /* no regvisor daemon yet: nothing to ask */
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode))
        return 0;
    char buf[128];
    while (read(fd.get(), buf, sizeof buf) > 0) {
        /* drop a reply that was meant for someone else */
    }

    run_shell("regvisor -g 0x00");
    daemon_sleep_ms(200);
    int not_ready = 0;
    if (can_read_with_timeout(fd.get(), 1, 0) > 0) {
        ssize_t n = read(fd.get(), buf, 127);
        if (n > 0) {
            buf[n] = '\0';
            /* The daemon answers in whole lines: compare the word, not its
             * line end. */
            while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' ||
                             buf[n - 1] == '\t'))
                buf[--n] = '\0';
            if (text_is(buf, "error")) {
                cam_syslog(LOG_ERR, "sensor not ready\n");
                not_ready = 1;
            }
        }
    }
    return not_ready;
}

void denoise_apply(void)
{
    struct Filter {
        const char *value;
        const char *arg;
    };
    static const Filter filters[] = {
        {"none", "\"0\""},
        {"standard", "\"1 0x000\""},
        {"centerweight_3", "\"1 0x100\""},
        {"centerweight_5", "\"1 0x200\""},
    };
    char value[DB_BUF_SIZE];
    buf_zero(value, sizeof value);
    param_get_denoise(value, sizeof value);
    for (const Filter &f : filters) {
        if (!text_is(value, f.value))
            continue;
        for (const char *dev : {"/proc/fcap/fcap_dev0/denoise", "/proc/fcap/fcap_dev1/denoise"}) {
            std::string line = std::string("echo ") + f.arg + " > " + cam_path_quoted(dev);
            run_shell(line.c_str());
        }
        return;
    }
}

void sensor_mode_write(const SensorParam *sensor)
{
    if (!sensor)
        return;
    static const char *const megapixel_mode[] = {"mt9d111", "mt9d131", "mt9m111", "mt9m112"};
    int mp = sensor->megapixel ? 1 : 0;
    int mode = -1;
    for (const char *s : megapixel_mode)
        if (text_is(sensor->name, s))
            mode = mp;
    if (text_is(sensor->name, "sony_its"))
        mode = 1 - mp;
    if (mode < 0)
        return;
    /* The name matched a fixed table above; the root prefix may hold
     * anything, so the path is quoted. */
    std::string path = cam_path_quoted(std::string("/proc/fcap/") + sensor->name + "/mode");
    std::string line = "echo " + std::to_string(mode) + " > " + path;
    printf("%s\n", line.c_str());
    fflush(stdout);
    run_shell(line.c_str());
}

int video_threads_create(VAConfig *config, WorkerFill fill)
{
    if (!config)
        return -1;
    pthread_mutex_lock(&config->mutex);
    config_load(config);
    SensorParam sensor = config->sensor;
    pthread_mutex_unlock(&config->mutex);

    sensor_mode_write(&sensor);
    if (sensor.input_count > SENSOR_MAX_INPUTS) {
        threads_stop();
        return -1;
    }
    for (int i = 0; i < sensor.input_count; i++) {
        char name[24];
        snprintf(name, sizeof name, "vinput%d", i);
        ThreadContext *tc = thread_context_new(name);
        if (!tc) {
            threads_stop();
            return -1;
        }
        if (fill && fill(tc, config) != 0)
            thread_context_drop(tc); /* the constructor refused: no record */
    }
    return 0;
}

int audio_thread_create(VAConfig *config, WorkerFill fill)
{
    ThreadContext *tc = thread_context_new("Aud");
    if (!tc) {
        threads_stop();
        return -1;
    }
    if (fill && fill(tc, config) != 0) {
        thread_context_drop(tc);
        return -1;
    }
    return 0;
}

int avpump_main(int argc, char **argv, const DaemonBuilders *builders)
{
    if (!builders)
        builders = &daemon_builders_default;
    std_fds_open();

    const char *arg0 = (argc > 0 && argv && argv[0]) ? argv[0] : "avpump";
    const char *base = strrchr(arg0, '/');
    str_copy_to(daemon_state.program_name, sizeof daemon_state.program_name,
                base ? base + 1 : arg0);
    cam_openlog(daemon_state.program_name);

    signals_install();
    errno = 0;
    if (nice(-1) == -1 && errno != 0) {
        /* not allowed to raise the priority: run at the normal one */
    }

    auto *config = static_cast<VAConfig *>(calloc(1, sizeof(VAConfig)));
    if (!config) {
        cam_syslog(LOG_ERR, "%s(): Can't alloc memory.", "main");
        return 255;
    }
    pthread_mutex_init(&config->mutex, nullptr);

    /* Before the settings are read: a change made from here on reaches the
     * control thread, however long the start takes. */
    std::optional<CtrlStreamPrepared> prepared;
    if (builders->ctrl) {
        prepared.emplace();
        if (!prepared->ok())
            cam_syslog(LOG_ERR, "command pipe not ready: words written during start-up are lost");
    }
    prebuffer_check();
    param_init();
    if (sensor_ready_check()) {
        pthread_mutex_destroy(&config->mutex);
        free(config);
        return 0;
    }

    /* A stop during start-up skips what is left of it; the records made so
     * far are still stopped and freed in order below. */
    if (!daemon_state.stop.load())
        denoise_apply();
    if (!daemon_state.stop.load())
        video_threads_create(config, builders->video);
    if (!daemon_state.stop.load())
        audio_thread_create(config, builders->audio);
    if (!daemon_state.stop.load() && builders->ctrl)
        builders->ctrl(config);
    threads_start();

    while (!daemon_state.stop.load()) {
        signal_log_once();
        gates_check();
        usleep(MAIN_POLL_MS * 1000);
    }
    signal_log_once();

    threads_stop();
    printf("end\n");
    fflush(stdout);

    if (daemon_state.restart.load())
        restart_announce();

    param_exit();
    ctrl_state.config = nullptr;
    pthread_mutex_destroy(&config->mutex);
    free(config);
    return 0;
}
