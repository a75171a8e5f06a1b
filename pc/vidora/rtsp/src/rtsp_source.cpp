// What every RtspSource shares: the format table, key-frame detection, the
// pinned certificate, the fake source for tests and its fixture files.
#include <vidora_rtsp/rtsp_source.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace vidora
{

// Maps each RtspError to a sentence for display; a value outside the listed cases falls out of the
// switch to "unknown error".
const char *rtsp_error_name(RtspError e)
{
    switch (e) {
    case RtspError::none:
        return "no error";
    case RtspError::stopped:
        return "stopped";
    case RtspError::timeout:
        return "the server did not answer in time";
    case RtspError::refused:
        return "no connection to the server";
    case RtspError::auth:
        return "the server refused the credentials";
    case RtspError::tls:
        return "TLS failed or the certificate was not accepted";
    case RtspError::not_found:
        return "no such stream";
    case RtspError::no_media:
        return "the stream offers no format this viewer plays";
    case RtspError::protocol:
        return "the server broke the protocol";
    case RtspError::bad_url:
        return "unusable URL or options";
    }
    return "unknown error";
}

// Accepts a pin as PEM text, as the path of a regular file holding PEM, or as a SHA-256
// fingerprint; at most one of pem and sha256 is set, and neither when the input fits no form.
TlsPin tls_pin_load(const std::string &pin)
{
    static const char kPemBegin[] = "-----BEGIN";
    TlsPin out;
    std::string pem = pin;
    struct stat st;
    // A file is read only when the text holds no PEM marker and names a regular file; if that file
    // has no marker either, the fingerprint parse below still works on the original text, since it
    // walks pin, not pem.
    if (pem.find(kPemBegin) == std::string::npos && stat(pem.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
        std::ifstream f(pem, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        pem = ss.str();
    }
    if (pem.find(kPemBegin) != std::string::npos) {
        out.pem = pem;
        return out;
    }
    // A fingerprint as tools print it: any case, bytes apart by colons or spaces.
    std::string hex;
    for (char c : pin) {
        if (c == ':' || c == ' ')
            continue;
        hex += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    // Exactly 64 hex digits are needed, e.g. 32 pairs like "AB:cd" become 64 lowercase digits;
    // anything else leaves the pin empty, which tls_pin_matches never matches.
    if (hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos)
        out.sha256 = hex;
    return out;
}

// Encodes in two passes: a call with a null output only returns the length, the second writes into
// a buffer of that size; a null certificate or a failed encoding gives an empty vector.
std::vector<uint8_t> tls_cert_der(X509 *cert)
{
    const int n = cert ? i2d_X509(cert, nullptr) : 0;
    if (n <= 0)
        return {};
    std::vector<uint8_t> der(static_cast<size_t>(n));
    // i2d_X509 advances the pointer it is given past what it writes, so a local copy is passed.
    unsigned char *p = der.data();
    i2d_X509(cert, &p);
    return der;
}

std::vector<uint8_t> tls_pin_der(const TlsPin &pin)
{
    if (pin.pem.empty())
        return {};
    // Only the first certificate in the PEM text is decoded; a failure at any step leaves cert
    // null and the result empty.
    BIO *bio = BIO_new_mem_buf(pin.pem.data(), static_cast<int>(pin.pem.size()));
    X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    std::vector<uint8_t> der = tls_cert_der(cert);
    X509_free(cert);
    return der;
}

// A PEM pin must equal the presented certificate's DER byte for byte; otherwise the lowercase hex
// SHA-256 of the DER must equal the stored fingerprint. An empty certificate, or a pin with
// neither form, never matches.
bool tls_pin_matches(const TlsPin &pin, const std::vector<uint8_t> &der)
{
    if (der.empty())
        return false;
    // With a PEM set the fingerprint is not consulted, even when the PEM fails to decode.
    if (!pin.pem.empty()) {
        const std::vector<uint8_t> pinned = tls_pin_der(pin);
        return !pinned.empty() && pinned == der;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (pin.sha256.empty() || !EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr))
        return false;
    static const char hex[] = "0123456789abcdef";
    std::string fingerprint;
    // Each digest byte becomes two hex digits, high nibble first: 0x3f gives "3f", the same
    // lowercase form tls_pin_load stores.
    for (unsigned int i = 0; i < n; i++) {
        fingerprint += hex[md[i] >> 4];
        fingerprint += hex[md[i] & 15];
    }
    return fingerprint == pin.sha256;
}

// Exact, case-sensitive match against the same six encoding names the GStreamer source has
// depayloaders for.
bool rtsp_codec_supported(const std::string &codec)
{
    static const char *const kCodecs[] = {"H264",    "MP4V-ES", "JPEG",
                                          "G726-32", "PCMU",    "MPEG4-GENERIC"};
    for (const char *c : kCodecs)
        if (codec == c)
            return true;
    return false;
}

bool rtsp_frame_is_key(const std::string &codec, const uint8_t *data, size_t n)
{
    // Any start code 00 00 01 followed by a NAL header of type 5 marks a key frame, e.g. header
    // 0x65 & 0x1f = 5; the bound i + 3 < n keeps the header byte inside the buffer, and a
    // four-byte start code is found by its last three bytes.
    if (codec == "H264") {
        /* An access unit holding an IDR slice. */
        for (size_t i = 0; i + 3 < n; i++)
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == 5)
                return true;
        return false;
    }
    // Only the first VOP start code decides: a following byte 0x3c gives 0x3c >> 6 = 0, an I-VOP;
    // 0x50 gives 1, not a key frame.
    if (codec == "MP4V-ES") {
        /* The VOP start code, then vop_coding_type in the top two bits: 0 is
         * an I-VOP. */
        for (size_t i = 0; i + 4 < n; i++)
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xb6)
                return (data[i + 4] >> 6) == 0;
        return false;
    }
    // Every other codec, JPEG and the audio ones included, counts each frame as a key frame.
    return true;
}

// Counts the call and keeps the options for tests to inspect, and resets the replay position so
// each open starts again from the first fixture frame; open_error, when set, makes it fail.
int FakeRtspSource::open(const RtspOptions &opt, const std::atomic<bool> *stop)
{
    opens++;
    last_options = opt;
    stop_ = stop;
    next_ = 0;
    // Cleared before the error check so a failed open exposes no tracks from an earlier session.
    tracks_.clear();
    if (open_error != RtspError::none) {
        error_ = open_error;
        open_ = false;
        return -1;
    }
    error_ = RtspError::none;
    tracks_ = fixture_tracks;
    open_ = true;
    return 0;
}

int FakeRtspSource::read(RtspFrame *frame, int wait_ms)
{
    if (!open_)
        return -1;
    // The stop flag is checked before frames, so a stopped source yields no more frames even with
    // some left; a closed source returns -1 without touching error_.
    if (stop_ && stop_->load()) {
        error_ = RtspError::stopped;
        return -1;
    }
    if (next_ < fixture_frames.size()) {
        *frame = fixture_frames[next_++];
        return 1;
    }
    // After the last frame, end_error makes the source fail as a dropped session would; without it
    // reads keep returning 0.
    if (end_error != RtspError::none) {
        error_ = end_error;
        return -1;
    }
    /* Nothing more to replay: behave like a silent camera. */
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, std::min(wait_ms, 10))));
    // The sleep above is clamped to 0..10 ms: a wait of 1000 sleeps 10, a negative one not at all,
    // keeping test loops fast.
    return 0;
}

