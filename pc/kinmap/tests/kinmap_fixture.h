// A monitor control embedded as a page embeds it, and a scripted camera
// web server for the worker to talk to.
#pragma once

#include <kinmap/kinmap_ctrl.h>

#include <cam_test/dispatch.h>
#include <cam_test/root.h>
#include <cam_test/util.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kinmap_test
{

using namespace pcwin;
using kinmap::CKinmapCtrl;

class Embedded
{
  public:
    explicit Embedded(const PropertyBag &params = {}, bool create = true)
    {
        ctrl = std::make_unique<CKinmapCtrl>();
        // Properties are loaded before the window is created, as a page's parameters would be;
        // with create false the control is left without a window.
        ctrl->LoadProperties(params);
        if (create) {
            EXPECT_TRUE(ctrl->CreateControlWindow(0, RECT{0, 0, 200, 200}));
        }
        PumpPending();
    }
    // The control is destroyed first and pending messages are pumped afterwards, so work queued by
    // its teardown is handled before the next test.
    ~Embedded()
    {
        ctrl.reset();
        PumpPending();
    }

    Variant get(const std::string &name, HRESULT *hr = nullptr)
    {
        return cam_test::dispatch_get(*ctrl, name, hr);
    }
    HRESULT put(const std::string &name, Variant v)
    {
        return cam_test::dispatch_put(*ctrl, name, std::move(v));
    }
    int connect()
    {
        Variant r;
        // A failed dispatch call yields -99; otherwise the call's short-integer result is
        // returned.
        return FAILED(cam_test::dispatch_call(*ctrl, "Connect", {}, &r)) ? -99 : r.i2();
    }
    void disconnect() { ASSERT_EQ(cam_test::dispatch_call(*ctrl, "Disconnect", {}), S_OK); }
    // Handles messages until pred holds or timeout_ms passed.
    template <typename Pred> bool pump_until(Pred pred, int timeout_ms = 15000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            MSG m;
            // A message is dispatched only when the call returns 1; in every case the loop comes
            // back to check pred and the deadline.
            if (GetMessageTimeout(&m, 10) == 1)
                DispatchMessage(&m);
        }
        return true;
    }
    // Reads the chart directly rather than through dispatch.
    std::string caption() const { return ctrl->chart.GetCaption(); }

    std::unique_ptr<CKinmapCtrl> ctrl;
};

// A camera web server that answers the list request with a fixed reply and
// the stream request with a head and then segments (each sent on its own,
// a little apart), holding the stream open until it is destroyed.
class MotionPeer
{
  public:
    // The Content-Length of 44 is the body's 20 plus 24 bytes, so a changed body needs a matching
    // length.
    std::string listReply = "HTTP/1.1 200 OK\r\nContent-Length: "
                            "44\r\n\r\nMotion.M2.Name=Door\nMotion.M2.ObjectSize=15\n";
    // There is no Content-Length, so the stream's body ends only when the connection closes.
    std::string streamHead = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    std::vector<std::string> segments;
    // These public fields are read by the serving thread without the mutex, so they must be set
    // before start().
    bool holdStream = true;

    MotionPeer() { fd_ = cam_test::listen_loopback(&port_, 16); }
    ~MotionPeer()
    {
        // stop_ is set before joining so every 20 ms poll loop in serve exits, and fd_ is closed
        // only after the thread has finished with it.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    void start()
    {
        thread_ = std::thread([this] { serve(); });
    }
    int port() const { return port_; }
    std::vector<std::string> requests()
    {
        std::lock_guard lk(mu_);
        return requests_;
    }

  private:
    void serve()
    {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string head;
            // Only the head up to the blank line is read. A peer that closes, an error, or stop_
            // ends the read with whatever arrived.
            while (!stop_ && head.find("\r\n\r\n") == std::string::npos) {
                struct pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 20) != 1)
                    continue;
                char buf[1024];
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                head.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard lk(mu_);
                // The head is recorded even when it is incomplete.
                requests_.push_back(head);
            }
            // "GET /motion/" is 12 characters, so this is a prefix match. A shorter or unfinished
            // head falls through to the list reply.
            if (head.compare(0, 12, "GET /motion/") == 0) {
                send(c, streamHead.data(), streamHead.size(), MSG_NOSIGNAL);
                for (const std::string &s : segments) {
                    send(c, s.data(), s.size(), MSG_NOSIGNAL);
                    // The 1 ms gap makes it likely that the client receives each segment in a
                    // separate read.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                // The connection stays open until the client closes it or the peer stops. Anything
                // the client sends is discarded.
                while (holdStream && !stop_) {
                    struct pollfd q = {c, POLLIN, 0};
                    if (poll(&q, 1, 20) == 1) {
                        char buf[256];
                        if (recv(c, buf, sizeof buf, 0) <= 0)
                            break;
                    }
                }
            } else {
                send(c, listReply.data(), listReply.size(), MSG_NOSIGNAL);
            }
            close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A page's parameters for a camera on this machine at port.
inline PropertyBag page_for(int port)
{
    PropertyBag page;
    page.Set("Host", "127.0.0.1");
    page.Set("HttpPort", std::to_string(port));
    return page;
}

// Threads and open descriptors of this process.
inline int count_entries(const char *dir)
{
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (struct dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

} // namespace kinmap_test
