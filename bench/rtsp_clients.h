// Raw RTSP viewers for the benchmarks: a viewer that sets up the video
// track alone over TCP and plays, and a fan-out reader that takes the
// interleaved data of many of them in a few threads and counts each one's
// frames (an RTP packet with the marker bit ends a frame).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <cam_test/root.h>
#include <cam_test/rtsp_flood.h>

namespace bench_rtsp
{

using cam_test::connect_loopback;
using cam_test::header_of;
using cam_test::read_head;
using cam_test::send_all;

/* The next answer on a blocking socket with its body, skipping interleaved
 * data. */
inline std::string answer(int fd)
{
    std::string in;
    char c;
    while (in.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) {
        if (in.empty() && c == '$') {
            uint8_t h[3];
            if (recv(fd, h, 3, MSG_WAITALL) != 3)
                return "";
            std::vector<char> skip((h[1] << 8) | h[2]);
            if (!skip.empty() && recv(fd, skip.data(), skip.size(), MSG_WAITALL) <= 0)
                return "";
            continue;
        }
        in += c;
    }
    size_t at = in.find("Content-Length: ");
    if (at != std::string::npos) {
        std::string body(strtoul(in.c_str() + at + 16, nullptr, 10), '\0');
        if (!body.empty() && recv(fd, body.data(), body.size(), MSG_WAITALL) <= 0)
            return "";
        in += body;
    }
    return in;
}

/* Takes the whole interleaved packets at the front of in, skipping an
 * answer's head between them (a keep-alive's): on_packet(channel, payload,
 * length) for each. An unfinished packet or head is left in in. */
template <typename F> void take_interleaved(std::string &in, F on_packet)
{
    size_t pos = 0;
    const size_t size = in.size();
    while (size - pos >= 4) {
        const uint8_t *h = (const uint8_t *)in.data() + pos;
        if (h[0] != '$') {
            size_t end = in.find("\r\n\r\n", pos);
            if (end == std::string::npos)
                break;
            pos = end + 4;
            continue;
        }
        size_t n = (h[2] << 8) | h[3];
        if (size - pos < 4 + n)
            break;
        on_packet(h[1], h + 4, n);
        pos += 4 + n;
    }
    if (pos)
        in.erase(0, pos);
}

/* DESCRIBE, SETUP of "stream=0" alone over TCP, PLAY: a playing socket, or
 * -1 with the answer that failed in *err. */
inline int play_video_tcp(int port, const std::string &url, std::string *err)
{
    int fd = connect_loopback(port);
    if (fd < 0) {
        *err = "no connection";
        return -1;
    }
    std::string d, s, p;
    if (send_all(fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"))
        d = answer(fd);
    std::string base = header_of(d, "Content-Base");
    if (base.empty())
        base = url + "/";
    if (d.rfind("RTSP/1.0 200", 0) == 0 &&
        send_all(fd, "SETUP " + base +
                         "stream=0 RTSP/1.0\r\nCSeq: 2\r\n"
                         "Transport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n"))
        s = answer(fd);
    std::string session = header_of(s, "Session");
    if (!session.empty() &&
        send_all(fd, "PLAY " + base + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n"))
        p = answer(fd);
    if (p.rfind("RTSP/1.0 200", 0) != 0) {
        *err = (d.empty() ? "no DESCRIBE answer" : d.substr(0, d.find("\r\n"))) + " / " +
               s.substr(0, s.find("\r\n")) + " / " + p.substr(0, p.find("\r\n"));
        close(fd);
        return -1;
    }
    return fd;
}

/* utime + stime of a process, in seconds. */
inline double cpu_seconds(pid_t pid)
{
    std::string s = cam_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t rp = s.rfind(')');
    if (rp == std::string::npos)
        return 0;
    std::vector<std::string> f;
    size_t i = rp + 2;
    while (i < s.size()) {
        size_t j = s.find(' ', i);
        if (j == std::string::npos)
            j = s.size();
        f.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    /* fields 14 and 15 of the whole line are 12 and 13 after the name */
    return f.size() > 12 ? (atof(f[11].c_str()) + atof(f[12].c_str())) / sysconf(_SC_CLK_TCK) : 0;
}

/* Many playing viewers read in a few threads; each one's frames are counted
 * while counting is on. */
class FanOut
{
  public:
    ~FanOut() { stop(); }
    void start(int threads)
    {
        for (int t = 0; t < threads; t++) {
            eps_.emplace_back(epoll_create1(EPOLL_CLOEXEC));
            /* the descriptor, not eps_[t]: the next push may move the vector */
            th_.emplace_back([this, ep = eps_.back().get()] { run(ep); });
        }
    }
    /* Takes fd over: stop() closes it. */
    void add(int fd)
    {
        std::lock_guard<std::mutex> g(lock_);
        viewers_.emplace_back();
        Viewer *v = &viewers_.back();
        v->fd.reset(fd);
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.ptr = v;
        epoll_ctl(eps_[viewers_.size() % eps_.size()].get(), EPOLL_CTL_ADD, fd, &ev);
    }
    void count(bool on) { counting_ = on; }
    /* Ends the readers and closes the viewers: the frames each one counted. */
    std::vector<long> stop()
    {
        stop_ = true;
        for (std::thread &t : th_)
            t.join();
        th_.clear();
        eps_.clear();
        std::vector<long> out;
        for (Viewer &v : viewers_)
            out.push_back(v.frames);
        viewers_.clear();
        return out;
    }

  private:
    struct Viewer {
        cam::UniqueFd fd;
        std::string in;
        long frames = 0; /* touched by its reader thread alone */
    };
    void run(int ep)
    {
        std::vector<struct epoll_event> evs(256);
        std::vector<char> buf(1 << 18);
        while (!stop_) {
            int n = epoll_wait(ep, evs.data(), (int)evs.size(), 100);
            for (int k = 0; k < n; k++) {
                Viewer &v = *(Viewer *)evs[k].data.ptr;
                ssize_t r = recv(v.fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
                if (r > 0)
                    v.in.append(buf.data(), (size_t)r);
                take(v);
            }
        }
    }
    void take(Viewer &v)
    {
        take_interleaved(v.in, [&](int channel, const uint8_t *rtp, size_t n) {
            if (channel == 0 && n > 12 && (rtp[1] & 0x80) && counting_)
                v.frames++;
        });
    }

    std::vector<cam::UniqueFd> eps_;
    std::vector<std::thread> th_;
    std::mutex lock_;
    std::deque<Viewer> viewers_; /* stable addresses; grown under lock_ */
    std::atomic<bool> counting_{false}, stop_{false};
};

} // namespace bench_rtsp
