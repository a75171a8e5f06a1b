// Stand-in for the video input thread until it lands: a "vinputN" worker
// with the size of its capture input, idle passes and no capture. It keeps
// start-up, the gate, pause, stop and restart real while the capture and
// encoder pieces are built. The video input thread defines
// vinput_thread_fill itself and this file goes away with it.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "avpump/daemon.h"

namespace {

struct PlaceholderInput {
    int width, height;
};

void idle_pass(void *)
{
    usleep(10000); /* an idle pass of a video thread: no frame grabbed */
}

int placeholder_stats(void *priv, ThreadStats *out)
{
    auto *p = static_cast<PlaceholderInput *>(priv);
    if (!p || !out)
        return -1;
    out->width = p->width;
    out->height = p->height;
    return 0;
}

} // namespace

int vinput_thread_fill(ThreadContext *tc, VAConfig *config)
{
    if (!tc || !tc->name || strncmp(tc->name, "vinput", 6) != 0)
        return -1;
    int input = atoi(tc->name + 6);
    auto *p = static_cast<PlaceholderInput *>(calloc(1, sizeof(PlaceholderInput)));
    if (!p)
        return -1;
    if (config && input >= 0 && input < SENSOR_MAX_INPUTS) {
        p->width = config->sensor.input[input].width;
        p->height = config->sensor.input[input].height;
    }
    tc->priv = p;
    tc->step6 = idle_pass;
    tc->stats = placeholder_stats;
    return 0;
}
