// The media daemon's reader of the command words written to /tmp/stream, a
// pipe anyone on the camera may write: the input is a series of writes to
// the pipe (split at 0xFF), each followed by one pass of the control
// thread's read. Empty writes at the end (two at most) are passes that find
// the pipe quiet.
#include <avpump/ctrl.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>
#include "scratch_root.h"

/* The reader's wait for the pipe, without the wait: nobody else writes
 * while a pass runs, so a pass that finds the pipe empty would only sleep. */
extern "C" int can_read_with_timeout(int fd, long, long)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval none = {0, 0};
    return select(fd + 1, &set, nullptr, nullptr, &none);
}

namespace
{

int writer = -1;
constexpr int ALL_COMMANDS = 0x3FF;

void pass_with(const uint8_t *text, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(writer, text + done, n - done);
        if (w <= 0)
            abort();
        done += (size_t)w;
    }
    ctrl_read(nullptr);
    if (ctrl_state.stream_fd < 0 || (ctrl_state.flags & ~ALL_COMMANDS))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const std::string &tmpl = fuzz::make_scratch_root("stream", {"/tmp"});
    setenv("CAM_SYSLOG_FILE", "/dev/null", 1);
    ctrl_state_clear();
    if (ctrl_init(nullptr, "Ctrl") < 0)
        abort();
    writer = open((tmpl + "/tmp/stream").c_str(), O_RDWR | O_CLOEXEC);
    if (writer < 0)
        abort();
    /* The first pass opens the pipe. */
    pass_with(reinterpret_cast<const uint8_t *>("\n"), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* A line end first: nothing held back from the input before. */
    pass_with(reinterpret_cast<const uint8_t *>("\n"), 1);
    size_t end = size;
    int quiet = 0;
    while (end > 0 && data[end - 1] == 0xFF && quiet < 2) {
        end--;
        quiet++;
    }
    size_t start = 0;
    for (size_t i = 0; i <= end; i++) {
        if (i < end && data[i] != 0xFF)
            continue;
        if (i > start)
            pass_with(data + start, i - start);
        start = i + 1;
    }
    while (quiet-- > 0)
        pass_with(data, 0);
    return 0;
}
