// Judging decoded audio: how much of a signal's energy lies at one
// frequency. The signal is taken in 100-ms pieces, each fitted with a sine
// and cosine of the frequency, so a slowly wandering phase costs nothing.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace cam_test
{

inline std::vector<int16_t> samples_of(const std::string &le16)
{
    std::vector<int16_t> s(le16.size() / 2);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = (int16_t)((uint8_t)le16[2 * i] | (uint8_t)le16[2 * i + 1] << 8);
    return s;
}

/* Share (0..1) of the energy of s[skip..] at freq, at rate samples a second. */
inline double energy_at(const std::vector<int16_t> &s, double freq, int rate = 8000,
                        size_t skip = 1600)
{
    const size_t piece = (size_t)rate / 10;
    double total = 0, tone = 0;
    for (size_t at = skip; at + piece <= s.size(); at += piece) {
        double c = 0, q = 0, e = 0;
        for (size_t i = 0; i < piece; i++) {
            double w = 2 * M_PI * freq * (double)(at + i) / rate;
            c += s[at + i] * cos(w);
            q += s[at + i] * sin(w);
            e += (double)s[at + i] * s[at + i];
        }
        tone += 2 * (c * c + q * q) / (double)piece;
        total += e;
    }
    return total > 0 ? tone / total : 0;
}

} // namespace cam_test
