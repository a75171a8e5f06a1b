/*
 * g72x: encode raw 16-bit little-endian mono PCM to G.711 µ-law or G.726, or
 * decode back, file to file ("-" is standard input or output).
 *
 *   g72x encode|decode ulaw|16000|24000|32000|40000 INPUT OUTPUT
 */
#include <g72x/g72x.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <cambase/base.h>

namespace
{

/* Whole codes at every rate: a multiple of 2, 3 and 5 bytes. */
constexpr int CODE_CHUNK = 3840;
// 3200 bytes is 1600 whole samples, an even count, so full encode reads never split a sample.
constexpr int PCM_CHUNK = 3200;

struct FileCloser {
    void operator()(FILE *f) const
    {
        // Standard input and output stand behind "-" and are left open.
        if (f && f != stdin && f != stdout)
            fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

void usage()
{
    fputs("usage: g72x encode|decode ulaw|16000|24000|32000|40000 INPUT OUTPUT\n"
          "  raw 16-bit little-endian mono PCM at 8000 samples/s; \"-\" is stdin/stdout\n",
          stderr);
}

File open_file(const char *path, bool for_write)
{
    if (std::strcmp(path, "-") == 0)
        return File(for_write ? stdout : stdin);
    FILE *f = fopen(path, for_write ? "wb" : "rb");
    // A null File is returned after the message; main then exits with 1.
    if (!f)
        fprintf(stderr, "g72x: cannot open %s: %s\n", path, strerror(errno));
    return File(f);
}

bool write_all(FILE *f, const unsigned char *buf, size_t n)
{
    // Zero bytes counts as written without calling fwrite.
    return n == 0 || fwrite(buf, 1, n, f) == n;
}

/* Reads up to want bytes, stopping short only at end of input. */
size_t read_chunk(FILE *f, unsigned char *buf, size_t want)
{
    size_t got = 0;
    while (got < want) {
        // fread returns 0 at end of input or on error; run checks ferror after the loop.
        size_t n = fread(buf + got, 1, want - got, f);
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

// Returns -1 on any failure; st is set up and released only for G.726.
int run(bool encode, bool ulaw, int bit_rate, FILE *in, FILE *out)
{
    g726_state st;
    if (!ulaw && g726_setup(&st, bit_rate) < 0)
        return -1;

    unsigned char inbuf[CODE_CHUNK];
    // Decoding at 16 kbit/s is the largest output: 3840 bytes * 4 samples * 2 bytes.
    unsigned char outbuf[CODE_CHUNK * 8]; /* 16 kbit/s: four samples per byte */
    const size_t want = encode ? PCM_CHUNK : CODE_CHUNK;
    size_t carry = 0; /* an odd PCM byte waiting for its partner */
    for (;;) {
        // A carried byte already sits in inbuf[0], so reading starts after it and the total stays
        // at or below want.
        size_t got = read_chunk(in, inbuf + carry, want - carry) + carry;
        if (got == 0)
            break;
        int produced;
        if (encode) {
            // For example, got = 3199 encodes 3198 bytes and carries 1. read_chunk comes up short
            // only at end of input, so a carry arises only in the last round.
            int even = static_cast<int>(got & ~static_cast<size_t>(1));
            produced = ulaw ? ulaw_encode_block(inbuf, even, outbuf)
                            : g726_encode_block(&st, inbuf, even, outbuf);
            carry = got - static_cast<size_t>(even);
            if (carry)
                inbuf[0] = inbuf[even];
        } else {
            produced = ulaw ? ulaw_decode_block(inbuf, static_cast<int>(got), outbuf)
                            : 2 * g726_decode_block(&st, inbuf, static_cast<int>(got), outbuf);
        }
        if (!write_all(out, outbuf, static_cast<size_t>(produced)))
            return -1;
        // A short read means end of input, which saves one more read.
        if (got < want)
            break;
    }
    if (ferror(in)) {
        fputs("g72x: read error\n", stderr);
        return -1;
    }
    // The carried byte is never encoded; this is only a warning, and the exit status stays 0.
    if (carry)
        fputs("g72x: ignoring a trailing odd byte\n", stderr);
    if (encode && !ulaw) {
        // Emits the remaining bits of a partial code byte.
        int n = g726_encode_flush(&st, outbuf);
        if (!write_all(out, outbuf, static_cast<size_t>(n)))
            return -1;
    }
    if (!ulaw)
        g726_release(&st);
    // Buffered write errors show up only here, so a failed flush also fails the run.
    if (fflush(out) != 0)
        return -1;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Exit status 2 is used for bad command lines and 1 for file or coding failures.
    if (argc != 5) {
        usage();
        return 2;
    }
    std::string op = argv[1];
    std::string codec = argv[2];
    if (op != "encode" && op != "decode") {
        usage();
        return 2;
    }
    bool ulaw = codec == "ulaw";
    int bit_rate = 0;
    if (!ulaw) {
        auto v = cam_parse_int(codec, 1, 1000000);
        if (!v) {
            usage();
            return 2;
        }
        bit_rate = static_cast<int>(*v);
        g726_state probe;
        // The rate is checked before any file is opened, so a bad rate never creates or truncates
        // OUTPUT.
        if (g726_setup(&probe, bit_rate) < 0)
            return 2;
    }

    File in = open_file(argv[3], false);
    if (!in)
        return 1;
    // Opened after the input, so a missing input leaves OUTPUT untouched.
    File out = open_file(argv[4], true);
    if (!out)
        return 1;
    if (run(op == "encode", ulaw, bit_rate, in.get(), out.get()) < 0) {
        fprintf(stderr, "g72x: %s failed\n", op.c_str());
        return 1;
    }
    return 0;
}
