// G.711 µ-law: known codes, the round trip, libavcodec's expansion as the
// judge of the decoder, and the encoder's quantisation over every input.
#include <g72x/g72x.h>
#include "g72x_testdata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace g72x_test;

namespace
{

TEST(Ulaw, EncodesKnownSamples)
{
    // Worked: 120 becomes 30 at 14 bits, 63 with the bias, segment 0, mantissa (63 >> 1) & 15 =
    // 15, and 0x0F ^ 0xFF = 0xF0; 32767 clips to 8159, biases to 8192, passes every segment end
    // and takes the 0x80 branch.
    struct {
        int sample;
        unsigned char code;
    } cases[] = {
        {0, 0xFF},     {3, 0xFF},     {4, 0xFE},      {-1, 0x7E},     {-4, 0x7E},    {120, 0xF0},
        {124, 0xEF},   {376, 0xE0},   {380, 0xDF},    {-380, 0x5F},   {32124, 0x80}, {32632, 0x80},
        {32636, 0x80}, {32767, 0x80}, {-32768, 0x00}, {-32636, 0x00}, {8000, 0xA0},  {-8000, 0x20},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ulaw_encode_sample(c.sample), c.code) << c.sample;
}

TEST(Ulaw, DecodesKnownCodes)
{
    // Worked: 0xEF inverts to 0x10, so (0 + 132) << 1 = 264, and the set top bit gives 264 - 132 =
    // 132.
    struct {
        unsigned char code;
        int sample;
    } cases[] = {
        {0xFF, 0}, {0x7F, 0}, {0x80, 32124}, {0x00, -32124}, {0xFE, 8}, {0x7E, -8}, {0xEF, 132},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ulaw_decode_sample(c.code), c.sample) << int(c.code);
}

TEST(Ulaw, SilentBlockIsAllFF)
{
    // One spare byte preset to 0xAA shows whether the encoder wrote past its 1600 codes.
    std::vector<unsigned char> in(3200, 0), out(1601, 0xAA);
    EXPECT_EQ(ulaw_encode_block(in.data(), 3200, out.data()), 1600);
    for (int i = 0; i < 1600; i++)
        ASSERT_EQ(out[i], 0xFF) << i;
    EXPECT_EQ(out[1600], 0xAA);
}

TEST(Ulaw, BlocksAreLittleEndianOneByteASample)
{
    // The seventh byte is half a sample: byte_count / 2 is 3, so it is ignored and codes[3] keeps
    // 0xAA.
    const unsigned char pcm[] = {0xFF, 0x7F, 0x00, 0x80,
                                 0x7C, 0x01, 0x00}; // 32767 -32768 380, odd tail
    unsigned char codes[4] = {0, 0, 0, 0xAA};
    EXPECT_EQ(ulaw_encode_block(pcm, sizeof pcm, codes), 3);
    EXPECT_EQ(codes[0], 0x80);
    EXPECT_EQ(codes[1], 0x00);
    EXPECT_EQ(codes[2], 0xDF);
    EXPECT_EQ(codes[3], 0xAA);

    unsigned char back[7];
    back[6] = 0xAA;
    EXPECT_EQ(ulaw_decode_block(codes, 3, back), 6);
    // 380 comes back as 396, the middle of its step: 0xDF inverts to 0x20, (0 + 132) << 2 = 528,
    // minus 132.
    EXPECT_EQ(from_le_bytes(back, 3), (std::vector<int16_t>{32124, -32124, 396}));
    EXPECT_EQ(back[6], 0xAA);
}

TEST(Ulaw, EveryCodeButNegativeZeroSurvivesTheRoundTrip)
{
    for (int b = 0; b < 256; b++) {
        if (b == 0x7F)
            continue; // the second zero: comes back as 0xFF
        EXPECT_EQ(ulaw_encode_sample(ulaw_decode_sample(static_cast<unsigned char>(b))), b) << b;
    }
    EXPECT_EQ(ulaw_encode_sample(ulaw_decode_sample(0x7F)), 0xFF);
}

TEST(Ulaw, DecoderAgreesWithLibavcodecOnAllCodes)
{
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_PCM_MULAW);
    ASSERT_NE(codec, nullptr);
    CodecCtx ctx(avcodec_alloc_context3(codec));
    ctx->sample_rate = RATE;
    av_channel_layout_default(&ctx->ch_layout, 1);
    ASSERT_GE(avcodec_open2(ctx.get(), codec, nullptr), 0);
    Packet pkt(av_packet_alloc());
    ASSERT_GE(av_new_packet(pkt.get(), 256), 0);
    // All 256 codes go in one packet, so one frame of 256 samples is expected back in code order.
    for (int b = 0; b < 256; b++)
        pkt->data[b] = static_cast<uint8_t>(b);
    ASSERT_GE(avcodec_send_packet(ctx.get(), pkt.get()), 0);
    Frame frame(av_frame_alloc());
    ASSERT_GE(avcodec_receive_frame(ctx.get(), frame.get()), 0);
    ASSERT_EQ(frame->nb_samples, 256);
    const int16_t *theirs = reinterpret_cast<const int16_t *>(frame->data[0]);

    unsigned char codes[256], ours[512];
    for (int b = 0; b < 256; b++)
        codes[b] = static_cast<unsigned char>(b);
    ASSERT_EQ(ulaw_decode_block(codes, 256, ours), 512);
    std::vector<int16_t> decoded = from_le_bytes(ours, 256);
    for (int b = 0; b < 256; b++)
        EXPECT_EQ(decoded[b], theirs[b]) << "code " << b;
}

// Over every 16-bit input the code never steps backwards, and what it
// decodes to lies within half a quantisation step (plus the 2 bits dropped
// on the way to 14 bits) of the input, except where the top is clipped.
TEST(Ulaw, EncoderQuantisesEveryInputToANeighbouringLevel)
{
    // Starts at the lowest value so the first comparison holds.
    int previous = -32768;
    for (int x = -32768; x <= 32767; x++) {
        unsigned char code = ulaw_encode_sample(x);
        int y = ulaw_decode_sample(code);
        ASSERT_GE(y, previous) << "not monotonic at " << x;
        previous = y;
        int segment = ((~code) >> 4) & 7;
        // Past 32124 the encoder clips: 32767 decodes to 32124, 643 away, beyond segment 7's bound
        // of 515.
        if (std::abs(y) == 32124 && std::abs(x) >= 32124)
            continue;
        // Levels in segment s are 8 << s apart, so half a step is 4 << s, and 3 covers the two
        // dropped bits: segment 0 allows 7.
        ASSERT_LE(std::abs(x - y), (4 << segment) + 3) << "input " << x << " code " << int(code);
    }
}

} // namespace
