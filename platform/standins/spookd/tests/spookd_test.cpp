// spookd on its own, driven by a raw client that writes the daemon's records
// byte by byte: start-up and shutdown, the checks on every notice, the
// answers it sends, and the served streams from the configuration.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include <cstring>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cam_test/spookd_harness.h>
#include <spooklink/spooklink.h>

using spookd_test::field;
using spookd_test::lines_of;
using spookd_test::Spookd;
using spookd_test::wait_until;

namespace
{

// Size in bytes of each slot in the shared area, so slot n starts at offset n * SLOT; the
// registration, the area's size and every notice's offset are derived from it.
const uint32_t SLOT = 1000; /* slot size of the test area */

// Speaks the daemon's binary protocol over a Unix stream socket; it owns fd and closes it when
// destroyed.
class RawClient
{
  public:
    ~RawClient()
    {
        if (fd >= 0)
            close(fd);
    }
    // The path is copied with snprintf, so it is cut to fit sun_path; returns true only when
    // connect succeeds.
    bool connect_to(const std::string &path)
    {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        return connect(fd, (struct sockaddr *)&sa, sizeof sa) == 0;
    }
    // A short or failed send fails the test through ASSERT_EQ, which returns from this helper
    // only, not from the calling test.
    void send_bytes(const uint8_t *p, size_t n)
    {
        ASSERT_EQ(send(fd, p, n, MSG_NOSIGNAL), (ssize_t)n);
    }
    void send_register(int call, uint32_t slot_size)
    {
        // The registration announces SPOOK_SLOT_COUNT slots and an area of SPOOK_SLOT_COUNT *
        // slot_size bytes; with SLOT that is SPOOK_SLOT_COUNT * 1000.
        SpookRegister r = {(uint8_t)call, SPOOK_SLOT_COUNT, SPOOK_SLOT_COUNT * slot_size};
        uint8_t b[SPOOK_REGISTER_SIZE];
        spook_register_encode(b, &r);
        send_bytes(b, sizeof b);
    }
    void send_notice(int call, uint32_t length, uint32_t offset, uint32_t slot)
    {
        // length counts the slot's header plus its payload: "frame-zero" is sent as 10 + 28 in the
        // checks test.
        SpookVideoFrame f = {(uint8_t)call, length, offset, slot};
        uint8_t b[SPOOK_VIDEO_FRAME_SIZE];
        spook_video_frame_encode(b, &f);
        send_bytes(b, sizeof b);
    }
    /* The bytes that arrive until there are want of them or the server
     * closes the connection; a bound only guards against a hang. */
    std::vector<uint8_t> read_bytes(size_t want, int bound_ms = 30000)
    {
        std::vector<uint8_t> out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        while (out.size() < want) {
            struct pollfd p = {fd, POLLIN, 0};
            // With bound_ms 0 the deadline is already past, so one poll of 0 ms that finds nothing
            // ends the loop; this gives a non-blocking "has anything arrived" check.
            if (poll(&p, 1, bound_ms > 0 ? 10 : 0) <= 0) {
                if (std::chrono::steady_clock::now() >= end)
                    break;
                continue;
            }
            uint8_t b[256];
            // Each recv takes up to 256 bytes, so the result can hold more than want. A return of
            // 0 (peer closed) or an error marks the connection closed.
            ssize_t r = recv(fd, b, sizeof b, MSG_DONTWAIT);
            if (r <= 0) {
                closed = true;
                break;
            }
            out.insert(out.end(), b, b + r);
        }
        return out;
    }
    int fd = -1;
    // Set only by read_bytes and never cleared; read_bytes(SIZE_MAX) reads until this becomes true
    // or the bound runs out.
    bool closed = false;
};

/* Commands of a byte string: {command, argument, value}. */
struct Cmd {
    // call, command and arg are one byte each; value stays 0 for commands that carry none.
    int call, command, arg;
    uint32_t value;
};
std::vector<Cmd> parse_commands(const std::vector<uint8_t> &b)
{
    std::vector<Cmd> out;
    size_t i = 0;
    // Each command is 3 bytes, plus a 4-byte little-endian value when spook_command_has_value says
    // so. A release therefore takes 7 bytes, and a trailing partial command is dropped.
    while (i + 3 <= b.size()) {
        Cmd c = {b[i], b[i + 1], b[i + 2], 0};
        i += 3;
        if (spook_command_has_value(c.command)) {
            if (i + 4 > b.size())
                break;
            c.value = spook_get_le32(&b[i]);
            i += 4;
        }
        out.push_back(c);
    }
    return out;
}

class SpookdTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Must run before any IPC key is used, so the area made by make_area and the daemon's own
        // keys match each other and no other test.
        spookd_test::use_private_ipc_keys();
        // The daemon's link socket inside the private root; tests connect here and check that it
        // is removed.
        sock = root.path("/tmp/spook.sock");
    }
    void TearDown() override
    {
        // Detaching and then IPC_RMID keep the segment from outliving the test; shmid stays -1
        // when make_area was never called.
        if (area)
            shmdt(area);
        if (shmid >= 0)
            shmctl(shmid, IPC_RMID, nullptr);
    }
    /* The daemon's side of a profile's area, filled with a frame. */
    void make_area(int profile)
    {
        // The key is derived from SPOOK_AREA_KEY plus the profile number. Tests create the area
        // before starting the daemon, which attaches to the same key.
        shmid = shmget(cam_ipc_key(SPOOK_AREA_KEY + profile), SPOOK_SLOT_COUNT * SLOT,
                       IPC_CREAT | 0600);
        ASSERT_GE(shmid, 0);
        area = (uint8_t *)shmat(shmid, nullptr, 0);
        ASSERT_NE(area, (uint8_t *)-1);
    }
    void put_frame(int slot, const std::string &data, uint32_t key)
    {
        // The daemon logs the third, fifth and sixth fields as key, length and duration, and 3 as
        // codec (checked in ChecksEveryNotice...). The payload follows the header inside the slot.
        FrameSlotHeader h = {1700000000, 250000, key, 3, (uint32_t)data.size(), 2970};
        frame_slot_header_write(area + slot * SLOT, &h);
        memcpy(area + slot * SLOT + FRAME_SLOT_HEADER_SIZE, data.data(), data.size());
    }

    cam_test::TempRoot root;
    std::string sock;
    int shmid = -1;
    uint8_t *area = nullptr;
};

