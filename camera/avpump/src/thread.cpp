// The generic worker loop, the start gate and the orderly end of the workers.
#include <avpump/thread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <syslog.h>
#include <unistd.h>

#include <cambase/base.h>
#include <camutil/camutil.h>

DaemonState daemon_state;
ThreadContext *thread_list = nullptr;
pthread_mutex_t thread_list_lock = PTHREAD_MUTEX_INITIALIZER;

namespace
{

constexpr int IDLE_SLEEP_MS = 1000; /* gated or paused worker */
constexpr int SLEEP_SLICE_MS = 20;  /* how soon a sleeping worker sees a stop */
constexpr int START_SPACING_MS = 100;

bool worker_should_run(const ThreadContext *tc)
{
    return tc->run.load() == 1 && !tc->quit.load() && !daemon_state.stop.load();
}

bool worker_idle(const ThreadContext *tc)
{
    return tc->pause.load() || !tc->gate.load();
}

/* The idle sleep of a gated or paused worker: up to one second, cut short
 * when the worker is told to end or its gate opens / pause clears. */
void idle_sleep(const ThreadContext *tc)
{
    for (int slept = 0; slept < IDLE_SLEEP_MS; slept += SLEEP_SLICE_MS) {
        if (!worker_should_run(tc) || !worker_idle(tc))
            return;
        usleep(SLEEP_SLICE_MS * 1000);
    }
}

int daemon_not_stopping(void)
{
    return daemon_state.stop.load() ? 0 : 1;
}

void *thread_entry(void *arg)
{
    auto *tc = static_cast<ThreadContext *>(arg);
    if (tc->name)
        pthread_setname_np(pthread_self(), std::string(tc->name).substr(0, 15).c_str());
    thread_loop(tc);
    return nullptr;
}

} // namespace

void daemon_state_clear(void)
{
    daemon_state.stop = 0;
    daemon_state.restart = 0;
    daemon_state.signalled = 0;
    daemon_state.prebuffer = 0;
    daemon_state.gates_open = 0;
}

int daemon_sleep_ms(int ms)
{
    while (ms > 0) {
        if (daemon_state.stop.load())
            return 1;
        int slice = ms < 10 ? ms : 10;
        usleep((useconds_t)slice * 1000);
        ms -= slice;
    }
    return daemon_state.stop.load() ? 1 : 0;
}

ThreadContext *thread_context_new(const char *name)
{
    void *mem = calloc(1, sizeof(ThreadContext));
    char *copy = name ? str_copy(name) : nullptr;
    if (!mem || !copy) {
        free(mem);
        free(copy);
        cam_syslog(LOG_ERR, "alloc ThreadContext error");
        return nullptr;
    }
    /* The record is freed with free() by linklist_remove; every member is
     * trivially destructible. */
    auto *tc = new (mem) ThreadContext();
    tc->name = copy;
    pthread_mutex_lock(&thread_list_lock);
    linklist_append(&thread_list, tc);
    pthread_mutex_unlock(&thread_list_lock);
    return tc;
}

static void thread_context_free(ThreadContext *tc)
{
    /* Unlink first: the control thread may be walking the list (statistics
     * read a video thread's private data), and it does so under the lock. */
    void *priv = tc->priv;
    void (*priv_free)(void *) = tc->priv_free;
    char *name = tc->name;
    pthread_mutex_lock(&thread_list_lock);
    linklist_remove(&thread_list, tc); /* frees the record */
    pthread_mutex_unlock(&thread_list_lock);
    if (priv) {
        if (priv_free)
            priv_free(priv);
        else
            free(priv);
    }
    free(name);
}

void thread_context_drop(ThreadContext *tc)
{
    if (tc && !tc->started)
        thread_context_free(tc);
}

void threads_for_each(void (*fn)(ThreadContext *tc, void *arg), void *arg)
{
    pthread_mutex_lock(&thread_list_lock);
    for (ThreadContext *tc = thread_list; tc; tc = tc->next)
        fn(tc, arg);
    pthread_mutex_unlock(&thread_list_lock);
}

