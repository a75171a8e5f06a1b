// The running camera as a user meets it: scripts/run-camera in a private
// root, then ffprobe (the oracle) plays its streams over every transport; a
// client that leaves stops the encoding, every new client starts on a key
// frame, a new RTSP port set in the store is served after "reConfig", and a
// multicast group set in the store reaches a client on another host (a
// second network namespace).
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <cmath>
#include <cstring>
#include <memory>
#include <csignal>
#include <functional>
#include <initializer_list>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <climits>
#include <cam_test/camera_env.h>
#include <cam_test/root.h>
#include <cam_test/rtsp_flood.h>
#include <cam_test/tone.h>
#include <cam_test/util.h>
#include <cam_test/skip.h>

namespace
{

using cam_test::free_port;

bool wait_until(const std::function<bool()> &cond, int timeout_ms)
{
    return cam_test::wait_until(cond, timeout_ms, 200);
}

void append(std::vector<std::string> &argv, std::initializer_list<std::string> more)
{
    argv.insert(argv.end(), more);
}

/* Lines of text that start with prefix. */
int count_lines(const std::string &text, const std::string &prefix)
{
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        n += line.rfind(prefix, 0) == 0;
    return n;
}

/* The text after the last line that contains what, or "" when none does. */
std::string after_last(const std::string &text, const std::string &what)
{
    size_t at = text.rfind(what);
    return at == std::string::npos ? "" : text.substr(at);
}

/* The packets a client receives, oldest first: true for a key frame. */
struct Packets {
    bool ok = false;
    std::vector<bool> key;
    std::string err;
    int keys() const
    {
        int n = 0;
        for (bool k : key)
            n += k;
        return n;
    }
};

Packets parse_packets(const SpawnResult &r)
{
    Packets p;
    p.ok = r.status == 0;
    p.err = r.err;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            p.key.push_back(line[0] == 'K');
    return p;
}

/* Two network namespaces joined by a veth pair, as two hosts on one wire:
 * the camera in one, its client in the other. Names carry the test's pid;
 * the addresses (a benchmarking range) and a route for multicast exist only
 * on that pair, so nothing the test sends leaves the two namespaces. The
 * destructor ends whatever still runs inside them and deletes them. */
class HostPair
{
  public:
    static constexpr const char *CAMERA_ADDR = "198.18.77.1";
    static constexpr const char *CLIENT_ADDR = "198.18.77.2";

    HostPair()
    {
        std::string id = std::to_string(getpid());
        camera_ = "camtest-cam-" + id;
        client_ = "camtest-cli-" + id;
        std::string cam_if = "ctc" + id, cli_if = "ctv" + id;
        if (!ip({"netns", "add", camera_})) {
            camera_.clear();
            return;
        }
        if (!ip({"netns", "add", client_})) {
            client_.clear();
            return;
        }
        ready_ =
            ip({"link", "add", cam_if, "netns", camera_, "type", "veth", "peer", "name", cli_if,
                "netns", client_}) &&
            ip({"-n", camera_, "addr", "add", std::string(CAMERA_ADDR) + "/24", "dev", cam_if}) &&
            ip({"-n", client_, "addr", "add", std::string(CLIENT_ADDR) + "/24", "dev", cli_if});
        for (const auto &[ns, dev] : {std::pair{camera_, cam_if}, std::pair{client_, cli_if}})
            ready_ = ready_ && ip({"-n", ns, "link", "set", "lo", "up"}) &&
                     ip({"-n", ns, "link", "set", dev, "up"}) &&
                     ip({"-n", ns, "route", "add", "224.0.0.0/4", "dev", dev});
    }
    ~HostPair()
    {
        for (const std::string &ns : {camera_, client_}) {
            if (ns.empty())
                continue;
            /* nothing of ours may outlive the test inside them */
            for (int round = 0; round < 20 && kill_inside(ns) > 0; round++)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ip({"netns", "delete", ns});
        }
    }
    HostPair(const HostPair &) = delete;
    HostPair &operator=(const HostPair &) = delete;

    bool ready() const { return ready_; }
    const std::string &why() const { return why_; }
    std::vector<std::string> in_camera() const { return {"ip", "netns", "exec", camera_}; }
    std::vector<std::string> in_client() const { return {"ip", "netns", "exec", client_}; }

  private:
    bool ip(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        SpawnOptions o;
        o.timeout_ms = 10000;
        SpawnResult r = spawn(argv, o);
        if (r.status != 0 && why_.empty()) {
            why_ = "ip";
            for (const std::string &a : args)
                why_ += " " + a;
            why_ += ": " + (r.status < 0 ? std::string("cannot run ip") : r.err);
        }
        return r.status == 0;
    }
    /* SIGKILL to every process in the namespace; how many there were. */
    static int kill_inside(const std::string &ns)
    {
        SpawnOptions o;
        o.timeout_ms = 10000;
        SpawnResult r = spawn({"ip", "netns", "pids", ns}, o);
        int n = 0;
        std::istringstream in(r.out);
        for (long pid; in >> pid;)
            if (pid > 1 && kill((pid_t)pid, SIGKILL) == 0)
                n++;
        return n;
    }