TEST_F(SpookdTest, StartsOverStaleSocketWritesPidAndEndsOnSigterm)
{
    /* A socket file left by a server that died. */
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(s, (struct sockaddr *)&sa, sizeof sa), 0);
    close(s);

    Spookd d(root);
    ASSERT_TRUE(
        d.start({"-c", root.path("/tmp/spook.conf")})); /* a missing file serves everything */
    std::string pid = cam_test::read_file(root.path("/var/run/spook.pid"));
    // The pid file must name the daemon's own process.
    EXPECT_EQ(atoi(pid.c_str()), d.pid());
    RawClient c;
    EXPECT_TRUE(c.connect_to(sock));

    // A clean end on SIGTERM exits with 0 and removes both the socket and the pid file.
    EXPECT_EQ(d.stop(), 0);
    struct stat st;
    EXPECT_NE(stat(sock.c_str(), &st), 0) << "socket left behind";
    EXPECT_NE(stat(root.path("/var/run/spook.pid").c_str(), &st), 0) << "pid file left behind";
}

TEST_F(SpookdTest, RefusesToReplaceALiveServerOrAPlainFile)
{
    Spookd first(root);
    ASSERT_TRUE(first.start());
    SpawnOptions o;
    o.timeout_ms = 60000; /* a hang's guard: it ends at once */
    // A second daemon finds a live server on the socket and must exit with status 1 without taking
    // the socket.
    SpawnResult r = spawn({std::string(CAM_BIN_DIR) + "/spookd", "-f"}, o);
    EXPECT_EQ(r.status, 1);
    RawClient c;
    EXPECT_TRUE(c.connect_to(sock)) << "the live server lost its socket";
    first.stop();

    // With the first server stopped, a plain file now sits at the socket path; the daemon must
    // refuse it and leave its contents unchanged.
    cam_test::write_file(sock, "not a socket");
    r = spawn({std::string(CAM_BIN_DIR) + "/spookd", "-f"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(cam_test::read_file(sock), "not a socket");
}

/* A port another server holds (another camera's, on the same machine): the
 * server ends at once with an error that names the port, and leaves no pid
 * file and no link socket behind, instead of running on as a link alone
 * that looks healthy. */
TEST_F(SpookdTest, APortHeldByAnotherServerEndsItWithAnErrorAndLeavesNothingBehind)
{
    int held_port = 0;
    cam::UniqueFd held(cam_test::listen_loopback(&held_port));
    ASSERT_TRUE(held);
    // A free port serves as the RTSP port in the second case, so only the HTTP tunnel port
    // collides.
    int other = cam_test::free_port();
    ASSERT_GT(other, 0);
    struct Case {
        const char *what;
        int port, http_port;
    } cases[] = {
        {"the RTSP port", held_port, 0},
        {"the HTTP tunnel port", other, held_port},
    };
    const std::string conf = root.path("/tmp/spook.conf"), log = root.path("/spookd.log");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cam_test::write_file(
            conf,
            "Port " + std::to_string(c.port) + ";\n" +
                (c.http_port ? "HttpPort " + std::to_string(c.http_port) + ";\n" : std::string()) +
                "Input External { Format \"h264\"; CallNumber 100; "
                "Output p0; }\n"
                "RTSP-Handler Live { Path \"/media.amp\"; Track \"p0\"; }\n");
        // The old log is removed so the search below sees only this run's messages.
        unlink(log.c_str());
        SpawnOptions o;
        o.timeout_ms = 20000; /* it runs on without an end of its own */
        o.env = {"CAM_SYSLOG_FILE=" + log};
        SpawnResult r = spawn({std::string(CAM_BIN_DIR) + "/spookd", "-f", "-c", conf}, o);
        EXPECT_FALSE(r.timed_out) << "still running after 20 s";
        EXPECT_EQ(r.status, 1);
        // The error must name the held port both on stderr and in the log file that
        // CAM_SYSLOG_FILE points to.
        const std::string named = "cannot listen on port " + std::to_string(held_port);
        EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
        EXPECT_NE(cam_test::read_file(log).find(named), std::string::npos)
            << cam_test::read_file(log);
        struct stat st;
        EXPECT_NE(stat(root.path("/var/run/spook.pid").c_str(), &st), 0) << "pid file left";
        EXPECT_NE(lstat(sock.c_str(), &st), 0) << "link socket left";
    }
}

TEST_F(SpookdTest, ChecksEveryNoticeAndReleasesEverySlotItWasGiven)
{
    // In this test the area of profile 2 pairs with call 102. Slots 0 and 1 hold real frames; the
    // other slots are never filled.
    make_area(2);
    put_frame(0, "frame-zero", 1);
    put_frame(1, "frame-one!", 0);
    Spookd d(root);
    ASSERT_TRUE(d.start());
    RawClient c;
    ASSERT_TRUE(c.connect_to(sock));
    c.send_register(102, SLOT);
    // The answer to a registration is a 3-byte RUNNING command; arg 1 means the stream is
    // configured.
    auto cmds = parse_commands(c.read_bytes(3));
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].call, 102);
    EXPECT_EQ(cmds[0].command, SPOOK_CMD_RUNNING);
    EXPECT_EQ(cmds[0].arg, 1);

    struct Case {
        uint32_t length, offset, slot;
        bool frame;   /* reaches the sinks */
        bool release; /* handed back */
    } cases[] = {
        {10 + 28, 0, 0, true, true},          /* good */
        {10 + 28, SLOT, 1, true, true},       /* good */
        {10 + 28, 5 * SLOT, 5, false, false}, /* no slot 5: nothing to hand back */
        {10 + 28, 7, 2, false, true},         /* wrong offset */
        {SLOT + 1, 3 * SLOT, 3, false, true}, /* runs past the slot */
        {0, 4 * SLOT, 4, false, true},        /* empty */
    };
    // Releases are expected in the order the notices were sent. Here cases 1, 2, 4, 5 and 6 give
    // slots 0 to 4, so 35 bytes are read, with 2 frames and 4 bad notices.
    std::vector<uint32_t> want_released;
    int want_frames = 0, want_bad = 0;
    for (const Case &k : cases) {
        c.send_notice(102, k.length, k.offset, k.slot);
        if (k.release)
            want_released.push_back(k.slot);
        k.frame ? want_frames++ : want_bad++;
    }
    cmds = parse_commands(c.read_bytes(7 * want_released.size()));
    std::vector<uint32_t> released;
    for (const Cmd &k : cmds) {
        EXPECT_EQ(k.call, 102);
        EXPECT_EQ(k.command, SPOOK_CMD_RELEASE);
        released.push_back(k.value);
    }
    EXPECT_EQ(released, want_released);
    auto st = d.stats(102);
    EXPECT_EQ(st["frames"], want_frames);
    EXPECT_EQ(st["bad"], want_bad);
    // Every slot handed over was given back, bad ones included.
    EXPECT_EQ(st["held"], 0);

    auto frames = lines_of(d.log(102), "frame");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(field(frames[0], "key"), 1);
    EXPECT_EQ(field(frames[0], "codec"), 3);
    EXPECT_EQ(field(frames[0], "length"), 10);
    EXPECT_EQ(field(frames[0], "duration"), 2970);
    EXPECT_EQ(field(frames[1], "slot"), 1);
    // The payloads reach the sinks in order, without their headers.
    EXPECT_EQ(d.bytes(102), "frame-zeroframe-one!");
    // Bad notices are counted but never cost the connection.
    EXPECT_FALSE(c.closed);
}

