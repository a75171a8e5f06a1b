// How a stand-in server learns that it is to stop: SIGTERM and SIGINT are
// blocked and arrive as readable data on a descriptor its poll() loop
// watches beside its sockets; SIGPIPE is ignored, so a peer gone away is an
// error of the write, not the end of the server.
#pragma once

#include <cambase/base.h>

// The descriptor (closed on exec); an empty one, after perror, when it
// cannot be had.
cam::UniqueFd stop_signal_fd();
