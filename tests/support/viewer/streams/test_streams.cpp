/*
 * Builds test streams by painting colour bars into YUV 4:2:0 pictures, or generating a sine, and
 * running them through a libavcodec encoder. EncodeBars and EncodeToneAac each set up an encoder
 * context and a frame, then give both to run_encoder. Its produce callback fills the next frame,
 * and its take callback turns each packet into an RtspFrame appended to the TestStream. Track
 * parameters come from encoder output: the SPS and PPS of the first H.264 packet, or the AAC
 * extradata in hex. run_encoder frees the context and frame, so neither may be touched after it
 * returns.
 */
#include <vidora_test/test_streams.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/base64.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vidora_test
{

Rgb BarColour(int x, int y, int w, int h)
{
    // Levels of 191 out of 255. The bar index is x * 7 / w, so x in [0, w) always gives 0..6; with
    // w = 70, x = 69 gives 6, the blue bar.
    static const Rgb bars[7] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
    // Integer division: with h = 90, rows 60 to 89 are black.
    if (y >= h * 2 / 3)
        return {0, 0, 0};
    return bars[x * 7 / w];
}

namespace
{

// shift rotates the bars left with wraparound. A non-null noise also overwrites the black band
// where the shifted x is below w / 4, so the box travels with shift.
void fill_frame(AVFrame *f, int w, int h, int shift, uint32_t *noise)
{
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            Rgb c = BarColour((x + shift) % w, y, w, h);
            if (noise && y >= h * 2 / 3 && ((x + shift) % w) < w / 4) {
                *noise = *noise * 1664525u + 1013904223u; // a moving box of noise
                // The top byte of the linear congruential state becomes a grey level.
                uint8_t v = static_cast<uint8_t>(*noise >> 24);
                c = {v, v, v};
            }
            // Integer RGB to limited-range YUV: black gives Y = 16, and the grey bar gives (220 *
            // 191 + 128) / 256 + 16 = 180.
            int Y = (66 * c.r + 129 * c.g + 25 * c.b + 128) / 256 + 16;
            f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(Y);
            // Chroma is half resolution, so each 2x2 block takes the colour of its top-left pixel.
            if ((x & 1) == 0 && (y & 1) == 0) {
                int U = (-38 * c.r - 74 * c.g + 112 * c.b + 128) / 256 + 128;
                int V = (112 * c.r - 94 * c.g - 18 * c.b + 128) / 256 + 128;
                f->data[1][(y / 2) * f->linesize[1] + x / 2] = static_cast<uint8_t>(U);
                f->data[2][(y / 2) * f->linesize[2] + x / 2] = static_cast<uint8_t>(V);
            }
        }
    }
}

std::string base64(const uint8_t *p, size_t n)
{
    // AV_BASE64_SIZE counts the terminating NUL, and the resize trims the string to the encoded
    // text.
    std::string out(AV_BASE64_SIZE(n), '\0');
    av_base64_encode(out.data(), static_cast<int>(out.size()), p, static_cast<int>(n));
    out.resize(strlen(out.c_str()));
    return out;
}

// The SPS and PPS of an access unit, as sprop-parameter-sets.
std::string sprop_of(const std::vector<uint8_t> &au)
{
    std::string sets;
    size_t i = 0, n = au.size();
    // Scans Annex B start codes 00 00 01. A NAL unit ends before the next 00 00 00 or 00 00 01, so
    // a four-byte start code's leading zero is not counted in the previous unit.
    while (i + 3 <= n) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            size_t start = i + 3, end = start;
            while (end + 3 <= n && !(au[end] == 0 && au[end + 1] == 0 && au[end + 2] <= 1))
                end++;
            // When no further start code is found, the unit runs to the end of the access unit.
            if (end + 3 > n)
                end = n;
            // Types 7 and 8 are SPS and PPS; they are base64-encoded and joined with commas, in
            // stream order.
            int type = au[start] & 0x1f;
            if (type == 7 || type == 8)
                sets += (sets.empty() ? "" : ",") + base64(&au[start], end - start);
            i = end;
        } else {
            i++;
        }
    }
    return sets;
}

/* Encodes with ctx the frames produce(f) makes (true while it made one),
 * hands every packet to take, flushes the encoder at the end, and frees
 * ctx and f. */
template <typename Produce, typename Take>
void run_encoder(AVCodecContext *ctx, AVFrame *f, Produce produce, Take take)
{
    AVPacket *pkt = av_packet_alloc();
    auto drain = [&]() {
        // Pulls packets until the encoder reports it needs input or has finished.
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            take(pkt);
            av_packet_unref(pkt);
        }
    };
    for (;;) {
        // The encoder may still reference the buffer, so the frame is made writable, with a copy
        // if shared, before produce writes into it or it is sent again.
        av_frame_make_writable(f);
        if (!produce(f))
            break;
        avcodec_send_frame(ctx, f);
        drain();
    }
    // A null frame starts draining, so packets the encoder still holds come out.
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
}

} // namespace

