// The session without a network: Play and Stop, the transport and address a
// session asks its media source for, the timer's statistics, and the
// watchdog's reconnections, with a scripted camera in place of the RTSP
// source and a manual clock driving the timer.
#include "vidora_fixture.h"

#include <cam_test/util.h>
#include <vidora_test/test_streams.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace vidora_test;
using namespace vidora;
using cam_test::wait_until;

namespace
{

// What the camera does; the sources the control makes read it.
struct ScriptedCamera {
    std::atomic<bool> up{true};         // open succeeds and frames flow
    std::atomic<bool> hang_open{false}; // open waits for the stop flag
    std::mutex mu;
    std::vector<RtspOptions> opens;
    std::atomic<int> closes{0};
    std::atomic<int> keep_alives{0};
    // What a failing source says (written before Play).
    RtspError failure = RtspError::refused;
    std::string failure_text;

    size_t open_count()
    {
        std::lock_guard lk(mu);
        return opens.size();
    }
    RtspOptions open_at(size_t i)
    {
        std::lock_guard lk(mu);
        return opens.at(i);
    }
};

class ScriptedSource : public RtspSource
{
  public:
    explicit ScriptedSource(ScriptedCamera &cam) : cam_(cam) {}

    int open(const RtspOptions &opt, const std::atomic<bool> *stop) override
    {
        stop_ = stop;
        {
            std::lock_guard lk(cam_.mu);
            cam_.opens.push_back(opt);
        }
        while (cam_.hang_open && !stop->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (stop->load())
            return error_ = RtspError::stopped, -1;
        if (!cam_.up)
            return error_ = cam_.failure, -1;
        RtspTrack video;
        video.codec = "H264";
        video.clock_rate = 90000;
        RtspTrack audio;
        audio.media = RtspMedia::audio;
        audio.codec = "PCMU";
        audio.clock_rate = 8000;
        tracks_ = {video, audio};
        return 0;
    }
    int read(RtspFrame *frame, int wait_ms) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 10)));
        if (stop_->load())
            return error_ = RtspError::stopped, -1;
        if (!cam_.up)
            return error_ = cam_.failure, -1;
        // A video frame (not decodable: the statistics count it as
        // received) and every other time an audio frame.
        bool audio = (n_++ % 2) == 1;
        frame->media = audio ? RtspMedia::audio : RtspMedia::video;
        frame->codec = audio ? "PCMU" : "H264";
        frame->data.assign(audio ? 80 : 1000, 0x11);
        frame->key = true;
        return 1;
    }
    void close() override { cam_.closes++; }
    void keep_alive() override { cam_.keep_alives++; }
    const std::vector<RtspTrack> &tracks() const override { return tracks_; }
    RtspError error() const override { return error_; }
    std::string error_text() const override
    {
        return cam_.failure_text.empty() || error_ != cam_.failure ? rtsp_error_name(error_)
                                                                   : cam_.failure_text;
    }

  private:
    ScriptedCamera &cam_;
    const std::atomic<bool> *stop_ = nullptr;
    std::vector<RtspTrack> tracks_;
    RtspError error_ = RtspError::none;
    int n_ = 0;
};

struct BoxRecorder {
    std::vector<std::string> shown;
    BoxRecorder()
    {
        SetMessageBoxHook([this](HWND, const std::string &t, const std::string &c, UINT) {
            shown.push_back(c + ": " + t);
            return IDOK;
        });
    }
    ~BoxRecorder() { SetMessageBoxHook(nullptr); }
};