    std::string camera_, client_, why_;
    bool ready_ = false;
};

/* A raw RTSP connection to the camera, for clients that misbehave. */
class RawRtsp
{
  public:
    bool open(int port)
    {
        fd_.reset(cam_test::connect_loopback(port));
        struct timeval tv = {10, 0};
        return fd_ && setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
    }
    bool send_text(const std::string &t) { return cam_test::send_all(fd_.get(), t); }
    /* One request and the head of its answer ("" on none). */
    std::string ask(const std::string &method, const std::string &url,
                    const std::string &headers = "")
    {
        if (!send_text(method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                       "\r\n" + headers + "\r\n"))
            return "";
        std::string in;
        char c;
        while (in.find("\r\n\r\n") == std::string::npos && recv(fd_.get(), &c, 1, 0) == 1) {
            if (in.empty() && c == '$') { /* interleaved data before the answer */
                uint8_t h[3];
                if (recv(fd_.get(), h, 3, MSG_WAITALL) != 3)
                    break;
                std::vector<char> skip((h[1] << 8) | h[2]);
                if (!skip.empty() && recv(fd_.get(), skip.data(), skip.size(), MSG_WAITALL) <= 0)
                    break;
                continue;
            }
            in += c;
        }
        size_t at = in.find("Content-Length: ");
        if (at != std::string::npos) {
            std::string body(strtoul(in.c_str() + at + 16, nullptr, 10), '\0');
            size_t got = 0;
            while (got < body.size()) {
                ssize_t r = recv(fd_.get(), body.data() + got, body.size() - got, 0);
                if (r <= 0)
                    break;
                got += (size_t)r;
            }
        }
        return in;
    }
    static int status(const std::string &a) { return cam_test::status_of(a); }
    static std::string header(const std::string &a, const std::string &name)
    {
        return cam_test::header_of(a, name);
    }

  private:
    cam::UniqueFd fd_;
    int cseq_ = 0;
};

class Camera : public testing::Test
{
  protected:
    void SetUp() override
    {
        env_ = cam_test::camera_env(root_);
        port_ = free_port();
        http_port_ = free_port();
        web_port_ = free_port();
    }
    void TearDown() override { cam_test::stop_camera(&camera_); }

    SpawnResult run(const std::vector<std::string> &argv)
    {
        SpawnOptions o;
        o.env = env_;
        o.timeout_ms = 30000;
        return spawn(argv, o);
    }

    /* run-camera in the background, its output in log/run-camera.out; prefix
     * runs it through another command (ip netns exec NAME). */
    void start(const std::vector<std::string> &prefix = {})
    {
        ASSERT_TRUE(cam_test::start_camera(root_, env_,
                                           {"--seconds", "170", "--port", std::to_string(port_),
                                            "--http-port", std::to_string(http_port_), "--web-port",
                                            std::to_string(web_port_)},
                                           &camera_, prefix))
            << file("/log/run-camera.out");
    }

    /* The packets of the first video stream as a client receives them:
     * interval is ffprobe's -read_intervals ("%+#5": five packets). */
    Packets packets(const std::string &url, const std::string &transport,
                    const std::string &interval, const std::vector<std::string> &prefix = {})
    {
        SpawnOptions o;
        o.timeout_ms = 30000;
        std::vector<std::string> argv = prefix;
        append(argv, {"ffprobe", "-v", "error", "-rtsp_transport", transport, "-timeout", "5000000",
                      "-select_streams", "v:0", "-read_intervals", interval, "-show_entries",
                      "packet=flags", "-of", "csv=p=0", url});
        return parse_packets(spawn(argv, o));
    }

