// spookd's configuration file, and the choice of a handler for request
// paths: the file's first line is taken as a request target, the rest as
// spook.conf.
#include "spook_conf.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t nl = text.find('\n');
    std::string target = nl == std::string::npos ? std::string() : text.substr(0, nl);
    SpookConf conf;
    std::string err;
    std::vector<std::string> warnings;
    if (spook_conf_parse(text, &conf, &err, &warnings) != 0)
        return 0;
    size_t qm = target.find('?');
    std::string path = target.substr(0, qm);
    std::string query = qm == std::string::npos ? std::string() : target.substr(qm + 1);
    int h = spook_conf_select(conf, path, query);
    if (h < -1 || h >= static_cast<int>(conf.handlers.size()))
        __builtin_trap();
    for (const auto &handler : conf.handlers)
        for (const auto &track : handler.tracks)
            (void)spook_conf_input(conf, track);
    return 0;
}
