/*
 * ITU-T G.726 ADPCM at 16, 24, 32 and 40 kbit/s, integer arithmetic only.
 *
 * Block names in the comments (LOG, QUAN, RECONST, UPA2, ...) are those of
 * G.726 section 4 "Computational details"; the encoder runs the decoder's
 * adaptation on every code it emits so that both sides stay in step.
 */
#include <g72x/g72x.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

/* Tables of one rate. Magnitude tables are indexed by |I|, the code with
 * its sign bit removed (negative codes are ones' complements). */
struct g726_rate {
    int bit_rate;
    int code_size;
    int levels;             /* number of quantiser decision levels */
    const short *decision;  /* QUAN: |I| = count of levels <= DLN */
    const short *dqln;      /* RECONST: log2 of the normalised |DQ| */
    const short *w;         /* FUNCTW: scale-factor multipliers */
    const unsigned char *f; /* FUNCTF: speed-control weights */
};

namespace
{

/* "-infinity" of the inverse quantiser: with any scale factor added it stays
 * negative, which RECONST turns into a zero difference. */
constexpr short NEG_INF = -2048;

constexpr short decision16[] = {261};
constexpr short dqln16[] = {116, 365};
constexpr short w16[] = {-22, 439};
constexpr unsigned char f16[] = {0, 7};

constexpr short decision24[] = {8, 218, 331};
constexpr short dqln24[] = {NEG_INF, 135, 273, 373};
constexpr short w24[] = {-4, 30, 137, 582};
constexpr unsigned char f24[] = {0, 1, 2, 7};

constexpr short decision32[] = {-124, 80, 178, 246, 300, 349, 400};
constexpr short dqln32[] = {NEG_INF, 4, 135, 213, 273, 323, 373, 425};
constexpr short w32[] = {-12, 18, 41, 64, 112, 198, 355, 1122};
constexpr unsigned char f32[] = {0, 0, 0, 1, 1, 1, 3, 7};

constexpr short decision40[] = {-122, -16, 68,  139, 198, 250, 298, 339,
                                378,  413, 445, 475, 502, 528, 553};
constexpr short dqln40[] = {NEG_INF, -66, 28,  104, 169, 224, 274, 318,
                            358,     395, 429, 459, 488, 514, 539, 566};
constexpr short w40[] = {14, 14, 24, 39, 40, 41, 58, 100, 141, 179, 219, 280, 358, 440, 529, 696};
constexpr unsigned char f40[] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 3, 4, 5, 6, 6};

#define COUNT(a) static_cast<int>(sizeof(a) / sizeof((a)[0]))

const g726_rate rates[] = {
    {16000, 2, COUNT(decision16), decision16, dqln16, w16, f16},
    {24000, 3, COUNT(decision24), decision24, dqln24, w24, f24},
    {32000, 4, COUNT(decision32), decision32, dqln32, w32, f32},
    {40000, 5, COUNT(decision40), decision40, dqln40, w40, f40},
};

/* Number of significant bits of v >= 0 (0 for 0). */
inline int bit_length(unsigned v)
{
#if defined(__GNUC__) || defined(__clang__)
    return v ? 32 - __builtin_clz(v) : 0;
#else
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
#endif
}

/* The recommendation computes in 16-bit two's complement words; a sum that
 * leaves the word wraps. */
inline int word16(int v)
{
    return static_cast<int16_t>(static_cast<uint16_t>(v));
}

/* FLOATA / FLOATB: a 15-bit magnitude into exponent and a 6-bit mantissa
 * with its leading one (32 stands for zero). */
inline g726_float to_float(int negative, unsigned mag)
{
    g726_float f;
    int exp = bit_length(mag);
    f.sign = static_cast<unsigned char>(negative);
    f.exp = static_cast<unsigned char>(exp);
    f.mant = static_cast<unsigned char>(mag ? (mag << 6) >> exp : 32);
    return f;
}

/* FMULT: a predictor coefficient (16-bit word of A1, A2, B1..B6) times a
 * history value in floating-point form. The coefficient's magnitude is taken
 * on 13 bits, the product's on 15; the result is a 16-bit word. */
inline int fmult(int an, const g726_float &h)
{
    const int ans = an < 0;
    const unsigned anmag = static_cast<unsigned>(ans ? -(an >> 2) : an >> 2) & 8191;
    const int anexp = bit_length(anmag);
    const int anmant = anmag ? static_cast<int>((anmag << 6) >> anexp) : 32;
    const int wexp = anexp + h.exp;
    const int wmant = (anmant * h.mant + 48) >> 4;
    const int wmag =
        wexp > 26 ? ((wmant << 7) << (wexp - 26)) & 32767 : (wmant << 7) >> (26 - wexp);
    return (ans ^ h.sign) ? -wmag : wmag;
}

/* ACCUM: signal estimate SE and its zero-predictor part SEZ, both halves of
 * 16-bit sums. */
