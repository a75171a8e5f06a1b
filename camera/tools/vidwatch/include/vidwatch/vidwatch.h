// vidwatch: the video-standard and no-video watchdog of cameras whose
// picture comes from the tw9910 decoder or the mt9m112 sensor. It asks the
// sensor daemon whether video is present and which mains frequency it
// sees, publishes the presence in "video_status", stores a changed standard
// through the camera's own web server, and pulses the decoder's reset line
// after six passes without video.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VW_FIRST_WAIT_S 10
#define VW_PERIOD_S 5
#define VW_MT9M112_PERIOD_S 10
#define VW_NO_VIDEO_PASSES 6 /* passes without video before a decoder reset */
#define VW_UPDATE_TRIES 7

typedef struct VidWatch {
    char last_status[8]; /* "0x00" or "0x01" as last published; empty at start */
    char type[8];        /* "ntsc", "pal" or empty */
    int no_video;        /* passes without video since the last reset */
    int period;          /* seconds until the next pass */
} VidWatch;

/* What a pass does to the world. */
typedef struct VidOps {
    void *ctx;
    /* One question on the sensor pipe ("SENSOR:video:GET"); the first line
     * of the answer, or "0" when none came. */
    void (*query)(void *ctx, const char *line, char *reply, size_t cap);
    void (*publish)(void *ctx, const char *status); /* "video_status" */
    void (*update)(void *ctx, const char *type);    /* the standard to the web server */
    void (*reset)(void *ctx);                       /* the decoder's reset pulse */
    int (*upgrading)(void *ctx);                    /* a firmware upgrade runs */
    void (*log)(void *ctx, const char *line);       /* system log, error level */
} VidOps;

void vidwatch_init(VidWatch *w);
/* One pass of the tw9910 and of the mt9m112. */
void vidwatch_tw9910_pass(VidWatch *w, const VidOps *ops);
void vidwatch_mt9m112_pass(VidWatch *w, const VidOps *ops);

/* The standard a "frequency 0x.." answer names: "ntsc", "pal" or NULL. */
const char *vidwatch_type_of(const char *reply);
/* The state word (seventh field) of the gpio tool's query of a line. */
void vidwatch_gpio_state(const char *query_output, char *state, size_t cap);
/* The first entry of a ',' list, at most 63 characters. */
void vidwatch_first_entry(const char *list, char *out, size_t cap);

/* The daemon: until the sensor is one it does not watch. */
int vidwatch_main(void);

#ifdef __cplusplus
}
#endif
