// camweb's reading of the media daemon's motion lines from /tmp/md_data.
#include "camweb.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view in(reinterpret_cast<const char *>(data), size);
    // Each line goes to the reader without its newline; when no newline remains, substr(0, npos)
    // hands over the rest and the view then empties, ending the loop.
    while (!in.empty()) {
        size_t nl = in.find('\n');
        // Fresh per line, so no group or record carries over from the line before.
        int group = -1;
        std::string record;
        camweb::md_line_to_record(in.substr(0, nl), &group, &record);
        in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    }
    return 0;
}
