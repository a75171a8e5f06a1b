// AMR-NB encoding on opencore-amr, with the homing-frame reset the library
// leaves out.
#include <avpump/amrenc.h>

#include <cstdio>
#include <cstring>
#include <opencore-amrnb/interf_enc.h>

namespace
{

constexpr uint16_t HOMING_SAMPLE = 0x0008;

void *encoder_start(void)
{
    return Encoder_Interface_init(0 /* no discontinuous transmission */);
}

} // namespace

// Keeps the caller's byte-swap setting across the reset; a mode outside MR475..MR122 leaves no
// encoder, and init then fails with -1.
int amr_encoder_init(AMRContext *ctx, int mode)
{
    int swap = ctx->swap;
    memset(ctx, 0, sizeof *ctx);
    ctx->swap = swap;
    ctx->mode = mode;
    ctx->used_mode = -1;
    ctx->tx_type = AMR_TX_NO_DATA;
    ctx->enc = mode >= MR475 && mode <= MR122 ? encoder_start() : nullptr;
    if (!ctx->enc) {
        printf("Speech_Encode_Frame_init error\n");
        fflush(stdout);
        return -1;
    }
    return 0;
}

void amr_encoder_release(AMRContext *ctx)
{
    if (ctx->enc)
        Encoder_Interface_exit(ctx->enc);
    ctx->enc = nullptr;
}

int amr_is_homing_frame(const uint8_t *pcm)
{
    for (int i = 0; i < AMR_FRAME_SAMPLES; i++)
        if ((uint16_t)(pcm[2 * i] | pcm[2 * i + 1] << 8) != HOMING_SAMPLE)
            return 0;
    return 1;
}

int amr_encode_frame(AMRContext *ctx, const uint8_t *pcm, uint8_t *out)
{
    if (!ctx->enc)
        return -1;
    short speech[AMR_FRAME_SAMPLES];
    uint8_t frame[AMR_FRAME_BYTES];
    const uint8_t *in = pcm;
    // Byte-swapped input is turned into little-endian order in the local buffer, so both the
    // speech samples and the homing test read the same order.
    if (ctx->swap) {
        for (int i = 0; i < AMR_FRAME_SAMPLES; i++) {
            frame[2 * i] = pcm[2 * i + 1];
            frame[2 * i + 1] = pcm[2 * i];
        }
        in = frame;
    }
    for (int i = 0; i < AMR_FRAME_SAMPLES; i++)
        speech[i] = (short)(uint16_t)(in[2 * i] | in[2 * i + 1] << 8);
    ctx->homing = amr_is_homing_frame(in);
    int n = Encoder_Interface_Encode(ctx->enc, (enum Mode)ctx->mode, speech, out, 0);
    if (n <= 0 || n > AMR_STORAGE_MAX)
        return -1;
    // Frame type from bits 3..6 of the first byte, e.g. 0x3C gives 7; a no-data type keeps the
    // last speech mode.
    int ft = out[0] >> 3 & 0x0F;
    ctx->used_mode = ft < AMR_FT_SID ? ft : ctx->used_mode;
    ctx->tx_type = ft < AMR_FT_SID ? AMR_TX_SPEECH : ft == AMR_FT_SID ? AMR_TX_SID : AMR_TX_NO_DATA;
    if (ctx->homing) {
        /* The standard's encoder returns to its initial state after the
         * homing frame; opencore's does not, so it is started again. */
        Encoder_Interface_exit(ctx->enc);
        // A failed restart leaves enc NULL, so every later frame returns -1.
        ctx->enc = encoder_start();
    }
    return n;
}

int amr_encode_block(AMRContext *ctx, const uint8_t *pcm, int bytes, uint8_t *out, int cap)
{
    int len = 0;
    // A trailing part shorter than one frame is left unencoded; an encode failure or a full buffer
    // stops early, returning the bytes written so far.
    for (int off = 0; off + AMR_FRAME_BYTES <= bytes; off += AMR_FRAME_BYTES) {
        if (cap - len < AMR_PACKET_MAX)
            break;
        uint8_t *p = out + len;
        int n = amr_encode_frame(ctx, pcm + off, p + 3);
        if (n < 0)
            break;
        // The little-endian length counts the mode-request byte too: n = 31 gives 32, 0.
        p[0] = (uint8_t)((n + 1) & 0xFF);
        p[1] = (uint8_t)((n + 1) >> 8);
        p[2] = AMR_CMR_NONE;
        len += 3 + n;
    }
    return len;
}