// A control with the scripted camera behind it and the timer on a manual
// clock; events are recorded with their arguments.
class Session : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        SetClock(&clock_);
        e_ = std::make_unique<Embedded>();
        e_->ctrl->rtspSourceFactory = [this] { return std::make_unique<ScriptedSource>(cam_); };
        e_->ctrl->AddEventSink([this](const EventDef &ev, const std::vector<Variant> &a) {
            std::string line = ev.name;
            for (const Variant &v : a)
                line += " " + VariantToString(v);
            std::lock_guard lk(mu_);
            events_.push_back(line);
        });
        e_->put("MediaURL", Variant::Str("rtsp://127.0.0.1:8554/live.sdp?x=1"));
    }
    void TearDown() override
    {
        e_.reset();
        SetClock(nullptr);
    }

    void tick(int n = 1)
    {
        for (int i = 0; i < n; i++) {
            clock_.advance(1000);
            PumpPending();
        }
    }
    std::vector<std::string> events()
    {
        std::lock_guard lk(mu_);
        return events_;
    }
    int count(const std::string &event)
    {
        auto ev = events();
        return static_cast<int>(std::count(ev.begin(), ev.end(), event));
    }
    std::string stream() { return VariantToString(e_->get("RTSPStream")); }

    cam_test::TempRoot root_;
    ManualClock clock_;
    ScriptedCamera cam_;
    std::unique_ptr<Embedded> e_;
    std::mutex mu_;
    std::vector<std::string> events_;
};

TEST_F(Session, PlayAsksTheSourceForTheStreamsTransportAndStopEndsIt)
{
    struct Case {
        const char *stream;
        RtspTransport transport;
        int tunnel_port;
    } cases[] = {
        {"UDP", RtspTransport::udp, 0},
        {"TCP", RtspTransport::tcp, 0},
        {"HTTP", RtspTransport::http, 8080},
        {"HTTPS", RtspTransport::https, 8443},
        {"MULTICAST", RtspTransport::multicast, 0},
        // Not a known name: the previous session's transport stays.
        {"udp", RtspTransport::multicast, 0},
    };
    e_->put("HttpPort", Variant::I4(8080));
    e_->put("HttpsPort", Variant::I4(8443));
    e_->put("MediaUsername", Variant::Str("admin"));
    e_->put("MediaPassword", Variant::Str(std::string(80, 'p')));
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stream);
        e_->put("RTSPStream", Variant::Str(c.stream));
        e_->call("Play", {});
        ASSERT_TRUE(wait_until([&] { return cam_.open_count() == n + 1; }));
        RtspOptions o = cam_.open_at(n++);
        EXPECT_EQ(o.url, "rtsp://127.0.0.1:8554/live.sdp?x=1");
        EXPECT_EQ(o.transport, c.transport);
        EXPECT_EQ(o.tunnel_port, c.tunnel_port);
        EXPECT_EQ(o.user, "admin");
        EXPECT_EQ(o.password, std::string(80, 'p')); // never cut short
        EXPECT_EQ(o.read_timeout_ms, 15000);
        EXPECT_EQ(e_->ctrl->playing.load(), 1);
        // Frames reach the sinks: the statistics see them.
        ASSERT_TRUE(wait_until([&] { return e_->ctrl->session.stats.totalFrames.load() > 3; }));
        EXPECT_EQ(VariantToString(e_->get("VFormat")), "102");

        int closes = cam_.closes;
        e_->call("Stop", {});
        EXPECT_EQ(cam_.closes, closes + 1);
        EXPECT_EQ(e_->ctrl->playing.load(), 0);
        EXPECT_EQ(e_->ctrl->session.sessionState.load(), 1000);
        EXPECT_EQ(count("OnDisconnected"), static_cast<int>(n));
    }
}

TEST_F(Session, TheAddressComesFromTheUrlAndItsUserInfo)
{
    struct Case {
        const char *media_url;
        const char *user; // MediaUsername
        const char *url, *want_user, *want_password;
    } cases[] = {
        {"rtsp://localhost/live", "", "rtsp://127.0.0.1:554/live", "", ""},
        {"rtsp://127.0.0.1:/live", "", "rtsp://127.0.0.1:554/live", "", ""},
        {"rtsp://127.0.0.1/a:b", "", "rtsp://127.0.0.1:554/a:b", "", ""},
        {"rtsp://127.0.0.1", "", "rtsp://127.0.0.1:554/", "", ""},
        // User-info is no part of the host; it serves when the page gives
        // no user of its own.
        {"rtsp://bob:s%3Acret@127.0.0.1:7000/x", "", "rtsp://127.0.0.1:7000/x", "bob", "s:cret"},
        {"rtsp://bob:secret@127.0.0.1:7000/x", "alice", "rtsp://127.0.0.1:7000/x", "alice", ""},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.media_url);
        e_->put("MediaURL", Variant::Str(c.media_url));
        e_->put("MediaUsername", Variant::Str(c.user));
        e_->call("Play", {});
        ASSERT_TRUE(wait_until([&] { return cam_.open_count() == n + 1; }));
        RtspOptions o = cam_.open_at(n++);
        EXPECT_EQ(o.url, c.url);
        EXPECT_EQ(o.user, c.want_user);
        EXPECT_EQ(o.password, c.want_password);
    }
    e_->call("Stop", {});
}

