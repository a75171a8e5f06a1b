// AMR-NB speech encoder of the audio thread, on opencore-amr: 20-ms frames
// of 160 samples in, frames in the octet-aligned storage format out (one
// header byte, frame type << 3 with the quality bit 0x04, then the speech
// bits). The encoder runs without discontinuous transmission, so every frame
// is a speech frame of the chosen mode.
//
// opencore-amr does not reset itself on the encoder homing frame (160
// samples of 0x0008) as the AMR-NB standard asks: this wrapper tests every
// frame and, after encoding a homing frame, starts the encoder afresh.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define AMR_FRAME_SAMPLES 160
#define AMR_FRAME_BYTES (AMR_FRAME_SAMPLES * 2) /* 16-bit PCM */
#define AMR_MODE_475 0                          /* 4.75 kbit/s */
#define AMR_STORAGE_MAX 32                      /* largest storage frame (12.2 kbit/s) + slack */
#define AMR_CMR_NONE 0xF0                       /* codec mode request 15: none */
/* A packet as the link carries it: 2-byte length, the request byte, a frame. */
#define AMR_PACKET_MAX (2 + 1 + AMR_STORAGE_MAX)

/* Frame types of the header byte (3GPP TS 26.101). */
enum AmrFrameType {
    AMR_FT_SID = 8,
    AMR_FT_NO_DATA = 15,
};

/* Transmit types, as the SID synchronisation reports them. */
enum AmrTxType {
    AMR_TX_SPEECH = 0,
    AMR_TX_SID = 1,
    AMR_TX_NO_DATA = 2,
};

typedef struct AMRContext {
    int homing;    /* the last frame was the encoder homing frame */
    int mode;      /* coding mode asked for: always AMR_MODE_475 */
    int used_mode; /* mode of the last frame, from its header; -1 none yet */
    int tx_type;   /* AmrTxType of the last frame */
    int swap;      /* samples arrive big-endian: swap each before encoding */
    void *enc;     /* opencore's speech encoder with its SID synchronisation */
} AMRContext;

/* Starts the encoder for mode. 0, or -1 after printing
 * "Speech_Encode_Frame_init error" (the context then encodes nothing). */
int amr_encoder_init(AMRContext *ctx, int mode);
void amr_encoder_release(AMRContext *ctx);

/* 1 when the 160 little-endian samples (320 bytes) are the encoder homing
 * frame. */
int amr_is_homing_frame(const uint8_t *pcm);

/* Encodes one frame of 320 bytes of PCM into out (AMR_STORAGE_MAX bytes):
 * the storage-format size, or -1 without an encoder. */
int amr_encode_frame(AMRContext *ctx, const uint8_t *pcm, uint8_t *out);

/* Encodes bytes / 320 frames into packets for the link, one after another
 * in out: a 2-byte little-endian length n + 1, AMR_CMR_NONE, the n-byte
 * frame. Stops before a packet that would not fit cap. The bytes written. */
int amr_encode_block(AMRContext *ctx, const uint8_t *pcm, int bytes, uint8_t *out, int cap);
