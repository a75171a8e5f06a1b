// Encode and decode speed of G.726 at 32 kbit/s (and µ-law), as a multiple
// of real time, beside libavcodec's g726 on the same ten seconds of input.
// The "x_realtime" counter is seconds of audio handled per second of CPU.
#include <g72x/g72x.h>
#include "g72x_testdata.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace g72x_test;

namespace
{

// Length of the input in seconds; count_realtime credits every iteration with this much audio, so
// it must stay the length passed to speech_like.
constexpr double kSeconds = 10.0;
constexpr int kBitRate = 32000;

const std::vector<int16_t> &input()
{
    // Generated on the first call only and then shared by every benchmark, even the one that calls
    // input() inside its timed loop.
    static const std::vector<int16_t> pcm = speech_like(kSeconds);
    return pcm;
}

void count_realtime(benchmark::State &state)
{
    // kIsRate divides the value by the measured time: for example 100 iterations of 10 s each in 2
    // s report 500, five hundred times real time.
    state.counters["x_realtime"] = benchmark::Counter(
        kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_g72x_g726_encode(benchmark::State &state)
{
    std::vector<unsigned char> in = to_le_bytes(input());
    std::vector<unsigned char> out(in.size());
    for (auto _ : state) {
        // A fresh state per iteration makes each pass encode the same stream from reset; the
        // set-up is timed, as the libavcodec encoder's construction is below.
        g726_state st;
        g726_setup(&st, kBitRate);
        int n = 0;
        // 1600-sample blocks make 800 code bytes each at 4 bits a code, so no bits wait in the
        // state and out.data() + n is the next free byte.
        for (size_t pos = 0; pos < in.size(); pos += 3200)
            n += g726_encode_block(&st, in.data() + pos,
                                   static_cast<int>(std::min<size_t>(3200, in.size() - pos)),
                                   out.data() + n);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    count_realtime(state);
}

void BM_avcodec_g726_encode(benchmark::State &state)
{
    for (auto _ : state) {
        AvG726Encoder enc(kBitRate);
        std::vector<uint8_t> out = enc.encode(input());
        benchmark::DoNotOptimize(out.data());
    }
    count_realtime(state);
}

void BM_g72x_g726_decode(benchmark::State &state)
{
    // The code stream is made once, outside the timed loop, and both decoders read the same bytes.
    std::vector<uint8_t> codes = AvG726Encoder(kBitRate).encode(input());
    // Each code byte holds two 4-bit codes and so decodes to four PCM bytes; n counts samples,
    // hence the 2 * n offset below.
    std::vector<unsigned char> out(codes.size() * 4 + 16);
    for (auto _ : state) {
        g726_state st;
        g726_setup(&st, kBitRate);
        int n = 0;
        for (size_t pos = 0; pos < codes.size(); pos += 160) // RTP-sized packets
            n += g726_decode_block(&st, codes.data() + pos,
                                   static_cast<int>(std::min<size_t>(160, codes.size() - pos)),
                                   out.data() + 2 * n);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    count_realtime(state);
}

void BM_avcodec_g726_decode(benchmark::State &state)
{
    std::vector<uint8_t> codes = AvG726Encoder(kBitRate).encode(input());
    for (auto _ : state) {
        AvG726Decoder dec(4);
        std::vector<int16_t> out = dec.decode(codes.data(), codes.size(), 160);
        benchmark::DoNotOptimize(out.data());
    }
    count_realtime(state);
}

void BM_g72x_ulaw_encode(benchmark::State &state)
{
    std::vector<unsigned char> in = to_le_bytes(input());
    std::vector<unsigned char> out(in.size() / 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ulaw_encode_block(in.data(), static_cast<int>(in.size()), out.data()));
        benchmark::ClobberMemory();
    }
    count_realtime(state);
}

BENCHMARK(BM_g72x_g726_encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_avcodec_g726_encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_g72x_g726_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_avcodec_g726_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_g72x_ulaw_encode)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
