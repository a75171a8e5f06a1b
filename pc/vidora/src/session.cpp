// The viewer's session: Play, the start and end of one connection, the
// session thread that runs the media source and feeds the decoder sinks, and
// the one-second timer that keeps the statistics, watches for a stream that
// went quiet and reconnects with another transport.
//
// Two threads meet here. The UI thread (scripting, window messages, the
// timer) fills SessionContext while no session thread runs and then only
// touches its atomics; the session thread owns the media source and the
// sinks from creation to teardown. Nothing of the session thread reaches the
// user directly: a connection that fails or goes quiet is noticed by the
// timer, which reports on the UI thread.
#include <vidora/decoder_sink.h>
#include <vidora_rtsp/rtsp_url.h>
#include <vidora/vidora_ctrl.h>

#include <cambase/base.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <strings.h>
#include <system_error>
#include <vector>

namespace vidora
{

namespace
{

// RTSPStream's values and the codes a session keeps of them.
struct StreamCodes {
    const char *name;
    int16_t tunnel, transport;
};
constexpr StreamCodes kStreams[] = {
    {"UDP", 0, 0}, {"TCP", 0, 1}, {"HTTP", 1, 1}, {"MULTICAST", 2, 2}, {"HTTPS", 3, 3},
};

const StreamCodes *find_stream(const std::string &name)
{
    for (const StreamCodes &s : kStreams)
        if (name == s.name)
            return &s;
    return nullptr;
}

// The transport a watchdog reconnection tries after a connection over
// `name` went quiet: UDP and multicast fall back to TCP, TCP and anything
// else to the HTTP tunnel; HTTPS stays, since a camera that wants TLS is not
// asked to drop it.
const char *fallback_stream(const std::string &name)
{
    if (name == "UDP" || name == "MULTICAST")
        return "TCP";
    if (name == "HTTPS")
        return "HTTPS";
    return "HTTP";
}

RtspTransport transport_of(int16_t tunnel, int16_t transport)
{
    if (tunnel == 2 && transport == 2)
        return RtspTransport::multicast;
    if (tunnel == 3 && transport == 3)
        return RtspTransport::https;
    if (tunnel == 1)
        return RtspTransport::http;
    if (tunnel == 0 && transport == 0)
        return RtspTransport::udp;
    return RtspTransport::tcp;
}

// The dotted IPv4 address of name, or name itself when it does not resolve
// (the source then tries it, and the watchdog reports the failure).
std::string resolve_host(const std::string &name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res)
        return name;
    char text[INET_ADDRSTRLEN] = "";
    const auto *sa = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
    std::string out = inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text) ? text : name;
    freeaddrinfo(res);
    return out;
}

void reset_statistics(StreamStatistics &s)
{
    s.framesLastSecond = 0;
    s.framesThisSecond = 0;
    s.averageFrameRate = 0;
    s.videoCodec = kCodecNone;
    s.pictureWidth = 0;
    s.pictureHeight = 0;
    s.bytesThisSecond = 0;
    s.bytesLastSecond = 0;
    s.audioCodec = kCodecNone;
    s.audioBitRate = 0;
    s.totalFrames = 0;
    s.secondsWithoutFrame = 0;
}

struct TrackSink {
    RtspTrack track;
    std::unique_ptr<DecoderSink> sink;
};

} // namespace

// Registry values by which the user decides how the camera's certificate is
// judged over TLS (the HTTPS tunnel, the talk-back upload): "HttpsCertificate" names the
// certificate the camera carries (a PEM file, PEM text or a SHA-256 fingerprint) and "HttpsVerify"
// 0 turns the check off. Without either, the system's trust store decides.
void ReadTlsSettings(CVexorCtrl &c, TlsVerify *mode, std::string *tlsPin)
{
    std::string pin;
    DWORD verify = 1;
    tlsPin->clear();
    *mode = TlsVerify::system;
    if (RegGetString(HKEY_CURRENT_USER, kRegistryKey, "HttpsCertificate", &pin) && !pin.empty()) {
        *mode = TlsVerify::pinned;
        *tlsPin = pin;
    }
    if (c.ReadRegistryDword("HttpsVerify", &verify, 1) == ERROR_SUCCESS && verify == 0)
        *mode = TlsVerify::none;
}

