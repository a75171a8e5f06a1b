// lenssim: a DC iris lens in front of a scene, for duskwatch's iris
// calibration. The lens's aperture is moved on every tick by its two drive
// values (the first closes it, the second opens it, a spring pulls it
// shut), the luminance is a function of the aperture, and each tick's
// luminance goes out as the media daemon's sample "(%ld:%ld:%d)" on
// /tmp/iris_pipe2, stamped with the lens's own clock.
//
//   lenssim [-i MS] [-p PERMILLE] [-o PIPE] [-n TICKS] [-w PIDFILE] [-s]
//       runs the lens: one tick of 100 ms lens time every MS ms of real
//       time (default 100), starting at PERMILLE of full aperture (500)
//   -s  the lens stands in front of the simulated capture inputs instead:
//       each tick sets the scene's background level to what the lens lets
//       through, and the media daemon measures it and sends the samples
//   lenssim drive AD1 AD2
//       hands the lens a drive pair (what the stub "iris" runs)
//
// The lens's clock and physics advance by whole ticks and only while a
// reader holds the FIFO. With -w the lens also runs in step with the
// process named in PIDFILE (the calibrating duskwatch): a tick comes only
// while that process waits, every thread of it asleep and no command of it
// running, so a drive it gives always lands between the same two ticks and
// a calibration against the lens repeats exactly from run to run.
//
// In front of the scene the lens keeps real time (the media daemon samples
// on its own clock), so runs against it do not repeat exactly.
//
// Files under $CAM_ROOT/sim/lens: "drive" ("SEQ AD1 AD2"), "state" ("TICK
// SEQ APERTURE LUM", written after each tick).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cambase/base.h>
#include <devsim/devsim_scene.h>

namespace
{

constexpr int CLOSED_LUM = 320; /* what leaks past the closed blades */
constexpr int OPEN_LUM = 6200;
/* Aperture moved per tick per unit of net drive, and the spring's pull in
 * drive units: the lens stands still where ad1 = ad2 - SPRING. */
constexpr double RATE = 0.0008;
constexpr int SPRING = 17;
constexpr long EPOCH_S = 1000; /* the lens clock's start */

std::string dir()
{
    return cam_path("/sim/lens");
}

void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

/* Replaces a file as a whole, so a reader never sees half of it. */
void write_atomic(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f)
        return;
    fputs(text.c_str(), f);
    fclose(f);
    rename(tmp.c_str(), path.c_str());
}

bool read_numbers(const std::string &path, long *v, int n)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    bool ok = true;
    for (int i = 0; i < n && ok; i++)
        ok = fscanf(f, "%ld", &v[i]) == 1;
    fclose(f);
    return ok;
}

int lum_of(double aperture)
{
    return (int)lround(CLOSED_LUM + (OPEN_LUM - CLOSED_LUM) * aperture);
}

/* The flat scene level whose picture the media daemon measures as lum: it
 * sums 16 of every 256 pixels, lum = level x 16 x 625 / 255. */
int scene_level_of(int lum)
{
    return (int)lround(lum * 255.0 / 10000.0);
}

void show(int lum)
{
    char setting[32];
    snprintf(setting, sizeof setting, "level=%d", scene_level_of(lum));
    if (devsim_scene_set(setting, 0) != 0)
        fprintf(stderr, "lenssim: the scene cannot be set\n");
}

/* The process id a pid file names, or 0. */
pid_t pid_in(const std::string &path)
{
    long v[1];
    return read_numbers(path, v, 1) && v[0] > 0 ? (pid_t)v[0] : 0;
}

/* The state letter of a /proc/.../stat line, and its parent's id. */
bool stat_of(const std::string &path, char *state, long *ppid)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    /* /proc/<pid>/stat: the state and the parent after the name's ')'; the
     * kernel writes the number, so the C library's reader fits. */
    const char *paren = strrchr(buf, ')');
    return paren && sscanf(paren + 1, " %c %ld", state, ppid) == 2;
}

bool has_child(pid_t pid)
{
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name[0] < '0' || name[0] > '9')
            continue;
        char st;
        long ppid;
        if (stat_of(e.path().string() + "/stat", &st, &ppid) && ppid == pid)
            return true;
    }
    return false;
}

bool all_asleep(pid_t pid)
{
    std::error_code ec;
    for (auto &e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        char st;
        long ppid;
        if (stat_of(e.path().string() + "/stat", &st, &ppid) && st != 'S')
            return false;
    }
    return true;
}

/* Whether process pid waits: no child of it alive (a command it runs, or
 * one not yet reaped) and every thread of it asleep. Children first: a
 * command that ends between the two looks wakes the thread that waited
 * for it. Two looks a little apart, so a thread on its way from one wait
 * to the next is not taken for waiting. A process that is gone waits. */