TEST_F(Session, PlayWithoutUrlStartsNothingAndPlayTwiceStopsTheFirst)
{
    e_->put("MediaURL", Variant::Str(""));
    e_->call("Play", {});
    tick(20);
    EXPECT_EQ(cam_.open_count(), 0u);
    EXPECT_EQ(e_->ctrl->playing.load(), 0);
    EXPECT_TRUE(events().empty());

    e_->put("MediaURL", Variant::Str("rtsp://127.0.0.1/live"));
    e_->call("Play", {});
    e_->call("Play", {});
    ASSERT_TRUE(wait_until([&] { return cam_.open_count() == 2; }));
    EXPECT_EQ(cam_.closes, 1);
    EXPECT_EQ(count("OnDisconnected"), 1);
    EXPECT_EQ(e_->ctrl->playing.load(), 1);
    e_->call("Stop", {});
    EXPECT_EQ(cam_.closes, 2);
}

TEST_F(Session, StopDuringAHungSetUpReturnsAtOnce)
{
    cam_.hang_open = true;
    e_->call("Play", {});
    ASSERT_TRUE(wait_until([&] { return cam_.open_count() == 1; }));
    auto t0 = std::chrono::steady_clock::now();
    e_->call("Stop", {});
    /* The hung open ends only on the stop flag: a Stop that waited for it
     * would never return. */
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
    EXPECT_EQ(e_->ctrl->session.sessionState.load(), 1000);
    EXPECT_EQ(e_->ctrl->playing.load(), 0);
}

// The timer's arithmetic, fed by hand: the average is the mean of this
// second, the last second (when it had frames) and the last average (when
// there was one), at most 30, and 0 after two silent seconds.
TEST_F(Session, TheTimerAveragesTheFrameRateAndTakesTheByteCount)
{
    e_->put("NetworkTimeout", Variant::I4(1000000));
    StreamStatistics &st = e_->ctrl->session.stats;
    struct Step {
        uint32_t frames, bytes;
        int fps;   // VFPS after the tick
        int kbits; // VDRate after the tick
    } steps[] = {
        {30, 125000, 30, 1000}, {24, 0, 28, 0},
        {0, 1000, 17, 8},       {0, 0, 0, 0}, // the second silent second
        {45, 0, 30, 0},         {60, 0, 30, 0},
    };
    for (const Step &s : steps) {
        st.framesThisSecond = s.frames;
        st.bytesThisSecond = s.bytes;
        e_->ctrl->OnTimer(IDT_VIEWER_TICK);
        SCOPED_TRACE(s.frames);
        EXPECT_EQ(VariantToString(e_->get("VFPS")), std::to_string(s.fps));
        EXPECT_EQ(VariantToString(e_->get("VDRate")), std::to_string(s.kbits));
        EXPECT_EQ(st.framesThisSecond.load(), 0u);
        EXPECT_EQ(st.bytesThisSecond.load(), 0u);
    }
    EXPECT_LE(st.averageFrameRate.load(), 30.0f);
}