void CVexorCtrl::Play()
{
    reset_statistics(session.stats);
    if (playing)
        Stop();

    // The size pictures are stretched to.
    int cx, cy;
    GetControlSize(&cx, &cy);
    int vw, vh;
    if (viewHeight > 0 && viewWidth != 0 && display.stretchToFit) {
        vw = viewWidth;
        vh = viewHeight;
    } else {
        vw = cx;
        vh = cy;
        if (vw > 3000) {
            vw /= 100;
            vh /= 100;
        }
    }
    // Room for the tool strip beside the picture.
    if (display.stretchToFit && vw > 216 && !mdMode && uiMode && !roiMode && viewWidth == 0 &&
        viewHeight == 0)
        vw -= 216;
    display.viewWidth = vw;
    display.viewHeight = vh;

    // An unknown RTSPStream keeps the previous session's transport.
    if (const StreamCodes *codes = find_stream(rtspStream)) {
        session.tunnelCode = codes->tunnel;
        session.transportCode = codes->transport;
    }
    StartSession();
}

void CVexorCtrl::StartSession()
{
    tickCount = 0;
    session.statisticsOpenMark = 0;
    if (mediaURL.empty())
        return;
    // A thread that ended on its own (a refused connection) is collected.
    WaitSessionEnd();
    session.failure.clear();

    const char *url = mediaURL.c_str();
    int port = GetUrlPort(url);
    session.port = port > 0 ? port : 554;
    std::string host;
    GetUrlHost(url, &host);
    session.hostName = host;
    session.host = resolve_host(host);
    GetUrlPath(url, &session.path);
    session.user = mediaUsername;
    session.password = mediaPassword;
    // Credentials in the URL serve when the page gives none.
    if (mediaUsername.empty()) {
        std::string user, password;
        if (GetUrlUserInfo(url, &user, &password) == 0) {
            session.user = user;
            session.password = password;
        }
    }
    session.httpPort = httpPort;
    session.httpsPort = httpsPort;
    ReadTlsSettings(*this, &session.tlsVerify, &session.tlsPin);
    // The largest picture the viewer shows: a camera's stream that declares
    // more is refused before anything of its size is allocated.
    session.pictureLimit = PictureLimit{};
    DWORD limit = 0;
    if (RegGetDword(HKEY_CURRENT_USER, kRegistryKey, "MaxPictureWidth", &limit) && limit > 0)
        session.pictureLimit.width = static_cast<int>(std::min<DWORD>(limit, 65535));
    if (RegGetDword(HKEY_CURRENT_USER, kRegistryKey, "MaxPictureHeight", &limit) && limit > 0)
        session.pictureLimit.height = static_cast<int>(std::min<DWORD>(limit, 65535));
    session.keyPictureSeen = 0;
    audioPlayback.Rewind();
    display.wheelZoom = 0;
    session.stop = false;
    session.sessionState = 3;

    if (m_hWnd)
        ShowOsdText("Connect to " + session.host, 0x00FFE4E4);

    // Both before the thread runs: its first picture may come at once, and
    // must find the flag clear and carry this session's serial.
    display.firstPicture = 0;
    ++display.sessionSerial;
    try {
        sessionThread_ = std::thread(SessionThread, this);
    } catch (const std::system_error &) {
        session.sessionState = 1000;
        ++display.sessionSerial;
        playing = 0;
        return;
    }
    if (afterSessionThreadStart)
        afterSessionThreadStart();
    playing = 1;
    // The thread leaves 3 as soon as its source exists.
    while (session.sessionState.load() == 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    SetTimer(IDT_VIEWER_TICK, 1000, nullptr);
}

void CVexorCtrl::WaitSessionEnd()
{
    session.stop = true;
    if (sessionThread_.joinable())
        sessionThread_.join();
}

void CVexorCtrl::StopSession()
{
    StopRecord();
    fullScreen = 0;
    OnFullScreenChanged();
    AudioTransmitStop();
    KillTimer(IDT_VIEWER_TICK);
    WaitSessionEnd();
    // What the session sent and the UI thread has not yet handled is old
    // news from here on.
    ++display.sessionSerial;
    FireEvent(103);
    playing = 0;
}

namespace
{

bool StartsWithNoCase(const std::string &text, const std::string &start)
{
    return text.size() >= start.size() &&
           strncasecmp(text.c_str(), start.c_str(), start.size()) == 0;
}

// One line a person reads: the kind of failure, then the source's words
// without GStreamer's debug location ("msg (file.c(12): fn (): element:\n
// detail)" keeps msg and detail). Words said twice are said once: a detail
// that repeats its message ("Not found", "Not Found (404)") stands alone.
std::string failure_reason(RtspError error, const std::string &text)
{
    std::string said = text;
    const size_t debug = said.find(" (../");
    if (debug != std::string::npos) {
        const size_t nl = said.find('\n', debug);
        std::string detail = nl == std::string::npos ? "" : said.substr(nl + 1);
        if (!detail.empty() && detail.back() == ')')
            detail.pop_back();
        const std::string message = said.substr(0, debug);
        if (detail.empty())
            said = message;
        else if (StartsWithNoCase(detail, message))
            said = detail;
        else
            said = message + " " + detail;
    }
    std::replace(said.begin(), said.end(), '\n', ' ');
    const std::string kind = rtsp_error_name(error);
    if (said.empty() || said == kind)
        return kind;
    return kind + ": " + said;
}

} // namespace

void CVexorCtrl::SessionThread(CVexorCtrl *ctrl)
{
    SessionContext &s = ctrl->session;
    std::unique_ptr<RtspSource> source =
        ctrl->rtspSourceFactory ? ctrl->rtspSourceFactory() : rtsp_source_create();

    RtspOptions opt;
    opt.transport = transport_of(s.tunnelCode, s.transportCode);
    // Over TLS the camera is named as MediaURL names it: its certificate is
    // checked against that name, which also goes out in the handshake
    // (SNI), and the source connects to whatever the name resolves to. The
    // resolved address would fail the check of a certificate made out to
    // the camera's name.
    const std::string &host =
        opt.transport == RtspTransport::https && !s.hostName.empty() ? s.hostName : s.host;
    bool v6 = host.find(':') != std::string::npos;
    opt.url = "rtsp://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(s.port) +
              (s.path.empty() ? "/" : s.path);
    if (opt.transport == RtspTransport::http)
        opt.tunnel_port = s.httpPort;
    else if (opt.transport == RtspTransport::https)
        opt.tunnel_port = s.httpsPort;
    opt.user = s.user;
    opt.password = s.password;
    opt.read_timeout_ms = 15000;
    opt.tls_verify = s.tlsVerify;
    opt.tls_pin = s.tlsPin;

    s.sessionState = 401;
    // What ended the session, unless Stop did. The first cause wins: a
    // stream the decoder refused says so, not how the camera ended it.
    auto note_failure = [&] {
        if (!s.stop.load() && source && source->error() != RtspError::stopped && s.failure.empty())
            s.failure = failure_reason(source->error(), source->error_text());
    };
    if (source && source->open(opt, &s.stop) != 0)
        note_failure();
    else if (source) {
        s.sessionState = 200;
        std::vector<TrackSink> sinks;
        for (const RtspTrack &t : source->tracks())
            if (auto sink = make_decoder_sink(*ctrl, t))
                sinks.push_back({t, std::move(sink)});

        // Until Stop, or until the camera ends the session (it went away,
        // or sent what cannot be played): then the thread ends and the
        // watchdog, finding no more frames, takes over.
        RtspFrame frame;
        uint32_t keepAlivesSent = s.keepAlivesAsked.load();
        while (!s.stop.load()) {
            for (; keepAlivesSent != s.keepAlivesAsked.load(); keepAlivesSent++)
                source->keep_alive();
            int r = source->read(&frame, 100);
            if (r < 0) {
                note_failure();
                break;
            }
            if (r == 0)
                continue;
            for (TrackSink &ts : sinks) {
                if (ts.track.media != frame.media || ts.track.codec != frame.codec)
                    continue;
                if (!ts.sink->wants_frames())
                    break;
                ts.sink->on_frame(frame);
                // A picture came: the reconnections that led here worked.
                if (frame.media == RtspMedia::video)
                    ctrl->reconnectCount = 0;
                break;
            }
        }
        s.sessionState = 500;
        sinks.clear();
    }
    if (source)
        source->close(); // TEARDOWN when a session runs
    s.stop = true;
    s.sessionState = 1000;
}

void CVexorCtrl::OnTimer(UINT_PTR id)
{
    if (id != IDT_VIEWER_TICK)
        return;
    ++tickCount;
    // A multicast session's RTSP connection carries no media, and a camera
    // that hears nothing on it ends the session: an OPTIONS every 20
    // seconds. It goes out from the session thread, so the UI thread never
    // waits for the camera. The other transports keep their sessions alive
    // as the media source does by itself (rtspsrc's request before the
    // session's time-out, and RTCP receiver reports).
    if (tickCount % 20 == 0 && playing && session.tunnelCode == 2 && session.transportCode == 2)
        session.keepAlivesAsked++;

    if (!fullScreen && display.fullScreenWindow) {
        pcwin::DestroyWindow(display.fullScreenWindow);
        display.fullScreenWindow = 0;
    }

    // Counters are taken and cleared in one step: a frame the session
    // thread counts meanwhile lands in the next second, not nowhere.
    StreamStatistics &st = session.stats;
    const auto n = static_cast<float>(st.framesThisSecond.exchange(0));
    const float last = st.framesLastSecond, avg = st.averageFrameRate;
    float average = 0;
    if (last != 0 || n != 0) {
        float sum = n;
        int parts = 1;
        if (last > 0)
            sum += last, parts++;
        if (avg > 0)
            sum += avg, parts++;
        average = sum / static_cast<float>(parts);
    }
    st.framesLastSecond = n;
    st.averageFrameRate = std::min(average, 30.0f);
    st.bytesLastSecond = st.bytesThisSecond.exchange(0);
    RefreshStatistics();
    RecordTimerTick(n > 0);

    int quiet = st.secondsWithoutFrame.fetch_add(1) + 1;
    if (quiet < networkTimeout / 1000)
        return;

    // Network time-out.
    st.secondsWithoutFrame = 0;
    KillTimer(IDT_VIEWER_TICK);
    RecordNetworkLost();
    WaitSessionEnd();
    ++display.sessionSerial;
    playing = 0;
    const std::string why = session.failure;
    cam_syslog(LOG_WARNING, "vidora: no picture from %s:%d for %d ms: %s", session.hostName.c_str(),
               session.port, networkTimeout, why.empty() ? "the camera sent none" : why.c_str());
    if (!enableReconnect || reconnectCount >= 3) {
        RecordResume(false);
        reconnectCount = 0;
        Stop();
        FireEvent(103);
        // The box keeps its fixed text; the event says why where it can.
        networkErrorText = "A network error occurred.";
        if (!why.empty())
            networkErrorText += " " + why;
        ReportError(512, networkErrorText.c_str());
        return;
    }
    rtspStream = fallback_stream(rtspStream);
    const StreamCodes *codes = find_stream(rtspStream);
    session.tunnelCode = codes->tunnel;
    session.transportCode = codes->transport;
    RecordResume(true);
    // Counted before the start: pictures that come back at once clear it.
    ++reconnectCount;
    StartSession();
}

} // namespace vidora
