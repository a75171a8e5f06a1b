// Stand-in for the audio thread until it lands: an "Aud" worker whose passes
// wait for the next 200 ms block without a device. The audio thread defines
// audio_thread_fill itself and this file goes away with it.
#include <unistd.h>

#include "avpump/daemon.h"

namespace
{

void idle_block(void *)
{
    usleep(20000);
}

} // namespace

int audio_thread_fill(ThreadContext *tc, VAConfig *)
{
    if (!tc)
        return -1;
    tc->step2 = idle_block;
    return 0;
}
