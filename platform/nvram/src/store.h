// Internals of the store shared by libnvram and the nvram command.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

/* The longest value the store keeps: what its readers' buffers hold. */
constexpr size_t nvram_value_max = 4096;

struct nvram_default_entry {
    std::string key;
    std::string value;
    bool image; /* reset by set_image_default */
    int line;   /* where it stands in its file, for messages */
};

std::string nvram_default_file();
int nvram_read_defaults(const char *path, std::vector<nvram_default_entry> &out);
int nvram_list(std::vector<std::pair<std::string, std::string>> &out);
/* Sets every key of a "KEY=VALUE" file in one transaction; a line the store
 * would refuse refuses the whole file. */
int nvram_import(const char *path);

/* Why a key or value cannot be stored, or nullptr when it can: keys hold no
 * '=', white space or control characters (they would break the "KEY=VALUE"
 * lines of show and import), values no line end and at most nvram_value_max
 * bytes. */
const char *nvram_key_problem(const char *key);
const char *nvram_value_problem(const char *value);

/* What the last failing call of this thread met, for the command's message. */
const std::string &nvram_error();
