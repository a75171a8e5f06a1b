// Talk-back: what the camera receives for each AudioFormat from a WAV
// microphone (the header, the byte rate, a body that decodes to the tone),
// and how an upload ends when the camera stalls, closes or is not there.
#include "vidora_fixture.h"

#include <vidora/audio_transmit.h>

#include <cambase/base.h>
#include <cam_test/tone.h>
#include <cam_test/util.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace vidora_test;
using namespace vidora;
using cam_test::wait_until;
using SteadyClock = std::chrono::steady_clock;

namespace
{

// The tone is both written into the microphone's WAV and looked for in what the camera decodes.
constexpr double kToneHz = 1000;

// The camera's receiving end: accepts connections and takes what is sent,
// the way a test asks.
class Sink
{
  public:
    enum class Mode {
        readAll,  // reads until the viewer closes
        stall,    // reads the header, then nothing more
        closeNow, // reads the header and closes
    };

    // The thread starts only after the socket listens, so port() is valid once the constructor
    // returns.
    explicit Sink(Mode mode) : mode_(mode)
    {
        // Stalled, a small window, so the viewer's sends stop soon.
        fd_ = cam_test::listen_loopback(&port_, 4, mode == Mode::stall ? 2048 : 0);
        if (fd_ < 0)
            ADD_FAILURE() << "sink cannot listen";
        thread_ = std::thread([this] { run(); });
    }
    // run polls with a 20 ms timeout, so it sees stop_ soon and the join waits no longer than
    // that; the listening socket is closed after the thread has ended.
    ~Sink()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }

    int port() const { return port_; }
    int connections() const { return connections_.load(); }
    bool closedByViewer() const { return closedByViewer_.load(); }
    // Returns a copy under the lock, because run appends from its own thread.
    std::string received()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return data_;
    }

  private:
    // Serves one connection at a time; any other connection is counted and closed at once.
    void run()
    {
        int c = -1;
        while (!stop_) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {c, POLLIN, 0}};
            // In stall and closeNow modes reading ends once the header is in; unread data then
            // fills the small window and the viewer's sends block. While c is -1, p[1] is left out
            // by the count given to poll.
            const bool reading = c >= 0 && (mode_ == Mode::readAll || !headerSeen());
            if (poll(p, reading ? 2 : 1, 20) <= 0)
                continue;
            if (p[0].revents & POLLIN) {
                int n = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (n >= 0 && c < 0) {
                    c = n;
                    connections_++;
                } else if (n >= 0) {
                    connections_++;
                    close(n);
                }
            }
            // POLLHUP is taken too, so a viewer that closed is seen through a recv that returns 0.
            if (reading && (p[1].revents & (POLLIN | POLLHUP))) {
                char buf[4096];
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) {
                    closedByViewer_ = true;
                    close(c);
                    c = -1;
                    continue;
                }
                std::lock_guard<std::mutex> lk(mu_);
                data_.append(buf, static_cast<size_t>(n));
            }
            // closeNow hangs up as soon as the header has arrived, before any body is read.
            if (c >= 0 && mode_ == Mode::closeNow && headerSeen()) {
                close(c);
                c = -1;
            }
        }
        if (c >= 0)
            close(c);
    }
    bool headerSeen()
    {
        std::lock_guard<std::mutex> lk(mu_);
        // The blank line ending the HTTP header marks it complete.
        return data_.find("\r\n\r\n") != std::string::npos;
    }

    Mode mode_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<bool> closedByViewer_{false};
    std::mutex mu_;
    std::string data_;
};

