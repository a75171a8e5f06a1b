// libptz_fir: the K-ZM23E1N zoom camera module. No pan or tilt: only zoom and
// focus requests produce frames. The camera address is not on the wire.
#include <ptz/ptz_common.h>

#include <stdio.h>

using namespace ptz;

namespace
{

const char kName[] = "K-ZM23E1N";
const SendStyle kStyle = {/*drain=*/false, /*print=*/true};

enum : int {
    KZM_SUB_ZOOM_WIDE = 0x00,
    KZM_SUB_ZOOM_TELE = 0x01,
    KZM_SUB_ZOOM_STOP = 0x02,
    KZM_SUB_FOCUS_FAR = 0x04,
    KZM_SUB_FOCUS_NEAR = 0x05,
    /* UNVERIFIED: the module documentation giving the focus-stop sub-command
     * is not at hand. 6 follows the layout of the zoom group (two directions,
     * then stop); check it against a module before relying on it. */
    KZM_SUB_FOCUS_STOP = 0x06,
    KZM_SUB_FOCUS_AUTO = 0x09,
};

int frame(ccm_port *port, int sub_command, int parameter)
{
    unsigned char f[kKzmLength];
    kzm_build(f, sub_command, parameter);
    return send_frame(port, f, sizeof f, kStyle) < 0 ? -1 : 0;
}

} // namespace

extern "C" {

/* Kept for loaders that read it; never written. */
CCM_EXPORT int current_dir = 0;

PTZ_PLAIN_PLUGIN_EXPORTS(kName)

int ccm_power(ccm_port *, int, int)
{
    return 0;
}

int ccm_home_position(ccm_port *, int)
{
    return 0;
}

int ccm_motion(ccm_port *port, int, int code, int, int)
{
    printf("ccm_motion : %d\n", code);
    fflush(stdout);
    switch (code) {
    case CCM_STOP_3:
    case CCM_ZOOM_STOP:
        return frame(port, KZM_SUB_ZOOM_STOP, 0);
    case CCM_FOCUS_STOP:
        return frame(port, KZM_SUB_FOCUS_STOP, 0);
    default:
        return 0; /* the module has no pan or tilt */
    }
}

int ccm_preset(ccm_port *, int, int)
{
    return 0;
}

int ccm_recall(ccm_port *, int, int)
{
    return 0;
}

int ccm_autopan(ccm_port *, int, int, int)
{
    return 0;
}

int ccm_zoom(ccm_port *port, int, int code, int)
{
    switch (code) {
    case CCM_ZOOM_TELE:
        return frame(port, KZM_SUB_ZOOM_TELE, 0);
    case CCM_ZOOM_WIDE:
        return frame(port, KZM_SUB_ZOOM_WIDE, 0);
    case CCM_ZOOM_STOP:
        return frame(port, KZM_SUB_ZOOM_STOP, 0);
    default:
        return -1;
    }
}

int ccm_focus(ccm_port *port, int, int code, int)
{
    switch (code) {
    case CCM_FOCUS_NEAR:
        return frame(port, KZM_SUB_FOCUS_NEAR, 0);
    case CCM_FOCUS_FAR:
        return frame(port, KZM_SUB_FOCUS_FAR, 0);
    case CCM_FOCUS_STOP:
        return frame(port, KZM_SUB_FOCUS_STOP, 0);
    case CCM_FOCUS_AUTO:
        return frame(port, KZM_SUB_FOCUS_AUTO, 1);
    default:
        return -1;
    }
}

int ccm_autoiris(ccm_port *, int, int, int)
{
    return -1;
}

int ccm_osdcontrol(ccm_port *port, const unsigned char *bytes, int length)
{
    return osd_passthrough(port, bytes, length, kStyle);
}

} // extern "C"
