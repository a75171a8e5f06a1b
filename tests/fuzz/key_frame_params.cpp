// spookd's reading of a key frame from the media daemon's slot for what a
// stopped stream is later described from: H.264's parameter sets, MPEG-4's
// headers in front of its first VOP, a JPEG's picture size. Any bytes, as a
// daemon that went wrong could leave them: what comes back is made only of
// what was found in the frame.
#include "rtsp_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string sets = spook_rtsp::h264_parameter_sets(data, size);
    for (size_t i = 0; i < sets.size();) {
        /* each unit: 00 00 00 01, then a header of type 7 or 8 */
        if (sets.compare(i, 4, std::string("\0\0\0\1", 4)) != 0 || i + 4 >= sets.size())
            abort();
        const int type = sets[i + 4] & 0x1f;
        if (type != 7 && type != 8)
            abort();
        const size_t next = sets.find(std::string("\0\0\0\1", 4), i + 4);
        i = next == std::string::npos ? sets.size() : next;
    }

    /* MPEG-4: the frame's own bytes up to a VOP start code, or nothing */
    const std::string config = spook_rtsp::mpeg4_config(data, size);
    if (!config.empty() &&
        (config.size() + 4 > size || memcmp(config.data(), data, config.size()) != 0 ||
         memcmp(data + config.size(), "\0\0\1\xB6", 4) != 0))
        abort();

    int width = -1, height = -1;
    if (spook_rtsp::jpeg_size(data, size, &width, &height) &&
        (width <= 0 || height <= 0 || width > 65535 || height > 65535))
        abort();
    return 0;
}
