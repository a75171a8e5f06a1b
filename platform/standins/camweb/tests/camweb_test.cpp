// camweb: requests as clients send them, and the motion feed.
#include "camweb.h"
#include <cam_test/skip.h>
#include <cam_test/camweb_process.h>
#include <cam_test/private_mount.h>
#include <cam_test/rtsp_flood.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

using camweb_test::CamwebProcess;

namespace
{

int connect_to(int port, int rcvbuf = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes, until want bytes arrived, or timeout_ms of quiet.
std::string read_some(int fd, size_t want = SIZE_MAX, int timeout_ms = 10000)
{
    std::string got;
    while (got.size() < want) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            break;
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// One whole reply of a request on a fresh connection.
std::string exchange(int port, const std::string &request)
{
    int fd = connect_to(port);
    EXPECT_GE(fd, 0);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    std::string r = read_some(fd);
    close(fd);
    return r;
}

std::string get(const std::string &target, const std::string &auth = "admin:secret")
{
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: cam\r\n";
    if (!auth.empty()) {
        static const char b64[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string enc;
        for (size_t i = 0; i < auth.size(); i += 3) {
            uint32_t v = static_cast<unsigned char>(auth[i]) << 16;
            if (i + 1 < auth.size())
                v |= static_cast<unsigned char>(auth[i + 1]) << 8;
            if (i + 2 < auth.size())
                v |= static_cast<unsigned char>(auth[i + 2]);
            enc += b64[(v >> 18) & 63];
            enc += b64[(v >> 12) & 63];
            enc += i + 1 < auth.size() ? b64[(v >> 6) & 63] : '=';
            enc += i + 2 < auth.size() ? b64[v & 63] : '=';
        }
        req += "Authorization: Basic " + enc + "\r\n";
    }
    return req + "\r\n";
}

int status_of(const std::string &reply)
{
    return reply.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(reply.c_str() + 9) : -1;
}

std::string body_of(const std::string &reply)
{
    size_t p = reply.find("\r\n\r\n");
    return p == std::string::npos ? "" : reply.substr(p + 4);
}

} // namespace

TEST(CamwebParse, RequestsAndTheirLimits)
{
    using camweb::ParseResult;
    struct Case {
        std::string in;
        ParseResult want;
    } cases[] = {
        {"GET /a%20b?x=1&y=%41+B HTTP/1.1\r\nHost: h\r\n\r\n", ParseResult::Done},
        {"GET /a HTTP/1.1\r\nHost: h\r\n", ParseResult::Incomplete},
        {"GET /a HTTP/2\r\n\r\n", ParseResult::Bad},
        {"GET a HTTP/1.1\r\n\r\n", ParseResult::Bad},
        {"GET /a%2 HTTP/1.1\r\n\r\n", ParseResult::Bad},
        {"GET /a%00b HTTP/1.1\r\n\r\n", ParseResult::Bad},
        {"GET /a HTTP/1.1\r\nNoColon\r\n\r\n", ParseResult::Bad},
        {"POST /a HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", ParseResult::Bad},
        {"POST /a HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", ParseResult::BodyTooLarge},
        {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", ParseResult::Unsupported},
        {"POST /a HTTP/1.1\r\nContent-Length: 4\r\n\r\nab", ParseResult::Incomplete},
        {"GET /a HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n",
         ParseResult::HeadersTooLarge},
        {"GET /a HTTP/1.1\r\nX: " + std::string(9000, 'x'), ParseResult::HeadersTooLarge},
    };
    for (const Case &c : cases) {
        camweb::HttpRequest req;
        size_t used = 0;
        EXPECT_EQ(camweb::parse_request(c.in, &req, &used), c.want) << c.in.substr(0, 60);
    }
    camweb::HttpRequest req;
    size_t used = 0;
    std::string two =
        "POST /p.cgi?a=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(camweb::parse_request(two, &req, &used), ParseResult::Done);
    EXPECT_EQ(req.body, "xyz");
    EXPECT_EQ(req.path, "/p.cgi");
    EXPECT_EQ(req.param("a"), "1");
    EXPECT_EQ(two.substr(used), "GET / HTTP/1.1\r\n\r\n");
}

TEST(CamwebParse, MotionLinesBecomeRecords)
{
    int group = -1;
    std::string rec;
    ASSERT_TRUE(camweb::md_line_to_record("m=2,s=80,o=15,l=140,r=1", &group, &rec));
    EXPECT_EQ(group, 2);
    EXPECT_EQ(rec, "group=2;level=140;threshold=15\n");
    for (const char *bad : {"", "lum=20", "m=2,s=80,o=15,l=140", "m=2,s=80,o=15,l=140,r=1x",
                            "m=2,s=80,o=15,l=140,r=1,extra", "m=2,s=80,o=15,l=99999999999,r=1",
                            "m=2,s=80,o=,l=140,r=1", "m=2,o=15,s=80,l=140,r=1"})
        EXPECT_FALSE(camweb::md_line_to_record(bad, &group, &rec)) << bad;
}

TEST(Camweb, ListsAMotionWindowToItsUsers)
{
    cam_test::TempRoot root;
    CamwebProcess web(root);
    nvram_set("Motion.M2.Name", "Front Door");
    nvram_set("Motion.M2.ObjectSize", "15");
    ASSERT_GT(web.port(), 0);

    std::string r = exchange(web.port(), get("/param.cgi?action=list&group=Motion.M2"));
    ASSERT_EQ(status_of(r), 200) << r;
    std::string body = body_of(r);
    EXPECT_NE(body.find("Motion.M2.Name=Front Door\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Motion.M2.ObjectSize=15\n"), std::string::npos) << body;
    EXPECT_NE(r.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    // The second account of the lists works as well.
    EXPECT_EQ(status_of(exchange(web.port(),
                                 get("/param.cgi?action=list&group=Motion.M2", "viewer:look"))),
              200);
    // A window the store does not have lists nothing.
    r = exchange(web.port(), get("/param.cgi?action=list&group=Motion.M12"));
    EXPECT_EQ(status_of(r), 200);
    EXPECT_EQ(body_of(r), "");

    // Two requests on one connection, the second after the first's answer.
    int fd = connect_to(web.port());
    std::string req = get("/param.cgi?action=list&group=Motion.M2");
    send(fd, (req + req).data(), req.size() * 2, MSG_NOSIGNAL);
    std::string both;
    while (cam_test::count_of(both, "HTTP/1.1 200 OK") < 2) {
        std::string more = read_some(fd, 1);
        if (more.empty())
            break;
        both += more;
    }
    EXPECT_EQ(cam_test::count_of(both, "HTTP/1.1 200 OK"), 2) << both;
    close(fd);
}

TEST(Camweb, RefusesWhatItMustNotServe)
{
    cam_test::TempRoot root;
    CamwebProcess web(root);
    struct Case {
        const char *what;
        std::string request;
        int status;
    } cases[] = {
        {"no login", get("/param.cgi?action=list&group=Motion.M2", ""), 401},
        {"wrong password", get("/param.cgi?action=list&group=Motion.M2", "admin:nope"), 401},
        {"password of another user", get("/motion/kinmap.cgi?group=2", "admin:look"), 401},
        {"unknown user", get("/param.cgi?action=list&group=Motion.M2", "root:secret"), 401},
        {"the accounts", get("/param.cgi?action=list&group=user"), 403},
        {"another action", get("/param.cgi?action=update&group=Motion.M2"), 400},
        {"dot dot", get("/motion/../param.cgi?action=list&group=Motion.M2"), 400},
        {"encoded dot dot", get("/motion/%2e%2e/param.cgi"), 400},
        {"unknown path", get("/etc/passwd"), 404},
        {"method", "DELETE /param.cgi HTTP/1.1\r\n\r\n", 405},
        {"header size", "GET /param.cgi HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
         431},
        {"garbage", "hello\r\n\r\n", 400},
    };
    for (const Case &c : cases) {
        std::string r = exchange(web.port(), c.request);
        EXPECT_EQ(status_of(r), c.status) << c.what << ": " << r.substr(0, 200);
        if (c.status == 401) {
            EXPECT_NE(r.find("WWW-Authenticate: Basic realm="), std::string::npos);
            EXPECT_NE(body_of(r).find("401 Unauthorized"), std::string::npos);
        }
    }
    // Still serving after all of that.
    EXPECT_EQ(status_of(exchange(web.port(), get("/param.cgi?action=list&group=Motion.M1"))), 200);
    // The address run-camera prints answers, without a login, with the CGIs.
    const std::string index = exchange(web.port(), get("/", ""));
    EXPECT_EQ(status_of(index), 200) << index;
    EXPECT_NE(body_of(index).find("/motion/kinmap.cgi"), std::string::npos) << index;
    EXPECT_EQ(web.stop(), 0);
}

TEST(Camweb, ConfigUpdateStoresCommitsAndTellsTheMediaDaemon)
{
    cam_test::TempRoot root;
    ASSERT_EQ(mkfifo(root.path("/tmp/stream").c_str(), 0666), 0);
    int stream = open(root.path("/tmp/stream").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(stream, 0);
    CamwebProcess web(root);
    nvram_set("Video.Mode", "ntsc");
    nvram_set("Video.Note", "");
    nvram_commit();
    auto stored = [](const char *key) {
        nvram_close(); // what the server committed, not this process's cache
        const char *v = nvram_get(key);
        return std::string(v ? v : "(unset)");
    };

    // Each refusal changes nothing and tells nobody.
    struct Case {
        const char *what;
        std::string request;
        int status;
    } refused[] = {
        {"no login", get("/config.cgi?action=update&Video.Mode=pal", ""), 401},
        {"another action", get("/config.cgi?action=list&Video.Mode=pal"), 400},
        {"nothing to store", get("/config.cgi?action=update"), 400},
        {"the accounts", get("/config.cgi?action=update&Video.Mode=pal&user.password=x"), 403},
        {"a line end in a value", get("/config.cgi?action=update&Video.Mode=pal&A.B=x%0Ay=1"), 400},
        {"a blank in a key", get("/config.cgi?action=update&Video.Mode=pal&A+B=1"), 403},
        {"a key of no text", get("/config.cgi?action=update&Video.Mode=pal&%80%FF=1"), 403},
        {"a control character in a key", get("/config.cgi?action=update&Video.Mode=pal&A%01=1"),
         403},
        {"a key the store does not have",
         get("/config.cgi?action=update&Video.Mode=pal&Made.Up.Key=1"), 403},
    };
    for (const Case &c : refused) {
        std::string r = exchange(web.port(), c.request);
        EXPECT_EQ(status_of(r), c.status) << c.what << ": " << r;
        EXPECT_EQ(stored("Video.Mode"), "ntsc") << c.what;
    }
    EXPECT_EQ(stored("user.password"), "secret,look");
    EXPECT_EQ(stored("Made.Up.Key"), "(unset)");
    EXPECT_NE(exchange(web.port(), get("/config.cgi?action=update&Made.Up.Key=1"))
                  .find("unknown key Made.Up.Key"),
              std::string::npos)
        << "the refused key is named";
    char buf[64];
    EXPECT_LE(read(stream, buf, sizeof buf), 0) << "no reConfig for a refused update";

    std::string r = exchange(
        web.port(), get("/config.cgi?action=update&Video.Mode=pal&Video.Note=front%20door"));
    ASSERT_EQ(status_of(r), 200) << r;
    EXPECT_EQ(body_of(r), "OK\n");
    EXPECT_EQ(stored("Video.Mode"), "pal");
    EXPECT_EQ(stored("Video.Note"), "front door");
    EXPECT_EQ(nvram_modified(), 0) << "committed";
    ssize_t n = read(stream, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "reConfig");

    // Without a media daemon to read it, the update is stored all the same,
    // and the answer says the daemon was not told (no "OK", which a caller
    // takes for done).
    close(stream);
    r = exchange(web.port(), get("/config.cgi?action=update&Video.Mode=ntsc"));
    EXPECT_EQ(status_of(r), 503) << r;
    EXPECT_EQ(body_of(r).find("OK"), std::string::npos) << r;
    EXPECT_EQ(stored("Video.Mode"), "ntsc");
    EXPECT_EQ(web.stop(), 0);
}

TEST(Camweb, FansMotionLevelsOutWithoutWaitingForASlowClient)
{
    cam_test::TempRoot root;
    CamwebProcess web(root);
    // Two clients of window 2, one of every window, and one that never reads.
    int a = connect_to(web.port()), b = connect_to(web.port()), all = connect_to(web.port());
    int slow = connect_to(web.port(), 2048);
    for (int fd : {a, b, slow}) {
        std::string req = get("/motion/kinmap.cgi?group=2");
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    }
    std::string req = get("/motion/kinmap.cgi");
    send(all, req.data(), req.size(), MSG_NOSIGNAL);
    // The slow one takes its reply's head and then nothing more.
    for (int fd : {a, b, all, slow}) {
        std::string head = read_some(fd, 1, 5000);
        ASSERT_EQ(status_of(head), 200) << head;
        EXPECT_EQ(head.find("Content-Length"), std::string::npos);
    }

    // Many frames' worth of lines, each frame's lines in one write, a line
    // split across two writes in the middle, and a line that is no record.
    const int kFrames = 20000;
    std::string batch;
    for (int i = 0; i < kFrames; i++) {
        batch += "m=2,s=80,o=15,l=" + std::to_string(i % 100) + ",r=0\nm=3,s=50,o=7,l=9,r=1\n";
        if (batch.size() > 3000) {
            web.md_write(batch);
            batch.clear();
        }
    }
    batch += "m=2,s=80,o=15,l=";
    web.md_write(batch);
    web.md_write("77,r=1\nnot a record\n");

    auto count_records = [](int fd, int want) {
        std::string got;
        int lines = 0;
        while (lines < want) {
            std::string more = read_some(fd, 1, 5000);
            if (more.empty())
                break;
            lines += cam_test::count_of(more, "\n");
            got += more;
        }
        return got;
    };
    for (int fd : {a, b}) {
        std::string got = count_records(fd, kFrames + 1);
        EXPECT_EQ(cam_test::count_of(got, "group=2;"), kFrames + 1);
        EXPECT_EQ(cam_test::count_of(got, "group=3;"), 0);
        EXPECT_NE(got.find("group=2;level=0;threshold=15\n"), std::string::npos);
        EXPECT_NE(got.find("group=2;level=77;threshold=15\n"), std::string::npos);
    }
    std::string got = count_records(all, 2 * kFrames + 1);
    EXPECT_EQ(cam_test::count_of(got, "group=3;level=9;threshold=7\n"), kFrames);
    for (int fd : {a, b, all, slow})
        close(fd);
}

// A viewer's talk-back: the body has no length and lasts until the viewer
// closes; it lands in the loudspeaker's file of its encoding. One talks at
// a time.
TEST(Camweb, TalkBackReachesTheLoudspeakerFile)
{
    cam_test::TempRoot root;
    CamwebProcess web(root);
    auto post = [](const std::string &type) {
        std::string req = get("/audio/transmit.cgi");
        req.replace(0, 3, "POST");
        return req.insert(req.size() - 2,
                          "Cache-Control: no-cache\r\nContent-Type: " + type + "\r\n");
    };
    std::string body;
    for (int i = 0; i < 3000; i++)
        body += static_cast<char>(i * 7);

    int fd = connect_to(web.port());
    ASSERT_GE(fd, 0);
    // The header and the first bytes of audio may come in one piece.
    std::string first = post("audio/32KADPCM") + body.substr(0, 500);
    ASSERT_EQ(send(fd, first.data(), first.size(), MSG_NOSIGNAL), (ssize_t)first.size());
    const std::string file = root.path("/tmp/talkback.g726-32");
    ASSERT_TRUE(cam_test::wait_until([&] { return cam_test::read_file(file).size() == 500; }));

    // Another viewer meanwhile is told the loudspeaker is taken.
    EXPECT_EQ(status_of(exchange(web.port(), post("audio/basic"))), 503);
    for (size_t at = 500; at < body.size(); at += 1250) {
        std::string piece = body.substr(at, 1250);
        ASSERT_EQ(send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), (ssize_t)piece.size());
    }
    close(fd);
    ASSERT_TRUE(cam_test::wait_until([&] { return cam_test::read_file(file) == body; }))
        << cam_test::read_file(file).size();
    // The server goes on.
    EXPECT_EQ(status_of(exchange(web.port(), get("/param.cgi?action=list&group=Motion.M1"))), 200);

    // Once it is over, the next viewer talks; its file is its own encoding's.
    fd = connect_to(web.port());
    std::string next = post("audio/basic") + "ulaw";
    send(fd, next.data(), next.size(), MSG_NOSIGNAL);
    close(fd);
    EXPECT_TRUE(cam_test::wait_until(
        [&] { return cam_test::read_file(root.path("/tmp/talkback.ulaw")) == "ulaw"; }));

    const struct {
        std::string request;
        int status;
    } refused[] = {
        {post("audio/mpeg"), 415},
        {get("/audio/transmit.cgi"), 405},
        {[&] {
             std::string r = post("audio/basic");
             size_t a = r.find("Authorization");
             return r.erase(a, r.find("\r\n", a) + 2 - a);
         }(),
         401},
    };
    for (const auto &c : refused)
        EXPECT_EQ(status_of(exchange(web.port(), c.request)), c.status) << c.request;
}

// Talk-back onto a full disk (a small file system of its own over /tmp, in
// a mount namespace of the server's): the viewer is answered 507 instead of
// a reset, and no partial file is left for the loudspeaker to play.
TEST(Camweb, ATalkBackThatCannotBeStoredIsAnsweredAndLeavesNoFile)
{
    cam_test::TempRoot root;
    const std::string refused = cam_test::private_tmpfs_refused(root.path("/tmp"));
    if (!refused.empty())
        CAM_SKIP_WITHOUT_NAMESPACE()
            << "a full disk needs a small file system of its own: " << refused;
    nvram_close();
    nvram_set("user.username", "admin");
    nvram_set("user.password", "secret");
    cam_test::Child web;
    // The system's own mount: the tests' PATH has a stand-in of that name.
    ASSERT_EQ(web.start({"unshare", "-m", "--propagation", "private", "sh", "-c",
                         "/usr/bin/mount -t tmpfs -o size=8k camwebfull \"$0/tmp\" && "
                         "exec \"$1\" --port 0",
                         root.path(""), CAM_BIN_DIR "/camweb"},
                        ""),
              0);
    std::string portfile = root.path("/var/run/camweb.port");
    ASSERT_TRUE(
        cam_test::wait_until([&] { return !cam_test::read_file(portfile).empty(); }, 20000, 10));
    const int port = atoi(cam_test::read_file(portfile).c_str());

    std::string req = get("/audio/transmit.cgi");
    req.replace(0, 3, "POST");
    req.insert(req.size() - 2, "Content-Type: audio/basic\r\n");
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), (ssize_t)req.size());
    std::string audio(12000, '\x7f'); // more than the 8 KB the disk holds
    size_t sent = 0;
    for (size_t at = 0; at < audio.size(); at += 2000) {
        ssize_t n = send(fd, audio.data() + at, 2000, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string r = read_some(fd);
    close(fd);
    EXPECT_EQ(status_of(r), 507) << r << " after " << sent << " bytes";
    // The file system is the server's own: its /tmp is looked at from inside.
    SpawnResult ls =
        spawn({"nsenter", "-t", std::to_string(web.pid()), "-m", "ls", "-l", root.path("/tmp")});
    EXPECT_EQ(ls.out.find("talkback"), std::string::npos) << ls.out;
    // The server goes on.
    EXPECT_EQ(
        status_of(exchange(static_cast<int>(port), get("/param.cgi?action=list&group=Motion.M1"))),
        200);
}

namespace
{

// A connection from a loopback address of the test's choosing.
int connect_from(const char *from, int port)
{
    return cam_test::connect_loopback(port, from);
}

// Whether the server ends the connection (its end, or a reset) within
// timeout_ms. Nothing is read.
bool closed_by_server(int fd, int timeout_ms)
{
    struct pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

std::string talkback_post(const std::string &type, const std::string &extra = "")
{
    std::string req = get("/audio/transmit.cgi");
    req.replace(0, 3, "POST");
    return req.insert(req.size() - 2, "Content-Type: " + type + "\r\n" + extra);
}

} // namespace

// A client that sends requests and never reads the answers: once its answers
// wait, its requests are not read either, it is closed when it stays so, and
// the others are served all along.
TEST(Camweb, AClientThatNeverReadsIsHeldBackAndClosed)
{
    cam_test::TempRoot root;
    CamwebProcess web(root);
    int fd = connect_to(web.port(), 4096);
    ASSERT_GE(fd, 0);
    struct timeval tv = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string burst;
    for (int i = 0; i < 1000; i++)
        burst += "GET / HTTP/1.1\r\n\r\n";
    const size_t kCap = 256u << 20; // what it would send if it were read all along
    size_t sent = 0;
    while (sent < kCap) {
        ssize_t n = send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    EXPECT_LT(sent, kCap) << "its requests were read while their answers waited";
    EXPECT_EQ(status_of(exchange(web.port(), get("/param.cgi?action=list&group=Motion.M1"))), 200);
    /* Closed once it has stayed so for the request time-out (10 s); the
     * server may first have a backlog of its requests to work through, which
     * a loaded machine stretches: the wait is generous, and ends at the close. */
    EXPECT_TRUE(closed_by_server(fd, 60000));
    close(fd);
}

// A connection refused a login is closed after its answer, and one address
// cannot take every place: a user from another address gets in.
TEST(Camweb, StrangersCannotTakeEveryPlace)
{
    cam_test::TempRoot root;
    CamwebProcess web(root);
    std::vector<int> strangers;
    int kept = 0;
    for (int i = 0; i < 64; i++) {
        int fd = connect_from("127.0.0.2", web.port());
        ASSERT_GE(fd, 0);
        std::string req = get("/param.cgi?action=list&group=Motion.M1", "");
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string r = read_some(fd, SIZE_MAX, 5000);
        // the whole answer came and then the end
        if (status_of(r) == 401 && r.size() == r.find("\r\n\r\n") + 4 + body_of(r).size())
            kept += closed_by_server(fd, 5000) ? 0 : 1;
        else
            ADD_FAILURE() << r;
        strangers.push_back(fd);
    }
    EXPECT_EQ(kept, 0) << "refused connections left open";
    for (int fd : strangers)
        close(fd);
    strangers.clear();

    // Silent connections from four addresses, as many as there are places
    // and reopened as they close: a user's request always finds a place, and
    // none of them stays past a few seconds without asking.
    {
        cam_test::SilentCrowd held(web.port(), 8, {"127.0.0.7"}, false);
        // A first request is waited for 3 s; 8 s leaves a loaded machine
        // room and still tells it from the 10 s a request may take.
        EXPECT_TRUE(cam_test::wait_until([&] { return held.ended() == 8; }, 8000))
            << held.ended() << " of 8 silent connections closed";
    }
    const int before = cam_test::open_descriptors(web.pid());
    cam_test::SilentCrowd crowd(web.port(), 64,
                                {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}, true);
    EXPECT_TRUE(cam_test::wait_until(
        [&] { return cam_test::open_descriptors(web.pid()) >= before + 64; }, 10000))
        << cam_test::open_descriptors(web.pid()) - before << " of the 64 silent connections taken";
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(status_of(exchange(web.port(), get("/param.cgi?action=list&group=Motion.M1"))),
                  200)
            << "try " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// A full server that finds a user's request in its backlog with a burst of
// strangers behind it (wrong logins, each from an address of its own, as
// many as there are places): the user is answered, never pushed out by the
// connections accepted after it.
TEST(Camweb, ARequestAcceptedBeforeABurstIsAnswered)
{
    cam_test::TempRoot root;
    CamwebProcess web(root);
    const int before = cam_test::open_descriptors(web.pid());
    std::vector<int> fds;
    for (int i = 0; i < 64; i++) // every place taken, 16 from each address
        fds.push_back(connect_from(("127.0.3." + std::to_string(i / 16 + 1)).c_str(), web.port()));
    ASSERT_TRUE(cam_test::wait_until(
        [&] { return cam_test::open_descriptors(web.pid()) >= before + 64; }, 10000))
        << cam_test::open_descriptors(web.pid()) - before << " of the 64 places taken";
    // Stopped, the server finds all of them waiting at once when it goes on
    // (the backlog holds 65: the user and 64 strangers).
    ASSERT_EQ(kill(web.pid(), SIGSTOP), 0);
    int user = connect_from("127.0.0.1", web.port());
    std::string req = get("/param.cgi?action=list&group=Motion.M1");
    send(user, req.data(), req.size(), MSG_NOSIGNAL);
    shutdown(user, SHUT_WR);
    for (int i = 0; i < 64; i++) {
        int fd = connect_from(("127.0.4." + std::to_string(i + 1)).c_str(), web.port());
        std::string guess = get("/param.cgi?action=list&group=Motion.M1", "admin:guess");
        send(fd, guess.data(), guess.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    ASSERT_EQ(kill(web.pid(), SIGCONT), 0);
    std::string r = read_some(user, SIZE_MAX, 10000);
    EXPECT_EQ(status_of(r), 200) << (r.empty() ? "closed unanswered" : r);
    close(user);
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
}

// The watchdog's heartbeat: "httpd_alive" in the store moves while the
// server runs.
TEST(Camweb, ItsHeartbeatMoves)
{
    cam_test::TempRoot root;
    CamwebProcess web(root);
    auto beat = [] {
        char buf[32];
        return std::string(nvram_get_with_buffer(buf, sizeof buf, "", "httpd_alive"));
    };
    std::string first; // the store's own value is 0
    ASSERT_TRUE(cam_test::wait_until([&] { return atol((first = beat()).c_str()) > 0; }, 5000, 100))
        << first;
    EXPECT_TRUE(cam_test::wait_until([&] { return beat() != first; }, 8000, 200)) << first;
}

// Wrong passwords: past a few from one address its answers wait, longer
// each time; a user at another address is answered while one of them waits.
TEST(Camweb, FailedLoginsAreSlowedForTheirAddressOnly)
{
    cam_test::TempRoot root;
    CamwebProcess web(root);
    auto ask = [&](const char *from, const std::string &auth) {
        int fd = connect_from(from, web.port());
        std::string req = get("/param.cgi?action=list&group=Motion.M1", auth);
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        return fd;
    };
    auto ms_since = [](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0)
            .count();
    };
    for (int i = 0; i < 5; i++) {
        auto t0 = std::chrono::steady_clock::now();
        int fd = ask("127.0.0.9", "admin:wrong");
        EXPECT_EQ(status_of(read_some(fd)), 401) << "try " << i;
        close(fd);
        if (i >= 3) {
            EXPECT_GE(ms_since(t0), 400) << "try " << i << " was answered at once";
        }
    }
    // The sixth waits two seconds; the user's whole exchange fits in that
    // wait many times over, unless the user waits too.
    auto t0 = std::chrono::steady_clock::now();
    int held = ask("127.0.0.9", "admin:wrong");
    int user = ask("127.0.0.1", "admin:secret");
    EXPECT_EQ(status_of(read_some(user)), 200);
    close(user);
    struct pollfd p = {held, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the user at another address was answered only after the "
                                    "failing address, "
                                 << ms_since(t0) << " ms after both asked";
    EXPECT_EQ(status_of(read_some(held)), 401);
    EXPECT_GE(ms_since(t0), 1000) << "the sixth try was answered at once";
    close(held);
}

// Guesses spread over addresses: once a hundred have failed, every password
// waits its turn before it is compared, a right one as a wrong one, so the
// right password sent after a crowd of guesses is answered after them (an
// answer that came at once would tell the guesser). A user whose address has
// not failed is not queued behind addresses that keep failing.
TEST(Camweb, EveryPasswordWaitsItsTurnOnceGuessesPourIn)
{
    cam_test::TempRoot root;
    CamwebProcess web(root);
    auto ask = [&](const std::string &from, const std::string &auth) {
        int fd = connect_from(from.c_str(), web.port());
        std::string req = get("/param.cgi?action=list&group=Motion.M1", auth);
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        return fd;
    };
    auto answered = [](const std::vector<int> &fds) {
        int n = 0;
        for (int fd : fds) {
            struct pollfd p = {fd, POLLIN, 0};
            n += poll(&p, 1, 0) == 1;
        }
        return n;
    };
    for (int i = 0; i < 110; i++) {
        int fd = ask("127.0.4." + std::to_string(i), "admin:guess" + std::to_string(i));
        EXPECT_EQ(status_of(read_some(fd)), 401) << "guess " << i;
        close(fd);
    }

    std::vector<int> guesses;
    for (int i = 0; i < 3; i++)
        guesses.push_back(ask("127.0.5." + std::to_string(i), "admin:guess"));
    int right = ask("127.0.6.1", "admin:secret");
    EXPECT_EQ(status_of(read_some(right, SIZE_MAX, 30000)), 200);
    close(right);
    EXPECT_EQ(answered(guesses), 3) << "guesses answered when the right password sent after "
                                       "them was";
    for (int fd : guesses)
        close(fd);

    guesses.clear();
    for (int i = 0; i < 20; i++)
        guesses.push_back(ask("127.0.4." + std::to_string(i), "admin:guess"));
    int user = ask("127.0.7.1", "admin:secret");
    EXPECT_EQ(status_of(read_some(user)), 200);
    close(user);
    EXPECT_LE(answered(guesses), 5) << "guesses from failing addresses answered before a user "
                                       "whose address has not failed";
    for (int fd : guesses) {
        EXPECT_EQ(status_of(read_some(fd, SIZE_MAX, 30000)), 401);
        close(fd);
    }
}

// Talk-back, with a stated length and without: the whole body lands and the
// client is answered. Past its bounds (longer than the configured time of
// audio, faster or slower than it plays) it ends with the answer that says
// so; a link in the loudspeaker file's place is not followed.
TEST(Camweb, TalkBackLandsWholeAndWithinItsBounds)
{
    cam_test::TempRoot root;
    CamwebProcess web(root);
    nvram_set("Audio.A0.TalkBackMaxSeconds", "1");
    const std::string ulaw = root.path("/tmp/talkback.ulaw");
    std::string body;
    for (int i = 0; i < 6000; i++)
        body += static_cast<char>(i * 13);

    // A stated length: the body comes with the head.
    std::string r = exchange(web.port(), talkback_post("audio/basic", "Content-Length: 1000\r\n") +
                                             body.substr(0, 1000));
    EXPECT_EQ(status_of(r), 200) << r;
    EXPECT_EQ(cam_test::read_file(ulaw), body.substr(0, 1000));

    // No length: until the client ends its side, then the answer.
    int fd = connect_to(web.port());
    std::string head = talkback_post("audio/basic");
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (size_t at = 0; at < body.size(); at += 1500)
        send(fd, body.data() + at, std::min<size_t>(1500, body.size() - at), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    r = read_some(fd);
    close(fd);
    EXPECT_EQ(status_of(r), 200) << r;
    EXPECT_EQ(cam_test::read_file(ulaw), body);

    const struct {
        const char *what;
        size_t bytes; // sent at once
        int status;
        size_t landed; // at most
    } bounds[] = {
        {"longer than a second of audio", 12000, 413, 8000},
        {"far ahead of its time", 1 << 20, 429, 0},
    };
    for (const auto &b : bounds) {
        nvram_set("Audio.A0.TalkBackMaxSeconds", b.bytes > 100000 ? "600" : "1");
        fd = connect_to(web.port());
        std::string all = talkback_post("audio/basic") + std::string(b.bytes, '\x7f');
        send(fd, all.data(), all.size(), MSG_NOSIGNAL);
        r = read_some(fd, SIZE_MAX, 5000);
        close(fd);
        EXPECT_EQ(status_of(r), b.status) << b.what << ": " << r;
        EXPECT_LE(cam_test::read_file(ulaw).size(), b.landed ? b.landed : 20000u) << b.what;
    }
    // A byte now and then holds the loudspeaker only a moment.
    fd = connect_to(web.port());
    std::string trickle = talkback_post("audio/basic") + "x";
    send(fd, trickle.data(), trickle.size(), MSG_NOSIGNAL);
    r = read_some(fd, SIZE_MAX, 15000);
    close(fd);
    EXPECT_EQ(status_of(r), 408) << r;

    // A link planted in the file's place is left alone, and so is its target.
    const std::string victim = root.path("/victim");
    {
        FILE *f = fopen(victim.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("precious", f);
        fclose(f);
    }
    ASSERT_EQ(symlink(victim.c_str(), root.path("/tmp/talkback.g726-24").c_str()), 0);
    r = exchange(web.port(), talkback_post("audio/G723", "Content-Length: 3\r\n") + "abc");
    EXPECT_EQ(status_of(r), 500) << r;
    EXPECT_EQ(cam_test::read_file(victim), "precious");
}

namespace
{

// Ends a connection with a reset instead of an orderly close.
void reset_connection(int fd)
{
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

} // namespace

// Every way a connection can end badly (refused requests, resets, an upload
// cut short, silence, a crowd past the server's places) gives its
// descriptors back: the server holds as many as before once they are gone,
// and still serves.
TEST(Camweb, BadClientsLeaveNoDescriptorBehind)
{
    cam_test::TempRoot root;
    CamwebProcess web(root);
    ASSERT_EQ(status_of(exchange(web.port(), get("/param.cgi?action=list&group=Motion.M1"))), 200);
    const int before = cam_test::open_descriptors(web.pid());
    ASSERT_GT(before, 0u);

    const std::string upload = talkback_post("audio/basic", "Content-Length: 4000\r\n") + "half";
    const struct {
        const char *what;
        std::string send;
        bool reset; // a reset in place of the client's end
    } clients[] = {
        {"garbage", "NONSENSE\r\n\r\n", false},
        {"headers too large", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", false},
        {"wrong login", get("/param.cgi?action=list&group=Motion.M1", "admin:wrong"), false},
        {"half a request", "GET /param.cgi HTTP/1.1\r\nHo", false},
        {"half a request, reset", "GET /param.cgi HTTP/1.1\r\nHo", true},
        {"upload cut short", upload, false},
        {"upload reset", upload, true},
    };
    std::vector<int> silent; // closed by the server, for saying nothing
    for (int round = 0; round < 3; round++) {
        silent.push_back(connect_to(web.port()));
        for (const auto &c : clients) {
            int fd = connect_to(web.port());
            ASSERT_GE(fd, 0) << c.what;
            send(fd, c.send.data(), c.send.size(), MSG_NOSIGNAL);
            if (c.reset) {
                // Once the server has read what was sent.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                reset_connection(fd);
                continue;
            }
            shutdown(fd, SHUT_WR);
            read_some(fd, SIZE_MAX, 5000);
            close(fd);
        }
    }
    // More connections from one address than it may hold: the oldest give
    // their places up.
    std::vector<int> crowd;
    for (int i = 0; i < 40; i++)
        crowd.push_back(connect_to(web.port()));
    for (int fd : crowd)
        if (fd >= 0)
            close(fd);

    EXPECT_TRUE(cam_test::wait_until(
        [&] { return cam_test::open_descriptors(web.pid()) == before; }, 10000))
        << cam_test::open_descriptors(web.pid()) << " descriptors open, " << before << " before";
    EXPECT_EQ(status_of(exchange(web.port(), get("/param.cgi?action=list&group=Motion.M1"))), 200);
    for (int fd : silent)
        close(fd);
}
