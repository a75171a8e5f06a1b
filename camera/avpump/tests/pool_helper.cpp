// avpump with the data-pool output set on every enabled profile: no
// configuration sets it, so a test build of the daemon turns it on, the way a
// product that uses the pool would.
#include <avpump/ctrl.h>
#include <avpump/daemon.h>

namespace
{

int fill_video(ThreadContext *tc, VAConfig *config)
{
    pthread_mutex_lock(&config->mutex);
    for (ProfileParam &p : config->profile)
        if (p.enabled)
            p.outputs |= OUTPUT_DATA_POOL;
    pthread_mutex_unlock(&config->mutex);
    return vinput_thread_fill(tc, config);
}

} // namespace

int main(int argc, char **argv)
{
    DaemonBuilders b = daemon_builders_default;
    b.video = fill_video;
    return avpump_main(argc, argv, &b);
}
