// spandsp's G.726, the outside judge of our codec's exactness (its G.726 is
// checked against the ITU test sequences). It is loaded at run time into a
// scope of its own: its exported names (g726_init, g726_release, ...) are
// also ours, and linking both into one program would bind one to the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace g72x_test
{

class SpandspG726
{
  public:
    // One encoder or decoder at bit_rate, linear 16-bit samples, codes
    // packed most significant bit first. Throws when spandsp cannot be
    // loaded or refuses the rate.
    explicit SpandspG726(int bit_rate);
    ~SpandspG726();
    SpandspG726(const SpandspG726 &) = delete;
    SpandspG726 &operator=(const SpandspG726 &) = delete;

    // spandsp shifts linear input right by 2 bits: give it samples that are
    // multiples of 4 to compare with an encoder that divides.
    std::vector<uint8_t> encode(const std::vector<int16_t> &pcm);
    std::vector<int16_t> decode(const uint8_t *codes, size_t size);

  private:
    void *state_ = nullptr;
};

} // namespace g72x_test
