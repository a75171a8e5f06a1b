// The library's network routines against loopback peers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <cam_test/peer.h>
#include <cam_test/util.h>
#include <nvram/nvram.h>

namespace
{

std::string at(const cam_test::LoopbackPeer &peer, const std::string &path = "")
{
    return "127.0.0.1:" + std::to_string(peer.port()) + path;
}

} // namespace

TEST(TcpMessage, SendsExactlyTheGivenBytesOrFails)
{
    cam_test::LoopbackPeer peer;
    // The length 5 limits the send to "hello", and the peer must get nothing more.
    EXPECT_EQ(send_tcp_msg("127.0.0.1", peer.port(), "hello world", 5), 0);
    EXPECT_TRUE(cam_test::wait_until([&] { return peer.received() == "hello"; }))
        << peer.received();
    // An empty text with length 0 still connects and counts as success.
    EXPECT_EQ(send_tcp_msg("127.0.0.1", peer.port(), "", 0), 0); /* a bare connect */

    // free_port gives a port with no listener, so the connect is refused.
    int closed = cam_test::free_port();
    EXPECT_LT(send_tcp_msg("127.0.0.1", closed, "x", 1), 0);
    EXPECT_LT(send_tcp_msg("127.0.0.1", 0, "x", 1), 0);
    // Port 70000 lies outside 1..65535; it must fail, as must port 0 and a name that does not
    // resolve.
    EXPECT_LT(send_tcp_msg("127.0.0.1", 70000, "x", 1), 0);
    EXPECT_LT(send_tcp_msg("not a host name", peer.port(), "x", 1), 0);
}

TEST(HttpMessage, VerdictFollowsTheAnswer)
{
    struct Case {
        const char *reply;
        int result;
    };
    // 2xx and 3xx statuses give 0, 401 gives -3, 407 gives -2, and any other status or a non-HTTP
    // reply gives -1.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0},
        {"HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\n", 0},
        {"HTTP/1.0 401 Unauthorized\r\n\r\n", -3},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", -2},
        {"HTTP/1.1 404 Not Found\r\n\r\n", -1},
        {"HTTP/1.1 500 Internal Server Error\r\n\r\n", -1},
        {"SSH-2.0-OpenSSH\r\n", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        cam_test::LoopbackPeer peer(c.reply);
        EXPECT_EQ(send_http_message(at(peer).c_str(), "", "", "", "", "", "", "", ""), c.result);
    }
    // A refused connection also gives -1.
    EXPECT_EQ(send_http_message(("127.0.0.1:" + std::to_string(cam_test::free_port())).c_str(), "",
                                "", "", "", "", "", "", ""),
              -1);
}

TEST(HttpMessage, RequestCarriesCredentialsBodyAndProxy)
{
    cam_test::LoopbackPeer server("HTTP/1.0 200 OK\r\n\r\n");
    // A body turns the request into a POST to the URL's path with a Content-Length, and the given
    // user and password go into an Authorization header.
    ASSERT_EQ(send_http_message(("http://" + at(server, "/notify?cam=1")).c_str(), "admin", "pa:ss",
                                "motion", "Alarm", "", "", "", ""),
              0);
    std::string req = server.received();
    EXPECT_EQ(req.rfind("POST /notify?cam=1 HTTP/1.0\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Authorization: Basic YWRtaW46cGE6c3M=\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("Subject: Alarm\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("Content-Length: 6\r\n\r\nmotion"), std::string::npos) << req;

    cam_test::LoopbackPeer proxy("HTTP/1.0 200 OK\r\n\r\n");
    // With a proxy host and port, the request goes to the proxy and names the full URL. It carries
    // Proxy-Authorization and, since no user is given, no Authorization header.
    ASSERT_EQ(send_http_message("camera.example:8080/x", "", "", "", "", "127.0.0.1",
                                std::to_string(proxy.port()).c_str(), "pu", "pp"),
              0);
    req = proxy.received();
    EXPECT_EQ(req.rfind("GET http://camera.example:8080/x HTTP/1.0\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Proxy-Authorization: Basic cHU6cHA=\r\n"), std::string::npos) << req;
    // The leading \r\n keeps the search from matching Proxy-Authorization.
    EXPECT_EQ(req.find("\r\nAuthorization:"), std::string::npos) << req;
}

TEST(HttpMessage, HostileValuesAndSilentPeersFail)
{
    cam_test::LoopbackPeer peer("HTTP/1.0 200 OK\r\n\r\n");
    std::string s = at(peer);
    const char *injected = "x\r\nX-Evil: 1";
    // A line end in a header value, a space in the path or a non-numeric port is refused before
    // any connection is made, which connections() == 0 checks.
    EXPECT_EQ(send_http_message(s.c_str(), injected, "", "", "", "", "", "", ""), -1);
    EXPECT_EQ(send_http_message(s.c_str(), "", "", "", injected, "", "", "", ""), -1);
    EXPECT_EQ(send_http_message((s + "/a b").c_str(), "", "", "", "", "", "", "", ""), -1);
    EXPECT_EQ(send_http_message("127.0.0.1:port", "", "", "", "", "", "", "", ""), -1);
    EXPECT_EQ(peer.connections(), 0);

    /* A peer that accepts and never answers holds the call no longer than its bound. */
    cam_test::LoopbackPeer silent;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send_http_message(at(silent).c_str(), "", "", "", "", "", "", "", ""), -1);
    // The 20-second ceiling sits above the call's own bound on waiting for an answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}