void predict(g726_state *st)
{
    int sezi = 0;
    for (int i = 0; i < 6; i++)
        sezi = word16(sezi + fmult(st->b[i], st->dq[i]));
    int sei = word16(sezi + fmult(st->a[0], st->sr[0]) + fmult(st->a[1], st->sr[1]));
    st->sez = sezi >> 1;
    st->se = sei >> 1;
}

/* MIX with LIMA: the scale factor of the next sample, between the slow one
 * (its integer part, YL >> 6) and the fast one, by the speed control AL. The
 * product is truncated in magnitude. */
int mix(const g726_state *st)
{
    const int al = st->ap >= 256 ? 64 : st->ap >> 2;
    const int yl = st->yl >> 6;
    const int dif = st->yu - yl;
    const int prodm = ((dif < 0 ? -dif : dif) * al) >> 6;
    return yl + (dif < 0 ? -prodm : prodm);
}

/* Decoder half, run by both directions on one code (sections 4.2.3 to
 * 4.2.7). Returns the reconstructed signal SR (a 16-bit word on a 14-bit
 * scale). */
int adapt(g726_state *st, int code)
{
    const g726_rate *r = st->rate;
    const int k = st->code_size;
    const int mask = (1 << k) - 1;
    const int dqs = (code >> (k - 1)) & 1;
    const int mag_index = dqs ? (~code & mask) : code;

    /* RECONST, ADDA, ANTILOG: DQL on 12 bits; a negative one is a zero
     * difference. DQ is sign and 15-bit magnitude. */
    const int dql = (r->dqln[mag_index] + (st->y >> 2)) & 4095;
    const int dqmag = (dql & 2048) ? 0 : ((128 + (dql & 127)) << 7) >> (14 - ((dql >> 7) & 15));
    const int dq = dqs ? -dqmag : dqmag;

    /* ADDB, ADDC. */
    const int sr = word16(st->se + dq);
    const int dqsez = word16(st->sez + dq);
    const int pk0 = dqsez < 0;
    const int sigpk = dqsez == 0;

    /* TRANS: a large difference while a tone is detected is a transition. */
    const int ylint = st->yl >> 15;
    const int ylfrac = (st->yl >> 10) & 31;
    const int thr2 = ylint > 9 ? 31 << 10 : (32 + ylfrac) << ylint;
    const int dqthr = (thr2 + (thr2 >> 1)) >> 1;
    const int tr = st->td && dqmag > dqthr;

    /* UPA2, LIMC. */
    const int pks1 = pk0 ^ st->pk[0];
    const int pks2 = pk0 ^ st->pk[1];
    int a2t = st->a[1] - (st->a[1] >> 7);
    if (!sigpk) {
        const int fa1 = 4 * std::clamp(st->a[0], -8191, 8191);
        a2t += ((pks2 ? -16384 : 16384) + (pks1 ? fa1 : -fa1)) >> 7;
    }
    const int a2p = std::clamp(word16(a2t), -12288, 12288);

    /* UPA1, LIMD. */
    int a1t = st->a[0] - (st->a[0] >> 8);
    if (!sigpk)
        a1t += pks1 ? -192 : 192;
    const int a1ul = 15360 - a2p;
    const int a1p = std::clamp(word16(a1t), -a1ul, a1ul);

    /* TONE on A2P. */
    const int tdp = a2p < -11776;

    /* UPB: sign agreement of DQ with each past DQ (a zero DQ only leaks);
     * the leak is 2^-9 at 40 kbit/s and 2^-8 at the other rates. */
    const int leak = k == 5 ? 9 : 8;
    int bp[6];
    for (int i = 0; i < 6; i++) {
        int ugb = dqmag ? ((dqs ^ st->dq[i].sign) ? -128 : 128) : 0;
        bp[i] = word16(st->b[i] + ugb - (st->b[i] >> leak));
    }

    /* TRIGB: a transition resets the predictor and the tone detector. */
    st->a[0] = tr ? 0 : a1p;
    st->a[1] = tr ? 0 : a2p;
    for (int i = 0; i < 6; i++)
        st->b[i] = tr ? 0 : bp[i];
    st->td = tr ? 0 : tdp;

    /* FUNCTW, FILTD, LIMB, FILTE: fast and slow scale factors. */
    const int yu = std::clamp(st->y + ((r->w[mag_index] * 32 - st->y) >> 5), 544, 5120);
    st->yl += yu + ((-st->yl) >> 6);
    st->yu = yu;

    /* FUNCTF, FILTA, FILTB: short- and long-term averages. */
    const int fi = r->f[mag_index];
    st->dms += ((fi << 9) - st->dms) >> 5;
    st->dml += ((fi << 11) - st->dml) >> 7;

    /* SUBTC, FILTC, TRIGA: speed control. */
    int dif = (st->dms << 2) - st->dml;
    if (dif < 0)
        dif = -dif;
    const int ax = (st->y >= 1536 && dif < (st->dml >> 3) && !tdp) ? 0 : 1;
    const int app = st->ap + (((ax << 9) - st->ap) >> 4);
    st->ap = tr ? 256 : app;

    /* DELAY: histories. DQ keeps the sign of its code even when zero. */
    st->pk[1] = st->pk[0];
    st->pk[0] = pk0;
    st->sr[1] = st->sr[0];
    st->sr[0] = to_float(sr < 0, static_cast<unsigned>(sr < 0 ? -sr : sr) & 32767);
    for (int i = 5; i > 0; i--)
        st->dq[i] = st->dq[i - 1];
    st->dq[0] = to_float(dqs, static_cast<unsigned>(dqmag));

    st->y = mix(st);
    predict(st);
    return sr;
}

