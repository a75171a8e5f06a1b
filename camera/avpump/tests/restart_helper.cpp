// avpump whose video workers end the daemon on their first pass: with
// AVPUMP_HELPER_MODE unset by daemon_restart, with "segv" by daemon_restart
// followed by a fault. Lets the tests watch the daemon's two restarting ends.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <avpump/ctrl.h>
#include <avpump/daemon.h>

namespace
{

std::atomic<int> fired{0};

void restart_pass(void *)
{
    if (!fired.exchange(1)) {
        daemon_restart();
        const char *mode = getenv("AVPUMP_HELPER_MODE");
        if (mode && !strcmp(mode, "segv"))
            raise(SIGSEGV);
    }
    usleep(10000);
}

void slow_final(void *)
{
    usleep(100000); /* a worker that takes its time to clean up */
}

int fill_video(ThreadContext *tc, VAConfig *)
{
    tc->step3 = restart_pass;
    tc->final = slow_final;
    return 0;
}

void idle(void *)
{
    usleep(10000);
}

int fill_audio(ThreadContext *tc, VAConfig *)
{
    tc->step2 = idle;
    tc->final = slow_final;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    DaemonBuilders b = {fill_video, fill_audio, ctrl_thread_create};
    return avpump_main(argc, argv, &b);
}
