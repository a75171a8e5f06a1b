// Pelco-D requests, shared by the plain Pelco-D plug-in and its Honeywell
// variant. Honeywell equipment takes the same frames but reaches auto focus,
// auto iris, patterns and vector scans through reserved preset numbers.
#include <ptz/ptz_common.h>

namespace ptz
{

namespace
{

// Command values for the two Pelco-D command bytes: the CMD1 values go in byte 2 and the CMD2
// values in byte 3. Camera on and camera off both carry bit 0x08, and on also sets 0x80.
enum : int {
    PD_CMD1_FOCUS_NEAR = 0x01,
    PD_CMD1_IRIS_OPEN = 0x02,
    PD_CMD1_IRIS_CLOSE = 0x04,
    PD_CMD1_CAMERA_ON = 0x88,
    PD_CMD1_CAMERA_OFF = 0x08,
    PD_CMD2_FOCUS_FAR = 0x80,
    PD_CMD2_ZOOM_TELE = 0x20,
    PD_CMD2_ZOOM_WIDE = 0x40,
    PD_CMD2_SET_PRESET = 0x03,
    PD_CMD2_GOTO_PRESET = 0x07,
    PD_CMD2_ZOOM_SPEED = 0x25,
    PD_CMD2_FOCUS_SPEED = 0x27,
    PD_CMD2_AUTO_FOCUS = 0x2B,
    PD_CMD2_AUTO_IRIS = 0x2D,
};

/* Honeywell's reserved presets. */
enum : int {
    HW_PRESET_AUTO_FOCUS = 59,
    HW_PRESET_AUTO_IRIS = 60,
};

/* Pause between a focus-speed frame and the focus movement. */
constexpr long kFocusPauseUs = 300000;

/* Last zoom speed sent to each address on this plug-in's line. */
ZoomSpeedMemory zoom_speed;

// The address goes out as one byte, so only 0..255 is accepted. Anything else is refused before a
// frame is built, instead of being cut short by the cast in pelco_d_build.
bool address_ok(int address)
{
    return address >= 0 && address <= 0xFF;
}

// Builds and sends one seven-byte frame and turns send_frame's length-or-minus-one into 0 or -1.
// Example: address 1 with cmd2 0x07 and data2 1 gives FF 01 00 07 00 01 09, whose last byte is
// 1+0+7+0+1.
int frame(const PelcoDVariant &v, ccm_port *port, int address, int cmd1, int cmd2, int data1,
          int data2)
{
    if (!address_ok(address))
        return -1;
    unsigned char f[kPelcoDLength];
    pelco_d_build(f, address, cmd1, cmd2, data1, data2);
    return send_frame(port, f, sizeof f, v.style) < 0 ? -1 : 0;
}

// One row per direction: the cmd2 bits to send, and which speed bytes carry a speed. Data1 holds
// the pan speed and data2 the tilt speed; a byte whose flag is false stays 0.
struct Direction {
    int code;
    int bits;
    bool pan;
    bool tilt;
};

constexpr Direction kDirections[] = {
    {CCM_LEFT, CCM_DIR_LEFT, true, false},
    {CCM_RIGHT, CCM_DIR_RIGHT, true, false},
    {CCM_UP, CCM_DIR_UP, false, true},
    {CCM_DOWN, CCM_DIR_DOWN, false, true},
    {CCM_LEFT_UP, CCM_DIR_LEFT | CCM_DIR_UP, true, true},
    {CCM_LEFT_DOWN, CCM_DIR_LEFT | CCM_DIR_DOWN, true, true},
    {CCM_RIGHT_UP, CCM_DIR_RIGHT | CCM_DIR_UP, true, true},
    {CCM_RIGHT_DOWN, CCM_DIR_RIGHT | CCM_DIR_DOWN, true, true},
};

// Every stop code, including the zoom, focus and iris stops, becomes the same all-zero command
// frame in the motion export.
bool is_motion_stop(int code)
{
    switch (code) {
    case CCM_STOP:
    case CCM_STOP_2:
    case CCM_STOP_3:
    case CCM_ZOOM_STOP:
    case CCM_FOCUS_STOP:
    case CCM_IRIS_STOP:
        return true;
    default:
        return false;
    }
}

} // namespace

int pelco_d_power(const PelcoDVariant &v, ccm_port *port, int address, int on)
{
    // Any value of on other than 1 turns the camera off.
    return frame(v, port, address, on == 1 ? PD_CMD1_CAMERA_ON : PD_CMD1_CAMERA_OFF, 0, 0, 0);
}

int pelco_d_home_position(const PelcoDVariant &v, ccm_port *port, int address)
{
    // The home position is a go-to of preset 1.
    return frame(v, port, address, 0, PD_CMD2_GOTO_PRESET, 0, 1);
}

int pelco_d_motion(const PelcoDVariant &v, ccm_port *port, int address, int code, int pan_speed,
                   int tilt_speed)
{
    if (is_motion_stop(code))
        return frame(v, port, address, 0, 0, 0, 0);
    // A linear search of the eight rows; a code that is in none of them returns -1 and sends
    // nothing.
    for (const Direction &d : kDirections) {
        if (d.code != code)
            continue;
        // A plain left request sends tilt speed 0 whatever tilt_speed was, and a diagonal scales
        // both speeds.
        int pan = d.pan ? ccm_speed_scale(pan_speed, CCM_SCALE_PELCO_PT) : 0;
        int tilt = d.tilt ? ccm_speed_scale(tilt_speed, CCM_SCALE_PELCO_PT) : 0;
        return frame(v, port, address, 0, d.bits, pan, tilt);
    }
    return -1;
}

// There is no range check here, so the Honeywell reserved presets can be reached. The recall
// export adds the 1..255 check itself.
int pelco_d_goto_preset(const PelcoDVariant &v, ccm_port *port, int address, int preset)
{
    return frame(v, port, address, 0, PD_CMD2_GOTO_PRESET, 0, preset);
}

int pelco_d_preset(const PelcoDVariant &v, ccm_port *port, int address, int preset)
{
    // Preset 0 and values above one byte are refused before any frame is sent.
    if (preset < 1 || preset > 255)
        return -1;
    return frame(v, port, address, 0, PD_CMD2_SET_PRESET, 0, preset);
}

int pelco_d_recall(const PelcoDVariant &v, ccm_port *port, int address, int preset)
{
    if (preset < 1 || preset > 255)
        return -1;
    return pelco_d_goto_preset(v, port, address, preset);
}

int pelco_d_autopan(const PelcoDVariant &v, ccm_port *port, int address, int speed, int on)
{
    // Turning auto-pan off sends the all-zero stop frame.
    if (on == 0)
        return frame(v, port, address, 0, 0, 0, 0);
    // Turning it on sends a left pan with the same scaled speed in both speed bytes.
    int s = ccm_speed_scale(speed, CCM_SCALE_PELCO_PT);
    return frame(v, port, address, 0, CCM_DIR_LEFT, s, s);
}

int pelco_d_zoom(const PelcoDVariant &v, ccm_port *port, int address, int code, int speed)
{
    if (!address_ok(address))
        return -1;
    /* Honeywell heads take a plain stop without touching the zoom speed. */
    bool speed_frame = !(v.honeywell && code == CCM_ZOOM_STOP);
    // The speed frame goes out only when the speed differs from the one remembered for this
    // address. It is remembered only after a successful send, so a failed write is retried on the
    // next zoom request. A failed speed frame does not stop the movement frame.
    if (speed_frame && zoom_speed.differs(address, speed)) {
        if (frame(v, port, address, 0, PD_CMD2_ZOOM_SPEED, 0, ccm_speed_zoom_focus(speed)) == 0)
            zoom_speed.remember(address, speed);
    }
    switch (code) {
    case CCM_ZOOM_TELE:
        return frame(v, port, address, 0, PD_CMD2_ZOOM_TELE, 0, 0);
    case CCM_ZOOM_WIDE:
        return frame(v, port, address, 0, PD_CMD2_ZOOM_WIDE, 0, 0);
    case CCM_ZOOM_STOP:
        return frame(v, port, address, 0, 0, 0, 0);
    default:
        return -1;
    }
}

int pelco_d_focus(const PelcoDVariant &v, ccm_port *port, int address, int code, int speed)
{
    switch (code) {
    case CCM_FOCUS_NEAR:
    case CCM_FOCUS_FAR:
        // The speed frame comes first, and if it fails the request ends there. The pause separates
        // it from the movement frame.
        if (frame(v, port, address, 0, PD_CMD2_FOCUS_SPEED, 0, ccm_speed_zoom_focus(speed)) < 0)
            return -1;
        SLEEP(0, kFocusPauseUs);
        // Near is a cmd1 bit, while far is a cmd2 bit.
        if (code == CCM_FOCUS_NEAR)
            return frame(v, port, address, PD_CMD1_FOCUS_NEAR, 0, 0, 0);
        return frame(v, port, address, 0, PD_CMD2_FOCUS_FAR, 0, 0);
    case CCM_FOCUS_STOP:
        return frame(v, port, address, 0, 0, 0, 0);
    case CCM_FOCUS_AUTO:
        // Honeywell reaches auto focus through reserved preset 59 instead of the auto-focus
        // command.
        if (v.honeywell)
            return pelco_d_goto_preset(v, port, address, HW_PRESET_AUTO_FOCUS);
        return frame(v, port, address, 0, PD_CMD2_AUTO_FOCUS, 0, 0);
    default:
        return -1;
    }
}

int pelco_d_autoiris(const PelcoDVariant &v, ccm_port *port, int address, int code)
{
    switch (code) {
    case CCM_IRIS_OPEN:
        return frame(v, port, address, PD_CMD1_IRIS_OPEN, 0, 0, 0);
    case CCM_IRIS_CLOSE:
        return frame(v, port, address, PD_CMD1_IRIS_CLOSE, 0, 0, 0);
    case CCM_IRIS_AUTO:
        if (v.honeywell)
            return pelco_d_goto_preset(v, port, address, HW_PRESET_AUTO_IRIS);
        // The auto-iris command is sent with data2 set to 1.
        return frame(v, port, address, 0, PD_CMD2_AUTO_IRIS, 0, 1);
    case CCM_IRIS_STOP:
        // On Honeywell, the iris stop is a set-preset frame for reserved preset 60 rather than the
        // all-zero stop.
        if (v.honeywell)
            return frame(v, port, address, 0, PD_CMD2_SET_PRESET, 0, HW_PRESET_AUTO_IRIS);
        return frame(v, port, address, 0, 0, 0, 0);
    default:
        return -1;
    }
}

} // namespace ptz
