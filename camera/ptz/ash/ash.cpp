// libptz_ash: heads and cameras speaking the Pelco-P protocol. One frame per
// request, pending input read away first, nothing printed, no replies read.
#include <ptz/ptz_common.h>

using namespace ptz;

namespace
{

const char kName[] = "Pelco-P";
// Every frame and every OSD pass-through goes out with this style, so input pending on the port is
// read away before each send and nothing is printed.
const SendStyle kStyle = {/*drain=*/true, /*print=*/false};

// The PP_D1 values are passed to frame() as d1 and the PP_D2 values as d2; d3 and d4 carry speeds
// or a preset number.
enum : int {
    PP_D1_FOCUS_FAR = 0x01,
    PP_D1_FOCUS_NEAR = 0x02,
    PP_D1_IRIS_OPEN = 0x04,
    PP_D1_IRIS_CLOSE = 0x08,
    PP_D1_CAMERA_OFF = 0x10,
    PP_D1_CAMERA_ON = 0x50,
    PP_D2_ZOOM_TELE = 0x20,
    PP_D2_ZOOM_WIDE = 0x40,
    PP_D2_SET_PRESET = 0x03,
    PP_D2_GOTO_PRESET = 0x07,
    PP_D2_ZOOM_SPEED = 0x25,
    PP_D2_FOCUS_SPEED = 0x27,
};

// Home is a go-to-preset frame with this preset number (0x22, that is 34) in d4.
constexpr int kHomePreset = 0x22;
// 300,000 microseconds, so a near-focus request takes at least 0.3 s.
constexpr long kFocusPauseUs = 300000;

// Remembers the last zoom speed per wire address (0..255) for the library's whole lifetime, so
// repeated zoom requests at one speed send no speed frame.
ZoomSpeedMemory zoom_speed;

/* Addresses 1..256 go on the wire as 0..255; anything else would reach
 * another camera or none. */
bool address_ok(int address)
{
    return address >= 1 && address <= 256;
}

// Builds and sends one frame to wire address address - 1, so address 1 becomes 0 and 256 becomes
// 255; any negative result from send_frame is reported as -1.
int frame(ccm_port *port, int address, int d1, int d2, int d3, int d4)
{
    if (!address_ok(address))
        return -1;
    unsigned char f[kPelcoPLength];
    pelco_p_build(f, address - 1, d1, d2, d3, d4);
    return send_frame(port, f, sizeof f, kStyle) < 0 ? -1 : 0;
}

// Turns a direction code into the d2 bits; each diagonal ORs two bits, and any other code gives -1
// so that ccm_motion sends nothing.
int direction_bits(int code)
{
    switch (code) {
    case CCM_LEFT:
        return CCM_DIR_LEFT;
    case CCM_RIGHT:
        return CCM_DIR_RIGHT;
    case CCM_UP:
        return CCM_DIR_UP;
    case CCM_DOWN:
        return CCM_DIR_DOWN;
    case CCM_LEFT_UP:
        return CCM_DIR_LEFT | CCM_DIR_UP;
    case CCM_LEFT_DOWN:
        return CCM_DIR_LEFT | CCM_DIR_DOWN;
    case CCM_RIGHT_UP:
        return CCM_DIR_RIGHT | CCM_DIR_UP;
    case CCM_RIGHT_DOWN:
        return CCM_DIR_RIGHT | CCM_DIR_DOWN;
    default:
        return -1;
    }
}

} // namespace

