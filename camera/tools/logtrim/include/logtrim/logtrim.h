// logtrim: keeps the two log files in /tmp small.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define LT_PERIOD_S 60
#define LT_LIMIT 200000 /* bytes a log may hold before it is moved aside */

/* One pass: /tmp/messages, then /tmp/ConnectionLog; a file above the limit
 * becomes <name>.1, replacing an older one; when a directory is in the way
 * it is emptied in place instead. */
void logtrim_pass(void);

#ifdef __cplusplus
}
#endif