    /* "codec,width,height" of the first video stream, as ffprobe finds it;
     * prefix runs ffprobe through another command (ip netns exec NAME). */
    std::string probe(const std::string &path, const std::string &transport, int port = 0,
                      const std::vector<std::string> &prefix = {},
                      const std::string &host = "127.0.0.1")
    {
        std::string url = "rtsp://" + host + ":" + std::to_string(port ? port : port_) + path;
        SpawnOptions o;
        o.timeout_ms = 20000;
        std::vector<std::string> argv = prefix;
        append(argv, {"ffprobe", "-v", "error", "-rtsp_transport", transport, "-timeout", "5000000",
                      "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height",
                      "-of", "csv=p=0", url});
        SpawnResult r = spawn(argv, o);
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ','))
            out.pop_back();
        return r.status == 0 ? out : "failed: " + r.err;
    }

    std::string syslog() const { return cam_test::read_file(root_.path("/log/syslog")); }
    /* Whether the camera's streaming server runs now, and what the
     * supervisor did: a server ended from outside shows here, for a client
     * that was cut off or refused. */
    std::string server_state() const
    {
        std::string pid = file("/var/run/spook.pid");
        while (!pid.empty() && pid.back() == '\n')
            pid.pop_back();
        long long n = 0;
        std::string state =
            pid.empty() ? "no streaming server runs (no pid file)"
            : cam_parse_int(pid.c_str(), 1, INT_MAX, 10, &n) == 0 && kill((pid_t)n, 0) == 0
                ? "the streaming server (pid " + pid + ") runs"
                : "the streaming server (pid " + pid + ") has ended";
        return state + "; supervisor:\n" + file("/log/supervisor.log");
    }
    std::string file(const std::string &p) const { return cam_test::read_file(root_.path(p)); }
    /* Frames the simulated H.264 encoder made, and how many were key frames. */
    int encoded() const { return count_lines(file("/sim/f264enc.log"), "frame "); }
    int encoded_keys() const
    {
        std::istringstream in(file("/sim/f264enc.log"));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.rfind("frame ", 0) == 0 && line.find(" type=I ") != std::string::npos;
        return n;
    }
    /* The last running state the daemon was told for a profile: -1 none yet. */
    int last_running(int profile) const
    {
        std::string tail =
            after_last(syslog(), "profile[" + std::to_string(profile) + "] running ");
        return tail.empty() ? -1 : tail[tail.find("running ") + 8] - '0';
    }
    /* run-camera has checked its stream (its own client has played). */
    bool checked() const
    {
        std::string out = file("/log/run-camera.out");
        return out.find("checked ") != std::string::npos ||
               out.find("does not play yet") != std::string::npos;
    }

    cam_test::TempRoot root_;
    std::vector<std::string> env_;
    int port_ = 0, http_port_ = 0, web_port_ = 0;
    cam_test::Child camera_;
};

TEST_F(Camera, ServesItsProfilesAndFollowsTheStore)
{
    /* the factory store, with an H.264 QVGA profile beside the VGA one */
    ASSERT_EQ(run({"nvram", "set", "Image.I0.Appearance3.Enabled", "yes"}).status, 0);
    start();

    ASSERT_TRUE(
        wait_until([&] { return probe("/h264/media.amp", "tcp") == "h264,640,480"; }, 30000))
        << probe("/h264/media.amp", "tcp") << "\n"
        << syslog();
    EXPECT_EQ(probe("/h264/media.amp", "udp"), "h264,640,480");
    EXPECT_EQ(probe("/h264/media.amp?resolution=qvga", "udp"), "h264,320,240");
    EXPECT_EQ(probe("/h264/media.amp?resolution=qvga", "tcp"), "h264,320,240");
    EXPECT_EQ(probe("/h264/media.amp", "http", http_port_), "h264,640,480");

    /* the clients are gone: the server says so and the daemon stops encoding */
    EXPECT_TRUE(wait_until(
        [&] {
            std::string log = syslog();
            size_t on = log.rfind("profile[0] running 1");
            size_t off = log.rfind("profile[0] running 0");
            return on != std::string::npos && off != std::string::npos && off > on;
        },
        10000))
        << syslog();

    /* a new RTSP port: the daemon rewrites the configuration and restarts the server */
    int moved = free_port();
    ASSERT_EQ(run({"nvram", "set", "Network.RTSP.Port", std::to_string(moved)}).status, 0);
    ASSERT_EQ(run({"nvram", "pipe", "/tmp/stream", "reConfig"}).status, 0);
    EXPECT_TRUE(
        wait_until([&] { return probe("/h264/media.amp", "tcp", moved) == "h264,640,480"; }, 30000))
        << probe("/h264/media.amp", "tcp", moved) << "\n"
        << cam_test::read_file(root_.path("/tmp/spook.conf")).substr(0, 200);
}

/* The camera encodes only what is watched and starts every new client on a key
 * frame. With a group of 30000 pictures the encoder makes no key frame of its
 * own within the test, so every key frame a client sees was asked for: by the
 * first client of a stream that was idle, or by a client that joins one that
 * plays. The gate in the server would hold a client without one forever. */
