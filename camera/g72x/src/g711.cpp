/*
 * ITU-T G.711 µ-law: the common 14-bit formulation for the encoder and the
 * common 16-bit expansion for the decoder.
 */
#include <g72x/g72x.h>

#include <cstdint>

namespace
{

/* Upper end of each of the eight segments, on the biased 14-bit magnitude. */
constexpr int segment_end[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

constexpr int ULAW_BIAS = 33;    /* on the 14-bit magnitude */
constexpr int ULAW_CLIP = 8159;  /* largest 14-bit magnitude before the bias */
constexpr int ULAW_BIAS16 = 132; /* the same bias at 16 bits */

} // namespace

extern "C" {

unsigned char ulaw_encode_sample(int sample)
{
    int v = sample >> 2; /* arithmetic shift: 16 to 14 bits */
    int mask = 0xFF;
    if (v < 0) {
        v = -v;
        mask = 0x7F;
    }
    if (v > ULAW_CLIP)
        v = ULAW_CLIP;
    v += ULAW_BIAS;

    int seg = 0;
    while (seg < 8 && v > segment_end[seg])
        seg++;
    if (seg >= 8)
        return static_cast<unsigned char>(0x7F ^ mask);
    return static_cast<unsigned char>(((seg << 4) | ((v >> (seg + 1)) & 0x0F)) ^ mask);
}

int ulaw_decode_sample(unsigned char code)
{
    int inv = ~code & 0xFF;
    int t = (((inv & 0x0F) << 3) + ULAW_BIAS16) << ((inv >> 4) & 7);
    return (code & 0x80) ? t - ULAW_BIAS16 : ULAW_BIAS16 - t;
}

int ulaw_encode_block(const void *pcm, int byte_count, unsigned char *out)
{
    const unsigned char *in = static_cast<const unsigned char *>(pcm);
    int n = byte_count / 2;
    for (int i = 0; i < n; i++)
        out[i] = ulaw_encode_sample(static_cast<int16_t>(in[2 * i] | (in[2 * i + 1] << 8)));
    return n < 0 ? 0 : n;
}

int ulaw_decode_block(const unsigned char *codes, int count, void *out)
{
    unsigned char *o = static_cast<unsigned char *>(out);
    if (count < 0)
        count = 0;
    for (int i = 0; i < count; i++) {
        int s = ulaw_decode_sample(codes[i]);
        o[2 * i] = static_cast<unsigned char>(s & 0xFF);
        o[2 * i + 1] = static_cast<unsigned char>((s >> 8) & 0xFF);
    }
    return count * 2;
}

} // extern "C"