TEST_F(SpookdTest, ClosesTheConnectionOnARecordItCannotTell)
{
    Spookd d(root);
    ASSERT_TRUE(d.start());
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"unknown kind", {100, 7, 7, 0, 0, 0, 0}},
        {"video notice from an audio call", {201, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"audio from a video call", {100, 0, 2, 1, 0, 0, 0, 2, 9}},
        {"audio longer than any block", {201, 0, 2, 0, 0, 0, 1, 2}},
        {"registration with 4 slots", {100, 2, 2, 4, 0x10, 0x27, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &k : cases) {
        // A fresh connection per case, because each bad record should end its connection.
        RawClient c;
        ASSERT_TRUE(c.connect_to(sock));
        c.send_bytes(k.bytes.data(), k.bytes.size());
        c.read_bytes(SIZE_MAX);
        EXPECT_TRUE(c.closed) << k.what;
    }
    /* A record split across writes is still one record. */
    RawClient c;
    ASSERT_TRUE(c.connect_to(sock));
    uint8_t audio[] = {202, 0, 2, 3, 0, 0, 0, 2, 'a', 'm', 'r'};
    // Two sends 50 ms apart split the record after 5 bytes; the daemon must join the parts and
    // count 3 audio bytes.
    c.send_bytes(audio, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); /* two writes apart */
    c.send_bytes(audio + 5, sizeof audio - 5);
    EXPECT_TRUE(wait_until([&] { return d.stats(202)["audio_bytes"] == 3; }));
    EXPECT_FALSE(c.closed);
}

TEST_F(SpookdTest, StreamsMissingFromTheConfigurationAreNotRunning)
{
    cam_test::write_file(root.path("/tmp/spook.conf"),
                         "Port 554;\n\nInput External { \n\tFormat \"h264\";\n\tCallNumber "
                         "100;\n\tFramerate 1001 30000;\n"
                         "\tOutput profile0;\n}\n\n");
    Spookd d(root);
    ASSERT_TRUE(d.start({"-c", root.path("/tmp/spook.conf")}));
    // Only CallNumber 100 is configured, so call 101 is answered with RUNNING arg 0 instead of
    // being refused.
    for (int call : {100, 101}) {
        RawClient c;
        ASSERT_TRUE(c.connect_to(sock));
        c.send_register(call, SLOT);
        auto cmds = parse_commands(c.read_bytes(3));
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].command, SPOOK_CMD_RUNNING);
        EXPECT_EQ(cmds[0].arg, call == 100 ? 1 : 0) << call;
    }
}

