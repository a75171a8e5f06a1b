// castcfg's reading of the stored values it turns into the streaming
// server's configuration: anyone with the web pages or the nvram tool can
// store any text under these keys. The input is "KEY=VALUE" lines stored
// over the factory settings; castcfg then runs in process, and whatever it
// writes must be a configuration the server accepts, with its ports in range.
#include "spook_conf.h"

#include <avparam/dbcache.h>
#include <nvram/nvram.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "scratch_root.h"

/* castcfg's main(), renamed where this target compiles it. */
int castcfg_main(int argc, char **argv);

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!freopen("/dev/null", "w", stdout))
        abort();
    fuzz::make_scratch_root("castcfg", {"/tmp", "/var", "/etc"});
    setenv("CAM_SYSLOG_FILE", "/dev/null", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (nvram_restore_default() != 0)
        abort();
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            nvram_set(line.substr(0, eq).c_str(), line.c_str() + eq + 1);
    }
    db_flush("*");
    std::string conf_path = fuzz::scratch_root() + "/tmp/spook.conf";
    unlink(conf_path.c_str());
    char name[] = "castcfg";
    char *argv[] = {name, nullptr};
    if (castcfg_main(1, argv) != 0)
        __builtin_trap(); /* the store always gives a configuration */
    std::ifstream f(conf_path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    SpookConf conf;
    std::string err;
    std::vector<std::string> warnings;
    if (spook_conf_parse(text, &conf, &err, &warnings) != 0) {
        fprintf(stderr, "castcfg wrote a configuration the server refuses: %s\n%s\n", err.c_str(),
                text.c_str());
        __builtin_trap();
    }
    if (conf.port < 1 || conf.port > 65535 || conf.rtp_min < 1 || conf.rtp_min > conf.rtp_max ||
        conf.rtp_max > 65535)
        __builtin_trap();
    return 0;
}
