// CPU of the audio thread, in two runs of its own step table on the bench
// thread:
//  - without a device (/dev/dsp1 absent), the streaming server up: the
//    thread should cost nothing measurable, since each pass sleeps a block
//    time;
//  - a normal run: a 1 kHz tone from the simulated device, G.711 and AMR-NB
//    both encoded and sent to a spookd in another process, the push area
//    filled and the /tmp/audio_pipe tap written.
// Only the CPU time of the bench thread counts (CLOCK_THREAD_CPUTIME_ID);
// the simulator's pacing sleeps and spookd's work are not on it. The
// simulator makes the samples inside the read (a sine per sample), which a
// real device would not: that small cost stays in the figure.
//
//   audio_bench [SECONDS]      (default 10 per run)
// Prints, per run, the thread's CPU per second of audio and as a share of
// one core; the target is none measurable without a device and under 2 %
// with both encoders. A bare sleep loop at the no-device pace is measured
// beside it: waking a thread a few times a second has a cost of its own (most of
// it in the kernel, more under a hypervisor), and that cost is the floor
// the no-device figure is read against.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

#include <avparam/dbcache.h>
#include <avpump/audio.h>
#include <avpump/ctrl.h>
#include <avpump/frame_queue.h>
#include <cambase/base.h>
#include <cam_test/root.h>
#include <nvram/nvram.h>
#include <cam_test/spookd_harness.h>

#include "bench_args.h"

namespace
{

double thread_cpu_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

double wall_s()
{
    return (double)cam_mono_ns() / 1e9;
}

void print_row(const char *name, int passes, double cpu, double wall)
{
    printf("%-28s %4d passes in %5.1f s: %8.1f us CPU per second, %6.3f %% of a core\n", name,
           passes, wall, cpu / wall * 1e6, cpu / wall * 100);
}

/* The floor: a thread that only sleeps, as often as the audio thread wakes
 * without a device. */
void sleep_floor(int passes_per_s, double seconds)
{
    double c0 = thread_cpu_s(), w0 = wall_s();
    int passes = 0;
    while (wall_s() - w0 < seconds) {
        usleep((useconds_t)(1000000 / passes_per_s));
        passes++;
    }
    print_row("bare sleep, same pace", passes, thread_cpu_s() - c0, wall_s() - w0);
}

/* One pass of the thread's steps, in the order the thread runs them. */
void pass(AudioThread *t)
{
    audio_reconfig(t);
    audio_read(t);
    audio_pcm_out(t);
    audio_link(t);
    audio_encode(t);
    audio_push_send(t);
}

int run(const cam_test::TempRoot &root, const char *name, const std::string &source, double seconds)
{
    cam_test::write_file(root.path("/sim/dsp/source"), source);
    AudioThread t{};
    if (audio_init(&t, "Aud") != 0 || audio_init2(&t, "Aud") != 0) {
        fprintf(stderr, "audio_bench: the thread did not set up\n");
        exit(1);
    }
    /* A few passes to connect and attach before the clock starts. */
    for (int i = 0; i < 5; i++)
        pass(&t);
    double c0 = thread_cpu_s(), w0 = wall_s();
    int passes = 0;
    while (wall_s() - w0 < seconds) {
        pass(&t);
        passes++;
    }
    double wall = wall_s() - w0;
    print_row(name, passes, thread_cpu_s() - c0, wall);
    audio_after(&t);
    audio_final(&t);
    return (int)(passes / wall + 0.5);
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = (double)bench::arg_number(argc, argv, 1, "SECONDS", 1, 600, 10);
    cam_test::TempRoot root;
    spookd_test::use_private_ipc_keys();
    setenv("CAM_NVRAM_DEFAULT", CAM_SOURCE_DIR "/etc/nvram.default", 1);
    setenv("CAM_SYSLOG_FILE", root.path("/avpump.log").c_str(), 1);
    frame_queue_init(&record_queue);
    nvram_set("AudioSource.A0.AudioEncoding", "g711");
    nvram_set("Properties.Audio.Audio", "yes");
    nvram_set("Audio.A0.Enabled", "yes");
    db_flush("*");
    spookd_test::Spookd spook(root);
    if (!spook.start()) {
        fprintf(stderr, "audio_bench: spookd did not start\n");
        return 1;
    }
    int pace = run(root, "no device", "source=absent\n", seconds);
    sleep_floor(pace > 0 ? pace : 1, seconds);
    run(root, "tone, G.711 + AMR-NB sent", "source=tone\nfreq=1000\nlevel=8000\n", seconds);
    return 0;
}
