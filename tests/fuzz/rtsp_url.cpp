// The viewer's splitting of a media URL (as typed or stored) into host,
// port, path and user-info.
#include <vidora_rtsp/rtsp_url.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string url(reinterpret_cast<const char *>(data), size);
    const char *s = url.c_str(); // stops at the first zero byte, as a C string does
    std::string host, path, user, password;
    int port = vidora::GetUrlPort(s);
    if (port < -1 || port > 65535)
        __builtin_trap();
    vidora::GetUrlHost(s, &host);
    vidora::GetUrlPath(s, &path);
    vidora::GetUrlUserInfo(s, &user, &password);
    (void)vidora::HasControlCharacter(url);
    return 0;
}
