// The viewer's media source: one RTSP session from DESCRIBE to TEARDOWN,
// delivering the depayloaded frames of the streams the viewer can play.
//
// A session thread opens the source, reads frames until it is told to stop,
// and closes it. Every wait inside (connect, DESCRIBE, reads) watches the
// caller's stop flag, so a stop is honoured within a few tens of
// milliseconds whatever the camera does. The source itself is used from one
// thread; only the stop flag is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct x509_st; /* OpenSSL's X509 */

namespace vidora
{

/* How RTP reaches us. */
enum class RtspTransport {
    udp,       /* RTP over UDP, RTSP on its own TCP connection */
    tcp,       /* RTP interleaved in the RTSP connection */
    http,      /* RTSP and RTP tunnelled in HTTP on the tunnel port */
    https,     /* the HTTP tunnel carried over TLS */
    multicast, /* RTP received by multicast */
};

/* How the camera's certificate is judged on the HTTPS tunnel. */
enum class TlsVerify {
    system, /* against the system's trust store (the default) */
    pinned, /* only the configured certificate or fingerprint is accepted */
    none,   /* no check at all: only when the user explicitly asked for it */
};

struct RtspOptions {
    std::string url; /* rtsp://[user-info@]host[:port]/path[?query] */
    RtspTransport transport = RtspTransport::udp;
    int tunnel_port = 0; /* port of the HTTP or HTTPS tunnel; 0: the URL's port */
    std::string user, password;
    int read_timeout_ms = 15000; /* a single wait for the server's answer */
    TlsVerify tls_verify = TlsVerify::system;
    /* With TlsVerify::pinned: a PEM certificate (text, or the path of a PEM
     * file) or a SHA-256 fingerprint of the certificate's DER form, in hex
     * with or without colons. */
    std::string tls_pin;
    int latency_ms = 200; /* how long a gap in the RTP sequence is waited for */
};

/* A pinned certificate as the user gives it (RtspOptions::tls_pin, the
 * talk-back's pin), made ready to compare with what the camera presents:
 * the PEM text of a certificate given as text or as the path of a PEM file,
 * or else the SHA-256 fingerprint. Both fields are empty when the text is
 * neither. */
struct TlsPin {
    std::string pem;    /* the certificate's PEM text */
    std::string sha256; /* 64 lower-case hex digits, no separators */
};
TlsPin tls_pin_load(const std::string &pin);
/* A certificate as DER bytes (empty for none). */
std::vector<uint8_t> tls_cert_der(x509_st *cert);
/* The certificate a pin's PEM holds, as DER; empty when it holds none. */
std::vector<uint8_t> tls_pin_der(const TlsPin &pin);
/* Whether a certificate (DER) is the one pinned: the same certificate as
 * the PEM, or the one whose SHA-256 is the fingerprint. The one check of
 * every TLS connection the viewer makes under a pin. */
bool tls_pin_matches(const TlsPin &pin, const std::vector<uint8_t> &der);

enum class RtspMedia { video, audio };

/* One stream the source delivers: what the SDP says about it. */
struct RtspTrack {
    RtspMedia media = RtspMedia::video;
    std::string codec; /* encoding name from the SDP: "H264", "MP4V-ES", ... */
    int clock_rate = 0;
    /* The SDP's format parameters ("sprop-parameter-sets", "config", ...). */
    std::map<std::string, std::string> params;
};

struct RtspFrame {
    RtspMedia media = RtspMedia::video;
    std::string codec;
    /* H.264: one access unit in byte-stream form (start codes); MPEG-4: one
     * VOP with any configuration headers before it; JPEG: one complete JPEG
     * file; PCMU: µ-law bytes; G726-32: the codes as the camera packs them,
     * first code in the high bits; MPEG4-GENERIC: one raw AAC frame. */
    std::vector<uint8_t> data;
    /* Presentation time from the camera's RTP timestamps, counted from the
     * session's start; -1 unknown. */
    int64_t time_us = -1;
    bool key = false; /* a picture decodable on its own (always true for audio) */
    /* When the source had it whole (out of its depayloader), microseconds
     * of the monotonic clock; -1 unknown. */
    int64_t received_us = -1;
};

enum class RtspError {
    none,
    stopped,   /* the stop flag was set */
    timeout,   /* the server did not answer within the read time-out */
    refused,   /* no connection (refused, unreachable, closed) */
    auth,      /* the server refused our credentials */
    tls,       /* TLS failed or the certificate was not accepted */
    not_found, /* the server has no such stream */
    no_media,  /* the stream offers nothing this viewer plays */
    protocol,  /* anything else the server did wrong */
    bad_url,   /* the URL or the options are unusable */
};

const char *rtsp_error_name(RtspError e);

class RtspSource
{
  public:
    virtual ~RtspSource() = default;

