// G.726: bit-exactness against spandsp's G.726 (checked against the ITU
// test sequences), interworking with libavcodec's "g726" decoder, packing,
// the encoder/decoder lock-step, and the block interfaces' sizes and errors.
#include <g72x/g72x.h>
#include "g72x_testdata.h"
#include "spandsp_g726.h"

#include <gtest/gtest.h>
#include <cam_test/skip.h>

#include <cmath>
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

// spandsp shifts linear input right by 2 bits where we divide by 4: on
// multiples of 4 both give the same 14-bit signal.
std::vector<int16_t> multiples_of_4(std::vector<int16_t> pcm)
{
    for (int16_t &s : pcm)
        s = static_cast<int16_t>(s & ~3);
    return pcm;
}

// Signals that take the codec through its corners: speech-like sweeps at two
// levels, a clipped square wave (scale factor at its limits, tone detector
// on, transitions), a pure tone, and white noise at full scale.
std::vector<std::pair<std::string, std::vector<int16_t>>> oracle_inputs()
{
    std::vector<std::pair<std::string, std::vector<int16_t>>> in;
    in.emplace_back("speech", multiples_of_4(speech_like()));
    in.emplace_back("quiet speech", multiples_of_4(speech_like(3.0, 300.0, 777)));
    std::vector<int16_t> square(16000), tone(16000), noise(16000);
    for (size_t i = 0; i < square.size(); i++)
        square[i] = (i / 20) % 2 ? 32764 : -32768;
    for (size_t i = 0; i < tone.size(); i++)
        tone[i] = static_cast<int16_t>(
            static_cast<int>(std::lround(12000.0 * std::sin(2.0 * PI * 1004.0 * i / RATE))) & ~3);
    uint32_t lcg = 4242;
    for (int16_t &s : noise) {
        lcg = lcg * 1664525u + 1013904223u;
        s = static_cast<int16_t>((lcg >> 16) & ~3u);
    }
    in.emplace_back("square", square);
    in.emplace_back("tone", tone);
    in.emplace_back("noise", noise);
    return in;
}

// Signal-to-noise ratio in dB of b against the reference a.
double snr_db(const std::vector<int16_t> &a, const std::vector<int16_t> &b)
{
    double sig = 0, err = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        sig += static_cast<double>(a[i]) * a[i];
        double d = static_cast<double>(a[i]) - b[i];
        err += d * d;
    }
    return err == 0 ? 999.0 : 10.0 * std::log10(sig / err);
}

class G726Oracle : public ::testing::TestWithParam<Rate>
{
  protected:
    static void SetUpTestSuite()
    {
        speech_ = speech_like();
        inputs_ = oracle_inputs();
    }
    static std::vector<int16_t> speech_;
    static std::vector<std::pair<std::string, std::vector<int16_t>>> inputs_;
};
std::vector<int16_t> G726Oracle::speech_;
std::vector<std::pair<std::string, std::vector<int16_t>>> G726Oracle::inputs_;

TEST_P(G726Oracle, EncoderMatchesSpandspCodeForCode)
{
    const Rate r = GetParam();
    for (const auto &[name, pcm] : inputs_) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> ours = encode_ours(r.bit_rate, pcm);
        std::vector<uint8_t> theirs = SpandspG726(r.bit_rate).encode(pcm);
        ASSERT_EQ(ours.size(), pcm.size() * r.code_size / 8);
        EXPECT_EQ(first_difference(ours, theirs), "");
    }
}

TEST_P(G726Oracle, DecoderMatchesSpandspSampleForSample)
{
    const Rate r = GetParam();
    for (const auto &[name, pcm] : inputs_) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> codes = SpandspG726(r.bit_rate).encode(pcm);
        std::vector<int16_t> theirs = SpandspG726(r.bit_rate).decode(codes.data(), codes.size());
        std::vector<int16_t> ours = decode_ours(r.bit_rate, codes);
        ASSERT_EQ(ours.size(), pcm.size());
        int railed = 0;
        EXPECT_EQ(difference_off_the_rails(ours, theirs, &railed), "");
    }
}

// The decoder follows any code stream, not only an encoder's: random codes
// drive the predictor and scale factors through states speech never reaches,
// including reconstructions beyond 16 bits, which we saturate where spandsp
// truncates.
TEST_P(G726Oracle, DecoderFollowsSpandspOnRandomCodes)
{
    const Rate r = GetParam();
    std::vector<uint8_t> codes(15 * 2000);
    uint32_t lcg = 99;
    for (uint8_t &c : codes) {
        lcg = lcg * 1664525u + 1013904223u;
        c = static_cast<uint8_t>(lcg >> 24);
    }
    std::vector<int16_t> theirs = SpandspG726(r.bit_rate).decode(codes.data(), codes.size());
    std::vector<int16_t> ours = decode_ours(r.bit_rate, codes);
    int railed = 0;
    EXPECT_EQ(difference_off_the_rails(ours, theirs, &railed), "");
}

// libavcodec's "g726" departs from the recommendation in its arithmetic, so
// it is no judge of exactness; but a viewer built on it must still play our
// streams. On speech-like input from quiet to loud its decoding stays within
// 25 dB SNR of ours (identical on quiet input; its arithmetic drifts most on
// loud wide-band input at 32 kbit/s, about 28 dB).
TEST_P(G726Oracle, LibavcodecPlaysOurStreams)
{
    const Rate r = GetParam();
    if (r.bit_rate != 24000 && r.bit_rate != 32000)
        CAM_SKIP_RATE_LIBAVCODEC_CANNOT_PLAY() << "the camera sends 24 and 32 kbit/s only";
    for (double peak : {300.0, 2000.0, 8000.0, 16000.0}) {
        SCOPED_TRACE("peak " + std::to_string(peak));
        std::vector<int16_t> pcm = speech_like(10.0, peak);
        std::vector<uint8_t> codes = encode_ours(r.bit_rate, pcm);
        std::vector<int16_t> ours = decode_ours(r.bit_rate, codes);
        std::vector<int16_t> theirs =
            AvG726Decoder(r.code_size).decode(codes.data(), codes.size(), 960);
        ASSERT_EQ(theirs.size(), ours.size());
        EXPECT_GE(snr_db(ours, theirs), peak <= 2000 ? 30.0 : 25.0);
    }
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
// truncating one wraps to the opposite sign (spandsp does; it agrees with
// us everywhere else).
TEST(G726, DecoderSaturatesBeyondTheSixteenBitRange)
{
    std::vector<uint8_t> codes(960, 0x77); // 32 kbit/s: +7, +7, ...
    std::vector<int16_t> ours = decode_ours(32000, codes);
    std::vector<int16_t> theirs = SpandspG726(32000).decode(codes.data(), codes.size());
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