TestStream EncodeBars(const std::string &codec, int w, int h, int n, int gop, Motion motion)
{
    av_log_set_level(AV_LOG_ERROR);
    // Any codec name other than "H264" or "MP4V-ES" gets MJPEG.
    const AVCodec *enc = codec == "H264"      ? avcodec_find_encoder_by_name("libx264")
                         : codec == "MP4V-ES" ? avcodec_find_encoder(AV_CODEC_ID_MPEG4)
                                              : avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!enc)
        throw std::runtime_error("no encoder for " + codec);
    AVCodecContext *ctx = avcodec_alloc_context3(enc);
    ctx->width = w;
    ctx->height = h;
    ctx->time_base = AVRational{1, 15};
    ctx->framerate = AVRational{15, 1};
    ctx->gop_size = gop;
    // Without B-frames, packets come out in picture order with increasing pts.
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    ctx->pix_fmt = codec == "JPEG" ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    if (codec == "H264") {
        av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
        av_opt_set(ctx->priv_data, "profile", "baseline", 0);
    } else {
        // MPEG-4 and MJPEG encode at a fixed quantiser of 3 rather than a bit rate.
        ctx->flags |= AV_CODEC_FLAG_QSCALE;
        ctx->global_quality = FF_QP2LAMBDA * 3;
    }
    if (avcodec_open2(ctx, enc, nullptr) != 0)
        throw std::runtime_error("cannot open the encoder for " + codec);

    TestStream out;
    out.track.media = vidora::RtspMedia::video;
    out.track.codec = codec;
    out.track.clock_rate = 90000;
    AVFrame *f = av_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = ctx->pix_fmt;
    av_frame_get_buffer(f, 0);
    uint32_t noise = 1;
    // A still stream keeps this unshifted, noise-free picture for every frame.
    fill_frame(f, w, h, 0, nullptr);
    int i = 0;
    run_encoder(
        ctx, f,
        [&](AVFrame *frame) {
            if (i == n)
                return false;
            frame->pts = i;
            // A still stream repeats one picture: the tests compare pixels of
            // the picture drawn, whichever frame it came from.
            if (motion == Motion::moving)
                fill_frame(frame, w, h, i * 4, &noise);
            i++;
            return true;
        },
        [&](const AVPacket *pkt) {
            vidora::RtspFrame fr;
            fr.codec = codec;
            fr.data.assign(pkt->data, pkt->data + pkt->size);
            // pts counts frames at 15 a second, so pts 3 becomes 200000 us.
            fr.time_us = pkt->pts * 1000000 / 15;
            fr.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            // Only the first packet is searched. Once the key exists, even holding an empty
            // string, later packets are not searched.
            if (codec == "H264" && out.track.params.empty())
                out.track.params["sprop-parameter-sets"] = sprop_of(fr.data);
            out.frames.push_back(std::move(fr));
        });
    return out;
}

TestStream EncodeToneAac(int rate, int channels, double seconds, double freq)
{
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec *enc = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!enc)
        throw std::runtime_error("no AAC encoder");
    AVCodecContext *ctx = avcodec_alloc_context3(enc);
    ctx->sample_rate = rate;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->bit_rate = 32000L * channels;
    // A time base of 1/rate makes pts count samples.
    ctx->time_base = AVRational{1, rate};
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, enc, nullptr) != 0)
        throw std::runtime_error("cannot open the AAC encoder");

    TestStream out;
    out.track.media = vidora::RtspMedia::audio;
    out.track.codec = "MPEG4-GENERIC";
    out.track.clock_rate = rate;
    // Uppercase hex, two digits a byte, high nibble first: a byte of 18 gives "12".
    static const char hex[] = "0123456789ABCDEF";
    std::string config;
    for (int i = 0; i < ctx->extradata_size; i++) {
        config += hex[ctx->extradata[i] >> 4];
        config += hex[ctx->extradata[i] & 15];
    }
    out.track.params["config"] = config;
    out.track.params["mode"] = "AAC-hbr";
    out.track.params["sizelength"] = "13";

    AVFrame *f = av_frame_alloc();
    // The encoder's fixed samples per frame. Every frame is filled in full, so the tone can
    // overrun seconds by up to one frame: 0.3 s at 8000 Hz is 2400 samples, sent as three frames
    // of 1024.
    f->nb_samples = ctx->frame_size;
    f->format = ctx->sample_fmt;
    av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout);
    f->sample_rate = rate;
    av_frame_get_buffer(f, 0);
    const int64_t total = static_cast<int64_t>(seconds * rate);
    int64_t at = 0;
    run_encoder(
        ctx, f,
        [&](AVFrame *frame) {
            if (at >= total)
                return false;
            frame->pts = at;
            for (int c = 0; c < channels; c++) {
                // Planar float: each channel has its own plane.
                auto *d = reinterpret_cast<float *>(frame->data[c]);
                // The phase uses the absolute sample index at + i, so the sine stays continuous
                // across frame boundaries.
                for (int i = 0; i < frame->nb_samples; i++)
                    d[i] = 0.25f * static_cast<float>(
                                       std::sin(2 * M_PI * freq * static_cast<double>(at + i) /
                                                static_cast<double>(rate)));
            }
            at += frame->nb_samples;
            return true;
        },
        [&](const AVPacket *pkt) {
            vidora::RtspFrame fr;
            fr.media = vidora::RtspMedia::audio;
            fr.codec = out.track.codec;
            fr.data.assign(pkt->data, pkt->data + pkt->size);
            // pts in samples to microseconds: 1024 at 48000 Hz gives 21333.
            fr.time_us = pkt->pts * 1000000 / rate;
            // Every AAC access unit is marked key.
            fr.key = true;
            out.frames.push_back(std::move(fr));
        });
    return out;
}

} // namespace vidora_test
