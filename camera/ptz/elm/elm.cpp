// libptz_elm: heads and cameras speaking the Pelco-D protocol. One frame per
// request, no replies read.
#include <ptz/ptz_common.h>

using namespace ptz;

namespace
{
const char kName[] = "Pelco-D";
const PelcoDVariant kPelcoD = {false, {/*drain=*/false, /*print=*/true}};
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
    return pelco_d_power(kPelcoD, port, address, on);
}

int ccm_home_position(ccm_port *port, int address)
{
    return pelco_d_home_position(kPelcoD, port, address);
}

int ccm_motion(ccm_port *port, int address, int code, int pan_speed, int tilt_speed)
{
    return pelco_d_motion(kPelcoD, port, address, code, pan_speed, tilt_speed);
}

int ccm_preset(ccm_port *port, int address, int preset)
{
    return pelco_d_preset(kPelcoD, port, address, preset);
}

int ccm_recall(ccm_port *port, int address, int preset)
{
    return pelco_d_recall(kPelcoD, port, address, preset);
}

int ccm_autopan(ccm_port *port, int address, int speed, int on)
{
    return pelco_d_autopan(kPelcoD, port, address, speed, on);
}

int ccm_zoom(ccm_port *port, int address, int code, int speed)
{
    return pelco_d_zoom(kPelcoD, port, address, code, speed);
}

int ccm_focus(ccm_port *port, int address, int code, int speed)
{
    return pelco_d_focus(kPelcoD, port, address, code, speed);
}

int ccm_autoiris(ccm_port *port, int address, int code, int)
{
    return pelco_d_autoiris(kPelcoD, port, address, code);
}

int ccm_osdcontrol(ccm_port *port, const unsigned char *bytes, int length)
{
    return osd_passthrough(port, bytes, length, kPelcoD.style);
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
