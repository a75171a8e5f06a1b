// The part of spook.conf the link side needs: which call numbers the
// configuration has inputs for. Everything else in the file belongs to the
// RTSP side.
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "spookd.h"

int spook_config_read(const char *path, std::set<int> &calls)
{
    std::ifstream f(path);
    if (!f)
        return -1;
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    /* "CallNumber N;" wherever it stands; the inputs are the only blocks
     * that carry it. */
    const std::string word = "CallNumber";
    for (size_t at = text.find(word); at != std::string::npos;
         at = text.find(word, at + word.size())) {
        size_t p = at + word.size();
        while (p < text.size() && isspace((unsigned char)text[p]))
            p++;
        char *end = nullptr;
        long n = strtol(text.c_str() + p, &end, 10);
        if (end != text.c_str() + p && n > 0 && n < 256)
            calls.insert((int)n);
    }
    return 0;
}