extern "C" {

PTZ_PLAIN_PLUGIN_EXPORTS(kName)

int ccm_power(ccm_port *port, int address, int on)
{
    // Only on == 1 turns the camera on; any other value, 2 included, sends camera off.
    return frame(port, address, on == 1 ? PP_D1_CAMERA_ON : PP_D1_CAMERA_OFF, 0, 0, 0);
}

int ccm_home_position(ccm_port *port, int address)
{
    return frame(port, address, 0, PP_D2_GOTO_PRESET, 0, kHomePreset);
}

/* Every direction carries both speeds, the pure pan and tilt ones too. */
int ccm_motion(ccm_port *port, int address, int code, int pan_speed, int tilt_speed)
{
    // Stop codes are handled first because direction_bits would return -1 for them; the all-zero
    // frame ends pan, tilt, zoom and focus alike.
    switch (code) {
    case CCM_STOP:
    case CCM_STOP_2:
    case CCM_STOP_3:
    case CCM_ZOOM_STOP:
    case CCM_FOCUS_STOP:
        return frame(port, address, 0, 0, 0, 0);
    default:
        break;
    }
    int bits = direction_bits(code);
    if (bits < 0)
        return -1;
    // Pan speed goes in d3 on the Pelco-P pan scale and tilt speed in d4 on the tilt scale.
    return frame(port, address, 0, bits, ccm_speed_scale(pan_speed, CCM_SCALE_PELCO_P_PAN),
                 ccm_speed_scale(tilt_speed, CCM_SCALE_PELCO_PT));
}

int ccm_preset(ccm_port *port, int address, int preset)
{
    // Presets 1 to 255 only; 0 or 256 fails with nothing sent.
    if (preset < 1 || preset > 255)
        return -1;
    return frame(port, address, 0, PP_D2_SET_PRESET, 0, preset);
}

int ccm_recall(ccm_port *port, int address, int preset)
{
    if (preset < 1 || preset > 255)
        return -1;
    return frame(port, address, 0, PP_D2_GOTO_PRESET, 0, preset);
}

int ccm_autopan(ccm_port *port, int address, int speed, int on)
{
    // on == 0 stops; any other value starts a continuous left pan, with the pan-scaled speed in
    // both d3 and d4.
    if (on == 0)
        return frame(port, address, 0, 0, 0, 0);
    int s = ccm_speed_scale(speed, CCM_SCALE_PELCO_P_PAN);
    return frame(port, address, 0, CCM_DIR_LEFT, s, s);
}

int ccm_zoom(ccm_port *port, int address, int code, int speed)
{
    // Checked here as well because zoom_speed is indexed by address - 1 before frame() checks the
    // address.
    if (!address_ok(address))
        return -1;
    // The speed is remembered only when its frame went out, so a failed speed frame is sent again
    // on the next call; the movement frame is sent either way.
    if (zoom_speed.differs(address - 1, speed)) {
        if (frame(port, address, 0, PP_D2_ZOOM_SPEED, 0, ccm_speed_zoom_focus(speed)) == 0)
            zoom_speed.remember(address - 1, speed);
    }
    switch (code) {
    case CCM_ZOOM_TELE:
        return frame(port, address, 0, PP_D2_ZOOM_TELE, 0, 0);
    case CCM_ZOOM_WIDE:
        return frame(port, address, 0, PP_D2_ZOOM_WIDE, 0, 0);
    case CCM_ZOOM_STOP:
        return frame(port, address, 0, 0, 0, 0);
    // An unknown code fails, but a speed frame may already have been sent.
    default:
        return -1;
    }
}

/* Near pauses between the speed frame and the movement; far does not. */
int ccm_focus(ccm_port *port, int address, int code, int speed)
{
    // Focus keeps no speed memory: a speed frame precedes every move, and if it fails the move is
    // not sent.
    switch (code) {
    case CCM_FOCUS_NEAR:
        if (frame(port, address, 0, PP_D2_FOCUS_SPEED, 0, ccm_speed_zoom_focus(speed)) < 0)
            return -1;
        SLEEP(0, kFocusPauseUs);
        return frame(port, address, PP_D1_FOCUS_NEAR, 0, 0, 0);
    case CCM_FOCUS_FAR:
        if (frame(port, address, 0, PP_D2_FOCUS_SPEED, 0, ccm_speed_zoom_focus(speed)) < 0)
            return -1;
        return frame(port, address, PP_D1_FOCUS_FAR, 0, 0, 0);
    case CCM_FOCUS_STOP:
        return frame(port, address, 0, 0, 0, 0);
    default:
        return -1;
    }
}

/* The code is not used: on = 1 opens the iris, anything else closes it. */
int ccm_autoiris(ccm_port *port, int address, int, int on)
{
    // Only on == 1 opens the iris.
    return frame(port, address, on == 1 ? PP_D1_IRIS_OPEN : PP_D1_IRIS_CLOSE, 0, 0, 0);
}

int ccm_osdcontrol(ccm_port *port, const unsigned char *bytes, int length)
{
    // The caller's bytes go out unchanged, under the same drain-first style.
    return osd_passthrough(port, bytes, length, kStyle);
}

} // extern "C"