TEST_F(Camera, EncodesOnlyWhatIsWatchedAndKeysEveryNewClient)
{
    ASSERT_EQ(run({"nvram", "set", "Image.I0.MPEG1.PCount", "30000"}).status, 0);
    start();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port_) + "/h264/media.amp";

    /* run-camera's own check has played profile 0 and left */
    ASSERT_TRUE(wait_until(
        [&] {
            return checked() && syslog().find("spookd: call 100: no client") != std::string::npos &&
                   last_running(0) == 0;
        },
        40000))
        << file("/log/run-camera.out") << syslog();
    ASSERT_GT(encoded(), 0);

    /* running 0: the frame in hand goes back unsent and nothing more is encoded */
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int idle = encoded();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(encoded(), idle) << "encoding with no client watching";

    /* A fresh client plays for ten seconds; another joins it meanwhile. */
    Packets first, joined;
    std::thread a([&] { first = packets(url, "tcp", "%+10"); });
    bool served = wait_until([&] { return encoded() > idle + 5; }, 20000);
    if (served)
        joined = packets(url, "tcp", "%+#5");
    a.join();
    ASSERT_TRUE(served) << syslog();

    ASSERT_TRUE(first.ok) << first.err;
    ASSERT_FALSE(first.key.empty());
    EXPECT_TRUE(first.key[0]) << "the first client's first frame is not a key frame";
    /* its own key frame, and the one the joining client asked for */
    EXPECT_GE(first.keys(), 2) << first.key.size() << " packets; " << first.err << syslog();
    ASSERT_TRUE(joined.ok) << joined.err;
    ASSERT_EQ(joined.key.size(), 5u);
    EXPECT_TRUE(joined.key[0]) << "the joining client's first frame is not a key frame" << syslog();

    /* Both gone: the server says so, the encoder stops again, and every slot
     * came back (a slot lost would show as "queue busy" or as a release the
     * server should not hold). */
    EXPECT_TRUE(wait_until([&] { return last_running(0) == 0; }, 10000)) << syslog();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    idle = encoded();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(encoded(), idle) << "encoding with no client watching";
    EXPECT_GE(encoded_keys(), 3); /* the check, the first client, the joining one */
    std::string log = syslog();
    EXPECT_EQ(log.find("that spook does not hold"), std::string::npos) << log;
    EXPECT_EQ(log.find("send to spook failed"), std::string::npos) << log;
    EXPECT_EQ(file("/log/avpump.out").find("queue busy"), std::string::npos)
        << file("/log/avpump.out") << syslog();
}

/* A good client is served while others misbehave all at once: five DESCRIBEs
 * of a stream that sends no frames (the MJPEG profile, which this camera's
 * encoders do not make), one request whose header never ends, and 200
 * viewers that play over TCP and never read a byte. */
/* Audio beside the video: the simulated microphone's 1 kHz tone in G.711
 * µ-law, then, after a switch to "g721" and "reConfig", in G.726 at 32 kbit/s
 * packed most significant bits first (ffmpeg's `g726` decoder; the name
 * "G726-32" alone would make it pick `g726le`). One server restart. */
TEST_F(Camera, ServesTheAudioOfTheConfiguredCodecBesideTheVideo)
{
    start();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port_) + "/media.amp";
    auto codecs = [&] {
        SpawnOptions o;
        o.timeout_ms = 20000;
        SpawnResult r =
            spawn({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "5000000",
                   "-show_entries", "stream=codec_name", "-of", "csv=p=0", url},
                  o);
        return r.out;
    };
    /* Ten seconds of the audio track as 16-bit samples at 8000 Hz. */
    auto record = [&](const std::vector<std::string> &decoder) {
        std::string raw = root_.path("/audio.raw");
        std::vector<std::string> argv = {"ffmpeg",          "-v",  "error",    "-y",
                                         "-rtsp_transport", "tcp", "-timeout", "5000000"};
        argv.insert(argv.end(), decoder.begin(), decoder.end());
        append(argv, {"-i", url, "-map", "0:a", "-t", "10", "-f", "s16le", "-ac", "1", "-ar",
                      "8000", raw});
        SpawnOptions o;
        o.timeout_ms = 40000;
        /* A session the loaded machine cut short is tried once more. */
        std::vector<int16_t> got;
        for (int attempt = 0; attempt < 2 && got.size() < 9u * 8000; attempt++) {
            SpawnResult r = spawn(argv, o);
            EXPECT_EQ(r.status, 0) << r.err;
            got = cam_test::samples_of(file("/audio.raw"));
            if (got.size() < 9u * 8000)
                printf("recording %d ended after %zu samples: %s\n%s\n", attempt, got.size(),
                       r.err.c_str(), server_state().c_str());
        }
        return got;
    };
    ASSERT_TRUE(wait_until([&] { return codecs() == "h264\npcm_mulaw\n"; }, 40000))
        << codecs() << syslog().substr(0, 3000);
    std::vector<int16_t> pcm = record({});
    EXPECT_GE(pcm.size(), 9u * 8000);
    EXPECT_GE(cam_test::energy_at(pcm, 1000), 0.9);

    ASSERT_EQ(run({"nvram", "set", "AudioSource.A0.AudioEncoding", "g721"}).status, 0);
    ASSERT_EQ(run({"nvram", "pipe", "/tmp/stream", "reConfig"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return codecs() == "h264\nadpcm_g726le\n"; }, 40000)) << codecs();
    pcm = record({"-c:a", "g726"});
    EXPECT_GE(pcm.size(), 9u * 8000);
    EXPECT_GE(cam_test::energy_at(pcm, 1000), 0.9);
    EXPECT_EQ(count_lines(syslog(), "spook restart"), 1) << syslog();
}

