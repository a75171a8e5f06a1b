// keyremote: pan/tilt from the console. Every key typed (arrow keys arrive
// as ESC [ A..D and act on their last letter) is looked up in the key table
// and turned into a camera-control message; the terminal reads single keys
// without echo while the program runs and is given back as it was on every
// way out.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cambase/base.h>
#include <libccm/libccm.h>

namespace
{

enum Action { MOVE, SPEED_UP, SPEED_DOWN, QUIT, NONE };

struct Key {
    char key;
    const char *word;
    Action action;
    int command;
    const char *message; /* printed with the key code, or NULL */
    bool pan, tilt;      /* which axes get the speed */
};

constexpr int SPEED_START = 50, SPEED_STEP = 5, SPEED_MIN = 1, SPEED_MAX = 100;

// clang-format off
const Key KEYS[] = {
    {'0', "stop",      MOVE, 71, nullptr, false, false},
    {'A', "up",        MOVE, 47, "%d CAMERA_MOTION_UP\n",    false, true},
    {'B', "down",      MOVE, 48, "%d CAMERA_MOTION_DOWN\n",  false, true},
    {'D', "left",      MOVE, 50, "%d CAMERA_MOTION_LEFT\n",  true,  false},
    {'C', "right",     MOVE, 49, "%d CAMERA_MOTION_RIGHT\n", true,  true},
    {'+', nullptr,     SPEED_UP,   0, nullptr, false, false},
    {'-', nullptr,     SPEED_DOWN, 0, nullptr, false, false},
    {'q', "quit",      QUIT,       0, nullptr, false, false},
    {'8', "up",        MOVE, 47, "%d CAMERA_MOTION_UP\n",    false, true},
    {'2', "down",      MOVE, 48, "%d CAMERA_MOTION_DOWN\n",  false, true},
    {'4', "left",      MOVE, 50, "%d CAMERA_MOTION_LEFT\n",  true,  false},
    {'6', "right",     MOVE, 49, "%d CAMERA_MOTION_RIGHT\n", true,  true},
    {'7', "leftup",    MOVE, 51, nullptr, true, true},
    {'1', "leftdown",  MOVE, 53, nullptr, true, true},
    {'9', "rightup",   MOVE, 52, nullptr, true, true},
    {'3', "rightdown", MOVE, 54, nullptr, true, true},
    {'5', "home",      MOVE, 13, nullptr, true, false},
    {'-', "zoomin",    NONE, 0, nullptr, false, false},
    {'.', "zoomout",   NONE, 0, nullptr, false, false},
    {'!', "focusnear", NONE, 0, nullptr, false, false},
    {'"', "focusfar",  NONE, 0, nullptr, false, false},
};
// clang-format on

struct termios saved_tty;
bool tty_changed;
cam::UniqueFd camera_fifo;

void restore_terminal()
{
    if (tty_changed)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_tty);
    tty_changed = false;
}

void finish(int status)
{
    restore_terminal();
    camera_fifo.reset();
    exit(status);
}

void on_signal(int sig)
{
    if (tty_changed)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_tty);
    _exit(128 + sig);
}

/* Single keys without echo; the settings are restored by finish() and by
 * the signal handlers. */
void raw_terminal()
{
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_tty) < 0)
        return;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);
    struct termios raw = saved_tty;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0)
        tty_changed = true;
}

void open_camera_fifo()
{
    std::string path = cam_path("/tmp/camera_fifo");
    mkfifo(path.c_str(), 0777);
    camera_fifo.reset(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!camera_fifo)
        printf("Camera_RemoteCtrl_Init: open pipe for write fail!\n");
}

} // namespace

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    open_camera_fifo();
    raw_terminal();
    int speed = SPEED_START;
    char c;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            finish(0);
        const Key *k = nullptr;
        for (const Key &row : KEYS)
            if (row.key == c) {
                k = &row;
                break;
            }
        if (!k)
            continue;
        switch (k->action) {
        case MOVE:
            if (k->message)
                printf(k->message, (int)(unsigned char)c);
            CameraSendMsg(k->command, k->pan ? speed : 0, k->tilt ? speed : 0, 0, 0, 0, 0);
            break;
        case SPEED_UP:
            speed = speed + SPEED_STEP > SPEED_MAX ? SPEED_MAX : speed + SPEED_STEP;
            printf("speed : %d\n", speed);
            break;
        case SPEED_DOWN:
            speed = speed - SPEED_STEP < SPEED_MIN ? SPEED_MIN : speed - SPEED_STEP;
            printf("speed : %d\n", speed);
            break;
        case QUIT:
            finish(1);
            break;
        case NONE:
            break;
        }
    }
}