bool waiting(pid_t pid)
{
    for (int look = 0; look < 2; look++) {
        if (look)
            sleep_ms(3);
        if (has_child(pid) || !all_asleep(pid))
            return false;
    }
    return true;
}

/* Whether somebody holds the FIFO open for reading. */
bool has_reader(const std::string &pipe)
{
    int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

/* One sample to the FIFO the way the media daemon's writer does (dropped
 * when nobody reads), then a short wait until the reader has taken it. */
void emit(const std::string &pipe, long tick, int lum)
{
    int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    char text[64];
    int n = snprintf(text, sizeof text, "(%ld:%ld:%d)", EPOCH_S + tick / 10, (tick % 10) * 100000L,
                     lum);
    ssize_t w = write(fd, text, (size_t)n);
    (void)w;
    for (int i = 0; i < 200; i++) {
        int left = 0;
        if (ioctl(fd, FIONREAD, &left) < 0 || left == 0)
            break;
        sleep_ms(1);
    }
    close(fd);
}

int run(long interval, long permille, const std::string &pipe, long ticks,
        const std::string &step_with, bool scene)
{
    std::filesystem::create_directories(dir());
    if (!scene && access(pipe.c_str(), F_OK) != 0)
        mkfifo(pipe.c_str(), 0777);
    double aperture = (double)permille / 1000.0;
    long seq = 0, ad1 = 0, ad2 = 0;
    write_atomic(dir() + "/state",
                 "0 0 " + std::to_string(permille) + " " + std::to_string(lum_of(aperture)) + "\n");
    if (scene)
        show(lum_of(aperture));
    for (long tick = 1; ticks == 0 || tick <= ticks; tick++) {
        /* Nobody looking: the lens and its clock wait, so that a run
         * against it starts the same whenever its reader comes. */
        if (!scene && !has_reader(pipe)) {
            while (!has_reader(pipe))
                sleep_ms(5);
        }
        sleep_ms(interval);
        if (!step_with.empty()) {
            for (pid_t pid = pid_in(step_with); pid > 0 && !waiting(pid);)
                sleep_ms(2);
        }
        long d[3];
        if (read_numbers(dir() + "/drive", d, 3)) {
            seq = d[0];
            ad1 = d[1];
            ad2 = d[2];
        }
        aperture += RATE * (double)(ad2 - ad1 - SPRING);
        aperture = aperture < 0 ? 0 : aperture > 1 ? 1 : aperture;
        int lum = lum_of(aperture);
        if (scene)
            show(lum);
        else
            emit(pipe, tick, lum);
        char state[96];
        snprintf(state, sizeof state, "%ld %ld %ld %d\n", tick, seq, lround(aperture * 1000), lum);
        write_atomic(dir() + "/state", state);
    }
    return 0;
}

int drive(long ad1, long ad2)
{
    std::string lock_path = dir() + "/drive.lock";
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) {
        fprintf(stderr, "lenssim: no lens in this root\n");
        return 1;
    }
    while (flock(lock, LOCK_EX) < 0 && errno == EINTR) {
    }
    long d[3] = {0, 0, 0};
    read_numbers(dir() + "/drive", d, 3);
    write_atomic(dir() + "/drive", std::to_string(d[0] + 1) + " " + std::to_string(ad1) + " " +
                                       std::to_string(ad2) + "\n");
    close(lock);
    return 0;
}

int usage()
{
    fprintf(stderr, "usage: lenssim [-i MS] [-p PERMILLE] [-o PIPE] [-n TICKS] [-w PIDFILE] [-s]\n"
                    "       lenssim drive AD1 AD2\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && !strcmp(argv[1], "drive")) {
        auto ad1 = cam_parse_int(argv[2], 0, 255), ad2 = cam_parse_int(argv[3], 0, 255);
        if (!ad1 || !ad2)
            return usage();
        return drive(*ad1, *ad2);
    }
    long interval = 100, permille = 500, ticks = 0;
    std::string pipe = "/tmp/iris_pipe2", step_with;
    bool scene = false;
    int c;
    std::optional<long long> v;
    while ((c = getopt(argc, argv, "i:p:o:n:w:s")) != -1) {
        if (c == 's') {
            scene = true;
            continue;
        }
        if (c == 'i' && (v = cam_parse_int(optarg, 1, 60000))) {
            interval = *v;
            continue;
        }
        if (c == 'p' && (v = cam_parse_int(optarg, 0, 1000))) {
            permille = *v;
            continue;
        }
        if (c == 'n' && (v = cam_parse_int(optarg, 0, 1L << 30))) {
            ticks = *v;
            continue;
        }
        if (c == 'o' || c == 'w') {
            (c == 'o' ? pipe : step_with) = optarg;
            continue;
        }
        return usage();
    }
    if (optind != argc)
        return usage();
    return run(interval, permille, cam_path(pipe), ticks,
               step_with.empty() ? step_with : cam_path(step_with), scene);
}
