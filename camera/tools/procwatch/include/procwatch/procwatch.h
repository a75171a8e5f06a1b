// procwatch: restarts the PTZ daemon, the event daemon and the web server
// when their heartbeat keys stop changing, and reboots the camera when the
// web server cannot be revived.
#pragma once

#include <stdint.h>

#include <watch/watch.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { PW_PTZ = 0, PW_EVENT = 1, PW_HTTPD = 2, PW_DAEMONS = 3 };

#define PW_FIRST_WAIT_S 300
#define PW_PERIOD_S 100
#define PW_MAX_RESTARTS 3 /* more web-server restarts than this reboot */

typedef struct ProcWatch {
    int ptz;                   /* the PTZ capability ("Properties.PTZ.PTZ") */
    uint64_t prev[PW_DAEMONS]; /* digest of the heartbeat text seen on the previous pass */
    int restarts;              /* web-server restarts without a heartbeat change */
} ProcWatch;

void procwatch_init(ProcWatch *w);
/* One pass (every 100 s after the first 300 s). */
void procwatch_pass(ProcWatch *w, const WatchOps *ops);

#ifdef __cplusplus
}
#endif
