// The plug-in of the head with the 10x zoom module, its serial lines' reads
// and writes (which it makes on the descriptors itself) put on the fuzz
// target's model of the two lines. Every header the plug-in includes comes
// first, so that only the plug-in's own calls are renamed.
#include <algorithm>
#include <errno.h>
#include <poll.h>
#include <ptz/head_isp.h>
#include <ptz/ptz_common.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

int line_poll(struct pollfd *fds, nfds_t n, int timeout_ms);
int line_select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv);
ssize_t line_read(int fd, void *buffer, size_t n);
ssize_t line_write(int fd, const void *bytes, size_t n);

#define poll line_poll
#define select line_select
#define read line_read
#define write line_write
#include "yew.cpp" // NOLINT(bugprone-suspicious-include): the plug-in as it is
