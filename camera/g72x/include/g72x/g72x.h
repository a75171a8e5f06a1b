/*
 * G.711 µ-law and G.726 ADPCM codecs shared by the media daemon (encoders)
 * and the viewer (encoders for talk-back, decoders for playback).
 *
 * Portable code with C linkage: no allocation, no system calls, no globals.
 * PCM is 16-bit signed little-endian mono at 8000 samples per second,
 * passed as bytes so that callers need not care about alignment.
 * G.726 codes are packed most significant bit first, the first sample's
 * code in the high bits of the first byte.
 */
#ifndef CAM_G72X_H
#define CAM_G72X_H

#ifdef __cplusplus
extern "C" {
#endif

/* A value in the 11-bit floating-point form of G.726 (sign, 4-bit exponent,
 * 6-bit mantissa) kept in the predictor histories. */
struct g726_float {
    unsigned char sign;
    unsigned char exp;
    unsigned char mant;
};

struct g726_rate;

/*
 * Adaptive state of one G.726 encoder or decoder (the layout is the same;
 * one state serves one direction only). Set up with g726_setup; it holds no
 * resources, so it may be copied, reset by calling g726_setup again, or
 * simply dropped.
 */
struct g726_state {
    int code_size;                /* bits per code: 2, 3, 4 or 5 */
    const struct g726_rate *rate; /* quantiser and adaptation tables */

    struct g726_float sr[2]; /* reconstructed signal, last two samples */
    struct g726_float dq[6]; /* quantised difference, last six samples */
    int a[2];                /* pole predictor coefficients (16-bit words) */
    int b[6];                /* zero predictor coefficients (16-bit words) */
    int pk[2];               /* sign bits (1 = negative) of the last two DQ + SEZ */

    int ap;  /* speed-control parameter */
    int yu;  /* fast (unlocked) scale factor */
    int yl;  /* slow (locked) scale factor */
    int dms; /* short-term average of the quantiser output */
    int dml; /* long-term average of the quantiser output */
    int td;  /* tone detected */

    int se;  /* signal estimate for the next sample */
    int sez; /* partial (zero predictor) estimate */
    int y;   /* scale factor for the next sample */

    /* Encoder bit packer: codes not yet written out. Kept per state so that
     * two encoders in one process never mix their bits. */
    unsigned int bit_acc;
    int bit_count;
};

/* Zero the state and select the tables of the rate (16000, 24000, 32000 or
 * 40000 bit/s). Returns 0, or -1 with "[G726] unsupported bit-rate\n" on
 * standard error for any other rate. */
int g726_setup(struct g726_state *state, int bit_rate);

/* Encode byte_count / 2 samples of PCM. Returns the number of code bytes
 * written to out: whole bytes only; bits that do not fill a byte stay in the
 * state and lead the next call's output. out must hold
 * (byte_count / 2 * code_size + 7) / 8 bytes. */
int g726_encode_block(struct g726_state *state, const void *pcm, int byte_count,
                      unsigned char *out);

/* Write out the bits still held by the encoder, padded with zero bits to a
 * whole byte. Returns the number of bytes written (0 or 1). For the end of a
 * stream whose length is not a whole number of bytes. */
int g726_encode_flush(struct g726_state *state, unsigned char *out);

/* One sample: returns its code and, when reconstructed is not null, stores
 * the signal the decoder will rebuild from that code (16-bit). */
int g726_encode_sample(struct g726_state *state, int sample, int *reconstructed);

/* One code: returns the decoded 16-bit sample. */
int g726_decode_sample(struct g726_state *state, int code);

/* Decode every whole code in byte_count bytes (trailing bits that do not
 * make a whole code are ignored; nothing is carried between calls). Writes
 * one 16-bit little-endian sample per code to out and returns the number of
 * samples written. */
int g726_decode_block(struct g726_state *state, const unsigned char *codes, int byte_count,
                      void *out);

/* Nothing is held inside the state; kept so that callers pair set-up and
 * release. */
void g726_release(struct g726_state *state);

/* G.711 µ-law: byte_count / 2 samples in, one code byte per sample out.
 * Returns byte_count / 2. */
int ulaw_encode_block(const void *pcm, int byte_count, unsigned char *out);

/* G.711 µ-law: count code bytes in, count 16-bit little-endian samples out.
 * Returns count * 2 (bytes written). */
int ulaw_decode_block(const unsigned char *codes, int count, void *out);

/* Single-sample forms, for tests and callers that interleave. */
unsigned char ulaw_encode_sample(int sample);
int ulaw_decode_sample(unsigned char code);

#ifdef __cplusplus
}
#endif

#endif