// A multicast session's RTSP connection carries nothing: the timer has an
// OPTIONS sent at ticks 20, 40 and 60. Other transports send none of their
// own.
TEST_F(Session, MulticastSendsAKeepAliveEveryTwentyTicksAndNoOtherTransportDoes)
{
    e_->put("NetworkTimeout", Variant::I4(1000000));
    for (const char *stream : {"MULTICAST", "UDP", "TCP", "HTTP"}) {
        SCOPED_TRACE(stream);
        cam_.keep_alives = 0;
        e_->put("RTSPStream", Variant::Str(stream));
        e_->call("Play", {});
        const bool multicast = std::string(stream) == "MULTICAST";
        std::vector<int> at; // the ticks after which one more was sent
        for (int t = 1; t <= 61; t++) {
            const int before = cam_.keep_alives.load();
            e_->ctrl->OnTimer(IDT_VIEWER_TICK);
            // The session thread sends it within its next read.
            if (multicast && wait_until([&] { return cam_.keep_alives.load() > before; },
                                        t % 20 == 0 ? 2000 : 30))
                at.push_back(t);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        e_->call("Stop", {});
        EXPECT_EQ(at, (multicast ? std::vector<int>{20, 40, 60} : std::vector<int>{}));
        EXPECT_EQ(cam_.keep_alives.load(), multicast ? 3 : 0);
    }
}

// A camera that stays away: three reconnections over the fallback order,
// each after NetworkTimeout without a frame, then OnDisconnected and 512.
TEST_F(Session, TheWatchdogReconnectsThreeTimesThenReports512)
{
    struct Case {
        const char *start;
        std::vector<RtspTransport> tried;
        const char *final_stream;
    } cases[] = {
        {"UDP",
         {RtspTransport::udp, RtspTransport::tcp, RtspTransport::http, RtspTransport::http},
         "HTTP"},
        {"MULTICAST",
         {RtspTransport::multicast, RtspTransport::tcp, RtspTransport::http, RtspTransport::http},
         "HTTP"},
        {"HTTPS",
         {RtspTransport::https, RtspTransport::https, RtspTransport::https, RtspTransport::https},
         "HTTPS"},
    };
    BoxRecorder boxes;
    cam_.up = false;
    e_->put("EnableReconnect", Variant::Bool(true));
    e_->put("NetworkTimeout", Variant::I4(3000));
    size_t base = 0;
    int disconnects = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        boxes.shown.clear();
        e_->put("RTSPStream", Variant::Str(c.start));
        e_->call("Play", {});
        for (size_t attempt = 0; attempt < c.tried.size(); attempt++) {
            ASSERT_TRUE(wait_until([&] { return cam_.open_count() == base + attempt + 1; }));
            EXPECT_EQ(cam_.open_at(base + attempt).transport, c.tried[attempt]) << attempt;
            tick(2);
            EXPECT_EQ(cam_.open_count(), base + attempt + 1) << "too early";
            EXPECT_EQ(count("OnDisconnected"), disconnects);
            tick();
        }
        base += c.tried.size();
        ++disconnects;
        EXPECT_EQ(count("OnDisconnected"), disconnects);
        EXPECT_EQ(count("OnError 512 A network error occurred. no connection to the server"),
                  disconnects);
        EXPECT_EQ(boxes.shown, std::vector<std::string>{"Timeout: Connect fail!"});
        EXPECT_EQ(stream(), c.final_stream);
        EXPECT_EQ(e_->ctrl->playing.load(), 0);
        tick(10); // the timer is gone
        EXPECT_EQ(cam_.open_count(), base);
    }
}

TEST_F(Session, WithoutReconnectOneTimeoutStopsAndASubSecondLimitFiresAtOnce)
{
    cam_.up = false;
    e_->put("NetworkTimeout", Variant::I4(2000));
    e_->call("Play", {});
    // The session's open has failed (and said why) before the clock moves:
    // on a loaded machine the thread may not have tried yet at the tick.
    ASSERT_TRUE(wait_until([&] { return e_->ctrl->session.sessionState.load() == 1000; }));
    tick();
    EXPECT_EQ(count("OnDisconnected"), 0);
    tick();
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "OnDisconnected",
                            "OnError 512 A network error occurred. no connection to the server"}));
    EXPECT_EQ(stream(), "UDP");
    EXPECT_EQ(cam_.open_count(), 1u);

    e_->put("NetworkTimeout", Variant::I4(999));
    e_->call("Play", {});
    tick();
    EXPECT_EQ(count("OnDisconnected"), 2);
    EXPECT_EQ(cam_.open_count(), 2u);
}

