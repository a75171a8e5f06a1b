// The viewer's session on the wire: the camera of scripts/run-camera played
// by vidora-host, every transport against rtsptestd, multicast between two
// network namespaces, the watchdog against a server that dies and comes
// back, and Stop, Play/Stop cycles and misbehaving servers under the
// sanitizers.
#include "vidora_fixture.h"

#include <cambase/base.h>
#include <cam_test/camera_env.h>
#include <cam_test/rtsp_flood.h>
#include <cam_test/tone.h>
#include <rtsp_test/cycles.h>
#include <rtsp_test/servers.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

using namespace vidora_test;
using namespace rtsp_test;
using cam_test::count_of;

namespace
{

const char *kUser = "admin";
// Longer than 63 characters, with a ':' that naive parsing takes for a port.
const char *kPassword = "pa:ss-w0rd-that-is-rather-long-0123456789-0123456789-0123456789-012";

// Dispatches the UI thread's messages (the timer among them) until cond
// holds or ms have passed.
bool pump_until(const std::function<bool()> &cond, int ms)
{
    int64_t end = now_ms() + ms;
    while (!cond()) {
        if (now_ms() >= end)
            return false;
        MSG m;
        if (GetMessageTimeout(&m, 20) == 1)
            DispatchMessage(&m);
    }
    return true;
}

void pump_for(int ms)
{
    pump_until([] { return false; }, ms);
}

// The lines of vidora-host's output that start with prefix, without it.
std::string host_value(const std::string &out, const std::string &name)
{
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + " = ", 0) == 0)
            return line.substr(name.size() + 3);
    return "";
}

// A self-signed certificate for 127.0.0.1 in dir.
bool make_certificate(const std::string &dir)
{
    return run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1"}) == 0;
}

// rtsptestd with the HTTP and HTTPS tunnel ports and Digest credentials.
bool start_server(TestServer &s, const std::string &dir, const std::string &name, int http = 0,
                  int tls = 0, int port = 0)
{
    s.http_port = http ? http : cam_test::free_port();
    s.tls_port = tls ? tls : cam_test::free_port();
    std::vector<std::string> extra = {"--http-port", std::to_string(s.http_port),
                                      "--tls-port",  std::to_string(s.tls_port),
                                      "--cert",      dir + "/cert.pem",
                                      "--key",       dir + "/key.pem",
                                      "--user",      kUser,
                                      "--password",  kPassword};
    if (!port)
        return s.start(dir, name, extra);
    // The same ports again: the server that stood here is back.
    s.port = port;
    s.log = dir + "/" + name + ".log";
    std::vector<std::string> args = {CAM_BIN_DIR "/rtsptestd", "--port", std::to_string(port),
                                     "--log", s.log};
    args.insert(args.end(), extra.begin(), extra.end());
    if (s.child.start(args, dir + "/" + name + ".out") != 0)
        return false;
    return wait_until([&] { return read_file(s.log).find("ready") != std::string::npos; }, 20000);
}

class SessionWire : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vidora_session.XXXXXX";
        dir_ = mkdtemp(tmpl);
        ASSERT_TRUE(make_certificate(dir_));
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!getenv("CAM_KEEP_ROOT"))
            std::filesystem::remove_all(dir_, ec);
    }

    // A control whose page points it at server's path.
    std::unique_ptr<Embedded> control(const TestServer &s, const std::string &path,
                                      const std::string &stream)
    {
        PropertyBag p;
        p.Set("MediaURL", s.url(path));
        p.Set("MediaUsername", kUser);
        p.Set("MediaPassword", kPassword);
        p.Set("HttpPort", std::to_string(s.http_port));
        p.Set("HttpsPort", std::to_string(s.tls_port));
        p.Set("RTSPStream", stream);
        p.Set("DisplayMessages", "0");
        auto e = std::make_unique<Embedded>(320, 240, p);
        e->ctrl->AddEventSink([this](const EventDef &ev, const std::vector<Variant> &a) {
            std::string line = ev.name;
            for (const Variant &v : a)
                line += " " + VariantToString(v);
            events_.push_back(line);
        });
        return e;
    }
    static bool pictures(Embedded &e, uint64_t frames = 10)
    {
        const vidora::StreamStatistics &st = e.ctrl->session.stats;
        return st.totalFrames.load() >= frames && st.pictureWidth.load() > 0;
    }
    int count(const std::string &event) const
    {
        return static_cast<int>(std::count(events_.begin(), events_.end(), event));
    }

    cam_test::TempRoot root_;
    std::string dir_;
    std::vector<std::string> events_;
};

