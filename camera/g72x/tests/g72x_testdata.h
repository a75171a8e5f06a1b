// Test input and libavcodec reference for the G.711/G.726 tests and benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace g72x_test
{

// Sample rate shared by every helper here: the step for time in speech_like and the rate given to
// both libavcodec contexts.
constexpr int RATE = 8000;
constexpr double PI = 3.14159265358979323846;

// Speech-like input: a tone sweep 100 Hz to 3.6 kHz with a syllable-rate
// envelope, short pauses, a second harmonic and white noise. Deterministic.
inline std::vector<int16_t> speech_like(double seconds = 10.0, double peak = 20000.0,
                                        uint32_t seed = 12345)
{
    // Truncates toward zero, so the default 10 s at 8000 samples/s gives 80000 samples.
    const int n = static_cast<int>(seconds * RATE);
    std::vector<int16_t> pcm(n);
    double phase = 0.0;
    uint32_t lcg = seed;
    for (int i = 0; i < n; i++) {
        double t = static_cast<double>(i) / RATE;
        // Frequency runs from 100 Hz at t = 0 to 100 * 36 = 3600 Hz at t = seconds; at the
        // midpoint it is 100 * 6 = 600 Hz.
        double f = 100.0 * std::pow(36.0, t / seconds); // exponential sweep
        // Phase is accumulated step by step rather than computed as sin(2*PI*f*t), so the sweep
        // changes pitch without jumps in the waveform.
        phase += 2.0 * PI * f / RATE;
        // The absolute value of a 2.3 Hz sine gives 4.6 loudness humps per second.
        double syllable = std::fabs(std::sin(2.0 * PI * 2.3 * t));
        // The first 0.25 s of every 1.7 s period is scaled to 2 %; for example, t from 1.7 to 1.95
        // s.
        double pause = std::fmod(t, 1.7) < 0.25 ? 0.02 : 1.0;
        // A linear congruential step modulo 2^32 through unsigned wraparound, so the same seed
        // always yields the same noise.
        lcg = lcg * 1664525u + 1013904223u;
        // lcg >> 8 keeps 24 bits (0 to 2^24 - 1); dividing by 2^23 and subtracting 1 gives [-1,
        // 1), which is then scaled to ±0.06.
        double noise = (static_cast<double>(lcg >> 8) / 8388608.0 - 1.0) * 0.06;
        // The bound is |v| <= peak * (1 * (0.8 + 0.2) + 0.06), which is 21200 at the default peak
        // and fits int16.
        double v =
            peak * pause * (syllable * (0.8 * std::sin(phase) + 0.2 * std::sin(2 * phase)) + noise);
        pcm[i] = static_cast<int16_t>(std::lround(v));
    }
    return pcm;
}

// Writes low byte first whatever the host byte order is, two bytes per sample.
inline std::vector<unsigned char> to_le_bytes(const std::vector<int16_t> &pcm)
{
    std::vector<unsigned char> out(pcm.size() * 2);
    for (size_t i = 0; i < pcm.size(); i++) {
        out[2 * i] = static_cast<unsigned char>(pcm[i] & 0xFF);
        // A negative sample is sign-extended before the shift, and the mask keeps 8 bits: -2
        // (0xFFFE) becomes FE then FF.
        out[2 * i + 1] = static_cast<unsigned char>((pcm[i] >> 8) & 0xFF);
    }
    return out;
}

// p must hold 2 * samples bytes; bytes FE FF rebuild 0xFFFE, which the cast turns into -2.
inline std::vector<int16_t> from_le_bytes(const unsigned char *p, size_t samples)
{
    std::vector<int16_t> out(samples);
    for (size_t i = 0; i < samples; i++)
        out[i] = static_cast<int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    return out;
}

// Deleters adapt libav's free functions, which take a pointer to the pointer, to unique_ptr.
struct CodecCtxFree {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using CodecCtx = std::unique_ptr<AVCodecContext, CodecCtxFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;

// libav reports failure as a negative return; the exception text carries that raw code.
inline void check(int ret, const char *what)
{
    if (ret < 0)
        throw std::runtime_error(std::string("libavcodec: ") + what +
                                 " failed: " + std::to_string(ret));
}

// libavcodec's "g726" encoder (most significant bit first), one open
// encoder; encode() may be called repeatedly on the same stream.
class AvG726Encoder
{
  public:
    // bit_rate sets the code size; frame_size is known only after avcodec_open2, so the frame is
    // allocated afterwards.
    explicit AvG726Encoder(int bit_rate)
    {
        const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_ADPCM_G726);
        if (!codec)
            throw std::runtime_error("no g726 encoder in libavcodec");
        ctx_.reset(avcodec_alloc_context3(codec));
        ctx_->sample_rate = RATE;
        ctx_->sample_fmt = AV_SAMPLE_FMT_S16;
        ctx_->bit_rate = bit_rate;
        av_channel_layout_default(&ctx_->ch_layout, 1);
        check(avcodec_open2(ctx_.get(), codec, nullptr), "open g726 encoder");
        frame_.reset(av_frame_alloc());
        frame_->format = AV_SAMPLE_FMT_S16;
        // The buffer is sized once for a full frame; encode later lowers nb_samples for a shorter
        // last chunk.
        frame_->nb_samples = ctx_->frame_size;
        av_channel_layout_default(&frame_->ch_layout, 1);
        check(av_frame_get_buffer(frame_.get(), 0), "frame buffer");
        pkt_.reset(av_packet_alloc());
    }

    // Whole stream in frames of the encoder's frame size, then drained.
    std::vector<uint8_t> encode(const std::vector<int16_t> &pcm)
    {
        std::vector<uint8_t> out;
        size_t pos = 0;
        while (pos < pcm.size()) {
            size_t n = std::min(pcm.size() - pos, static_cast<size_t>(ctx_->frame_size));
            // The encoder may still reference the previous buffer; make_writable gives a private
            // one so the memcpy cannot alter data in use.
            check(av_frame_make_writable(frame_.get()), "frame writable");
            frame_->nb_samples = static_cast<int>(n);
            // S16 mono is packed into the single plane data[0], two bytes per sample.
            std::memcpy(frame_->data[0], pcm.data() + pos, n * 2);
            check(avcodec_send_frame(ctx_.get(), frame_.get()), "send frame");
            // Packets are collected after every frame, so the output bytes stay in input order.
            drain(out);
            pos += n;
        }
        return out;
    }

  private:
    // Takes packets until the encoder wants more input (EAGAIN) or has ended (EOF); any other
    // negative code throws.
    void drain(std::vector<uint8_t> &out)
    {
        for (;;) {
            int ret = avcodec_receive_packet(ctx_.get(), pkt_.get());
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                return;
            check(ret, "receive packet");
            // The packet is copied, then unreferenced, so pkt_ can be reused on the next call.
            out.insert(out.end(), pkt_->data, pkt_->data + pkt_->size);
            av_packet_unref(pkt_.get());
        }
    }

    CodecCtx ctx_;
    Frame frame_;
    Packet pkt_;
};

// libavcodec's "g726" decoder; packets must hold whole codes.
class AvG726Decoder
{
  public:
    // code_size is bits per code; at 8000 samples/s, 4 bits corresponds to 32 kbit/s.
    explicit AvG726Decoder(int code_size)
    {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_G726);
        if (!codec)
            throw std::runtime_error("no g726 decoder in libavcodec");
        ctx_.reset(avcodec_alloc_context3(codec));
        ctx_->sample_rate = RATE;
        ctx_->bits_per_coded_sample = code_size;
        av_channel_layout_default(&ctx_->ch_layout, 1);
        check(avcodec_open2(ctx_.get(), codec, nullptr), "open g726 decoder");
        frame_.reset(av_frame_alloc());
        pkt_.reset(av_packet_alloc());
    }

    std::vector<int16_t> decode(const uint8_t *codes, size_t size, size_t packet_size)
    {
        std::vector<int16_t> out;
        // Splits codes into packet_size pieces; the last piece may be shorter.
        for (size_t pos = 0; pos < size; pos += packet_size) {
            size_t n = std::min(packet_size, size - pos);
            check(av_new_packet(pkt_.get(), static_cast<int>(n)), "packet");
            std::memcpy(pkt_->data, codes + pos, n);
            check(avcodec_send_packet(ctx_.get(), pkt_.get()), "send packet");
            av_packet_unref(pkt_.get());
            for (;;) {
                int ret = avcodec_receive_frame(ctx_.get(), frame_.get());
                if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                    break;
                check(ret, "receive frame");
                // The decoder yields S16 mono, so data[0] holds nb_samples int16 values.
                const int16_t *s = reinterpret_cast<const int16_t *>(frame_->data[0]);
                out.insert(out.end(), s, s + frame_->nb_samples);
                av_frame_unref(frame_.get());
            }
        }
        return out;
    }

  private:
    CodecCtx ctx_;
    Frame frame_;
    Packet pkt_;
};

} // namespace g72x_test
