// Talk-back upload. The body has no length: an HTTP client library would
// switch such a body to chunked coding, which the camera's CGI does not
// read, so the request goes out on a socket of our own (OpenSSL over it for
// https). Sends never block: each waits under poll in slices short enough
// for Stop to be seen, and a send that makes no progress for the stall
// limit gives the upload up.
#include <vidora/audio_transmit.h>
#include <vidora/vidora_ctrl.h>

#include <vidora_rtsp/rtsp_source.h>
#include <vidora_rtsp/rtsp_url.h>

#include <g72x/g72x.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vidora
{

using namespace pcwin;
using SteadyClock = std::chrono::steady_clock;

namespace
{

const char *const kNetworkError = "A network error occurred in audio module.";
const char *const kStreamError =
    "May be occupided by another client or your network setting for audio uploading.";
const char *const kUploadError = "Uploading audio streaming is fail.";

// How long connecting and the TLS handshake may take.
constexpr int kConnectLimitMs = 10000;
// A slice of waiting: Stop is seen within it.
constexpr int kPollSliceMs = 100;
// The socket's send buffer: a stalled camera is noticed after a fraction of
// a second of audio, not after the seconds a default buffer would hold.
constexpr int kSendBufferBytes = 2048;

constexpr TalkbackEncoding kEncodings[] = {
    {"audio/32KADPCM", 32000, 200},
    {"audio/G723", 24000, 150},
    {"audio/basic", 0, 400},
};

int64_t ms_since(SteadyClock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count();
}

std::string base64(const std::string &in)
{
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(in.data()),
                                  static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

bool is_ip_literal(const std::string &host)
{
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool has_control_or_space(const std::string &s)
{
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7F)
            return true;
    return false;
}

// Whether the camera's certificate is the one the user trusts: a PEM
// certificate (text, or the path of a file) or a SHA-256 fingerprint.
bool matches_pin(X509 *peer, const std::string &pinText)
{
    return peer && tls_pin_matches(tls_pin_load(pinText), tls_cert_der(peer));
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE when the
// camera has hung up; a control must not change its host's signal
// disposition, so TLS goes over a socket BIO whose writes say MSG_NOSIGNAL.
int nosignal_write(BIO *b, const char *buf, int len)
{
    int fd = -1;
    BIO_get_fd(b, &fd);
    errno = 0;
    const int n = static_cast<int>(send(fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL));
    BIO_clear_retry_flags(b);
    if (n <= 0 && BIO_sock_should_retry(n))
        BIO_set_retry_write(b);
    return n;
}

int nosignal_puts(BIO *b, const char *str)
{
    return nosignal_write(b, str, static_cast<int>(strlen(str)));
}

const BIO_METHOD *nosignal_socket_method()
{
    static BIO_METHOD *method = [] {
        const BIO_METHOD *sock = BIO_s_socket();
        BIO_METHOD *m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
        if (!m)
            return m;
        BIO_meth_set_write(m, nosignal_write);
        BIO_meth_set_puts(m, nosignal_puts);
        BIO_meth_set_read(m, BIO_meth_get_read(sock));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(sock));
        BIO_meth_set_create(m, BIO_meth_get_create(sock));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(sock));
        return m;
    }();
    return method;
}

// Waits up to ms for the socket to become ready for events; false on
// time-out or error.
bool wait_socket(int fd, short events, int ms)
{
    pollfd p{fd, events, 0};
    int r;
    do {
        r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

} // namespace

const TalkbackEncoding &TalkbackEncodingFor(const std::string &audioFormat)
{
    if (audioFormat == "32KADPCM")
        return kEncodings[0];
    if (audioFormat == "G723")
        return kEncodings[1];
    return kEncodings[2];
}

void TalkbackUrl(const std::string &url, TalkbackTarget *t)
{
    // Schemes are case-insensitive: "HTTPS://" is TLS too.
    t->tls = url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
    const int port = GetUrlPort(url.c_str());
    t->port = port > 0 ? port : t->tls ? 443 : 80;
    GetUrlHost(url.c_str(), &t->host);
}

std::string TalkbackPost(const TalkbackTarget &t)
{
    if (has_control_or_space(t.cgi) || has_control_or_space(t.host))
        return {};
    // The credentials travel base64-encoded, so any byte is safe in them.
    std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    if (t.port != (t.tls ? 443 : 80))
        host += ":" + std::to_string(t.port);
    std::string header = "POST /audio/" + t.cgi + " HTTP/1.1\r\nHost: " + host +
                         "\r\nCache-Control: no-cache\r\nContent-Type: " +
                         TalkbackEncodingFor(t.format).contentType + "\r\nAuthorization: Basic " +
                         base64(t.user + ":" + t.password) + "\r\n\r\n";
    if (header.size() > 1023)
        return {};
    return header;
}

// ---- the transmitter -----------------------------------------------------------------

AudioTransmitter::AudioTransmitter(CVexorCtrl &owner, std::atomic<int32_t> &running)
    : owner_(owner), running_(running)
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

void AudioTransmitter::Start(const TalkbackTarget &target)
{
    if (running_.load())
        return;
    // A sender that ended on an error has reported it; it is collected here.
    if (sender_.joinable())
        sender_.join();
    if (TalkbackPost(target).empty())
        return;
    target_ = target;
    if (!Connect(target_))
        return;
    if (target_.tls && !StartTls(target_)) {
        CloseConnection();
        owner_.ReportError(1024, kNetworkError);
        return;
    }
    // Set before the thread runs, so that a Stop right after this start
    // finds it and waits for the thread.
    running_ = 1;
    try {
        sender_ = std::thread(&AudioTransmitter::SenderThread, this);
    } catch (const std::system_error &) {
        running_ = 0;
        CloseConnection();
    }
}

// False when there is no connection; a host that resolves but does not
// answer is reported.
bool AudioTransmitter::Connect(const TalkbackTarget &t)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    const std::string port = std::to_string(t.port);
    if (t.host.empty() || getaddrinfo(t.host.c_str(), port.c_str(), &hints, &res) != 0 || !res)
        return false;
    socket_.reset(socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_) {
        freeaddrinfo(res);
        return false;
    }
    int size = kSendBufferBytes;
    setsockopt(socket_.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int r = connect(socket_.get(), res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    int err = r == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
        socklen_t len = sizeof err;
        if (!wait_socket(socket_.get(), POLLOUT, kConnectLimitMs) ||
            getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = err == EINPROGRESS ? ETIMEDOUT : err;
    }
    if (err != 0) {
        CloseConnection();
        owner_.ReportError(1024, kNetworkError);
        return false;
    }
    return true;
}

// The camera's certificate is judged as on the HTTPS tunnel of the video.
bool AudioTransmitter::StartTls(const TalkbackTarget &t)
{
    sslCtx_ = SSL_CTX_new(TLS_client_method());
    if (!sslCtx_)
        return false;
    SSL_CTX_set_min_proto_version(sslCtx_, TLS1_2_VERSION);
    if (t.tlsVerify == TlsVerify::system) {
        SSL_CTX_set_default_verify_paths(sslCtx_);
        SSL_CTX_set_verify(sslCtx_, SSL_VERIFY_PEER, nullptr);
    }
    ssl_ = SSL_new(sslCtx_);
    const BIO_METHOD *method = nosignal_socket_method();
    BIO *bio = ssl_ && method ? BIO_new(method) : nullptr;
    if (!bio)
        return false;
    BIO_set_fd(bio, socket_.get(), BIO_NOCLOSE);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!is_ip_literal(t.host))
        SSL_set_tlsext_host_name(ssl_, t.host.c_str());
    if (t.tlsVerify == TlsVerify::system) {
        if (is_ip_literal(t.host))
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), t.host.c_str());
        else
            SSL_set1_host(ssl_, t.host.c_str());
    }
    const auto start = SteadyClock::now();
    for (;;) {
        ERR_clear_error();
        const int r = SSL_connect(ssl_);
        if (r == 1)
            break;
        const int e = SSL_get_error(ssl_, r);
        const int64_t left = kConnectLimitMs - ms_since(start);
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || left <= 0 ||
            !wait_socket(socket_.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                         static_cast<int>(left)))
            return false;
    }
    if (t.tlsVerify == TlsVerify::pinned) {
        X509 *peer = SSL_get1_peer_certificate(ssl_);
        const bool ok = matches_pin(peer, t.tlsPin);
        X509_free(peer);
        if (!ok)
            return false;
    }
    return true;
}