// Writes a mono 16-bit PCM WAV at 8000 Hz. For 1.5 s, n is 12000 samples and the data is 24000
// bytes, so the RIFF size is 24036; the byte rate is 8000 * 2 = 16000 and the block align is 2.
void write_tone_wav(const std::string &path, double seconds)
{
    const auto n = static_cast<uint32_t>(8000 * seconds);
    std::string b = "RIFF";
    // All WAV fields are little-endian.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            b += static_cast<char>(v >> (8 * i));
    };
    auto u16 = [&](uint16_t v) {
        b += static_cast<char>(v & 0xFF);
        b += static_cast<char>(v >> 8);
    };
    u32(36 + 2 * n);
    b += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(8000);
    u32(16000);
    u16(2);
    u16(16);
    b += "data";
    u32(2 * n);
    // A sine at an amplitude of 10000 out of 32767.
    for (uint32_t i = 0; i < n; i++)
        u16(static_cast<uint16_t>(
            static_cast<int16_t>(10000 * std::sin(2 * M_PI * kToneHz * i / 8000))));
    cam_test::write_file(path, b);
}

// The body as ffmpeg decodes it: 16-bit samples at 8000 Hz.
std::vector<int16_t> decode(const std::string &root, const std::string &body,
                            const std::vector<std::string> &input)
{
    cam_test::write_file(root + "/body.bin", body);
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    // The format options go before -i, where ffmpeg applies them to the input that follows.
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-i", root + "/body.bin", "-f", "s16le", "-ac", "1", "-ar", "8000",
                             root + "/pcm.raw"});
    SpawnResult r = spawn(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return cam_test::samples_of(cam_test::read_file(root + "/pcm.raw"));
}

class Talkback : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The microphone is pointed at the WAV file before the control is made.
        mic_ = root_.path("/mic.wav");
        write_tone_wav(mic_, 1.5);
        ASSERT_TRUE(pcwin::SetWaveInDevice("wav:" + mic_));
        e_ = std::make_unique<Embedded>();
        // Keeps the code of each OnError event, its first argument, for wait_error.
        e_->ctrl->AddEventSink([this](const EventDef &ev, const std::vector<Variant> &a) {
            if (ev.name == std::string("OnError") && !a.empty())
                errors_.push_back(a[0].i4());
        });
        e_->put("MediaUsername", Variant::Str("user"));
        e_->put("MediaPassword", Variant::Str("pass"));
    }
    void TearDown() override
    {
        e_.reset();
        // Leaves no microphone set for the next test.
        pcwin::SetWaveInDevice("none");
    }

    void start(int port, const std::string &format = "basic")
    {
        e_->put("AudioTransmitURL", Variant::Str("http://127.0.0.1:" + std::to_string(port) + "/"));
        e_->put("AudioFormat", Variant::Str(format));
        Variant r;
        // AudioTransmitStart answers 0 when the upload has started.
        ASSERT_EQ(e_->call("AudioTransmitStart", {}, &r), S_OK);
        EXPECT_EQ(r.i4(), 0);
    }
    bool uploading() { return e_->get("AudioUpload").boolVal() != 0; }
    // Pumps the window's messages until an error is reported.
    bool wait_error(int code, int ms)
    {
        // Returns false if the code has not been seen within ms milliseconds.
        return wait_until(
            [&] {
                PumpPending();
                return std::find(errors_.begin(), errors_.end(), code) != errors_.end();
            },
            ms);
    }

    cam_test::TempRoot root_;
    std::string mic_;
    std::unique_ptr<Embedded> e_;
    std::vector<int32_t> errors_;
};

} // namespace

