// The Internet client: what it refuses, what it sends, and that every wait
// ends (data, end, time-out or cancel).
#include <pcwin/inet.h>

#include <cam_test/util.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace pcwin;

namespace
{

// One connection's server: reads the request head, sends reply (in pieces
// of at most chunk bytes), then holds the connection until told to stop.
class OneShotServer
{
  public:
    // Binds to the loopback address with port zero (sa starts zeroed), so the kernel picks a free
    // port and getsockname reads it back into port_. If bind, listen or getsockname fails, port_
    // stays 0.
    explicit OneShotServer(std::string reply, size_t chunk = SIZE_MAX)
        : reply_(std::move(reply)), chunk_(chunk)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        // The && chain stops at the first failure, so port_ is set only when all three calls
        // succeed.
        if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(fd_, 4) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
            port_ = ntohs(sa.sin_port);
        // The thread starts last because serve reads fd_, reply_ and chunk_, which must already be
        // set.
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ must be set before join: serve waits in loops that only end on stop_, so joining first
    // would hang. fd_ is closed only after serve can no longer poll it.
    ~OneShotServer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    INTERNET_PORT port() const { return static_cast<INTERNET_PORT>(port_); }
    // Returns a copy under mu_ because serve writes request_ on its own thread. It stays empty
    // until a full request head has arrived.
    std::string request()
    {
        std::lock_guard lk(mu_);
        return request_;
    }

  private:
    // Each wait polls for at most 20 ms and then checks stop_ again, so the destructor's join ends
    // within one poll period.
    void serve()
    {
        int c = -1;
        while (!stop_ && c < 0) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) == 1)
                c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        // Stopped before any client connected: there is nothing to read or close.
        if (c < 0)
            return;
        std::string head;
        // Reads until the blank line that ends the head. Bytes after it stay in head too. If the
        // peer closes, recv returns 0, and the loop then just runs until stop_.
        while (!stop_ && head.find("\r\n\r\n") == std::string::npos) {
            struct pollfd q = {c, POLLIN, 0};
            char buf[1024];
            ssize_t n = poll(&q, 1, 20) == 1 ? recv(c, buf, sizeof buf, 0) : 0;
            if (n > 0)
                head.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard lk(mu_);
            request_ = head;
        }
        // send may take fewer bytes than offered, so off moves by what was actually sent. For
        // example, a 21000-byte reply with chunk_ 7000 takes at least three sends.
        for (size_t off = 0; off < reply_.size() && !stop_;) {
            // Blocking sends: a reader that pauses its transfer holds this up.
            ssize_t n =
                send(c, reply_.data() + off, std::min(chunk_, reply_.size() - off), MSG_NOSIGNAL);
            // An error or a closed peer ends the reply early.
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        // Keeps the connection open after the reply, so the client never sees end-of-stream from a
        // close. The time-out and cancel cases in EveryWaitEnds rely on this.
        while (!stop_)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        close(c);
    }

    std::string reply_;
    // SIZE_MAX by default, so the min in serve offers the whole rest of the reply in each send.
    size_t chunk_;
    int fd_ = -1;
    int port_ = 0;
    // Shared by the test thread, which sets it, and the serve thread, which reads it.
    std::atomic<bool> stop_{false};
    // Guards request_ alone.
    std::mutex mu_;
    std::string request_;
    std::thread thread_;
};

// Owns up to three handles. The session is opened in the member initializer with agent "TOVIN",
// which the request test expects back as its User-Agent header.
struct Client {
    HINTERNET session = InternetOpenA("TOVIN", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    ~Client()
    {
        // Closes the request first, then the connection, then the session, the reverse of the
        // order they were opened in. Null handles are skipped.
        for (HINTERNET h : {request, connection, session})
            if (h)
                InternetCloseHandle(h);
    }
    // The receive time-out is set on the connection before the request is opened, because options
    // reach requests opened after them. Returns false if either handle could not be made.
    bool open(INTERNET_PORT port, const char *object, DWORD receive_ms = 10000)
    {
        connection =
            InternetConnectA(session, "127.0.0.1", port, "", "", INTERNET_SERVICE_HTTP, 0, 0);
        if (!connection)
            return false;
        InternetSetOptionA(connection, INTERNET_OPTION_RECEIVE_TIMEOUT, &receive_ms,
                           sizeof receive_ms);
        request = HttpOpenRequestA(connection, "GET", object, "HTTP/1.1", nullptr, nullptr, 0, 0);
        return request != nullptr;
    }
};

} // namespace