TEST_F(SessionWire, EveryTransportPlaysAndASelfSignedCertificateWaitsForTheUser)
{
    TestServer s;
    ASSERT_TRUE(start_server(s, dir_, "server"));
    for (const char *stream : {"UDP", "TCP", "HTTP", "HTTPS"}) {
        SCOPED_TRACE(stream);
        auto e = control(s, "/h264", stream);
        size_t log_at = read_file(s.log).size();
        e->call("Play", {});
        bool https = std::string(stream) == "HTTPS";
        if (https) {
            // The camera's own certificate is in no trust store: refused,
            // and nothing plays until the user names it, or says that
            // this camera is not to be checked.
            EXPECT_TRUE(
                pump_until([&] { return e->ctrl->session.sessionState.load() == 1000; }, 20000))
                << "the refused handshake ends the session";
            EXPECT_EQ(e->ctrl->session.stats.totalFrames.load(), 0u);
            EXPECT_EQ(count_of(read_file(s.log).substr(log_at), "SETUP /h264"), 0);
            e->call("Stop", {});
            ASSERT_EQ(e->ctrl->WriteRegistryDword("HttpsVerify", 0), ERROR_SUCCESS);
            e->call("Play", {});
            EXPECT_TRUE(pump_until([&] { return pictures(*e); }, 20000));
            e->call("Stop", {});
            ASSERT_EQ(e->ctrl->WriteRegistryDword("HttpsVerify", 1), ERROR_SUCCESS);
            ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, vidora::kRegistryKey, "HttpsCertificate",
                                   dir_ + "/cert.pem"),
                      ERROR_SUCCESS);
            ASSERT_TRUE(wait_until(
                [&] { return count_of(read_file(s.log).substr(log_at), "TEARDOWN /h264") == 1; },
                10000));
            log_at = read_file(s.log).size();
            e->call("Play", {});
        }
        ASSERT_TRUE(pump_until([&] { return pictures(*e); }, 20000))
            << read_file(s.log).substr(log_at);
        EXPECT_EQ(VariantToString(e->get("VFormat")), "102");
        e->call("Stop", {});
        std::string log = read_file(s.log).substr(log_at);
        EXPECT_EQ(
            count_of(log, std::string("SETUP /h264/stream=0 transport=") + stream + " auth=Digest"),
            1)
            << log;
        EXPECT_TRUE(wait_until(
            [&] { return count_of(read_file(s.log).substr(log_at), "TEARDOWN /h264") == 1; },
            10000))
            << read_file(s.log).substr(log_at);
    }
}