void AudioTransmitter::CloseConnection()
{
    if (ssl_) {
        ERR_clear_error();
        SSL_shutdown(ssl_); // close_notify; no wait for the camera's
        SSL_free(ssl_);
    }
    ssl_ = nullptr;
    if (sslCtx_)
        SSL_CTX_free(sslCtx_);
    sslCtx_ = nullptr;
    if (socket_) {
        // What the camera sent and we never read (a TLS session ticket)
        // would make the close a reset, which may cost the camera the end
        // of the audio it has not read yet.
        char sink[4096];
        while (recv(socket_.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    socket_.reset();
}

int AudioTransmitter::SendAll(const void *data, size_t len)
{
    if (len == 0)
        return -1;
    const auto *p = static_cast<const char *>(data);
    const auto start = SteadyClock::now();
    size_t sent = 0;
    while (sent < len) {
        if (!running_.load())
            return -3;
        short wait = POLLOUT;
        ssize_t n;
        if (ssl_) {
            ERR_clear_error();
            const int r = SSL_write(ssl_, p + sent, static_cast<int>(len - sent));
            n = r;
            if (r <= 0) {
                const int e = SSL_get_error(ssl_, r);
                if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ)
                    return -2;
                wait = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                n = 0;
            }
        } else {
            n = send(socket_.get(), p + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return -2;
                n = 0;
            }
        }
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (ms_since(start) > stallLimitMs)
            return static_cast<int>(len - sent);
        wait_socket(socket_.get(), wait, kPollSliceMs);
    }
    return 0;
}

void AudioTransmitter::SenderThread()
{
    const TalkbackEncoding &enc = TalkbackEncodingFor(target_.format);
    g726_state g726{};
    if (enc.bitRate)
        g726_setup(&g726, enc.bitRate);
    const std::string header = TalkbackPost(target_);

    int result = SendAll(header.data(), header.size());
    if (result == -3) {
        result = 0;
    } else if (result != 0) {
        result = 1001;
    } else {
        mic_.Start(); // a missing microphone shows as no data below
        std::vector<uint8_t> encoded;
        int idle = 0;
        while (running_.load()) {
            const uint8_t *slot = mic_.ReadNext();
            if (!slot) {
                if (idle > 19) {
                    result = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                idle++;
                continue;
            }
            idle = 0;
            encoded.resize(std::max<size_t>(encoded.size(), MicRecorder::kSlotBytes));
            const int n =
                enc.bitRate
                    ? g726_encode_block(&g726, slot, MicRecorder::kSlotBytes, encoded.data())
                    : ulaw_encode_block(slot, MicRecorder::kSlotBytes, encoded.data());
            mic_.Advance();
            const int r = SendAll(encoded.data(), static_cast<size_t>(n));
            if (r != 0) {
                result = r == -3 ? 0 : r;
                break;
            }
        }
    }
    mic_.Stop();
    if (enc.bitRate)
        g726_release(&g726);
    CloseConnection();
    if (result == 0)
        return; // stopped
    running_ = 0;
    if (result < 0)
        owner_.ReportError(1033, kStreamError);
    else
        owner_.ReportError(1034, kUploadError);
}

int AudioTransmitter::Stop()
{
    running_ = 0;
    if (sender_.joinable())
        sender_.join();
    return 0;
}

// ---- the microphone ------------------------------------------------------------------

MicRecorder::MicRecorder()
{
    format_.wFormatTag = WAVE_FORMAT_PCM;
    format_.nChannels = 1;
    format_.nSamplesPerSec = 8000;
    format_.nAvgBytesPerSec = 16000;
    format_.nBlockAlign = 2;
    format_.wBitsPerSample = 16;
    format_.cbSize = 0;
}

int MicRecorder::Start()
{
    if (running_.load())
        return 0;
    running_ = true;
    int code = 0;
    int prepared = 0;
    if (waveInGetNumDevs() == 0) {
        code = 1;
    } else if (waveInOpen(&device_, WAVE_MAPPER, &format_, reinterpret_cast<uintptr_t>(&WaveInProc),
                          reinterpret_cast<uintptr_t>(this), CALLBACK_FUNCTION) != 0) {
        device_ = 0;
        code = 2;
    } else {
        readIndex_ = 0;
        writeIndex_ = 0;
        fill_ = 0;
        bufferInFlight_ = true;
        for (int i = 0; i < kDeviceBuffers && code == 0; i++) {
            headers_[i] = WAVEHDR{};
            memset(buffers_[i], 0, kSlotBytes);
            headers_[i].lpData = reinterpret_cast<char *>(buffers_[i]);
            headers_[i].dwBufferLength = kSlotBytes;
            if (waveInPrepareHeader(device_, &headers_[i], sizeof(WAVEHDR)) != 0)
                code = 3;
            else if (++prepared, waveInAddBuffer(device_, &headers_[i], sizeof(WAVEHDR)) != 0)
                code = 4;
        }
        if (code == 0 && waveInStart(device_) != 0)
            code = 999;
    }
    if (code != 0) {
        running_ = false;
        if (device_) {
            waveInReset(device_);
            for (int i = 0; i < prepared; i++)
                waveInUnprepareHeader(device_, &headers_[i], sizeof(WAVEHDR));
            waveInClose(device_);
            device_ = 0;
        }
    }
    return code;
}

void MicRecorder::WaveInProc(HANDLE, UINT msg, uintptr_t instance, uintptr_t param1, uintptr_t)
{
    if (msg == WIM_DATA)
        reinterpret_cast<MicRecorder *>(instance)->OnData(reinterpret_cast<WAVEHDR *>(param1));
}

// The device's thread: the recorded bytes go into the write slot; a full
// slot is handed to the reader unless the ring is full, in which case the
// newest slot is recorded over.
void MicRecorder::OnData(WAVEHDR *hdr)
{
    const auto *p = reinterpret_cast<const uint8_t *>(hdr->lpData);
    size_t left = hdr->dwBytesRecorded;
    while (left > 0) {
        const int w = writeIndex_.load(std::memory_order_relaxed);
        const size_t n = std::min(left, static_cast<size_t>(kSlotBytes - fill_));
        memcpy(ring_[w] + fill_, p, n);
        p += n;
        left -= n;
        fill_ += static_cast<int>(n);
        if (fill_ == kSlotBytes) {
            const int next = (w + 1) % kSlots;
            if (next != readIndex_.load(std::memory_order_acquire))
                writeIndex_.store(next, std::memory_order_release);
            fill_ = 0;
        }
    }
    if (running_.load())
        waveInAddBuffer(device_, hdr, sizeof(WAVEHDR));
    else
        bufferInFlight_ = false;
}

int MicRecorder::Stop()
{
    if (!running_.load())
        return 0;
    running_ = false;
    // The device hands back a buffer within a block's time; one that went
    // silent never does, so the wait is bounded.
    const auto start = SteadyClock::now();
    while (bufferInFlight_.load() && ms_since(start) < 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int code = 0;
    if (waveInReset(device_) != 0)
        code = 1;
    else if (waveInStop(device_) != 0)
        code = 2;
    // A callback that was already giving its buffer back when the flag
    // went down may have queued it again: reset once more and retry.
    MMRESULT closed = WAVERR_STILLPLAYING;
    bool unprepared = false;
    for (int attempt = 0; attempt < 3 && closed == WAVERR_STILLPLAYING; attempt++) {
        if (attempt > 0)
            waveInReset(device_);
        unprepared = true;
        for (WAVEHDR &h : headers_)
            unprepared = waveInUnprepareHeader(device_, &h, sizeof(WAVEHDR)) == 0 && unprepared;
        closed = waveInClose(device_);
    }
    if (code == 0 && !unprepared)
        code = 3;
    if (code == 0 && closed != 0)
        code = 999;
    device_ = 0;
    return code;
}

const uint8_t *MicRecorder::ReadNext()
{
    const int r = readIndex_.load(std::memory_order_relaxed);
    if (r == writeIndex_.load(std::memory_order_acquire))
        return nullptr;
    return ring_[r];
}

void MicRecorder::Advance()
{
    const int r = readIndex_.load(std::memory_order_relaxed);
    readIndex_.store((r + 1) % kSlots, std::memory_order_release);
}

} // namespace vidora