/* The viewer on the running camera: vidora-host plays the audio track into
 * a WAV file standing in for the PC's speaker, which must carry the
 * simulated microphone's 1 kHz tone; then it talks back through the web
 * server with a WAV microphone of 700 Hz, which the camera's loudspeaker
 * file must carry. */
TEST_F(Camera, TheViewerPlaysTheCamerasAudioAndTalksBack)
{
    start();
    ASSERT_TRUE(wait_until([&] { return checked(); }, 40000)) << file("/log/run-camera.out");
    auto host = [&](const std::vector<std::string> &env, const std::vector<std::string> &args) {
        SpawnOptions o;
        o.env = env_;
        o.env.insert(o.env.end(), env.begin(), env.end());
        o.timeout_ms = 60000;
        std::vector<std::string> argv = {std::string(CAM_BIN_DIR) + "/vidora-host", "--root",
                                         root_.path("/pc")};
        argv.insert(argv.end(), args.begin(), args.end());
        return spawn(argv, o);
    };

    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port_) + "/media.amp";
    SpawnResult r = host({"PCWIN_AUDIO_OUT=wav:" + root_.path("/speaker.wav")},
                         {"--set", "MediaURL=" + url, "--set", "RTSPStream=TCP", "-e", "call Play",
                          "-e", "wait OnConnected 20s", "-e", "pump 6s", "-e", "call Stop"});
    /* "Connect fail!" is a viewer that had no picture for 15 s. */
    EXPECT_EQ(r.status, 0) << r.out << r.err << server_state();
    std::string wav = file("/speaker.wav");
    ASSERT_GT(wav.size(), 44u) << r.out;
    std::vector<int16_t> pcm = cam_test::samples_of(wav.substr(44));
    EXPECT_GE(pcm.size(), 4u * 8000);
    EXPECT_GE(cam_test::energy_at(pcm, 1000), 0.9);

    /* 1.5 s of microphone; the upload ends a second after it ran dry. */
    std::string mic = "RIFF";
    auto u32 = [&](uint32_t v) { mic.append(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { mic.append(reinterpret_cast<const char *>(&v), 2); };
    u32(36 + 24000);
    mic += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(8000), u32(16000), u16(2), u16(16);
    mic += "data";
    u32(24000);
    for (int i = 0; i < 12000; i++)
        u16(static_cast<uint16_t>(static_cast<int16_t>(9000 * sin(2 * M_PI * 700 * i / 8000.0))));
    cam_test::write_file(root_.path("/mic.wav"), mic);
    r = host({"PCWIN_AUDIO_IN=wav:" + root_.path("/mic.wav")},
             {"--set", "AudioTransmitURL=http://127.0.0.1:" + std::to_string(web_port_) + "/",
              "--set", "MediaUsername=admin", "--set", "MediaPassword=admin", "--set",
              "AudioFormat=32KADPCM", "-e", "call AudioTransmitStart", "-e", "wait OnError 15s"});
    EXPECT_NE(r.out.find("event OnError 1033"), std::string::npos) << r.out << r.err;
    SpawnOptions o;
    o.timeout_ms = 20000;
    SpawnResult d = spawn({"ffmpeg", "-v", "error", "-y", "-f", "g726", "-code_size", "4", "-ar",
                           "8000", "-i", root_.path("/tmp/talkback.g726-32"), "-f", "s16le", "-ac",
                           "1", root_.path("/talkback.raw")},
                          o);
    ASSERT_EQ(d.status, 0) << d.err << file("/log/camweb.out");
    pcm = cam_test::samples_of(file("/talkback.raw"));
    EXPECT_EQ(pcm.size(), 12000u);
    EXPECT_GE(cam_test::energy_at(pcm, 700), 0.95);
}

/* One good client keeps playing while others misbehave on the real paths:
 * two hundred viewers that set up only the video of a stream with audio and
 * never read, a video-only ffmpeg viewer, more DESCRIBEs waiting for a
 * stream's first frames than a pool of threads would have, a header that
 * never ends on the RTSP port and through the HTTP tunnel, and a web client
 * that never reads its answers. */
TEST_F(Camera, AGoodClientIsServedWhileOthersMisbehave)
{
    start();
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(wait_until([&] { return checked(); }, 40000)) << file("/log/run-camera.out");

    std::atomic<bool> stop{false};
    std::vector<std::thread> hostile;
    /* the MJPEG profile is not running: each DESCRIBE waits for its first
     * frame, and is answered with the stream (200), or 503 only once the
     * wait ran out; the server answers others meanwhile */
    const int STALLS = 12;
    using Clock = std::chrono::steady_clock;
    struct Stall {
        int status = 0;
        Clock::time_point asked, answered;
    };
    std::vector<Stall> stalls(STALLS);
    std::atomic<int> stalls_done{0};
    /* another client asking again and again while they wait */
    std::mutex others_lock;
    std::vector<Clock::time_point> others_answered;
    std::thread others([&] {
        while (stalls_done < STALLS) {
            RawRtsp other;
            if (other.open(port_) &&
                RawRtsp::status(other.ask("OPTIONS", base + "/h264/media.amp")) == 200) {
                std::lock_guard<std::mutex> g(others_lock);
                others_answered.push_back(Clock::now());
            }
        }
    });
    for (int i = 0; i < STALLS; i++)
        hostile.emplace_back([&, i] {
            RawRtsp c;
            if (c.open(port_)) {
                stalls[i].asked = Clock::now();
                stalls[i].status =
                    RawRtsp::status(c.ask("DESCRIBE", base + "/mjpg/video.mjpg?resolution=qvga"));
                stalls[i].answered = Clock::now();
            }
            stalls_done++;
        });
    std::atomic<bool> flood_ended{false};
    hostile.emplace_back([&] {
        RawRtsp c;
        if (!c.open(port_) ||
            !c.send_text("DESCRIBE " + base + "/h264/media.amp RTSP/1.0\r\nCSeq: 1\r\n"))
            return;
        std::string chunk;
        for (int k = 0; k < 50; k++)
            chunk += "X-Flood: " + std::string(200, 'x') + "\r\n";
        while (!stop && c.send_text(chunk)) {
        }
        flood_ended = !stop;
    });
    /* the same header, base64 on the POST of an HTTP tunnel; the answer comes
     * on its GET */
    std::atomic<int> tunnel_status{0};
    hostile.emplace_back([&] {
        tunnel_status =
            cam_test::tunnel_header_flood(http_port_, base, "/h264/media.amp",
                                          {.seconds = 30, .max_bytes = 64u << 20, .stop = &stop});
    });
    /* a web client that sends requests and never reads the answers */
    std::atomic<size_t> web_sent{0};
    const size_t WEB_CAP = 256u << 20;
    hostile.emplace_back([&] {
        RawRtsp web;
        if (!web.open(web_port_))
            return;
        std::string burst;
        for (int k = 0; k < 1000; k++)
            burst += "GET / HTTP/1.1\r\n\r\n";
        while (!stop && web_sent < WEB_CAP && web.send_text(burst))
            web_sent += burst.size();
    });
    /* a viewer of the video alone */
    SpawnResult ff;
    std::thread video_only([&] {
        SpawnOptions o;
        o.timeout_ms = 60000;
        ff = spawn({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                    "-allowed_media_types", "video", "-timeout", "5000000", "-i",
                    base + "/h264/media.amp", "-t", "10", "-f", "null", "-"},
                   o);
    });
    std::vector<std::unique_ptr<RawRtsp>> idle;
    int viewers = 0;
    std::string why;
    for (int i = 0; i < 200; i++) {
        idle.push_back(std::make_unique<RawRtsp>());
        RawRtsp &c = *idle.back();
        std::string url = base + "/h264/media.amp";
        if (!c.open(port_))
            continue;
        std::string d = c.ask("DESCRIBE", url, "Accept: application/sdp\r\n");
        std::string cb = RawRtsp::header(d, "Content-Base");
        std::string s = c.ask("SETUP", (cb.empty() ? url + "/" : cb) + "stream=0",
                              "Transport: RTP/AVP/TCP;interleaved=0-1\r\n");
        std::string session = RawRtsp::header(s, "Session");
        std::string p = session.empty()
                            ? ""
                            : c.ask("PLAY", cb.empty() ? url : cb, "Session: " + session + "\r\n");
        if (RawRtsp::status(p) == 200)
            viewers++; /* and never reads again */
        else if (why.empty())
            why = "viewer " + std::to_string(i) + ": " + (session.empty() ? d + s : p);
    }

    auto t0 = std::chrono::steady_clock::now();
    std::string got = probe("/h264/media.amp", "tcp");
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0)
                  .count();
    RecordProperty("good_client_ms", std::to_string(ms));
    /* for a good client refused or cut off: whether the server still runs,
     * what the supervisor did, and the server's last words (the web
     * server's flood of answers fills the rest of the log) */
    std::string said;
    {
        std::istringstream in(syslog());
        for (std::string line; std::getline(in, line);)
            if (line.find(" spookd[") != std::string::npos)
                said += line + "\n";
    }
    auto tail = [](const std::string &t) {
        return t.substr(t.size() > 6000 ? t.size() - 6000 : 0);
    };
    EXPECT_EQ(got, "h264,640,480") << server_state() << "\nthe streaming server's log's end:\n"
                                   << tail(said) << "its output's end:\n"
                                   << tail(file("/log/spook.out"));
    EXPECT_EQ(probe("/h264/media.amp", "udp"), "h264,640,480");
    EXPECT_EQ(probe("/mjpg/video.mjpg?resolution=qvga", "tcp"), "mjpeg,320,240");
    video_only.join();
    stop = true;
    for (std::thread &t : hostile)
        t.join();
    EXPECT_EQ(viewers, 200) << why;
    EXPECT_EQ(ff.status, 0) << ff.err;
    others.join();
    Clock::time_point first_asked = Clock::time_point::max(), last_stall{};
    auto between = [](Clock::time_point from, Clock::time_point to) {
        return (long)std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    };
    for (const Stall &st : stalls)
        first_asked = std::min(first_asked, st.asked);
    for (int i = 0; i < STALLS; i++) {
        const Stall &st = stalls[i];
        /* A 503 comes only once a wait for the stream's first frame ran out:
         * its own, or, for the few seconds the server then takes the stream
         * for dead, another's that began at least that wait before it was
         * answered (a DESCRIBE asked late on a loaded machine). */
        bool after_a_wait = false;
        for (const Stall &other : stalls) /* itself among them */
            after_a_wait |= st.status == 503 && other.status == 503 &&
                            between(other.asked, other.answered) >= 3500 &&
                            between(other.asked, st.answered) >= 3500;
        EXPECT_TRUE(st.status == 200 || after_a_wait)
            << "DESCRIBE " << i << ": " << st.status << ", asked " << between(first_asked, st.asked)
            << " ms after the first, answered after " << between(st.asked, st.answered) << " ms";
        last_stall = std::max(last_stall, st.answered);
    }
    int meanwhile = 0;
    for (Clock::time_point t : others_answered)
        meanwhile += t > first_asked && t < last_stall;
    EXPECT_GT(meanwhile, 0) << "no other client was answered while the DESCRIBEs waited";
    EXPECT_TRUE(flood_ended) << "the header flood was never cut off";
    EXPECT_EQ(tunnel_status, 431) << "the header flood through the tunnel";
    EXPECT_LT(web_sent, WEB_CAP) << "the web server read on while its answers waited";
    printf("good client's ffprobe took %ld ms\n", ms);
}