void thread_loop(ThreadContext *tc)
{
    char tag[80];
    snprintf(tag, sizeof tag, "[%s]", tc->name ? tc->name : "");
    tc->pause = 0;

    bool set_up = true;
    if (tc->init && tc->init(tc->priv, tc->name) != 0) {
        set_up = false;
    } else if (tc->init2 && tc->init2(tc->priv, tc->name) != 0) {
        if (tc->final)
            tc->final(tc->priv);
        set_up = false;
    }

    if (set_up) {
        /* A stop that arrived during set-up is kept: run only turns 1 for a
         * worker that nobody has told to end yet. */
        if (!tc->quit.load())
            tc->run = 1;
        tc->ready = 1;
        while (worker_should_run(tc)) {
            if (worker_idle(tc)) {
                idle_sleep(tc);
                continue;
            }
            ThreadStepFn steps[] = {tc->step1, tc->step2, tc->step3,
                                    tc->step4, tc->step5, tc->step6};
            for (ThreadStepFn s : steps)
                if (s)
                    s(tc->priv);
        }
        if (tc->after)
            tc->after(tc->priv);
        if (tc->final)
            tc->final(tc->priv);
    }
    cam_syslog(LOG_DEBUG, "%s stop", tag);
}

void threads_start(void)
{
    /* Only the main thread takes the termination signals; the workers
     * inherit a mask that blocks them. */
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);

    bool first = true;
    for (ThreadContext *tc = thread_list; tc; tc = tc->next) {
        if (daemon_state.stop.load())
            break; /* the rest is never started, so never joined */
        if (!first && daemon_sleep_ms(START_SPACING_MS))
            break;
        first = false;
        tc->gate = 0;
        tc->ready = 0;
        pthread_sigmask(SIG_BLOCK, &block, &old);
        int err = pthread_create(&tc->thread, nullptr, thread_entry, tc);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (err != 0) {
            cam_syslog(LOG_ERR, "can't create thread %s: %s", tc->name, strerror(err));
            continue;
        }
        tc->started = 1;
        printf("thread start %s\n", tc->name);
        fflush(stdout);
        cam_syslog(LOG_DEBUG, "thread start %s", tc->name);
    }
}

void gates_check(void)
{
    if (daemon_state.gates_open.load())
        return;
    for (ThreadContext *tc = thread_list; tc; tc = tc->next)
        if (!tc->ready.load())
            return;
    /* The sensor is initialised only once every worker has set itself up;
     * whatever regvisor reports, the gates open after it returns. It may
     * take 20 s: a stop meanwhile ends the wait and the gates stay shut. */
    run_shell_while("regvisor initialize", daemon_not_stopping);
    if (daemon_state.stop.load())
        return;
    for (ThreadContext *tc = thread_list; tc; tc = tc->next)
        tc->gate = 1;
    daemon_state.gates_open = 1;
}

void threads_stop(void)
{
    for (;;) {
        ThreadContext *tc = thread_list; /* only main changes the list */
        if (!tc)
            break;
        printf("thread stop %s\n", tc->name ? tc->name : "");
        fflush(stdout);
        tc->quit = 1;
        tc->run = 0;
        if (tc->started) {
            pthread_join(tc->thread, nullptr);
            tc->started = 0;
        }
        thread_context_free(tc);
    }
}

void daemon_stop(void)
{
    cam_syslog(LOG_DEBUG, "\n\n%s stop\n", daemon_state.program_name);
    daemon_state.stop = 1;
}

void daemon_restart(void)
{
    cam_syslog(LOG_DEBUG, "\n\n%s restart\n", daemon_state.program_name);
    daemon_state.restart = 1;
    daemon_state.stop = 1;
}

void prebuffer_check(void)
{
    daemon_state.prebuffer = access(cam_path(PREBUFFER_FLAG_PATH).c_str(), F_OK) == 0 ? 1 : 0;
}
