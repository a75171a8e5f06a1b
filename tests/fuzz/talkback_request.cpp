// The talk-back's request as a page's values shape it: AudioTransmitURL
// (scheme, host, port), AudioCGI, the user name, the password and
// AudioFormat, each as hostile as a script may make it. Input: the five
// texts, separated by zero bytes.
//
// The header is either refused (empty) or exactly the request's six line
// ends, no longer than 1023 bytes, with credentials that OpenSSL's base64
// decoder gives back unchanged: no value can add a header line or a request
// of its own.
#include <vidora/audio_transmit.h>

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace vidora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> field(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0 && field.size() < 5)
            field.emplace_back();
        else
            field.back().push_back(static_cast<char>(data[i]));
    }
    field.resize(5);

    TalkbackTarget t;
    TalkbackUrl(field[0], &t);
    if (t.port < 1 || t.port > 65535)
        __builtin_trap();
    t.cgi = field[1];
    t.user = field[2];
    t.password = field[3];
    t.format = field[4];
    const std::string header = TalkbackPost(t);
    if (header.empty())
        return 0;

    if (header.size() > 1023 || header.compare(0, 12, "POST /audio/") != 0 || header.size() < 4 ||
        header.compare(header.size() - 4, 4, "\r\n\r\n") != 0)
        __builtin_trap();
    size_t line_ends = 0;
    for (size_t i = 0; i < header.size(); i++) {
        if (header[i] == '\n' && (i == 0 || header[i - 1] != '\r'))
            __builtin_trap(); // a bare line feed
        if (header[i] == '\r' && (i + 1 == header.size() || header[i + 1] != '\n'))
            __builtin_trap(); // a bare carriage return
        line_ends += header[i] == '\n';
    }
    if (line_ends != 6)
        __builtin_trap();

    const std::string key = "\r\nAuthorization: Basic ";
    const size_t at = header.find(key);
    if (at == std::string::npos)
        __builtin_trap();
    const std::string b64 = header.substr(at + key.size(), header.size() - 4 - at - key.size());
    std::vector<unsigned char> plain(b64.size() + 3);
    const int n = EVP_DecodeBlock(plain.data(), reinterpret_cast<const unsigned char *>(b64.data()),
                                  static_cast<int>(b64.size()));
    if (n < 0)
        __builtin_trap();
    // EVP_DecodeBlock counts the padding's bytes as zeros.
    size_t len = static_cast<size_t>(n);
    len -= b64.size() >= 1 && b64[b64.size() - 1] == '=';
    len -= b64.size() >= 2 && b64[b64.size() - 2] == '=';
    if (std::string(plain.begin(), plain.begin() + static_cast<long>(len)) !=
        t.user + ":" + t.password)
        __builtin_trap();
    return 0;
}
