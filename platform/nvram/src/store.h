// Internals of the store shared by libnvram and the nvram command.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct nvram_default_entry {
    std::string key;
    std::string value;
    bool image; /* reset by set_image_default */
};

std::string nvram_default_file();
int nvram_read_defaults(const char *path, std::vector<nvram_default_entry> &out);
int nvram_list(std::vector<std::pair<std::string, std::string>> &out);
int nvram_import(const char *path);
