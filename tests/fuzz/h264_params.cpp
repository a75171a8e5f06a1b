// spookd's reading of a frame from the media daemon's slot for the H.264
// parameter sets a stopped stream is later described from: any bytes, as a
// daemon that went wrong could leave them. What comes back is made only of
// start codes and SPS or PPS units found in the frame.
#include "rtsp_internal.h"

#include <cstdint>
#include <cstdlib>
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
    return 0;
}
