// Kinmap's readers of what the camera's web server sends: the motion-level
// stream (record lines, at any split) and the settings list reply. The
// first byte chooses the reader.
#include <kinmap/kinmap_ctrl.h>

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 1) {
        kinmap::LevelStreamParser parser;
        kinmap::LevelStreamParser::Record r{};
        for (size_t i = 1; i < size; i++)
            parser.Push(static_cast<char>(data[i]), &r);
    } else {
        // The worker holds the reply zero-terminated in a buffer of its size.
        std::vector<char> reply(data + 1, data + size);
        reply.push_back(0);
        kinmap::MotionThreadParam block;
        kinmap::ParseListReply(&block, reply.data());
        (void)block.WindowName();
    }
    return 0;
}