// slotBytes is what 50 ms of the format takes: G.711 at 8000 bytes/s gives 400, G.726 at 4 bits
// gives 4000 bytes/s and 200, at 3 bits 3000 bytes/s and 150. auth is the Basic credential the
// header must carry for the user and password of the case.
TEST_F(Talkback, EachFormatSendsItsHeaderRateAndTheTone)
{
    const struct {
        const char *format, *contentType;
        size_t slotBytes;
        std::vector<std::string> decoder;
        const char *user, *password, *auth;
    } cases[] = {
        {"basic",
         "audio/basic",
         400,
         {"-f", "mulaw", "-ar", "8000", "-ac", "1"},
         "user",
         "pass",
         "dXNlcjpwYXNz"},
        // The format is matched exactly: lower case is G.711.
        {"32kadpcm",
         "audio/basic",
         400,
         {"-f", "mulaw", "-ar", "8000", "-ac", "1"},
         "",
         "",
         "Og=="},
        {"32KADPCM",
         "audio/32KADPCM",
         200,
         {"-f", "g726", "-code_size", "4", "-ar", "8000"},
         "user",
         "pass",
         "dXNlcjpwYXNz"},
        {"G723",
         "audio/G723",
         150,
         {"-f", "g726", "-code_size", "3", "-ar", "8000"},
         "user",
         "pass",
         "dXNlcjpwYXNz"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        errors_.clear();
        // A fresh sink for each case, so received holds only that case's upload.
        Sink sink(Sink::Mode::readAll);
        e_->put("MediaUsername", Variant::Str(c.user));
        e_->put("MediaPassword", Variant::Str(c.password));
        start(sink.port(), c.format);
        EXPECT_TRUE(uploading());
        // The microphone's 1.5 s run out; a second later the upload ends.
        ASSERT_TRUE(wait_error(1033, 20000));
        EXPECT_FALSE(uploading());
        // Waiting for the viewer to close makes sure the whole body has been read.
        ASSERT_TRUE(wait_until([&] { return sink.closedByViewer(); }));

        std::string got = sink.received();
        // The header is expected byte for byte, the Host line included.
        const std::string header = std::string("POST /audio/transmit.cgi HTTP/1.1\r\n") +
                                   "Host: 127.0.0.1:" + std::to_string(sink.port()) +
                                   "\r\nCache-Control: no-cache\r\nContent-Type: " + c.contentType +
                                   "\r\nAuthorization: Basic " + c.auth + "\r\n\r\n";
        ASSERT_EQ(got.substr(0, header.size()), header);
        const std::string body = got.substr(header.size());
        // 1.5 s of microphone is 30 slots of 50 ms.
        EXPECT_EQ(body.size(), 30 * c.slotBytes);
        std::vector<int16_t> pcm = decode(root_.dir(), body, c.decoder);
        // At least 11000 of the 12000 samples that 1.5 s makes must come back.
        EXPECT_GE(pcm.size(), 11000u);
        // Most of the decoded energy must lie at the tone's frequency.
        EXPECT_GE(cam_test::energy_at(pcm, kToneHz), 0.95);
    }
}

TEST_F(Talkback, ASecondStartWhileStreamingChangesNothing)
{
    Sink sink(Sink::Mode::readAll);
    start(sink.port());
    start(sink.port());
    // More than 1000 bytes shows the stream is under way before the connections are counted.
    ASSERT_TRUE(wait_until([&] { return sink.received().size() > 1000; }));
    EXPECT_EQ(sink.connections(), 1);
    auto t0 = SteadyClock::now();
    Variant r;
    ASSERT_EQ(e_->call("AudioTransmitStop", {}, &r), S_OK);
    // Stop must return within a second.
    EXPECT_LT(SteadyClock::now() - t0, std::chrono::seconds(1));
    EXPECT_FALSE(uploading());
    PumpPending();
    EXPECT_TRUE(errors_.empty()); // a stop is quiet
    EXPECT_TRUE(wait_until([&] { return sink.closedByViewer(); }));
}

TEST_F(Talkback, ACameraThatStopsReadingEndsTheUploadWith1034)
{
    // A tone source takes the place of the WAV file.
    ASSERT_TRUE(pcwin::SetWaveInDevice("tone:1000"));
    Sink sink(Sink::Mode::stall);
    auto t0 = SteadyClock::now();
    start(sink.port());
    ASSERT_TRUE(wait_error(1034, 20000));
    // The stall must be noticed and reported within 12 s.
    EXPECT_LT(SteadyClock::now() - t0, std::chrono::seconds(12));
    EXPECT_FALSE(uploading());
}

TEST_F(Talkback, StopDuringAStallReturnsWithinASecond)
{
    ASSERT_TRUE(pcwin::SetWaveInDevice("tone:1000"));
    Sink sink(Sink::Mode::stall);
    start(sink.port());
    // Long enough for the small window to fill: the sender waits on it.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(uploading());
    auto t0 = SteadyClock::now();
    // Stop is called while the sender waits on the full window.
    e_->call("AudioTransmitStop", {});
    EXPECT_LT(SteadyClock::now() - t0, std::chrono::seconds(1));
    EXPECT_FALSE(uploading());
    PumpPending();
    EXPECT_TRUE(errors_.empty());
}

TEST_F(Talkback, HowAnUploadEndsWithoutACamera)
{
    {
        SCOPED_TRACE("the camera closes");
        Sink sink(Sink::Mode::closeNow);
        // A camera that closes after the header ends the upload with 1033.
        start(sink.port());
        EXPECT_TRUE(wait_error(1033, 10000));
        EXPECT_FALSE(uploading());
    }
    {
        SCOPED_TRACE("nobody listens");
        errors_.clear();
        // free_port gives a port nobody listens on, so the connection is refused: 1024.
        int port = cam_test::free_port();
        start(port);
        EXPECT_TRUE(wait_error(1024, 5000));
        EXPECT_FALSE(uploading());
    }
    {
        SCOPED_TRACE("no microphone");
        errors_.clear();
        ASSERT_TRUE(pcwin::SetWaveInDevice("none"));
        Sink sink(Sink::Mode::readAll);
        start(sink.port());
        EXPECT_TRUE(wait_error(1033, 10000));
        // With no microphone the header still goes out before the upload ends with 1033.
        EXPECT_NE(sink.received().find("\r\n\r\n"), std::string::npos); // the header went out
    }
    {
        SCOPED_TRACE("a CGI path that would split the header");
        errors_.clear();
        Sink sink(Sink::Mode::readAll);
        // A CGI holding CR LF would add a header line of its own; the upload is refused before
        // connecting, and without an error event.
        e_->ctrl->audioCGI = "transmit.cgi HTTP/1.1\r\nX-Injected: 1";
        start(sink.port());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(sink.connections(), 0);
        EXPECT_FALSE(uploading());
        PumpPending();
        EXPECT_TRUE(errors_.empty());
    }
}

namespace
{

// A camera's receiving end over TLS, with a certificate of its own: takes
// one connection and reads everything sent until the viewer closes, or
// (hangUp) hangs up without a word once the header is in.
class TlsSink
{
  public:
    // Certificate and key are PEM files; failures are recorded but the constructor goes on.
    TlsSink(const std::string &cert, const std::string &key, bool hangUp = false) : hangUp_(hangUp)
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
        fd_ = cam_test::listen_loopback(&port_, 2);
        EXPECT_GE(fd_, 0);
        thread_ = std::thread([this] { run(); });
    }
    ~TlsSink()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    std::string received()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return data_;
    }

  private:
    void run()
    {
        // The viewer may hang up while this end still writes (a TLS 1.3
        // server sends its session tickets after the handshake): the write
        // then fails with EPIPE instead of killing the test. Only this
        // thread blocks the signal; the viewer's own sends must do without.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // Waits for one connection, polling in 20 ms steps so stop_ is seen.
        pollfd p{fd_, POLLIN, 0};
        while (!stop_ && poll(&p, 1, 20) <= 0) {
        }
        if (stop_)
            return;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        // If the handshake fails, as with a refused certificate, nothing is read and received
        // stays empty.
        bool open = SSL_accept(ssl) == 1;
        while (!stop_ && open) {
            pollfd q{c, POLLIN, 0};
            // Data OpenSSL has already decrypted does not show on the socket, so SSL_has_pending
            // is checked before polling.
            if (!SSL_has_pending(ssl) && poll(&q, 1, 20) <= 0)
                continue;
            char buf[4096];
            const int n = SSL_read(ssl, buf, sizeof buf);
            open = n > 0;
            std::lock_guard<std::mutex> lk(mu_);
            // A read that ends the connection appends nothing.
            data_.append(buf, static_cast<size_t>(std::max(n, 0)));
            // hangUp breaks out here, and the connection is freed and closed without a TLS close.
            if (hangUp_ && data_.find("\r\n\r\n") != std::string::npos)
                break;
        }
        SSL_free(ssl);
        close(c);
    }

    bool hangUp_;
    SSL_CTX *ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string data_;
};

} // namespace

