// Frame builders and the frame sender shared by the serial-protocol plug-ins.
// Linked statically into each plug-in with hidden visibility, so every plug-in
// has its own copy and its own state.
#pragma once

#include <ptzport/ccm_port.h>

/* Every plug-in exports its own SLEEP (seconds, microseconds): a select()
 * with no descriptors and that time-out, returning select's result. A
 * plug-in depends on nothing of ours at load time, so it carries this one
 * rather than a shared library's. */
extern "C" __attribute__((visibility("default"))) int SLEEP(long sec, long usec);

namespace ptz
{

/* How a plug-in puts frames on the line. */
struct SendStyle {
    bool drain; /* read away pending input before each frame */
    bool print; /* print each frame as "%02x " bytes on standard output */
};

/* Input drain bounds: a chattering line cannot hold the caller. */
constexpr int kDrainReadMs = 50;
constexpr int kDrainMaxReads = 20;
constexpr int kDrainMaxMs = 1000;

/* Puts one frame on the port. Returns its length, or -1 when the port is
 * closed or the write callback reported failure. */
int send_frame(ccm_port *port, const unsigned char *frame, int length, const SendStyle &style);

/* Reads pending input away (bounded by the limits above). */
void drain_input(ccm_port *port);

/* Raw pass-through of on-screen-menu bytes; always 0. */
int osd_passthrough(ccm_port *port, const unsigned char *bytes, int length, const SendStyle &style);

int copy_protocol_name(char *buffer, const char *name);
int point_info(const char **info, const char *name);
int query_status_unsupported(unsigned char *status);

/* The exports a serial-protocol plug-in has like every other: a set-up with
 * nothing to do, its protocol name and information text, and neither a
 * status query nor a firmware upgrade. Used inside the plug-in's extern "C"
 * block; name is the protocol's name. */
#define PTZ_PLAIN_PLUGIN_EXPORTS(name)                                                             \
    int ccm_init(ccm_port *, int)                                                                  \
    {                                                                                              \
        return 0;                                                                                  \
    }                                                                                              \
    int ccm_query_protocol(ccm_port *, int, char *buffer)                                          \
    {                                                                                              \
        return ptz::copy_protocol_name(buffer, name);                                              \
    }                                                                                              \
    int ccm_query_info(ccm_port *, int, const char **info)                                         \
    {                                                                                              \
        return ptz::point_info(info, name);                                                        \
    }                                                                                              \
    int ccm_firmware_upgrade(ccm_port *, int, const char *)                                        \
    {                                                                                              \
        return CCM_UNSUPPORTED;                                                                    \
    }                                                                                              \
    int ccm_query_status(ccm_port *, int, unsigned char *status)                                   \
    {                                                                                              \
        return ptz::query_status_unsupported(status);                                              \
    }

/* Pelco-D: FF addr cmd1 cmd2 data1 data2 sum(1..5). */
constexpr int kPelcoDLength = 7;
void pelco_d_build(unsigned char *out, int address, int cmd1, int cmd2, int data1, int data2);

/* Pelco-P: A0 addr-1 d1 d2 d3 d4 AF xor(0..6). address_byte is already addr-1. */
constexpr int kPelcoPLength = 8;
void pelco_p_build(unsigned char *out, int address_byte, int d1, int d2, int d3, int d4);

/* K-ZM23E1N: 02 '!' 'E' sub param 0x0 x11 03 -(sum). */
constexpr int kKzmLength = 18;
void kzm_build(unsigned char *out, int sub_command, int parameter);

/* The last zoom speed sent, per camera address on the bus (-1: none yet), so
 * that two cameras sharing a line each get their own speed frame. */
class ZoomSpeedMemory
{
  public:
    ZoomSpeedMemory();
    bool differs(int address_byte, int speed) const;
    void remember(int address_byte, int speed);

  private:
    int last_[256];
};

/* ---- the Pelco-D request set, shared by the plain and Honeywell plug-ins ---- */
struct PelcoDVariant {
    bool honeywell;
    SendStyle style;
};

int pelco_d_power(const PelcoDVariant &v, ccm_port *port, int address, int on);
int pelco_d_home_position(const PelcoDVariant &v, ccm_port *port, int address);
int pelco_d_motion(const PelcoDVariant &v, ccm_port *port, int address, int code, int pan_speed,
                   int tilt_speed);
int pelco_d_preset(const PelcoDVariant &v, ccm_port *port, int address, int preset);
int pelco_d_recall(const PelcoDVariant &v, ccm_port *port, int address, int preset);
int pelco_d_autopan(const PelcoDVariant &v, ccm_port *port, int address, int speed, int on);
int pelco_d_zoom(const PelcoDVariant &v, ccm_port *port, int address, int code, int speed);
int pelco_d_focus(const PelcoDVariant &v, ccm_port *port, int address, int code, int speed);
int pelco_d_autoiris(const PelcoDVariant &v, ccm_port *port, int address, int code);
/* Honeywell: go to a reserved preset (patterns, vector scans, auto modes). */
int pelco_d_goto_preset(const PelcoDVariant &v, ccm_port *port, int address, int preset);

/* The Pelco-D plug-ins' movement, preset, lens and menu exports: each one
 * hands its request to the shared Pelco-D code with the plug-in's variant.
 * Used inside the plug-in's extern "C" block. */
#define PTZ_PELCO_D_EXPORTS(variant)                                                               \
    int ccm_power(ccm_port *port, int address, int on)                                             \
    {                                                                                              \
        return ptz::pelco_d_power(variant, port, address, on);                                     \
    }                                                                                              \
    int ccm_home_position(ccm_port *port, int address)                                             \
    {                                                                                              \
        return ptz::pelco_d_home_position(variant, port, address);                                 \
    }                                                                                              \
    int ccm_motion(ccm_port *port, int address, int code, int pan_speed, int tilt_speed)           \
    {                                                                                              \
        return ptz::pelco_d_motion(variant, port, address, code, pan_speed, tilt_speed);           \
    }                                                                                              \
    int ccm_preset(ccm_port *port, int address, int preset)                                        \
    {                                                                                              \
        return ptz::pelco_d_preset(variant, port, address, preset);                                \
    }                                                                                              \
    int ccm_recall(ccm_port *port, int address, int preset)                                        \
    {                                                                                              \
        return ptz::pelco_d_recall(variant, port, address, preset);                                \
    }                                                                                              \
    int ccm_autopan(ccm_port *port, int address, int speed, int on)                                \
    {                                                                                              \
        return ptz::pelco_d_autopan(variant, port, address, speed, on);                            \
    }                                                                                              \
    int ccm_zoom(ccm_port *port, int address, int code, int speed)                                 \
    {                                                                                              \
        return ptz::pelco_d_zoom(variant, port, address, code, speed);                             \
    }                                                                                              \
    int ccm_focus(ccm_port *port, int address, int code, int speed)                                \
    {                                                                                              \
        return ptz::pelco_d_focus(variant, port, address, code, speed);                            \
    }                                                                                              \
    int ccm_autoiris(ccm_port *port, int address, int code, int)                                   \
    {                                                                                              \
        return ptz::pelco_d_autoiris(variant, port, address, code);                                \
    }                                                                                              \
    int ccm_osdcontrol(ccm_port *port, const unsigned char *bytes, int length)                     \
    {                                                                                              \
        return ptz::osd_passthrough(port, bytes, length, (variant).style);                         \
    }

} // namespace ptz
