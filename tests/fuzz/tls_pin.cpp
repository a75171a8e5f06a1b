// The viewer's loading of a pinned certificate as the user types it: PEM
// text, a file's path, or a SHA-256 fingerprint in any spelling.
#include <vidora_rtsp/rtsp_source.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string pin(reinterpret_cast<const char *>(data), size);
    vidora::TlsPin p = vidora::tls_pin_load(pin);
    if (!p.sha256.empty() && (p.sha256.size() != 64 ||
                              p.sha256.find_first_not_of("0123456789abcdef") != std::string::npos))
        __builtin_trap();
    return 0;
}