// Over https the camera's certificate is judged as on the video's HTTPS
// tunnel: a self-signed one is refused unless the user pinned it.
TEST_F(Talkback, HttpsChecksTheCamerasCertificate)
{
    const std::string cert = root_.path("/cert.pem"), key = root_.path("/key.pem");
    SpawnResult g =
        spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
               "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(g.status, 0) << g.err;
    auto url = [](int port) { return "https://127.0.0.1:" + std::to_string(port) + "/"; };
    {
        SCOPED_TRACE("not trusted");
        TlsSink sink(cert, key);
        e_->put("AudioTransmitURL", Variant::Str(url(sink.port())));
        e_->call("AudioTransmitStart", {});
        EXPECT_TRUE(wait_error(1024, 15000));
        EXPECT_FALSE(uploading());
        // The handshake is refused, so the camera gets no byte: error 1024.
        EXPECT_EQ(sink.received(), "");
    }
    {
        SCOPED_TRACE("pinned");
        errors_.clear();
        // Pins the certificate under HttpsCertificate in the user's registry key.
        ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, kRegistryKey, "HttpsCertificate", cert),
                  ERROR_SUCCESS);
        TlsSink sink(cert, key);
        e_->put("AudioTransmitURL", Variant::Str(url(sink.port())));
        e_->call("AudioTransmitStart", {});
        EXPECT_TRUE(uploading());
        ASSERT_TRUE(wait_error(1033, 20000)); // the microphone ran dry
        std::string got;
        // 6000 bytes is 30 slots of 200; the header brings the total above that.
        EXPECT_TRUE(wait_until([&] { return (got = sink.received()).size() >= 6000; }));
        const size_t end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << got;
        EXPECT_EQ(got.compare(0, 23, "POST /audio/transmit.cg"), 0);
        // The page left AudioFormat at its default, 32 kbit/s G.726.
        EXPECT_NE(got.find("Content-Type: audio/32KADPCM\r\n"), std::string::npos);
        // The body is 1.5 s of 32 kbit/s G.726: 30 slots of 200 bytes.
        EXPECT_EQ(got.size() - end - 4, 30u * 200);
    }
    {
        // The system trusts the camera's certificate (OpenSSL's store is
        // SSL_CERT_FILE for this process): without a pin that is enough;
        // pinned to another certificate, the pin alone decides and refuses.
        SCOPED_TRACE("trusted by the system, pinned to another");
        const std::string other = root_.path("/other.pem"), otherKey = root_.path("/other.key");
        ASSERT_EQ(spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", otherKey, "-out",
                         other, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                         "subjectAltName=IP:127.0.0.1"})
                      .status,
                  0);
        // OpenSSL's default store now trusts the camera's certificate; it is unset at the end, so
        // later tests do not trust it.
        setenv("SSL_CERT_FILE", cert.c_str(), 1);
        // First no pin, then a pin to a different certificate.
        for (const std::string &pin : {std::string(), other}) {
            errors_.clear();
            ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, kRegistryKey, "HttpsCertificate", pin),
                      ERROR_SUCCESS);
            TlsSink sink(cert, key);
            e_->put("AudioTransmitURL", Variant::Str(url(sink.port())));
            e_->call("AudioTransmitStart", {});
            if (pin.empty()) {
                EXPECT_TRUE(uploading());
                EXPECT_TRUE(wait_until([&] { return sink.received().size() >= 100; }));
                // Stopped before the sink goes out of scope.
                e_->call("AudioTransmitStop", {});
            } else {
                EXPECT_TRUE(wait_error(1024, 15000));
                EXPECT_FALSE(uploading());
                EXPECT_EQ(sink.received(), "");
            }
        }
        unsetenv("SSL_CERT_FILE");
    }
}