/* Reconstructed 14-bit signal to a 16-bit sample, saturating rather than
 * wrapping into noise. */
inline int to_pcm16(int sr)
{
    return std::clamp(sr * 4, -32768, 32767);
}

inline int read_le16(const unsigned char *p)
{
    return static_cast<int16_t>(p[0] | (p[1] << 8));
}

inline void write_le16(unsigned char *p, int v)
{
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

} // namespace

extern "C" {

int g726_setup(g726_state *state, int bit_rate)
{
    const g726_rate *rate = nullptr;
    for (const g726_rate &r : rates)
        if (r.bit_rate == bit_rate)
            rate = &r;
    if (!rate) {
        fputs("[G726] unsupported bit-rate\n", stderr);
        return -1;
    }
    std::memset(state, 0, sizeof(*state));
    state->code_size = rate->code_size;
    state->rate = rate;
    /* Reset values of section 4: histories hold +0 (mantissa 32), the
     * previous signs are positive, the scale factors at their minimum. */
    for (g726_float &f : state->sr)
        f.mant = 32;
    for (g726_float &f : state->dq)
        f.mant = 32;
    state->yu = 544;
    state->yl = 34816;
    state->y = 544;
    return 0;
}

int g726_encode_sample(g726_state *st, int sample, int *reconstructed)
{
    const int k = st->code_size;
    /* EXPAND, SUBTA: 16-bit to 14-bit (truncating toward zero), minus SE. */
    int d = word16(sample / 4 - st->se);

    /* LOG: |D| in 4.7 fixed-point log2. */
    unsigned dmag = d < 0 ? -static_cast<unsigned>(d) : static_cast<unsigned>(d);
    int exp = dmag ? bit_length(dmag) - 1 : 0;
    int dl = (exp << 7) + (static_cast<int>((dmag << 7) >> exp) & 127);

    /* SUBTB, QUAN. */
    int dln = dl - (st->y >> 2);
    const g726_rate *r = st->rate;
    int i = 0;
    while (i < r->levels && r->decision[i] <= dln)
        i++;
    if (d < 0)
        i = ~i;
    else if (i == 0 && k != 2)
        i = ~0; /* a positive zero is sent as the all-ones code */
    int code = i & ((1 << k) - 1);

    int sr = adapt(st, code);
    if (reconstructed)
        *reconstructed = to_pcm16(sr);
    return code;
}

int g726_decode_sample(g726_state *st, int code)
{
    return to_pcm16(adapt(st, code & ((1 << st->code_size) - 1)));
}

int g726_encode_block(g726_state *st, const void *pcm, int byte_count, unsigned char *out)
{
    const unsigned char *in = static_cast<const unsigned char *>(pcm);
    const int k = st->code_size;
    int n = 0;
    for (int s = 0; s + 1 < byte_count; s += 2) {
        int code = g726_encode_sample(st, read_le16(in + s), nullptr);
        st->bit_acc = (st->bit_acc << k) | static_cast<unsigned>(code);
        st->bit_count += k;
        if (st->bit_count >= 8) {
            st->bit_count -= 8;
            out[n++] = static_cast<unsigned char>(st->bit_acc >> st->bit_count);
            st->bit_acc &= (1u << st->bit_count) - 1;
        }
    }
    return n;
}

int g726_encode_flush(g726_state *st, unsigned char *out)
{
    if (st->bit_count == 0)
        return 0;
    out[0] = static_cast<unsigned char>(st->bit_acc << (8 - st->bit_count));
    st->bit_acc = 0;
    st->bit_count = 0;
    return 1;
}

int g726_decode_block(g726_state *st, const unsigned char *codes, int byte_count, void *out)
{
    unsigned char *o = static_cast<unsigned char *>(out);
    const int k = st->code_size;
    unsigned acc = 0;
    int bits = 0;
    int pos = 0;
    int n = 0;
    for (;;) {
        while (bits < k) {
            if (pos >= byte_count)
                return n;
            acc = (acc << 8) | codes[pos++];
            bits += 8;
        }
        bits -= k;
        int code = static_cast<int>(acc >> bits) & ((1 << k) - 1);
        acc &= (1u << bits) - 1;
        write_le16(o + 2 * n, to_pcm16(adapt(st, code)));
        n++;
    }
}

void g726_release(g726_state *state)
{
    (void)state;
}

} // extern "C"