// The server dies two seconds into the session. With NetworkTimeout 3000
// and EnableReconnect the control tries TCP, HTTP and HTTP, then gives up
// with OnDisconnected and 512; a server that is back before the third
// attempt brings pictures back and the full three attempts with them. The
// server comes back within one NetworkTimeout: 10 s there, ten times what
// a new server needs to start on a quiet machine, so that a loaded one
// does not miss the window. The other bounds only guard against a hang.
TEST_F(SessionWire, TheWatchdogReconnectsAndGivesUpOrFindsTheServerBack)
{
    for (bool back : {false, true}) {
        SCOPED_TRACE(back ? "server back" : "server gone");
        events_.clear();
        TestServer s;
        ASSERT_TRUE(start_server(s, dir_, back ? "back" : "gone"));
        auto e = control(s, "/h264", "UDP");
        const int timeout_ms = back ? 10000 : 3000;
        e->put("EnableReconnect", Variant::Bool(true));
        e->put("NetworkTimeout", Variant::I4(timeout_ms));
        e->call("Play", {});
        ASSERT_TRUE(pump_until([&] { return pictures(*e); }, 60000)) << read_file(s.log);
        pump_for(2000);
        s.child.stop();

        std::vector<std::string> streams;
        auto stream = [&] { return VariantToString(e->get("RTSPStream")); };
        auto note = [&] {
            if (streams.empty() || streams.back() != stream())
                streams.push_back(stream());
            return false;
        };
        if (!back) {
            ASSERT_TRUE(pump_until([&] { return note() || count("OnDisconnected") > 0; }, 120000))
                << testing::PrintToString(streams);
            EXPECT_EQ(streams, (std::vector<std::string>{"UDP", "TCP", "HTTP"}));
            EXPECT_EQ(e->ctrl->reconnectCount.load(), 0);
            pump_for(500);
            // The first picture connected; no reconnection drew one.
            ASSERT_EQ(events_.size(), 3u) << testing::PrintToString(events_);
            EXPECT_EQ(events_[0], "OnConnected");
            EXPECT_EQ(events_[1], "OnDisconnected");
            EXPECT_TRUE(events_[2].starts_with("OnError 512 A network error occurred. ") &&
                        events_[2].ends_with("Connection refused"))
                << events_[2];
            EXPECT_EQ(e->ctrl->playing.load(), 0);
            continue;
        }
        // Back after the second reconnection, before the third.
        ASSERT_TRUE(pump_until([&] { return e->ctrl->reconnectCount.load() == 2; }, 120000));
        TestServer again;
        ASSERT_TRUE(start_server(again, dir_, "again", s.http_port, s.tls_port, s.port));
        e->ctrl->session.stats.totalFrames = 0;
        ASSERT_TRUE(pump_until([&] { return pictures(*e); }, 60000)) << read_file(again.log);
        EXPECT_EQ(e->ctrl->reconnectCount.load(), 0);
        EXPECT_EQ(stream(), "HTTP");
        EXPECT_EQ(count_of(read_file(again.log), "transport=HTTP"), 1) << read_file(again.log);
        pump_for(timeout_ms + 1000); // longer than NetworkTimeout: pictures keep the watchdog quiet
        EXPECT_EQ(count("OnDisconnected"), 0);
        // Once for the first session, once for the reconnection that drew.
        EXPECT_EQ(count("OnConnected"), 2);
        EXPECT_EQ(e->ctrl->playing.load(), 1);
        e->call("Stop", {});
    }
}

