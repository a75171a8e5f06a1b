// G.726: bit-exactness against libavcodec's "g726" codec, packing, the
// encoder/decoder lock-step, and the block interfaces' sizes and errors.
#include "g72x.h"
#include "g72x_testdata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace g72x_test;

namespace
{

struct Rate {
    int bit_rate;
    int code_size;
};
constexpr Rate kRates[] = {{16000, 2}, {24000, 3}, {32000, 4}, {40000, 5}};

template <typename T> std::string first_difference(const std::vector<T> &a, const std::vector<T> &b)
{
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i])
            return "first difference at " + std::to_string(i) + ": " + std::to_string(a[i]) +
                   " vs " + std::to_string(b[i]);
    return "";
}

// Like first_difference, but where our decoder holds a rail (it saturates)
// libavcodec may have wrapped: those samples are counted in railed.
std::string difference_off_the_rails(const std::vector<int16_t> &ours,
                                     const std::vector<int16_t> &theirs, int *railed)
{
    if (ours.size() != theirs.size())
        return "sizes " + std::to_string(ours.size()) + " and " + std::to_string(theirs.size());
    *railed = 0;
    for (size_t i = 0; i < ours.size(); i++) {
        if (ours[i] == theirs[i])
            continue;
        if (ours[i] != 32767 && ours[i] != -32768)
            return "first difference at " + std::to_string(i) + ": " + std::to_string(ours[i]) +
                   " vs " + std::to_string(theirs[i]);
        ++*railed;
    }
    return "";
}

// Encodes the whole input in the audio thread's 3200-byte blocks.
std::vector<uint8_t> encode_ours(int bit_rate, const std::vector<int16_t> &pcm, size_t block = 3200)
{
    g726_state st;
    EXPECT_EQ(g726_setup(&st, bit_rate), 0);
    std::vector<unsigned char> in = to_le_bytes(pcm);
    std::vector<uint8_t> out(in.size() + 8);
    size_t n = 0;
    for (size_t pos = 0; pos < in.size(); pos += block) {
        int len = static_cast<int>(std::min(block, in.size() - pos));
        n += static_cast<size_t>(g726_encode_block(&st, in.data() + pos, len, out.data() + n));
    }
    n += static_cast<size_t>(g726_encode_flush(&st, out.data() + n));
    g726_release(&st);
    out.resize(n);
    return out;
}