// Counts only an open-to-closed change, so a second close or a close after a failed open is not
// counted.
void FakeRtspSource::close()
{
    if (open_)
        closes++;
    open_ = false;
}

/* Fixture file: "VRTSPFX1", then the tracks and the frames, every number
 * little-endian:
 *   u32 tracks; per track: u8 media, str codec, u32 clock rate,
 *                          u32 params, per param: str key, str value
 *   u32 frames; per frame: u8 media, str codec, i64 time_us, u8 key, blob data
 * where str and blob are a u32 length and that many bytes. */
namespace
{

const char kMagic[8] = {'V', 'R', 'T', 'S', 'P', 'F', 'X', '1'};

// Least significant byte first: 0x01020304 is written as 04 03 02 01.
void put_u32(std::string *out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out->push_back((char)(v >> (8 * i)));
}

void put_bytes(std::string *out, const void *p, size_t n)
{
    put_u32(out, (uint32_t)n);
    out->append((const char *)p, n);
}

// Cursor over the loaded bytes; once a read runs short, ok stays false and every later read
// returns zero or empty, so callers check ok once at the end.
struct Reader {
    const std::string &s;
    size_t pos = 0;
    bool ok = true;

    bool take(size_t n)
    {
        // Written as size - pos < n so a huge n read from the file cannot overflow a sum; pos
        // never passes size, so the subtraction cannot wrap.
        if (!ok || s.size() - pos < n)
            return ok = false;
        return true;
    }
    uint32_t u32()
    {
        if (!take(4))
            return 0;
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v |= (uint32_t)(uint8_t)s[pos + i] << (8 * i);
        pos += 4;
        return v;
    }
    uint8_t u8()
    {
        if (!take(1))
            return 0;
        return (uint8_t)s[pos++];
    }
    std::string bytes()
    {
        uint32_t n = u32();
        if (!take(n))
            return {};
        std::string v = s.substr(pos, n);
        pos += n;
        return v;
    }
};

} // namespace

