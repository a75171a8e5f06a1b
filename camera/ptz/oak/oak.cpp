// libptz_oak: Honeywell equipment, which takes Pelco-D frames but reaches
// patterns, vector scans, auto focus and auto iris through reserved presets.
// Pending input is read away before each frame.
#include <ptz/ptz_common.h>

using namespace ptz;

namespace
{
const char kName[] = "Honeywell";
const PelcoDVariant kHoneywell = {true, {/*drain=*/true, /*print=*/true}};
} // namespace

extern "C" {

int ccm_init(ccm_port *, int)
{
    return 0;
}

int ccm_query_protocol(ccm_port *, int, char *name)
{
    return copy_protocol_name(name, kName);
}

int ccm_query_info(ccm_port *, int, const char **info)
{
    return point_info(info, kName);
}

int ccm_power(ccm_port *port, int address, int on)
{
    return pelco_d_power(kHoneywell, port, address, on);
}

int ccm_home_position(ccm_port *port, int address)
{
    return pelco_d_home_position(kHoneywell, port, address);
}

int ccm_motion(ccm_port *port, int address, int code, int pan_speed, int tilt_speed)
{
    return pelco_d_motion(kHoneywell, port, address, code, pan_speed, tilt_speed);
}

int ccm_preset(ccm_port *port, int address, int preset)
{
    return pelco_d_preset(kHoneywell, port, address, preset);
}

int ccm_recall(ccm_port *port, int address, int preset)
{
    return pelco_d_recall(kHoneywell, port, address, preset);
}

/* Patterns 1..3 are presets 80..82. */
int ccm_pattern(ccm_port *port, int address, int pattern)
{
    if (pattern < 1 || pattern > 3)
        return -1;
    return pelco_d_goto_preset(kHoneywell, port, address, 79 + pattern);
}

/* Vector scans 1..6 are presets 83..88. */
int ccm_vectorscan(ccm_port *port, int address, int scan)
{
    if (scan < 1 || scan > 6)
        return -1;
    return pelco_d_goto_preset(kHoneywell, port, address, 82 + scan);
}

int ccm_autopan(ccm_port *port, int address, int speed, int on)
{
    return pelco_d_autopan(kHoneywell, port, address, speed, on);
}

int ccm_zoom(ccm_port *port, int address, int code, int speed)
{
    return pelco_d_zoom(kHoneywell, port, address, code, speed);
}

int ccm_focus(ccm_port *port, int address, int code, int speed)
{
    return pelco_d_focus(kHoneywell, port, address, code, speed);
}

int ccm_autoiris(ccm_port *port, int address, int code, int)
{
    return pelco_d_autoiris(kHoneywell, port, address, code);
}

int ccm_osdcontrol(ccm_port *port, const unsigned char *bytes, int length)
{
    return osd_passthrough(port, bytes, length, kHoneywell.style);
}

int ccm_firmware_upgrade(ccm_port *, int, const char *)
{
    return CCM_UNSUPPORTED;
}

int ccm_query_status(ccm_port *, int, unsigned char *status)
{
    return query_status_unsupported(status);
}

} // extern "C"