// Decodes in packets of whole codes at every rate (a multiple of 15 bytes).
std::vector<int16_t> decode_ours(int bit_rate, const std::vector<uint8_t> &codes,
                                 size_t packet = 960)
{
    g726_state st;
    EXPECT_EQ(g726_setup(&st, bit_rate), 0);
    std::vector<int16_t> out;
    std::vector<unsigned char> buf(packet * 8);
    for (size_t pos = 0; pos < codes.size(); pos += packet) {
        int len = static_cast<int>(std::min(packet, codes.size() - pos));
        int n = g726_decode_block(&st, codes.data() + pos, len, buf.data());
        std::vector<int16_t> s = from_le_bytes(buf.data(), static_cast<size_t>(n));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

class G726Oracle : public ::testing::TestWithParam<Rate>
{
  protected:
    static void SetUpTestSuite() { speech_ = speech_like(); }
    static std::vector<int16_t> speech_;
};
std::vector<int16_t> G726Oracle::speech_;

TEST_P(G726Oracle, EncoderMatchesLibavcodecByteForByte)
{
    const Rate r = GetParam();
    std::vector<uint8_t> ours = encode_ours(r.bit_rate, speech_);
    std::vector<uint8_t> theirs = AvG726Encoder(r.bit_rate).encode(speech_);
    ASSERT_EQ(ours.size(), speech_.size() * r.code_size / 8);
    EXPECT_EQ(first_difference(ours, theirs), "");
}

TEST_P(G726Oracle, DecoderMatchesLibavcodecSampleForSample)
{
    const Rate r = GetParam();
    std::vector<uint8_t> codes = AvG726Encoder(r.bit_rate).encode(speech_);
    std::vector<int16_t> theirs =
        AvG726Decoder(r.code_size).decode(codes.data(), codes.size(), 960);
    std::vector<int16_t> ours = decode_ours(r.bit_rate, codes);
    ASSERT_EQ(ours.size(), speech_.size());
    EXPECT_EQ(first_difference(ours, theirs), "");
}

// The decoder follows any code stream, not only an encoder's: random codes
// drive the predictor and scale factors through states speech never reaches,
// including reconstructions beyond 16 bits, which we saturate and libavcodec
// truncates.
TEST_P(G726Oracle, DecoderFollowsLibavcodecOnRandomCodes)
{
    const Rate r = GetParam();
    std::vector<uint8_t> codes(15 * 2000);
    uint32_t lcg = 99;
    for (uint8_t &c : codes) {
        lcg = lcg * 1664525u + 1013904223u;
        c = static_cast<uint8_t>(lcg >> 24);
    }
    std::vector<int16_t> theirs =
        AvG726Decoder(r.code_size).decode(codes.data(), codes.size(), 960);
    std::vector<int16_t> ours = decode_ours(r.bit_rate, codes);
    int railed = 0;
    EXPECT_EQ(difference_off_the_rails(ours, theirs, &railed), "");
}

TEST_P(G726Oracle, FreshDecoderReproducesTheEncodersReconstruction)
{
    const Rate r = GetParam();
    // Speech, and a clipped square wave that drives the scale factor to its
    // limits and the tone detector on.
    std::vector<int16_t> harsh(16000);
    for (size_t i = 0; i < harsh.size(); i++)
        harsh[i] = (i / 20) % 2 ? 32767 : -32768;
    for (const std::vector<int16_t> *input : {&speech_, &harsh}) {
        g726_state enc;
        ASSERT_EQ(g726_setup(&enc, r.bit_rate), 0);
        std::vector<int> codes;
        std::vector<int16_t> rebuilt;
        for (int16_t s : *input) {
            int rec = 0;
            codes.push_back(g726_encode_sample(&enc, s, &rec));
            rebuilt.push_back(static_cast<int16_t>(rec));
        }
        g726_state dec;
        ASSERT_EQ(g726_setup(&dec, r.bit_rate), 0);
        std::vector<int16_t> decoded;
        for (int c : codes)
            decoded.push_back(static_cast<int16_t>(g726_decode_sample(&dec, c)));
        EXPECT_EQ(first_difference(decoded, rebuilt), "");
        // And the block path packs exactly those codes.
        std::vector<int16_t> via_blocks = decode_ours(r.bit_rate, encode_ours(r.bit_rate, *input));
        EXPECT_EQ(first_difference(via_blocks, rebuilt), "");
    }
}

// Blocks that end inside a byte: the leftover bits lead the next block, so
// any split gives the stream of one whole-buffer call.
TEST_P(G726Oracle, AnySplitOfTheInputGivesTheSameStream)
{
    const Rate r = GetParam();
    std::vector<int16_t> pcm(speech_.begin(), speech_.begin() + 8003);
    std::vector<uint8_t> whole = encode_ours(r.bit_rate, pcm, pcm.size() * 2);
    for (size_t block : {2u, 6u, 14u, 3198u}) {
        SCOPED_TRACE("block of " + std::to_string(block) + " bytes");
        EXPECT_EQ(first_difference(encode_ours(r.bit_rate, pcm, block), whole), "");
    }
}

// Two encoders in one process (talk-back beside another stream) keep their
// own partial bytes.
TEST_P(G726Oracle, TwoEncodersDoNotMixTheirBits)
{
    const Rate r = GetParam();
    std::vector<int16_t> a(speech_.begin(), speech_.begin() + 4000);
    std::vector<int16_t> b(speech_.begin() + 40000, speech_.begin() + 44000);
    std::vector<unsigned char> ina = to_le_bytes(a), inb = to_le_bytes(b);
    g726_state sa, sb;
    ASSERT_EQ(g726_setup(&sa, r.bit_rate), 0);
    ASSERT_EQ(g726_setup(&sb, r.bit_rate), 0);
    std::vector<uint8_t> outa(ina.size()), outb(inb.size());
    size_t na = 0, nb = 0;
    for (size_t pos = 0; pos < ina.size(); pos += 10) { // 5 samples: never whole bytes at 24k
        na += g726_encode_block(&sa, ina.data() + pos, 10, outa.data() + na);
        nb += g726_encode_block(&sb, inb.data() + pos, 10, outb.data() + nb);
    }
    na += g726_encode_flush(&sa, outa.data() + na);
    nb += g726_encode_flush(&sb, outb.data() + nb);
    outa.resize(na);
    outb.resize(nb);
    EXPECT_EQ(first_difference(outa, encode_ours(r.bit_rate, a)), "");
    EXPECT_EQ(first_difference(outb, encode_ours(r.bit_rate, b)), "");
}

INSTANTIATE_TEST_SUITE_P(AllRates, G726Oracle, ::testing::ValuesIn(kRates),
                         [](const ::testing::TestParamInfo<Rate> &p) {
                             return std::to_string(p.param.bit_rate / 1000) + "k";
                         });

TEST(G726, EncodedSizeFollowsTheCodeSize)
{
    struct {
        int bit_rate, samples, bytes;
    } cases[] = {
        {32000, 8, 4},      {24000, 8, 3},      {16000, 8, 2}, {40000, 8, 5},
        {32000, 1600, 800}, {24000, 1600, 600}, {24000, 3, 1}, {40000, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.bit_rate) + " x" + std::to_string(c.samples));
        g726_state st;
        ASSERT_EQ(g726_setup(&st, c.bit_rate), 0);
        std::vector<unsigned char> in(static_cast<size_t>(c.samples) * 2, 0);
        std::vector<unsigned char> out(static_cast<size_t>(c.samples) + 1, 0xAA);
        EXPECT_EQ(g726_encode_block(&st, in.data(), static_cast<int>(in.size()), out.data()),
                  c.bytes);
        EXPECT_EQ(out[c.bytes], 0xAA) << "wrote past its result";
    }
}

TEST(G726, CodesArePackedHighBitsFirst)
{
    // Silence: a positive zero difference goes out as the all-ones code at
    // 24, 32 and 40 kbit/s, and as 0 at 16 kbit/s.
    for (const Rate &r : kRates) {
        g726_state st;
        ASSERT_EQ(g726_setup(&st, r.bit_rate), 0);
        unsigned char in[16] = {}, out[8] = {};
        ASSERT_GT(g726_encode_block(&st, in, sizeof in, out), 0);
        int first_code = out[0] >> (8 - r.code_size);
        EXPECT_EQ(first_code, r.code_size == 2 ? 0 : (1 << r.code_size) - 1) << r.bit_rate;
    }
    // A lone 24 kbit/s code flushed: three bits at the top of the byte.
    g726_state st;
    ASSERT_EQ(g726_setup(&st, 24000), 0);
    unsigned char in[2] = {}, out[2] = {};
    EXPECT_EQ(g726_encode_block(&st, in, 2, out), 0);
    EXPECT_EQ(g726_encode_flush(&st, out), 1);
    EXPECT_EQ(out[0], 0xE0);
    EXPECT_EQ(g726_encode_flush(&st, out), 0);
}

TEST(G726, DecoderCountsWholeCodesOnly)
{
    struct {
        int bit_rate, bytes, samples;
    } cases[] = {
        {32000, 160, 320}, {24000, 3, 8}, {24000, 4, 10}, {40000, 5, 8},
        {40000, 6, 9},     {16000, 1, 4}, {32000, 0, 0},  {32000, -4, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.bit_rate) + " x" + std::to_string(c.bytes));
        g726_state st;
        ASSERT_EQ(g726_setup(&st, c.bit_rate), 0);
        std::vector<unsigned char> in(c.bytes > 0 ? c.bytes : 1, 0x5A);
        std::vector<unsigned char> out(static_cast<size_t>(c.samples) * 2 + 2, 0xAA);
        EXPECT_EQ(g726_decode_block(&st, in.data(), c.bytes, out.data()), c.samples);
        EXPECT_EQ(out[c.samples * 2], 0xAA) << "wrote past its result";
    }
}

