// Talk-back: the PC's microphone to the camera's loudspeaker. MicRecorder
// captures the default wave-input device into a ring of 50 ms slots;
// AudioTransmitter opens one connection to the camera's web server (TLS
// for https), posts one request header and then streams the encoded
// microphone as the request body until it is stopped or fails.
//
// Three threads meet here: the UI thread starts and stops, the sender
// thread streams, the device's thread fills the ring. The ring is single
// producer (the device) and single consumer (the sender); the indices are
// atomics, each written by one side.
#pragma once

#include <cambase/base.h>
#include <pcwin/winmm.h>
#include <vidora_rtsp/rtsp_source.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

struct ssl_st;
struct ssl_ctx_st;

namespace vidora
{

class CVexorCtrl;

class MicRecorder
{
  public:
    static constexpr int kSlots = 100;       // five seconds
    static constexpr int kSlotBytes = 800;   // 400 samples, 50 ms
    static constexpr int kDeviceBuffers = 2; // handed to the device in turn

    MicRecorder();
    ~MicRecorder() { Stop(); }
    MicRecorder(const MicRecorder &) = delete;
    MicRecorder &operator=(const MicRecorder &) = delete;

    // 0 when recording (or already recording); 1 no device, 2 the device
    // did not open, 3 a buffer could not be prepared, 4 not queued,
    // 999 recording did not start.
    int Start();
    // 0, or 1 to 3 for a failing reset, stop or unprepare, 999 a failing
    // close. Returns within a bounded time even when the device has gone
    // silent.
    int Stop();
    // The oldest slot not yet read (kSlotBytes bytes of 16-bit PCM), or
    // nullptr when the ring is empty.
    const uint8_t *ReadNext();
    // Frees the slot ReadNext gave.
    void Advance();

  private:
    static void WaveInProc(pcwin::HANDLE dev, pcwin::UINT msg, uintptr_t instance, uintptr_t param1,
                           uintptr_t param2);
    void OnData(pcwin::WAVEHDR *hdr);

    pcwin::WAVEFORMATEX format_;
    pcwin::HWAVEIN device_ = 0;
    pcwin::WAVEHDR headers_[kDeviceBuffers];
    uint8_t buffers_[kDeviceBuffers][kSlotBytes];
    uint8_t ring_[kSlots][kSlotBytes];
    std::atomic<int> readIndex_{0};  // the sender
    std::atomic<int> writeIndex_{0}; // the device's callback
    int fill_ = 0;                   // the device's callback: bytes in the write slot
    std::atomic<bool> running_{false};
    std::atomic<bool> bufferInFlight_{false}; // cleared when the device returns one while stopping
};

// Where and how to talk.
struct TalkbackTarget {
    std::string host;
    int port = 80;
    bool tls = false;
    TlsVerify tlsVerify = TlsVerify::system;
    std::string tlsPin; // with TlsVerify::pinned: PEM (text or file) or SHA-256 fingerprint
    std::string user, password;
    std::string format; // AudioFormat
    std::string cgi;    // AudioCGI
};

// Host, port and TLS from AudioTransmitURL: TLS for an "https://" URL; a
// URL without a usable port uses 443 with TLS, 80 without.
void TalkbackUrl(const std::string &url, TalkbackTarget *t);

// The request header of an upload; empty when the CGI path or the
// credentials would make a header that is not one (a line break, a space
// or another control character in the path; a header over 1023 bytes).
std::string TalkbackPost(const TalkbackTarget &t);

// What AudioFormat selects: content type and the encoded size of a slot.
struct TalkbackEncoding {
    const char *contentType;
    int bitRate; // G.726; 0: G.711 µ-law
    int slotBytes;
};
const TalkbackEncoding &TalkbackEncodingFor(const std::string &audioFormat);

class AudioTransmitter
{
  public:
    // running: the control's word that AudioUpload reads.
    AudioTransmitter(CVexorCtrl &owner, std::atomic<int32_t> &running);
    ~AudioTransmitter() { Stop(); }
    AudioTransmitter(const AudioTransmitter &) = delete;
    AudioTransmitter &operator=(const AudioTransmitter &) = delete;

    // Connects and starts the sender thread; nothing while one streams.
    // Failures to connect or to set up TLS are reported (1024).
    void Start(const TalkbackTarget &target);
    // Ends the upload quietly; returns within about a second whatever the
    // network does. Returns 0.
    int Stop();

    // How long a send may make no progress before the upload is given up.
    int stallLimitMs = 10000;

  private:
    void SenderThread();
    // 0 sent; -2 the connection failed; n > 0 bytes left unsent after the
    // stall limit; -3 stopped meanwhile.
    int SendAll(const void *data, size_t len);
    bool Connect(const TalkbackTarget &t);
    bool StartTls(const TalkbackTarget &t);
    void CloseConnection();

    CVexorCtrl &owner_;
    std::atomic<int32_t> &running_;
    TalkbackTarget target_;
    cam::UniqueFd socket_;
    ssl_ctx_st *sslCtx_ = nullptr;
    ssl_st *ssl_ = nullptr;
    std::thread sender_;
    MicRecorder mic_;
};

} // namespace vidora
