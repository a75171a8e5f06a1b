// wanwatch's reading of an IP-echo page as a web server sends it.
#include <watch/watch.h>

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string page(reinterpret_cast<const char *>(data), size);
    char addr[16];
    memset(addr, 'x', sizeof addr);
    watch_parse_echo_page(page.c_str(), addr, sizeof addr);
    if (strnlen(addr, sizeof addr) == sizeof addr)
        __builtin_trap(); // never left unterminated
    return 0;
}
