// The Internet client's reading of a web server's reply (status line,
// interim 1xx replies, headers, a body of any framing, a connection cut
// anywhere), as the monitor control's requests meet it: a loopback server
// in this process answers one request with the input's bytes and closes.
// Input: one byte of settings (bit 0 HTTP/1.0, bits 1-3 the size of the
// caller's reads), then the reply.
//
// The client must report a status of three digits or fail, never hand out
// more body than the reply held, and leave no handle open.
#include <pcwin/inet.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace pcwin;

namespace
{

int g_listener = -1;
int g_port = 0;

// Answers one connection: reads the request's head, sends reply, closes.
void answer(int c, const std::string &reply)
{
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) != 1)
            break;
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        head.append(buf, static_cast<size_t>(n));
    }
    size_t at = 0;
    while (at < reply.size()) {
        const ssize_t n = send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
    shutdown(c, SHUT_WR);
    // Until the client lets go, so the close is no reset before it read.
    for (;;) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 200) != 1 || recv(c, buf, sizeof buf, 0) <= 0)
            break;
    }
    close(c);
}

// Answers every connection (a client may try again, with credentials)
// until the client is done.
void serve(const std::string &reply, const std::atomic<bool> &done)
{
    while (!done) {
        pollfd p{g_listener, POLLIN, 0};
        if (poll(&p, 1, 20) != 1)
            continue;
        const int c = accept(g_listener, nullptr, nullptr);
        if (c >= 0)
            answer(c, reply);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(g_listener, 4) != 0 ||
        getsockname(g_listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        abort();
    g_port = ntohs(a.sin_port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t settings = data[0];
    const std::string reply(reinterpret_cast<const char *>(data + 1), size - 1);
    std::atomic<bool> done{false};
    std::thread server(serve, std::cref(reply), std::cref(done));

    HINTERNET session = InternetOpenA("fuzz", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    HINTERNET conn = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(g_port), "",
                                      "", INTERNET_SERVICE_HTTP, 0, 0);
    DWORD timeout = 3000;
    InternetSetOptionA(conn, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
    InternetSetOptionA(conn, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
    HINTERNET req = HttpOpenRequestA(conn, "GET", "/param.cgi?action=list&group=Motion.M2",
                                     settings & 1 ? "HTTP/1.0" : "HTTP/1.1", nullptr, nullptr,
                                     INTERNET_FLAG_RELOAD, 0);
    if (!session || !conn || !req)
        abort();
    if (HttpSendRequestA(req, nullptr, 0, nullptr, 0)) {
        DWORD status = 0, len = sizeof status;
        if (HttpQueryInfoA(req, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &len,
                           nullptr) &&
            status > 999)
            __builtin_trap();
        const DWORD chunk = 1u << ((settings >> 1) & 7) * 2; // 1 to 16384 bytes a read
        std::vector<char> buf(chunk);
        size_t body = 0;
        DWORD n = 0;
        while (InternetReadFile(req, buf.data(), chunk, &n) && n > 0) {
            if (n > chunk)
                __builtin_trap();
            body += n;
            if (body > reply.size())
                __builtin_trap(); // more body than the server sent
        }
    }
    InternetCloseHandle(req);
    InternetCloseHandle(conn);
    InternetCloseHandle(session);
    done = true;
    server.join();
    if (InternetHandleCount() != 0)
        __builtin_trap();
    return 0;
}