// A camera that hangs up on a TLS upload ends it with 1033, as on plain
// TCP: the next write finds the connection reset instead of killing the
// host with SIGPIPE (whose disposition the control leaves alone).
TEST_F(Talkback, ATlsCameraThatHangsUpEndsTheUploadWith1033)
{
    // signal returns the previous disposition: SIGPIPE starts at its default, which would end the
    // process.
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    const std::string cert = root_.path("/cert.pem"), key = root_.path("/key.pem");
    SpawnResult g =
        spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
               "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(g.status, 0) << g.err;
    ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, kRegistryKey, "HttpsCertificate", cert),
              ERROR_SUCCESS);
    // This sink hangs up once the header is in.
    TlsSink sink(cert, key, true);
    // The scheme is matched regardless of case.
    e_->put("AudioTransmitURL",
            Variant::Str("HTTPS://127.0.0.1:" + std::to_string(sink.port()) + "/"));
    e_->call("AudioTransmitStart", {});
    EXPECT_TRUE(uploading());
    EXPECT_TRUE(wait_error(1033, 20000));
    EXPECT_FALSE(uploading());
    // The header arrived before the hang-up.
    EXPECT_NE(sink.received().find("\r\n\r\n"), std::string::npos);
    // Still the default afterwards, so the control did not change it.
    EXPECT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
}

