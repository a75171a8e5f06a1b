// The pan/tilt head's replies as the head plug-in reads them (axis queries,
// version and status, absolute moves, the boot loader's answers during a
// firmware upgrade), driven by ptzhost's script lines.
// Input: script lines, a zero byte, then the head's replies: each write to
// the port is answered by the next reply, a length byte and that many bytes
// (replies longer than a frame leave bytes for the next drain); the boot
// loader reads the same bytes from the port's descriptor.
#define main ptzhost_main
#include "ptzhost.cpp" // NOLINT(bugprone-suspicious-include): the program as it is
#undef main

#include <cstdint>
#include <sys/socket.h>
#include "ptz_script.h"

namespace
{

struct Line {
    fuzz::PtzReplies replies;
    std::vector<uint8_t> pending; /* the answer to the last write, not read yet */
    size_t at = 0;
};
Line head;

int fake_write(ccm_port *, const unsigned char *, int length)
{
    std::span<const uint8_t> reply = head.replies.next();
    head.pending.assign(reply.begin(), reply.end());
    head.at = 0;
    return length;
}

/* Nothing more to read ends the read at once, as a failed one: the plug-in
 * would wait out its time-out and find the same. */
int fake_read(ccm_port *, unsigned char *buffer, int maximum, int)
{
    if (maximum <= 0 || head.at >= head.pending.size()) {
        errno = EIO;
        return -1;
    }
    size_t n = std::min<size_t>((size_t)maximum, head.pending.size() - head.at);
    memcpy(buffer, head.pending.data() + head.at, n);
    head.at += n;
    return (int)n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* Images of two versions, one small and one of two pages. */
    fuzz::make_ptz_root("ptz_head", {{"3.bin", 16}, {"7.bin", 300}});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    head = Line();
    const std::string script = fuzz::take_ptz_script(data, size, head.replies);
    /* The boot loader reads the descriptor itself: the same bytes wait
     * there, and then its end. */
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    if (head.replies.left > 0 &&
        write(sv[1], head.replies.p, std::min<size_t>(head.replies.left, 65536)) < 0)
        abort();
    shutdown(sv[1], SHUT_WR);

    Host h;
    h.plugin = RTLD_DEFAULT;
    h.device = "-";
    h.port.pt_fd = sv[0];
    h.port.zoom_fd = -1;
    h.port.write_cb = fake_write;
    h.port.read_cb = fake_read;
    Options opt;
    /* The set-up asks a silent head again every five seconds (its reading
     * of the replies is get_axis_angle's): not run here either. */
    fuzz::run_ptz_script(script, {"sleep", "init"},
                         [&](const std::string &line) { run_line(h, opt, line); });
    close_fd(h.port.pt_fd);
    close_fd(h.port.zoom_fd);
    close(sv[1]);
    return 0;
}
