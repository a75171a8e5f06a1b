// A recording world for the watchdogs' passes: commands and log lines are
// kept in order, captured output and looked-up addresses are scripted.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <watch/watch.h>

namespace watch_test
{

// Serves as ctx for the WatchOps returned by ops(), so the World must stay alive and in place for
// as long as those ops are used.
struct World {
    std::vector<std::string> events;   /* "run: <cmd>" and "log: <line>", in order */
    std::string capture_out;           /* what a captured command prints */
    // Each lookup reads the front entry, and the last entry is never popped, so it answers every
    // later lookup. An empty deque or a "" entry makes the lookup fail with -1 and leave addr
    // empty.
    std::deque<std::string> addresses; /* lookups answer these in turn; "" fails */
    // Counts every lookup call, whether it succeeds or fails.
    int lookups = 0;

    // The lambdas capture nothing, so they convert to plain function pointers; each one recovers
    // the World from ctx.
    WatchOps ops()
    {
        WatchOps o = {};
        o.ctx = this;
        o.run = [](void *p, const char *cmd) {
            ((World *)p)->events.push_back(std::string("run: ") + cmd);
        };
        // Ignores argv and always reports success, truncating capture_out to cap - 1 bytes.
        o.capture = [](void *p, const char *const *, char *out, size_t cap) {
            snprintf(out, cap, "%s", ((World *)p)->capture_out.c_str());
            return 0;
        };
        o.lookup = [](void *p, char *addr, size_t cap) {
            auto *w = (World *)p;
            w->lookups++;
            std::string a;
            if (!w->addresses.empty()) {
                a = w->addresses.front();
                if (w->addresses.size() > 1)
                    w->addresses.pop_front();
            }
            snprintf(addr, cap, "%s", a.c_str());
            return a.empty() ? -1 : 0;
        };
        o.log = [](void *p, const char *line) {
            ((World *)p)->events.push_back(std::string("log: ") + line);
        };
        return o;
    }
    // Hands back the events recorded so far and leaves the list empty, so each check sees only
    // what happened since the last call.
    std::vector<std::string> take()
    {
        std::vector<std::string> e;
        e.swap(events);
        return e;
    }
};

/* An HTTP server on the loopback: records each request (request line and
 * headers) and answers with a fixed body ("OK" unless told otherwise). */
class HttpPeer
{
  public:
    // The zeroed address has port 0, so bind takes a free loopback port and getsockname reads back
    // which one; port_ is set before the server thread starts.
    HttpPeer()
    {
        fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_.get(), (sockaddr *)&a, sizeof a) < 0 ||
            getsockname(fd_.get(), (sockaddr *)&a, &len) < 0 || listen(fd_.get(), 8) < 0)
            abort(); /* the loopback always has a free port */
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // serve checks stop_ between 50 ms polls, so the join waits for at most one poll plus any
    // request still being read.
    ~HttpPeer()
    {
        stop_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    void set_body(const std::string &body)
    {
        std::lock_guard<std::mutex> g(lock_);
        body_ = body;
    }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }

  private:
    // Handles one connection at a time. It reads until the blank line that ends the headers,
    // giving up after 5 s of silence or on close, and records whatever arrived even if partial. A
    // request body is not read. The HTTP/1.0 answer and the close mark the end of the response
    // body.
    void serve()
    {
        while (!stop_) {
            pollfd p = {fd_.get(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string req;
            char buf[1024];
            while (req.find("\r\n\r\n") == std::string::npos) {
                pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 5000) <= 0)
                    break;
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                req.append(buf, (size_t)n);
            }
            {
                // Locked because requests() copies the list from the test's thread.
                std::lock_guard<std::mutex> g(lock_);
                requests_.push_back(req);
            }
            std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
            {
                std::lock_guard<std::mutex> g(lock_);
                answer += body_;
            }
            ssize_t w = write(c, answer.data(), answer.size());
            (void)w;
            close(c);
        }
    }

    cam::UniqueFd fd_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::string body_ = "OK\n";
    std::thread thread_;
};

} // namespace watch_test
