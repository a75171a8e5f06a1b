// linkwatch: brings the Ethernet interface up when it has disappeared.
#pragma once

#include <watch/watch.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LW_FIRST_WAIT_S 120
#define LW_PERIOD_S 80

/* One pass: the interface list of "ifconfig"; without an eth0 line,
 * "ifconfig eth0 up". */
void linkwatch_pass(const WatchOps *ops);

#ifdef __cplusplus
}
#endif