TEST_F(SessionWire, StopDuringASilentDescribeReturnsAtOnce)
{
    for (const char *stream : {"TCP", "HTTP"}) {
        SCOPED_TRACE(stream);
        SilentListener silent;
        TestServer fake; // only its address: the silent listener
        fake.port = fake.http_port = fake.tls_port = silent.port;
        auto e = control(fake, "/live", stream);
        e->call("Play", {});
        ASSERT_TRUE(wait_until([&] { return !silent.accepted.empty(); }, 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int64_t t0 = now_ms();
        e->call("Stop", {});
        /* not at the end of the wait for the answer (15 s) */
        EXPECT_LE(now_ms() - t0, 3000) << "Stop waited for the answer";
        EXPECT_EQ(e->ctrl->session.sessionState.load(), 1000);
        EXPECT_EQ(count("OnDisconnected"), 1);
        events_.clear();
    }
}

TEST_F(SessionWire, PlayStopCyclesLeaveDescriptorsAndThreadsAsTheyWere)
{
    TestServer s;
    ASSERT_TRUE(start_server(s, dir_, "server"));
    auto e = control(s, "/mjpeg", "TCP");
    auto cycle = [&] {
        e->call("Play", {});
        ASSERT_TRUE(
            pump_until([&] { return e->ctrl->session.stats.totalFrames.load() > 0; }, 20000));
        e->call("Stop", {});
    };
    expect_cycles_leave_nothing(cycle);
}

// A wrong port, a path the camera does not have, a wrong password and a
// name that does not resolve each end in the same box, and OnError's text
// says which it was.
TEST_F(SessionWire, EachConnectionFailureSaysWhyInOnError)
{
    TestServer s;
    ASSERT_TRUE(start_server(s, dir_, "server"));
    TestServer nowhere;
    nowhere.port = cam_test::free_port();
    const struct {
        const char *name;
        const TestServer *server;
        std::string url;
        const char *password;
        const char *reason;
    } cases[] = {
        {"wrong port", &nowhere, nowhere.url("/h264"), kPassword, "Connection refused"},
        {"no such path", &s, s.url("/nosuch"), kPassword, "no such stream"},
        {"wrong password", &s, s.url("/h264"), "wrong", "credentials"},
        {"no such name", &s, "rtsp://camera.invalid:554/h264", kPassword, "cannot resolve"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        auto e = control(*c.server, "/h264", "TCP");
        e->put("MediaURL", Variant::Str(c.url));
        e->put("MediaPassword", Variant::Str(c.password));
        e->put("NetworkTimeout", Variant::I4(3000));
        e->call("Play", {});
        EXPECT_TRUE(pump_until([&] { return count("OnDisconnected") > 0; }, 30000));
        pump_for(200);
        ASSERT_EQ(events_.size(), 2u) << testing::PrintToString(events_);
        EXPECT_TRUE(events_[1].starts_with("OnError 512 A network error occurred. ")) << events_[1];
        EXPECT_NE(events_[1].find(c.reason), std::string::npos) << events_[1];
    }
}

// A server that answers garbage, one whose header never ends (a megabyte),
// and one whose RTP packets are cut short: no picture, so the watchdog ends
// the session with 512; never a crash.
TEST_F(SessionWire, MisbehavingServersEndIn512)
{
    for (auto mode :
         {ScriptedServer::garbage, ScriptedServer::huge_header, ScriptedServer::truncated_rtp}) {
        SCOPED_TRACE(static_cast<int>(mode));
        events_.clear();
        ScriptedServer server(mode);
        TestServer where;
        where.port = server.port;
        auto e = control(where, "/live", "TCP");
        e->put("NetworkTimeout", Variant::I4(3000));
        e->call("Play", {});
        EXPECT_TRUE(pump_until([&] { return count("OnDisconnected") > 0; }, 60000));
        pump_for(200);
        ASSERT_EQ(events_.size(), 2u) << testing::PrintToString(events_);
        EXPECT_EQ(events_[0], "OnDisconnected");
        EXPECT_TRUE(events_[1].starts_with("OnError 512 A network error occurred. ")) << events_[1];
        EXPECT_EQ(e->ctrl->session.stats.totalFrames.load(), 0u);
    }
}

// A camera whose reply never ends (header lines without end, a tunnel GET
// reply without end) or announces a body of two gigabytes: the watchdog ends
// the session with 512 as for any camera that plays nothing, and nothing of
// the session is left reading from the camera (it sees every connection
// closed).
TEST_F(SessionWire, CamerasPastTheReplyBoundsEndIn512WithNothingLeftReading)
{
    const struct {
        EndlessServer::Mode mode;
        const char *stream;
    } cases[] = {
        {EndlessServer::header_lines, "TCP"},
        {EndlessServer::tunnel_reply, "HTTP"},
        {EndlessServer::huge_body, "TCP"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stream);
        events_.clear();
        EndlessServer server(c.mode, 20000);
        TestServer where;
        where.port = where.http_port = server.port;
        auto e = control(where, "/live", c.stream);
        e->put("NetworkTimeout", Variant::I4(3000));
        e->call("Play", {});
        EXPECT_TRUE(pump_until([&] { return count("OnDisconnected") > 0; }, 10000));
        pump_for(200);
        ASSERT_EQ(events_.size(), 2u) << testing::PrintToString(events_);
        EXPECT_EQ(events_[0], "OnDisconnected");
        EXPECT_TRUE(events_[1].starts_with("OnError 512 A network error occurred. ")) << events_[1];
        EXPECT_GE(server.connections.load(), 1);
        EXPECT_TRUE(
            wait_until([&] { return server.hung_up.load() == server.connections.load(); }, 10000))
            << server.hung_up.load() << " of " << server.connections.load();
        const int64_t t0 = now_ms();
        e->call("Stop", {});
        EXPECT_LE(now_ms() - t0, 3000) << "Stop waited on the ended session";
    }
}

// vidora-host plays rtsptestd's H.264 with AAC into a WAV file (the wave
// device of the layer): the file is the 1 kHz tone, whether the camera sends
// 8 kHz or 16 kHz, told by the SDP's config.
TEST_F(SessionWire, VidoraHostPlaysAacIntoAWavThatHoldsTheTone)
{
    TestServer s;
    ASSERT_TRUE(s.start(dir_, "aac", {}));
    for (const char *path : {"/h264-aac", "/h264-aac16"}) {
        SCOPED_TRACE(path);
        const std::string wav = dir_ + "/" + (path + 1) + ".wav";
        const std::string out = dir_ + "/" + (path + 1) + ".out";
        Child host;
        ASSERT_EQ(host.start({"env", "PCWIN_AUDIO_OUT=wav:" + wav, CAM_BIN_DIR "/vidora-host",
                              "--root", dir_ + "/host", "--set", "MediaURL=" + s.url(path), "--set",
                              "RTSPStream=TCP", "-e", "call Play", "-e", "wait OnConnected 20s",
                              "-e", "pump 4s", "-e", "get VFormat", "-e", "call Stop"},
                             out),
                  0);
        ASSERT_EQ(host.wait_exit(), 0) << read_file(out);
        EXPECT_EQ(host_value(read_file(out), "VFormat"), "102") << read_file(out);
        const std::string bytes = read_file(wav);
        ASSERT_GT(bytes.size(), 44u);
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        uint32_t rate = 0;
        memcpy(&rate, bytes.data() + 24, 4);
        EXPECT_EQ(rate, 8000u);
        const std::vector<int16_t> samples = cam_test::samples_of(bytes.substr(44));
        // Some seconds of it, and at least 90 % of its energy in the tone.
        EXPECT_GT(samples.size(), 8000u * 2);
        EXPECT_GE(cam_test::energy_at(samples, 1000), 0.9);
    }
}

// Other programs on the machine can reach the gate of a playing host on the
// loopback: four hundred idle connections cost it no threads and the picture
// plays on, and a stranger's request never reaches the camera.
TEST_F(SessionWire, StrangersAtAPlayingHostsGateAreTurnedAway)
{
    TestServer s;
    ASSERT_TRUE(s.start(dir_, "strangers", {}));
    const std::string out = dir_ + "/strangers.out";
    Child host;
    ASSERT_EQ(host.start({CAM_BIN_DIR "/vidora-host", "--root", dir_ + "/host", "--set",
                          "MediaURL=" + s.url("/mjpeg"), "--set", "RTSPStream=TCP", "-e",
                          "call Play", "-e", "wait OnConnected 20s", "-e", "pump 10s", "-e",
                          "get VFPS", "-e", "call Stop"},
                         out),
              0);
    ASSERT_TRUE(wait_until(
        [&] { return read_file(out).find("event OnConnected") != std::string::npos; }, 30000))
        << read_file(out);
    const int threads = thread_count(host.pid());
    const std::vector<int> ports = loopback_listeners(host.pid());
    ASSERT_FALSE(ports.empty());
    std::vector<cam::UniqueFd> idle;
    for (int i = 0; i < 400; i++) {
        // Not waited for: the host takes them at its own pace, and refused
        // or not, the attempt is what the gate sees.
        idle.emplace_back(cam_test::connect_loopback(ports[static_cast<size_t>(i) % ports.size()],
                                                     "", cam_test::ConnectMode::begin_only));
    }
    for (int port : ports)
        stranger_request(port, "DESCRIBE " + s.url("/stranger") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n",
                         dir_ + "/stranger.out", 2);
    EXPECT_EQ(read_file(dir_ + "/stranger.out"), "");
    EXPECT_LE(thread_count(host.pid()), threads + 8);
    ASSERT_EQ(host.wait_exit(), 0) << read_file(out);
    idle.clear();
    EXPECT_GT(atof(host_value(read_file(out), "VFPS").c_str()), 1.0) << read_file(out);
    EXPECT_EQ(count_of(read_file(s.log), "/stranger"), 0) << read_file(s.log);
}

// The HTTPS tunnel against a camera whose certificate the system trusts,
// made out to the name "localhost" only. The system's store is the test's
// own: vidora-host runs in a private mount namespace with that certificate
// bound over the store's file. Without a pin the store and the name in
// MediaURL decide (the address alone is not the certificate's name); with a
// pin, the pin alone decides, and a trusted certificate that is not the
// pinned one is refused.
TEST_F(SessionWire, HttpsChecksTheNameInMediaUrlAndAPinAloneDecides)
{
    const std::string store = "/etc/ssl/certs/ca-certificates.crt";
    ASSERT_TRUE(std::filesystem::exists(store));
    auto self_signed = [&](const std::string &name) {
        return run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    dir_ + "/" + name + ".key", "-out", dir_ + "/" + name + ".pem", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"}) == 0;
    };
    auto fingerprint = [&](const std::string &name) {
        const std::string out = dir_ + "/" + name + ".sha256";
        run({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
             dir_ + "/" + name + ".pem"},
            out);
        std::string f = read_file(out);
        f = f.substr(f.find('=') + 1);
        while (!f.empty() && isspace(static_cast<unsigned char>(f.back())))
            f.pop_back();
        return f;
    };
    ASSERT_TRUE(self_signed("camera"));
    ASSERT_TRUE(self_signed("other"));
    const std::string camera = fingerprint("camera"), other = fingerprint("other");
    ASSERT_EQ(camera.size(), 95u);
    ASSERT_NE(camera, other);

    TestServer s;
    s.http_port = cam_test::free_port();
    s.tls_port = cam_test::free_port();
    ASSERT_TRUE(s.start(dir_, "named",
                        {"--tls-port", std::to_string(s.tls_port), "--cert", dir_ + "/camera.pem",
                         "--key", dir_ + "/camera.key", "--user", kUser, "--password", kPassword}));
    const struct {
        const char *name;
        const char *host;
        std::string pin;
        bool plays;
    } cases[] = {
        {"by name, the system decides", "localhost", "", true},
        {"by address, which the certificate does not name", "127.0.0.1", "", false},
        {"pinned to another certificate", "localhost", other, false},
        {"pinned to the camera's", "localhost", camera, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, vidora::kRegistryKey, "HttpsCertificate", c.pin),
                  ERROR_SUCCESS);
        const std::string out = dir_ + "/named-" + std::to_string(&c - cases) + ".out";
        const std::string url =
            std::string("rtsp://") + c.host + ":" + std::to_string(s.port) + "/h264";
        size_t log_at = read_file(s.log).size();
        Child host;
        // The real mount, not the tests' stub of that name.
        // A refusal is final at once; a session that plays is waited for
        // (the bound only guards against a hang).
        const std::string settle = c.plays ? "wait OnConnected 120s" : "pump 5s";
        ASSERT_EQ(host.start({"/usr/bin/unshare",
                              "-m",
                              "sh",
                              "-c",
                              "/usr/bin/mount --bind \"$0\" " + store + " && exec \"$@\"",
                              dir_ + "/camera.pem",
                              CAM_BIN_DIR "/vidora-host",
                              "--root",
                              root_.dir(),
                              "--set",
                              "MediaURL=" + url,
                              "--set",
                              "MediaUsername=" + std::string(kUser),
                              "--set",
                              "MediaPassword=" + std::string(kPassword),
                              "--set",
                              "RTSPStream=HTTPS",
                              "--set",
                              "HttpsPort=" + std::to_string(s.tls_port),
                              "-e",
                              "call Play",
                              "-e",
                              settle,
                              "-e",
                              "pump 1s",
                              "-e",
                              "get VWidth",
                              "-e",
                              "call Stop"},
                             out),
                  0);
        ASSERT_EQ(host.wait_exit(), 0) << read_file(out);
        EXPECT_EQ(host_value(read_file(out), "VWidth"), c.plays ? "320" : "0") << read_file(out);
        const std::string log = read_file(s.log).substr(log_at);
        EXPECT_EQ(count_of(log, "SETUP /h264/stream=0 transport=HTTPS"), c.plays ? 1 : 0) << log;
    }
    // The store outside the namespace was never touched.
    EXPECT_EQ(read_file(store).find(read_file(dir_ + "/camera.pem")), std::string::npos);
}

// Multicast needs the server and the viewer on two hosts: two network
// namespaces, vidora-host in one.
class SessionMulticast : public MulticastTest
{
};

TEST_F(SessionMulticast, ThePlayerReceivesTheGroup)
{
    Child host;
    ASSERT_EQ(host.start({"ip",
                          "netns",
                          "exec",
                          ns.client,
                          CAM_BIN_DIR "/vidora-host",
                          "--root",
                          dir,
                          "--set",
                          "MediaURL=rtsp://10.213.0.1:8554/h264-pcmu",
                          "--set",
                          "RTSPStream=MULTICAST",
                          "-e",
                          "call Play",
                          "-e",
                          "pump 5s",
                          "-e",
                          "get VFormat",
                          "-e",
                          "get VWidth",
                          "-e",
                          "call Stop"},
                         dir + "/host.out"),
              0);
    EXPECT_EQ(host.wait_exit(), 0) << read_file(dir + "/host.out");
    std::string out = read_file(dir + "/host.out");
    EXPECT_EQ(host_value(out, "VFormat"), "102") << out;
    EXPECT_NE(host_value(out, "VWidth"), "0") << out;
    expect_multicast_session();
}

// The whole chain: scripts/run-camera's H.264 profile, played by vidora-host;
// the streaming server's log (its requests, as GStreamer's RTSP server logs
// them) shows the viewer's TEARDOWN at Stop.
TEST(SessionCamera, VidoraHostPlaysTheCamerasH264Profile)
{
    cam_test::TempRoot camera;
    char tmpl[] = "/tmp/vidora_host.XXXXXX";
    std::string host_root = mkdtemp(tmpl);
    // Every port the camera's own: another camera on this machine may hold
    // the defaults.
    int port = cam_test::free_port(), http = cam_test::free_port(), web = cam_test::free_port();
    std::vector<std::string> env = cam_test::camera_env(camera);
    env.insert(env.end(), {"GST_DEBUG=rtspclient:4", "GST_DEBUG_NO_COLOR=1"});
    Child cam;
    // Up once run-camera has checked its stream with its own client.
    ASSERT_TRUE(
        cam_test::start_camera(camera, env,
                               {"--seconds", "600", "--port", std::to_string(port), "--http-port",
                                std::to_string(http), "--web-port", std::to_string(web)},
                               &cam, {}, 180000));
    auto teardowns_seen = [&] {
        return count_of(read_file(camera.path("/log/spook.out")), "received a request TEARDOWN ");
    };
    int teardowns = teardowns_seen();

    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264/media.amp";
    std::vector<std::string> args = {CAM_BIN_DIR "/vidora-host",
                                     "--root",
                                     host_root,
                                     "--size",
                                     "640x480",
                                     "--set",
                                     "MediaURL=" + url,
                                     "-e",
                                     "call Play",
                                     "-e",
                                     "wait OnConnected 120s",
                                     "-e",
                                     "pump 2s",
                                     "-e",
                                     "get VFormat",
                                     "-e",
                                     "get VWidth",
                                     "-e",
                                     "get VHeight",
                                     "-e",
                                     "get VDRate"};
    // The frame rate once a second for a while. How close it comes to the
    // camera's 30 fps is the machine's speed (camera_bench measures what a
    // camera delivers); what the viewer must get right on any machine is a
    // rate at all, averaged and capped at the stream's.
    for (int i = 0; i < 10; i++)
        args.insert(args.end(), {"-e", "get VFPS", "-e", "pump 1s"});
    args.insert(args.end(), {"-e", "call Stop"});
    Child host;
    ASSERT_EQ(host.start(args, host_root + "/host.out"), 0);
    std::string out;
    EXPECT_EQ(host.wait_exit(), 0) << (out = read_file(host_root + "/host.out"));
    out = read_file(host_root + "/host.out");
    EXPECT_EQ(host_value(out, "VFormat"), "102") << out;
    EXPECT_EQ(host_value(out, "VWidth"), "640") << out;
    EXPECT_EQ(host_value(out, "VHeight"), "480") << out;
    EXPECT_GT(atoi(host_value(out, "VDRate").c_str()), 0) << out;
    int best = 0, samples = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("VFPS = ", 0) != 0)
            continue;
        int fps = atoi(line.c_str() + 7);
        EXPECT_LE(fps, 30) << out; // the average is capped
        best = std::max(best, fps);
        samples++;
    }
    EXPECT_EQ(samples, 10) << out;
    EXPECT_GT(best, 0) << out;
    EXPECT_TRUE(wait_until([&] { return teardowns_seen() == teardowns + 1; }, 60000, 100))
        << read_file(camera.path("/log/spook.out"));
    cam_test::stop_camera(&cam);
    std::error_code ec;
    std::filesystem::remove_all(host_root, ec);
}

} // namespace
