// The PTZ plug-in interface: the port record the PTZ daemon hands to every
// plug-in, the request codes, return codes and speed scaling they share, and
// the exported operations (looked up by the loader with dlsym under exactly
// these names).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Operations a plug-in exports carry default visibility; everything else in a
 * plug-in is hidden (and a version script keeps it so). */
#define CCM_EXPORT __attribute__((visibility("default")))

typedef struct ccm_port ccm_port;

/* Sends bytes on the PTZ port. Negative means failure. */
typedef int (*ccm_write_fn)(ccm_port *port, const unsigned char *bytes, int length);
/* Reads at most maximum bytes, waiting up to timeout_ms: bytes read, 0 on
 * time-out, -1 on error. */
typedef int (*ccm_read_fn)(ccm_port *port, unsigned char *buffer, int maximum, int timeout_ms);

/* Written by the loader, only read by the plug-ins. The layout is the
 * loader's (32-bit little-endian ARM: pt_fd at 16, zoom_fd at 20, write_cb at
 * 120, read_cb at 124); the plug-ins rely on these four fields and nothing
 * else. The filler arrays are the loader's own fields. On a 64-bit build the
 * field order is kept but the callbacks sit at 8-byte offsets. */
struct ccm_port {
    unsigned char loader_head[16];
    int pt_fd;   /* PTZ serial port; negative = closed */
    int zoom_fd; /* zoom-module serial port (head with zoom module only) */
    unsigned char loader_mid[96];
    ccm_write_fn write_cb;
    ccm_read_fn read_cb;
};

#if UINTPTR_MAX == 0xffffffffu
#ifdef __cplusplus
#define CCM_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define CCM_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
CCM_STATIC_ASSERT(offsetof(ccm_port, pt_fd) == 16, "pt_fd offset");
CCM_STATIC_ASSERT(offsetof(ccm_port, zoom_fd) == 20, "zoom_fd offset");
CCM_STATIC_ASSERT(offsetof(ccm_port, write_cb) == 120, "write_cb offset");
CCM_STATIC_ASSERT(offsetof(ccm_port, read_cb) == 124, "read_cb offset");
#undef CCM_STATIC_ASSERT
#endif

/* ---- return values ---- */
enum {
    CCM_OK = 0,
    CCM_FAIL = -1,        /* closed port, failed exchange, unknown code, bad value */
    CCM_UNSUPPORTED = -2, /* the protocol lacks the operation */
};

/* ---- request codes (third argument) ---- */
enum ccm_code {
    CCM_LEFT = 1,
    CCM_RIGHT = 2,
    CCM_UP = 3,
    CCM_DOWN = 4,
    CCM_LEFT_UP = 5,
    CCM_LEFT_DOWN = 6,
    CCM_RIGHT_UP = 7,
    CCM_RIGHT_DOWN = 8,
    CCM_STOP = 9,
    CCM_STOP_2 = 10,
    CCM_STOP_3 = 11,
    CCM_ZOOM_TELE = 21,
    CCM_ZOOM_WIDE = 22,
    CCM_ZOOM_STOP = 23,
    CCM_FOCUS_NEAR = 24,
    CCM_FOCUS_FAR = 25,
    CCM_FOCUS_STOP = 26,
    CCM_FOCUS_AUTO = 27,
    CCM_IRIS_AUTO = 57,
    CCM_IRIS_OPEN = 66,
    CCM_IRIS_CLOSE = 67,
    CCM_IRIS_STOP = 68, /* also a motion stop for the Pelco-D plug-ins */
};

/* Direction bits of the pan/tilt command byte; diagonals are their sums. */
enum {
    CCM_DIR_RIGHT = 0x02,
    CCM_DIR_LEFT = 0x04,
    CCM_DIR_UP = 0x08,
    CCM_DIR_DOWN = 0x10,
};

/* ---- speed scaling ----
 * Speeds arrive as 0..100. Anything above 100, compared without sign (so a
 * negative speed too), becomes 50. A scale of N maps 0..100 onto 1..N as the
 * whole part of s / (101 / N) + 1. */
enum {
    CCM_SPEED_MAX = 100,
    CCM_SPEED_FALLBACK = 50,
    CCM_SCALE_PELCO_PT = 63,      /* Pelco-D pan and tilt, Pelco-P tilt, head moves */
    CCM_SCALE_PELCO_P_PAN = 64,   /* Pelco-P pan and auto-pan */
    CCM_SCALE_HEAD_ABS_ZOOM = 37, /* head absolute move, head with zoom module */
    CCM_SCALE_HEAD_ABS = 48,      /* head absolute move, plain head */
    CCM_SCALE_HEAD_AUTOPAN = 8,   /* head auto-pan, head with zoom module */
};

static inline int ccm_speed_clamp(int speed)
{
    return (unsigned int)speed > CCM_SPEED_MAX ? CCM_SPEED_FALLBACK : speed;
}

static inline int ccm_speed_scale(int speed, int n)
{
    return (int)(ccm_speed_clamp(speed) / (101.0 / n)) + 1;
}