// A code stream that keeps asking for the largest positive step pushes the
// reconstruction past the 16-bit range: the decoder holds the rail where a
// truncating one wraps to the opposite sign (libavcodec does; it agrees with
// us everywhere else).
TEST(G726, DecoderSaturatesBeyondTheSixteenBitRange)
{
    std::vector<uint8_t> codes(960, 0x77); // 32 kbit/s: +7, +7, ...
    std::vector<int16_t> ours = decode_ours(32000, codes);
    std::vector<int16_t> theirs = AvG726Decoder(4).decode(codes.data(), codes.size(), 960);
    int railed = 0;
    EXPECT_EQ(difference_off_the_rails(ours, theirs, &railed), "");
    EXPECT_GT(railed, 0) << "the stream never left the 16-bit range";
}

TEST(G726, SetupRejectsOtherRates)
{
    for (int rate : {8000, 0, -32000, 32001, 48000, 64000}) {
        g726_state st;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(g726_setup(&st, rate), -1) << rate;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[G726] unsupported bit-rate\n");
    }
}

TEST(G726, SetupStartsEveryStreamAfresh)
{
    std::vector<int16_t> pcm = speech_like(0.5);
    std::vector<unsigned char> in = to_le_bytes(pcm);
    g726_state st;
    std::vector<uint8_t> first(in.size()), second(in.size());
    ASSERT_EQ(g726_setup(&st, 24000), 0);
    int n1 = g726_encode_block(&st, in.data(), 202, first.data()); // leaves bits behind
    ASSERT_EQ(g726_setup(&st, 24000), 0);
    int n2 = g726_encode_block(&st, in.data(), 202, second.data());
    ASSERT_EQ(n1, n2);
    EXPECT_EQ(0, std::memcmp(first.data(), second.data(), static_cast<size_t>(n1)));
}

} // namespace