    /* Connects, DESCRIBEs, SETs UP every stream the viewer plays and PLAYs.
     * Returns 0, or -1 with error() and error_text() set. stop may be null;
     * it must outlive the source. */
    virtual int open(const RtspOptions &opt, const std::atomic<bool> *stop) = 0;

    /* Waits up to wait_ms for the next frame of any stream. 1: a frame;
     * 0: none yet; -1: the session ended (error(): stopped, timeout,
     * protocol...). */
    virtual int read(RtspFrame *frame, int wait_ms) = 0;

    /* Sends TEARDOWN when a session runs and releases everything; safe to
     * call twice and without open. Returns within a bounded time. */
    virtual void close() = 0;

    /* The streams of the open session, in SDP order. */
    virtual const std::vector<RtspTrack> &tracks() const = 0;

    /* Sends the camera an OPTIONS on the session's RTSP connection, for a
     * camera that ends a multicast session whose connection stays silent.
     * Returns at once; from the thread that reads. */
    virtual void keep_alive() {}

    virtual RtspError error() const = 0;
    virtual std::string error_text() const = 0;

    /* RTP payload bytes dropped because a frame grew past what any picture
     * the viewer shows can take (or an AAC access unit past what its size
     * field can say), without its end in sight. */
    virtual uint64_t oversized_bytes_dropped() const { return 0; }
};

/* The most payload one video frame may gather before the end of the frame
 * (its RTP marker packet). */
constexpr size_t kRtspFrameByteLimit = 16u << 20;
/* The most payload the fragments of one AAC access unit may gather before
 * its last fragment (the marker packet). */
constexpr size_t kRtspAuByteLimit = 128u << 10;

/* The real source (GStreamer's rtspsrc and the depayloaders). */
std::unique_ptr<RtspSource> rtsp_source_create();

/* The formats the viewer plays: only these streams are set up. */
bool rtsp_codec_supported(const std::string &codec);

/* Whether a depayloaded frame can be decoded on its own (an H.264 IDR, an
 * MPEG-4 I-VOP, any JPEG or audio frame). */
bool rtsp_frame_is_key(const std::string &codec, const uint8_t *data, size_t n);

/* A source that replays fixture frames, for the tests of the session code.
 * open() fails with open_error when that is set; read() hands out the frames
 * in order, then returns -1 with end_error (stopped when none was set).
 * The options of the last open and the number of opens and closes stay for
 * the test to check. */
class FakeRtspSource : public RtspSource
{
  public:
    std::vector<RtspTrack> fixture_tracks;
    std::vector<RtspFrame> fixture_frames;
    RtspError open_error = RtspError::none;
    RtspError end_error = RtspError::none;

    RtspOptions last_options;
    int opens = 0, closes = 0;
    std::atomic<int> keep_alives{0};

    int open(const RtspOptions &opt, const std::atomic<bool> *stop) override;
    int read(RtspFrame *frame, int wait_ms) override;
    void close() override;
    const std::vector<RtspTrack> &tracks() const override { return tracks_; }
    void keep_alive() override { keep_alives++; }
    RtspError error() const override { return error_; }
    std::string error_text() const override { return rtsp_error_name(error_); }

  private:
    const std::atomic<bool> *stop_ = nullptr;
    std::vector<RtspTrack> tracks_;
    size_t next_ = 0;
    bool open_ = false;
    RtspError error_ = RtspError::none;
};

/* Fixture files: the tracks and frames a real source delivered, to replay
 * with FakeRtspSource. 0 or -1. */
int rtsp_fixture_save(const std::string &path, const std::vector<RtspTrack> &tracks,
                      const std::vector<RtspFrame> &frames);
int rtsp_fixture_load(const std::string &path, std::vector<RtspTrack> *tracks,
                      std::vector<RtspFrame> *frames);

} // namespace vidora