// Pictures that come back after reconnections restore all three attempts
// for the next loss.
TEST_F(Session, PicturesComingBackRestoreTheAttempts)
{
    e_->put("EnableReconnect", Variant::Bool(true));
    e_->put("NetworkTimeout", Variant::I4(2000));
    cam_.up = false;
    e_->call("Play", {});
    for (size_t n = 2; n <= 3; n++) { // two reconnections
        ASSERT_TRUE(wait_until([&] { return e_->ctrl->session.sessionState.load() == 1000; }));
        tick(2);
        ASSERT_TRUE(wait_until([&] { return cam_.open_count() == n; }));
    }
    EXPECT_EQ(e_->ctrl->reconnectCount.load(), 2);

    cam_.up = true;
    tick(2); // the third brings pictures
    ASSERT_TRUE(wait_until([&] { return cam_.open_count() == 4; }));
    ASSERT_TRUE(wait_until([&] { return e_->ctrl->reconnectCount.load() == 0; }));
    // Frames flow: ticks find them and nothing reconnects. Each tick waits
    // for a frame of its own, so a loaded machine cannot pass for a loss.
    for (int i = 0; i < 3; i++) {
        const auto seen = e_->ctrl->session.stats.totalFrames.load();
        ASSERT_TRUE(wait_until([&] { return e_->ctrl->session.stats.totalFrames.load() > seen; }));
        tick();
    }
    EXPECT_EQ(cam_.open_count(), 4u);

    cam_.up = false;
    ASSERT_TRUE(wait_until([&] { return e_->ctrl->session.sessionState.load() == 1000; }));
    tick(6);
    EXPECT_EQ(cam_.open_count(), 7u);
    EXPECT_EQ(count("OnDisconnected"), 0);
    tick(2);
    EXPECT_EQ(count("OnDisconnected"), 1);
    EXPECT_EQ(count("OnError 512 A network error occurred. no connection to the server"), 1);
}

} // namespace

namespace
{

// A time-out while the picture fills the screen: the box must not open
// behind the full-screen window, so full screen is left before it shows.
TEST_F(Session, ATimeoutInFullScreenLeavesItBeforeTheBox)
{
    cam_.up = false;
    e_->put("NetworkTimeout", Variant::I4(2000));
    e_->call("Play", {});
    e_->ctrl->display.firstPicture = 1; // as after the first picture
    e_->put("FullScreen", Variant::Bool(true));
    HWND full = e_->ctrl->display.fullScreenWindow;
    ASSERT_NE(full, HWND{0});
    ASSERT_TRUE(IsWindowVisible(full));

    std::vector<std::string> seen;
    SetMessageBoxHook([&](HWND, const std::string &, const std::string &c, UINT) {
        HWND still = e_->ctrl->display.fullScreenWindow;
        seen.push_back(c + (e_->ctrl->fullScreen ? " in full screen" : "") +
                       (still && IsWindowVisible(still) ? " behind the full-screen window" : ""));
        return IDOK;
    });
    tick(2);
    SetMessageBoxHook(nullptr);
    EXPECT_EQ(seen, std::vector<std::string>{"Timeout"});
    EXPECT_EQ(VariantToString(e_->get("FullScreen")), VariantToString(Variant::Bool(false)));
    EXPECT_EQ(count("OnError 512 A network error occurred. no connection to the server"), 1);
}

} // namespace