/* With Digest set in the streaming server's own settings (restarted by the
 * supervisor, as after any end of the server), a viewer that answers the
 * challenge plays, over TCP and UDP; a stranger and a wrong password do not. */
TEST_F(Camera, ServesViewersThatAnswerTheDigestChallengeOnly)
{
    start();
    ASSERT_TRUE(
        wait_until([&] { return probe("/h264/media.amp", "tcp") == "h264,640,480"; }, 30000))
        << syslog();
    std::string own = root_.path("/etc/spookd.conf");
    cam_test::write_file(own, file("/etc/spookd.conf") +
                                  "Auth digest;\nRealm \"camera\";\nUser \"viewer\" \"s3cret\";\n");
    pid_t spook = std::stoi("0" + file("/var/run/spook.pid"));
    ASSERT_GT(spook, 0);
    ASSERT_EQ(kill(spook, SIGTERM), 0);
    auto with = [&](const std::string &who, const std::string &transport) {
        return probe("/h264/media.amp", transport, 0, {}, who + "@127.0.0.1");
    };
    EXPECT_TRUE(wait_until([&] { return with("viewer:s3cret", "tcp") == "h264,640,480"; }, 30000))
        << with("viewer:s3cret", "tcp") << "\n"
        << syslog();
    EXPECT_EQ(with("viewer:s3cret", "udp"), "h264,640,480");
    EXPECT_NE(probe("/h264/media.amp", "tcp"), "h264,640,480");
    EXPECT_NE(with("viewer:wrong", "tcp"), "h264,640,480");
    EXPECT_NE(cam_test::read_file(own).find("Auth digest"), std::string::npos);
}