/* Pelco zoom and focus speeds: 0..3. */
static inline int ccm_speed_zoom_focus(int speed)
{
    return ccm_speed_clamp(speed) * 3 / 100;
}

/* ccm_query_protocol writes the protocol name with its terminating zero into
 * a caller's buffer of at least this many bytes. */
#define CCM_PROTOCOL_NAME_MIN 16

/* ---- operations ----
 * Every operation takes the port record first and, except ccm_uninit and
 * ccm_osdcontrol, the camera address second. A plug-in exports the subset its
 * protocol offers. */
typedef int (*ccm_init_fn)(ccm_port *port, int address);
typedef int (*ccm_uninit_fn)(ccm_port *port);
typedef int (*ccm_query_protocol_fn)(ccm_port *port, int address,
                                     char *name /* CCM_PROTOCOL_NAME_MIN */);
typedef int (*ccm_query_info_fn)(ccm_port *port, int address, const char **info);
typedef int (*ccm_power_fn)(ccm_port *port, int address, int on);
typedef int (*ccm_home_position_fn)(ccm_port *port, int address);
typedef int (*ccm_motion_fn)(ccm_port *port, int address, int code, int pan_speed, int tilt_speed);
typedef int (*ccm_preset_fn)(ccm_port *port, int address, int preset);
typedef int (*ccm_recall_fn)(ccm_port *port, int address, int preset);
typedef int (*ccm_pattern_fn)(ccm_port *port, int address, int pattern);
typedef int (*ccm_vectorscan_fn)(ccm_port *port, int address, int scan);
typedef int (*ccm_autopan_fn)(ccm_port *port, int address, int speed, int on);
typedef int (*ccm_zoom_fn)(ccm_port *port, int address, int code, int speed);
typedef int (*ccm_focus_fn)(ccm_port *port, int address, int code, int speed);
/* on is read by the Pelco-P plug-in only (1 opens the iris, else closes). */
typedef int (*ccm_autoiris_fn)(ccm_port *port, int address, int code, int on);
typedef int (*ccm_osdcontrol_fn)(ccm_port *port, const unsigned char *bytes, int length);
typedef int (*ccm_firmware_upgrade_fn)(ccm_port *port, int address, const char *image_path);
typedef int (*ccm_query_status_fn)(ccm_port *port, int address, unsigned char *status);
typedef int (*ccm_get_axis_angle_fn)(ccm_port *port, int address, int *pan, int *tilt, int *zoom,
                                     int *focus, int *iris);
typedef int (*ccm_go_axis_angle_fn)(ccm_port *port, int address, int pan, int tilt, int zoom,
                                    int focus, int iris, int speed);
typedef int (*ccm_go_relative_xy_fn)(ccm_port *port, int address, int x, int y);
typedef int (*ccm_icr_fn)(ccm_port *port, int address, int mode);
typedef int (*ccm_reverse_fn)(ccm_port *port, int address, int mirror, int flip);

CCM_EXPORT int ccm_init(ccm_port *port, int address);
CCM_EXPORT int ccm_uninit(ccm_port *port);
CCM_EXPORT int ccm_query_protocol(ccm_port *port, int address, char *name);
CCM_EXPORT int ccm_query_info(ccm_port *port, int address, const char **info);
CCM_EXPORT int ccm_power(ccm_port *port, int address, int on);
CCM_EXPORT int ccm_home_position(ccm_port *port, int address);
CCM_EXPORT int ccm_motion(ccm_port *port, int address, int code, int pan_speed, int tilt_speed);
CCM_EXPORT int ccm_preset(ccm_port *port, int address, int preset);
CCM_EXPORT int ccm_recall(ccm_port *port, int address, int preset);
CCM_EXPORT int ccm_pattern(ccm_port *port, int address, int pattern);
CCM_EXPORT int ccm_vectorscan(ccm_port *port, int address, int scan);
CCM_EXPORT int ccm_autopan(ccm_port *port, int address, int speed, int on);
CCM_EXPORT int ccm_zoom(ccm_port *port, int address, int code, int speed);
CCM_EXPORT int ccm_focus(ccm_port *port, int address, int code, int speed);
CCM_EXPORT int ccm_autoiris(ccm_port *port, int address, int code, int on);
CCM_EXPORT int ccm_osdcontrol(ccm_port *port, const unsigned char *bytes, int length);
CCM_EXPORT int ccm_firmware_upgrade(ccm_port *port, int address, const char *image_path);
CCM_EXPORT int ccm_query_status(ccm_port *port, int address, unsigned char *status);
CCM_EXPORT int ccm_get_axis_angle(ccm_port *port, int address, int *pan, int *tilt, int *zoom,
                                  int *focus, int *iris);
CCM_EXPORT int ccm_go_axis_angle(ccm_port *port, int address, int pan, int tilt, int zoom,
                                 int focus, int iris, int speed);
CCM_EXPORT int ccm_go_relative_xy(ccm_port *port, int address, int x, int y);
CCM_EXPORT int ccm_icr(ccm_port *port, int address, int mode);
CCM_EXPORT int ccm_reverse(ccm_port *port, int address, int mirror, int flip);

#ifdef __cplusplus
}
#endif
