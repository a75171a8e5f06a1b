// A loopback TCP peer for one test: accepts connections on 127.0.0.1,
// records what each one sends and answers a whole HTTP request (or, for a
// plain stream, the sender's close) with a fixed reply; with no reply it
// answers nothing and holds the connection until the test ends.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "util.h"

namespace cam_test
{

class LoopbackPeer
{
  public:
    explicit LoopbackPeer(std::string reply = "") : reply_(std::move(reply))
    {
        fd_ = listen_loopback(&port_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackPeer()
    {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;

    int port() const { return port_; }
    /* Everything received so far, all connections one after the other. */
    std::string received()
    {
        std::lock_guard<std::mutex> g(lock_);
        return received_;
    }
    int connections() const { return connections_; }

  private:
    /* A request is whole at its blank line plus its Content-Length, or when
     * the sender closes. */
    static bool whole(const std::string &s)
    {
        size_t end = s.find("\r\n\r\n");
        if (end == std::string::npos)
            return false;
        size_t body = 0;
        for (size_t p = 0; p < end;) {
            size_t eol = s.find("\r\n", p);
            if (!strncasecmp(s.c_str() + p, "Content-Length:", 15))
                body = std::stoul(s.substr(p + 15, eol - p - 15));
            p = eol + 2;
        }
        return s.size() >= end + 4 + body;
    }

    void serve()
    {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            connections_++;
            std::string got;
            bool answered = false;
            while (!stop_) {
                struct pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 50) != 1)
                    continue;
                char buf[4096];
                ssize_t r = recv(c, buf, sizeof buf, 0);
                if (r > 0) {
                    got.append(buf, (size_t)r);
                    std::lock_guard<std::mutex> g(lock_);
                    received_.append(buf, (size_t)r);
                }
                if (!answered && !reply_.empty() && (r <= 0 || whole(got))) {
                    send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                    answered = true;
                    break;
                }
                if (r <= 0 && reply_.empty())
                    break;
            }
            close(c);
        }
    }

    std::string reply_;
    int fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex lock_;
    std::string received_;
    std::thread thread_;
};

} // namespace cam_test
