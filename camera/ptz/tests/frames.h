// Test-side frame builders, written from the protocol descriptions and kept
// apart from the plug-ins' own builders so each checks the other.
#pragma once

#include <stdio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ptztest
{

using Bytes = std::vector<uint8_t>;

// Sync byte, address, two command bytes and two data bytes, then the low byte of the sum of bytes
// 1 to 5. For example, pelco_d(1, 0, 4, 63, 0) sums to 68, which gives "ff 01 00 04 3f 00 44".
inline Bytes pelco_d(int addr, int c1, int c2, int d1, int d2)
{
    Bytes f = {0xFF, (uint8_t)addr, (uint8_t)c1, (uint8_t)c2, (uint8_t)d1, (uint8_t)d2, 0};
    f[6] = (uint8_t)(f[1] + f[2] + f[3] + f[4] + f[5]);
    return f;
}

// The frame runs from 0xA0 to 0xAF around the address and four data bytes; the last byte is the
// XOR of those seven bytes.
inline Bytes pelco_p(int addr_byte, int d1, int d2, int d3, int d4)
{
    Bytes f = {0xA0,        (uint8_t)addr_byte, (uint8_t)d1, (uint8_t)d2,
               (uint8_t)d3, (uint8_t)d4,        0xAF,        0};
    for (int i = 0; i < 7; i++)
        f[7] ^= f[i];
    return f;
}

// The last byte makes all 18 bytes sum to a multiple of 256. A sum already at 0 mod 256 gives 256,
// which the cast turns into 0.
inline Bytes kzm(int sub, int param)
{
    Bytes f(18, 0);
    f[0] = 0x02;
    f[1] = 0x21;
    f[2] = 0x45;
    f[3] = (uint8_t)sub;
    f[4] = (uint8_t)param;
    f[16] = 0x03;
    unsigned sum = 0;
    for (int i = 0; i < 17; i++)
        sum += f[i];
    f[17] = (uint8_t)(256 - sum % 256);
    return f;
}

// Lower-case two-digit bytes joined by single spaces, as ptzsim logs them; t holds a space, two
// digits and the terminator.
inline std::string hex(const Bytes &b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); i++) {
        snprintf(t, sizeof t, i ? " %02x" : "%02x", b[i]);
        s += t;
    }
    return s;
}

} // namespace ptztest
