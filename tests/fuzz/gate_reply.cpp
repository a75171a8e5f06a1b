// The gate's reading of what a camera sends on one connection: replies,
// server requests and interleaved frames (RTSP), the tunnel GET's HTTP
// reply and then RTSP, the tunnel POST's connection. The first byte picks
// the connection and how tight the bounds are; the second seeds the sizes
// of the pieces the bytes arrive in and the time between them.
#include <vidora_rtsp/rtsp_gate.h>

#include <cstdint>
#include <cstring>
#include <string>

using namespace vidora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const GateStream kinds[] = {GateStream::rtsp, GateStream::tunnel_get, GateStream::tunnel_post};
    const GateStream kind = kinds[data[0] % 3];
    ReplyLimits limits;
    if (data[0] & 0x80) // bounds small enough for short inputs to pass them
        limits = ReplyLimits{64, 48, 4, 160, 96, 50};
    uint32_t seed = data[1] * 2654435761u + 1;
    data += 2;
    size -= 2;

    ReplyFilter filter(kind, limits, "192.0.2.7");
    std::string out;
    int64_t now = 0;
    bool cut = false;
    const size_t total = size;
    size_t lines = 0;
    for (size_t i = 0; i < size; i++)
        lines += data[i] == '\n';
    while (size > 0) {
        seed = seed * 1103515245u + 12345u;
        const size_t n = std::min<size_t>(size, 1 + (seed >> 16) % 97);
        now += (seed >> 8) % 7;
        const size_t before = out.size();
        const int r = filter.feed(data, n, &out, now);
        if (cut && (r != -1 || out.size() != before))
            __builtin_trap(); // nothing passes once a bound was passed
        if (r == -1 && filter.reason().empty())
            __builtin_trap();
        cut = cut || r == -1;
        filter.check_time(now);
        data += n;
        size -= n;
    }
    // What passes is what came, less dropped lines, plus at most one source
    // parameter for each line.
    if (out.size() > total + (lines + 1) * 32)
        __builtin_trap();
    return 0;
}