TEST(Inet, RefusesServersAndObjectsThatCouldReachElsewhere)
{
    Client c;
    // Each name has a character or form that a plain host name does not. Every refusal must also
    // set ERROR_INTERNET_INVALID_URL.
    for (const char *server :
         {"", "a b", "cam/x", "cam:80", "user@cam", "-cam", "cam..local", "[::1", "1.2.3.4#"}) {
        EXPECT_EQ(InternetConnectA(c.session, server, 80, "", "", INTERNET_SERVICE_HTTP, 0, 0),
                  nullptr)
            << server;
        EXPECT_EQ(InternetGetLastError(), ERROR_INTERNET_INVALID_URL);
    }
    // Port 0 is refused even for a valid name.
    EXPECT_EQ(InternetConnectA(c.session, "cam", 0, "", "", INTERNET_SERVICE_HTTP, 0, 0), nullptr);
    for (const char *server : {"cam", "cam.local", "127.0.0.1", "::1", "[::1]", "x-1.y"}) {
        HINTERNET h = InternetConnectA(c.session, server, 80, "", "", INTERNET_SERVICE_HTTP, 0, 0);
        EXPECT_NE(h, nullptr) << server;
        if (h)
            InternetCloseHandle(h);
    }
    c.connection = InternetConnectA(c.session, "cam", 80, "", "", INTERNET_SERVICE_HTTP, 0, 0);
    // Refused paths: empty, no leading slash, a space, a fragment, bad or cut-off percent escapes,
    // and a control character.
    for (const char *object : {"", "x.cgi", "/a b", "/a#b", "/a%zz", "/a%4", "/a\n"}) {
        EXPECT_EQ(HttpOpenRequestA(c.connection, "GET", object, nullptr, nullptr, nullptr, 0, 0),
                  nullptr)
            << object;
    }
    // The wrong kind of handle.
    EXPECT_EQ(HttpOpenRequestA(c.session, "GET", "/", nullptr, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(InternetGetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
}

TEST(Inet, SendsTheRequestAndReadsALargeBodyWhole)
{
    std::string body;
    // Comma-separated counters until the body reaches at least 300000 bytes. The server sends it
    // in pieces of at most 7000 bytes.
    for (int i = 0; body.size() < 300000; i++)
        body += std::to_string(i) + ",";
    OneShotServer srv("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body,
                      7000);
    Client c;
    ASSERT_TRUE(c.open(srv.port(), "/motion/a%20b.cgi?group=2"));
    InternetSetOptionA(c.connection, INTERNET_OPTION_USERNAME, "admin", 5);
    // Options reach requests opened after them: open again.
    InternetSetOptionA(c.connection, INTERNET_OPTION_PASSWORD, "pw", 2);
    // The first request was opened before the credentials were set, so it is closed and opened
    // again to pick them up.
    InternetCloseHandle(c.request);
    c.request = HttpOpenRequestA(c.connection, "GET", "/motion/a%20b.cgi?group=2", "HTTP/1.1",
                                 nullptr, nullptr, 0, 0);
    ASSERT_TRUE(HttpSendRequestA(c.request, nullptr, 0, nullptr, 0));
    DWORD status = 0, len = sizeof status;
    ASSERT_TRUE(HttpQueryInfoA(c.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                               &len, nullptr));
    EXPECT_EQ(status, 200u);
    std::string req = srv.request();
    EXPECT_EQ(req.substr(0, req.find("\r\n")), "GET /motion/a%20b.cgi?group=2 HTTP/1.1");
    // Basic credentials built from the username and password set on the connection above.
    EXPECT_NE(req.find("Authorization: Basic YWRtaW46cHc=\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("User-Agent: TOVIN\r\n"), std::string::npos);

    // Slowly at first (one byte at a time), then in pieces.
    std::string got;
    char buf[4096];
    DWORD n = 0;
    // 2000 one-byte reads, then 4096-byte reads until a call returns TRUE with n = 0, which marks
    // the end of the body.
    for (int i = 0; i < 2000; i++) {
        ASSERT_TRUE(InternetReadFile(c.request, buf, 1, &n));
        ASSERT_EQ(n, 1u);
        got.append(buf, 1);
    }
    while (InternetReadFile(c.request, buf, sizeof buf, &n) && n > 0)
        got.append(buf, n);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(got, body);
}

// The status comes from a status line of exactly three digits; a line with
// anything else is no HTTP reply.
TEST(Inet, TheStatusIsThreeDigitsOrTheReplyIsRefused)
{
    const struct {
        const char *line;
        // A status of zero in a case means the reply must be refused.
        DWORD status; // 0: refused as no HTTP reply
    } cases[] = {
        {"HTTP/1.1 200 OK", 200},  {"HTTP/1.0 404 Not Found", 404}, {"HTTP/1.1 204", 204},
        {"HTTP/1.1 200abc OK", 0}, {"HTTP/1.1 2000 OK", 0},         {"HTTP/1.1 20 OK", 0},
        {"HTTP/1.1 +20 OK", 0},    {"HTTP/1.1 -20 OK", 0},          {"HTTP/1.1 OK", 0},
        {"HTTP/1.1 -00 OK", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        OneShotServer srv(std::string(c.line) + "\r\nContent-Length: 2\r\n\r\nhi");
        Client cl;
        // The 3000 ms receive time-out is longer than the 2 s bound checked at 807. So a refusal
        // must come from reading the status line, not from waiting out a time-out.
        ASSERT_TRUE(cl.open(srv.port(), "/s", 3000));
        const auto start = std::chrono::steady_clock::now();
        const BOOL sent = HttpSendRequestA(cl.request, nullptr, 0, nullptr, 0);
        DWORD status = 0, len = sizeof status;
        if (c.status) {
            ASSERT_TRUE(sent) << InternetGetLastError();
            ASSERT_TRUE(HttpQueryInfoA(cl.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                                       &status, &len, nullptr));
            EXPECT_EQ(status, c.status);
        } else {
            EXPECT_FALSE(sent);
            EXPECT_EQ(InternetGetLastError(), ERROR_HTTP_INVALID_SERVER_RESPONSE);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        }
    }
}

TEST(Inet, EveryWaitEnds)
{
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    {
        // No byte within the receive time-out.
        OneShotServer srv(head + "abc");
        Client c;
        // 300 ms receive time-out. The server keeps the connection open after "abc", so the second
        // read can only end by timing out. The 290 ms floor allows for clock slack.
        ASSERT_TRUE(c.open(srv.port(), "/s", 300));
        ASSERT_TRUE(HttpSendRequestA(c.request, nullptr, 0, nullptr, 0));
        char buf[8];
        DWORD n = 0;
        ASSERT_TRUE(InternetReadFile(c.request, buf, sizeof buf, &n));
        EXPECT_EQ(std::string(buf, n), "abc");
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(InternetReadFile(c.request, buf, sizeof buf, &n));
        EXPECT_EQ(InternetGetLastError(), ERROR_INTERNET_TIMEOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    }
    {
        // A cancel from another thread ends a read that would wait 10 s.
        OneShotServer srv(head);
        Client c;
        ASSERT_TRUE(c.open(srv.port(), "/s"));
        std::atomic<uint8_t> cancel{0};
        // The flag is set on the connection and the request is opened again afterwards, so the new
        // request carries the flag.
        InternetSetCancelFlag(c.connection, &cancel);
        InternetCloseHandle(c.request);
        c.request = HttpOpenRequestA(c.connection, "GET", "/s", nullptr, nullptr, nullptr, 0, 0);
        ASSERT_TRUE(HttpSendRequestA(c.request, nullptr, 0, nullptr, 0));
        // The flag is raised after 100 ms. The read must fail with the cancelled error well before
        // the 10 s receive time-out that open sets by default.
        std::thread t([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cancel = 1;
        });
        auto start = std::chrono::steady_clock::now();
        char buf[8];
        DWORD n = 0;
        EXPECT_FALSE(InternetReadFile(c.request, buf, sizeof buf, &n));
        EXPECT_EQ(InternetGetLastError(), ERROR_INTERNET_OPERATION_CANCELLED);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        t.join();
    }
    {
        // Nobody listening.
        Client c;
        // Opening succeeds with nobody listening on the port. The failure only shows up when the
        // request is sent.
        ASSERT_TRUE(c.open(static_cast<INTERNET_PORT>(cam_test::free_port()), "/s"));
        EXPECT_FALSE(HttpSendRequestA(c.request, nullptr, 0, nullptr, 0));
        EXPECT_EQ(InternetGetLastError(), ERROR_INTERNET_CANNOT_CONNECT);
    }
    // Each block's Client destructor has closed its handles, so no handle is left open.
    EXPECT_EQ(InternetHandleCount(), 0);
}
