// avpump: the media daemon.
#include <avpump/ctrl.h>
#include <avpump/daemon.h>
#include <avpump/recorder.h>

int main(int argc, char **argv)
{
    // Installs the recorder hooks first, so they are in place before avpump_main runs with them.
    recorder_ops = RecorderOps{recorder_settings_init, recorder_pass};
    return avpump_main(argc, argv, nullptr);
}