TEST(TalkbackPost, UrlsPortsAndHostLine)
{
    const struct {
        const char *url;
        bool tls;
        int port;
    } urls[] = {
        {"http://camera/", false, 80},          {"http://camera:8080/", false, 8080},
        {"https://camera/", true, 443},         {"https://camera:443", true, 443},
        {"https://camera:4443/x", true, 4443},  {"https://camera:x/", true, 443},
        {"HTTPS://camera/", true, 443},         {"hTtPs://camera:4443/x", true, 4443},
        {"http://camera/https://x", false, 80},
    };
    // TalkbackUrl takes the default port of the scheme when none is given or when the port is not
    // a number; the scheme is matched in any case, and https appearing later in the path does not
    // count.
    for (const auto &u : urls) {
        TalkbackTarget t;
        TalkbackUrl(u.url, &t);
        EXPECT_EQ(t.host, "camera") << u.url;
        EXPECT_EQ(t.tls, u.tls) << u.url;
        EXPECT_EQ(t.port, u.port) << u.url;
    }

    TalkbackTarget t;
    t.host = "camera";
    t.cgi = "transmit.cgi";
    t.format = "G723";
    const struct {
        bool tls;
        int port;
        const char *hostLine;
    } cases[] = {
        {false, 80, "Host: camera\r\n"},
        {true, 443, "Host: camera\r\n"},
        {true, 80, "Host: camera:80\r\n"},
        {false, 8080, "Host: camera:8080\r\n"},
    };
    // The port is left out of the Host line only when it is the scheme's default: 80 for http, 443
    // for https; https on 80 keeps it.
    for (const auto &c : cases) {
        t.tls = c.tls;
        t.port = c.port;
        std::string h = TalkbackPost(t);
        EXPECT_NE(h.find(c.hostLine), std::string::npos) << h;
    }
    // An IPv6 host is put in brackets.
    t.host = "fe80::1";
    t.port = 80;
    EXPECT_NE(TalkbackPost(t).find("Host: [fe80::1]\r\n"), std::string::npos);
    t.host = "camera";
    // A 1000-character password makes the header too long, and TalkbackPost returns an empty
    // string.
    t.password = std::string(1000, 'p');
    EXPECT_EQ(TalkbackPost(t), ""); // longer than a header may be
}
