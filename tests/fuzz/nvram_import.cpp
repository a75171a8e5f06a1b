// The configuration store's readers of "KEY=VALUE" files: `nvram import`
// (a file a user hands the camera) and the factory defaults' reader. Whatever
// an import lets in must be a key and value the store accepts.
#include "store.h"

#include <nvram/nvram.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>
#include "scratch_root.h"

namespace
{
std::string input_file;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    input_file = fuzz::make_scratch_root("nvram", {"/tmp", "/var", "/etc"}) + "/import.txt";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        std::ofstream f(input_file, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    if (nvram_import(input_file.c_str()) == 0) {
        std::vector<std::pair<std::string, std::string>> all;
        if (nvram_list(all) == 0)
            for (auto &[k, v] : all)
                if (nvram_key_problem(k.c_str()) || nvram_value_problem(v.c_str()))
                    __builtin_trap();
    }
    std::vector<nvram_default_entry> defaults;
    nvram_read_defaults(input_file.c_str(), defaults);
    return 0;
}