namespace
{

// A camera that sends n frames of H.264 bars and then ends the session. Its
// description announces the parameter sets, unless they come only in-band.
std::function<std::unique_ptr<RtspSource>()> BarsCamera(int n, bool announced = true)
{
    auto s =
        std::make_shared<vidora_test::TestStream>(vidora_test::EncodeBars("H264", 176, 144, n));
    if (!announced)
        s->track.params.erase("sprop-parameter-sets");
    return [s] {
        auto src = std::make_unique<FakeRtspSource>();
        src->fixture_tracks = {s->track};
        src->fixture_frames = s->frames;
        src->end_error = RtspError::protocol;
        return src;
    };
}

// The notices a session's drawing sends the UI thread are handled when it
// pumps. A session stopped after its first picture and before the UI thread
// pumped has its connected notice still queued: it must not fire
// OnConnected after OnDisconnected. Stop waits for the session thread, so
// the notice is queued by the time Stop returns; nothing is pumped between.
TEST_F(Session, TheConnectedNoticeOfAStoppedSessionFiresNothing)
{
    e_->ctrl->rtspSourceFactory = BarsCamera(3);
    e_->call("Play", {});
    ASSERT_TRUE(wait_until([&] { return e_->ctrl->display.firstPicture.load() == 1; }));
    e_->call("Stop", {});
    PumpPending();
    EXPECT_EQ(events(), std::vector<std::string>{"OnDisconnected"});

    // The next session's own notice fires as it should. The drawing marks
    // the first picture before it sends the notice: pumped until it came.
    e_->call("Play", {});
    EXPECT_TRUE(wait_until([&] {
        PumpPending();
        return count("OnConnected") == 1;
    }));
    EXPECT_EQ(events(), (std::vector<std::string>{"OnDisconnected", "OnConnected"}));
    e_->call("Stop", {});
}

// A session whose first picture comes before Play has returned (its thread
// is quick and the UI thread slow) still announces it: the flag the picture
// tests is cleared before the thread starts, not after. The hook holds the
// UI thread until the second session has drawn its only picture and ended.
TEST_F(Session, APictureBeforePlayReturnsStillConnects)
{
    e_->ctrl->rtspSourceFactory = BarsCamera(1);
    e_->call("Play", {});
    ASSERT_TRUE(wait_until([&] { return e_->ctrl->session.sessionState.load() == 1000; }));
    PumpPending();
    ASSERT_EQ(count("OnConnected"), 1);
    e_->call("Stop", {});

    e_->ctrl->afterSessionThreadStart = [this] {
        EXPECT_TRUE(wait_until([&] { return e_->ctrl->session.sessionState.load() == 1000; }));
    };
    e_->call("Play", {});
    e_->ctrl->afterSessionThreadStart = nullptr;
    PumpPending();
    EXPECT_EQ(count("OnConnected"), 2);
    e_->call("Stop", {});
}

} // namespace

namespace
{

// A stream whose pictures are larger than the viewer shows (the registry's
// "MaxPictureWidth" and "MaxPictureHeight") is refused before its decoder
// allocates them: nothing is drawn, and the watchdog's report and the log
// say why, whether the description announced the size or the stream did.
TEST_F(Session, APictureLargerThanTheLimitIsReportedNotShown)
{
    const std::string log = root_.path("/vidora.log");
    setenv("CAM_SYSLOG_FILE", log.c_str(), 1);
    e_->ctrl->WriteRegistryDword("MaxPictureWidth", 160);
    e_->put("NetworkTimeout", Variant::I4(2000));
    const std::string why = "the stream cannot be shown: its pictures of 176 x 144 are larger "
                            "than the 160 x 4096 the viewer shows";
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced" : "in-band");
        {
            std::lock_guard lk(mu_);
            events_.clear();
        }
        e_->ctrl->rtspSourceFactory = BarsCamera(3, announced);
        e_->call("Play", {});
        ASSERT_TRUE(wait_until([&] { return e_->ctrl->session.sessionState.load() == 1000; }));
        EXPECT_EQ(e_->ctrl->session.pictureLimit.width, 160);
        EXPECT_EQ(e_->ctrl->session.pictureLimit.height, 4096);
        tick(2);
        EXPECT_EQ(count("OnConnected"), 0);
        EXPECT_EQ(count("OnError 512 A network error occurred. " + why), 1) << "first cause wins";
        const std::string logged = cam_test::read_file(log);
        EXPECT_NE(logged.find("for 2000 ms: " + why), std::string::npos) << logged;
    }
    unsetenv("CAM_SYSLOG_FILE");