/* The camera in one network namespace, its clients in another. The
 * namespaces go only after TearDown has stopped the camera in its own way. */
class CameraOnTwoHosts : public Camera
{
  protected:
    void SetUp() override
    {
        if (!hosts_.ready())
            CAM_SKIP_WITHOUT_NAMESPACE() << "no network namespaces here: " << hosts_.why();
        Camera::SetUp();
    }

    HostPair hosts_;
};

/* The lines of ffprobe's trace that carry a Transport header. */
std::string transports(const std::string &trace)
{
    std::string out;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);)
        if (line.find("Transport:") != std::string::npos)
            out += line + "\n";
    return out;
}

/* A handler with a Multicast line serves the group set in the store. The
 * server cannot send to a group a client on its own host has joined, so the
 * camera runs in one network namespace and the client in another. */
TEST_F(CameraOnTwoHosts, ServesTheStoredMulticastGroup)
{
    /* multicast entry 0 serves profile 1 (the H.264 VGA stream) */
    for (const auto &[key, value] : {std::pair{"Network.RTP.R0.VideoAddress", "239.255.77.1"},
                                     std::pair{"Network.RTP.R0.AudioAddress", "239.255.77.2"},
                                     std::pair{"Network.RTP.R0.VideoPort", "51000"},
                                     std::pair{"Network.RTP.R0.ProfileNumber", "1"}})
        ASSERT_EQ(run({"nvram", "set", key, value}).status, 0);
    start(hosts_.in_camera());

    const std::string url = std::string("rtsp://") + HostPair::CAMERA_ADDR + ":" +
                            std::to_string(port_) + "/h264/media.amp";
    ASSERT_TRUE(wait_until([&] { return checked(); }, 40000)) << file("/log/run-camera.out");
    std::string spook_conf = file("/tmp/spook.conf");
    EXPECT_NE(spook_conf.find("\tMulticast 0 0 \"239.255.77.1\" 15 51000;\n"), std::string::npos)
        << spook_conf;

    /* the client accepts nothing but a multicast transport */
    Packets got;
    ASSERT_TRUE(wait_until(
        [&] {
            got = packets(url, "udp_multicast", "%+#30", hosts_.in_client());
            return got.ok && got.key.size() == 30;
        },
        30000))
        << got.err << "\n"
        << syslog();
    EXPECT_GE(got.keys(), 1);
    EXPECT_EQ(
        probe("/h264/media.amp", "udp_multicast", 0, hosts_.in_client(), HostPair::CAMERA_ADDR),
        "h264,640,480");

    /* the video goes to the stored video group and port */
    SpawnOptions o;
    o.timeout_ms = 30000;
    std::vector<std::string> argv = hosts_.in_client();
    append(argv,
           {"ffprobe", "-v", "trace", "-rtsp_transport", "udp_multicast", "-timeout", "5000000",
            "-read_intervals", "%+#2", "-show_entries", "packet=flags", "-of", "csv=p=0", url});
    SpawnResult r = spawn(argv, o);
    EXPECT_EQ(r.status, 0) << transports(r.err);
    EXPECT_NE(
        r.err.find("Transport: RTP/AVP;multicast;destination=239.255.77.1;ttl=15;port=51000-51001"),
        std::string::npos)
        << transports(r.err);

    /* the group's last client left: the camera stops encoding it */
    EXPECT_TRUE(wait_until([&] { return last_running(0) == 0; }, 15000)) << syslog();
}

