// mt9m131 electronic pan, tilt and zoom: the picture is the full 1280 x 1024
// field (full view) or a 640 x 512 window cut out of it (window view) that
// moves over the field in steps. The state survives in the daemon; a state
// file left in /tmp/eptz_status by another program is taken over at the next
// initialisation.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cambase/base.h>
#include <nvram/nvram.h>
#include <regvisor/sensor.h>

namespace
{

/* The state, also the layout of /tmp/eptz_status (five host-order ints). */
struct EptzState {
    int32_t view; /* 1 full view, 2 window view */
    int32_t step_x;
    int32_t step_y;
    int32_t pan;  /* left edge of the window, 0..640, even */
    int32_t tilt; /* top edge of the window, 0..480, even */
};
static_assert(sizeof(EptzState) == 20, "the state file holds five 32-bit words");

constexpr int VIEW_FULL = 1, VIEW_WINDOW = 2;
constexpr int PAN_MAX = 640, TILT_MAX = 480;
constexpr int PAN_CENTRE = 320, TILT_CENTRE = 272;
constexpr int STEP_DEFAULT = 10, STEP_MIN = 6, STEP_MAX = 200;

/* Registers: page 0 sensor core, page 1 colour pipeline. */
constexpr int MT_PAGE = 0xF0;
constexpr int MT_ROW_START = 0x01, MT_COL_START = 0x02, MT_ROW_WIDTH = 0x03, MT_COL_WIDTH = 0x04;
constexpr int MT_HBLANK = 0x05, MT_VBLANK = 0x06, MT_SHUTTER_DELAY = 0x07, MT_DELAY = 0x08;
constexpr int MT_RESTART = 0x0D, MT_READ_MODE_B = 0x21;
constexpr int MT_OUT_WIDTH = 0xA6, MT_OUT_HEIGHT = 0xA9, MT_DECIM_X = 0xA5, MT_DECIM_Y = 0xA8;
constexpr int MT_OUTPUT_CTRL = 0x06; /* page 1 */

EptzState st = {VIEW_FULL, STEP_DEFAULT, STEP_DEFAULT, PAN_CENTRE, TILT_CENTRE};

const SensorDesc *dev()
{
    return &sensor_mt9m131;
}

void wr(int reg, int value)
{
    dev()->write(reg, value & 0xFFFF);
}

int rd(int reg)
{
    int v = -1;
    return dev()->read(reg, &v) < 0 ? -1 : v;
}

void page(int n)
{
    wr(MT_PAGE, n);
}

int step_from(int s)
{
    /* Every number from 100 up gives the top step and every one from 0 down
     * the bottom one: held near them first, the product cannot overflow. */
    int t = std::clamp(s, -1, 104) * 194 / 100;
    t = t + (t & 1) + 6;
    return std::clamp(t, STEP_MIN, STEP_MAX);
}

void normalise()
{
    st.pan = std::clamp(st.pan + (st.pan & 1), 0, PAN_MAX);
    st.tilt = std::clamp(st.tilt + (st.tilt & 1), 0, TILT_MAX);
}

int pan_from_angle(int x)
{
    return (x * 640 + 115200) / 360;
}

int tilt_from_angle(int y)
{
    return (y * 544 + 97920) / 360;
}

void window_move()
{
    normalise();
    page(0);
    wr(MT_RESTART, 0x8008);
    wr(MT_ROW_START, st.tilt + 12);
    wr(MT_COL_START, st.pan + 28);
    wr(MT_RESTART, 0x0008);
    st.view = VIEW_WINDOW;
}

void window_programme()
{
    printf("view_640x480\n");
    normalise();
    page(1);
    wr(MT_OUT_WIDTH, 640);
    wr(MT_OUT_HEIGHT, 512);
    wr(MT_DECIM_X, 0x46C0);
    wr(MT_DECIM_Y, 0x4700);
    wr(MT_OUTPUT_CTRL, 0x4000);
    page(0);
    wr(MT_RESTART, 0x8008);
    wr(MT_READ_MODE_B, 0x0400);
    wr(MT_ROW_WIDTH, 512);
    wr(MT_COL_WIDTH, 640);
    wr(MT_ROW_START, st.tilt + 12);
    wr(MT_COL_START, st.pan + 28);
    wr(MT_RESTART, 0x0008);
    st.view = VIEW_WINDOW;
}

void full_programme()
{
    printf("view_1280x1024\n");
    page(1);
    wr(MT_OUT_WIDTH, 1280);
    wr(MT_OUT_HEIGHT, 1024);
    wr(MT_DECIM_X, 0);
    wr(MT_DECIM_Y, 0);
    wr(MT_OUTPUT_CTRL, 0x700E);
    page(0);
    wr(MT_RESTART, 0x8008);
    wr(MT_READ_MODE_B, 0x040C);
    wr(MT_ROW_WIDTH, 1024);
    wr(MT_COL_WIDTH, 1280);
    wr(MT_ROW_START, 12);
    wr(MT_COL_START, 30);
    wr(MT_HBLANK, 388);
    wr(MT_VBLANK, 42);
    wr(MT_SHUTTER_DELAY, 190);
    wr(MT_DELAY, 17);
    wr(MT_RESTART, 0x0008);
    st.view = VIEW_FULL;
}

/* A move in window view: dx and dy are -1, 0 or 1 steps. */
int move(const char *arg, int dx, int dy)
{
    if (st.view != VIEW_WINDOW)
        return 0;
    if (arg) {
        int s = step_from(sensor_number(arg));
        if (dx)
            st.step_x = s;
        if (dy)
            st.step_y = s;
    }
    st.pan += dx * st.step_x;
    st.tilt += dy * st.step_y;
    window_move();
    return 0;
}

int zoom_in(const char *)
{
    if (st.view != VIEW_WINDOW)
        window_programme();
    return 0;
}

int zoom_out(const char *)
{
    if (st.view != VIEW_FULL)
        full_programme();
    return 0;
}

int position_set(const char *arg)
{
    /* "<pan>x<tilt>" in degrees, each held to -180..180; angles that do not
     * scan leave the window where it is. */
    if (!arg)
        return 0;
    std::string_view text(arg);
    size_t used = 0;
    auto x = cam_parse_int_prefix(text, -180, 180, &used);
    if (!x || used >= text.size() || text[used] != 'x')
        return 0;
    auto y = cam_parse_int_prefix(text.substr(used + 1), -180, 180);
    if (!y)
        return 0;
    st.pan = pan_from_angle((int)*x);
    st.tilt = tilt_from_angle((int)*y);
    window_programme();
    return 0;
}

int position_get(char *text, size_t cap)
{
    if (st.view == VIEW_FULL)
        snprintf(text, cap, "0x0");
    else
        snprintf(text, cap, "%dx%d", st.pan * 360 / 640 - 180, st.tilt * 360 / 544 - 180);
    return 0;
}

int home(const char *)
{
    if (st.view != VIEW_WINDOW)
        return 0;
    st.pan = pan_from_angle(0);
    st.tilt = tilt_from_angle(0);
    window_move();
    return 0;
}

int left(const char *a)
{
    return move(a, -1, 0);
}
int right(const char *a)
{
    return move(a, 1, 0);
}
int up(const char *a)
{
    return move(a, 0, -1);
}
int down(const char *a)
{
    return move(a, 0, 1);
}
int left_up(const char *a)
{
    return move(a, -1, -1);
}
int left_down(const char *a)
{
    return move(a, -1, 1);
}
int right_up(const char *a)
{
    return move(a, 1, -1);
}
/* The one diagonal that keeps its steps: an argument is not read. */
int right_down(const char *)
{
    return move(nullptr, 1, 1);
}

bool state_valid(const EptzState &s)
{
    return (s.view == VIEW_FULL || s.view == VIEW_WINDOW) && s.pan >= 0 && s.pan <= PAN_MAX &&
           s.tilt >= 0 && s.tilt <= TILT_MAX && s.step_x >= STEP_MIN && s.step_x <= STEP_MAX &&
           s.step_y >= STEP_MIN && s.step_y <= STEP_MAX;
}

/* The state another program left, when whole and sane. */
bool load_state_file(EptzState *out)
{
    int fd = open(cam_path("/tmp/eptz_status").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    EptzState s;
    ssize_t n = read(fd, &s, sizeof s);
    close(fd);
    if (n != (ssize_t)sizeof s || !state_valid(s)) {
        printf("eptz: /tmp/eptz_status unusable, defaults taken\n");
        return false;
    }
    *out = s;
    return true;
}

bool large_profile_enabled()
{
    for (int i = 1; i <= 12; i++) {
        const char *res = nvram_safe_get("Image.I0.Appearance%d.Resolution", i);
        if ((!strcasecmp(res, "1280x1024") || !strcasecmp(res, "1024x768") ||
             !strcasecmp(res, "sxga")) &&
            !strcasecmp(nvram_safe_get("Image.I0.Appearance%d.Enabled", i), "yes"))
            return true;
    }
    return false;
}

} // namespace

extern "C" int mt9m131_start(void)
{
    bool large = large_profile_enabled();
    int default_view = !strcasecmp(nvram_safe_get("Properties.PTZ.DefaultView"), "partial")
                           ? VIEW_WINDOW
                           : VIEW_FULL;
    if (large) {
        /* A large profile needs the whole field. */
        st = {VIEW_FULL, STEP_DEFAULT, STEP_DEFAULT, PAN_CENTRE, TILT_CENTRE};
        return 0;
    }
    if (!load_state_file(&st)) {
        st = {VIEW_FULL, STEP_DEFAULT, STEP_DEFAULT, PAN_CENTRE, TILT_CENTRE};
        if (default_view == VIEW_WINDOW)
            window_programme();
    }
    printf("view_angle = %d\n", st.view);
    printf("pan_start = %d\n", st.pan);
    printf("tilt_start = %d\n", st.tilt);
    page(1);
    int width = rd(MT_OUT_WIDTH);
    rd(MT_OUT_HEIGHT);
    if (default_view == VIEW_WINDOW && width != 640) {
        window_programme();
        cam_sleep_ms(100);
    } else if (default_view == VIEW_FULL && st.view != VIEW_FULL) {
        full_programme();
        cam_sleep_ms(100);
    }
    page(1);
    width = rd(MT_OUT_WIDTH);
    rd(MT_OUT_HEIGHT);
    st.view = width == 640 ? VIEW_WINDOW : VIEW_FULL;
    return 0;
}

/* Forgets the state (tests). */
extern "C" void mt9m131_eptz_reset(void)
{
    st = {VIEW_FULL, STEP_DEFAULT, STEP_DEFAULT, PAN_CENTRE, TILT_CENTRE};
}

#define EPTZ_ACTION(n, fn)                                                                         \
    {                                                                                              \
        .name = n, .action = fn, .get = nullptr, .inc = nullptr, .dec = nullptr                    \
    }

extern "C" const EptzOp mt9m131_eptz[] = {
    EPTZ_ACTION("zoom_in", zoom_in),
    EPTZ_ACTION("zoom_out", zoom_out),
    {.name = "position",
     .action = position_set,
     .get = position_get,
     .inc = nullptr,
     .dec = nullptr},
    EPTZ_ACTION("home", home),
    EPTZ_ACTION("left", left),
    EPTZ_ACTION("right", right),
    EPTZ_ACTION("up", up),
    EPTZ_ACTION("down", down),
    EPTZ_ACTION("left_up", left_up),
    EPTZ_ACTION("left_down", left_down),
    EPTZ_ACTION("right_up", right_up),
    EPTZ_ACTION("right_down", right_down),
    {},
};