    // Within the limit the same camera plays (its notice pumped until it came).
    e_->ctrl->WriteRegistryDword("MaxPictureWidth", 176);
    e_->call("Play", {});
    EXPECT_TRUE(wait_until([&] {
        PumpPending();
        return count("OnConnected") == 1;
    }));
    EXPECT_EQ(e_->ctrl->display.firstPicture.load(), 1);
    e_->call("Stop", {});
}

} // namespace

// A camera that cannot be reached says why: the box keeps its fixed text,
// OnError's text carries the source's reason after the fixed sentence, and
// the control's log names the camera and the reason. A session stopped by
// the watchdog while it still waited for the camera has no reason to give.
TEST_F(Session, AConnectionFailureCarriesItsReasonToTheEventAndTheLog)
{
    const std::string log = root_.path("/vidora.log");
    setenv("CAM_SYSLOG_FILE", log.c_str(), 1);
    const struct {
        bool hang;
        RtspError error;
        const char *reason; // what the source says; null: nothing
        const char *said;   // what the report says after the kind
    } cases[] = {
        {false, RtspError::refused, "Connection refused", "Connection refused"},
        {false, RtspError::not_found, "Not Found (404)", "Not Found (404)"},
        {false, RtspError::auth, "Unauthorized", "Unauthorized"},
        {false, RtspError::refused, "cannot resolve camera.invalid",
         "cannot resolve camera.invalid"},
        /* GStreamer's message and its detail, which repeats it: said once,
           without the debug location. */
        {false, RtspError::not_found,
         "Not found (../gst/rtsp/gstrtspsrc.c(6577): gst_rtspsrc_send (): "
         "/GstPipeline:pipeline0/GstRTSPSrc:src:\nNot Found (404))",
         "Not Found (404)"},
        {false, RtspError::auth,
         "Unauthorized (../gst/rtsp/gstrtspsrc.c(6577): gst_rtspsrc_send (): "
         "/GstPipeline:pipeline0/GstRTSPSrc:src:\nUnauthorized (401))",
         "Unauthorized (401)"},
        {false, RtspError::protocol,
         "Could not read from resource. (../gst/rtsp/gstrtspsrc.c(5937): "
         "gst_rtspsrc_loop (): /GstPipeline:pipeline0/GstRTSPSrc:src:\nUnhandled return value -7.)",
         "Could not read from resource. Unhandled return value -7."},
        {true, RtspError::refused, nullptr, nullptr},
    };
    e_->put("NetworkTimeout", Variant::I4(2000));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason ? c.reason : "hung");
        {
            std::lock_guard lk(mu_);
            events_.clear();
        }
        cam_.up = c.hang;
        cam_.hang_open = c.hang;
        cam_.failure = c.error;
        cam_.failure_text = c.reason ? c.reason : "";
        BoxRecorder boxes;
        const size_t opened = cam_.open_count();
        e_->call("Play", {});
        // The time-out reads what the source said: let it say it first.
        if (c.hang)
            ASSERT_TRUE(wait_until([&] { return cam_.open_count() > opened; }));
        else
            ASSERT_TRUE(wait_until([&] { return e_->ctrl->session.sessionState.load() == 1000; }));
        tick(2);
        const std::string reason =
            c.reason ? std::string(rtsp_error_name(c.error)) + ": " + c.said : "";
        const std::string text = "A network error occurred." + (c.reason ? " " + reason : "");
        EXPECT_EQ(events(), (std::vector<std::string>{"OnDisconnected", "OnError 512 " + text}));
        EXPECT_EQ(boxes.shown, std::vector<std::string>{"Timeout: Connect fail!"});
        const std::string logged = cam_test::read_file(log);
        EXPECT_NE(logged.find("127.0.0.1:8554 for 2000 ms: " +
                              (c.reason ? reason : "the camera sent none")),
                  std::string::npos)
            << logged;
    }
    unsetenv("CAM_SYSLOG_FILE");
}
