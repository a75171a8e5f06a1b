// duskwatch's readers of its pipes: the luminance samples ("lum=<n>",
// "exit") and the iris calibration's "(a:b:c)" samples. The first byte
// chooses the reader.
#include <duskwatch/duskwatch.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    if (data[0] & 1) {
        int value = -1;
        int kind = lum_parse(text, len, &value);
        if (kind < LUM_NONE || kind > LUM_MALFORMED)
            __builtin_trap();
    } else {
        IrisSample out[8];
        int n = calib_parse_samples(text, len, out, 8);
        if (n < 0 || n > 8)
            __builtin_trap();
    }
    return 0;
}