/* The date and time the factory settings stamp into the main stream, as a
 * client decodes it: a flat scene everywhere but in the overlay's window
 * (at 8,8: the overlay counts in steps of 8 pixels and the daemon puts its
 * window at 1,1), which holds the 19 cells of "YYYY-MM-DD hh:mm:ss" in the
 * settings' colours. The frame is kept as a PNG beside the build. */
TEST_F(Camera, StreamsTheDateAndTimeWhereTheSettingsPutThem)
{
    cam_test::write_file(root_.path("/sim/capture/scene"), "level=170\nbox=0\nnoise=0\n");
    ASSERT_EQ(run({"nvram", "set", "Image.I0.Text.Color", "0xFFFF00"}).status, 0);
    start();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port_) + "/h264/media.amp";
    const std::string png = std::string(CAM_BINARY_DIR) + "/e2e-osd-frame.png";
    const std::string gray = root_.path("/frame.gray");
    SpawnResult r;
    /* The stream from its first key frame; the second picture, so that the
     * first second's text is surely on it. */
    ASSERT_TRUE(wait_until(
        [&] {
            SpawnOptions o;
            o.timeout_ms = 30000;
            r = spawn({"ffmpeg",
                       "-v",
                       "error",
                       "-y",
                       "-rtsp_transport",
                       "tcp",
                       "-timeout",
                       "5000000",
                       "-i",
                       url,
                       "-vf",
                       "select=gte(n\\,1)",
                       "-frames:v",
                       "1",
                       png,
                       "-vf",
                       "select=gte(n\\,1)",
                       "-frames:v",
                       "1",
                       "-f",
                       "rawvideo",
                       "-pix_fmt",
                       "gray",
                       gray},
                      o);
            return r.status == 0 && file("/frame.gray").size() == 640u * 480u;
        },
        40000))
        << r.err << syslog();
    std::string y = file("/frame.gray");
    auto at = [&](int px, int py) { return (int)(uint8_t)y[(size_t)py * 640 + px]; };
    const int x0 = 8, y0 = 8, x1 = 8 + 19 * 12, y1 = 8 + 18;
    /* The scene's level as decoded: the bottom right corner. */
    int level = at(600, 440);
    int outside = 0, stray = 0, dark = 0, bright = 0, inside = 0;
    for (int py = 0; py < 480; py++)
        for (int px = 0; px < 640; px++) {
            bool in = px >= x0 && px < x1 && py >= y0 && py < y1;
            /* the codec smears an edge over a few pixels */
            bool near = px >= x0 - 4 && px < x1 + 4 && py >= y0 - 4 && py < y1 + 4;
            int v = at(px, py);
            if (in) {
                inside++;
                dark += v < level - 80;
                bright += v > level + 30;
            } else if (!near) {
                outside++;
                stray += std::abs(v - level) > 12;
            }
        }
    EXPECT_LT(stray, outside / 1000) << "the picture changed outside the overlay";
    EXPECT_GT(dark, inside / 2) << "the overlay's dark background";
    EXPECT_GT(bright, inside / 20) << "the text's ink";
    printf("the grabbed frame: %s\n", png.c_str());
}

} // namespace