int rtsp_fixture_save(const std::string &path, const std::vector<RtspTrack> &tracks,
                      const std::vector<RtspFrame> &frames)
{
    std::string out(kMagic, sizeof kMagic);
    put_u32(&out, (uint32_t)tracks.size());
    for (const RtspTrack &t : tracks) {
        out.push_back((char)t.media);
        put_bytes(&out, t.codec.data(), t.codec.size());
        put_u32(&out, (uint32_t)t.clock_rate);
        put_u32(&out, (uint32_t)t.params.size());
        for (const auto &[k, v] : t.params) {
            put_bytes(&out, k.data(), k.size());
            put_bytes(&out, v.data(), v.size());
        }
    }
    put_u32(&out, (uint32_t)frames.size());
    for (const RtspFrame &f : frames) {
        out.push_back((char)f.media);
        put_bytes(&out, f.codec.data(), f.codec.size());
        // The time goes through uint64_t so a negative value such as -1 keeps its bits: low word,
        // then high word.
        uint64_t t = (uint64_t)f.time_us;
        put_u32(&out, (uint32_t)t);
        put_u32(&out, (uint32_t)(t >> 32));
        out.push_back(f.key ? 1 : 0);
        put_bytes(&out, f.data.data(), f.data.size());
    }
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp)
        return -1;
    bool ok = fwrite(out.data(), 1, out.size(), fp) == out.size();
    // fclose runs in every case, and both it and the write must succeed for 0.
    return fclose(fp) == 0 && ok ? 0 : -1;
}

// Results are built in locals and moved out only after the whole file parses, so on -1 the outputs
// are left as they were.
int rtsp_fixture_load(const std::string &path, std::vector<RtspTrack> *tracks,
                      std::vector<RtspFrame> *frames)
{
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp)
        return -1;
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        s.append(buf, n);
    fclose(fp);
    if (s.size() < sizeof kMagic || memcmp(s.data(), kMagic, sizeof kMagic) != 0)
        return -1;
    Reader r{s, sizeof kMagic};
    std::vector<RtspTrack> ts;
    std::vector<RtspFrame> fs;
    uint32_t nt = r.u32();
    // The r.ok checks end the loops at the first short read, so a count read as 0xffffffff from a
    // cut file stops at once.
    for (uint32_t i = 0; i < nt && r.ok; i++) {
        RtspTrack t;
        // Any nonzero media byte reads as audio, zero as video.
        t.media = r.u8() ? RtspMedia::audio : RtspMedia::video;
        t.codec = r.bytes();
        t.clock_rate = (int)r.u32();
        uint32_t np = r.u32();
        for (uint32_t j = 0; j < np && r.ok; j++) {
            std::string k = r.bytes();
            // A repeated key keeps its last value.
            t.params[k] = r.bytes();
        }
        ts.push_back(std::move(t));
    }
    uint32_t nf = r.u32();
    for (uint32_t i = 0; i < nf && r.ok; i++) {
        RtspFrame f;
        f.media = r.u8() ? RtspMedia::audio : RtspMedia::video;
        f.codec = r.bytes();
        // lo and hi are 64-bit so the shift by 32 keeps the high word.
        uint64_t lo = r.u32(), hi = r.u32();
        f.time_us = (int64_t)(lo | hi << 32);
        f.key = r.u8() != 0;
        std::string d = r.bytes();
        f.data.assign(d.begin(), d.end());
        fs.push_back(std::move(f));
    }
    // Trailing bytes also reject the file: it must hold exactly what was parsed.
    if (!r.ok || r.pos != s.size())
        return -1;
    *tracks = std::move(ts);
    *frames = std::move(fs);
    return 0;
}

} // namespace vidora