TEST_F(SpookdTest, FaultCommandsReachTheStream)
{
    make_area(0);
    put_frame(3, "x", 1);
    Spookd d(root);
    ASSERT_TRUE(d.start());
    RawClient c;
    ASSERT_TRUE(c.connect_to(sock));
    c.send_register(100, SLOT);
    // Consumes the RUNNING answer so that later reads see only what the fault commands cause.
    EXPECT_EQ(c.read_bytes(3).size(), 3u);

    // With dup on, one notice yields two releases of slot 3, which are 14 bytes.
    EXPECT_EQ(d.ctl("dup 100 on"), "ok");
    // Length 29 is the 1-byte payload "x" plus the 28 counted with it in the other notices; offset
    // 3 * SLOT matches slot 3.
    c.send_notice(100, 29, 3 * SLOT, 3);
    auto cmds = parse_commands(c.read_bytes(14));
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].value, 3u);
    EXPECT_EQ(cmds[1].value, 3u);
    EXPECT_EQ(d.ctl("dup 100 off"), "ok");

    EXPECT_EQ(d.ctl("hold 100 on"), "ok");
    c.send_notice(100, 29, 3 * SLOT, 3);
    EXPECT_TRUE(wait_until([&] { return d.stats(100)["held"] == 1; }, 30000));
    // With hold on, the release is kept back: held becomes 1 and the non-blocking read finds
    // nothing.
    EXPECT_TRUE(c.read_bytes(1, 0).empty()) << "a held slot was released";
    EXPECT_EQ(d.ctl("hold 100 off"), "ok");
    // Turning hold off sends the held slot's single release.
    EXPECT_EQ(parse_commands(c.read_bytes(7)).size(), 1u);

    EXPECT_EQ(d.ctl("running 100 0"), "ok");
    EXPECT_EQ(d.ctl("congest 100"), "ok");
    EXPECT_EQ(d.ctl("key 100"), "ok");
    EXPECT_EQ(d.ctl("badcall 100"), "ok");
    EXPECT_EQ(d.ctl("stray 100 4"), "ok");
    // The five commands above must arrive as exactly these bytes in this order, so reordering the
    // ctl calls changes the expected string.
    std::vector<uint8_t> want = {100, 1,   0, 100, 4,   0, 0, 0, 0, 0, 100, 5,
                                 0,   101, 1, 1,   100, 3, 0, 4, 0, 0, 0};
    EXPECT_EQ(c.read_bytes(want.size()), want);
    // Fault commands on a call without a stream are answered with an error instead of "ok".
    EXPECT_EQ(d.ctl("running 107 1"), "err no stream");
    EXPECT_EQ(d.ctl("disconnect 100"), "ok");
    // After "disconnect" the daemon closes the connection, which read_bytes sees as the end of the
    // stream.
    c.read_bytes(SIZE_MAX);
    EXPECT_TRUE(c.closed);
}

} // namespace
