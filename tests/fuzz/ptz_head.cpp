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
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include "scratch_root.h"

namespace
{

struct Line {
    const uint8_t *p = nullptr;
    size_t left = 0;
    std::vector<uint8_t> pending; /* the answer to the last write, not read yet */
    size_t at = 0;
};
Line head;

int fake_write(ccm_port *, const unsigned char *, int length)
{
    head.pending.clear();
    head.at = 0;
    if (head.left == 0)
        return length;
    size_t n = std::min<size_t>(head.p[0], head.left - 1);
    head.pending.assign(head.p + 1, head.p + 1 + n);
    head.p += 1 + n;
    head.left -= 1 + n;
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
    const std::string &tmpl = fuzz::make_scratch_root("ptz_head", {});
    std::filesystem::create_directories(tmpl + "/etc/ptz");
    /* Images of two versions, one small and one of two pages. */
    for (auto [name, size] : {std::pair{"/etc/ptz/3.bin", 16}, std::pair{"/etc/ptz/7.bin", 300}}) {
        FILE *f = fopen((tmpl + name).c_str(), "wb");
        if (!f)
            abort();
        for (int i = 0; i < size; i++)
            fputc(i & 0xFF, f);
        fclose(f);
    }
    /* The plug-in and the host print every frame. */
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *zero = static_cast<const uint8_t *>(memchr(data, 0, size));
    std::string script(reinterpret_cast<const char *>(data), zero ? (size_t)(zero - data) : size);
    head = Line();
    if (zero) {
        head.p = zero + 1;
        head.left = size - (size_t)(zero - data) - 1;
    }
    /* The boot loader reads the descriptor itself: the same bytes wait
     * there, and then its end. */
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    if (head.left > 0 && write(sv[1], head.p, std::min<size_t>(head.left, 65536)) < 0)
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
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);) {
        /* Real time is not waited here: a script's pauses, and the set-up,
         * which asks a silent head again every five seconds (its reading of
         * the replies is get_axis_angle's). */
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "sleep" || first == "init")
            continue;
        run_line(h, opt, line);
    }
    close_fd(h.port.pt_fd);
    close_fd(h.port.zoom_fd);
    close(sv[1]);
    return 0;
}
